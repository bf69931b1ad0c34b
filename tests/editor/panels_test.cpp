// The editor's panels driven headless with injected input.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "model/tree.h"
#include "editor/aim.h"
#include "editor/sliders_ui.h"
#include "editor/panels_ui.h"
#include "editor/sliders.h"
#include "editor/view_ui.h"
#include "editor/side_panel_ui.h"
#include "model/presets.h"
#include "platform/window/cursors.h"
#include "platform/window/ui_layout.h"
#include "support/imgui_frames.h"

using namespace qm;
using namespace qm::testing;

namespace {

void in_window(const std::function<void()>& draw) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 600));
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    draw();
    ImGui::End();
}

// Plays pointer steps one frame each, 50 ms apart.
void play(HeadlessUi& ui, double& t, const std::vector<InputEvent>& steps, const std::function<void()>& draw) {
    for (const InputEvent& e : steps) {
        t += 0.05;
        ui.frame(t, {e}, [&] { in_window(draw); });
    }
    for (int i = 0; i < 3; ++i) {
        t += 0.05;
        ui.frame(t, {}, [&] { in_window(draw); });
    }
}

Light light(uint32_t id, const char* name) {
    Light l = default_light();
    l.id = id;
    l.name = name;
    return l;
}

// One photo whose list holds the lights A (1) and B (2) at the top level.
Workspace two_lights() {
    Workspace s;
    PhotoEntry p;
    p.edit.lights = {light(1, "A"), light(2, "B")};
    p.edit.tree = {Node::light(1), Node::light(2)};
    s.photos.push_back(p);
    return s;
}

// The list's rows follow its header row and the 28-point add-light button.
float first_row_top() { return 8 + ImGui::GetFrameHeight() + 4 + 28 + 4; }

}  // namespace

TEST(EditorUi, DoubleClickResetsOnTheTrackOnly) {
    HeadlessUi ui;
    double t = 0;
    float value = 42;
    SliderRange range{0, 100, Scale::Linear, 1e-6f, 0};
    SliderOptions opt;
    opt.reset = 20;
    auto draw = [&] { slider_row(ui.in(), "s", "Strength", value, range, opt); };
    ui.frame(t, {}, [&] { in_window(draw); });
    // The value field starts right of the 150-point track.
    float field_x = 8 + kTrackWidth + 20;
    play(ui, t, {move_to(field_x, 15), press(field_x, 15), release(field_x, 15), press(field_x, 15), release(field_x, 15)}, draw);
    EXPECT_EQ(value, 42);
    play(ui, t, {move_to(60, 15), press(60, 15), release(60, 15), press(60, 15), release(60, 15)}, draw);
    EXPECT_EQ(value, 20);
    // A single press on the track moves the value to the pointer instead.
    play(ui, t, {move_to(8 + 7 + 136 * 0.75f, 15), press(8 + 7 + 136 * 0.75f, 15), release(8 + 7 + 136 * 0.75f, 15)}, draw);
    EXPECT_NEAR(value, 75, 0.5);
}

TEST(EditorUi, DraggingARowOntoALightMakesAGroup) {
    HeadlessUi ui;
    double t = 0;
    Workspace s = two_lights();
    EditorMemory mem;
    auto draw = [&] { light_list(s, mem, ui.in(), 0); };
    ui.frame(t, {}, [&] { in_window(draw); });
    const float row0 = first_row_top();
    const float mid0 = row0 + 12, mid1 = row0 + 25 + 12;
    play(ui, t,
         {move_to(100, mid1), press(100, mid1), move_to(100, mid1 - 10), move_to(100, mid0 + 2), move_to(100, mid0),
          release(100, mid0)},
         draw);
    const Edit& e = s.photos[0].edit;
    ASSERT_EQ(e.tree.size(), 1u);
    const Group* g = e.tree[0].as_group();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->items.size(), 2u);
    EXPECT_EQ(g->items[0].id(), 1u);
    EXPECT_EQ(g->items[1].id(), 2u);
    EXPECT_EQ(s.renaming.id, g->id);
    EXPECT_NE(s.renaming.state, RenameState::Idle);  // its name box is open
    EXPECT_FALSE(s.list_drag.has_value());
}

TEST(EditorUi, ClickSelectsAndEscapeCancelsADrag) {
    HeadlessUi ui;
    double t = 0;
    Workspace s = two_lights();
    EditorMemory mem;
    auto draw = [&] { light_list(s, mem, ui.in(), 0); };
    ui.frame(t, {}, [&] { in_window(draw); });
    const float row0 = first_row_top();
    const float mid1 = row0 + 25 + 12;
    play(ui, t, {move_to(150, mid1), press(150, mid1), release(150, mid1)}, draw);
    EXPECT_EQ(s.selected_light, 1u);
    play(ui, t,
         {press(150, mid1), move_to(150, mid1 - 20), KeyPress{Key::Escape, true, false, {}, true}, move_to(150, row0 + 5),
          release(150, row0 + 5)},
         draw);
    EXPECT_EQ(s.photos[0].edit.tree.size(), 2u);  // nothing moved
    EXPECT_EQ(s.photos[0].edit.tree[1].id(), 2u);
}

namespace {

// A shown photo with maps and one selected light, for the view's tests.
struct ViewFixture {
    Workspace s;
    PhotoViewDeps deps;
    ViewFixture() {
        PhotoEntry p;
        p.paths.path = "/photos/a.jpg";
        p.edit.lights = {light(1, "A")};
        p.edit.tree = {Node::light(1)};
        s.photos.push_back(p);
        s.current = 0;
        ShownPhoto shown;
        shown.path = "/photos/a.jpg";
        shown.copy->map_w = shown.copy->map_h = 2;
        shown.copy->maps.assign(2 * 2 * 8, 0.5f);
        shown.copy->meta.depth_curve = {10.0f, 1.0f};
        shown.gpu = std::make_shared<ShownGpu>();
        s.shown = std::move(shown);
        deps.texture = reinterpret_cast<ImTextureID>(1);
        deps.width = deps.height = 100;
    }
};

}  // namespace

TEST(EditorUi, HandleDragMovesTheLightAndBackgroundDragPans) {
    HeadlessUi ui;
    double t = 0;
    ViewFixture v;
    Workspace& s = v.s;
    PhotoViewDeps& deps = v.deps;
    int renders = 0;
    deps.render = [&](uint32_t mode) -> Result<bool> {
        ++renders;
        EXPECT_EQ(mode, 0u);
        return false;
    };
    auto draw = [&] { photo_view_body(s, ui.in(), deps); };
    ui.frame(t, {}, [&] { in_window(draw); });
    // The 100 x 100 picture fits a 364-point square at (18, 118); the light sits at its centre.
    play(ui, t, {move_to(200, 300), press(200, 300), move_to(225, 300), move_to(250, 300), release(250, 300)}, draw);
    const Light& l = s.photos[0].edit.lights[0];
    EXPECT_NEAR(l.x, (250.0f - 18) / 364, 1e-4);
    EXPECT_NEAR(l.y, 0.5f, 1e-4);
    EXPECT_EQ(s.pan[0], 0.0f);
    play(ui, t, {move_to(50, 150), press(50, 150), move_to(60, 150), move_to(80, 150), release(80, 150)}, draw);
    EXPECT_EQ(s.pan[0], 30.0f);
    EXPECT_EQ(s.pan[1], 0.0f);
    EXPECT_NEAR(s.photos[0].edit.lights[0].x, (250.0f - 18) / 364, 1e-4);  // the light stayed
    EXPECT_GT(renders, 0);
}

namespace {

// Whether the last frame's draw data draws the texture.
bool draws_texture(ImTextureID id) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; data && n < data->CmdListsCount; ++n)
        for (const ImDrawCmd& c : data->CmdLists[n]->CmdBuffer)
            if (c.TextureId == id && c.ElemCount > 0) return true;
    return false;
}

}  // namespace

TEST(EditorUi, APictureTheRenderStepFinishesIsDrawnInThatFrame) {
    // The step that finishes the first picture (or the last one of a light) wants no more frames;
    // the picture it swapped in must be drawn at once, since no frame may follow until the user
    // moves the pointer. Each case: the step's answer, and what it leaves shown.
    struct Case {
        const char* what;
        bool more;
        uintptr_t before, after;  // the texture shown before and after the step (0: none ready)
    };
    const Case cases[] = {
        {"first picture, nothing more to do", false, 0, 7},
        {"last step of a light: the pictures change places", false, 3, 4},
        {"a step in the middle", true, 3, 4},
    };
    for (const Case& c : cases) {
        HeadlessUi ui;
        ViewFixture v;
        bool stepped = false;
        int repaints = 0;
        v.deps.render = [&](uint32_t) -> Result<bool> {
            stepped = true;
            return c.more;
        };
        v.deps.repaint = [&] { ++repaints; };
        v.deps.picture = [&](PhotoViewDeps& d) {
            const uintptr_t id = stepped ? c.after : c.before;
            d.ready = id != 0;
            d.texture = reinterpret_cast<ImTextureID>(id == 0 ? 9 : id);
        };
        v.deps.picture(v.deps);
        ui.frame(0, {}, [&] { in_window([&] { photo_view_body(v.s, ui.in(), v.deps); }); });
        EXPECT_TRUE(draws_texture(reinterpret_cast<ImTextureID>(c.after))) << c.what;
        if (c.before != 0) EXPECT_FALSE(draws_texture(reinterpret_cast<ImTextureID>(c.before))) << c.what;
        EXPECT_EQ(repaints, c.more ? 1 : 0) << c.what;
    }
}

TEST(EditorUi, NamesWithPercentAndHashesAreShownAsText) {
    // How much the list and the light's panel draw for a group holding one light, both with the
    // given name; a name read as a format or cut at "##" would draw a different amount (or crash).
    auto drawn = [](const char* name) {
        HeadlessUi ui;
        Workspace s;
        PhotoEntry p;
        Light l = light(1, name);
        l.kind = name;
        p.edit.lights = {l};
        Group g;
        g.id = 2;
        g.name = name;
        g.items = {Node::light(1)};
        p.edit.tree = {Node::group(g)};
        s.photos.push_back(p);
        EditorMemory mem;
        ui.frame(0, {}, [&] { in_window([&] { light_list(s, mem, ui.in(), 0); }); });
        return ImGui::GetDrawData()->TotalVtxCount;
    };
    // Each name against one of plain characters of the same length.
    const std::pair<const char*, const char*> names[] = {{"A##B", "A__B"}, {"5%s%n%%", "5_s_n__"}, {"###x", "____"}};
    for (const auto& [odd, plain] : names) EXPECT_EQ(drawn(odd), drawn(plain)) << odd;
}

TEST(EditorUi, PlacingAClickedPresetPutsTheLightThere) {
    HeadlessUi ui;
    double t = 0;
    Workspace s;
    PhotoEntry p;
    p.paths.path = "/photos/a.jpg";
    s.photos.push_back(p);
    s.current = 0;
    ShownPhoto shown;
    shown.path = "/photos/a.jpg";
    shown.gpu = std::make_shared<ShownGpu>();
    s.shown = std::move(shown);  // no maps: surface distance 3.0
    s.placing = true;
    s.preset_index = 1;
    PhotoViewDeps deps;
    deps.texture = reinterpret_cast<ImTextureID>(1);
    deps.width = deps.height = 100;
    auto draw = [&] { photo_view_body(s, ui.in(), deps); };
    ui.frame(t, {}, [&] { in_window(draw); });
    play(ui, t, {move_to(109, 209), press(109, 209), release(109, 209)}, draw);
    ASSERT_EQ(s.photos[0].edit.lights.size(), 1u);
    const Light& l = s.photos[0].edit.lights[0];
    EXPECT_NEAR(l.x, 0.25f, 1e-4);
    EXPECT_NEAR(l.y, 0.25f, 1e-4);
    EXPECT_EQ(l.kind, presets()[1].light.kind);
    EXPECT_FLOAT_EQ(l.z, std::max(3.0f - presets()[1].offset, 0.1f));
    EXPECT_FALSE(s.placing);
    EXPECT_EQ(s.selected_light, 0u);
}

namespace {

KeyPress key(Key k, bool down) { return KeyPress{k, down, false, {}, true}; }

// A double-click on light A's row whose four events reach the program in one slow frame, then
// `typed` while the box is still taking the focus, then `confirm`; every frame lasts 0.2 s.
std::string rename_a(const std::string& old_name, const std::vector<std::vector<InputEvent>>& after) {
    HeadlessUi ui;
    Workspace s = two_lights();
    s.photos[0].edit.lights[0].name = old_name;
    EditorMemory mem;
    auto draw = [&] { in_window([&] { light_list(s, mem, ui.in(), 0); }); };
    double t = 0;
    ui.frame(t, {}, draw);
    const float mid = first_row_top() + 12;
    ui.frame(t += 0.2, {move_to(150, mid), press(150, mid), release(150, mid), press(150, mid), release(150, mid)}, draw);
    while (ui.glue().has_carry()) ui.frame(t += 0.2, {}, draw);
    EXPECT_NE(s.renaming.state, RenameState::Idle) << "no name box opened";
    for (const auto& events : after) ui.frame(t += 0.2, events, draw);
    for (int i = 0; i < 6; ++i) ui.frame(t += 0.2, {}, draw);
    EXPECT_EQ(s.renaming.state, RenameState::Idle) << "the name box is still open";
    return s.photos[0].edit.lights[0].name;
}

}  // namespace

TEST(EditorUi, ARenameTypedAsTheBoxOpensIsKeptByEachWayOfClosingIt) {
    const std::vector<InputEvent> enter = {key(Key::Enter, true), key(Key::Enter, false)};
    const std::vector<InputEvent> click_elsewhere = {move_to(150, 500), press(150, 500), release(150, 500)};
    const std::vector<InputEvent> escape = {key(Key::Escape, true), key(Key::Escape, false)};
    // The text arrives in the first frame after the double-click, before the box has the focus.
    EXPECT_EQ(rename_a("Fire", {{TextInput{"abc"}}, enter}), "abc");
    EXPECT_EQ(rename_a("Fire", {{TextInput{"abc"}}, click_elsewhere}), "abc");
    EXPECT_EQ(rename_a("Fire", {{}, {}, {TextInput{"ab"}}, {TextInput{"c"}}, enter}), "abc");
    // Enter, or a click elsewhere, while the box is still taking the focus.
    EXPECT_EQ(rename_a("Fire", {{TextInput{"abc"}, key(Key::Enter, true)}, {key(Key::Enter, false)}}), "abc");
    // Esc gives the name back as it was, as the toolkit's box does.
    EXPECT_EQ(rename_a("Fire", {{TextInput{"abc"}}, {}, escape}), "Fire");
}

TEST(EditorUi, ANameWithCharactersAboveFffdIsKeptWhenNotEditedAndKeepsTheRestWhenEdited) {
    const std::string fire = "Fire \xF0\x9F\x94\xA5 \xD7\xA9";  // "Fire 🔥 ש"
    const std::vector<InputEvent> enter = {key(Key::Enter, true), key(Key::Enter, false)};
    const std::vector<InputEvent> click_elsewhere = {move_to(150, 500), press(150, 500), release(150, 500)};
    EXPECT_EQ(rename_a(fire, {{}, enter}), fire);
    EXPECT_EQ(rename_a(fire, {{}, click_elsewhere}), fire);
    // Typing at the end keeps every character before it.
    EXPECT_EQ(rename_a(fire, {{}, {}, {key(Key::End, true)}, {key(Key::End, false)}, {TextInput{"!"}}, enter}), fire + "!");
    EXPECT_EQ(rename_a(fire, {{}, {}, {key(Key::End, true)}, {key(Key::End, false)}, {key(Key::Backspace, true)},
                              {key(Key::Backspace, false)}, enter}),
              "Fire \xF0\x9F\x94\xA5 ");
}

TEST(EditorUi, AimDragTurnsFromThePressSoFortyPointsAreOneRadian) {
    // Straight moves of 40 points to the right, the first step below the drag threshold.
    const std::vector<std::vector<InputEvent>> drags = {
        {move_to(60, 80), press(60, 80), move_to(63, 80), move_to(70, 80), move_to(100, 80), release(100, 80)},
        {move_to(60, 80), press(60, 80), move_to(65, 80), move_to(100, 80), release(100, 80)},
        {move_to(60, 80), press(60, 80), move_to(62, 80), move_to(64, 80), move_to(67, 80), move_to(80, 80),
         move_to(93, 80), move_to(100, 80), release(100, 80)},
    };
    for (const auto& steps : drags) {
        HeadlessUi ui;
        double t = 0;
        EditorMemory mem;
        Light l = default_light();
        l.aim = {0, 0, 1};
        l.open = 50;
        const Vec3 start = l.aim;
        const Light reset = l;
        auto draw = [&] { aim_ball(mem, ui.in(), l, reset); };
        ui.frame(t, {}, [&] { in_window(draw); });
        play(ui, t, steps, draw);
        float dot = start[0] * l.aim[0] + start[1] * l.aim[1] + start[2] * l.aim[2];
        EXPECT_NEAR(std::acos(std::clamp(dot, -1.0f, 1.0f)), 1.0f, 1e-3) << steps.size() << " steps";
        EXPECT_GT(l.aim[0], 0);  // towards the drag
    }
}

TEST(EditorUi, PlacingAndDrawingShowACrosshairOverTheView) {
    struct Case {
        bool placing, drawing;
        ImGuiMouseCursor want;
    } cases[] = {{true, false, kCursorCrosshair}, {false, true, kCursorCrosshair}, {false, false, ImGuiMouseCursor_Arrow}};
    for (const Case& c : cases) {
        HeadlessUi ui;
        ViewFixture v;
        v.s.placing = c.placing;
        if (c.drawing) v.s.drawing.emplace();
        double t = 0;
        auto draw = [&] { photo_view_body(v.s, ui.in(), v.deps); };
        ui.frame(t, {}, [&] { in_window(draw); });
        ui.frame(t += 0.05, {move_to(50, 150)}, [&] { in_window(draw); });
        ui.frame(t += 0.05, {}, [&] { in_window(draw); });
        EXPECT_EQ(ImGui::GetMouseCursor(), c.want) << c.placing << c.drawing;
    }
}

TEST(EditorUi, ADrawnStrokeEndsOnReleaseEvenOutsideTheView) {
    // Released inside the view and out of it (past the window's right edge): the line is
    // finished onto the selected light either way.
    for (float end_x : {300.0f, 700.0f}) {
        HeadlessUi ui;
        ViewFixture v;
        v.s.drawing.emplace();
        double t = 0;
        auto draw = [&] { photo_view_body(v.s, ui.in(), v.deps); };
        ui.frame(t, {}, [&] { in_window(draw); });
        play(ui, t,
             {move_to(60, 200), press(60, 200), move_to(90, 210), move_to(150, 230), move_to(250, 250),
              move_to(end_x, 260), release(end_x, 260)},
             draw);
        EXPECT_FALSE(v.s.drawing.has_value()) << end_x;
        EXPECT_FALSE(v.s.photos[0].edit.lights[0].path.empty()) << end_x;
    }
}

TEST(EditorUi, AddLightMenuNamesStartTogetherAfterTheDot) {
    HeadlessUi ui;
    Workspace s = two_lights();
    EditorMemory mem;
    double t = 0;
    auto draw = [&] { light_list(s, mem, ui.in(), 0); };
    ui.frame(t, {}, [&] { in_window(draw); });
    const float button_y = 8 + ImGui::GetFrameHeight() + 4 + 14;
    play(ui, t, {move_to(200, button_y), press(200, button_y), release(200, button_y)}, draw);
    ImGuiWindow* menu = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if ((w->Flags & ImGuiWindowFlags_Popup) && w->Active) menu = w;
    ASSERT_NE(menu, nullptr) << "the menu did not open";
    // The left edge of each entry's text: the glyphs' corners, by row.
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    std::map<int, float> left;
    for (const ImDrawVert& v : menu->DrawList->VtxBuffer) {
        // Past the dot; the border's smooth lines use the font texture too.
        if ((v.uv.x == white.x && v.uv.y == white.y) || v.pos.x < menu->DC.CursorStartPos.x + 21) continue;
        float dy = v.pos.y - menu->DC.CursorStartPos.y;
        int row = static_cast<int>(std::floor(dy / (24 + ImGui::GetStyle().ItemSpacing.y)));
        if (dy < 0 || row >= static_cast<int>(presets().size())) continue;
        auto [it, fresh] = left.emplace(row, v.pos.x);
        if (!fresh) it->second = std::min(it->second, v.pos.x);
    }
    ASSERT_GE(left.size(), presets().size() - 1);
    const float space = ImGui::CalcTextSize("       ").x;
    for (const auto& [row, x] : left)
        EXPECT_NEAR(x, menu->DC.CursorStartPos.x + ImGui::GetStyle().FramePadding.x + space, 2.0f) << "entry " << row;
}

TEST(EditorUi, EveryLightSettingsLabelShowsWholeInTheColumn) {
    HeadlessUi ui(ImVec2(1000, 640));
    // With the program's own font, at its body size.
    Result<FontFiles> files = find_font_files();
    if (!files) GTEST_SKIP() << files.error();
    ASSERT_TRUE(load_fonts(ImGui::GetIO(), *files).ok());
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    Light l = default_light();
    l.kelvin = 12000;
    std::vector<std::pair<std::string, float>> cut;
    auto draw = [&] {
        // The side column at its default 330 points: 8 of padding each side and a scroll bar.
        cut.clear();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(330, 640));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
        ImGui::Begin("column", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysVerticalScrollbar);
        ImGui::PopStyleVar();
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
        for (bool drawn : {false, true})
            for (LightField f : {LightField::Open, LightField::Strength, LightField::Reach, LightField::Kelvin,
                                 LightField::Saturation, LightField::Haze, LightField::Shine, LightField::Size,
                                 LightField::Distance, LightField::Spread}) {
                LightSlider sl = light_slider(f, 11.0f, drawn);
                SliderOptions opt;
                if (f == LightField::Open) opt.suffix = "%";
                slider_row(ui.in(), sl.label, sl.label, light_field(l, f), sl.range, opt);
                if (ImGui::GetItemRectMax().x > right + 0.5f) cut.emplace_back(sl.label, ImGui::GetItemRectMax().x - right);
            }
        ImGui::End();
    };
    ui.frame(0, {}, draw);
    ui.frame(0.05, {}, draw);
    for (const auto& [label, over] : cut) ADD_FAILURE() << label << " is cut by " << over << " points";
}

namespace {

// The editing column of one shown photo with its maps and one light inside a group, drawn
// headless; items are found by their ImGui ids, the pointer sweeping the column until one is
// under it.
struct Column {
    HeadlessUi ui{ImVec2(400, 2400)};
    double t = 0;
    Workspace s;
    EditorMemory mem;
    Info me;
    AccountView acc{me};
    // The paid jobs and make-maps requests the column returned; the buy window's is carried out.
    std::vector<std::tuple<std::size_t, std::size_t, std::vector<std::string>>> reserved;
    std::vector<std::vector<std::size_t>> made;

    explicit Column(bool maps = true) {
        PhotoEntry p;
        p.paths.path = "/photos/a.jpg";
        p.edit.lights = {light(1, "A")};
        Group g;
        g.id = 2;
        g.name = "Group 1";
        g.items = {Node::light(1)};
        p.edit.tree = {Node::group(g)};
        p.files.prepared = true;
        s.photos.push_back(p);
        s.current = 0;
        s.selected_light = 5;  // no light's settings: a shorter column
        s.selected_group = GroupKey{0, 2};
        ShownPhoto shown;
        shown.path = "/photos/a.jpg";
        shown.copy->meta.finished = true;
        if (maps) {
            shown.copy->map_w = shown.copy->map_h = 2;
            shown.copy->maps.assign(2 * 2 * 8, 0.5f);
            shown.copy->meta.depth_curve = {10.0f, 1.0f};
        }
        shown.gpu = std::make_shared<ShownGpu>();
        s.shown = std::move(shown);
        me.tokens = 100;
        acc.signed_in = true;
        acc.cost = [](std::size_t n) { return static_cast<uint32_t>(n * 2); };
        acc.has_maps = [maps](std::size_t) { return maps; };
        acc.has_glow = [](std::size_t) { return false; };
        acc.is_prepared = [](std::size_t) { return true; };
        frame({});
    }
    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(330, 2400));
        ImGui::Begin("column", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        SideRequest request = side_panel_body(s, mem, ui.in(), acc);
        ImGui::End();
        if (auto* r = std::get_if<side_request::Reserve>(&request)) reserved.emplace_back(r->photo, r->n, r->only);
        if (auto* r = std::get_if<side_request::MakeMaps>(&request)) made.push_back(r->photos);
        if (std::holds_alternative<side_request::OpenBuy>(request))
            apply_side_request(s, request, SideAccount{me.tokens, me.free_translucency, acc.signed_in, acc.cost});
    }
    void frame(std::vector<InputEvent> events) {
        ui.frame(t += 0.05, std::move(events), [&] { draw(); });
    }
    // The id of a widget inside the column's scroll area, under the given id scopes.
    ImGuiID id(std::initializer_list<const char*> path) const {
        ImGuiWindow* scroll = nullptr;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            std::string name = w->Name;
            std::size_t at = name.find("/side scroll_");
            if (at != std::string::npos && name.find('/', at + 1) == std::string::npos) scroll = w;
        }
        if (!scroll) return 0;
        ImGuiID seed = scroll->ID;
        for (const char* p : path) seed = ImHashStr(p, 0, seed);
        return seed;
    }
    // Where the widget is: the first point of a sweep over the column that hovers it.
    std::optional<ImVec2> find(ImGuiID want) {
        for (float y = 4; y < 1200; y += 5)
            for (float x = 12; x < 325; x += 12) {
                frame({move_to(x, y)});
                if (ImGui::GetCurrentContext()->HoveredId == want) return ImVec2(x, y);
            }
        return std::nullopt;
    }
    bool shown(ImGuiID want) { return find(want).has_value(); }
    void click(ImVec2 p, int times = 1) {
        for (int i = 0; i < times; ++i) {
            frame({move_to(p.x, p.y)});
            frame({press(p.x, p.y)});
            frame({release(p.x, p.y)});
        }
        frame({});
        frame({});
    }
    Edit& edit() { return s.photos[0].edit; }
    Air& air() { return find_group(edit().tree, 2)->air; }
};

}  // namespace

TEST(EditorSidePanel, ExposureAndWhiteStoreNoneAtZeroAndAsShotAndStayClampedUntilMoved) {
    Column c;
    c.edit().stops = 2.0f;
    c.edit().white = std::array<float, 2>{250, -30};  // outside a finished picture's -100..100
    c.frame({});
    auto exposure = c.find(c.id({"exposure", "track"}));
    auto temperature = c.find(c.id({"white", "temperature", "track"}));
    ASSERT_TRUE(exposure && temperature);
    // Drawn clamped, but stored as it was until the user moves a slider.
    EXPECT_EQ(c.edit().white, (std::array<float, 2>{250, -30}));
    // A double-click sets exposure 0, which is stored as none.
    c.click(*exposure, 2);
    EXPECT_FALSE(c.edit().stops.has_value());
    // Back on the as-shot temperature with the tint still moved: stored, the temperature now
    // within the range.
    c.click(*temperature, 2);
    ASSERT_TRUE(c.edit().white.has_value());
    EXPECT_EQ(*c.edit().white, (std::array<float, 2>{0, -30}));
    // The tint back at as shot too: none.
    auto tint = c.find(c.id({"white", "tint", "track"}));
    ASSERT_TRUE(tint);
    c.click(*tint, 2);
    EXPECT_FALSE(c.edit().white.has_value());
}

TEST(EditorSidePanel, AtmosphereButtonsShowWithTheirEffectsAndShuffleOnlyMovesTheSeed) {
    Column c;
    const ImGuiID reset = c.id({"atmosphere", "Reset"}), shuffle = c.id({"atmosphere", "Shuffle"});
    const ImGuiID mist = c.id({"atmosphere", "mist", "Mist"});
    const ImGuiID mist_amount = c.id({"atmosphere", "mist", "Amount", "track"});
    EXPECT_FALSE(c.shown(reset));
    EXPECT_FALSE(c.shown(shuffle));
    EXPECT_FALSE(c.shown(mist_amount));
    auto box = c.find(mist);
    ASSERT_TRUE(box);
    c.click(*box);
    EXPECT_TRUE(c.air().mist.on);
    EXPECT_TRUE(c.shown(mist_amount));  // its sliders follow
    auto sh = c.find(shuffle);
    ASSERT_TRUE(sh);
    Air before = c.air();
    c.click(*sh);
    Air after = c.air();
    EXPECT_EQ(after.seed, before.seed + 1);
    after.seed = before.seed;
    EXPECT_TRUE(air_eq(after, before));
    auto rs = c.find(reset);
    ASSERT_TRUE(rs);
    c.click(*rs);
    EXPECT_TRUE(air_eq(c.air(), Air{}));
    EXPECT_FALSE(c.shown(reset));
    EXPECT_FALSE(c.shown(shuffle));
}

TEST(EditorSidePanel, MapsButtonsAskTheirPricesAndStartTheirJobs) {
    Column c;
    // "Make again" stays disabled with nothing picked; picking two maps prices them.
    const ImGuiID depth_box = c.id({"Depth"});
    const ImGuiID material_box = c.id({"Material"});
    auto d = c.find(depth_box), m = c.find(material_box);
    ASSERT_TRUE(d && m);
    c.click(*d);
    c.click(*m);
    EXPECT_EQ(c.s.photos[0].remake[0], true);
    EXPECT_EQ(c.s.photos[0].remake[3], true);
    auto again = c.find(c.id({"Make 2 maps again (4 tokens)"}));
    ASSERT_TRUE(again) << "no button with the price of two maps";
    c.click(*again);
    ASSERT_EQ(c.reserved.size(), 1u);
    EXPECT_EQ(std::get<1>(c.reserved[0]), 2u);
    EXPECT_EQ(std::get<2>(c.reserved[0]), (std::vector<std::string>{"depth", "material"}));
    // With the balance short, the buy window opens with the exact shortfall instead.
    c.reserved.clear();
    c.me.tokens = 1;
    c.click(*again);
    EXPECT_TRUE(c.reserved.empty());
    EXPECT_TRUE(c.s.buy_open);
    EXPECT_EQ(c.s.tokens_short, 3u);
}

TEST(EditorSidePanel, APhotoWithoutMapsOffersThemAtTheirPrice) {
    Column c(false);
    auto make = c.find(c.id({"Make maps (8 tokens)"}));
    ASSERT_TRUE(make) << "no button with the price of four maps";
    c.click(*make);
    EXPECT_EQ(c.made, (std::vector<std::vector<std::size_t>>{{0}}));
}
