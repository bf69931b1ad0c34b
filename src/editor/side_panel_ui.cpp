// The editing column: the photo's message, exposure and white balance, the light list, the
// atmosphere of a group, and the maps sections with the mapping options.
#include "editor/side_panel_ui.h"
#include "workspace/photos.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "workspace/charges.h"
#include "editor/light_list.h"
#include "account/tokens.h"
#include "model/tree.h"
#include "editor/sliders_ui.h"
#include "platform/window/ui_layout.h"
#include "model/white_balance.h"

namespace qm {

namespace {

// Draws the editing column for the current photo and returns at most one request, which the caller
// carries out after the drawing. side_panel_body opens the scrolling area and edit_panel chooses
// the sections: exposure and white balance need the photo on screen, and the lights, atmosphere
// and map settings need its maps. Without maps the column offers to make them or to read the photo
// again. Sliders and checkboxes write directly to the photo, while anything that costs tokens or
// starts a job travels back as a SideRequest.
const char* kMapNames[5] = {"depth", "normals", "thickness", "material", "translucency"};
// Same order as kMapNames and the `remake` flags, since one index ties checkbox, label and
// requested name together. Translucency has to stay last: the checkbox loop stops at index 4 when
// the photo has no such map.
const char* kMapLabels[5] = {"Depth", "Direction", "Thickness", "Material", "Translucency"};

// Only adds an "s", so the noun must form its plural that way: "1 map", "0 maps", "3 maps".
std::string counted(std::size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The current photo and the one on screen are stored separately, so they are matched by path.
// edit_panel relies on this test before anything reads s.shown.
bool photo_is_shown(const Workspace& s, std::size_t photo) {
    return s.shown && s.shown->gpu && same_path(s.shown->path, s.photos[photo].paths.path);
}

// ---- photo: exposure and white balance

void photo_section(Workspace& s, const FrameInput& in, Edit& edit) {
    // Reads s.shown without a check, so call this only after photo_is_shown has returned true.
    const Meta& meta = s.shown->copy->meta;
    if (header_with_reset("Photo", edit.stops.has_value() || edit.white.has_value())) {
        edit.stops.reset();
        edit.white.reset();
    }
    float shown = edit.stops.value_or(0.0f);
    // The slider moves a copy, and stops is written only if the copy changed. Otherwise just
    // drawing the panel would turn "not set" into a stored 0 and bring up the header's reset.
    float v = shown;
    SliderOptions opt;
    opt.reset = 0.0f;
    opt.hover = meta.finished ? "In stops. Double-click for 0, as shot. The exported picture comes out this bright, and "
                                "anything pushed to pure white stays white. Clipping shows where."
                              : "In stops. Double-click for 0, as shot. The exported RAW opens with its Exposure slider "
                                "set to this, so you can still change it there.";
    slider_row(in, "exposure", "Exposure", v, SliderRange{kStopsMin, kStopsMax, Scale::Linear, 1e-6f, 1}, opt);
    if (!(v == shown)) edit.stops = stops_from_slider(v);

    // White balance.
    std::optional<std::array<float, 2>> as_shot;
    // A finished picture has no Kelvin value to start from, so its scale is relative with 0 as
    // shot. A RAW without a neutral leaves as_shot empty, which disables both sliders below.
    if (meta.finished)
        as_shot = std::array<float, 2>{0, 0};
    else if (meta.neutral) {
        auto w = as_shot_white(meta.cam_to_srgb, *meta.neutral);
        // Rounded to whole units like the slider values, so that returning to as shot compares
        // exactly equal further down: 5487.6 becomes 5488 in both places.
        as_shot = std::array<float, 2>{std::round(w[0]), std::round(w[1])};
    }
    ImGui::PushID("white");
    const bool finished = meta.finished;
    SliderRange temp = finished ? SliderRange{-100, 100, Scale::Linear, 1e-6f, 0} : SliderRange{2000, 20000, Scale::Log, 1e-6f, 0};
    float half = finished ? 100.0f : 150.0f;
    SliderRange tint{-half, half, Scale::Linear, 1e-6f, 0};
    // The 5500 and 0 only give the disabled sliders something to show when as shot is unknown.
    std::array<float, 2> defaults = as_shot.value_or(std::array<float, 2>{5500, 0});
    std::array<float, 2> start = edit.white.value_or(defaults);
    // NaN is caught first because clamp would let it through. Other values are rounded and then
    // held in range: for a RAW temperature 5432.6 becomes 5433 and 25000 becomes 20000.
    auto fix = [](float x, const SliderRange& sp) { return std::isnan(x) ? sp.min : std::clamp(std::round(x), sp.min, sp.max); };
    start = {fix(start[0], temp), fix(start[1], tint)};
    // Compared with the cleaned-up start and not with the stored pair, so rounding or clamping
    // alone never writes to the edit.
    std::array<float, 2> now = start;
    SliderOptions to;
    to.enabled = as_shot.has_value();
    to.reset = defaults[0];
    to.hover = "White balance: left is cooler, right is warmer. Double-click for as shot.\nChanges the whole photo, added "
               "light included.";
    slider_row(in, "temperature", finished ? "Temperature" : "Temperature (K)", now[0], temp, to);
    SliderOptions ti;
    ti.enabled = as_shot.has_value();
    ti.reset = defaults[1];
    ti.hover = "Left is greener, right is pinker. Double-click for as shot.";
    slider_row(in, "tint", "Tint", now[1], tint, ti);
    if (!(now[0] == start[0]) || !(now[1] == start[1])) {
        // Both values back at as shot removes the override instead of storing the same numbers.
        // With as shot at 5200 and 4, moving to 6000 stores {6000, 4}, and moving back to 5200
        // leaves nothing stored.
        if (now[0] == defaults[0] && now[1] == defaults[1])
            edit.white.reset();
        else
            edit.white = now;
    }
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::Separator();
}

// ---- atmosphere

bool air_is_default(const Air& a) { return air_eq(a, Air{}); }

// The effect's sliders from the table, top to bottom.
void air_sliders(const FrameInput& in, Air& air, AirEffect effect) {
    for (const AirControl& c : air_controls()) {
        if (c.effect != effect) continue;
        SliderOptions o;
        o.reset = air_default(c);
        o.hover = c.hover;
        // The label doubles as the slider's id, so labels must differ within one effect. Between
        // effects the section's id scope keeps them apart.
        slider_row(in, c.label, c.label, c.field(air), c.range, o);
    }
}

// focus_range holds the subject's distance and the far limit, in that order. When it is empty the
// dust section leaves out its focus slider, and a stored focus stays untouched.
void effect_sections(const FrameInput& in, Air& air, std::optional<std::pair<float, float>> focus_range) {
    auto section = [&](const char* scope, const char* label, const char* hover, bool& on, const std::function<void()>& sliders) {
        ImGui::PushID(scope);
        checkbox(label, &on);
        hover_text(hover);
        // Read after the checkbox, so the sliders appear in the frame of the click. Switching an
        // effect off only hides them and keeps their values for the next time.
        if (on) {
            ImGui::Indent();
            sliders();
            ImGui::Unindent();
        }
        ImGui::PopID();
    };
    section("mist", "Mist", "Soft banks of damp air, like early in the morning", air.mist.on,
            [&] { air_sliders(in, air, AirEffect::Mist); });
    section("smoke", "Smoke", "Curls and strands, like incense or a smoky room", air.smoke.on,
            [&] { air_sliders(in, air, AirEffect::Smoke); });
    section("dust", "Dust motes",
            "Specks floating in the light. Close to you they are big and soft, further away small.", air.dust.on, [&] {
                air_sliders(in, air, AirEffect::Dust);
                if (focus_range) {
                    auto [scene, far] = *focus_range;
                    float shown = air.dust.focus.value_or(scene);
                    float v = shown;
                    SliderOptions f;
                    bool to_subject = false;
                    f.hover = "Specks at this distance are sharp. Double-click for the distance of the subject.";
                    // Double-click reports through a flag instead of a reset value, because it has
                    // to remove the stored distance and not store a number. It is handled after
                    // the slider's own change, so it wins if both happen in one frame.
                    f.double_clicked = &to_subject;
                    // The upper end always leaves room beyond the subject: with far at 8 and the
                    // subject at 12 the slider runs to 13.2.
                    slider_row(in, "focus", "In focus at (m)", v,
                               SliderRange{0.1f, std::max(far, scene * 1.1f), Scale::Log, 1e-6f, 2}, f);
                    if (!(v == shown)) air.dust.focus = v;
                    // No stored distance: the focus follows the subject when the maps change.
                    if (to_subject) air.dust.focus.reset();
                }
            });
    section("rays", "Light rays",
            "God rays: beams fanning out from each light, as if it shines through leaves or a window.\nPeople and "
            "things in the way block them.",
            air.rays.on, [&] { air_sliders(in, air, AirEffect::Rays); });
}

// Walks depth first and appends to `out` without clearing it, so lights in nested groups count as
// part of the outer group. A node that is not a light is taken to be a group.
void collect_light_ids(const std::vector<Node>& items, std::vector<uint32_t>& out) {
    for (const Node& n : items) {
        if (n.is_light())
            out.push_back(n.id());
        else
            collect_light_ids(n.as_group()->items, out);
    }
}

void atmosphere_section(Workspace& s, std::size_t photo, const FrameInput& in,
                        std::optional<std::pair<float, float>> focus_range) {
    Edit& edit = s.photos[photo].edit;
    auto gid = shown_group(edit, photo, s.selected_light, s.selected_group);
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::Separator();
    ImGui::PushID("atmosphere");
    // With no group to show, the section explains itself and, if a light is selected, offers to
    // wrap that light in a new group.
    if (!gid) {
        strong_text("Atmosphere");
        dim_text("Mist, smoke, dust and light rays belong to a group of lights. Every light in the group shines through "
                 "them; other lights don't.");
        if (s.selected_light < edit.lights.size()) {
            const Light& l = edit.lights[s.selected_light];
            if (ImGui::Button(with_id("Put " + l.name + " in a new group", "put in group").c_str())) {
                // The id is copied so that nothing below depends on `l`, a reference into the list
                // of an edit that is about to be rearranged.
                uint32_t id = l.id;
                uint32_t g = add_group(edit);
                // The order matters: the new group first goes in front of the light, taking over
                // its place in the list, and only then does the light move inside. Once moved, the
                // light would no longer mark the old place.
                move_item(edit, g, DropPlace::Before, id);
                move_item(edit, id, DropPlace::Into, g);
                s.selected_group = GroupKey{photo, g};
            }
        }
        // Each early return pops the id pushed above, since ImGui's id stack must be balanced when
        // the window ends.
        ImGui::PopID();
        return;
    }
    Group* group = find_group(edit.tree, *gid);
    if (!group) {
        ImGui::PopID();
        return;
    }
    std::vector<uint32_t> ids;
    collect_light_ids(group->items, ids);
    // The result is indexed like edit.lights while the tree yields ids, so each id is looked up in
    // the list to find its index. One shining light is enough to end the search.
    auto shining = lights_shining(edit);
    bool any_shines = false;
    for (uint32_t id : ids) {
        for (std::size_t i = 0; i < edit.lights.size(); ++i)
            if (edit.lights[i].id == id) {
                any_shines = any_shines || shining[i];
                break;
            }
        if (any_shines) break;
    }
    // The nearest atmosphere in use, walking up (bounded, for trees written elsewhere).
    std::optional<std::string> ancestor;
    // Only a group with no effect switched on looks upward. If it sits in "Stage" inside "Hall"
    // and only Hall has mist on, the walk passes Stage and the hint names Hall.
    if (!group->air.any_on()) {
        std::optional<uint32_t> up = group_of(edit.tree, group->id);
        for (int guard = 0; up && guard < 256; ++guard) {
            const Group* g = find_group(edit.tree, *up);
            if (!g) break;
            if (g->air.any_on()) {
                ancestor = g->name;
                break;
            }
            up = group_of(edit.tree, g->id);
        }
    }

    // Header with Shuffle and Reset at the right end.
    ImGui::AlignTextToFramePadding();
    strong_text("Atmosphere");
    // Reset depends on the settings and Shuffle on an effect being on, so a group whose effects
    // are all off but whose sliders were moved still gets Reset.
    bool show_reset = !air_is_default(group->air);
    bool show_shuffle = group->air.any_on();
    if (show_reset || show_shuffle) {
        ImGui::SameLine();
        const ImGuiStyle& st = ImGui::GetStyle();
        // The width has to be known before the first button is placed. With texts of 44 and 34,
        // padding 4 and spacing 8 it is 52 + 42 + 8 = 102.
        float w = 0;
        if (show_shuffle) w += ImGui::CalcTextSize("Shuffle").x + st.FramePadding.x * 2;
        if (show_reset) w += ImGui::CalcTextSize("Reset").x + st.FramePadding.x * 2;
        if (show_reset && show_shuffle) w += st.ItemSpacing.x;
        ImGui::SetCursorPosX(right_aligned_x(w));
        bool reset = false;
        if (show_shuffle) {
            // Only the seed moves on; the sliders keep their values.
            if (ImGui::SmallButton("Shuffle")) group->air.seed += 1;
            hover_text("The same settings, with everything in the air in different places");
            if (show_reset) ImGui::SameLine();
        }
        if (show_reset && ImGui::SmallButton("Reset")) reset = true;
        // Replaces the whole Air, seed included, so earlier shuffles are undone as well.
        if (reset) group->air = Air{};
    }
    dim_text("For the lights in " + group->name + ". Click another group in the list to set its own.");
    if (ancestor) dim_text("Until this group has its own, its lights use the atmosphere of " + *ancestor + ".");
    if (group->air.any_on() && !any_shines)
        dim_text("Only shows where a light of this group shines through it. Add a light to the group or switch one on.");
    effect_sections(in, group->air, focus_range);
    ImGui::PopID();
}

// ---- maps

void map_adjust_row(const FrameInput& in, const char* label, Adjust& a) {
    // The label is the id scope too, which lets several maps each have a "Contrast" slider in the
    // same window.
    ImGui::PushID(label);
    // 0, 100 and 1 are the neutral values, written once in the test and once in the reset; the two
    // must agree or the reset button would never go away.
    if (header_with_reset(label, !(a.min == 0 && a.max == 100 && a.contrast == 1))) a = Adjust{0, 100, 1};
    range_slider(in, a);
    ImGui::SameLine();
    plain_text(range_label(a));
    SliderOptions c;
    c.reset = 1.0f;
    slider_row(in, "contrast", "Contrast", a.contrast, SliderRange{0.2f, 3, Scale::Linear, 1e-6f, 2}, c);
    ImGui::PopID();
}

// Index 0 is left/right and index 1 is up/down, in the labels, the tips and the stored flags
// alike.
void normals_flip(std::array<bool, 2>& flip) {
    const char* tips[2] = {
        "Use this if light lands on the wrong side of things. The AI sometimes mixes the two up.\nIn the Direction view, "
        "what faces right should look red and what faces left should look blue or green.",
        "Use this if light lands on the wrong side of things. The AI sometimes mixes the two up.\nIn the Direction view, "
        "what faces up should look green and what faces down should look purple."};
    const char* labels[2] = {"Flip left/right", "Flip up/down"};
    for (int k = 0; k < 2; ++k) {
        if (k) ImGui::SameLine();
        if (flip[k]) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        // The click is kept and applied at the end of the loop body. Changing flip[k] here would
        // make the pop below disagree with the push above and unbalance ImGui's colour stack.
        bool clicked = ImGui::SmallButton(labels[k]);
        if (flip[k]) ImGui::PopStyleColor();
        hover_text(tips[k]);
        if (clicked) flip[k] = !flip[k];
    }
}

// Settings are changed in place, but paid work is only described in the returned request. Neither
// the balance nor the job count changes here.
SideRequest maps_sections(Workspace& s, std::size_t photo, const FrameInput& in, AccountView& acc) {
    SideRequest request;
    PhotoEntry& p = s.photos[photo];
    Edit& edit = p.edit;
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::Separator();
    strong_text("Maps");
    map_adjust_row(in, "Depth", edit.depth);
    ImGui::Dummy(ImVec2(0, 4));
    strong_text("Direction");
    normals_flip(edit.flip);
    ImGui::Dummy(ImVec2(0, 4));
    map_adjust_row(in, "Thickness", edit.thickness);
    ImGui::Dummy(ImVec2(0, 4));
    const bool glow = acc.has_glow(photo);
    if (glow) {
        map_adjust_row(in, "Translucency", edit.translucency);
    } else if (p.jobs == 0) {
        // A free map left on the account makes the price 0, which selects the label here and the
        // kind of request after the click.
        uint32_t price = acc.me.free_translucency > 0 ? 0 : acc.cost(1);
        std::string label = price == 0 ? std::string("Add translucency map (free)")
                                       : "Add translucency map (" + tokens_text(price) + ")";
        bool clicked = ImGui::Button(label.c_str());
        hover_text("Lets light pass through glass, veils, curtains, leaves and petals, instead of treating them as "
                   "solid.\nMade by itself when the photo shows glass or sheer things. If it wasn't and you want it "
                   "anyway, add it here.");
        if (clicked) {
            // Refusal comes first. At price 0 the balance can't refuse, so only a missing sign-in
            // opens the buy window. A free map is requested only while the photo has no charge, as
            // apply_side_request checks again.
            if (auto refused = pay_refusal(acc.balance(), acc.signed_in, price)) request = *refused;
            else if (price > 0) request = side_request::Reserve{photo, 1, {"translucency"}, ""};
            else if (!p.charge) request = side_request::FreeTranslucency{photo};
        }
    }
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::Separator();
    strong_text("Try again");
    if (p.jobs > 0) {
        status_row(p.status);
    } else {
        dim_text("Pick the maps that look wrong.");
        for (int k = 0; k < 5; ++k) {
            // A translucency map that does not exist can't be made again, so its checkbox is left
            // out.
            if (k == 4 && !glow) break;
            if (k) ImGui::SameLine();
            // SameLine comes first so that the remaining width of this row is measured. A label 60
            // wide needs 90 left, otherwise the checkbox starts a new row.
            if (k && ImGui::GetContentRegionAvail().x < ImGui::CalcTextSize(kMapLabels[k]).x + 30) ImGui::NewLine();
            checkbox(kMapLabels[k], &p.remake[k]);
        }
        ImGui::InputTextMultiline("##note", &p.note, ImVec2(-1, ImGui::GetTextLineHeight() * 3 + 8));
        // The multi-line box has no hint text of its own, so one is painted over it while it is
        // empty and not being edited. The item queries refer to the box and must follow it
        // directly.
        if (p.note.empty() && !ImGui::IsItemActive()) {
            ImVec2 mn = ImGui::GetItemRectMin();
            // Clipped to the box, because the wrapped hint can be taller than its three lines in a
            // narrow column.
            ImGui::GetWindowDrawList()->PushClipRect(mn, ImGui::GetItemRectMax(), true);
            ImGui::GetWindowDrawList()->AddText(
                nullptr, 0, ImVec2(mn.x + 4, mn.y + 3), ImGui::GetColorU32(ImGuiCol_TextDisabled),
                "Optional: what's wrong? For example: the cardboard cutout of a person is flat and should not cast a 3D "
                "shadow.",
                nullptr, ImGui::GetItemRectSize().x - 8);
            ImGui::GetWindowDrawList()->PopClipRect();
        }
        std::vector<std::size_t> one{photo};
        denoise_menu(s, one);
        std::vector<std::string> chosen;
        // The names follow the table's order and not the order of ticking. Their count sets the
        // price, the label and whether the button is enabled.
        for (int k = 0; k < 5; ++k)
            if (p.remake[k]) chosen.push_back(kMapNames[k]);
        std::size_t n = chosen.size();
        uint32_t price = acc.cost(n);
        std::string label = n == 0 ? std::string("Make again")
                                   : "Make " + counted(n, "map") + " again (" + counted(price, "token") + ")";
        ImGui::BeginDisabled(n == 0);
        bool clicked = ImGui::Button(label.c_str());
        ImGui::EndDisabled();
        if (clicked && n > 0) {
            if (auto refused = pay_refusal(acc.balance(), acc.signed_in, price)) {
                request = *refused;
            } else {
                std::string note = p.note;
                // Trims a copy and leaves the note in the box as typed: " flat \n" has b = 1 and e
                // = 4, so four characters remain. An all-blank note finds nothing and becomes
                // empty; passing npos to substr would throw.
                auto b = note.find_first_not_of(" \t\r\n");
                auto e = note.find_last_not_of(" \t\r\n");
                note = b == std::string::npos ? std::string() : note.substr(b, e - b + 1);
                request = side_request::Reserve{photo, n, chosen, note};
            }
        }
        ImGui::Dummy(ImVec2(0, 12));
    }
    return request;
}

// Three states in order: a running job shows only its status, a prepared photo can have its maps
// made, and any other photo can only be read again.
SideRequest no_maps_section(Workspace& s, std::size_t photo, AccountView& acc) {
    PhotoEntry& p = s.photos[photo];
    if (p.jobs > 0) {
        status_row(p.status);
        return {};
    }
    if (acc.is_prepared(photo)) {
        plain_text("This photo needs its maps before you can light it.");
        ImGui::Dummy(ImVec2(0, 4));
        std::vector<std::size_t> one{photo};
        denoise_menu(s, one);
        ImGui::Dummy(ImVec2(0, 4));
        translucency_note();
        ImGui::Dummy(ImVec2(0, 4));
        // Each missing map adds 1, so a photo with depth and normals is priced for 2. Translucency
        // is not part of the count.
        std::size_t m = !p.maps.depth + !p.maps.normals + !p.maps.thickness + !p.maps.material;
        bool clicked = ImGui::Button(("Make maps (" + tokens_text(acc.cost(m)) + ")").c_str());
        hover_text("Sends a small copy of each photo to Google. You only pay for maps that arrive.");
        // The inner braces make a list holding this one index, not a list of that length.
        if (clicked) return side_request::MakeMaps{{photo}};
    } else {
        if (ImGui::Button("Try to read it again")) return side_request::Prepare{photo};
    }
    return {};
}

}  // namespace

void translucency_note() {
    dim_text("A translucency map is included when a photo shows glass or sheer things.");
    hover_text("Lets light pass through glass, veils, curtains, leaves and petals, instead of treating them as solid.\n"
               "If a photo didn't get one and you want it, you can add it afterwards for free.");
}

// Returns the mode clicked in this frame, or nothing, and has by then stored it in the listed
// photos. An empty list draws nothing.
std::optional<DenoiseMode> denoise_menu(Workspace& s, const std::vector<std::size_t>& photos) {
    std::optional<DenoiseMode> chosen;
    if (photos.empty()) return chosen;
    std::size_t on = 0;
    bool all_auto = true;
    for (std::size_t i : photos) {
        // Indexes past the list are skipped here and again when the choice is stored.
        if (i >= s.photos.size()) continue;
        on += denoise_on(s.photos[i]);
        all_auto = all_auto && s.photos[i].denoise == DenoiseMode::Auto;
    }
    const bool several = photos.size() > 1;
    ImGui::PushID("denoise");
    ImGui::BeginGroup();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 frame_min = ImGui::GetCursorScreenPos();
    ImGui::Indent(6);
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::TextUnformatted("Denoise");
    auto choice = [&](const char* label, bool selected, DenoiseMode mode, const char* hover) {
        ImVec2 sz = ImGui::CalcTextSize(label);
        // Given the text's own width, since a Selectable otherwise fills the row and leaves no
        // room for the next choice.
        if (ImGui::Selectable(label, selected, 0, ImVec2(sz.x, 0))) chosen = mode;
        if (hover) hover_text(hover);
    };
    if (!several) ImGui::SameLine();
    // With several photos Auto takes the mark when all are on Auto, and a mix such as two of three
    // on marks neither On nor Off. A single photo has no Auto entry, so On or Off shows what is in
    // effect even in Auto.
    choice("On", on == photos.size() && (!several || !all_auto), DenoiseMode::On, nullptr);
    ImGui::SameLine();
    choice("Off", on == 0 && (!several || !all_auto), DenoiseMode::Off, nullptr);
    if (several) {
        ImGui::SameLine();
        choice("Auto", all_auto, DenoiseMode::Auto, "On for noisy photos, off for clean ones");
        plain_text("On for " + std::to_string(on) + " of " + counted(photos.size(), "photo") + ".");
    } else {
        const PhotoEntry& p = s.photos[photos[0]];
        // Describes the photo, not the chosen mode: a noise value of 2 or more reads as noisy,
        // whatever is marked above.
        bool noisy = p.noise >= 2;
        plain_text(std::string("This photo looks ") + (noisy ? "noisy" : "clean") + ": " + (noisy ? "on" : "off") +
                   " suggested.");
    }
    {
        FontScope small(11.5f);
        dim_text("Applying denoise can help image mapping produce more accurate results. Your photo and export keep their grain.");
    }
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::Unindent(6);
    ImGui::EndGroup();
    // The frame is drawn last because the group's height is known only after EndGroup. The indent
    // has been taken back by then, so the available width is that of the whole column.
    ImVec2 frame_max(frame_min.x + ImGui::GetContentRegionAvail().x, ImGui::GetItemRectMax().y);
    dl->AddRect(frame_min, frame_max, ImGui::GetColorU32(ImGuiCol_Border), 3);
    ImGui::PopID();
    // Stored after everything is drawn, so the marks and the count above all show the state from
    // before the click.
    if (chosen)
        for (std::size_t i : photos)
            if (i < s.photos.size()) s.photos[i].denoise = *chosen;
    return chosen;
}

SideRequest edit_panel(Workspace& s, EditorMemory& mem, const FrameInput& in, AccountView& acc) {
    // No current photo, or an index past the list, draws nothing and asks for nothing.
    if (!s.current || *s.current >= s.photos.size()) return {};
    const std::size_t photo = *s.current;
    ImGui::Dummy(ImVec2(0, 6));
    PhotoEntry& p = s.photos[photo];
    for (const std::string& message : photo_messages(p)) {
        ImGui::PushStyleColor(ImGuiCol_Text, kProblemColor);
        // Wrap position 0 breaks long messages at the window's right edge.
        ImGui::PushTextWrapPos(0);
        ImGui::TextUnformatted(message.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::Separator();
    }
    const bool shown = photo_is_shown(s, photo);
    if (shown) photo_section(s, in, p.edit);
    // For the photo on screen the loaded working copy decides; for any other photo the account
    // view is asked.
    bool maps = shown ? !s.shown->copy->maps.empty() : acc.has_maps(photo);
    if (maps) {
        light_list(s, mem, in, photo);
        std::optional<std::pair<float, float>> focus;
        // The focus slider needs loaded maps for its far limit and a known subject distance. The
        // limit is the curve's distance at 0, at least 1, plus 10%: 10 gives 11. The light's
        // Distance slider uses the same formula.
        if (shown && !s.shown->copy->maps.empty() && acc.scene_distance)
            focus = std::pair<float, float>{*acc.scene_distance,
                                            std::max(curve_distance(*s.shown->copy, 0.0f), 1.0f) * 1.1f};
        atmosphere_section(s, photo, in, focus);
        return maps_sections(s, photo, in, acc);
    }
    return no_maps_section(s, photo, acc);
}

SideRequest side_panel_body(Workspace& s, EditorMemory& mem, const FrameInput& in, AccountView& acc) {
    // EndChild must follow whatever BeginChild returns, so the result is ignored and edit_panel's
    // early returns stay inside the pair.
    ImGui::BeginChild("side scroll", ImVec2(0, 0), false, 0);
    SideRequest request = edit_panel(s, mem, in, acc);
    ImGui::EndChild();
    return request;
}

}  // namespace qm
