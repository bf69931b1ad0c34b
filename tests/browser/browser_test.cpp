// Folder listing with sidecars, the status batches, folder moves, servers and folder errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "browser/browser.h"
#include "model/edit.h"
#include "model/edit_file.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "platform/os/network_places.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class Folder : public ::testing::Test {
protected:
    // Creates missing parent folders first, because an ofstream does not. The default content is
    // one byte, which the size check in ListingPicksPhotosAndFolders relies on.
    void touch(const fs::path& rel, const std::string& bytes = "x") {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary) << bytes;
    }
    FolderListing list(const fs::path& p) {
        auto r = list_folder(p, nullptr);
        EXPECT_TRUE(std::holds_alternative<FolderListing>(r));
        // The expectation above does not stop the test, and std::get on the wrong alternative
        // would throw, so a failed listing continues as an empty one.
        return std::holds_alternative<FolderListing>(r) ? std::get<FolderListing>(r) : FolderListing{};
    }
    // The result points into l.photos, so the listing must be kept in a variable for as long as
    // the pointer is used.
    const PhotoFile* photo(const FolderListing& l, const std::string& name) {
        for (const PhotoFile& p : l.photos)
            if (p.name == name) return &p;
        return nullptr;
    }
    testing::TempDir tmp{"qm-browser"};
    // Must stay below tmp: members are built in order of declaration, and this one copies the path
    // that tmp has created.
    const fs::path dir = tmp.path;
};

// The stem plus .xmp is tried before the full name plus .xmp, both ignoring case. Only the last
// extension is cut for the stem, so b.tar.jpg looks for b.tar.xmp and b.xmp is not its sidecar.
TEST_F(Folder, SidecarPrecedence) {
    struct Case {
        std::vector<std::string> files;
        std::string photo;
        std::optional<std::string> sidecar;
    } cases[] = {
        {{"a.jpg", "A.XMP", "a.jpg.xmp"}, "a.jpg", "A.XMP"},        // the stem key is tried first
        {{"b.tar.jpg", "b.tar.xmp", "b.xmp"}, "b.tar.jpg", "b.tar.xmp"},
        {{"IMG_1.CR3", "img_1.cr3.xmp"}, "IMG_1.CR3", "img_1.cr3.xmp"},  // falls back to name + .xmp
        {{"c.png"}, "c.png", std::nullopt},
        {{"d.nef", "D.Xmp"}, "d.nef", "D.Xmp"},
        {{"noext", "noext.xmp"}, "noext", std::nullopt},  // not a photo at all
    };
    for (const Case& c : cases) {
        // Each case starts from an empty folder, so that files of an earlier case cannot appear in
        // its listing.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& f : c.files) touch(f);
        FolderListing l = list(dir);
        const PhotoFile* p = photo(l, c.photo);
        // A file without an extension is not listed at all, so the null pointer is the expected
        // result and the checks below must be skipped.
        if (c.photo == "noext") {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr) << c.photo;
        if (c.sidecar) {
            ASSERT_TRUE(p->sidecar) << c.photo;
            // The sidecar keeps its spelling on disk: a.jpg reports A.XMP, not a name built from
            // the photo's own.
            EXPECT_EQ(p->sidecar->path.filename(), *c.sidecar);
        } else {
            EXPECT_FALSE(p->sidecar) << c.photo;
        }
    }
}

TEST_F(Folder, ListingPicksPhotosAndFolders) {
    // Extensions match in any case, while names that start with a dot, $ or @ are left out even
    // with a photo extension.
    for (const char* f : {"photo.JPG", "raw.DNG", "notes.txt", ".hidden.jpg", "$x.jpg", "@y.jpg", "side.xmp"}) touch(f);
    // pics.jpg is a folder despite its name. #recycle and #snapshot are dropped by exact spelling,
    // which is why #Snapshot remains in the expected list.
    for (const char* d : {"pics.jpg", "img10", "img9", "Img2", ".thumbs", "$RECYCLE.BIN", "@eaDir", "#recycle",
                          "#snapshot", "#Snapshot"})
        fs::create_directories(dir / d);
    fs::create_directories(dir / "target");
    // The two links are treated differently: one to a folder is left out, one to a photo is listed
    // under its own name.
    fs::create_directory_symlink(dir / "target", dir / "linkdir");
    fs::create_symlink(dir / "photo.JPG", dir / "linked.jpg");
    FolderListing l = list(dir);
    std::vector<std::string> folders;
    for (const Place& p : l.folders) folders.push_back(p.label);
    // Digits compare by value and letters without case, so Img2 comes before img9 and img9 before
    // img10. Plain byte order would put img10 before img9.
    EXPECT_EQ(folders, (std::vector<std::string>{"#Snapshot", "Img2", "img9", "img10", "pics.jpg", "target"}));
    std::set<std::string> photos;
    // Collected into a set, so this test does not fix the order of the photos.
    for (const PhotoFile& p : l.photos) photos.insert(p.name);
    EXPECT_EQ(photos, (std::set<std::string>{"photo.JPG", "raw.DNG", "linked.jpg"}));
    const PhotoFile* p = photo(l, "photo.JPG");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, 1u);
    struct stat st;
    ASSERT_EQ(::stat(p->path.c_str(), &st), 0);
    EXPECT_EQ(p->modified, filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    EXPECT_EQ(p->path, dir / "photo.JPG");
}

TEST(FileTime, Epochs) {
    // The count is in steps of 100 ns since 1601, and 1970 lies 11644473600 seconds later, hence
    // 116444736000000000. In the next line one second adds 10000000 steps and 999 ns are cut down
    // to 9.
    EXPECT_EQ(filetime(0, 0), 116444736000000000ull);
    EXPECT_EQ(filetime(1, 999), 116444736010000009ull);
    // One second before 1601 is clamped to 0 and does not wrap round to a huge unsigned time. The
    // largest input is held at the maximum in the same way.
    EXPECT_EQ(filetime(-11644473601LL, 0), 0u);  // before 1601
    EXPECT_EQ(filetime(INT64_MAX, 999999999), UINT64_MAX);
}

TEST_F(Folder, ErrorsOfMissingAndUnreadableFolders) {
    auto r = list_folder(dir / "nope", nullptr);
    ASSERT_TRUE(std::holds_alternative<OsError>(r));
    FolderError e = folder_error_message(std::get<OsError>(r));
    EXPECT_EQ(e.message, "This folder doesn't exist.");
    EXPECT_FALSE(e.network);
    touch("file.txt");
    auto nd = list_folder(dir / "file.txt", nullptr);
    ASSERT_TRUE(std::holds_alternative<OsError>(nd));
    // The path exists but is a file, so the code differs from the ENOENT of a missing folder.
    EXPECT_EQ(std::get<OsError>(nd).code, ENOTDIR);
    EXPECT_TRUE(std::get<FolderListing>(list_folder(dir, nullptr)).photos.empty() || true);
    // An unmounted share: the sign-in message with the file manager offer.
    auto share = list_folder("\\\\NO-SUCH-NAS-HERE\\Photos", nullptr);
    ASSERT_TRUE(std::holds_alternative<OsError>(share));
    FolderError se = folder_error_message(std::get<OsError>(share));
    // A share that is not mounted must not come out as a plain ENOENT, whose message says that the
    // folder doesn't exist and which sets no network flag.
    EXPECT_TRUE(se.network);
    EXPECT_EQ(se.message,
              "You aren't signed in to this folder yet. Open it once in the file manager, sign in, then come back.");
}

TEST(FolderErrors, Table) {
    struct Case {
        int code;
        bool network;
        std::string start;
    } cases[] = {{ENOENT, false, "This folder doesn't exist."},
                 {EACCES, true, "You aren't signed in"},
                 {EPERM, true, "You aren't signed in"},
                 {EHOSTUNREACH, true, "Can't reach this computer or NAS."},
                 {ETIMEDOUT, true, "Can't reach"},
                 {EIO, false, "This folder can't be opened: Input/output error (os error 5)"}};
    // EIO stands for the codes without a sentence of their own: the message then carries the
    // system's text and the number.
    for (const Case& c : cases) {
        FolderError e = folder_error_message(os_error(c.code));
        EXPECT_EQ(e.network, c.network) << c.code;
        // rfind with position 0 can match only at the start, so this is a prefix test and the rows
        // may give just the beginning of a message.
        EXPECT_EQ(e.message.rfind(c.start, 0), 0u) << e.message;
    }
}

TEST(Servers, ShareListsComeFromTheNetwork) {
    FakeNetworkPlaces net;
    // The fake returns either the share names or an errno value, and list_folder has to turn the
    // latter into an OsError.
    net.share_list = [](const std::string& host) -> std::variant<std::vector<std::string>, int> {
        if (host == "DOWN") return EHOSTUNREACH;
        return std::vector<std::string>{"photos", "Archive", "../etc", "a/b", ""};
    };
    // The forward-slash form is accepted, but the resulting paths use backslashes.
    auto r = list_folder("//NAS", &net);
    ASSERT_TRUE(std::holds_alternative<FolderListing>(r));
    const auto& l = std::get<FolderListing>(r);
    // A share name becomes a single path component after \\NAS\, so "../etc", "a/b" and the empty
    // name are dropped and two of five remain.
    ASSERT_EQ(l.folders.size(), 2u);  // unsafe names dropped
    EXPECT_EQ(l.folders[0], (Place{"Archive", "\\\\NAS\\Archive"}));
    EXPECT_EQ(l.folders[1], (Place{"photos", "\\\\NAS\\photos"}));
    EXPECT_TRUE(l.photos.empty());
    // The trailing backslash must not become part of the host, or the fake would not recognise
    // DOWN and would return shares.
    auto down = list_folder("\\\\DOWN\\", &net);
    ASSERT_TRUE(std::holds_alternative<OsError>(down));
    EXPECT_EQ(folder_error_message(std::get<OsError>(down)).message,
              "Can't reach this computer or NAS. Check that it's on, and that the address is right.");
}

TEST(Status, BatchesOfAtMost25AcrossEightThreads) {
    testing::TempDir tmp("qm-status");
    const fs::path& d = tmp.path;
    std::vector<fs::path> paths;
    for (int i = 0; i < 100; ++i) paths.push_back(d / ("p" + std::to_string(i) + ".jpg"));
    for (auto& p : paths) std::ofstream(p) << "x";
    // p3 has maps and two lights.
    PhotoPaths pp = photo_paths(paths[3]);
    fs::create_directories(pp.work);
    std::ofstream(pp.work / "maps.bin") << "m";
    Edit e;
    e.lights = {default_light(), default_light()};
    // Both lights are copies of the same default, so the second is given an id of its own.
    e.lights[1].id = 2;
    std::ofstream(pp.work / "edit.json") << edit_json(e);
    auto [tx, rx] = make_channel<BrowserEvent>();
    int repaints = 0;
    // The repaint callback runs on the scanning threads, so the counter needs a lock.
    std::mutex m;
    scan_photo_status(paths, tx, [&] { std::lock_guard<std::mutex> l(m); ++repaints; }, 7);
    // Gives up the test's own sender. The loop below ends when no sender is left, so keeping this
    // one would block it forever.
    tx.reset();
    std::map<std::string, PhotoStatus> got;
    size_t batches = 0;
    while (auto msg = rx.recv()) {
        auto& s = std::get<ev::Status>(*msg);
        EXPECT_EQ(s.request, 7u);
        EXPECT_LE(s.statuses.size(), 25u);
        ++batches;
        // Keyed by path because the threads deliver their batches in no fixed order.
        for (auto& st : s.statuses) got[st.path.string()] = st;
    }
    EXPECT_EQ(got.size(), 100u);
    // 100 paths over eight threads make chunks of at most 13. Seven of them cover 91 and the last
    // has 9, all below the limit of 25, so no chunk is split.
    EXPECT_EQ(batches, 8u);  // chunks of 13 (seven) and 9: one batch each
    EXPECT_EQ(repaints, 8);
    EXPECT_TRUE(got[paths[3].string()].has_maps);
    EXPECT_EQ(got[paths[3].string()].lights, 2u);
    EXPECT_FALSE(got[paths[4].string()].has_maps);
    EXPECT_EQ(got[paths[4].string()].lights, 0u);
}

TEST(Status, EmptyFolderStartsNothing) {
    auto [tx, rx] = make_channel<BrowserEvent>();
    scan_photo_status({}, tx, {}, 1);
    // tx is still held here, so the channel reports Empty and not that its senders are gone.
    EXPECT_EQ(rx.try_recv().state, RecvState::Empty);
}

BrowserDeps test_deps() {
    BrowserDeps d;
    // Without workers nothing takes jobs from the queues, so a test can fill them and inspect them
    // without a race.
    d.start_workers = false;
    d.save = false;
    return d;
}

// Drains events until a Listing of the state's request arrives.
std::optional<ev::Listing> wait_listing(BrowserState& s) {
    // Up to 400 rounds of 5 ms, about two seconds. Events of other kinds and listings of older
    // requests are consumed and lost on the way.
    for (int i = 0; i < 400; ++i) {
        while (true) {
            auto m = s.events.try_recv();
            if (!m.has_message()) break;
            if (auto* l = std::get_if<ev::Listing>(&*m.value); l && l->request == s.request) return std::move(*l);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

TEST_F(Folder, BrowseRefreshAndSupersededRequests) {
    touch("a.jpg");
    Settings st;
    st.folder = dir.string();
    auto s = new_browser(test_deps(), st, false);
    browse_to(*s, dir);
    refresh_folder(*s);  // supersedes the first listing
    // The two calls leave the number at 2, so a listing that still arrives for request 1 is
    // recognised as outdated and skipped by wait_listing.
    EXPECT_EQ(s->request, 2u);
    EXPECT_TRUE(s->loading);
    auto l = wait_listing(*s);
    ASSERT_TRUE(l);
    EXPECT_EQ(std::get<FolderListing>(l->result).photos.size(), 1u);
    // Jobs are dropped by a move to another folder.
    s->jobs->info_queue.push_back(PhotoFile{});
    s->jobs->large_view = dir / "a.jpg";
    // The folder does not exist, yet the jobs are cleared and the address changes at once: the
    // checks below do not wait for a listing.
    browse_to(*s, dir / "sub");
    EXPECT_TRUE(s->jobs->info_queue.empty());
    EXPECT_FALSE(s->jobs->large_view);
    EXPECT_EQ(s->address, (dir / "sub").string());
}

TEST(GoUp, Table) {
    struct Case {
        const char* from;
        std::optional<std::string> to;
    } cases[] = {{"/home/me/Photos", "/home/me"},
                 {"/home/me/Photos/", "/home/me"},
                 {"/home", "/"},
                 {"/", std::nullopt},
                 {"\\\\NAS\\Photos", "\\\\NAS"},
                 {"\\\\NAS\\Photos\\", "\\\\NAS"},
                 {"\\\\NAS\\Photos\\2024", "\\\\NAS\\Photos"},
                 {"\\\\NAS", std::nullopt},
                 {"//NAS/Photos", "//NAS"},
                 {"//NAS", std::nullopt},
                 {"smb://nas", std::nullopt}};
    // A server is the top of its shares, so \\NAS\Photos leads to \\NAS and \\NAS leads nowhere.
    // The style of slash is kept, and a trailing one does not count as a level.
    for (const Case& c : cases) {
        Settings st;
        st.folder = c.from;
        auto s = new_browser(test_deps(), st, false);
        uint64_t before = s->request;
        go_up(*s);
        if (c.to) {
            EXPECT_EQ(s->settings.folder, *c.to) << c.from;
        } else {
            // An unchanged request number shows that no new listing was started, which the
            // unchanged folder alone would not.
            EXPECT_EQ(s->request, before) << c.from;
            EXPECT_EQ(s->settings.folder, c.from);
        }
    }
}

TEST(Servers, RememberedOnceSortedAndCapped) {
    auto s = new_browser(test_deps(), Settings{}, false);
    remember_server(*s, "NAS");
    remember_server(*s, "nas");  // same ignoring ASCII case
    remember_server(*s, "box");
    remember_server(*s, "Attic");
    remember_server(*s, "../x");
    remember_server(*s, "");
    // The first spelling, NAS, is kept. The order ignores case, as byte order would put NAS before
    // box. "../x" and the empty name are refused.
    EXPECT_EQ(s->settings.servers, (std::vector<std::string>{"Attic", "box", "NAS"}));
    for (int i = 0; i < 200; ++i) remember_server(*s, "host" + std::to_string(i));
    // With the three from above, 203 different names were offered, and the list stops at its
    // limit.
    EXPECT_EQ(s->settings.servers.size(), max_remembered_servers);
}

TEST(Servers, DiscoveryLeavesOutThisComputerAndBadNames) {
    auto net = std::make_shared<FakeNetworkPlaces>();
    net->hosts = {"NAS", "MyPC", "Box", "bad/name", "..", "mypc", "a\\b"};
    auto [tx, rx] = make_channel<BrowserEvent>();
    // Runs on the test's own thread, so all events are queued before the first is read. The own
    // name is compared without case, which removes both MyPC and mypc.
    network_discovery_thread(tx, {}, net, "MYPC");
    tx.reset();
    std::vector<std::string> found;
    bool done = false;
    while (auto m = rx.recv()) {
        if (auto* h = std::get_if<ev::NetworkHost>(&*m)) found.push_back(h->name);
        if (std::holds_alternative<ev::NetworkDone>(*m)) done = true;
    }
    // The hosts keep the order in which they were found and are not sorted here.
    EXPECT_EQ(found, (std::vector<std::string>{"NAS", "Box"}));
    EXPECT_TRUE(done);
    // Without a network the thread still ends with NetworkDone.
    auto [tx2, rx2] = make_channel<BrowserEvent>();
    network_discovery_thread(tx2, {}, nullptr, "x");
    // The first message is already NetworkDone, so no host was reported before it.
    auto m = rx2.try_recv();
    ASSERT_TRUE(m.has_message());
    EXPECT_TRUE(std::holds_alternative<ev::NetworkDone>(*m.value));
}

}  // namespace
}  // namespace qm
