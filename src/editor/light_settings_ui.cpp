// The selected light's settings and the aim ball, drawn with ImGui.
#include "workspace/photos.h"
#include "editor/panels_ui.h"
#include "platform/window/cursors.h"
#include "platform/window/ui_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>

#include "model/presets.h"
#include "model/tree.h"
#include "editor/aim.h"
#include "editor/sliders_ui.h"
#include "editor/sliders.h"

namespace qm {

namespace {

// Draws the settings of one selected light and writes each change straight into that light, so
// widgets further down already see it in the same frame. light_settings picks the light, makes one
// reset copy and hands both to the kind combo, the drawn-line buttons, the aim ball and the slider
// rows. Whether the light's path is empty decides which rows appear. Drawing mode lives in the
// workspace, while the aim ball keeps its drag origin, roll sign and painted picture in
// EditorMemory between frames.
const char* kRedrawTip =
    "Drag on the photo for a freehand line. Or click from point to point for straight bars, and press Enter or "
    "double-click at the end. Esc cancels.";

void kind_combo(Light& light) {
    ImGui::SetNextItemWidth(110);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, 400));
    // The custom-preview flag belongs to a separate enum in ImGui's internal header, hence the
    // cast. It goes with the null preview string: the box stays empty until the text is drawn into
    // it after the popup code.
    const ImGuiComboFlags flags = ImGuiComboFlags_HeightLargest | static_cast<ImGuiComboFlags>(ImGuiComboFlags_CustomPreview);
    bool open = ImGui::BeginCombo("##kind", nullptr, flags);
    hover_text("Change what kind of light this is. Sets all the sliders below.");
    if (open) {
        const auto& list = presets();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Preset& p = list[i];
            ImGui::PushID(static_cast<int>(i));
            // The mark goes by kind, not by name, so a light that carries another name still has
            // its preset highlighted.
            if (ImGui::Selectable(p.light.name.c_str(), p.light.kind == light.kind)) change_kind(light, p.light);
            hover_text(p.description);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    // The kind as plain text: a preview string would lose whatever follows "##".
    if (ImGui::BeginComboPreview()) {
        ImGui::TextUnformatted(light.kind.c_str());
        ImGui::EndComboPreview();
    }
}

// An engaged but empty point list is what switches drawing mode on, since drawn_line_controls
// tests the optional and not its size. The light's own path is left alone here.
void start_drawing(Workspace& s) {
    s.drawing = std::vector<std::array<float, 2>>{};
    s.placing = false;
    s.view_mode = 0;
}

void drawn_line_controls(Workspace& s, Light& light) {
    // Drawing is tested before the path, because a redraw starts while the old line is still on
    // the light.
    if (s.drawing) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        if (ImGui::Button("Drawing\xE2\x80\xA6 Enter to finish")) s.drawing.reset();
        ImGui::PopStyleColor();
        hover_text(kRedrawTip);
    } else if (!light.path.empty()) {
        ImGui::AlignTextToFramePadding();
        dim_text("Drawn line");
        hover_text("The line follows what is under it. Distance moves all of it nearer or further; Size is how thick it is.");
        ImGui::SameLine();
        if (ImGui::Button("Redraw")) start_drawing(s);
        hover_text(kRedrawTip);
        ImGui::SameLine();
        if (ImGui::Button("Back to orb")) light.path.clear();
    } else {
        if (ImGui::Button("Draw shape")) start_drawing(s);
        hover_text(std::string("Turn this light into a line you draw on the photo, like a neon tube or a strip of light.\n") +
                   kRedrawTip);
    }
}

void tint_picker(Light& light, const Light& reset) {
    // The picker edits a copy, so each channel passes through accept_typed together with the
    // light's present value before it is stored.
    float c[3] = {light.tint[0], light.tint[1], light.tint[2]};
    if (ImGui::ColorEdit3("##tint", c, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_Float))
        for (int k = 0; k < 3; ++k) light.tint[k] = accept_typed(c[k], light.tint[k]);
    ImGui::SameLine();
    ImGui::TextUnformatted("Color tint");
    bool differs = false;
    for (int k = 0; k < 3; ++k) differs = differs || !(light.tint[k] == reset.tint[k]);
    if (differs) {
        ImGui::SameLine();
        if (ImGui::SmallButton("Reset##tint")) light.tint = reset.tint;
    }
}

// The path is looked at on every call because label, range and hover text depend on it. `hi` goes
// into the range: Distance and Spread pass a limit taken from the photo's depth, the other fields
// pass 1 through the overload below.
void field_slider(const FrameInput& in, Light& light, LightField f, float reset, float hi) {
    bool drawn = !light.path.empty();
    LightSlider sl = light_slider(f, hi, drawn);
    SliderOptions opt;
    opt.reset = reset;
    opt.hover = light_slider_hover(f, light, drawn);
    opt.suffix = light_control(f).suffix;
    char id[8];
    // The id is built from the field's number, so the row keeps its identity in ImGui even if its
    // label changes between orb and line.
    std::snprintf(id, sizeof id, "f%d", static_cast<int>(f));
    slider_row(in, id, sl.label, light_field(light, f), sl.range, opt);
}

// A slider whose double-click gives back the field's value in `reset`.
void field_slider(const FrameInput& in, Light& light, LightField f, const Light& reset) {
    field_slider(in, light, f, reset.*light_control(f).member, 1);
}

}  // namespace

// `photo` must be a valid index, as it is not checked here. A selected_light at or past the end of
// the list draws nothing.
void light_settings(Workspace& s, EditorMemory& mem, const FrameInput& in, std::size_t photo) {
    Edit& edit = s.photos[photo].edit;
    if (s.selected_light >= edit.lights.size()) return;
    Light& light = edit.lights[s.selected_light];
    const Light reset = reset_light(light);
    // Read before the line buttons run, so pressing "Back to orb" brings the ball, Open and Spread
    // back on the next frame.
    const bool orb = light.path.empty();
    ImGui::PushID("light settings");
    ImGui::Separator();
    kind_combo(light);
    ImGui::Dummy(ImVec2(0, 4));
    drawn_line_controls(s, light);
    if (orb) {
        aim_ball(mem, in, light, reset);
        field_slider(in, light, LightField::Open, reset);
    }
    field_slider(in, light, LightField::Strength, reset);
    field_slider(in, light, LightField::Reach, reset);
    field_slider(in, light, LightField::Kelvin, reset);
    tint_picker(light, reset);
    field_slider(in, light, LightField::Saturation, reset);
    field_slider(in, light, LightField::Haze, reset);
    field_slider(in, light, LightField::Shine, reset);
    field_slider(in, light, LightField::Size, reset);
    checkbox("Cast shadows", &light.shadows);

    // Distances only with the photo's maps on screen, so nothing reads a missing depth curve.
    if (s.shown && s.shown->gpu && same_path(s.shown->path, s.photos[photo].paths.path) && !s.shown->copy->maps.empty()) {
        const WorkingCopy& wc = *s.shown->copy;
        float surface = distance_at(wc, light.x, light.y, edit.depth);
        // The sliders end 10% beyond the curve's distance at 0, and never below 1.1: a distance of
        // 8 gives 8.8, one of 0.4 gives 1.1.
        float hi = std::max(curve_distance(wc, 0.0f), 1.0f) * 1.1f;
        // Double-click puts the light 0.15 in front of the surface but no nearer than 0.1: a
        // surface at 2.0 gives 1.85, one at 0.2 gives 0.1. "Bring to surface" below uses the same
        // formula, so change both together.
        field_slider(in, light, LightField::Distance, std::max(surface - 0.15f, 0.1f), hi);
        if (orb) field_slider(in, light, LightField::Spread, 0.0f, hi);
        ImGui::AlignTextToFramePadding();
        dim_text(surface_text(surface, light.z));
        ImGui::SameLine();
        if (ImGui::Button("Bring to surface")) light.z = std::max(surface - 0.15f, 0.1f);
    }
    ImGui::PopID();
}

// Input is applied before the picture is checked and drawn, so the ball shows a drag in the same
// frame. The three direction buttons come after it and show on the next one.
void aim_ball(EditorMemory& mem, const FrameInput& in, Light& light, const Light& reset) {
    ImGui::PushID("aim");
    ImVec2 p = ImGui::GetCursorScreenPos();
    // The active, hover and tooltip checks below refer to ImGui's last item, so no other item may
    // be placed between this button and hover_text.
    ImGui::InvisibleButton("eye", ImVec2(aim_ball_points, aim_ball_points));
    const bool active = ImGui::IsItemActive();
    const ButtonState& b = in.button(MouseButton::Primary);
    if (active && b.drag_started) {
        // Taken once when the drag starts and kept, because the aim itself changes while the ball
        // turns.
        mem.roll_sign = aim_roll_sign(light.aim);
        // The travel below the drag threshold counts too: the turn starts at the press.
        mem.aim_from = b.press_pos;
    }
    if (active && b.dragging && in.pointer) {
        // Each frame applies only the motion since the last one: a press at x 100 followed by
        // pointers at 106 and 110 turns by 6, then by 4. With no stored origin the first step is
        // zero.
        ImVec2 from = mem.aim_from.value_or(*in.pointer);
        float dx = in.pointer->x - from.x, dy = in.pointer->y - from.y;
        mem.aim_from = *in.pointer;
        if (dx != 0 || dy != 0) aim_drag(light.aim, light.open, mem.roll_sign.value_or(1.0f), dx, dy);
    }
    if (double_clicked_in(in, p, ImVec2(p.x + aim_ball_points, p.y + aim_ball_points))) {
        light.open = reset.open;
        light.aim = reset.aim;
    }
    if (active)
        ImGui::SetMouseCursor(kCursorGrabbing);
    else if (ImGui::IsItemHovered())
        ImGui::SetMouseCursor(kCursorGrab);
    hover_text("Drag to point the light. Keep dragging to roll it toward you or into the photo.\nDouble-click to reset.");

    auto c = light_screen_color(light, light.on);
    uint32_t packed = c[0] | (c[1] << 8) | (c[2] << 16);
    // The picture is painted again only when aim, opening or colour differs from what it was
    // painted with. If an upload returns nothing, the missing texture keeps this true and the next
    // frame tries again.
    bool stale = !mem.ball.texture || mem.ball.aim != light.aim || !(mem.ball.open == light.open) || mem.ball.color != packed;
    if (stale && mem.textures) {
        auto px = aim_ball_picture(light.aim, light.open, c);
        if (mem.ball.texture)
            mem.textures->update(*mem.ball.texture, aim_ball_pixels, aim_ball_pixels, px);
        else
            mem.ball.texture = mem.textures->upload(aim_ball_pixels, aim_ball_pixels, px);
        mem.ball.aim = light.aim;
        mem.ball.open = light.open;
        mem.ball.color = packed;
    }
    if (mem.ball.texture)
        ImGui::GetWindowDrawList()->AddImage(*mem.ball.texture, ImVec2(std::round(p.x), std::round(p.y)),
                                             ImVec2(std::round(p.x + aim_ball_points), std::round(p.y + aim_ball_points)));

    // The words and the three one-click directions.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Points");
    ImGui::SameLine();
    std::string words = light.open >= 100 ? std::string("Every way") : aim_words(light.aim);
    ImGui::TextUnformatted(words.c_str());
    // The three directions follow on the same row when they fit, else on the next.
    const ImGuiStyle& st = ImGui::GetStyle();
    // Room for the gap of 4, two spacings between three buttons, and two paddings per button. With
    // spacing 8, padding 4 and texts of 30, 90 and 70 that is 4 + 16 + 24 + 190 = 234.
    float need = 4 + st.ItemSpacing.x * 2 + st.FramePadding.x * 6 + ImGui::CalcTextSize("Down").x +
                 ImGui::CalcTextSize("Into the photo").x + ImGui::CalcTextSize("Toward you").x;
    ImGui::SameLine(0, 4);
    // SameLine has to come first so that the width measured is what remains of this row; NewLine
    // then takes it back.
    if (ImGui::GetContentRegionAvail().x < need) ImGui::NewLine();
    // In these directions y points down and z points into the photo.
    if (ImGui::SmallButton("Down")) aim_button(light.aim, light.open, {0, 1, 0});
    ImGui::SameLine();
    if (ImGui::SmallButton("Into the photo")) aim_button(light.aim, light.open, {0, 0, 1});
    ImGui::SameLine();
    if (ImGui::SmallButton("Toward you")) aim_button(light.aim, light.open, {0, 0, -1});
    ImGui::PopID();
}

}  // namespace qm
