// The main window's application object: the shell's state with the renderer, the engine and
// account workers, the terms gate, the browser and the updater's channel, and its per-frame update.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/client.h"
#include "workspace/closing.h"
#include "workspace/workspace.h"
#include "workspace/strip_and_top_bar.h"
#include "engine/worker.h"
#include "render/renderer.h"
#include "account/legal.h"
#include "platform/window/window.h"
#include "account/tokens.h"
#include "setup/update_list.h"

namespace qm {

struct BrowserSide;
class ExportWorker;

// The time between the window's frames while the export worker renders.
inline constexpr double kExportFrameSeconds = 0.18;

// The shown photo's GPU state as the shell keeps it.
struct ShownPhotoGpu : ShownGpu {
    std::unique_ptr<PhotoGpu> gpu;
};

// A thumbnail registered with the window's texture registry; freed with the last reference.
struct PreviewImage : PreviewTexture {
    ImGuiRenderer* textures = nullptr;
    vk::TextureId id = nullptr;
    uint32_t width = 0, height = 0;
    ~PreviewImage() override;
};

class AppState final : public App, public Workspace, public WorkspacePorts {
public:
    WindowHandle window;
    GpuRenderState gpu_state;
    GpuRenderer renderer;
    // A loaded photo whose camera pixels are being copied to the GPU on a thread of their own;
    // it becomes the shown photo in the first frame after they are (settle_shown_upload).
    struct ShownUpload {
        fs::path path;
        WorkingCopy copy;  // without its camera pixels, which are here until they are copied
        ByteBuffer pixels;
        PhotoUpload up;
        std::atomic<bool> done{false};
        bool filled = false;  // the pixels were the photo's size and are copied (once done)
        std::thread fill;
        ~ShownUpload() {
            if (fill.joinable()) fill.join();
        }
    };
    std::unique_ptr<ShownUpload> shown_upload;
    EngineHandle engine;
    AccountClient account;
    LegalState terms;
    std::optional<Receiver<UpdateNotice>> update_rx;
    std::optional<UpdateNotice> update_notice;
    std::unique_ptr<BrowserSide> browser;
    std::shared_ptr<PriceTable> prices = std::make_shared<PriceTable>();
    // The balance the service reported last (the shown one in account.me may be lowered by a
    // started maps job); purchases are measured against this.
    uint32_t reported_tokens = 0;
    std::string server;
    double now = 0;  // this frame's input time
    // What the editor's panels keep between frames (their own record, made on first use).
    std::shared_ptr<void> editor_side;
    // On a processor-run device an export's render runs across frames (TESSARY_EXPORT=whole keeps
    // the blocking loop, and TESSARY_EXPORT=frames keeps it off a device of its own, for tests
    // that compare them).
    bool export_across_frames = false;
    // There an export renders on a device and thread of its own, made with the first export;
    // when none can be made, it runs across the window's frames on the window's device.
    std::unique_ptr<ExportWorker> export_worker;
    bool export_worker_tried = false;
    ExportWorker* ready_export_worker();
    ExportTick continue_worker_export();
    struct ExportRender {
        bool lit_on_worker = false;       // lit by the export worker, mixed on the window's device
        bool on_worker = false;           // rendered by the export worker, else across frames on
        std::shared_ptr<ShownGpu> shown;  // the shown photo's state, or
        std::unique_ptr<PhotoGpu> temp;   // one made for a photo loaded for the export
        WorkingCopy copy;                 // that photo's working copy
        Edit edit;                        // the edit as the export began
        ExportRun run;
        // Test figures: frames drawn meanwhile and when it began.
        uint64_t frames = 0;
        std::chrono::steady_clock::time_point began, last_frame;
        double longest_frame_s = 0;
        bool shot = false;
    };
    std::optional<ExportRender> export_render;
    std::optional<std::string> export_log;   // TESSARY_EXPORT_LOG: one line of figures per export
    // TESSARY_EXPORT_FRESH: the test export forgets the window's sums first, so it lights from zero.
    bool export_fresh = false;
    std::optional<std::string> export_shot;  // TESSARY_EXPORT_SHOT: the window halfway through one
    // The user closed the window while an export or paid maps were on their way: it waits for
    // them, takes no input and closes by itself (a second close quits at once).
    std::optional<Closing> closing;

    // Out of line, where the browser and the export worker are whole types.
    AppState();
    ~AppState() override;

    void raw_input_hook(RawInput& raw) override;
    void update(Frame& frame) override;
    bool close_requested() override;
    void on_exit() override;

    Repaint repaint() const;
    uint32_t cost(std::size_t n) const { return prices->maps_cost(n); }
    MapsCost cost_fn() const {
        auto p = prices;
        return [p](std::size_t n) { return p->maps_cost(n); };
    }
    // The shown photo's renderer state (null when nothing is on the GPU).
    PhotoGpu* shown_gpu();

    // WorkspacePorts.
    void send_prepare(const PhotoPaths& paths) override;
    void send_color(const PhotoPaths& paths) override;
    void send_maps(const PhotoPaths& paths, std::vector<std::string> only, std::string note, bool denoise,
                   bool translucency) override;
    void send_export(const PhotoPaths& paths, fs::path layers, fs::path out, float exposure,
                     std::array<float, 3> white) override;
    void start_load(const PhotoPaths& paths) override;
    void start_preview(const PhotoPaths& paths) override;
    Result<std::string> render_shown_export(ShownGpu& gpu, const WorkingCopy& copy, const Edit& edit) override;
    Result<std::string> render_loaded_export(const WorkingCopy& copy, const Edit& edit) override;
    bool exports_across_frames() override { return export_across_frames; }
    Status begin_shown_export(ShownGpu& gpu, const WorkingCopy& copy, const Edit& edit) override;
    Status begin_loaded_export(WorkingCopy copy, const Edit& edit) override;
    ExportTick continue_export() override;
    // Appends an export's figures to the TESSARY_EXPORT_LOG file.
    void note_export(bool across_frames, uint64_t frames, double seconds, double longest_frame_s, uint32_t steps);
    void account_refresh() override;
    bool signed_in() override;
    void open_browser() override;
    bool browser_shown() override;
    void refresh_folder() override;
    void show_in_folder(const fs::path& photo) override;
    uint64_t now_ms() override;
    fs::path data_dir() override;
};

// The main window's colours: the dark base with its own fills and selection.
Visuals main_window_visuals();
// Builds the application object (the main window's app creator).
std::unique_ptr<App> create_app(CreationContext& cc, const std::vector<fs::path>& photos);
std::vector<fs::path> command_line_paths(int argc, char** argv);

// Worker messages (shell/worker_messages.cpp).
void take_engine_events(AppState& app);
// Shows the photo whose upload has finished copying its camera pixels (once a frame).
void settle_shown_upload(AppState& app);
void take_account_events(AppState& app);
void take_update_notice(AppState& app);
void handle_engine_event(AppState& app, EngineEvent ev);
void handle_account_event(AppState& app, AccountEvent ev);

// Test hooks with the window (shell/window_test_hooks.cpp).
void shot_tick(AppState& app, Frame& frame);
// Writes the captured window as PNG, or JPEG for a .jpg or .jpeg path; failures are ignored.
void save_screenshot(const std::string& path, const CapturedImage& img);

// Drawing of the shell's parts (shell/strip_and_top_bar_ui.cpp) and of the editor's panels (shell/editor_panels.cpp).
void top_bar(AppState& app, Frame& frame);
void photo_strip(AppState& app, Frame& frame);
void side_panel(AppState& app, Frame& frame);
void photo_view(AppState& app, Frame& frame);
void update_banner(AppState& app);

// The make-maps action with the account's shown balance.
void make_maps(AppState& app, const std::vector<std::size_t>& indices);

}  // namespace qm
