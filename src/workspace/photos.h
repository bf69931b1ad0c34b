// The window-free part of the application object, the workspace: the open photos, the current
// and shown photo, undo, the export queue, the clipboard, saving state and the editor's fields,
// with the operations on them. What they ask of the engine, renderer, account and browser goes
// through WorkspacePorts, so tests drive every decision without a window, a GPU or a worker.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "workspace/test_script.h"
#include "base/channel.h"
#include "model/model.h"
#include "base/result.h"
#include "model/session.h"
#include "workspace/editor_state.h"

namespace qm {

namespace fs = std::filesystem;

enum class DenoiseMode : uint8_t { Off = 0, On = 1, Auto = 2 };

// A photo's thumbnail texture; the window layer derives from it and frees the texture when the
// last reference goes.
struct PreviewTexture {
    virtual ~PreviewTexture() = default;
};

// The GPU state of the shown photo; the window layer derives from it with the renderer's state.
struct ShownGpu {
    virtual ~ShownGpu() = default;
};

// Which working files a photo has. Looked up when it opens and when one of its jobs ends, so that
// drawing the strip and the panels never waits on a disk or a share.
struct WorkFiles {
    bool prepared = false;  // meta.json, cam.bin and photo.jpg
    bool maps = false;      // maps.bin
    bool glow = false;      // glow.bin
};
WorkFiles work_files(const PhotoPaths& paths);

// One open photo (never removed; closing only flags it).
struct PhotoEntry {
    PhotoPaths paths;
    Edit edit;
    Edit saved;
    Edit baseline;
    std::string status;
    // Problems of the photo's jobs, loads and exports; cleared when a job of the photo succeeds.
    std::string message;
    // Problems with the photo's edit.json (a damaged file found at opening, a failed save), apart
    // from `message` so that neither hides the other; cleared by the next successful save.
    std::string save_message;
    // Set while the shown photo has more lights switched on than its light budget lights.
    std::string lights_note;
    // edit.json held no edit when the photo opened: it is moved aside just before the first save
    // that replaces it, and no save may replace it before it is kept.
    bool edit_damaged = false;
    // edit.json was there but could not be read (no permission, a share that failed): nothing is
    // saved over it until a later read succeeds.
    bool edit_unread = false;
    // save_message says where the damaged file was kept: the save that follows leaves it shown.
    bool kept_notice = false;
    // A write of edit.json is with the save worker.
    bool saving = false;
    std::string note;
    uint32_t jobs = 0;
    float noise = 0;
    std::shared_ptr<PreviewTexture> preview;
    bool selected = false;
    bool closed = false;
    bool closed_baseline = false;
    // A paid maps job in flight: maps charged for, " map done" lines seen.
    std::optional<std::pair<std::size_t, std::size_t>> charge;
    std::array<bool, 5> remake{};
    bool normals_asked = false;
    MapSet maps;
    WorkFiles files;
    DenoiseMode denoise = DenoiseMode::Auto;
};

// Whether a maps job for the photo asks for denoising.
bool denoise_on(const PhotoEntry& p);

struct ShownPhoto {
    fs::path path;
    WorkingCopy copy;
    std::shared_ptr<ShownGpu> gpu;  // null: nothing on the GPU
};

struct EditSnapshot {
    Edit edit;
    std::size_t photo = 0;
    bool closed = false;
};
using UndoStep = std::vector<EditSnapshot>;

// How far an export render that runs across frames has come.
struct ExportTick {
    uint32_t steps = 0;  // render steps done
    uint32_t most = 0;   // the most it can take
    // Once it has ended: the layers bytes, or an error text.
    std::optional<Result<std::string>> result;
};

// What the workspace asks of its neighbours.
struct WorkspacePorts {
    virtual ~WorkspacePorts() = default;
    // Engine jobs.
    virtual void send_prepare(const PhotoPaths& paths) = 0;
    virtual void send_color(const PhotoPaths& paths) = 0;
    virtual void send_maps(const PhotoPaths& paths, std::vector<std::string> only, std::string note, bool denoise,
                           bool translucency) = 0;
    virtual void send_export(const PhotoPaths& paths, fs::path layers, fs::path out, float exposure,
                             std::array<float, 3> white) = 0;
    virtual void start_load(const PhotoPaths& paths) = 0;
    virtual void start_preview(const PhotoPaths& paths) = 0;
    // Renderer: the layers bytes of a complete export render.
    virtual Result<std::string> render_shown_export(ShownGpu& gpu, const WorkingCopy& copy, const Edit& edit) = 0;
    virtual Result<std::string> render_loaded_export(const WorkingCopy& copy, const Edit& edit) = 0;
    // On a device that runs on the processor an export renders across frames instead: it is
    // begun with a copy of the edit, and each frame moves it on and says how far it has come.
    virtual bool exports_across_frames() { return false; }
    virtual Status begin_shown_export(ShownGpu& gpu, const WorkingCopy& copy, const Edit& edit);
    virtual Status begin_loaded_export(WorkingCopy copy, const Edit& edit);
    virtual ExportTick continue_export();
    // Account.
    virtual void account_refresh() = 0;
    virtual bool signed_in() = 0;
    // Browser.
    virtual void open_browser() = 0;
    virtual bool browser_shown() = 0;
    virtual void refresh_folder() = 0;
    // Files and time.
    virtual void show_in_folder(const fs::path& photo) = 0;
    virtual uint64_t now_ms() = 0;        // milliseconds since 1970 (0 before)
    virtual fs::path data_dir() = 0;      // where session.json goes
};

// A write of edit.json (photo set) or session.json (photo unset) for the save worker, which owns
// this copy of what it writes.
struct SaveJob {
    std::optional<std::size_t> photo;
    PhotoPaths paths;
    Edit edit;
    fs::path data_dir;
    Session session;
};
// A job written, or the error text of the write that failed.
struct SaveDone {
    SaveJob job;
    std::optional<std::string> error;
};
// The save worker: flushing a file to the disk can take a frame or more, so autosave's writes
// happen on this thread and come back over its channel.
struct Saver {
    Sender<SaveJob> jobs;
    Receiver<SaveDone> done;
    std::size_t in_flight = 0;
};
// Nothing when the thread cannot be started (autosave then writes on the calling thread).
std::optional<Saver> start_saver(std::function<void()> repaint);

struct Workspace : EditorState {
    WorkspacePorts* ports = nullptr;

    // Photos.
    std::vector<PhotoEntry> photos;
    std::optional<std::size_t> current;
    std::size_t strip_anchor = 0;
    bool copy_pending = false;
    std::optional<fs::path> loading_for_display;
    std::optional<fs::path> loading_for_export;
    std::vector<std::string> waiting_paths;
    Session saved_session;
    std::optional<Receiver<RestoreUpdate>> restore_rx;
    std::optional<ShownPhoto> shown;

    // Status, clipboard, undo, export, saving.
    std::string status;
    std::vector<Light> clipboard_lights;
    std::vector<Node> clipboard_tree;
    std::vector<UndoStep> undo;
    std::vector<UndoStep> redo;
    double last_record = 0;
    std::deque<fs::path> export_queue;
    // The export whose render runs across frames: its photo, exposure and gains, and progress.
    struct ExportInFlight {
        fs::path photo;
        float exposure = 0;
        std::array<float, 3> white{1, 1, 1};
        uint32_t steps = 0, most = 0;
        // When the first step was done and its share (ms, share): the pace is measured from
        // there, as the first step also prepares the scene.
        std::optional<std::pair<uint64_t, double>> first_step;
    };
    std::optional<ExportInFlight> exporting;
    // Photos of the queue's present run: taken off it so far, and queued in all.
    std::size_t exports_taken = 0, exports_queued = 0;
    // Output names of exports in flight (photo, output), oldest first, so a second export of the
    // same photo never takes the same name. The engine runs jobs in order.
    std::deque<std::pair<fs::path, fs::path>> reserved_outputs;
    double last_save = 0;
    // Without a save worker autosave writes at once (tests, and when the thread could not start).
    std::optional<Saver> saver;
    bool session_saving = false;
    // The status line said session.json could not be written: said once until a write succeeds.
    std::optional<std::string> session_failure;

    // Purchase window.
    bool buy_open = false;
    uint32_t tokens_short = 0;

    // Test hooks.
    ScriptPlayer script;
    std::optional<std::string> shot_path;
    bool export_once = false;
    bool shot_taken = false;
    double last_busy = 0;

    // A GPU state is shown for this path.
    bool is_shown(const fs::path& p) const;
    // The current photo is shown on the GPU.
    bool current_shown() const;
    // The shown working copy has maps.
    bool shown_has_maps() const;
};

// --- paths and the photo list --------------------------------------------------------------------

// Component-wise path equality: repeated and trailing separators do not matter, case does.
bool same_path(const fs::path& a, const fs::path& b);
std::optional<std::size_t> find_photo(const std::vector<PhotoEntry>& photos, const fs::path& p);
std::vector<std::size_t> open_photo_indices(const std::vector<PhotoEntry>& photos);
// The folder's photo files in listing order (unsorted).
std::vector<fs::path> folder_photos(const fs::path& folder);
// The candidates open_photos goes through: folders expanded and sorted by bytes per component.
std::vector<fs::path> expand_open_paths(const std::vector<fs::path>& paths);
// Absolute against the current folder, without resolving links.
fs::path absolute_path(const fs::path& p);
// A new entry as opening makes it (edit.json read, maps looked up, nothing started).
PhotoEntry new_photo_entry(const fs::path& absolute);
// Notes what reading edit.json found in the entry: the message to show, and whether the file is to
// be kept aside before the first save (damaged) or never saved over until it is read (unread).
void note_edit_file(PhotoEntry& p, const EditFile& file);
// Moves the photo's damaged edit.json aside and says so in its save message; when that fails the
// entry remembers the damage so that autosave tries again before it writes.
void keep_damaged_lights(PhotoEntry& p);
// The photo's problems to show, each on its own: the edit.json one first.
std::vector<std::string> photo_messages(const PhotoEntry& p);

void open_photos(Workspace& s, const std::vector<fs::path>& paths);
void select_photo(Workspace& s, std::size_t index);
void close_photos(Workspace& s, const std::vector<std::size_t>& indices);
void ensure_current(Workspace& s);
void load_current(Workspace& s);
void request_maps(Workspace& s, std::size_t index, std::vector<std::string> only, std::string note);

// --- undo (workspace/undo.cpp) -----------------------------------------------------------------------

std::vector<EditSnapshot> changed_photos(std::vector<PhotoEntry>& photos);
// `busy`: a pointer button is held or a widget has the keyboard focus; `double_click_release`: the
// primary button was released this frame completing a double click.
void record_undo_step(Workspace& s, double now, bool busy, bool double_click_release);
enum class UndoDirection { Undo, Redo };
void undo_or_redo(Workspace& s, UndoDirection d);
inline constexpr std::size_t kMaxUndoSteps = 500;
// What the undo steps may hold together, as whole edits: 256 MB.
inline constexpr std::size_t kMaxUndoBytes = std::size_t(256) << 20;
// The bytes an undo step holds, roughly (its edits' lights, names and tree).
std::size_t undo_step_bytes(const UndoStep& step);
// z = round(z * 100) / 100 in f32, halves away from zero.
float round_distance(float z);

// --- clipboard (workspace/clipboard.cpp) -------------------------------------------------------------

Light clipboard_light(const Light& light, const WorkingCopy& copy, const Edit& edit);
void copy_lights(Workspace& s);
std::vector<std::size_t> paste_targets(const Workspace& s);
void paste_lights(Workspace& s);
void resolve_pasted_depths(PhotoEntry& entry, const WorkingCopy& copy);

// --- export queue (workspace/export_queue.cpp) -------------------------------------------------------

std::vector<std::size_t> exportable_photos(const std::vector<PhotoEntry>& photos, const std::vector<std::size_t>& indices);
void queue_exports(Workspace& s, const std::vector<std::size_t>& indices);
void next_export(Workspace& s);
void export_current(Workspace& s);
void export_loaded(Workspace& s, const fs::path& photo, Result<WorkingCopy> loaded);
// The export result: the layers bytes with exposure and gains, or an error text.
struct ExportData {
    std::string layers;
    float exposure = 0;
    std::array<float, 3> white{1, 1, 1};
};
void queue_export_job(Workspace& s, std::size_t index, Result<ExportData> result);
// Once a frame: moves an export render that runs across frames on, and sends its job once done.
void step_export(Workspace& s);
// What the window shows while an export renders: the photo's name, which of the queued photos
// it is (empty for one alone), the share of the render done and the time left (empty until it
// can be told).
struct ExportBox {
    std::string title;
    std::string queue;
    float share = 0;
    std::string left;
};
ExportBox export_box(const Workspace& s, uint64_t now_ms);
// The seconds left at the pace since `share_then`, `seconds` ago; none until enough has been
// done to judge the pace.
std::optional<double> export_seconds_left(double seconds, double share_then, double share_now);
// "About 40 seconds left" and the like.
std::string time_left_text(double seconds);
// "layers_{ms}.bin".
std::string layers_file_name(uint64_t ms);
// Creates the layers file exclusively (a name taken in the same millisecond moves on to the next)
// and writes it whole; a file that could not be written whole is removed. Its path.
Result<fs::path> write_layers_file(const fs::path& work, uint64_t ms, std::string_view bytes);
// The first free export name that no export in flight has taken.
fs::path export_path_avoiding(const PhotoPaths& paths, const std::deque<std::pair<fs::path, fs::path>>& reserved);
// An export job of the photo ended (done or failed): its output name is free again.
void release_export_name(Workspace& s, const fs::path& photo);
float export_exposure(const Edit& edit);

// --- saving (workspace/autosave.cpp) -----------------------------------------------------------------

std::vector<std::string> session_paths(const Workspace& s);
void add_waiting_paths(std::vector<std::string>& photos, const Workspace& s);
// The session autosave would write now.
Session current_session(const Workspace& s);
// Takes the save worker's answers first; a forced pass waits for every write in flight, then
// writes what changed at once, so nothing older lands after it.
void autosave(Workspace& s, double now, bool forced);
// Saves every edit and the session at once, then calls `restart` (which starts the new version);
// its answer, so the caller closes the window only once the new one is on its way.
bool save_then_restart(Workspace& s, double now, const std::function<bool()>& restart);
// `waiting_text`: the status line for waiting photos (waiting_status); `now` for a forced autosave.
void take_restore_update(Workspace& s, const RestoreUpdate& u, const std::string& waiting_text, double now);

// --- test hooks ----------------------------------------------------------------------------------

// Work in progress that keeps the test screenshot waiting.
bool shot_busy(const Workspace& s);

}  // namespace qm
