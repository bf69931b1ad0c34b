"""The include direction of src/: a folder includes only folders below it in the README's Layout
order. Subfolders (platform/os/, model/...) count as their top folder. Run with the source root as
the first argument (defaults to the checkout this file sits in)."""
import os
import re
import sys
import tempfile
import unittest

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')


def read_order(readme_text):
    """The folder levels from the Layout section's order sentence: `a` < `b`, `c` < `d`.
    Names joined by a comma share a level; each level sits above the ones before it."""
    at = readme_text.find('## Layout')
    if at < 0:
        raise ValueError('README has no Layout section')
    section = readme_text[at:]
    match = re.search(r'below it \((.*?)\)', section, re.S)
    if not match:
        raise ValueError("README's Layout section has no order sentence: 'below it (`a` < `b`)'")
    levels = {}
    for depth, part in enumerate(match.group(1).split('<')):
        names = re.findall(r'`([a-z_]+)`', part)
        if not names:
            raise ValueError('an empty level in the order: ' + match.group(1))
        for name in names:
            levels[name] = depth
    return levels


def problems(src_root, levels):
    """One line per include that goes up or sideways: 'file:line: a includes b (...)'."""
    found = []
    folders = {d for d in os.listdir(src_root) if os.path.isdir(os.path.join(src_root, d))}
    for folder in sorted(folders - levels.keys()):
        found.append(f'{folder}/: not in the README Layout order')
    for dirpath, _, files in os.walk(src_root):
        rel_dir = os.path.relpath(dirpath, src_root)
        top = rel_dir.split(os.sep)[0]
        if top == '.' or top not in levels:
            continue  # the program's entry files may include any folder
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or '/' not in m.group(1):
                        continue
                    target = m.group(1).split('/')[0]
                    if target == top or target not in folders:
                        continue
                    if target not in levels:
                        continue  # reported above
                    if levels[target] >= levels[top]:
                        how = 'a folder above it' if levels[target] > levels[top] else 'a folder beside it'
                        rel = os.path.relpath(path, os.path.dirname(src_root))
                        found.append(f'{rel}:{number}: {top} includes {m.group(1)} ({how} in the README order)')
    return found


ROOT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class TreeTest(unittest.TestCase):
    def test_src_follows_the_readme_order(self):
        with open(os.path.join(ROOT, 'README.md'), encoding='utf-8') as f:
            levels = read_order(f.read())
        found = problems(os.path.join(ROOT, 'src'), levels)
        if found:
            self.fail('includes against the README Layout order:\n' + '\n'.join(found))


class CheckTest(unittest.TestCase):
    """The check itself, on a small tree."""

    README = '# X\n\n## Layout\n\nOnly the folders below it (`base` < `platform`, `model` < `workspace` < `editor`):\n'

    def tree(self, files):
        root = tempfile.mkdtemp(prefix='qm_layout_')
        for rel, text in files.items():
            path = os.path.join(root, 'src', rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        return os.path.join(root, 'src')

    def test_order_sentence(self):
        self.assertEqual(read_order(self.README),
                         {'base': 0, 'platform': 1, 'model': 1, 'workspace': 2, 'editor': 3})
        with self.assertRaises(ValueError):
            read_order('# X\n\n## Layout\n\nNo order here.\n')

    def test_each_wrong_include_is_named_with_its_line(self):
        src = self.tree({
            'editor/panel.cpp': '#include "workspace/photos.h"\n#include "base/json.h"\n',
            'workspace/photos.h': '#pragma once\n#include "model/paths.h"\n\n#include "editor/panel.h"\n',
            'model/edit.h': '#include "platform/os/files.h"\n',
            'platform/gpu/vulkan.cpp': '#include "platform/os/files.h"\n#include  "base/result.h"\n',
            'base/json.h': '#include <string>\n#include "json_detail.h"\n',
            'main.cpp': '#include "editor/panel.h"\n',
        })
        self.assertEqual(problems(src, read_order(self.README)), [
            'src/model/edit.h:1: model includes platform/os/files.h (a folder beside it in the README order)',
            'src/workspace/photos.h:4: workspace includes editor/panel.h (a folder above it in the README order)',
        ])

    def test_a_folder_missing_from_the_order(self):
        src = self.tree({'render/planner.cpp': '#include "base/json.h"\n', 'base/json.h': ''})
        self.assertEqual(problems(src, read_order(self.README)), ['render/: not in the README Layout order'])


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0], '-v'])
