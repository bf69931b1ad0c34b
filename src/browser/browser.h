// The photo browser's state, the messages of its threads, folder listing with XMP sidecars, the
// working-folder status of listed photos, and the operations that move between folders.
#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "browser/places.h"
#include "base/channel.h"
#include "browser/metadata.h"
#include "platform/picture/picture.h"
#include "model/session.h"

namespace qm {

namespace fs = std::filesystem;

// Asks the window for a repaint; callable from any thread. Empty: nothing to wake.
using Repaint = std::function<void()>;

// An operating-system error: errno and the system's text.
struct OsError {
    int code = 0;
    std::string text;  // "No such file or directory (os error 2)"
    bool operator==(const OsError&) const = default;
};
OsError os_error(int code);

// An ".xmp" file beside a photo.
struct SidecarFile {
    fs::path path;
    uint64_t size = 0;
    uint64_t modified = 0;  // last-write time as a Windows FILETIME (100 ns since 1601)
    bool operator==(const SidecarFile&) const = default;
};

// One photo of a listed folder; also the job record of the thumbnail workers.
struct PhotoFile {
    fs::path path;
    std::string name;  // file name as lossy text
    std::optional<SidecarFile> sidecar;
    uint64_t size = 0;
    uint64_t modified = 0;  // FILETIME
    bool operator==(const PhotoFile&) const = default;
};

// FILETIME of a POSIX time.
uint64_t filetime(int64_t sec, int64_t nsec);

struct FolderListing {
    std::vector<Place> folders;
    std::vector<PhotoFile> photos;
};

struct FolderError {
    std::string message;
    bool network = false;  // reaching or signing in to the computer would mend it
    bool operator==(const FolderError&) const = default;
};

struct PhotoStatus {
    fs::path path;
    bool has_maps = false;
    uint64_t lights = 0;
    bool operator==(const PhotoStatus&) const = default;
};

// A texture made by the window's texture registry; the browser only keeps its handle.
struct BrowserTexture {
    uint64_t id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Made and released by the window layer; tests give a fake.
class TextureHost {
public:
    virtual ~TextureHost() = default;
    virtual BrowserTexture create(const picture::Image& rgba) = 0;
    virtual void release(const BrowserTexture& t) = 0;
};

namespace thumb {
struct NotRequested {};
struct Queued {};
struct Ready {
    BrowserTexture texture;
};
struct NoPreview {};
}  // namespace thumb
using ThumbState = std::variant<thumb::NotRequested, thumb::Queued, thumb::Ready, thumb::NoPreview>;

namespace infostate {
struct NotRead {};
struct Read {
    PhotoInfo info;
};
struct Failed {
    std::string error;
};
}  // namespace infostate
using InfoState = std::variant<infostate::NotRead, infostate::Read, infostate::Failed>;

struct BrowserItem {
    ThumbState texture = thumb::NotRequested{};
    fs::path path;
    std::string name;
    std::optional<SidecarFile> sidecar;
    uint64_t size = 0;
    uint64_t modified = 0;
    InfoState info = infostate::NotRead{};
    uint64_t lights = 0;
    bool has_maps = false;
    bool selected = false;
};

namespace ev {
struct NetworkHost {
    std::string name;
};
struct NetworkDone {};
struct Drives {
    std::vector<Place> drives;
};
struct Listing {
    uint64_t request = 0;
    std::variant<FolderListing, OsError> result;
};
// Info and Thumbnail carry the job they answer, so a result for an older version of the file
// (other size, time or sidecar) can be told apart and dropped.
struct Info {
    PhotoFile file;
    std::variant<PhotoInfo, std::string> result;  // the record, or the error text of the read
};
struct Status {
    uint64_t request = 0;
    std::vector<PhotoStatus> statuses;  // at most 25
};
struct Thumbnail {
    PhotoFile file;
    std::optional<picture::Image> image;  // none: no preview can be had
};
struct LargeView {
    fs::path path;
    std::optional<picture::Image> image;  // none: unreadable
};
}  // namespace ev
using BrowserEvent = std::variant<ev::NetworkHost, ev::NetworkDone, ev::Drives, ev::Listing, ev::Info, ev::Status,
                                  ev::Thumbnail, ev::LargeView>;
using BrowserSender = Sender<BrowserEvent>;

// The work shared by the browser and its eight thumbnail workers, under one lock.
struct ThumbJobs {
    std::mutex m;
    std::condition_variable cv;
    std::deque<PhotoFile> info_queue;
    std::deque<PhotoFile> thumb_queue;
    std::optional<fs::path> large_view;
};

class NetworkPlaces;  // platform/os/network_places.h

// What the browser needs from outside; every member may be left empty in tests.
struct BrowserDeps {
    Repaint repaint;
    std::shared_ptr<TextureHost> textures;
    std::shared_ptr<NetworkPlaces> network;  // none: no discovery, no share lists
    // The engine's thumbnail run for pictures the decoders cannot read; none: no fallback.
    std::function<std::optional<picture::Image>(const fs::path&, uint32_t)> engine_thumbnail;
    fs::path data_dir;                       // application data folder (thumbs, settings)
    bool start_workers = true;               // false: no worker threads (tests drive them)
    bool save = true;                        // false: settings are never written
};

struct BrowserState {
    Receiver<BrowserEvent> events;
    BrowserSender events_tx;
    BrowserDeps deps;
    std::shared_ptr<ThumbJobs> jobs;
    Settings settings;
    std::string address;
    std::vector<Place> folders;
    std::vector<Place> drives;
    std::vector<BrowserItem> items;
    std::unordered_map<std::string, size_t> by_path;  // path text to index in items
    std::vector<size_t> visible;
    std::string name_filter;
    int8_t min_stars = 0;
    std::array<bool, 5> label_filter{};
    bool only_maps = false;
    bool only_lights = false;
    std::optional<FolderError> error;
    uint64_t request = 0;
    bool loading = false;
    bool shown = false;
    bool discovering = false;
    bool dirty = false;
    double last_refilter = 0.0;
    bool had_focus = true;
    std::optional<fs::path> focused;
    std::optional<fs::path> focused_folder;
    size_t anchor = 0;
    bool scroll_to_focus = false;
    std::optional<std::pair<fs::path, std::optional<BrowserTexture>>> large_image;
    bool large_open = false;
};

// Creates the state, starts the eight workers and the cache pruning; with open_now also opens it.
std::unique_ptr<BrowserState> new_browser(BrowserDeps deps, Settings settings, bool open_now);
void open_browser(BrowserState& s);
void browse_to(BrowserState& s, fs::path folder);
void go_up(BrowserState& s);
void refresh_folder(BrowserState& s);
void start_network_discovery(BrowserState& s);
void remember_server(BrowserState& s, std::string name);
void clear_jobs(ThumbJobs& jobs);
FolderError folder_error_message(const OsError& e);

// Thread bodies and what they call; usable directly by tests.
void listing_thread(BrowserSender tx, fs::path folder, Repaint repaint, uint64_t request,
                    std::shared_ptr<NetworkPlaces> network);
std::variant<FolderListing, OsError> list_folder(const fs::path& folder, NetworkPlaces* network);
// Where a folder's entries are read from: a mounted share's local folder, or the path itself.
std::variant<fs::path, OsError> local_folder(const fs::path& folder);
void scan_photo_status(const std::vector<fs::path>& paths, const BrowserSender& tx, const Repaint& repaint,
                       uint64_t request);
void status_batch_thread(std::vector<fs::path> slice, BrowserSender tx, Repaint repaint, uint64_t request);
PhotoStatus read_photo_status(const fs::path& photo);
void drives_thread(BrowserSender tx, Repaint repaint);
void network_discovery_thread(BrowserSender tx, Repaint repaint, std::shared_ptr<NetworkPlaces> network,
                              std::string this_computer);

// The key of a path for by_path.
inline std::string path_key(const fs::path& p) { return p.string(); }

}  // namespace qm
