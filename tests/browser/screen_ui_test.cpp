// The browser's drawing driven headless with injected input: clicks select, double-clicks open,
// keys choose, the large view opens and closes, and the grid asks for what it shows.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include "browser/screen.h"
#include "browser/grid.h"
#include "browser/screen_ui.h"
#include "support/imgui_frames.h"

namespace qm {
namespace {

using testing::move_to;
using testing::press;
using testing::release;

class FakeTextures final : public TextureHost {
public:
    uint64_t next = 1;
    int released = 0;
    BrowserTexture create(const picture::Image& img) override { return {next++, img.width, img.height}; }
    void release(const BrowserTexture&) override { ++released; }
};

const ImVec2 kWindow(1600, 1000);

struct Browser {
    testing::HeadlessUi ui{kWindow};
    PanelLayout layout;
    std::shared_ptr<FakeTextures> textures = std::make_shared<FakeTextures>();
    std::unique_ptr<BrowserState> s;
    BrowserView view;
    double t = 1.0;

    explicit Browser(size_t photos, std::vector<std::string> folders = {}) {
        BrowserDeps deps;
        deps.textures = textures;
        deps.start_workers = false;
        deps.save = false;
        s = new_browser(std::move(deps), Settings{}, false);
        s->shown = true;
        s->settings.folder = "/photos";
        for (const std::string& f : folders) s->folders.push_back(Place{f, fs::path("/photos") / f});
        for (size_t i = 0; i < photos; ++i) {
            BrowserItem it;
            it.name = "p" + std::to_string(i) + ".jpg";
            it.path = fs::path("/photos") / it.name;
            s->by_path[path_key(it.path)] = i;
            s->items.push_back(std::move(it));
            s->visible.push_back(i);
        }
    }

    std::optional<std::vector<fs::path>> frame(std::vector<InputEvent> events = {}, bool photos_open = false) {
        std::optional<std::vector<fs::path>> out;
        t += 0.05;
        ui.frame(t, std::move(events), [&] {
            layout.begin_frame(kWindow);
            BrowserFrame f{ui.in(), layout, nullptr, {}};
            out = browser_ui(*s, view, f, photos_open);
        });
        return out;
    }

    // The grid's content origin and layout as the last frame drew them.
    ImVec2 origin() const {
        ImGuiWindow* w = ImGui::FindWindowByName("##central");
        return w ? w->ContentRegionRect.Min : ImVec2(0, 0);
    }
    GridLayout grid() const {
        ImGuiWindow* w = ImGui::FindWindowByName("##central");
        return grid_layout(w ? w->ContentRegionRect.GetWidth() : 0, s->settings.size, s->visible.size(),
                           s->folders.size());
    }
    ImVec2 cell_centre(size_t i) const {
        Rect r = photo_cell_rect(grid(), i);
        return ImVec2(origin().x + (r.x0 + r.x1) / 2, origin().y + (r.y0 + r.y1) / 2);
    }
    ImVec2 tile_centre(size_t k) const {
        Rect r = folder_tile_rect(grid(), k);
        return ImVec2(origin().x + (r.x0 + r.x1) / 2, origin().y + (r.y0 + r.y1) / 2);
    }

    // A click as separate frames (a press and release in one frame would wait for the next).
    std::optional<std::vector<fs::path>> click(ImVec2 p, Modifiers mods = {}) {
        frame({move_to(p.x, p.y)});
        frame({PointerButton{p, MouseButton::Primary, true, mods}});
        return frame({PointerButton{p, MouseButton::Primary, false, mods}});
    }
    std::optional<std::vector<fs::path>> key(Key k, bool photos_open = false) {
        auto out = frame({KeyPress{k, true, false, {}, false}}, photos_open);
        frame({}, photos_open);  // the scripted press is let go
        return out;
    }
    std::vector<size_t> selected() const {
        std::vector<size_t> out;
        for (size_t i = 0; i < s->items.size(); ++i)
            if (s->items[i].selected) out.push_back(i);
        return out;
    }
};

TEST(BrowserUiGrid, ClickSelectsOnlyThatPhotoAndAsksForItsLargeView) {
    Browser b(6);
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    b.s->items[0].selected = true;
    b.click(b.cell_centre(2));
    EXPECT_EQ(b.selected(), std::vector<size_t>{2});
    EXPECT_EQ(b.s->focused, b.s->items[2].path);
    std::lock_guard<std::mutex> lock(b.s->jobs->m);
    EXPECT_EQ(b.s->jobs->large_view, b.s->items[2].path);
}

TEST(BrowserUiGrid, CtrlClickTogglesAndShiftClickSelectsTheRange) {
    Browser b(6);
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    b.click(b.cell_centre(1));
    Modifiers ctrl;
    ctrl.ctrl = ctrl.command = true;
    b.frame({ModifiersChanged{ctrl}});
    b.click(b.cell_centre(3), ctrl);
    EXPECT_EQ(b.selected(), (std::vector<size_t>{1, 3}));
    b.frame({ModifiersChanged{Modifiers{}}});
    Modifiers shift;
    shift.shift = true;
    b.frame({ModifiersChanged{shift}});
    b.click(b.cell_centre(5), shift);  // the anchor is 3, where the toggle was
    EXPECT_EQ(b.selected(), (std::vector<size_t>{3, 4, 5}));
}

TEST(BrowserUiGrid, DoubleClickOpensThatPhotoOnly) {
    Browser b(6);
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    b.s->items[4].selected = true;
    ImVec2 p = b.cell_centre(1);
    EXPECT_FALSE(b.click(p));
    std::optional<std::vector<fs::path>> chosen = b.click(p);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::vector<fs::path>{b.s->items[1].path});
    EXPECT_FALSE(b.s->shown);
}

TEST(BrowserUiGrid, DoubleClickOnAnUnsupportedRawFileOnlySelectsIt) {
    Browser b(3);
    b.s->items[1].path = "/photos/p1.nef";
    b.s->by_path.clear();
    for (size_t i = 0; i < 3; ++i) b.s->by_path[path_key(b.s->items[i].path)] = i;
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    b.click(b.cell_centre(1));
    EXPECT_FALSE(b.click(b.cell_centre(1)));
    EXPECT_TRUE(b.s->shown);
    EXPECT_EQ(b.selected(), std::vector<size_t>{1});
    EXPECT_TRUE(std::holds_alternative<thumb::NoPreview>(b.s->items[1].texture));
}

TEST(BrowserUiGrid, FolderTileClickFocusesItAndDoubleClickEntersIt) {
    Browser b(2, {"Holiday", "Work"});
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    b.s->items[0].selected = true;
    b.click(b.tile_centre(1));
    EXPECT_EQ(b.s->focused_folder, fs::path("/photos/Work"));
    EXPECT_TRUE(b.selected().empty());
    b.click(b.tile_centre(1));
    EXPECT_EQ(fs::path(b.s->settings.folder), fs::path("/photos/Work"));
}

TEST(BrowserUiKeys, HomeShiftRightEnterChoosesBothInShownOrder) {
    Browser b(5);
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    b.key(Key::Home);
    Modifiers shift;
    shift.shift = true;
    b.frame({ModifiersChanged{shift}});
    b.key(Key::ArrowRight);
    b.frame({ModifiersChanged{Modifiers{}}});
    std::optional<std::vector<fs::path>> chosen = b.key(Key::Enter);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (std::vector<fs::path>{b.s->items[0].path, b.s->items[1].path}));
    EXPECT_FALSE(b.s->shown);
    ASSERT_FALSE(b.s->settings.recent.empty());
    EXPECT_EQ(fs::path(b.s->settings.recent.front()), fs::path("/photos"));
}

TEST(BrowserUiKeys, EnterWithNothingSelectedKeepsTheBrowser) {
    Browser b(3);
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    EXPECT_FALSE(b.key(Key::Enter));
    EXPECT_TRUE(b.s->shown);
}

TEST(BrowserUiKeys, DownMovesByTheColumnsTheGridLaidOut) {
    Browser b(12);
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    size_t c = b.grid().columns;
    ASSERT_GT(c, 1u);
    EXPECT_EQ(b.view.photo_columns, c);
    b.key(Key::Home);
    b.key(Key::ArrowDown);
    EXPECT_EQ(b.s->focused, b.s->items[c].path);
}

TEST(BrowserUiKeys, EscapeGoesBackOnlyWhenAPhotoIsOpen) {
    Browser b(2);
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    b.key(Key::Escape, false);
    EXPECT_TRUE(b.s->shown);
    b.key(Key::Escape, true);
    EXPECT_FALSE(b.s->shown);
}

TEST(BrowserUiLargeView, SpaceOpensItAndAClickAnywhereClosesIt) {
    Browser b(4);
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    b.key(Key::Space);
    EXPECT_FALSE(b.s->large_open);  // nothing focused
    b.click(b.cell_centre(2));
    b.key(Key::Space);
    EXPECT_TRUE(b.s->large_open);
    // While it is open Right moves by one photo and the view stays.
    b.key(Key::ArrowRight);
    EXPECT_EQ(b.s->focused, b.s->items[3].path);
    EXPECT_TRUE(b.s->large_open);
    b.click(b.cell_centre(0));
    EXPECT_FALSE(b.s->large_open);
    b.key(Key::Space);
    b.key(Key::Space);
    EXPECT_FALSE(b.s->large_open);
}

TEST(BrowserUiGrid, QueuesTheCellsOnScreenFirstAndShowsArrivedThumbnails) {
    Browser b(200);
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(b.s->jobs->m);
        queued = b.s->jobs->thumb_queue.size();
        ASSERT_GT(queued, 0u);
        EXPECT_EQ(b.s->jobs->thumb_queue.front().path, b.s->items[0].path);
    }
    EXPECT_LT(queued, 200u);  // only what is on screen and two rows around it
    EXPECT_TRUE(std::holds_alternative<thumb::Queued>(b.s->items[0].texture));
    EXPECT_TRUE(std::holds_alternative<thumb::NotRequested>(b.s->items[199].texture));

    PhotoFile job;
    {
        std::lock_guard<std::mutex> lock(b.s->jobs->m);  // a worker takes the first job
        job = b.s->jobs->thumb_queue.front();
        b.s->jobs->thumb_queue.pop_front();
    }
    b.s->events_tx.send(ev::Thumbnail{job, picture::Image{40, 30, 4, std::vector<uint8_t>(40 * 30 * 4)}});
    b.frame();
    b.frame();  // the panels take their heights from the frame before
    ASSERT_TRUE(std::holds_alternative<thumb::Ready>(b.s->items[0].texture));
    EXPECT_EQ(std::get<thumb::Ready>(b.s->items[0].texture).texture.width, 40u);
}

TEST(BrowserUiTopBar, AnAddressTypedWithQuotesGoesThereAndItsKeysStayInTheField) {
    Browser b(3);
    b.frame();
    b.frame();
    ImGuiWindow* top = ImGui::FindWindowByName("browse top");
    ASSERT_NE(top, nullptr);
    // The address box stretches to the end of the first row.
    ImVec2 field(top->Pos.x + top->Size.x - 60, top->Pos.y + 6 + ImGui::GetFrameHeight() / 2);
    b.click(field);
    b.frame({TextInput{"  \"/elsewhere/2024\" "}});
    b.key(Key::Home);  // moves the text cursor, not the photo focus
    EXPECT_FALSE(b.s->focused.has_value());
    EXPECT_EQ(b.s->settings.folder, "/photos");
    b.key(Key::Enter);
    EXPECT_EQ(fs::path(b.s->settings.folder), fs::path("/elsewhere/2024"));
    EXPECT_TRUE(b.selected().empty());
}

TEST(BrowserUiBottomBar, TheOpenButtonOpensTheSelectedShownPhotos) {
    Browser b(4);
    b.frame();
    b.frame();
    b.s->items[1].selected = b.s->items[3].selected = true;
    b.s->items[2].selected = true;
    b.s->visible = {0, 1, 3};  // photo 2 is hidden by a filter
    b.frame();
    ImGuiWindow* bottom = ImGui::FindWindowByName("browse bottom");
    ASSERT_NE(bottom, nullptr);
    // The open button ends the row at the right.
    ImVec2 button(bottom->Pos.x + bottom->Size.x - 8 - 40, bottom->Pos.y + bottom->Size.y / 2);
    std::optional<std::vector<fs::path>> chosen = b.click(button);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (std::vector<fs::path>{b.s->items[1].path, b.s->items[3].path}));
}

TEST(BrowserUiDetails, ALongNameStaysInsideThePane) {
    Browser b(1);
    b.s->items[0].name = std::string(200, 'W') + ".jpg";
    b.s->focused = b.s->items[0].path;
    b.frame();
    b.frame();
    ImGuiWindow* pane = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string(w->Name).find("details scroll") != std::string::npos) pane = w;
    ASSERT_NE(pane, nullptr);
    float right = -1e9f;
    for (const ImDrawVert& v : pane->DrawList->VtxBuffer) right = std::max(right, v.pos.x);
    EXPECT_LE(right, pane->WorkRect.Max.x + 0.5f);
}

}  // namespace
}  // namespace qm
