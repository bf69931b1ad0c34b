#!/usr/bin/env python3
"""Builds the notices text of the outside components from their Debian copyright files and
writes it as a C++ source file (and, with --text, as plain text)."""
import re
import subprocess
import sys

COMMON = "/usr/share/common-licenses/"


def version(pkg):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True)
        return out.stdout.strip() if out.returncode == 0 else ""
    except OSError:
        return ""


def read_text(path):
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("utf-8", errors="replace").replace("\r\n", "\n").replace("\r", "\n")
    return text if text.endswith("\n") else text + "\n"


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: make_notices.py components.txt out.cpp [--text out.txt]")
    components = []
    for line in open(sys.argv[1], encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, pkg = [p.strip() for p in line.split("|", 1)]
        components.append((name, pkg))

    parts = ["Quillmoor uses the following outside components. Their notices and licence texts follow.\n\n"]
    for name, pkg in components:
        parts.append(f"  {name} (Debian package {pkg} {version(pkg)})\n")
    parts.append("\n")
    named = []
    for name, pkg in components:
        path = f"/usr/share/doc/{pkg}/copyright"
        parts.append("=" * 78 + "\n")
        parts.append(f"{name}\n")
        parts.append("=" * 78 + "\n\n")
        text = read_text(path)
        parts.append(text + "\n")
        for lic in re.findall(re.escape(COMMON) + r"([A-Za-z0-9.+-]+)", text):
            lic = lic.rstrip(".")
            if lic not in named:
                named.append(lic)
    for lic in named:
        try:
            text = read_text(COMMON + lic)
        except OSError:
            continue
        parts.append("=" * 78 + "\n")
        parts.append(f"Licence text: {lic}\n")
        parts.append("=" * 78 + "\n\n")
        parts.append(text + "\n")
    notices = "".join(parts).encode("utf-8")

    with open(sys.argv[2], "w", encoding="ascii") as out:
        out.write("// Made by resources/notices/make_notices.py: the notices of the outside components.\n")
        out.write("#include <string_view>\n\nnamespace qm {\n\nnamespace {\nconst unsigned char notices_bytes[] = {\n")
        for i in range(0, len(notices), 24):
            out.write(",".join(str(b) for b in notices[i:i + 24]) + ",\n")
        out.write("0};\n}  // namespace\n\n")
        out.write("std::string_view third_party_notices() {\n")
        out.write(f"    return std::string_view(reinterpret_cast<const char*>(notices_bytes), {len(notices)});\n")
        out.write("}\n\n}  // namespace qm\n")
    if len(sys.argv) >= 5 and sys.argv[3] == "--text":
        with open(sys.argv[4], "wb") as f:
            f.write(notices)


if __name__ == "__main__":
    main()
