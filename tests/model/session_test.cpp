// session.json and settings.json round trips with exact bytes, and the restore check's partition.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "platform/os/files.h"
#include "model/paths.h"
#include "model/session.h"
#include "support/no_file_override.h"
#include "support/stale_files.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using testing::TempDir;

// The whole string is compared, so key order, two-space indents, the escaped quotes and the lack
// of a final newline are all fixed. An empty list stays on one line as [] and an unset current
// photo is written as null, not left out.
TEST(Session, WritesExactBytes) {
    Session s;
    s.photos = {"/photos/a.jpg", "/photos/b \"x\".CR3"};
    s.current = "/photos/a.jpg";
    EXPECT_EQ(session_json(s),
              "{\n  \"photos\": [\n    \"/photos/a.jpg\",\n    \"/photos/b \\\"x\\\".CR3\"\n  ],\n"
              "  \"current\": \"/photos/a.jpg\"\n}");
    EXPECT_EQ(session_json(Session{}), "{\n  \"photos\": [],\n  \"current\": null\n}");
}

TEST(Session, RoundTripsThroughTheFile) {
    TempDir t;
    Session s;
    s.photos = {"/a/1.jpg", "/a/2.jpg"};
    s.current = "/a/2.jpg";
    // Neither "data" nor "deeper" exists yet, so the save has to create the whole chain of folders
    // before it can write.
    fs::path data = t.path / "data" / "deeper";
    ASSERT_TRUE(save_session_to(data, s));
    EXPECT_TRUE(fs::exists(data / "session.json"));
    EXPECT_FALSE(fs::exists(data / "session.json.part"));
    EXPECT_EQ(load_session_from(data), s);
}

TEST(Session, PathsThatAreNotUnicodeComeBackByteForByte) {
    // Latin-1 names from old cameras and shares, a stray '%', and valid names that look escaped.
    const std::vector<std::string> odd{std::string("/a/caf\xe9.jpg"), std::string("/a/caf\xe8.jpg"),
                                       std::string("/a/100%\xff.jpg"), std::string("/\xc3"),
                                       std::string("/a/\xe9t\xe9/x.jpg")};
    // "/a/caf%E9.jpg" is a real name that looks like the escaped form of "/a/caf\xe9.jpg" above.
    // Both are in one session, so a reader that decoded every %E9 would turn two photos into one.
    const std::vector<std::string> valid{"/a/good.jpg", "/a/caf%E9.jpg", "/a/caf\xc3\xa9.jpg", "/a/\xef\xbf\xbd.jpg"};
    Session s;
    for (const auto& p : odd) s.photos.push_back(p);
    for (const auto& p : valid) s.photos.push_back(p);
    // This is one of the names that are not UTF-8, so the current photo has to go through the same
    // spelling as the list.
    s.current = odd[1];
    std::string text = session_json(s);
    EXPECT_TRUE(json::parse(text).ok());
    EXPECT_NE(text.find("\"file:///a/caf%E9.jpg\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"/a/caf%E9.jpg\""), std::string::npos) << text;  // valid names as they are
    Session back = parse_session(text);
    EXPECT_EQ(back, s);
    // Every spelling is distinct, so no two photos can be confused.
    std::set<std::string> spelled;
    for (const auto& p : s.photos) spelled.insert(path_spelling(p));
    EXPECT_EQ(spelled.size(), s.photos.size());
}

TEST(Session, BrokenFilesGiveTheEmptySession) {
    // Each text fails in its own way: no content, cut short, a wrong element in the array form, a
    // wrong type, a repeated key, a byte order mark, a number for a path. A readable part does not
    // rescue the rest, and nothing is thrown.
    for (const char* text : {"", "{", "[1]", "{\"photos\": 3}", "{\"photos\": [], \"photos\": []}",
                             "\xEF\xBB\xBF{}", "{\"current\": 5}"}) {
        EXPECT_EQ(parse_session(text), Session{}) << text;
    }
    // Unknown keys, any order, array form.
    Session s = parse_session("{\"x\": {\"y\": 1}, \"current\": \"/b\", \"photos\": [\"/a\"]}");
    EXPECT_EQ(s.photos, std::vector<std::string>{"/a"});
    EXPECT_EQ(s.current, "/b");
    // In the array form the fields go by position, photos first and then current.
    EXPECT_EQ(parse_session("[[\"/a\"], null]").photos, std::vector<std::string>{"/a"});
    TempDir t;
    EXPECT_EQ(load_session_from(t.path), Session{});
}

// With no engine folder given, the result depends only on the fixed pictures path and not on the
// machine running the tests, so whole Settings values can be compared.
Settings sample_defaults() { return default_settings_for(std::nullopt, "/home/u/Pictures"); }

// Opening a pipe that has no writer blocks, and /dev/zero never ends, so a loader that simply read
// to the end would hang here. The third shape is an ordinary file, which only its size gives away.
TEST(Settings, PipesDevicesAndHugeFilesInPlaceOfOursGiveTheDefaultsAtOnce) {
    TempDir t;
    const Settings defaults = sample_defaults();
    // Passing this as the fallback shows that the caller's defaults come back, size 300 included.
    // After the save the fallback is the plain defaults with size 210, so a result equal to this
    // one must have come from the file.
    Settings mine = defaults;
    mine.size = 300;
    for (int shape = 0; shape < 3; ++shape) {
        for (const char* name : {"session.json", "settings.json"}) {
            const fs::path file = t.path / name;
            // From the second round on, the last save has left real files under these names, and
            // mkfifo and create_symlink fail if the name is taken.
            fs::remove(file);
            if (shape == 0) ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
            if (shape == 1) fs::create_symlink("/dev/zero", file);
            if (shape == 2) {
                files::write_all(file, "{");
                // The cast comes before the shift because 1 << 32 does not fit in an int.
                fs::resize_file(file, uint64_t(1) << 32);  // holes: 4 GiB are never read
            }
        }
        EXPECT_EQ(load_session_from(t.path), Session{}) << shape;
        EXPECT_EQ(load_settings_from(t.path, mine), mine) << shape;
        ASSERT_TRUE(settings_problem(t.path)) << shape;
        // The next save keeps the thing aside and writes real settings.
        save_settings_to(t.path, mine);
        EXPECT_EQ(load_settings_from(t.path, defaults), mine) << shape;
        // Rounds 0, 1 and 2 leave "settings.json.unreadable", then the same name with ".2" and
        // ".3", so nothing kept earlier is overwritten. symlink_status looks at the kept entry
        // itself and does not follow the link to /dev/zero.
        EXPECT_TRUE(fs::exists(fs::symlink_status(t.path / (shape ? "settings.json.unreadable." + std::to_string(shape + 1)
                                                                 : std::string("settings.json.unreadable")))))
            << shape;
        ASSERT_TRUE(save_session_to(t.path, Session{{"/a.jpg"}, std::nullopt}));
        EXPECT_EQ(load_session_from(t.path).photos.size(), 1u);
    }
}

TEST(Settings, WritesExactBytes) {
    Settings s = sample_defaults();
    s.recent = {"/x"};
    s.sort = SortColumn::Taken;
    s.types = FileTypes::Raw;
    s.size = 300;
    // The size keeps its decimal point even when whole (300.0), and the enums are stored by name,
    // not by number.
    EXPECT_EQ(*settings_json(s),
              "{\n"
              "  \"folder\": \"/home/u/Pictures\",\n"
              "  \"recent\": [\n    \"/x\"\n  ],\n"
              "  \"pinned\": [],\n"
              "  \"sort\": \"Taken\",\n"
              "  \"down\": false,\n"
              "  \"size\": 300.0,\n"
              "  \"handles\": true,\n"
              "  \"types\": \"Raw\",\n"
              "  \"servers\": [],\n"
              "  \"translucency\": false\n"
              "}");
}

TEST(Settings, RoundTripsEveryField) {
    TempDir t;
    Settings s = sample_defaults();
    s.folder = "/f";
    s.recent = {"/r1", "/r2"};
    s.pinned = {"/p"};
    s.sort = SortColumn::Size;
    s.down = true;
    // This value has an exact binary form, so it survives the trip through decimal text and the
    // comparison below can be exact.
    s.size = 123.5f;
    s.handles = false;
    s.types = FileTypes::Pictures;
    s.servers = {"nas"};
    s.translucency = true;
    save_settings_to(t.path / "new", s);
    EXPECT_EQ(load_settings_from(t.path / "new", sample_defaults()), s);
}

TEST(Settings, MissingFieldsTakeTheDefaults) {
    Settings d = sample_defaults();
    Settings s = parse_settings("{\"size\": 300}", d);
    Settings want = d;
    want.size = 300;
    EXPECT_EQ(s, want);
    // An enum value may also be an object with the name as its only key and null as its value. The
    // next test shows that any other value there, such as 1, is an error.
    EXPECT_EQ(parse_settings("{\"sort\": {\"Lens\": null}, \"types\": {\"Raw\": null}}", d).sort, SortColumn::Lens);
}

// One bad field discards the good ones too: in the first text the size of 300 is lost along with
// the unknown column "Date". Names are case-sensitive, and 1 is not taken for true.
TEST(Settings, AnyErrorGivesTheWholeDefault) {
    Settings d = sample_defaults();
    for (const char* text : {"{\"sort\": \"Date\", \"size\": 300}", "{\"sort\": \"name\"}",
                             "{\"types\": \"RAW\"}", "{\"sort\": {\"Name\": 1}}", "{\"size\": 1, \"size\": 2}",
                             "{\"handles\": 1}", "not json"}) {
        EXPECT_EQ(parse_settings(text, d), d) << text;
    }
}

TEST(Settings, AFileThatGivesNoSettingsIsSaidAndKeptAtTheNextSave) {
    TempDir t;
    const fs::path file = t.path / "settings.json";
    // This is well-formed JSON with a wrong type for one field, so being unreadable covers more
    // than broken syntax.
    const std::string wrong = "{\"sort\": 7, \"size\": 300}";
    ASSERT_TRUE(files::write_all(file, wrong));
    EXPECT_EQ(load_settings_from(t.path, sample_defaults()), sample_defaults());
    EXPECT_EQ(settings_problem(t.path), "Your settings could not be read. The defaults are used, and the old file is "
                                       "kept beside the new one when they are next saved.");
    EXPECT_EQ(files::read_all(file).value(), wrong);  // reading leaves it alone
    Settings s = sample_defaults();
    s.size = 180;
    save_settings_to(t.path, s);
    EXPECT_EQ(files::read_all(t.path / "settings.json.unreadable").value(), wrong);
    EXPECT_EQ(load_settings_from(t.path, sample_defaults()), s);
    // The answer follows the file now on disk: the save has put a good one in place, so the
    // message is gone.
    EXPECT_FALSE(settings_problem(t.path));
    // Later saves keep no further copy; a file damaged again is kept under the next number.
    s.size = 190;
    save_settings_to(t.path, s);
    EXPECT_FALSE(fs::exists(t.path / "settings.json.unreadable.2"));
    ASSERT_TRUE(files::write_all(file, "{broken"));
    // Nothing loads the settings between the damage and this save, so the save itself has to check
    // what it is about to replace.
    save_settings_to(t.path, s);
    EXPECT_EQ(files::read_all(t.path / "settings.json.unreadable.2").value(), "{broken");
    EXPECT_EQ(files::read_all(t.path / "settings.json.unreadable").value(), wrong);
    // No file is no problem.
    fs::remove(file);
    EXPECT_FALSE(settings_problem(t.path));
}

TEST(Settings, AFileThatCouldNotBeReadSaysWhyAndIsKept) {
    TempDir t;
    const fs::path file = t.path / "settings.json";
    Settings mine = sample_defaults();
    mine.size = 300;
    save_settings_to(t.path, mine);
    const std::string text = files::read_all(file).value();
    ::chmod(file.c_str(), 0);
    {
        // Mode 0 does not stop a process with root's override, and the expected message needs a
        // real EACCES. The guard lasts to the end of the block, so it covers the save as well as
        // the check.
        testing::NoFileOverride as_a_user;
        EXPECT_EQ(settings_problem(t.path), "Your settings could not be read: " + files::os_error_text(EACCES) +
                                               ". The defaults are used, and the old file is kept beside the new "
                                               "one when they are next saved.");
        // The old file cannot be read here, so it can be moved aside but not copied. Moving needs
        // rights on the folder, not on the file, and the mode goes along, hence the chmod before
        // it is read below.
        save_settings_to(t.path, sample_defaults());
    }
    ::chmod((t.path / "settings.json.unreadable").c_str(), 0644);
    EXPECT_EQ(files::read_all(t.path / "settings.json.unreadable").value(), text);
    // The fallback has size 300 and the expected value 210, so the defaults must have been read
    // from the new file.
    EXPECT_EQ(load_settings_from(t.path, mine), sample_defaults());
}

TEST(Settings, DefaultFolderPrefersTheEnginesPhotos) {
    TempDir t;
    // The "photos" folder does not exist yet, so the pictures path is used. The same call gives a
    // different folder once it has been created.
    EXPECT_EQ(default_settings_for(t.path, "/pics").folder, "/pics");
    fs::create_directories(t.path / "photos");
    EXPECT_EQ(default_settings_for(t.path, "/pics").folder, (t.path / "photos").string());
    Settings d = default_settings_for(std::nullopt, "/pics");
    EXPECT_EQ(d.size, 210.0f);
    EXPECT_TRUE(d.handles);
    EXPECT_EQ(d.sort, SortColumn::Name);
    EXPECT_EQ(d.types, FileTypes::All);
}

TEST(Settings, WriteErrorsAreIgnored) {
    TempDir t;
    fs::path blocker = t.path / "file";
    ASSERT_TRUE(files::write_all(blocker, "x"));
    save_settings_to(blocker / "sub", sample_defaults());  // cannot create: nothing thrown
    Settings bad = sample_defaults();
    // A server is a plain name and not a path, so it has no file URI spelling to fall back on, and
    // 0xFE is never valid in UTF-8. The save then writes no file at all, not one with the entry
    // missing.
    bad.servers = {"nas\xfe"};
    save_settings_to(t.path, bad);
    EXPECT_FALSE(fs::exists(t.path / "settings.json"));
}

TEST(Settings, FoldersThatAreNotUnicodeAreKept) {
    TempDir t;
    Settings s = sample_defaults();
    s.folder = "/a/\xe9t\xe9";
    s.recent = {"/a/\xe9t\xe9", "/b"};
    s.pinned = {"/c/caf\xe8"};
    save_settings_to(t.path, s);
    EXPECT_EQ(load_settings_from(t.path, sample_defaults()), s);
    // Relative folders, one of them named like the spelling of another that is not UTF-8.
    s.folder = "file://x%E9";
    s.recent = {"x\xe9", "file://x%E9", "file://x"};
    save_settings_to(t.path, s);
    EXPECT_EQ(load_settings_from(t.path, sample_defaults()), s);
}

TEST(Settings, SortColumnTitles) {
    // The title is the wording for people, while the name is what settings.json holds: Taken is
    // stored as "Taken". Both are C strings, so EXPECT_EQ would compare pointers instead of text.
    EXPECT_STREQ(sort_column_title(SortColumn::Taken), "Date taken");
    EXPECT_STREQ(sort_column_title(SortColumn::Modified), "Date changed");
    EXPECT_STREQ(sort_column_title(SortColumn::Size), "File size");
    EXPECT_STREQ(sort_column_name(SortColumn::Iso), "Iso");
}

// A fake file system: roots by prefix, files, and roots that answer.
struct FakeFs {
    std::set<std::string> files;
    std::set<std::string> live_roots;
    // Counts the reachability tests for each root, whether it answered or not, so a test can show
    // that a dead root is not asked twice.
    std::map<std::string, int> root_tests;
    // The lambdas hold a pointer to this object, so it must outlive the probe and stay where it
    // is.
    PathProbe probe() {
        PathProbe p;
        p.root_of = [](const std::string& path) {
            // The root is the first two path parts: in "/media/nas/1.jpg" the slashes found are at
            // 6 and 10, which gives "/media/nas". The path needs at least two parts, since with a
            // single one the second search starts again from 0 and the root comes out empty.
            std::size_t second = path.find('/', 1);
            std::size_t third = path.find('/', second + 1);
            return path.substr(0, third);
        };
        p.is_file = [this](const std::string& path) { return files.count(path) > 0; };
        p.root_reachable = [this](const std::string& root) {
            ++root_tests[root];
            return live_roots.count(root) > 0;
        };
        return p;
    }
};

TEST(Restore, PartitionKeepsOrderAndRemembersDeadRoots) {
    FakeFs f;
    f.files = {"/media/disk/a.jpg", "/home/u/b.jpg"};
    // /media/disk is not listed, yet its photo is present, because a file that is found needs no
    // answer from its root. gone.jpg is missing under a root that does answer, so it counts as
    // deleted and appears in neither list.
    f.live_roots = {"/home/u"};
    // /media/nas is down: the first of its paths tests it, the others follow without a test.
    RestoreUpdate u = partition_saved_photos(
        {"/media/nas/1.jpg", "/home/u/b.jpg", "/home/u/gone.jpg", "/media/nas/2.jpg", "/media/disk/a.jpg",
         "/media/nas/3.jpg"},
        f.probe());
    EXPECT_EQ(u.present, (std::vector<std::string>{"/home/u/b.jpg", "/media/disk/a.jpg"}));
    EXPECT_EQ(u.waiting, (std::vector<std::string>{"/media/nas/1.jpg", "/media/nas/2.jpg", "/media/nas/3.jpg"}));
    EXPECT_EQ(f.root_tests["/media/nas"], 1);
    EXPECT_EQ(waiting_status(u, f.probe()), "3 photos waiting for /media/nas/");
}

TEST(Restore, MountRootsOnLinux) {
    // The deepest mount that matches by whole path parts wins, so /homework falls to "/" and not
    // to /home. A drive absent from this table must not fall to "/" as well: "/" would answer, and
    // its photos would be dropped as deleted instead of waiting.
    std::vector<std::string> mounts = {"/", "/home", "/media/u/Disk", "/mnt/nas"};
    struct Case {
        const char* path;
        const char* root;
    } cases[] = {
        {"/home/u/a.jpg", "/home"},
        {"/etc/a.jpg", "/"},
        {"/media/u/Disk/Shoots/a.jpg", "/media/u/Disk"},
        // Unplugged: not in the mount table, still its own root.
        {"/media/u/Other/a.jpg", "/media/u/Other"},
        {"/run/media/u/Card/DCIM/a.cr3", "/run/media/u/Card"},
        {"/mnt/nas/2024/a.jpg", "/mnt/nas"},
        {"/mnt/gone/a.jpg", "/mnt/gone"},
        {"/run/user/1000/gvfs/smb-share:server=nas,share=photos/a.jpg",
         "/run/user/1000/gvfs/smb-share:server=nas,share=photos"},
        {"/homework/a.jpg", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(mount_root(c.path, mounts), c.root) << c.path;
}

TEST(Restore, ParsesMountinfo) {
    std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 8:17 / /media/u/My\\040Disk rw - vfat /dev/sdb1 rw\n"
        "41 22 0:50 / /mnt/nas rw - cifs //nas/photos rw\n";
    // Only the mount points are returned, in the order of the table. The octal escape \040 is
    // decoded to a space, since saved paths hold the plain character.
    EXPECT_EQ(parse_mountinfo(text), (std::vector<std::string>{"/", "/media/u/My Disk", "/mnt/nas"}));
}

TEST(Restore, ThreadReportsAgainWhenTheDriveComesBack) {
    // The probe is called from the checking thread while the test changes the flag, so each access
    // takes this lock. The lambdas share ownership of both objects through their captures.
    auto lock = std::make_shared<std::mutex>();
    auto plugged = std::make_shared<bool>(false);
    PathProbe p;
    p.root_of = [](const std::string&) { return std::string("/media/u/Disk"); };
    p.is_file = [lock, plugged](const std::string&) {
        std::lock_guard<std::mutex> g(*lock);
        return *plugged;
    };
    p.root_reachable = [lock, plugged](const std::string&) {
        std::lock_guard<std::mutex> g(*lock);
        return *plugged;
    };
    std::atomic<int> repaints{0};
    Receiver<RestoreUpdate> rx = start_restore_check({"/media/u/Disk/a.jpg"}, [&] { ++repaints; }, p, 0.01);
    // Waiting for this update before plugging the drive in makes sure the first report is made
    // with the drive away. Five seconds is only a limit, so that a stuck thread fails the test
    // instead of hanging it.
    std::optional<RestoreUpdate> first = rx.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->present.empty());
    EXPECT_EQ(first->waiting.size(), 1u);
    {
        std::lock_guard<std::mutex> g(*lock);
        *plugged = true;
    }
    std::optional<RestoreUpdate> second = rx.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->present, std::vector<std::string>{"/media/u/Disk/a.jpg"});
    EXPECT_TRUE(second->waiting.empty());
    // Nothing waits any more: the thread ends and the channel closes.
    EXPECT_FALSE(rx.recv_for(std::chrono::seconds(5)));
    // One repaint goes with each of the two updates. The count is a lower bound, so further
    // repaints would not fail the test.
    EXPECT_GE(repaints.load(), 2);
}

TEST(Session, ASaveRemovesOnlyTheTemporariesKilledWritersLeftInTheDataFolder) {
    TempDir t;
    // Only the session is saved below, yet the leftover of a settings save has to go too. The
    // names kept also end in ".part" in two cases, but lack the "quillmoor-" part with its 16 hex
    // digits.
    const std::vector<std::string> left = {".session.json.quillmoor-0123456789abcdef.part",
                                           ".settings.json.quillmoor-fedcba9876543210.part"};
    const std::vector<std::string> kept = {"session.json.part", ".agreed.json.2019.part", "notes.txt"};
    for (const auto* names : {&left, &kept})
        for (const std::string& n : *names) {
            ASSERT_TRUE(files::write_all(t.path / n, "x"));
            // The files are given an age of an hour, so they look abandoned and not like the
            // temporaries of a save still under way.
            testing::written_ago(t.path / n, std::chrono::hours(1));
        }
    ASSERT_TRUE(save_session_to(t.path, Session{{"/a.jpg"}, std::nullopt}));
    for (const std::string& n : left) EXPECT_FALSE(fs::exists(t.path / n)) << n;
    for (const std::string& n : kept) EXPECT_TRUE(fs::exists(t.path / n)) << n;
    EXPECT_EQ(load_session_from(t.path).photos.size(), 1u);
}

TEST(Common, CountedPhrase) {
    EXPECT_EQ(counted_phrase(1, "photo"), "1 photo");
    // Only 1 takes the singular; zero gets the plural "s" like any larger count.
    EXPECT_EQ(counted_phrase(0, "light"), "0 lights");
    EXPECT_EQ(counted_phrase(3, "token"), "3 tokens");
}

}  // namespace
}  // namespace qm
