// The workspace: the window-free part of the application object. The open photos, the current
// and shown photo, undo stacks, the export queue, the clipboard, saving state and the editor's
// fields; photos.h (opening, selecting and closing photos), undo.h, clipboard.h, export_queue.h,
// autosave.h and engine_events.h hold the operations of each topic. What they ask of the engine,
// renderer, account and browser goes through WorkspacePorts, so tests drive every decision
// without a window, a GPU or a worker.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workspace/test_script.h"
#include "base/channel.h"
#include "model/edit.h"
#include "model/edit_file.h"
#include "model/paths.h"
#include "model/working_copy.h"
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
    // edit.json as this copy last read or wrote it (none: there was none), so that a save notices
    // a file another copy of the program wrote meanwhile.
    std::optional<EditStamp> edit_stamp;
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
    // Shared with an export that reads it on a thread of its own (never its meta's neutral,
    // which the user-interface thread may set meanwhile); never null.
    std::shared_ptr<WorkingCopy> copy = std::make_shared<WorkingCopy>();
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
    std::optional<EditStamp> edit_stamp;  // the photo's, when the job was made
};
// A job written (with what its edit.json save did), or the error text of the write that failed.
struct SaveDone {
    SaveJob job;
    std::optional<EditSaved> saved;
    std::optional<std::string> error;
};
// The save worker: flushing a file to the disk can take a frame or more, so autosave's writes
// happen on this thread and come back over its channel.
struct Saver {
    Sender<SaveJob> jobs;
    Receiver<SaveDone> done;
    std::size_t in_flight = 0;
};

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

// --- test hooks ----------------------------------------------------------------------------------

// Work in progress that keeps the test screenshot waiting.
bool shot_busy(const Workspace& s);

}  // namespace qm
