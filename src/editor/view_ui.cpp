// The photo view drawn with ImGui: the lit photo fitted to the area, wheel zoom and pan, light
// handles, the aim arrow, the depth slider, placing from a preset and drawing line lights.
#include "editor/view_ui.h"
#include "workspace/photos.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>

#include "editor/light_list.h"
#include "model/tree.h"
#include "editor/sliders_ui.h"
#include "editor/view.h"
#include "platform/window/cursors.h"

namespace qm {

namespace {

// Wheel lines as points, so a notch zooms as much as a trackpad's scroll of that length.
constexpr float kPointsPerWheelLine = 50.0f;

// The height of the whole text sets the first line's y, so the block as a whole is centred too. A
// null `fonts`, or a null font from it, leaves the current font in use.
void centred_text(ImVec2 mn, ImVec2 sz, const std::string& text, const Fonts* fonts) {
    ImFont* font = fonts ? fonts->get(16) : nullptr;
    if (font) ImGui::PushFont(font);
    ImVec2 ts = ImGui::CalcTextSize(text.c_str());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Each line centred on its own.
    float y = mn.y + (sz.y - ts.y) / 2;
    std::size_t start = 0;
    // `<=` lets a line that ends exactly at the end of the text through, even an empty one, and
    // `end + 1` then stops the loop. With "a\nb" `start` goes 0, 2, 4. An empty line between two
    // breaks still moves y down.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        ImVec2 ls = ImGui::CalcTextSize(line.c_str());
        dl->AddText(ImVec2(mn.x + (sz.x - ls.x) / 2, y), IM_COL32(150, 150, 150, 255), line.c_str());
        y += ImGui::GetTextLineHeight();
        start = end + 1;
    }
    if (font) ImGui::PopFont();
}

std::string top_ancestor(const std::string& path) {
    // A root is its own parent, so the climb has to compare the two or it would never end. A
    // relative path stops at its first component.
    fs::path p(path);
    while (p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    return p.string();
}

// Handles the input and drawing of each light in one pass, so a dragged light is drawn where it
// lands in the same frame. Sets `handle_active` while a handle is held, which keeps the caller
// from panning the picture with the same drag.
void draw_handles(Workspace& s, const FrameInput& in, Edit& edit, const Placement& pl, bool handles, bool busy,
                  bool& handle_active) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    auto shining = lights_shining(edit);
    for (std::size_t j = 0; j < edit.lights.size(); ++j) {
        Light& l = edit.lights[j];
        Vec2 P = pl.to_screen(l.x, l.y);
        ImVec2 mn(P.x - kHandleBox / 2, P.y - kHandleBox / 2);
        bool hovered = false, dragged = false;
        // A light whose position is not a finite number gets no item and no drawing. It stays in
        // the list, and the indexes of the others do not shift.
        if (!std::isfinite(P.x) || !std::isfinite(P.y)) continue;
        // While a light is being placed or a line drawn, the handles are not ImGui items, so a
        // press on one reaches the view's own button beneath. Hovering is then worked out from the
        // box alone.
        if (busy) {
            hovered = in.pointer && Area{mn.x, mn.y, mn.x + kHandleBox, mn.y + kHandleBox}.contains(in.pointer->x, in.pointer->y);
        } else {
            ImGui::SetCursorScreenPos(mn);
            ImGui::PushID("handle");
            // Every handle has the same label "h", so the index is what makes its ID unique.
            // Without it ImGui would take all handles for one item.
            ImGui::PushID(static_cast<int>(j));
            ImGui::InvisibleButton("h", ImVec2(kHandleBox, kHandleBox));
            ImGui::SetItemAllowOverlap();
            ImGui::PopID();
            ImGui::PopID();
            hovered = ImGui::IsItemHovered();
            bool active = ImGui::IsItemActive();
            if (active) handle_active = true;
            // A drag selects the light as soon as it starts, without waiting for a click, so the
            // depth slider, drawn after the handles, already belongs to the light being moved.
            if (item_clicked(in) || (active && in.button(MouseButton::Primary).drag_started)) s.selected_light = j;
            dragged = active && in.button(MouseButton::Primary).dragging;
            if (dragged && in.pointer) {
                // The light's centre goes to the pointer itself. With the picture at K.x 100 and
                // 400 wide, a pointer at 700 gives 1.5, outside the picture but allowed; 1500
                // gives 3.5, which is clamped to 3 and puts the handle at 1300.
                Vec2 f = clamp_light_position(pl.to_fraction({in.pointer->x, in.pointer->y}));
                l.x = f.x;
                l.y = f.y;
                P = pl.to_screen(l.x, l.y);
            }
        }
        // With handles switched off the lights can still be selected and dragged; a faint ring
        // under the pointer is all that shows where they are.
        if (!handles) {
            if (hovered && !dragged) dl->AddCircle(ImVec2(P.x, P.y), 12, IM_COL32(150, 150, 150, 150), 0, 1);
            continue;
        }
        const bool sel = j == s.selected_light;
        auto c = light_screen_color(l, shining[j] && l.on);
        ImU32 color = IM_COL32(c[0], c[1], c[2], 255);
        // Path points are offsets from the light's position, so the line moves along with its
        // light. The selected light's old line is hidden while a new one is being drawn for it.
        if (!l.path.empty() && !(sel && s.drawing)) {
            std::vector<ImVec2> pts;
            for (const auto& q : l.path) {
                Vec2 v = pl.to_screen(l.x + q[0], l.y + q[1]);
                pts.emplace_back(v.x, v.y);
            }
            // The wider black line goes first and leaves a rim of 1.25 on both sides of the
            // coloured one, for either pair of widths.
            dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), IM_COL32(0, 0, 0, 255), 0, sel ? 5.5f : 4.5f);
            dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), color, 0, sel ? 3.0f : 2.0f);
        }
        if (sel)
            if (auto a = aim_arrow(P, l)) {
                ImU32 white = IM_COL32(255, 255, 255, 255);
                dl->AddLine(ImVec2(a->from.x, a->from.y), ImVec2(a->tip.x, a->tip.y), white, 2);
                dl->AddLine(ImVec2(a->tip.x, a->tip.y), ImVec2(a->head1.x, a->head1.y), white, 2);
                dl->AddLine(ImVec2(a->tip.x, a->tip.y), ImVec2(a->head2.x, a->head2.y), white, 2);
            }
        float r = sel ? 8.0f : 6.0f;
        dl->AddCircleFilled(ImVec2(P.x, P.y), r, color);
        dl->AddCircle(ImVec2(P.x, P.y), r, IM_COL32(0, 0, 0, 255), 0, 1.5f);
        dl->AddCircle(ImVec2(P.x, P.y), sel ? 12.0f : 9.0f, IM_COL32(255, 255, 255, 255), 0, sel ? 2.0f : 1.0f);
    }
}

// Needs `selected_light` to be a valid index, which the caller checks. Sets `active_out` while the
// slider is held, so that the drag does not pan as well.
void depth_slider(Workspace& s, const FrameInput& in, Edit& edit, const WorkingCopy& wc, const Placement& pl, ImVec2 amin,
                  ImVec2 amax, bool& active_out) {
    Light& l = edit.lights[s.selected_light];
    Vec2 P = pl.to_screen(l.x, l.y);
    // Written as a negated test so that a NaN position, for which every comparison is false, also
    // returns here.
    if (!(P.x >= amin.x && P.x <= amax.x && P.y >= amin.y && P.y <= amax.y)) return;
    float surface = distance_at(wc, l.x, l.y, edit.depth);
    DepthScale sc = depth_scale(curve_distance(wc, 1.0f), curve_distance(wc, 0.0f));
    DepthSliderLayout lay = depth_slider_layout(P, amax.x, amin.y, amax.y);
    Area sense = lay.sense();
    ImGui::SetCursorScreenPos(ImVec2(sense.x1, sense.y1));
    // The button is 24 by 146 around a track of 4 by 130, so the thin track is easy to hit and its
    // ends can be reached.
    ImGui::InvisibleButton("light depth", ImVec2(sense.x2 - sense.x1, sense.y2 - sense.y1));
    ImGui::SetItemAllowOverlap();
    bool active = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
    if (active) active_out = true;
    if (active && in.button(MouseButton::Primary).dragging && in.pointer) l.z = sc.value_at(lay.t_from_pointer(in.pointer->y));
    // Comes after the drag, so a double-click wins over it in the same frame. The light stops a
    // little in front of the surface: at 2.00 it goes to 1.85, while at 0.20 the result of 0.05 is
    // raised to 0.1.
    if (double_clicked_in(in, ImVec2(sense.x1, sense.y1), ImVec2(sense.x2, sense.y2))) l.z = std::max(surface - 0.15f, 0.1f);
    hover_text("Depth: up is further away, down is nearer.\nDouble-click to bring it to the surface (orange line).");

    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(sense.x1, sense.y1), ImVec2(sense.x2, sense.y2), IM_COL32(0, 0, 0, active || hovered ? 190 : 140), 8);
    Area tr = lay.track();
    dl->AddRectFilled(ImVec2(tr.x1, tr.y1), ImVec2(tr.x2, tr.y2), IM_COL32(150, 150, 150, 255), 2);
    // The band shows the light's extent in depth, half of the spread to each side. The near end is
    // held at 0.1: z 0.3 with spread 0.6 runs from 0.1 to 0.6. Greater depth means a smaller y,
    // hence the min and max.
    if (l.spread > 0) {
        float y1 = lay.y_of(sc, l.z + l.spread / 2), y2 = lay.y_of(sc, std::max(l.z - l.spread / 2, 0.1f));
        dl->AddRectFilled(ImVec2(lay.cx - 4, std::min(y1, y2)), ImVec2(lay.cx + 4, std::max(y1, y2)), IM_COL32(191, 143, 69, 191), 3);
    }
    float ys = lay.y_of(sc, surface);
    dl->AddLine(ImVec2(lay.cx - 8, ys), ImVec2(lay.cx + 8, ys), kOrange, 2);
    float yk = lay.y_of(sc, l.z);
    dl->AddCircleFilled(ImVec2(lay.cx, yk), 7, active || hovered ? IM_COL32(255, 255, 255, 255) : IM_COL32(220, 220, 220, 255));
    dl->AddCircle(ImVec2(lay.cx, yk), 7, IM_COL32(0, 0, 0, 255), 0, 1);
    char label[32];
    std::snprintf(label, sizeof label, "%.2f m", static_cast<double>(l.z));
    FontScope small(13.0f);
    ImVec2 ts = ImGui::CalcTextSize(label);
    // The label goes on the side away from the light. On the left its own width is taken off too:
    // with cx 200 and text 40 wide it runs from 144 to 184.
    float lx = lay.right ? lay.cx + 16 : lay.cx - 16 - ts.x;
    float ly = yk - ts.y / 2;
    dl->AddRectFilled(ImVec2(lx - 4, ly - 2), ImVec2(lx + ts.x + 4, ly + ts.y + 2), IM_COL32(0, 0, 0, 190), 4);
    dl->AddText(ImVec2(lx, ly), IM_COL32(255, 255, 255, 255), label);
}

// Needs `s.drawing` to hold a value. The points are moved out and the drawing reset first, so
// drawing mode ends whether or not the light takes the line. References into the old points are
// invalid afterwards.
void finish_drawing(Workspace& s, Edit& edit, const WorkingCopy& wc, const Placement& pl) {
    std::vector<std::array<float, 2>> pts = std::move(*s.drawing);
    s.drawing.reset();
    std::function<float(float, float)> dist = [&](float x, float y) { return distance_at(wc, x, y, edit.depth); };
    // The shown size gives the aspect, since zoom scales both sides alike. Without maps a null
    // pointer is passed instead of a distance lookup.
    finish_line(edit, s.selected_light, pts, pl.S.x / pl.S.y, wc.maps.empty() ? nullptr : &dist);
}

}  // namespace

// Runs one frame in a fixed order: the view's button, the render step, zoom, placement, picture,
// handles, slider, then drawing, panning or placing. The later steps depend on which item the
// earlier ones found active.
void photo_view_body(Workspace& s, const FrameInput& in, PhotoViewDeps& d) {
    ImVec2 amin = ImGui::GetCursorScreenPos();
    ImVec2 asz = ImGui::GetContentRegionAvail();
    // ImGui does not accept an item of zero size. Nothing has been pushed yet, so this return
    // needs no `end()`.
    if (asz.x < 1 || asz.y < 1) return;
    ImVec2 amax(amin.x + asz.x, amin.y + asz.y);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImGui::PushClipRect(amin, amax, true);
    // Submitted before the handles and the slider and open to overlap, so that they can take the
    // pointer from it. The flags below are read at once because ImGui's item queries refer to the
    // last item submitted.
    ImGui::InvisibleButton("photo view", asz);
    ImGui::SetItemAllowOverlap();
    const bool bg_hovered = ImGui::IsItemHovered();
    const bool bg_active = ImGui::IsItemActive();
    const bool bg_clicked = item_clicked(in);
    // The press that began on the view ended this frame, wherever the pointer is now.
    const bool bg_released = ImGui::IsItemDeactivated();
    dl->AddRectFilled(amin, amax, IM_COL32(24, 24, 24, 255));

    // Every return after the clip rectangle is pushed has to go through this. The handles and
    // slider move the cursor about; putting it back and adding a dummy makes the view count as one
    // item of its full size in the layout.
    auto end = [&] {
        ImGui::PopClipRect();
        ImGui::SetCursorScreenPos(amin);
        ImGui::Dummy(asz);
    };

    if (!s.current || *s.current >= s.photos.size()) {
        std::string text;
        if (!s.waiting_paths.empty())
            text = "Waiting for " + top_ancestor(s.waiting_paths.front()) +
                   "\n\nYour photos from last time open by themselves once it answers.";
        else if (s.restore_rx)
            text = "Opening your photos from last time\xE2\x80\xA6";
        else
            text = "Open some photos, or drop them here";
        centred_text(amin, asz, text, d.fonts);
        return end();
    }
    PhotoEntry& photo = s.photos[*s.current];
    // The loaded picture may still be that of another photo, so its path is compared before this
    // photo's edit is used with it.
    if (!(s.shown && s.shown->gpu && same_path(s.shown->path, photo.paths.path)) || !d.texture) {
        centred_text(amin, asz, photo.message.empty() ? "Opening\xE2\x80\xA6" : "This photo could not be opened", d.fonts);
        return end();
    }
    Edit& edit = photo.edit;
    const WorkingCopy& wc = *s.shown->copy;
    const bool maps = !wc.maps.empty();
    // Without maps the mode is always 1, and so neither handles nor the depth slider appear, as
    // they need mode 0 or 2.
    const uint32_t mode = maps ? s.view_mode : 1u;
    if (d.ask_view)
        if (auto seen = place_picture({amin.x, amin.y}, {asz.x, asz.y}, d.width, d.height, s.zoom, {s.pan[0], s.pan[1]})) {
            // The part of the picture inside the area, and the screen pixels it takes, for the
            // picture the next step makes.
            Vec2 f0 = seen->to_fraction({amin.x, amin.y}), f1 = seen->to_fraction({amax.x, amax.y});
            // For an area 800 wide starting at 0 and a picture 1600 wide at K.x -400, the visible
            // part is 0.25 to 0.75. That is 800 points, or 1600 pixels at a framebuffer scale of
            // 2.
            std::array<float, 4> visible = {std::max(f0.x, 0.0f), std::max(f0.y, 0.0f), std::min(f1.x, 1.0f),
                                            std::min(f1.y, 1.0f)};
            const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
            d.ask_view(visible, (visible[2] - visible[0]) * seen->S.x * std::max(scale.x, 1.0f),
                       (visible[3] - visible[1]) * seen->S.y * std::max(scale.y, 1.0f));
        }
    // A failed step asks for no further frame, but the texture fields are still refreshed.
    if (d.render) {
        Result<bool> more = d.render(mode);
        if (more.ok() && *more && d.repaint) d.repaint();
        if (d.picture) d.picture(d);
    }

    // Zoom by the wheel about the pointer.
    Vec2 pan{s.pan[0], s.pan[1]};
    Vec2 centre{amin.x + asz.x / 2, amin.y + asz.y / 2};
    float wheel = ImGui::GetIO().MouseWheel * kPointsPerWheelLine;
    if (bg_hovered && in.pointer && wheel != 0) zoom_about(s.zoom, pan, {in.pointer->x, in.pointer->y}, centre, wheel);
    // Not while drawing, where a double-click ends the line instead.
    if (bg_hovered && !s.drawing && in.button(MouseButton::Primary).double_clicked && bg_clicked) {
        s.zoom = 1;
        pan = {0, 0};
    }
    // Placed again because the zoom or pan may just have changed; everything drawn or hit below
    // uses this one placement.
    auto placed = place_picture({amin.x, amin.y}, {asz.x, asz.y}, d.width, d.height, s.zoom, pan);
    if (!placed) {
        // Too small an area for the picture: nothing to draw or edit this frame.
        s.pan = {pan.x, pan.y};
        return end();
    }
    const Placement& pl = *placed;
    if (d.ready) {
        // The texture is put where its own part of the photo belongs, so one made for an earlier
        // zoom or pan still lines up with the lights.
        Vec2 c0 = pl.to_screen(d.covers[0], d.covers[1]), c1 = pl.to_screen(d.covers[2], d.covers[3]);
        dl->AddImage(d.texture, ImVec2(c0.x, c0.y), ImVec2(c1.x, c1.y));
    }

    const bool busy = s.placing || s.drawing.has_value();
    // The flag keeps the crosshair during a drag, when the view's button is active and would
    // otherwise block the hover test.
    if (busy && in.pointer && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
        in.pointer->x >= amin.x && in.pointer->y >= amin.y && in.pointer->x < amax.x && in.pointer->y < amax.y)
        ImGui::SetMouseCursor(kCursorCrosshair);
    bool handle_active = false;
    if (mode == 0 || mode == 2) draw_handles(s, in, edit, pl, d.handles, busy, handle_active);
    bool slider_active = false;
    // The index is checked here, after the handles may have changed the selection, and covers an
    // empty list as well.
    if (d.handles && (mode == 0 || mode == 2) && !busy && s.selected_light < edit.lights.size())
        depth_slider(s, in, edit, wc, pl, amin, amax, slider_active);

    const ButtonState& b = in.button(MouseButton::Primary);
    if (s.drawing) {
        auto& pts = *s.drawing;
        if (bg_active && b.drag_started) {
            // Starts from where the button went down: by the time a press counts as a drag, the
            // pointer has already moved on.
            Vec2 f = pl.to_fraction({b.press_pos.x, b.press_pos.y});
            pts.push_back({f.x, f.y});
        }
        if (bg_active && b.dragging && in.pointer) {
            bool far = pts.empty();
            if (!far) {
                Vec2 last = pl.to_screen(pts.back()[0], pts.back()[1]);
                // The spacing is measured on screen, so zooming in allows finer lines: 3 points
                // are 0.005 of a picture 600 wide, but 0.0005 of one 6000 wide.
                far = std::hypot(last.x - in.pointer->x, last.y - in.pointer->y) > 3;
            }
            if (far) {
                Vec2 f = pl.to_fraction({in.pointer->x, in.pointer->y});
                pts.push_back({f.x, f.y});
            }
        }
        // A click adds a corner, so drags and clicks can be mixed in one line. The double-click
        // that finishes the line adds its point here first.
        if (bg_clicked && in.pointer) {
            Vec2 f = pl.to_fraction({in.pointer->x, in.pointer->y});
            pts.push_back({f.x, f.y});
        }
        // Lifting the button after a drag ends the line, but after a plain click it does not, so
        // that more corners can follow.
        bool drag_stopped = b.released && !b.clicked && bg_released;
        bool finish = drag_stopped || in.key_pressed(Key::Enter) || (bg_clicked && b.double_clicked);
        std::vector<ImVec2> screen;
        for (const auto& q : pts) {
            Vec2 v = pl.to_screen(q[0], q[1]);
            screen.emplace_back(v.x, v.y);
        }
        // A preview of the next segment up to the pointer; it goes into the screen copy alone and
        // never into the line itself.
        if (!b.dragging && !pts.empty() && bg_hovered && in.pointer) screen.push_back(*in.pointer);
        if (screen.size() >= 2) {
            dl->AddPolyline(screen.data(), static_cast<int>(screen.size()), IM_COL32(0, 0, 0, 255), 0, 5.5f);
            dl->AddPolyline(screen.data(), static_cast<int>(screen.size()), IM_COL32(255, 255, 255, 255), 0, 3.0f);
        }
        // Has to come last, since it resets the drawing that `pts` refers to.
        if (finish) finish_drawing(s, edit, wc, pl);
    } else if (bg_active && b.dragging && !handle_active && !slider_active) {
        // The picture was already placed for this frame, so the new pan shows from the next one.
        ImVec2 dlt = ImGui::GetIO().MouseDelta;
        pan.x += dlt.x;
        pan.y += dlt.y;
    }

    if (s.placing && bg_clicked && in.pointer) {
        const auto& list = presets();
        // An index past the end falls back to the last preset; the list must not be empty.
        const Preset& p = list[std::min(s.preset_index, list.size() - 1)];
        Vec2 f = clamp_light_position(pl.to_fraction({in.pointer->x, in.pointer->y}));
        // The new light becomes the selected one, and placing ends after a single light.
        s.selected_light = place_light(edit, p, f, distance_at(wc, f.x, f.y, edit.depth));
        s.placing = false;
    }
    // Wheel, double-click and drag all work on the local `pan`, so it is stored once they are
    // done.
    s.pan = {pan.x, pan.y};
    end();
}

}  // namespace qm
