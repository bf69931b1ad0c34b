// Test hooks with the window: the scripted input played into each frame and the screenshot taken
// once the application has been quiet for 4 seconds.
#include <algorithm>

#include "shell/app.h"
#include "platform/os/files.h"
#include "platform/picture/picture.h"
#include "workspace/export_queue.h"

namespace qm {

namespace {

Modifiers to_mods(const ScriptMods& m) {
    Modifiers out;
    out.alt = m.alt;
    out.ctrl = m.ctrl;
    out.shift = m.shift;
    out.mac_cmd = m.mac_cmd;
    out.command = m.command;
    return out;
}

// The toolkit event for a script step; none for a key name the toolkit does not know.
std::optional<InputEvent> to_event(const ScriptInput& in, RawInput& raw) {
    namespace si = script_input;
    if (auto* b = std::get_if<si::Button>(&in)) {
        PointerButton e;
        e.pos = ImVec2(b->pos[0], b->pos[1]);
        e.button = b->secondary ? MouseButton::Secondary : MouseButton::Primary;
        e.pressed = b->pressed;
        e.modifiers = to_mods(b->mods);
        return e;
    }
    if (auto* m = std::get_if<si::Move>(&in)) return PointerMoved{ImVec2(m->pos[0], m->pos[1])};
    if (auto* k = std::get_if<si::Key>(&in)) {
        Key key = key_from_name(k->name);
        if (key == Key::None) return std::nullopt;  // not a key of the toolkit: the step is skipped
        KeyPress e;
        e.key = key;
        e.pressed = true;
        e.repeat = false;
        e.modifiers = to_mods(k->mods);
        e.physical = false;
        return e;
    }
    if (auto* m = std::get_if<si::Modifiers>(&in)) return ModifiersChanged{to_mods(m->mods)};
    if (std::holds_alternative<si::Copy>(in)) return CopyCommand{};
    if (std::holds_alternative<si::Paste>(in)) return PasteCommand{};
    if (std::holds_alternative<si::Focus>(in)) {
        raw.focused = true;
        return WindowFocus{true};
    }
    if (auto* s = std::get_if<si::Scroll>(&in)) return MouseWheel{ImVec2(0, s->lines), Modifiers{}};
    if (auto* t = std::get_if<si::Text>(&in)) return TextInput{t->text};
    return std::nullopt;
}

// While a close waits nothing new may start: only what lets go of a press stays.
void keep_releases_only(RawInput& raw) {
    std::vector<InputEvent> events;
    std::vector<double> times;
    for (std::size_t i = 0; i < raw.events.size(); ++i) {
        const InputEvent& e = raw.events[i];
        const auto* b = std::get_if<PointerButton>(&e);
        const auto* k = std::get_if<KeyPress>(&e);
        bool keep = (b && !b->pressed) || (k && !k->pressed) || std::holds_alternative<ModifiersChanged>(e) ||
                    std::holds_alternative<WindowFocus>(e);
        if (!keep) continue;
        events.push_back(e);
        if (i < raw.event_times.size()) times.push_back(raw.event_times[i]);
    }
    raw.events = std::move(events);
    raw.event_times = std::move(times);
    raw.dropped_files.clear();
}

}  // namespace

void save_screenshot(const std::string& path, const CapturedImage& img) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".jpg" || ext == ".jpeg") {
        picture::Image pic{img.width, img.height, 4, img.rgba};
        if (std::optional<std::string> jpeg = picture::encode_jpeg(picture::to_rgb(std::move(pic)), 95))
            (void)files::write_all(path, *jpeg);
        return;
    }
    (void)write_png(path, img.width, img.height, img.rgba);
}

void AppState::raw_input_hook(RawInput& raw) {
    if (closing) {
        keep_releases_only(raw);
        return;
    }
    if (!raw.time) return;
    bool can_start = (shown && shown->gpu) || browser_shown();
    // A step played late (one a frame, frames may be slow) still happened when it was due.
    double due = *raw.time;
    if (!script.steps.empty()) due = std::min(due, script.started.value_or(*raw.time) + script.steps.front().at);
    std::optional<ScriptInput> in = next_script_input(script, *raw.time, can_start);
    if (!in) return;
    if (std::optional<InputEvent> e = to_event(*in, raw)) raw.add(std::move(*e), due);
}

void shot_tick(AppState& app, Frame& frame) {
    if (!app.shot_path) return;
    // An export keeps its own pace of frames.
    if (!app.exporting) frame.request_repaint();
    double now = frame.time();
    // A step still being sent in bands has not made its picture yet.
    const PhotoGpu* pg = app.shown_gpu();
    if (shot_busy(app) || app.shown_upload || (pg && step_half_sent(*pg))) {
        app.last_busy = now;
        return;
    }
    if (now - app.last_busy < 4.0 || app.shot_taken) return;
    if (app.export_once) {
        app.export_once = false;
        if (PhotoGpu* shown = app.shown_gpu(); shown && app.export_fresh)
            for (LightSlot& slot : shown->st.slots) {
                slot.light_key.reset();
                slot.air_key.reset();
            }
        export_current(app);
        return;
    }
    app.shot_taken = true;
    std::string path = *app.shot_path;
    WindowHandle handle = frame.handle();
    frame.screenshot([path, handle](const CapturedImage& img) {
        save_screenshot(path, img);
        handle.close();
    });
}

}  // namespace qm
