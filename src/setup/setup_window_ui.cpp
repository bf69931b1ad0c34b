// Drawing of the setup window, the question window and the update banner.
#include "setup/setup_window_ui.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "account/legal.h"
#include "model/paths.h"
#include "setup/desktop_entry.h"
#include "account/service.h"

namespace qm {

namespace {

const ImVec4 accent(255 / 255.0f, 190 / 255.0f, 92 / 255.0f, 1.0f);
const ImVec4 error_red(255 / 255.0f, 135 / 255.0f, 115 / 255.0f, 1.0f);
const ImVec4 white(1, 1, 1, 1);
const ImVec4 black(0, 0, 0, 1);
constexpr float column_width = 520;

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// Puts the next row of the given width in the middle of the window.
void centre(float width) {
    // A row wider than the content area starts at its left edge instead of at a negative offset.
    // With 600 available, a 180 wide button starts 210 in.
    float avail = ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x;
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMin().x + std::max(0.0f, (avail - width) * 0.5f));
}

// A text row, wrapped to the column and centred.
void centred_text(const std::string& text, const ImVec4* colour = nullptr, bool dim = false) {
    // Short text is centred by its own width. Text that measures more than 520 on one line gets
    // the full column and wraps inside it.
    float w = std::min(ImGui::CalcTextSize(text.c_str()).x, column_width);
    centre(w);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
    if (dim) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(text.c_str());
    if (colour || dim) ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
}

// A clickable text drawn like a web link, on the same baseline as the text beside it.
bool link(const char* label) {
    const ImVec4 blue(0.56f, 0.74f, 1.0f, 1.0f);
    ImGui::TextColored(blue, "%s", label);
    bool hovered = ImGui::IsItemHovered();
    if (hovered) {
        ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        // The underline runs along the bottom edge of the text's rectangle, and only while the
        // mouse is over it.
        ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y), b, ImGui::GetColorU32(blue));
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    return hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

}  // namespace

WindowOptions setup_window_options() {
    WindowOptions o;
    o.title = "Quillmoor Setup";
    o.inner_size = ImVec2(620, 420);
    o.resizable = false;  // the form is laid out for this size
    if (desktop::shot_mode()) {
        o.outer_position = std::make_pair(-30000, -30000);
        // The window must not take the keyboard focus from other programs while it is off the
        // screen.
        o.activate = false;
    }
    return o;
}

// Sets only the members that need the account and desktop code. The key, the program's path and
// the free space check keep the defaults from InstallDeps.
InstallDeps real_install_deps() {
    InstallDeps d;
    d.record_consent = [](const std::string& base) {
        // The agreement is saved only when the documents could be fetched, since it is built from
        // them. Neither failure reaches the install run.
        if (auto docs = fetch_config_docs(base)) (void)save_agreed(agreed_from_docs(*docs));
    };
    d.register_install = [](const fs::path& dir, const fs::path& exe) {
        desktop::create_shortcuts(exe);
        desktop::register_uninstall_entry(dir, exe);
    };
    d.shot_mode = [] { return desktop::shot_mode(); };
    return d;
}

namespace {

// Owns the setup state for as long as the window lives and passes each frame to
// update_setup_window.
class SetupWindowApp final : public App {
public:
    explicit SetupWindowApp(SetupApp s) : state_(std::move(s)) {}
    void update(Frame& frame) override { update_setup_window(state_, frame); }

private:
    SetupApp state_;
};

}  // namespace

std::unique_ptr<App> setup_window_app(CreationContext& cc, SetupApp app) {
    cc.options.prefer_dark = true;
    return std::make_unique<SetupWindowApp>(std::move(app));
}

std::unique_ptr<App> create_setup_app(CreationContext& cc, const std::string& server,
                                      const std::optional<fs::path>& installed) {
    // With an installed folder, new_setup_app has already started the install thread when the
    // window's app is made.
    return setup_window_app(cc, new_setup_app(server, installed, real_install_deps()));
}

Status run_setup(const std::function<SetupApp()>& make_app) {
    // make_app is called inside the creator, so an update's install thread does not start before
    // run_window asks for the app.
    Status s = run_window(setup_window_options(), [&](CreationContext& cc) { return setup_window_app(cc, make_app()); });
    if (install_runs_going() > 0) {
        // Parts are flushed before their markers, so what the run leaves is either whole and
        // marked or done again; its threads are not to meet the program's own ending.
        std::fflush(nullptr);
        // _Exit runs no destructors of static objects and no exit handlers, which the detached
        // install threads could otherwise meet half destroyed. It need not flush the C streams
        // either, hence the fflush before it.
        std::_Exit(s.ok() ? 0 : 1);
    }
    return s;
}

// Events are drained first, so the form drawn at the end shows the newest stage. A close request
// does not return early: the panel is still drawn in that frame.
void update_setup_window(SetupApp& app, Frame& frame) {
    SetupFrame f = drain_setup_events(app);
    if (f.launch) (void)launch_installed(*f.launch);  // a failure to start still closes the window
    if (f.close) frame.close();
    WindowHandle h = frame.handle();
    // The handle is captured by value because the install thread calls this long after the frame
    // object's call has ended.
    if (shot_mode_step(app, [h] { h.request_repaint(); }, app_data_dir())) frame.close();
    setup_panel(app, frame);
}

void setup_panel(SetupApp& app, Frame& frame) {
    frame.layout().central([&] {
        space(28);
        setup_form(app, frame);
    });
}

// Shows one of two layouts. While a run is in progress there is only text and a bar; otherwise
// there is the button, with the last failure above it and, for a fresh install, the folder and
// consent rows.
void setup_form(SetupApp& app, Frame& frame) {
    const Fonts& fonts = frame.fonts();
    if (ImFont* big = fonts.get(26.0f)) ImGui::PushFont(big);
    centred_text(setup_heading(app), &white);
    // Repeats the test made for the push, so that a missing font leaves ImGui's font stack
    // balanced.
    if (fonts.get(26.0f)) ImGui::PopFont();
    space(14);

    if (auto* p = std::get_if<setup_stage::Progress>(&app.stage)) {
        centred_text(progress_text(*p));
        space(8);
        centre(480);
        // The empty overlay text replaces the percentage that ImGui would write on the bar.
        ImGui::ProgressBar(progress_fraction(*p), ImVec2(480, 0), "");
        space(12);
        centred_text("You can keep using your computer. If the download stops, start this again and it carries on "
                     "where it was.",
                     nullptr, true);
        // Keeps frames coming while no event asks for one. A run started by new_setup_app has no
        // repaint callback, so this is what gets its events drained.
        frame.request_repaint_after(0.5);
        // Returning before the button means that a second run cannot be started from the form
        // while one is going.
        return;
    }

    if (auto* failed = std::get_if<setup_stage::Failed>(&app.stage)) {
        centred_text(failed->message, &error_red);
        space(10);
    }
    if (app.fresh) {
        centred_text("This downloads about 4 GB once and needs about 12 GB of free space while installing.");
        space(12);
        centred_text("Install into this folder", nullptr, true);
        centre(480);
        ImGui::SetNextItemWidth(480);
        // The "##" prefix gives the field an ID without a visible label. Edits go straight into
        // app.folder, which start_install checks on the click.
        ImGui::InputText("##folder", &app.folder);
        space(14);
        consent_checkbox(app.server, app.consent);
        centred_text("Making a photo's maps sends a reduced-size copy of it to our server and on to an outside AI "
                     "company that makes them.",
                     nullptr, true);
        licences_link();
        space(14);
    }

    const char* label = install_button_label(app);
    bool enabled = install_button_enabled(app);
    if (ImFont* f16 = fonts.get(16.0f)) ImGui::PushFont(f16);
    // Measured after the 16 point font is pushed, so the width fits the label as drawn. The button
    // is at least 180 wide, with 24 of padding for longer labels.
    ImVec2 size(std::max(180.0f, ImGui::CalcTextSize(label).x + 24), 38);
    centre(size.x);
    ImGui::PushStyleColor(ImGuiCol_Button, accent);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(1.0f, 0.8f, 0.45f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.9f, 0.68f, 0.32f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, black);
    ImGui::BeginDisabled(!enabled);
    bool clicked = ImGui::Button(label, size);
    ImGui::EndDisabled();
    // Must equal the number of colours pushed above: three for the button's states and one for its
    // text.
    ImGui::PopStyleColor(4);
    if (fonts.get(16.0f)) ImGui::PopFont();
    if (clicked && enabled) {
        WindowHandle h = frame.handle();
        start_install(app, [h] { h.request_repaint(); });
    }
}

// The row is built from separate items, so its width has to be added up beforehand to centre it. A
// change to a text, a gap or the indent must be made both in the sum and in the drawing.
void consent_checkbox(const std::string& server, bool& consent) {
    const char* box = "I am 18 or older. I have read and agree to the";
    float w = 20 + ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(box).x + 4 +
              ImGui::CalcTextSize("Terms of Use").x + 4 + ImGui::CalcTextSize("and the").x + 4 +
              ImGui::CalcTextSize("Privacy Policy").x;
    centre(w);
    ImGui::Dummy(ImVec2(20, 0));
    ImGui::SameLine(0, 0);
    // Makes each plain SameLine below leave a gap of 4, the same 4 that the width counts between
    // the parts.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, ImGui::GetStyle().ItemSpacing.y));
    checkbox(box, &consent);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    // The path is appended as plain text, so the server address is expected without a slash at its
    // end.
    if (link("Terms of Use")) open_url(server + "/terms");
    ImGui::SameLine();
    ImGui::TextUnformatted("and the");
    ImGui::SameLine();
    if (link("Privacy Policy")) open_url(server + "/privacy");
    ImGui::PopStyleVar();
}

void licences_link() {
    const char* label = "Licences of the software inside Quillmoor";
    // The 20 is the width of the empty item drawn before the link, the same indent as in the
    // consent row.
    centre(20 + ImGui::CalcTextSize(label).x);
    ImGui::Dummy(ImVec2(20, 0));
    ImGui::SameLine(0, 0);
    if (link(label)) open_third_party_notices();
}

bool ask_yes_no(const std::string& title, const std::string& text) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return false;
    struct Question final : public App {
        std::string text;
        // Points at the local variable in ask_yes_no, which stays alive because that function
        // waits in run_window.
        bool* answer;
        Question(std::string t, bool* a) : text(std::move(t)), answer(a) {}
        void update(Frame& f) override {
            f.layout().central([&] {
                space(8);
                ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x);
                ImGui::TextUnformatted(text.c_str());
                ImGui::PopTextWrapPos();
                space(12);
                if (ImGui::Button("Yes", ImVec2(90, 30))) {
                    *answer = true;
                    f.close();
                }
                ImGui::SameLine();
                if (ImGui::Button("No", ImVec2(90, 30))) f.close();
            });
        }
    };
    // Only the Yes button changes this, so closing the window in another way counts as No.
    bool answer = false;
    WindowOptions o;
    o.title = title;
    o.inner_size = ImVec2(460, 170);
    o.resizable = false;
    Status s = run_window(o, [&](CreationContext& cc) -> std::unique_ptr<App> {
        cc.options.prefer_dark = true;
        return std::make_unique<Question>(text, &answer);
    });
    return s.ok() && answer;
}

// Passes ask_yes_no in as the question, which leaves the desktop code without a need for the
// window toolkit.
void uninstall() { (void)desktop::uninstall_with(desktop::system_uninstall_deps(app_data_dir(), ask_yes_no)); }

// The colour is pushed only once there is a view to draw, so the early return leaves ImGui's style
// stack balanced.
bool draw_update_banner(const std::optional<UpdateNotice>& notice) {
    std::optional<BannerView> view = update_banner_view(notice);
    if (!view) return false;
    ImGui::PushStyleColor(ImGuiCol_Text, accent);
    bool clicked = ImGui::Button(view->label.c_str());
    ImGui::PopStyleColor();
    // The text goes through "%s" because it contains the version from the update list, where a
    // percent sign would otherwise be read as a format.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", view->hover.c_str());
    return clicked;
}

}  // namespace qm
