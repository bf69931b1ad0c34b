// Photo paths: extension tables, working names and folders, network paths, export names, the
// application data folder, and the SipHash-1-3 behind network working folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "model/paths.h"
#include "model/model_test_util.h"
#include "platform/os/env.h"
#include "platform/os/mounts.h"
#include "platform/os/text.h"

namespace qm {
namespace {

TEST(Paths, ExtensionTables) {
    struct Case {
        const char* path;
        bool picture;
        bool raw;
        const char* export_ext;
        const char* name;
    };
    const Case cases[] = {
        {"/p/x.JPG", true, false, "jpg", "x.JPG"},
        {"/p/x.jpg.cr2", false, true, "dng", "x.jpg"},
        {"/p/README", false, false, "dng", "README"},
        {"/p/x.NEF", false, true, "dng", "x"},
        {"/p/x.webp", true, false, "png", "x.webp"},
        {"/p/x.bmp", true, false, "png", "x.bmp"},
        {"/p/x.Png", true, false, "png", "x.Png"},
        {"/p/x.tiff", true, false, "tif", "x.tiff"},
        {"/p/x.TIF", true, false, "tif", "x.TIF"},
        {"/p/x.heic", true, false, "jpg", "x.heic"},
        {"/p/x.jfif", true, false, "jpg", "x.jfif"},
        {"/p/x.avif", true, false, "jpg", "x.avif"},
        {"/p/x.hif", true, false, "jpg", "x.hif"},
        {"/p/x.3FR", false, true, "dng", "x"},
        {"/p/x.iiq", false, true, "dng", "x"},
        {"/p/.jpg", false, false, "dng", ".jpg"},  // a dot-file has no extension
        {"photo", false, false, "dng", "photo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_picture_file(c.path), c.picture) << c.path;
        EXPECT_EQ(is_raw_file(c.path), c.raw) << c.path;
        EXPECT_EQ(export_extension(c.path), c.export_ext) << c.path;
        EXPECT_EQ(working_name(c.path), c.name) << c.path;
    }
}

TEST(Paths, LocalWorkingFolderAndPhotoPaths) {
    PhotoPaths raw = photo_paths("/shoot/IMG_1.CR3");
    EXPECT_EQ(raw.work, fs::path("/shoot/.tessary/IMG_1"));
    EXPECT_EQ(raw.stem, "IMG_1");
    EXPECT_EQ(raw.name, "IMG_1");
    EXPECT_EQ(raw.path, fs::path("/shoot/IMG_1.CR3"));
    PhotoPaths jpg = photo_paths("/shoot/a.jpg");
    EXPECT_EQ(jpg.work, fs::path("/shoot/.tessary/a.jpg"));
    EXPECT_EQ(jpg.stem, "a");
    EXPECT_EQ(photo_paths("a.png").work, fs::path("./.tessary/a.png"));
    // Bytes that are not UTF-8 become U+FFFD in the texts.
    PhotoPaths bad = photo_paths("/p/a\xff.cr3");
    EXPECT_EQ(bad.stem, "a\xEF\xBF\xBD");
}

TEST(Paths, NetworkPathForms) {
    struct Case {
        const char* path;
        bool network;
    };
    const Case cases[] = {
        {"\\\\server\\share\\a.cr3", true},
        {"\\\\?\\UNC\\server\\share\\a.cr3", true},
        {"\\\\?\\unc\\server\\share\\a.cr3", true},
        {"\\\\?\\C:\\a.cr3", false},
        {"//server/share/a.cr3", true},
        {"///tmp/a.cr3", false},
        {"/tmp/a.cr3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_network_path(c.path), c.network) << c.path;
}

TEST(Paths, NetworkMountsFromMountinfo) {
    const std::string info =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:50 / /mnt/nas rw,relatime shared:20 - cifs //nas/photos rw,vers=3.0\n"
        "41 40 0:51 / /mnt/nas/local rw - tmpfs tmpfs rw\n"
        "42 22 0:52 / /media/me/My\\040Share rw - nfs4 srv:/export rw\n"
        "43 22 0:53 / /run/user/1000/gvfs rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw\n"
        "garbage line\n";
    auto table = mounts::parse_mountinfo(info);
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[3].point, "/media/me/My Share");
    EXPECT_EQ(table[1].source, "//nas/photos");
    struct Case {
        const char* path;
        bool network;
    };
    const Case cases[] = {
        {"/mnt/nas/a.cr3", true},
        {"/mnt/nas", true},
        {"/mnt/nasty/a.cr3", false},
        {"/mnt/nas/local/a.cr3", false},  // the deeper mount wins
        {"/media/me/My Share/x/a.jpg", true},
        {"/run/user/1000/gvfs/smb-share:server=a,share=b/x.jpg", true},
        {"/home/me/a.jpg", false},
        {"/mnt/nas/../elsewhere/a.jpg", false},  // lexically normal first
    };
    for (const Case& c : cases) EXPECT_EQ(mounts::on_network_mount(table, c.path), c.network) << c.path;
    EXPECT_TRUE(mounts::is_network_fstype("nfs"));
    EXPECT_FALSE(mounts::is_network_fstype("ext4"));
    // The live table reads without error and holds the root.
    auto live = mounts::current();
    EXPECT_TRUE(mounts::mount_of(live, "/") != nullptr);
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, AppDataDir) {
    {
        ScopedEnv a("TESSARY_DATA", "/e/Data");
        ScopedEnv b("LOCALAPPDATA", "/x");
        EXPECT_EQ(app_data_dir(), fs::path("/e/Data"));
    }
    {
        ScopedEnv a("TESSARY_DATA", nullptr);
        ScopedEnv b("LOCALAPPDATA", "/x");
        EXPECT_EQ(app_data_dir(), fs::path("/x/Quillmoor"));
    }
    {
        ScopedEnv a("TESSARY_DATA", nullptr);
        ScopedEnv b("LOCALAPPDATA", nullptr);
        ScopedEnv c("XDG_DATA_HOME", "/xdg");
        EXPECT_EQ(app_data_dir(), fs::path("/xdg/Quillmoor"));
    }
    EXPECT_EQ(env::local_app_data_from(std::nullopt, std::nullopt, fs::path("/home/u")),
              fs::path("/home/u/.local/share"));
    EXPECT_EQ(env::local_app_data_from(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
}

TEST(Paths, NetworkWorkingFolder) {
    TempDir dir;
    ScopedEnv data("TESSARY_DATA", (dir.path / "data").c_str());
    // Paths that differ only in letter case hash alike (lower-cased, then 0xFF appended).
    fs::path upper = "//SERVER/Share/A.CR3";
    fs::path lower = "//server/share/a.cr3";
    EXPECT_EQ(work_dir(lower), dir.path / "data" / "work" / "a_780a7118e913ca08");
    EXPECT_EQ(work_dir(upper), dir.path / "data" / "work" / "A_780a7118e913ca08");
    // A network photo whose local folder already holds meta.json keeps it. "//" + an absolute
    // folder is a network form that the system still resolves to the temporary folder.
    fs::path photo = "/" + (dir.path / "b.jpg").string();
    fs::path local = fs::path("/" + dir.path.string()) / ".tessary" / "b.jpg";
    EXPECT_NE(work_dir(photo), local);
    write_file(dir.path / ".tessary" / "b.jpg" / "meta.json", "{}");
    EXPECT_EQ(work_dir(photo), local);
}

TEST(Paths, ExportNames) {
    TempDir dir;
    PhotoPaths x = photo_paths(dir.path / "x.jpg");
    fs::path relit = dir.path / "Relit";
    EXPECT_EQ(export_path(x), relit / "x_relit.jpg");
    write_file(relit / "x_relit.jpg", "");
    write_file(relit / "x_relit_2.jpg", "");
    EXPECT_EQ(export_path(x), relit / "x_relit_3.jpg");
    // Names spoken for elsewhere are passed over like files on disk.
    EXPECT_EQ(export_path(x, [&](const fs::path& p) { return p == relit / "x_relit_3.jpg"; }), relit / "x_relit_4.jpg");
    EXPECT_EQ(export_path(photo_paths(dir.path / "x.NEF")), relit / "x_relit.dng");
    EXPECT_EQ(export_path(photo_paths(dir.path / "x.webp")), relit / "x_relit.png");
    EXPECT_EQ(export_path(photo_paths(dir.path / "photo")), relit / "photo_relit.dng");
    // A dangling link is not free: writing through it would land elsewhere.
    fs::create_symlink(dir.path / "nowhere", relit / "y_relit.tif");
    EXPECT_EQ(export_path(photo_paths(dir.path / "y.tiff")), relit / "y_relit_2.tif");
    EXPECT_FALSE(fs::exists(relit / "x_relit_3.jpg"));  // nothing is created
}

TEST(Paths, NamesThatAreNotUnicodeKeepFoldersAndExportsOfTheirOwn) {
    TempDir dir;
    ScopedEnv data("TESSARY_DATA", (dir.path / "data").c_str());
    fs::path shoot = dir.path / "shoot";
    // Latin-1 names from an old camera beside the valid names that today's mapping gave them.
    struct Case {
        std::string file, folder, exported;
    };
    const std::vector<Case> cases{
        {"caf\xe9.jpg", "caf\xe9.jpg", "caf\xe9_relit.jpg"},
        {"caf\xe8.jpg", "caf\xe8.jpg", "caf\xe8_relit.jpg"},
        {"caf\xef\xbf\xbd.jpg", "caf\xef\xbf\xbd.jpg", "caf\xef\xbf\xbd_relit.jpg"},
        {"caf%E9.jpg", "caf%E9.jpg", "caf%E9_relit.jpg"},
        {"IMG\xb5.NEF", "IMG\xb5", "IMG\xb5_relit.dng"},
        {"caf\xc3\xa9.jpg", "caf\xc3\xa9.jpg", "caf\xc3\xa9_relit.jpg"},
    };
    std::set<fs::path> local, network;
    for (const Case& c : cases) {
        PhotoPaths p = photo_paths(shoot / c.file);
        EXPECT_EQ(p.work, shoot / ".tessary" / c.folder) << c.file;
        EXPECT_EQ(export_path(p), shoot / "Relit" / c.exported) << c.file;
        EXPECT_TRUE(text::is_valid_utf8(p.name) && text::is_valid_utf8(p.stem));  // shown as text
        local.insert(p.work);
        network.insert(work_dir("//nas/photos/" + c.file));
    }
    EXPECT_EQ(local.size(), cases.size());
    EXPECT_EQ(network.size(), cases.size());
    // Valid network names keep their hash.
    EXPECT_EQ(network_work_name("//server/share/a.cr3"), "a_780a7118e913ca08");

    // The text spelling: valid text as it is, anything else a file URI that reads back whole.
    EXPECT_EQ(path_spelling("/a/caf\xe9 100%.jpg"), "file:///a/caf%E9 100%25.jpg");
    EXPECT_EQ(path_spelling("/a/caf%E9.jpg"), "/a/caf%E9.jpg");
    for (const std::string& bytes : {std::string("/a/caf\xe9 100%.jpg"), std::string("\xff"), std::string("/a/caf%E9.jpg"),
                                     std::string("/x/\xc3\x28"), std::string("/%zz\xe9"), std::string("")}) {
        EXPECT_EQ(path_from_spelling(path_spelling(bytes)), bytes);
        EXPECT_TRUE(text::is_valid_utf8(path_spelling(bytes)));
    }
}

TEST(Paths, EveryPathHasASpellingOfItsOwn) {
    // Relative paths too (settings folders can be): one that itself begins with "file://" must
    // not read back as the name that is not UTF-8 whose spelling it looks like.
    const std::vector<std::string> paths{
        "/a/caf\xc3\xa9.jpg", "/a/caf%E9.jpg", "/a/caf\xe9.jpg", "/\xff", "photos", "x\xe9", "file://x%E9",
        "file://x\xe9",      "file://x",      "file://",        "file:",  "file:\xe9", "file:x", "file://file%3A//x",
        "FILE://x%E9",        "",             "%E9",            "%",
    };
    std::set<std::string> spelled;
    for (const std::string& p : paths) {
        std::string t = path_spelling(p);
        EXPECT_EQ(path_from_spelling(t), p) << t;
        EXPECT_TRUE(text::is_valid_utf8(t)) << t;
        spelled.insert(t);
    }
    EXPECT_EQ(spelled.size(), paths.size());
    EXPECT_EQ(path_spelling("file://x%E9"), "file://file%3A//x%25E9");
    EXPECT_EQ(path_spelling("x\xe9"), "file://x%E9");
    // An absolute path is spelled as before, so names and caches made from spellings stay.
    EXPECT_EQ(path_spelling("/a/caf\xe9.jpg"), "file:///a/caf%E9.jpg");
    EXPECT_EQ(path_spelling("/a/caf\xc3\xa9.jpg"), "/a/caf\xc3\xa9.jpg");

    // What files written before hold reads as it did: valid names as they are (a name beginning
    // with "file://" too), names that are not UTF-8 from their URI.
    struct Stored {
        std::string text, path;
    };
    for (const Stored& c : std::vector<Stored>{{"/a/b.jpg", "/a/b.jpg"},
                                               {"file://x", "file://x"},
                                               {"file://a%20b", "file://a%20b"},
                                               {"file:///a/caf%E9.jpg", "/a/caf\xe9.jpg"},
                                               {"file://x%e9", "x\xe9"}})
        EXPECT_EQ(path_from_spelling(c.text), c.path) << c.text;
}

TEST(Hash, SipHash13Vectors) {
    // Reference values computed with CPython 3.11's own SipHash-1-3 (hash() of bytes with
    // PYTHONHASHSEED=0, which zeroes both keys) and checked against a separate small Python
    // implementation of the algorithm.
    struct Case {
        std::string bytes;
        uint64_t hash;
    };
    std::string all64;
    for (int i = 0; i < 64; ++i) all64 += static_cast<char>(i);
    const Case cases[] = {
        {"", 0xd1fba762150c532cULL},  // second implementation only (CPython maps b"" to 0)
        {"a", 0x407448d2b89b1813ULL},
        {"abcdefg", 0x6db12aae9070f506ULL},
        {"abcdefgh", 0x3f7b849c0b8e35eaULL},
        {"\xff", 0x30406ea523c53defULL},
        {"//server/share/a.cr3\xff", 0x780a7118e913ca08ULL},
        {"\\\\server\\share\\a.cr3\xff", 0x17a4071c3a7a07c5ULL},
        {"c:\\p\\stra\xc3\x9f" "e.nef\xff", 0x13c5e611c1ef9fe3ULL},
        {all64, 0x75e05fd5bbc870c6ULL},
    };
    for (const Case& c : cases) EXPECT_EQ(text::siphash13(c.bytes), c.hash) << c.bytes;
    EXPECT_EQ(text::hex16(0x00000000000000abULL), "00000000000000ab");
}

}  // namespace
}  // namespace qm
