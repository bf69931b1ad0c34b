// The application object's creation, its per-frame update and its exit hook.
#include "shell/app.h"
#include "workspace/photos.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

#include "account/account_windows.h"
#include "workspace/charges.h"
#include "workspace/autosave.h"
#include "workspace/clipboard.h"
#include "workspace/export_queue.h"
#include "workspace/session_defaults.h"
#include "workspace/undo.h"
#include "platform/os/files.h"
#include "platform/os/text.h"
#include "account/service.h"
#include "shell/terms.h"
#include "shell/browser_screen.h"
#include "render/export_worker.h"
#include "model/tree.h"

namespace qm {

std::vector<fs::path> command_line_paths(int argc, char** argv) {
    std::vector<fs::path> out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

namespace {

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "Quillmoor needs %s.\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

std::vector<ScriptStep> read_script() {
    const char* name = std::getenv("TESSARY_SCRIPT");
    if (!name) return {};
    Result<std::string> script = files::read_all(name);
    if (!script || !text::is_valid_utf8(*script)) return {};
    return parse_script(*script);
}

}  // namespace

Visuals main_window_visuals() {
    Visuals v;
    v.selection_bg = {120, 86, 34};
    v.selection_stroke_width = 1.0f;
    v.selection_stroke = {255, 255, 255};
    v.extreme_bg = {22, 22, 22};
    v.window_fill = {38, 38, 38};
    v.panel_fill = {34, 34, 34};
    return v;
}

AppState::AppState() { ports = this; }

AppState::~AppState() = default;

std::unique_ptr<App> create_app(CreationContext& cc, const std::vector<fs::path>& photos) {
    // 1. Look.
    cc.visuals = main_window_visuals();
    cc.options.prefer_dark = true;
    cc.options.max_click_duration = kMaxClickDuration;

    // 2. The GPU is required.
    if (!cc.gpu.context || !cc.gpu.textures) stop("a graphics card with Vulkan");

    auto app = std::make_unique<AppState>();
    app->window = cc.handle;
    app->gpu_state = cc.gpu;
    app->server = server_base_url();

    // 3. Renderer. The registry belongs to the window, which outlives the application object.
    std::shared_ptr<vk::TextureRegistry> registry(cc.gpu.textures, [](vk::TextureRegistry*) {});
    Result<GpuRenderer> r = create_renderer(*cc.gpu.context, registry);
    if (!r) stop("a graphics card with Vulkan (" + r.error() + ")");
    app->renderer = std::move(*r);
    // On a processor-run device the window's frames queue behind the lighting work: send it in
    // bands, about ten frames a second, rather than a whole step (half a second on a large photo)
    // a frame. Smaller bands cost the lighting more time than they give the window.
    if (cc.gpu.context->runs_on_cpu()) {
        app->renderer.frame_budget_ms = kCpuFrameBudgetMs;
        app->renderer.picture_interval_ms = kCpuPictureIntervalMs;
    }
    // There an export's render, a minute or more, runs across frames so the window stays alive.
    const char* export_hook = std::getenv("TESSARY_EXPORT");
    app->export_across_frames =
        cc.gpu.context->runs_on_cpu() && !(export_hook && std::string_view(export_hook) == "whole");
    // TESSARY_EXPORT=frames: as when no second device can be made, on the window's own device.
    if (export_hook && std::string_view(export_hook) == "frames") app->export_worker_tried = true;

    // 5. Session.
    Repaint repaint = app->repaint();
    app->saver = start_saver(repaint);
    if (photos.empty()) {
        app->saved_session = load_session();
        if (!app->saved_session.photos.empty())
            app->restore_rx = start_restore_check(app->saved_session.photos, repaint);
    }

    // 6. Engine.
    app->engine = start_engine(repaint);

    // 7. Test hooks.
    app->view_mode = parse_view_mode(std::getenv("TESSARY_VIEW"));
    if (const char* shot = std::getenv("TESSARY_SHOT")) app->shot_path = std::string(shot);
    app->export_once = export_hook != nullptr;
    app->export_fresh = std::getenv("TESSARY_EXPORT_FRESH") != nullptr;
    if (const char* log = std::getenv("TESSARY_EXPORT_LOG")) app->export_log = std::string(log);
    if (const char* shot = std::getenv("TESSARY_EXPORT_SHOT")) app->export_shot = std::string(shot);
    for (ScriptStep& step : read_script()) app->script.steps.push_back(std::move(step));

    // 8. Browser, shown at once when nothing is to be opened.
    app->browser = make_browser_side(repaint, photos.empty() && !app->restore_rx, cc.gpu.textures);
    // Settings that could not be read are said once; their file is kept at the next save.
    if (std::optional<std::string> note = settings_problem(app_data_dir())) app->status = *note;

    // 9, 10. Account and agreement.
    app->account = start_account_client(app->server, repaint);
    app->terms = load_agreed();

    // 11. Updater, for an installed copy.
    if (std::optional<fs::path> installed = installed_dir()) {
        auto [tx, rx] = make_channel<UpdateNotice>();
        app->update_rx = std::move(rx);
        std::string server = app->server;
        fs::path dir = *installed;
        std::thread([tx = std::move(tx), server, dir, repaint]() mutable {
            updater_thread(std::move(tx), server, dir, repaint);
        }).detach();
    }

    // 13. The command-line photos.
    open_photos(*app, photos);
    ensure_current(*app);
    return app;
}

bool AppState::close_requested() {
    if (close_now(*this, closing)) return true;
    // What waits is saved now, in case the user ends the program another way; the engine runs
    // that are made again at the next start end at once, so the export's job is not held up.
    autosave(*this, now, true);
    end_engine_runs_at_close();
    window.request_repaint();
    return false;
}

void AppState::on_exit() {
    autosave(*this, now, true);
    // No engine (nor anything it started) outlives the window, except a running export or maps
    // job, which is left to write its files within its own time limit.
    end_engine_processes(std::chrono::seconds(1));
}

namespace {

void terms_screen(AppState& app, Frame& frame) {
    LegalState& t = app.terms;
    Info& info = app.account.me;
    take_legal_answer(t, info);
    if (legal_fetch_due(t, info)) start_legal_fetch(t, app.server, app.repaint());
    TermsClicks clicks;
    frame.layout().central([&] {
        ImGui::Dummy(ImVec2(0, 22));
        bool changed = !t.agreed.terms.empty() && !t.agreed.privacy.empty();
        terms_dialog(changed, t.docs, t.consent, t.tab, t.error, app.account.error, clicks, frame.fonts().get(26.0f));
    });
    if (clicks.retry) {
        t.error.clear();
        app.account.error.clear();
        app.account_refresh();
    }
    if (clicks.quit) frame.close();
    if (clicks.agree && t.docs) {
        if (std::optional<std::string> failed = agree_to_docs(t, info, [](const Agreed& a) { return save_agreed(a); }))
            app.status = *failed;
        send_agree(app.account, t.agreed.terms, t.agreed.privacy);
        // The gate opens in the next frame, which nothing else would ask for.
        frame.request_repaint();
    }
}

void account_polling(AppState& app, Frame& frame) {
    double now = app.now;
    AccountClient& acc = app.account;
    bool focus_gained = frame.input().focus_gained;
    bool refreshed = false;
    bool repaint_later = false;
    if (app.buy_open || acc.poll_until > now) {
        if (qm::signed_in(acc)) {
            if (now - acc.last_refresh > 3.0) {
                acc.last_refresh = now;
                app.account_refresh();
                frame.request_repaint_after(1.0);
                refreshed = true;
            } else {
                repaint_later = true;
            }
        }
    }
    if (!refreshed && focus_gained && now - acc.last_refresh > 1.0) {
        acc.last_refresh = now;
        app.account_refresh();
    }
    if (repaint_later) frame.request_repaint_after(1.0);
}

struct UndoKeys {
    bool undo = false;
    bool redo = false;
};

UndoKeys undo_redo_keys(const FrameInput& in) {
    UndoKeys k;
    for (const InputEvent& e : in.events) {
        const KeyPress* kp = std::get_if<KeyPress>(&e);
        if (!kp || !kp->pressed || !kp->modifiers.ctrl) continue;
        if (kp->key == Key::Z && !kp->modifiers.shift) k.undo = true;
        if ((kp->key == Key::Z && kp->modifiers.shift) || kp->key == Key::Y) k.redo = true;
    }
    return k;
}

void shortcuts(AppState& app, Frame& frame) {
    const FrameInput& in = frame.input();
    UndoKeys uk = undo_redo_keys(in);
    if (in.modifiers.ctrl && in.key_pressed(Key::A))
        for (PhotoEntry& p : app.photos) p.selected = !p.closed;
    if (in.modifiers.ctrl && in.key_pressed(Key::O)) {
        autosave(app, app.now, true);
        app.open_browser();
    }
    if (!in.modifiers.any() && in.key_pressed(Key::H) && app.browser) {
        Settings& s = app.browser->settings();
        s.handles = !s.handles;
        save_settings(s);
    }
    if (!in.modifiers.any() && in.key_pressed(Key::J)) app.clipping = !app.clipping;
    if ((uk.undo || uk.redo) && !in.any_button_down())
        undo_or_redo(app, uk.undo ? UndoDirection::Undo : UndoDirection::Redo);
    if (in.copy_requested()) copy_lights(app);
    bool paste = in.paste_requested().has_value() || (in.modifiers.ctrl && in.key_pressed(Key::V));
    if (paste && !app.clipboard_lights.empty()) paste_lights(app);
    if (in.key_pressed(Key::Escape)) {
        app.placing = false;
        app.drawing.reset();
    }
    if (in.key_pressed(Key::Delete)) {
        app.drawing.reset();
        if (app.current) {
            Edit& e = app.photos[*app.current].edit;
            if (app.selected_light < e.lights.size()) {
                remove_item(e, e.lights[app.selected_light].id);
                if (app.selected_light > 0) app.selected_light -= 1;
            }
        }
    }
}

void buy_window(AppState& app, Frame& frame) {
    if (!app.buy_open) return;
    ModalOptions opts;
    opts.rounding = 18.0f;
    BuyWindowResult res;
    std::vector<Pack> packs = app.account.me.packs;
    ModalResponse resp = frame.modals().show("Buy tokens", frame.input(), opts, [&] {
        res = buy_window_body(app.account, app.account.me.tokens, app.tokens_short, packs, app.cost(4), app.cost(1));
    });
    apply_buy_ask(app.account, res.ask);
    if (res.chosen) {
        open_url(buy_url(app.account.server, res.chosen->id));
        app.account.poll_until = app.now + 900.0;
        app.status = "Finish buying in your browser";
    }
    if (res.close || resp.should_close()) {
        app.buy_open = false;
        if (app.account.signing_in) {
            app.account.signing_in = false;
            app.account.commands.send(account_cmd::Cancel{});
        }
    }
}

// As wide whatever the name, so the box does not jump as its texts change.
constexpr float kExportBoxWidth = 380.0f;

// The share done and the time left of the export that renders.
void export_progress(const ExportBox& box) {
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::ProgressBar(box.share, ImVec2(kExportBoxWidth, 0));
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::TextDisabled("%s", box.left.empty() ? "Working out the time left\xE2\x80\xA6" : box.left.c_str());
}

// While an export renders on a processor-run device: the photo's name, its place in the queue,
// a bar with the share done and the time left, over the dimmed window, which takes every click.
// Across frames the next frame comes at once; beside the export worker a little over five a
// second, since each frame's drawing takes the same processors as the export. Halfway through,
// the test screenshot of it.
void export_window(AppState& app, Frame& frame) {
    if (!app.exporting) return;
    ModalOptions opts;
    opts.padding = ImVec2(24, 18);
    const ExportBox box = export_box(app, app.now_ms());
    frame.modals().show("Exporting", frame.input(), opts, [&] {
        ImGui::Dummy(ImVec2(kExportBoxWidth, 0));
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kExportBoxWidth);
        ImGui::TextUnformatted(box.title.c_str());
        if (!box.queue.empty()) ImGui::TextDisabled("%s", box.queue.c_str());
        export_progress(box);
        ImGui::PopTextWrapPos();
    });
    if (app.export_render && app.export_render->on_worker) frame.request_repaint_after(kExportFrameSeconds);
    else frame.request_repaint();
    if (app.export_shot && app.export_render && !app.export_render->shot &&
        2 * app.exporting->steps >= app.exporting->most && app.exporting->most > 0) {
        app.export_render->shot = true;
        std::string path = *app.export_shot;
        frame.screenshot([path](const CapturedImage& img) { save_screenshot(path, img); });
    }
}

// While a close waits: what is finishing, over the dimmed window, which takes no input
// meanwhile; the window closes once it is done.
void finishing_window(AppState& app, Frame& frame) {
    if (!app.closing) return;
    if (closing_done(app, app.closing)) {
        frame.close();
        return;
    }
    const std::vector<std::string> lines = finishing_lines(app, *app.closing);
    // The export that renders keeps its bar and time left under its line, which comes first.
    const bool rendering = app.exporting && !finishing_work(app).exports.empty();
    const ExportBox box = export_box(app, app.now_ms());
    ModalOptions opts;
    opts.padding = ImVec2(24, 18);
    frame.modals().show("Finishing", frame.input(), opts, [&] {
        if (rendering) ImGui::Dummy(ImVec2(kExportBoxWidth, 0));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ImGui::TextUnformatted(lines[i].c_str());
            if (i == 0 && rendering) {
                export_progress(box);
                ImGui::Dummy(ImVec2(0, 4));
            }
        }
    });
    // An export rendering across frames needs the frames to go on.
    if (app.exporting) {
        if (app.export_render && app.export_render->on_worker) frame.request_repaint_after(kExportFrameSeconds);
        else frame.request_repaint();
    }
}

bool any_unsaved(const AppState& app) {
    for (const PhotoEntry& p : app.photos)
        if (!edit_eq(p.edit, p.saved)) return true;
    return false;
}

}  // namespace

void AppState::update(Frame& frame) {
    now = frame.time();
    // Nothing may replace the photo an export is rendering: the worker's messages wait in their
    // channel meanwhile, as they did behind the blocking render.
    if (!exporting) {
        take_engine_events(*this);
        settle_shown_upload(*this);
    }
    take_account_events(*this);
    account_polling(*this, frame);

    if (agreement_needed(account.me, terms.agreed)) {
        terms_screen(*this, frame);
        finishing_window(*this, frame);
        shot_tick(*this, frame);
        return;
    }

    take_update_notice(*this);
    if (restore_rx) {
        TryRecv<RestoreUpdate> r = restore_rx->try_recv();
        if (r.has_message()) take_restore_update(*this, *r.value, waiting_status(*r.value, system_probe()), now);
    }
    autosave(*this, now, false);
    next_export(*this);
    step_export(*this);

    const std::vector<std::string>& dropped = frame.input().dropped_files;
    if (!dropped.empty()) {
        std::error_code ec;
        if (dropped.size() == 1 && browser_shown() && fs::is_directory(dropped[0], ec)) {
            browser->browse_to(dropped[0]);
        } else {
            if (browser) browser->hide();
            open_photos(*this, std::vector<fs::path>(dropped.begin(), dropped.end()));
            ensure_current(*this);
        }
    }

    if (browser_shown()) {
        std::vector<fs::path> chosen = browser->draw(frame, !open_photo_indices(photos).empty());
        if (!chosen.empty()) {
            open_photos(*this, chosen);
            ensure_current(*this);
            if (std::optional<std::size_t> at = find_photo(photos, absolute_path(chosen.front()))) select_photo(*this, *at);
        }
        finishing_window(*this, frame);
        shot_tick(*this, frame);
        return;
    }

    if (!frame.widget_has_keyboard() && !buy_open && !exporting && !closing) shortcuts(*this, frame);

    PanelLayout& layout = frame.layout();
    layout.top_panel("top_bar", 20.0f, [&] { top_bar(*this, frame); });
    layout.side_panel("photo_strip", Side::Left, SidePanelOptions{190, 96, true}, [&] { photo_strip(*this, frame); });
    layout.side_panel("side_panel", Side::Right, SidePanelOptions{330, 96, true}, [&] { side_panel(*this, frame); });
    layout.central([&] { photo_view(*this, frame); });
    buy_window(*this, frame);
    if (closing) finishing_window(*this, frame);
    else export_window(*this, frame);

    const FrameInput& in = frame.input();
    record_undo_step(*this, now, in.any_button_down() || frame.widget_has_keyboard(),
                     in.button(MouseButton::Primary).double_clicked);
    shot_tick(*this, frame);
    if (any_unsaved(*this)) frame.request_repaint_after(1.0);
}

}  // namespace qm
