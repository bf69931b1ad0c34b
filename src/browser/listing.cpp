// Folder listing with XMP sidecars, the texts of folder errors, the working-folder status of
// listed photos in batches, and the listing thread that runs both.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "browser/browser.h"
#include "model/edit_file.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "platform/os/files.h"
#include "platform/os/network_places.h"
#include "platform/os/text.h"

namespace qm {

// Keeps the number for folder_error_message to switch on, and adds it to the text: code 2 ends in
// "(os error 2)".
OsError os_error(int code) {
    return {code, files::os_error_text(code) + " (os error " + std::to_string(code) + ")"};
}

// Counts in steps of 100 ns from a start 11644473600 seconds before the Unix epoch, so second 0
// gives 116444736000000000. The sum is done in 128 bits because it could overflow 64 before the
// range checks.
uint64_t filetime(int64_t sec, int64_t nsec) {
    // Times from other file systems can be anything; out of range saturates.
    __int128 t = (static_cast<__int128>(sec) + 11644473600LL) * 10000000LL + nsec / 100;
    if (t < 0) return 0;
    if (t > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<uint64_t>(t);
}

namespace {

// A child of a listed folder: server paths keep their backslashes.
fs::path join_child(const fs::path& folder, const std::string& name) {
    std::string t = text::path_text(folder);
    if (t.rfind("\\\\", 0) == 0) {
        while (!t.empty() && t.back() == '\\') t.pop_back();
        return fs::path(t + "\\" + name);
    }
    return folder / name;
}

// Applies to folders, photos and sidecars alike. The empty test comes first because the others
// read n[0].
bool skipped_name(const std::string& n) {
    return n.empty() || n[0] == '$' || n[0] == '.' || n[0] == '@' || n == "#snapshot" || n == "#recycle";
}

bool ends_with(const std::string& s, std::string_view suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// A directory that is missing or can't be read gives an empty list, as the error code ends the
// loop instead of throwing.
std::vector<fs::path> gvfs_entries() {
    std::vector<fs::path> out;
    fs::path dir = fs::path("/run/user") / std::to_string(::getuid()) / "gvfs";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

// Collects the host's shares from two places, the mounted network file systems and the entries of
// the gvfs directory. Host names are compared without regard to ASCII case, and a share found in
// both places with the same spelling is listed once.
std::vector<std::string> mounted_shares_of(const std::string& host) {
    std::vector<std::string> out;
    auto add = [&](const std::string& share) {
        if (safe_network_name(share) && std::find(out.begin(), out.end(), share) == out.end()) out.push_back(share);
    };
    for (const mounts::Mount& m : mounts::current()) {
        if (m.fstype != "cifs" && m.fstype != "smb3" && m.fstype != "smbfs") continue;
        auto hs = split_share_path(fs::path(m.source));
        if (hs && text::ascii_lower(hs->first) == text::ascii_lower(host)) add(hs->second);
    }
    std::string prefix = text::ascii_lower("smb-share:server=" + host + ",share=");
    for (const fs::path& e : gvfs_entries()) {
        std::string n = e.filename().string();
        // An entry named smb-share:server=nas,share=photos yields photos for host nas. The share
        // is cut from n, not from the lowered copy, to keep its spelling.
        if (text::ascii_lower(n).rfind(prefix, 0) == 0) add(n.substr(prefix.size()));
    }
    return out;
}

}  // namespace

// Groups error codes by what the user can do about them. The flag is true for the sign-in and the
// unreachable cases and false for the others.
FolderError folder_error_message(const OsError& e) {
    switch (e.code) {
        case ENOENT:
        case ENOTDIR:
            return {"This folder doesn't exist.", false};
        case EACCES:
        case EPERM:
            return {"You aren't signed in to this folder yet. Open it once in the file manager, sign in, then come "
                    "back.",
                    true};
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ECONNREFUSED:
        case ETIMEDOUT:
        case EHOSTDOWN:
            return {"Can't reach this computer or NAS. Check that it's on, and that the address is right.", true};
        default:
            return {"This folder can't be opened: " + e.text, false};
    }
}

// A path that isn't on a share comes back unchanged, which list_folder relies on to tell the two
// kinds apart.
std::variant<fs::path, OsError> local_folder(const fs::path& folder) {
    auto hs = split_share_path(folder);
    if (!hs) return folder;
    if (auto local = mounted_share_path(folder, mounts::current(), gvfs_entries())) return *local;
    // A share that is not mounted cannot be read here: the user signs in through the file manager.
    return os_error(EACCES);
}

// A path that names only a host is listed as its shares; any other path is read as a directory.
// Errors come back as values with their code.
std::variant<FolderListing, OsError> list_folder(const fs::path& folder, NetworkPlaces* network) {
    FolderListing out;
    if (auto host = unc_host(folder)) {
        std::vector<std::string> names;
        if (network) {
            auto r = network->shares(*host);
            if (auto* code = std::get_if<int>(&r)) {
                // When the host can't be asked, shares already mounted still serve as the listing.
                // The error is returned only if there are none.
                names = mounted_shares_of(*host);
                if (names.empty()) return os_error(*code);
            } else {
                for (auto& n : std::get<std::vector<std::string>>(r))
                    if (safe_network_name(n)) names.push_back(std::move(n));
            }
        } else {
            names = mounted_shares_of(*host);
            if (names.empty()) return os_error(EHOSTUNREACH);
        }
        sort_names_ci(names);
        out.folders = share_places(*host, names);
        return out;
    }
    auto local = local_folder(folder);
    if (auto* e = std::get_if<OsError>(&local)) return *e;
    const fs::path& dir_path = std::get<fs::path>(local);
    bool on_share = dir_path != folder;
    int fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved at once, because close may change errno.
        int err = errno;
        ::close(fd);
        return os_error(err);
    }
    struct Candidate {
        std::string name;
        uint64_t size, modified;
    };
    // Photos wait here until the whole directory is read, since readdir has no fixed order and a
    // sidecar may come after its photo.
    std::vector<Candidate> candidates;
    std::unordered_map<std::string, SidecarFile> sidecars;
    while (dirent* e = ::readdir(dir)) {
        // The cleaned name is for display and matching. File access goes on using e->d_name, as a
        // changed name might not exist on disk.
        std::string name = text::to_valid_utf8(e->d_name);
        if (skipped_name(name)) continue;
        struct stat st;
        // Links aren't followed at first, so that they can be told from real folders. An entry
        // that can't be examined, such as one just deleted, is left out.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // A link to a folder is not listed; a link to a file counts as that file.
            if (::fstatat(fd, e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
        } else if (S_ISDIR(st.st_mode)) {
            // Subfolders are joined to the path as given, so folders of a share keep their server
            // form while its photos get local paths.
            out.folders.push_back({name, join_child(folder, e->d_name)});
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        uint64_t modified = filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        std::string lower = text::lower(name);
        if (ends_with(lower, ".xmp")) {
            // Lower-case keys let a photo find its sidecar whatever the case of either name.
            sidecars[lower] = SidecarFile{dir_path / e->d_name, static_cast<uint64_t>(st.st_size), modified};
        } else {
            fs::path p = fs::path(e->d_name);
            if (is_raw_file(p) || is_picture_file(p))
                candidates.push_back({e->d_name, static_cast<uint64_t>(st.st_size), modified});
        }
    }
    ::closedir(dir);
    for (Candidate& c : candidates) {
        PhotoFile f;
        // Photos of a share are handed on by their local path, which the rest of the program reads.
        f.path = on_share ? dir_path / c.name : join_child(folder, c.name);
        f.name = text::to_valid_utf8(c.name);
        f.size = c.size;
        f.modified = c.modified;
        if (!sidecars.empty()) {
            std::string l = text::lower(f.name);
            size_t dot = l.rfind('.');
            std::string stem = dot == std::string::npos ? l : l.substr(0, dot);
            // The name without its extension is tried first: IMG_1.CR3 looks for img_1.xmp, then
            // for img_1.cr3.xmp.
            auto it = sidecars.find(stem + ".xmp");
            if (it == sidecars.end()) it = sidecars.find(l + ".xmp");
            if (it != sidecars.end()) f.sidecar = it->second;
        }
        out.photos.push_back(std::move(f));
    }
    // Natural order applies to the folders only; photos stay in the order the directory gave them.
    std::stable_sort(out.folders.begin(), out.folders.end(),
                     [](const Place& a, const Place& b) { return natural_cmp(a.label, b.label) < 0; });
    return out;
}

PhotoStatus read_photo_status(const fs::path& photo) {
    PhotoStatus st;
    st.path = photo;
    PhotoPaths paths = photo_paths(photo);
    st.has_maps = has_maps(paths);
    st.lights = load_edit(paths).lights.size();
    return st;
}

void status_batch_thread(std::vector<fs::path> slice, BrowserSender tx, Repaint repaint, uint64_t request) {
    // Sends results in groups of up to 25, so 60 photos arrive as 25, 25 and 10 and the screen
    // fills in step by step.
    for (size_t i = 0; i < slice.size(); i += 25) {
        ev::Status batch{request, {}};
        for (size_t k = i; k < std::min(slice.size(), i + 25); ++k) {
            try {
                batch.statuses.push_back(read_photo_status(slice[k]));
            } catch (...) {
                // A photo whose status can't be read is reported without maps or lights. Letting
                // the exception out would end the program when this runs on a thread of its own.
                batch.statuses.push_back(PhotoStatus{slice[k], false, 0});
            }
        }
        // A failed send means nobody is receiving any more, so the remaining photos aren't read.
        if (!tx.send(std::move(batch))) return;
        if (repaint) repaint();
    }
}

void scan_photo_status(const std::vector<fs::path>& paths, const BrowserSender& tx, const Repaint& repaint,
                       uint64_t request) {
    size_t n = paths.size();
    if (n == 0) return;
    // Rounding up this way gives at most 8 slices: 100 photos make chunks of 13, seven full ones
    // and a last one of 9.
    size_t chunk = n / 8 + 1;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; i += chunk) {
        std::vector<fs::path> slice(paths.begin() + i, paths.begin() + std::min(n, i + chunk));
        try {
            threads.emplace_back(status_batch_thread, std::move(slice), tx, repaint, request);
        } catch (...) {
            status_batch_thread(std::move(slice), tx, repaint, request);
        }
    }
    // Destroying a thread that hasn't been joined would end the program. The join also means that
    // the scan is complete when this returns.
    for (auto& t : threads) t.join();
}

void listing_thread(BrowserSender tx, fs::path folder, Repaint repaint, uint64_t request,
                    std::shared_ptr<NetworkPlaces> network) {
    try {
        auto result = list_folder(folder, network.get());
        // The paths are copied out before result is moved into the message. They stay empty after
        // an error, and the scan then returns at once.
        std::vector<fs::path> paths;
        if (auto* l = std::get_if<FolderListing>(&result))
            for (const PhotoFile& p : l->photos) paths.push_back(p.path);
        // The listing goes out before any status, because apply_event drops a status whose photo
        // isn't among the items yet.
        tx.send(ev::Listing{request, std::move(result)});
        if (repaint) repaint();
        scan_photo_status(paths, tx, repaint, request);
    } catch (const std::exception&) {
        // The screen leaves its loading state only on a listing with the current request number,
        // so an exception has to be answered with one too.
        tx.send(ev::Listing{request, os_error(EIO)});
        if (repaint) repaint();
    }
}

}  // namespace qm
