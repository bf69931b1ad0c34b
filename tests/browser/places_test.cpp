// Server paths, name orders, path comparison, drives, shares and this computer's places.
#include <gtest/gtest.h>

#include "browser/places.h"

namespace qm {
namespace {

TEST(Unc, HostAndServer) {
    struct Case {
        const char* path;
        std::optional<std::string> host, server;
    } cases[] = {
        {"\\\\NAS", "NAS", "NAS"},
        {"\\\\NAS\\", "NAS", "NAS"},
        {"//NAS/", "NAS", std::nullopt},
        {"//NAS", "NAS", std::nullopt},
        {"smb://nas", "nas", std::nullopt},
        {"\\\\NAS\\Photos", std::nullopt, "NAS"},
        {"\\\\NAS\\Photos\\2024", std::nullopt, "NAS"},
        {"\\\\?\\", std::nullopt, std::nullopt},
        {"\\\\?\\C:\\x", std::nullopt, std::nullopt},
        {"\\\\.\\pipe", std::nullopt, std::nullopt},
        {"\\\\", std::nullopt, std::nullopt},
        {"/home/me", std::nullopt, std::nullopt},
        {"C:\\Photos", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unc_host(c.path), c.host) << c.path;
        EXPECT_EQ(unc_server(c.path), c.server) << c.path;
    }
}

// Digit runs compare by value, so file9 comes before file10 although 9 sorts after 1 as text, and
// leading zeros do not count, so a007 equals a7. Equal therefore does not mean identical. The two
// long runs ending in 0 and 9 also count as equal: past some length, digit runs are no longer told
// apart.
TEST(NaturalOrder, Table) {
    using O = std::strong_ordering;
    struct Case {
        const char* a;
        const char* b;
        O want;
    } cases[] = {
        {"file9", "file10", O::less},
        {"IMG_0010", "img_9", O::greater},
        {"a007", "a7", O::equal},
        {"x1y", "x01z", O::less},
        {"a", "a1", O::less},
        {"", "", O::equal},
        {"", "a", O::less},
        {"Img2", "img9", O::less},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", O::equal},  // capital E acute equals the small one
        {"9999999999999999999999999999999999999999", "9999999999999999999999999999999999999999", O::equal},
        {"99999999999999999999999999999999999999990", "99999999999999999999999999999999999999999", O::equal},
        {"a\xD9\xA3", "a\xD9\xA2", O::greater},  // Arabic-Indic digits are plain characters
        {"b", "a10", O::greater},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(natural_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Swapping the arguments must mirror the answer, with equal staying equal. A sort depends
        // on this, and the table itself lists each pair in one direction only.
        O rev = c.want == O::less ? O::greater : c.want == O::greater ? O::less : O::equal;
        EXPECT_EQ(natural_cmp(c.b, c.a), rev) << c.b << " vs " << c.a;
    }
}

TEST(NaturalOrder, FoldersSortStably) {
    // b and B compare as equal, so they must come out in the order they went in, b first. Plain
    // byte order would put B ahead of b.
    std::vector<std::string> v = {"photos", "Archive", "b", "B"};
    sort_names_ci(v);
    EXPECT_EQ(v, (std::vector<std::string>{"Archive", "b", "B", "photos"}));
    EXPECT_TRUE(compare_names_ci("Archive", "photos"));
    EXPECT_FALSE(compare_names_ci("photos", "Archive"));
    // Two names that differ only in case are not less than each other in either direction, which a
    // comparison handed to a standard sort has to respect.
    EXPECT_FALSE(compare_names_ci("A", "a"));
}

TEST(Paths, CompareAsPaths) {
    EXPECT_TRUE(paths_equal("/home/me/Pictures", "/home/me/Pictures/"));
    // Both kinds of slash separate parts and a trailing one is ignored. Repeated slashes inside a
    // path collapse too, but a leading pair marks a server, so //NAS and /NAS stay different. Case
    // always counts here, unlike in the name orders above.
    EXPECT_TRUE(paths_equal("\\\\NAS\\Photos", "//NAS/Photos/"));
    EXPECT_TRUE(paths_equal("/a//b", "/a/b"));
    EXPECT_FALSE(paths_equal("/a/B", "/a/b"));
    EXPECT_FALSE(paths_equal("/a", "a"));
    EXPECT_FALSE(paths_equal("//NAS", "/NAS"));
    std::vector<std::string> list = {"/p/x", "/p/y/", "/p/x/", "/q"};
    // Removal uses the same comparison as paths_equal and takes every match, so both /p/x and
    // /p/x/ go. The entries that stay keep their spelling, including the slash on /p/y/.
    remove_path(list, "/p/x");
    EXPECT_EQ(list, (std::vector<std::string>{"/p/y/", "/q"}));
    // A share's root is labelled with its full path, since the share name alone would hide the
    // server. Deeper folders show just their last part, and / has no last part, so it stands for
    // itself.
    EXPECT_EQ(place_label("\\\\NAS\\Photos"), "\\\\NAS\\Photos");
    EXPECT_EQ(place_label("/home/me/2024"), "2024");
    EXPECT_EQ(place_label("/home/me/2024/"), "2024");
    EXPECT_EQ(place_label("/"), "/");
    EXPECT_EQ(place_label("\\\\NAS\\Photos\\2024"), "2024");
}

TEST(Network, UnsafeNamesAreRefused) {
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "tab\there", "nl\n", "del\x7F"})
        EXPECT_FALSE(safe_network_name(bad)) << bad;
    // The explicit length of 5 keeps the zero byte and the x after it. Built from a plain C
    // string, the name would end at nul and the check would see an ordinary name.
    EXPECT_FALSE(safe_network_name(std::string("nul\0x", 5)));
    // Three dots are an ordinary name; just the exact names . and .. are refused. Spaces and bytes
    // above 0x7F are allowed as well.
    for (const char* ok : {"NAS", "my-nas.local", "Fotos 2024", "n\xC3\xA4s", "..."}) EXPECT_TRUE(safe_network_name(ok));
    auto p = share_places("NAS", {"Photos", "Archive"});
    // This has to be an ASSERT: the lines below index into p, which would be undefined if the size
    // were wrong.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].path, fs::path("\\\\NAS\\Photos"));
    EXPECT_EQ(p[1].label, "Archive");
}

TEST(Drives, FromTheMountTable) {
    std::vector<mounts::Mount> table = {
        {"/", "ext4", "/dev/sda1"},
        {"/proc", "proc", "proc"},
        {"/media/me/USB STICK", "vfat", "/dev/sdb1"},
        {"/mnt/nas", "cifs", "//nas/photos"},
        {"/run/media/me/Card", "exfat", "/dev/sdc1"},
        {"/media/other/x", "ext4", "/dev/sdd"},
        {"/run/user/1000/gvfs", "fuse.gvfsd-fuse", ""},
        {"/", "ext4", "/dev/sda1"},
    };
    // Eight rows give five places in table order. The proc row, the mount below another user's
    // media folder and the second / are left out.
    auto d = drive_places(table, "me");
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0], (Place{"/", "/"}));
    EXPECT_EQ(d[1], (Place{"USB STICK", "/media/me/USB STICK"}));
    // A network mount shows its source after two spaces, so equally named mount points can be told
    // apart. When the source is empty, as for gvfs below, the word network takes its place.
    EXPECT_EQ(d[2], (Place{"nas  //nas/photos", "/mnt/nas"}));
    EXPECT_EQ(d[3].label, "Card");
    EXPECT_EQ(d[4], (Place{"gvfs  network", "/run/user/1000/gvfs"}));
}

TEST(Shares, MappedToTheirMounts) {
    std::vector<mounts::Mount> table = {{"/mnt/p", "cifs", "//NAS/Photos"}, {"/mnt/q", "nfs", "nas:/q"}};
    std::vector<fs::path> gvfs = {"/run/user/1/gvfs/smb-share:server=box,share=music"};
    // Server and share match the mount's source without regard to case, then the rest of the path
    // is added to the mount point: \\nas\photos\2024\x matches //NAS/Photos, leaving 2024/x below
    // /mnt/p.
    EXPECT_EQ(mounted_share_path("\\\\nas\\photos\\2024\\x", table, gvfs), fs::path("/mnt/p/2024/x"));
    EXPECT_EQ(mounted_share_path("//NAS/Photos", table, gvfs), fs::path("/mnt/p"));
    EXPECT_EQ(mounted_share_path("smb://nas/Photos/a", table, gvfs), fs::path("/mnt/p/a"));
    // No row of the table serves BOX, so the match comes from the server= and share= parts of the
    // gvfs folder's own name.
    EXPECT_EQ(mounted_share_path("\\\\BOX\\Music\\a", table, gvfs), fs::path("/run/user/1/gvfs/smb-share:server=box,share=music/a"));
    EXPECT_EQ(mounted_share_path("\\\\nas\\other", table, gvfs), std::nullopt);
    EXPECT_EQ(mounted_share_path("\\\\nas", table, gvfs), std::nullopt);
    // A local path is not a share, even when it is itself the mount point of one.
    EXPECT_EQ(mounted_share_path("/mnt/p", table, gvfs), std::nullopt);
}

TEST(FileManager, Targets) {
    EXPECT_EQ(file_manager_target("\\\\NAS\\Photos\\2024"), "smb://NAS/Photos/2024");
    EXPECT_EQ(file_manager_target("//nas/photos/"), "smb://nas/photos");
    EXPECT_EQ(file_manager_target("smb://nas/x"), "smb://nas/x");
    EXPECT_EQ(file_manager_target("/home/me/Photos"), "/home/me/Photos");
}

TEST(ThisComputer, UserFolders) {
    // Written on another system: spaces and a carriage return after a value.
    std::string dirs = "# comment\r\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"  \r\nXDG_PICTURES_DIR=\"/data/pics\"\r\n";
    // The text names two folders, yet three places come back: Downloads is not mentioned and falls
    // back to the folder of that name under home. The order is Pictures, Desktop, Downloads,
    // whatever the order in the text.
    auto p = this_computer_places("/home/me", dirs);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], (Place{"Pictures", "/data/pics"}));
    EXPECT_EQ(p[1], (Place{"Desktop", "/home/me/Schreibtisch"}));
    EXPECT_EQ(p[2], (Place{"Downloads", "/home/me/Downloads"}));
    auto none = this_computer_places("", "");
    EXPECT_EQ(none[0].path, fs::path("Pictures"));  // no home: relative folders
}

}  // namespace
}  // namespace qm

#include "platform/os/network_places.h"

namespace qm {
namespace {

TEST(NetworkTools, AvahiAndSmbclientOutput) {
    std::string avahi =
        "+;eth0;IPv4;NAS;_smb._tcp;local\n"
        "=;eth0;IPv4;NAS;_smb._tcp;local;nas.local;192.168.1.2;445;\n"
        "=;eth0;IPv6;NAS;_smb._tcp;local;nas.local;fe80::1;445;\n"
        "=;eth0;IPv4;Living\\032Room;_smb._tcp;local;lr.local;192.168.1.3;445;\n"
        "=;short\n";
    // Only resolved rows, those starting with =, count, and the one with too few fields is
    // skipped. NAS is resolved over IPv4 and IPv6 but listed once. The escape \032 is decimal, so
    // it stands for a space.
    EXPECT_EQ(parse_avahi_browse(avahi), (std::vector<std::string>{"NAS", "Living Room"}));
    std::string smb = "Disk|photos|Family photos\nDisk|ADMIN$|Remote Admin\nIPC|IPC$|IPC Service\n"
                      "Printer|laser|\nDisk|Archive|\r\nWorkgroup|WG|NAS\n";
    // Only Disk rows are shares, and names ending in $ are dropped. An empty comment followed by a
    // carriage return must not lose Archive.
    EXPECT_EQ(parse_smbclient_shares(smb), (std::vector<std::string>{"photos", "Archive"}));
    EXPECT_TRUE(parse_smbclient_shares("Disk|C$|\nIPC|IPC$|\n").empty());
    EXPECT_EQ(smbclient_error("session setup failed: NT_STATUS_LOGON_FAILURE"), EACCES);
    EXPECT_EQ(smbclient_error("do_connect: Connection to nas failed (Error NT_STATUS_IO_TIMEOUT)"), ETIMEDOUT);
    // The status code is looked for anywhere in the text; output without a known one counts as an
    // unreachable host.
    EXPECT_EQ(smbclient_error("anything else"), EHOSTUNREACH);
}

TEST(NetworkTools, ChildrenPastTheirTimeAreEnded) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_with_limit("/bin/sleep", {"30"}, 0.3));
    // The limit was 0.3 seconds and the child would sleep for 30. Returning within 5 shows that
    // the call did not wait for the child to finish by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The semicolon comes back untouched because the argument reaches the program as it is,
    // without a shell that would split it into two commands.
    EXPECT_EQ(run_with_limit("/bin/echo", {"a;b"}, 5.0), "a;b\n");
    int st = 0;
    // When the caller passes a place for the exit status, a failing program still yields a result
    // and the caller judges the status. Without it, as below, a non-zero exit gives no result.
    EXPECT_TRUE(run_with_limit("/bin/false", {}, 5.0, &st));
    EXPECT_EQ(st, 1);
    EXPECT_FALSE(run_with_limit("/bin/false", {}, 5.0));
    EXPECT_FALSE(run_with_limit("/no/such/program", {}, 1.0));
    // Names that could read as options never reach a child.
    auto net = system_network_places();
    auto r = net->shares("-L");
    // The result holds either the shares or an errno value. std::get on the wrong alternative
    // throws, so the kind is checked first.
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), EINVAL);
}

}  // namespace
}  // namespace qm
