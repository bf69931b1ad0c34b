// Browser state and folder moves, the listing thread with sidecar matching, status batches,
// the drives and network threads.
#include "browser/browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "model/model.h"
#include "platform/os/files.h"
#include "platform/os/network_places.h"
#include "platform/os/text.h"

namespace qm {

void start_thumb_workers(BrowserState& s);  // browser/thumbs.cpp
void start_cache_pruning(const fs::path& data_dir);

OsError os_error(int code) {
    return {code, files::os_error_text(code) + " (os error " + std::to_string(code) + ")"};
}

uint64_t filetime(int64_t sec, int64_t nsec) {
    // Times from other file systems can be anything; out of range saturates.
    __int128 t = (static_cast<__int128>(sec) + 11644473600LL) * 10000000LL + nsec / 100;
    if (t < 0) return 0;
    if (t > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<uint64_t>(t);
}

namespace {

template <class Fn>
void spawn_detached(Fn&& fn) {
    std::thread(std::forward<Fn>(fn)).detach();
}

void save(BrowserState& s) {
    if (!s.deps.save) return;
    save_settings_to(s.deps.data_dir.empty() ? app_data_dir() : s.deps.data_dir, s.settings);
}

void release_texture(BrowserState& s, const BrowserTexture& t) {
    if (s.deps.textures) s.deps.textures->release(t);
}

// A child of a listed folder: server paths keep their backslashes.
fs::path join_child(const fs::path& folder, const std::string& name) {
    std::string t = text::path_text(folder);
    if (t.rfind("\\\\", 0) == 0) {
        while (!t.empty() && t.back() == '\\') t.pop_back();
        return fs::path(t + "\\" + name);
    }
    return folder / name;
}

bool skipped_name(const std::string& n) {
    return n.empty() || n[0] == '$' || n[0] == '.' || n[0] == '@' || n == "#snapshot" || n == "#recycle";
}

bool ends_with(const std::string& s, std::string_view suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

std::vector<fs::path> gvfs_entries() {
    std::vector<fs::path> out;
    fs::path dir = fs::path("/run/user") / std::to_string(::getuid()) / "gvfs";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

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
        if (text::ascii_lower(n).rfind(prefix, 0) == 0) add(n.substr(prefix.size()));
    }
    return out;
}

}  // namespace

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

std::variant<fs::path, OsError> local_folder(const fs::path& folder) {
    auto hs = split_share_path(folder);
    if (!hs) return folder;
    if (auto local = mounted_share_path(folder, mounts::current(), gvfs_entries())) return *local;
    // A share that is not mounted cannot be read here: the user signs in through the file manager.
    return os_error(EACCES);
}

std::variant<FolderListing, OsError> list_folder(const fs::path& folder, NetworkPlaces* network) {
    FolderListing out;
    if (auto host = unc_host(folder)) {
        std::vector<std::string> names;
        if (network) {
            auto r = network->shares(*host);
            if (auto* code = std::get_if<int>(&r)) {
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
        int err = errno;
        ::close(fd);
        return os_error(err);
    }
    struct Candidate {
        std::string name;
        uint64_t size, modified;
    };
    std::vector<Candidate> candidates;
    std::unordered_map<std::string, SidecarFile> sidecars;
    while (dirent* e = ::readdir(dir)) {
        std::string name = text::to_valid_utf8(e->d_name);
        if (skipped_name(name)) continue;
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // A link to a folder is not listed; a link to a file counts as that file.
            if (::fstatat(fd, e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
        } else if (S_ISDIR(st.st_mode)) {
            out.folders.push_back({name, join_child(folder, e->d_name)});
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        uint64_t modified = filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        std::string lower = text::lower(name);
        if (ends_with(lower, ".xmp")) {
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
            auto it = sidecars.find(stem + ".xmp");
            if (it == sidecars.end()) it = sidecars.find(l + ".xmp");
            if (it != sidecars.end()) f.sidecar = it->second;
        }
        out.photos.push_back(std::move(f));
    }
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
    for (size_t i = 0; i < slice.size(); i += 25) {
        ev::Status batch{request, {}};
        for (size_t k = i; k < std::min(slice.size(), i + 25); ++k) {
            try {
                batch.statuses.push_back(read_photo_status(slice[k]));
            } catch (...) {
                batch.statuses.push_back(PhotoStatus{slice[k], false, 0});
            }
        }
        if (!tx.send(std::move(batch))) return;
        if (repaint) repaint();
    }
}

void scan_photo_status(const std::vector<fs::path>& paths, const BrowserSender& tx, const Repaint& repaint,
                       uint64_t request) {
    size_t n = paths.size();
    if (n == 0) return;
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
    for (auto& t : threads) t.join();
}

void listing_thread(BrowserSender tx, fs::path folder, Repaint repaint, uint64_t request,
                    std::shared_ptr<NetworkPlaces> network) {
    try {
        auto result = list_folder(folder, network.get());
        std::vector<fs::path> paths;
        if (auto* l = std::get_if<FolderListing>(&result))
            for (const PhotoFile& p : l->photos) paths.push_back(p.path);
        tx.send(ev::Listing{request, std::move(result)});
        if (repaint) repaint();
        scan_photo_status(paths, tx, repaint, request);
    } catch (const std::exception&) {
        tx.send(ev::Listing{request, os_error(EIO)});
        if (repaint) repaint();
    }
}

void drives_thread(BrowserSender tx, Repaint repaint) {
    try {
        std::string user;
        if (const char* u = std::getenv("USER")) user = u;
        if (user.empty())
            if (passwd* pw = ::getpwuid(::getuid())) user = pw->pw_name;
        tx.send(ev::Drives{drive_places(mounts::current(), user)});
    } catch (...) {
        tx.send(ev::Drives{});
    }
    if (repaint) repaint();
}

void network_discovery_thread(BrowserSender tx, Repaint repaint, std::shared_ptr<NetworkPlaces> network,
                              std::string this_computer) {
    try {
        if (network) {
            std::string me = text::ascii_lower(this_computer);
            network->discover([&](const std::string& name) {
                auto host = unc_host(fs::path("\\\\" + name));
                if (!host || !safe_network_name(*host) || text::ascii_lower(*host) == me) return;
                tx.send(ev::NetworkHost{*host});
                if (repaint) repaint();
            });
        }
    } catch (...) {
    }
    tx.send(ev::NetworkDone{});
    if (repaint) repaint();
}

std::unique_ptr<BrowserState> new_browser(BrowserDeps deps, Settings settings, bool open_now) {
    auto [tx, rx] = make_channel<BrowserEvent>();
    auto s = std::make_unique<BrowserState>();
    s->events = std::move(rx);
    s->events_tx = std::move(tx);
    s->deps = std::move(deps);
    s->jobs = std::make_shared<ThumbJobs>();
    if (s->deps.start_workers) {
        start_thumb_workers(*s);
        start_cache_pruning(s->deps.data_dir.empty() ? app_data_dir() : s->deps.data_dir);
    }
    s->settings = std::move(settings);
    if (open_now) open_browser(*s);
    return s;
}

void open_browser(BrowserState& s) {
    s.shown = true;
    start_network_discovery(s);
    for (BrowserItem& it : s.items) it.selected = false;
    if (s.request != 0)
        refresh_folder(s);
    else
        browse_to(s, fs::path(s.settings.folder));
}

void browse_to(BrowserState& s, fs::path folder) {
    s.address = text::path_text(folder);
    s.settings.folder = folder.string();
    for (BrowserItem& it : s.items)
        if (auto* r = std::get_if<thumb::Ready>(&it.texture)) release_texture(s, r->texture);
    s.folders.clear();
    s.items.clear();
    s.by_path.clear();
    s.visible.clear();
    s.focused.reset();
    s.focused_folder.reset();
    if (s.large_image && s.large_image->second) release_texture(s, *s.large_image->second);
    s.large_image.reset();
    s.large_open = false;
    s.anchor = 0;
    clear_jobs(*s.jobs);
    refresh_folder(s);
}

void go_up(BrowserState& s) {
    fs::path cur(s.settings.folder);
    std::string t = text::path_text(cur);
    if (unc_host(cur)) return;  // a server has no parent
    fs::path parent = cur.parent_path();
    // "/a/" has the parent "/a" in std::filesystem; the folder's parent is what is above its last name.
    if (!cur.empty() && cur.filename().empty() && cur.has_relative_path()) parent = parent.parent_path();
    if (t.rfind("\\\\", 0) != 0 && !parent.empty() && !paths_equal(parent, cur) && parent.string() != "//") {
        browse_to(s, parent);
        return;
    }
    if (t.rfind("\\\\", 0) == 0) {
        // \\NAS\Photos\2024 goes to \\NAS\Photos, and the share's top folder to its server.
        std::string rest = t.substr(2);
        while (!rest.empty() && rest.back() == '\\') rest.pop_back();
        size_t bs = rest.rfind('\\');
        if (bs != std::string::npos) browse_to(s, fs::path("\\\\" + rest.substr(0, bs)));
    }
}

void refresh_folder(BrowserState& s) {
    s.request += 1;
    s.loading = true;
    uint64_t req = s.request;
    try {
        spawn_detached([tx = s.events_tx, folder = fs::path(s.settings.folder), rp = s.deps.repaint, req,
                        net = s.deps.network]() mutable { listing_thread(std::move(tx), folder, rp, req, net); });
    } catch (...) {
        s.events_tx.send(ev::Listing{req, os_error(EAGAIN)});
    }
    try {
        spawn_detached([tx = s.events_tx, rp = s.deps.repaint]() mutable { drives_thread(std::move(tx), rp); });
    } catch (...) {
    }
}

void start_network_discovery(BrowserState& s) {
    if (s.discovering) return;
    s.discovering = true;
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    try {
        spawn_detached([tx = s.events_tx, rp = s.deps.repaint, net = s.deps.network, me = std::string(host)]() mutable {
            network_discovery_thread(std::move(tx), rp, net, me);
        });
    } catch (...) {
        s.discovering = false;
    }
}

void remember_server(BrowserState& s, std::string name) {
    if (!safe_network_name(name)) return;
    std::string low = text::ascii_lower(name);
    for (const std::string& e : s.settings.servers)
        if (text::ascii_lower(e) == low) return;
    if (s.settings.servers.size() >= max_remembered_servers) return;
    s.settings.servers.push_back(std::move(name));
    sort_names_ci(s.settings.servers);
    save(s);
}

void clear_jobs(ThumbJobs& jobs) {
    std::deque<PhotoFile> a, b;
    {
        std::lock_guard<std::mutex> lock(jobs.m);
        a.swap(jobs.info_queue);
        b.swap(jobs.thumb_queue);
        jobs.large_view.reset();
    }
}

}  // namespace qm
