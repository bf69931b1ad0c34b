// Desktop entries, and the uninstaller's choices with an injected question.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "setup/desktop_entry.h"
#include "setup/setup_fixtures.h"

using namespace qm;
using namespace qm::test;
namespace dt = qm::desktop;

// Checks the text and place of the desktop entries, the rule for which folders may be deleted as a
// tree, and what an uninstall deletes and keeps. The tests that touch the disk work under a
// temporary folder, reached through environment variables or injected settings, and then look at
// what is left there. The uninstall fixture plants program files and user files side by side and
// swaps the question for a recorded, fixed answer. An Exec value is escaped in two layers, so one
// backslash comes out as four, and a percent sign is doubled because a single one starts a field
// code.
TEST(DesktopEntry, ExecQuotingAndText) {
    EXPECT_EQ(dt::exec_quote("/opt/Quillmoor/Quillmoor"), "\"/opt/Quillmoor/Quillmoor\"");
    EXPECT_EQ(dt::exec_quote("/a b/c\"d$e`f%g"), "\"/a b/c\\\\\"d\\\\$e\\\\`f%%g\"");
    EXPECT_EQ(dt::exec_quote("/x\\y"), "\"/x\\\\\\\\y\"");

    // The Path line is the program's parent folder and stays unquoted, while the Exec line quotes
    // the program because of the space in "My Apps". The second argument adds the uninstall
    // action, whose Exec puts --uninstall outside the quotes so that it is an argument of its own.
    std::string text = dt::entry_text("/home/u/My Apps/Quillmoor", true);
    EXPECT_NE(text.find("Name=Quillmoor\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"/home/u/My Apps/Quillmoor\"\n"), std::string::npos);
    EXPECT_NE(text.find("Path=/home/u/My Apps\n"), std::string::npos);
    EXPECT_NE(text.find("Actions=uninstall;\n"), std::string::npos);
    EXPECT_NE(text.find("[Desktop Action uninstall]\nName=Uninstall Quillmoor\nExec=\"/home/u/My Apps/Quillmoor\" --uninstall\n"),
              std::string::npos);
    EXPECT_EQ(dt::entry_text("/q/Quillmoor", false).find("Action"), std::string::npos);
}

// Gives each test an empty home folder. HOME points into it and both XDG variables are cleared, so
// the lookups fall back to .local/share and .config below it and the real desktop of whoever runs
// the tests is not touched.
class DesktopFolders : public ::testing::Test {
protected:
    TempDir home;
    void SetUp() override {
        ::setenv("HOME", home.path.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
};

// With no Desktop folder in the home, only the menu path is offered, and neither call may create
// that folder. Both calls write the same file: registering the uninstall entry replaces the plain
// text with the one that has the action, and the whole text is compared each time.
TEST_F(DesktopFolders, MissingDesktopGivesOnlyTheMenuEntry) {
    fs::create_directories(home / ".local/share/applications");
    auto paths = dt::shortcut_paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], home / ".local/share/applications/quillmoor.desktop");

    fs::path exe = home / "opt/Quillmoor/Quillmoor";
    dt::create_shortcuts(exe);
    EXPECT_EQ(read_file(paths[0]), dt::entry_text(exe, false));
    dt::register_uninstall_entry(exe.parent_path(), exe);
    EXPECT_EQ(read_file(paths[0]), dt::entry_text(exe, true));
    EXPECT_FALSE(fs::exists(home / "Desktop"));
}

TEST_F(DesktopFolders, UserDirsNameTheDesktop) {
    // The value holds a literal $HOME, which desktop_dir has to expand, and the comment line
    // before it has to be skipped. The file is found in .config because the fixture cleared
    // XDG_CONFIG_HOME.
    write_file(home / ".config/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    fs::create_directories(home / "Schreibtisch");
    EXPECT_EQ(dt::desktop_dir(), home / "Schreibtisch");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    fs::create_directories(home / "data/applications");
    auto paths = dt::shortcut_paths();
    // The menu entry comes before the desktop one, and the comparison is on the ordered list.
    EXPECT_EQ(paths, (std::vector<fs::path>{home / "data/applications/quillmoor.desktop",
                                            home / "Schreibtisch/quillmoor.desktop"}));
    // The uninstall entry is made even where the menu folder is missing.
    fs::remove_all(home / "data/applications");
    dt::register_uninstall_entry(home / "Q", home / "Q/Quillmoor");
    EXPECT_TRUE(fs::exists(home / "data/applications/quillmoor.desktop"));
}

// A folder may go as a tree only if it is absolute and is neither the home nor a folder above it.
// The path is normalised first, so "/home/ann/x/.." counts as "/home/ann" and is refused. The
// comparison goes by whole path components: "/home/anne" begins with the same letters as the home
// but is a different folder, so it passes.
TEST(SafeTree, Table) {
    std::optional<fs::path> home = fs::path("/home/ann");
    struct Case {
        std::string path;
        bool safe;
    } cases[] = {
        {"/home/ann/.local/opt/Quillmoor", true},
        {"/opt/Quillmoor", true},
        {"/home/ann", false},
        {"/home/ann/", false},
        {"/home/ann/x/..", false},
        {"/home", false},
        {"/", false},
        {"//", false},
        {"", false},
        {"Quillmoor", false},
        {"./Quillmoor", false},
        {"/home/anne", true},
    };
    for (const auto& c : cases) EXPECT_EQ(dt::safe_to_remove_tree(c.path, home), c.safe) << c.path;
    // A relative home cannot be compared with an absolute path, so even the harmless "/x" is
    // refused.
    EXPECT_FALSE(dt::safe_to_remove_tree("/x", fs::path("relative-home")));
}

namespace {

// An installed program with its data and menu entry, all below one temporary root. The root has to
// be declared first, since the other paths are built from it in declaration order. The install
// folder has a space in its name and lies inside the home, as an ordinary user install does.
class Uninstall : public ::testing::Test {
protected:
    TempDir root;
    fs::path home = root / "home";
    fs::path install = root / "home/.local/opt/My Quillmoor";
    fs::path data = root / "home/.local/share/Quillmoor";
    fs::path menu = root / "home/.local/share/applications/quillmoor.desktop";
    std::vector<std::string> asked;

    // What an install run and the updater leave in the install folder.
    const std::vector<std::string> written = {
        "Quillmoor", "Quillmoor.old", ".Quillmoor.tmp-12-0", "engine/engine.py", "engine/lib/helper.py",
        "runtime/python/bin/python3", "runtime/python.sha", "runtime/torch/README", "runtime/torch.sha",
        "runtime/model.new/README", "runtime/.model.sha.quillmoor-0123456789abcdef.part", "downloads/model.part",
        "update/Quillmoor", "update/ready"};

    // Runs before each test. The fixed data files come from data_files(), so a name added there is
    // planted and checked without a change here. Beside them go leftovers of interrupted writes,
    // which the uninstaller should take, and files with similar names, which it should leave.
    void SetUp() override {
        for (const auto& f : written) write_file(install / f, "x");
        write_file(menu, "[Desktop Entry]\n");
        for (const auto& f : dt::data_files()) write_file(data / f, "x");
        write_file(data / ".session.json.quillmoor-0123456789abcdef.part", "x");
        write_file(data / ".settings.json.quillmoor-fedcba9876543210.part", "x");
        write_file(data / "thumbs/abc.jpg", "x");
        write_file(data / "work/IMG_1_0123456789abcdef/edit.json", "{}");
        write_file(data / "notes-of-the-user.txt", "mine");
        write_file(data / "session.json.partial-notes", "mine");
        write_file(data / "session.json.part.4242.0", "mine");  // not a name of ours
    }
    // Settings that keep an uninstall inside the temporary root. The desktop entry in the list is
    // never created, so a run also meets an entry that is already missing. The question captures
    // the fixture and adds "title|text" to asked, so the returned value must not outlive the test.
    dt::UninstallDeps deps(bool answer) {
        dt::UninstallDeps d;
        d.installed = install;
        d.data_dir = data;
        d.home = home;
        d.entries = {menu, root / "home/Desktop/quillmoor.desktop"};
        d.ask = [this, answer](const std::string& title, const std::string& text) {
            asked.push_back(title + "|" + text);
            return answer;
        };
        return d;
    }
};

}  // namespace

// Without an installed folder the run ends before the question, even though the answer would have
// been yes.
TEST_F(Uninstall, NotInstalledAsksNothing) {
    auto d = deps(true);
    d.installed.reset();
    auto r = dt::uninstall_with(d);
    EXPECT_FALSE(r.asked);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(fs::exists(menu));
    EXPECT_TRUE(fs::exists(install / "Quillmoor"));
}

TEST_F(Uninstall, NoKeepsEverything) {
    auto r = dt::uninstall_with(deps(false));
    EXPECT_TRUE(r.asked);
    ASSERT_EQ(asked.size(), 1u);
    // The whole question is compared because it promises the user what stays. A change to what the
    // uninstaller removes may need a change to this text too.
    EXPECT_EQ(asked[0], std::string("Quillmoor|Remove Quillmoor from this computer?\n\nYour photos, and the lights and "
                                    "maps saved beside them, stay where they are. Your tokens stay in your account."));
    EXPECT_TRUE(fs::exists(menu));
    EXPECT_TRUE(fs::exists(data / "settings.json"));
    for (const auto& f : written) EXPECT_TRUE(fs::exists(install / f)) << f;
}

// Deletion goes by known names, not by folder. The user's files therefore sit where a broader rule
// would catch them: in the install folder itself, in runtime between the program's parts, and as
// Quillmoor.conf, which shares only the start of its name with the program.
TEST_F(Uninstall, YesRemovesOnlyWhatTheProgramWrote) {
    // The user's own things in the install folder, beside and inside the program's.
    write_file(install / "my notes.txt", "mine");
    write_file(install / "photos/IMG_1.jpg", "mine");
    write_file(install / "runtime/my-model.bin", "mine");
    write_file(install / "Quillmoor.conf", "mine");

    auto r = dt::uninstall_with(deps(true));
    EXPECT_TRUE(r.removed);
    EXPECT_FALSE(fs::exists(menu));
    for (const auto& f : dt::data_files()) EXPECT_FALSE(fs::exists(data / f)) << f;
    EXPECT_FALSE(fs::exists(data / ".session.json.quillmoor-0123456789abcdef.part"));
    EXPECT_FALSE(fs::exists(data / ".settings.json.quillmoor-fedcba9876543210.part"));
    EXPECT_FALSE(fs::exists(data / "thumbs"));
    // The work folder holds the user's edits, so it stays although thumbs beside it goes.
    EXPECT_EQ(read_file(data / "work/IMG_1_0123456789abcdef/edit.json"), "{}");
    EXPECT_EQ(read_file(data / "notes-of-the-user.txt"), "mine");
    EXPECT_EQ(read_file(data / "session.json.partial-notes"), "mine");
    EXPECT_EQ(read_file(data / "session.json.part.4242.0"), "mine");

    for (const char* gone : {"Quillmoor", "Quillmoor.old", ".Quillmoor.tmp-12-0", "engine", "downloads", "update",
                             "runtime/python", "runtime/python.sha", "runtime/torch", "runtime/torch.sha",
                             "runtime/model.new", "runtime/.model.sha.quillmoor-0123456789abcdef.part"})
        EXPECT_FALSE(fs::exists(install / gone)) << gone;
    EXPECT_EQ(read_file(install / "my notes.txt"), "mine");
    EXPECT_EQ(read_file(install / "photos/IMG_1.jpg"), "mine");
    EXPECT_EQ(read_file(install / "runtime/my-model.bin"), "mine");
    EXPECT_EQ(read_file(install / "Quillmoor.conf"), "mine");
}

// Nothing but the program's files is in the install folder here, so the folder itself goes and is
// listed in deleted. Its parent stays, although it is empty by then.
TEST_F(Uninstall, AFolderLeftEmptyGoesToo) {
    auto r = dt::uninstall_with(deps(true));
    EXPECT_FALSE(fs::exists(install));
    EXPECT_TRUE(fs::exists(install.parent_path()));
    EXPECT_NE(std::find(r.deleted.begin(), r.deleted.end(), install), r.deleted.end());
}

TEST_F(Uninstall, ALinkInTheFolderIsRemovedNotFollowed) {
    write_file(root / "elsewhere/keep.txt", "mine");
    fs::remove_all(install / "engine");
    fs::create_directory_symlink(root / "elsewhere", install / "engine");
    dt::uninstall_with(deps(true));
    // symlink_status looks at the link itself. A plain exists would follow it and would also
    // report a dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(install / "engine")));
    EXPECT_EQ(read_file(root / "elsewhere/keep.txt"), "mine");
}

// The answer is yes in each case, so only the folder check protects the files. The cases share one
// fixture and run one after the other, so each plants its own program file before its run.
TEST_F(Uninstall, DangerousFoldersAreLeftAlone) {
    struct Case {
        const char* why;
        std::optional<fs::path> installed;
        fs::path data_dir;
    } cases[] = {
        {"install folder is home", home, data},
        {"install folder above home", root.path, data},
        {"install folder is root", fs::path("/"), data},
        {"install folder holds the work folders", data, data},
        {"relative install folder", fs::path("Quillmoor"), data},
    };
    for (const auto& c : cases) {
        auto d = deps(true);
        d.installed = c.installed;
        d.data_dir = c.data_dir;
        // A program file to lose, where the test may write one.
        const bool writable = c.installed && c.installed->is_absolute() && *c.installed != "/";
        if (writable) write_file(*c.installed / "Quillmoor", "x");
        auto r = dt::uninstall_with(d);
        if (writable) {
            EXPECT_TRUE(fs::exists(*c.installed / "Quillmoor")) << c.why;
        }
        // For "/" and the relative folder nothing could be planted, so the list of deleted paths
        // is what shows that no program file was taken.
        for (const auto& p : r.deleted) EXPECT_NE(p.filename(), "Quillmoor") << c.why;
    }
    EXPECT_TRUE(fs::exists(data / "work/IMG_1_0123456789abcdef/edit.json"));
}
TEST_F(Uninstall, RelativeDataFolderIsLeftAlone) {
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    // The relative name resolves against the current folder, so the test moves to the root, where
    // "Quillmoor" really exists with files an uninstall would otherwise delete. The old folder is
    // restored at the end because the current folder belongs to the whole process, and the
    // temporary one is about to go.
    ASSERT_EQ(::chdir(root.path.c_str()), 0);
    write_file(root / "Quillmoor/settings.json", "x");
    write_file(root / "Quillmoor/thumbs/a.jpg", "x");
    auto d = deps(true);
    d.data_dir = "Quillmoor";
    dt::uninstall_with(d);
    EXPECT_TRUE(fs::exists(root / "Quillmoor/settings.json"));
    EXPECT_TRUE(fs::exists(root / "Quillmoor/thumbs/a.jpg"));
    ASSERT_EQ(::chdir(old), 0);
}
