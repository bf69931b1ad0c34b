// The browser's state and its moves between folders: making and opening it, going to a folder
// or up, refreshing, network discovery and the remembered servers. The threads these start are
// in browser/listing.cpp and browser/place_threads.cpp.
#include "browser/browser.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "model/edit_file.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "platform/os/text.h"

namespace qm {

// Holds the moves that change which folder a BrowserState shows, and hands the slow work to
// detached threads. Opening for the first time and going up both pass through browse_to, which
// empties what belonged to the old folder and then calls refresh_folder; that raises the request
// number and starts a listing tagged with it. The threads started here get copies of the event
// sender and the other values they need, never the state itself, and answer through the event
// channel.
void start_thumb_workers(BrowserState& s);  // browser/thumbs.cpp
void start_cache_pruning(const fs::path& data_dir);

namespace {

// Nothing joins the thread, so the callable must own all it uses. std::thread throws when no
// thread can be started, which is why the callers wrap this in try.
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

}  // namespace

std::unique_ptr<BrowserState> new_browser(BrowserDeps deps, Settings settings, bool open_now) {
    auto [tx, rx] = make_channel<BrowserEvent>();
    auto s = std::make_unique<BrowserState>();
    s->events = std::move(rx);
    s->events_tx = std::move(tx);
    s->deps = std::move(deps);
    // Made even when no workers start, because browse_to dereferences it.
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
    // Request 0 means no folder was ever listed; a later opening keeps the present items and only
    // lists again.
    if (s.request != 0)
        refresh_folder(s);
    else
        browse_to(s, fs::path(s.settings.folder));
}

void browse_to(BrowserState& s, fs::path folder) {
    s.address = text::path_text(folder);
    s.settings.folder = folder.string();
    // The items hold only handles, so their textures must be released before the list is cleared.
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
    // The root "/" is its own parent, so the comparison keeps it from being browsed to again.
    if (t.rfind("\\\\", 0) != 0 && !parent.empty() && !paths_equal(parent, cur) && parent.string() != "//") {
        browse_to(s, parent);
        return;
    }
    if (t.rfind("\\\\", 0) == 0) {
        // \\NAS\Photos\2024 goes to \\NAS\Photos, and the share's top folder to its server.
        std::string rest = t.substr(2);
        while (!rest.empty() && rest.back() == '\\') rest.pop_back();
        // With "NAS\Photos" the last backslash is at 3, which gives "\\NAS".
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
        // A thread that cannot start is reported as a failed listing under the same request, so it
        // arrives like any other answer.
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
    // The last byte stays zero, so even a cut-off name is terminated.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    try {
        spawn_detached([tx = s.events_tx, rp = s.deps.repaint, net = s.deps.network, me = std::string(host)]() mutable {
            network_discovery_thread(std::move(tx), rp, net, me);
        });
    } catch (...) {
        // Cleared so that a later call can try again.
        s.discovering = false;
    }
}

void remember_server(BrowserState& s, std::string name) {
    if (!safe_network_name(name)) return;
    std::string low = text::ascii_lower(name);
    for (const std::string& e : s.settings.servers)
        if (text::ascii_lower(e) == low) return;
    // A full list refuses the new name instead of dropping an old one.
    if (s.settings.servers.size() >= max_remembered_servers) return;
    s.settings.servers.push_back(std::move(name));
    sort_names_ci(s.settings.servers);
    save(s);
}

void clear_jobs(ThumbJobs& jobs) {
    // Declared outside the locked block, so the swapped-out jobs are destroyed after the mutex is
    // released.
    std::deque<PhotoFile> a, b;
    {
        std::lock_guard<std::mutex> lock(jobs.m);
        a.swap(jobs.info_queue);
        b.swap(jobs.thumb_queue);
        jobs.large_view.reset();
    }
}

}  // namespace qm
