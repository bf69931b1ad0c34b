// What the shell's operations ask of the engine worker, the renderer, the account and the browser.
#include <chrono>
#include <thread>

#include "shell/app.h"
#include "shell/charges.h"
#include "platform/process.h"
#include "setup/update_list.h"

namespace qm {

PreviewImage::~PreviewImage() {
    if (textures && id) textures->release(id);
}

Repaint AppState::repaint() const {
    WindowHandle h = window;
    return [h] { h.request_repaint(); };
}

PhotoGpu* AppState::shown_gpu() {
    if (!shown || !shown->gpu) return nullptr;
    return static_cast<ShownPhotoGpu&>(*shown->gpu).gpu.get();
}

void AppState::send_prepare(const PhotoPaths& paths) { send_engine_job(engine, paths, job::Prepare{}); }
void AppState::send_color(const PhotoPaths& paths) { send_engine_job(engine, paths, job::Color{}); }

void AppState::send_maps(const PhotoPaths& paths, std::vector<std::string> only, std::string note, bool denoise,
                         bool translucency) {
    send_engine_job(engine, paths, job::Maps{std::move(only), std::move(note), denoise, translucency});
}

void AppState::send_export(const PhotoPaths& paths, fs::path layers, fs::path out, float exposure,
                           std::array<float, 3> white) {
    send_engine_job(engine, paths, job::Export{std::move(layers), std::move(out), exposure, white});
}

void AppState::start_load(const PhotoPaths& paths) { start_load_thread(engine, paths.path); }
void AppState::start_preview(const PhotoPaths& paths) { start_preview_thread(engine, paths); }

Result<std::string> AppState::render_shown_export(ShownGpu& gpu, const WorkingCopy& copy, const Edit& edit) {
    PhotoGpu* pg = static_cast<ShownPhotoGpu&>(gpu).gpu.get();
    if (!pg) return Err{"The photo is not on the graphics card."};
    Result<std::vector<uint8_t>> r = render_for_export(renderer, *pg, copy, edit);
    if (!r) return Err{r.error()};
    return std::string(r->begin(), r->end());
}

Result<std::string> AppState::render_loaded_export(const WorkingCopy& copy, const Edit& edit) {
    Result<std::unique_ptr<PhotoGpu>> up = upload_photo(renderer, copy);
    if (!up) return Err{up.error()};
    std::unique_ptr<PhotoGpu> temp = std::move(*up);
    Result<std::vector<uint8_t>> r = render_for_export(renderer, *temp, copy, edit);
    temp.reset();  // dropped whether or not the render worked
    if (!r) return Err{r.error()};
    return std::string(r->begin(), r->end());
}

void AppState::account_refresh() { account.commands.send(account_cmd::Refresh{}); }
bool AppState::signed_in() { return qm::signed_in(account); }
void AppState::open_browser() {
    if (browser) browser->open();
}
bool AppState::browser_shown() { return browser && browser->shown(); }
void AppState::refresh_folder() {
    if (browser) browser->refresh_folder();
}

namespace {

std::string file_uri(const fs::path& p) { return "file://" + percent_encode(p.string(), "/~"); }

}  // namespace

void AppState::show_in_folder(const fs::path& photo) {
    // The file manager shows the photo selected (over D-Bus); without one that answers, the
    // photo's folder is opened. Failures are not reported.
    fs::path folder = photo.parent_path();
    std::string uri = file_uri(photo);
    try {
        std::thread([folder, uri] {
            try {
                process::Command show;
                show.program = "/usr/bin/gdbus";
                show.args = {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                             "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                             "['" + uri + "']", ""};
                Result<process::Child> child = process::spawn(show, process::Stdio{});
                std::optional<int> status = child ? process::wait_child(child->pid) : std::nullopt;
                if (status && *status == 0) return;
                (void)spawn_detached({"xdg-open", folder.string()});
            } catch (...) {
            }
        }).detach();
    } catch (...) {
    }
}

uint64_t AppState::now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

fs::path AppState::data_dir() { return app_data_dir(); }

void make_maps(AppState& app, const std::vector<std::size_t>& indices) {
    make_maps_for_photos(app, app.account.me.tokens, qm::signed_in(app.account), indices, app.cost_fn());
}

}  // namespace qm
