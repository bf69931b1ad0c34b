// Panels, splitters, modal windows and fonts, in headless ImGui frames.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include "platform/window/ui_layout.h"
#include "support/imgui_frames.h"

namespace qm {
namespace {

using testing::HeadlessUi;
using testing::move_to;
using testing::press;
using testing::release;

// Draws one whole application frame: a top bar, a panel on each side, the centre and, on request,
// a modal. What a test checks is copied into members during draw(), because the ImGui calls that
// supply it are valid only while the frame is being built. The same Editor must live through all
// frames of a test, since the panel widths and open modals are kept in it.
struct Editor {
    PanelLayout layout;
    Modals modals;
    bool modal_open = false;
    ModalResponse modal;
    ImVec2 central_min, central_max;
    // Button's result from the latest frame that showed the modal. ImGui returns true only on the
    // frame of the release, so it must be read before another frame is run.
    bool modal_button = false;

    void draw(const FrameInput& in) {
        layout.begin_frame(ImGui::GetIO().DisplaySize);
        modals.begin_frame();
        layout.top_panel("top", 20, [] { ImGui::TextUnformatted("Top bar"); });
        layout.side_panel("strip", Side::Left, {190, 96, true}, [] { ImGui::TextUnformatted("Photos"); });
        layout.side_panel("edit", Side::Right, {330, 96, true}, [] { ImGui::TextUnformatted("Settings"); });
        // The centre comes after the panels because it takes what they leave. Position and size
        // are read inside the callback, where the central window is ImGui's current one.
        layout.central([&] {
            central_min = ImGui::GetWindowPos();
            central_max = ImVec2(central_min.x + ImGui::GetWindowWidth(), central_min.y + ImGui::GetWindowHeight());
        });
        // Cleared each frame, so a frame without the modal can't show the response of an earlier
        // one.
        modal = {};
        if (modal_open) {
            ModalOptions o;
            o.rounding = 18;
            o.size = ImVec2(200, 100);
            modal = modals.show("Buy tokens", in, o, [&] { modal_button = ImGui::Button("Close", ImVec2(80, 30)); });
        }
    }
};

TEST(PanelLayout, PanelsTakeTheirStripsAndTheCentreGetsTheRest) {
    HeadlessUi ui(ImVec2(1600, 960));
    Editor e;
    auto draw = [&] { e.draw(ui.in()); };
    ui.frame(0.0, {}, draw);
    ui.frame(0.1, {}, draw);
    EXPECT_EQ(*e.layout.width_of("strip"), 190);
    EXPECT_EQ(*e.layout.width_of("edit"), 330);
    EXPECT_EQ(e.central_min.x, 190);
    EXPECT_EQ(e.central_max.x, 1600 - 330);
    // The top bar asks for 20 pixels, and the test lets it end up somewhat taller, by less than
    // 20. Only the lower edge of the centre is exact.
    EXPECT_GE(e.central_min.y, 20);
    EXPECT_LT(e.central_min.y, 40);
    EXPECT_EQ(e.central_max.y, 960);
}

TEST(PanelLayout, SplitterDragResizesAndStopsAtTheMinimum) {
    HeadlessUi ui(ImVec2(1600, 960));
    Editor e;
    auto draw = [&] { e.draw(ui.in()); };
    ui.frame(0.0, {}, draw);
    // Half a grab width inside the panel's right edge, so the press lands on the splitter and not
    // on the edge itself.
    const float edge = 190 - kSplitterGrab / 2;
    // The pointer arrives one frame before the press, so the splitter is already hovered when the
    // button goes down.
    ui.frame(0.1, {move_to(edge, 500)}, draw);
    ui.frame(0.2, {press(edge, 500)}, draw);
    // The width follows the distance dragged: 60 pixels to the right makes 190 + 60 = 250. The 20
    // pixels downwards must change nothing.
    ui.frame(0.3, {move_to(edge + 60, 520)}, draw);
    ui.frame(0.4, {}, draw);
    EXPECT_EQ(*e.layout.width_of("strip"), 250);
    // The button is still held from the press above. Following the pointer would give 190 - 500 =
    // -310, so the width stops at the panel's minimum of 96, and the release leaves it there.
    ui.frame(0.5, {move_to(edge - 500, 520)}, draw);
    ui.frame(0.6, {release(edge - 500, 520)}, draw);
    EXPECT_EQ(*e.layout.width_of("strip"), 96);
    // One more frame lets the centre be laid out against the final width before its left edge is
    // read.
    ui.frame(0.7, {}, draw);
    EXPECT_EQ(e.central_min.x, 96);

    // The right panel's splitter sits on its left edge and grows it leftwards.
    const float redge = 1600 - 330 + kSplitterGrab / 2;
    ui.frame(1.0, {move_to(redge, 500)}, draw);
    ui.frame(1.1, {press(redge, 500)}, draw);
    // Moving left by 100 must add to this panel's width, 330 + 100 = 430, where the same move
    // would shrink the left one.
    ui.frame(1.2, {move_to(redge - 100, 500)}, draw);
    ui.frame(1.3, {release(redge - 100, 500)}, draw);
    EXPECT_EQ(*e.layout.width_of("edit"), 430);
}

TEST(Modals, BackdropClickAndEscapeReportButClicksInsideDoNot) {
    HeadlessUi ui(ImVec2(1600, 960));
    Editor e;
    e.modal_open = true;
    auto draw = [&] { e.draw(ui.in()); };
    ui.frame(0.0, {}, draw);
    ui.frame(0.1, {}, draw);
    EXPECT_TRUE(e.modals.any_open());

    // A click on the dimmed area over a panel.
    ui.frame(0.2, {move_to(100, 500)}, draw);
    // The press alone reports nothing; the click counts on the release, so a press that turns into
    // a drag can still be told apart.
    ui.frame(0.3, {press(100, 500)}, draw);
    EXPECT_FALSE(e.modal.backdrop_clicked);
    ui.frame(0.4, {release(100, 500)}, draw);
    EXPECT_TRUE(e.modal.backdrop_clicked);
    EXPECT_TRUE(e.modal.should_close());

    // A drag across the backdrop is no click.
    ui.frame(1.0, {press(100, 500)}, draw);
    // The pointer travels 100 pixels between press and release, both of them on the backdrop, so
    // only the distance keeps this from being a click.
    ui.frame(1.1, {move_to(200, 500)}, draw);
    ui.frame(1.2, {release(200, 500)}, draw);
    EXPECT_FALSE(e.modal.backdrop_clicked);

    // The modal's own button, in the middle of the window.
    const ImVec2 c(800, 480);
    // The window's name is the title given to show() plus "##modal". ImGui hides the part from
    // "##" on but uses the whole string as the identity, so the lookup needs the suffix too.
    ImGuiWindow* w = ImGui::FindWindowByName("Buy tokens##modal");
    ASSERT_TRUE(w);
    EXPECT_LT(w->Pos.x, c.x);
    EXPECT_GT(w->Pos.x + w->Size.x, c.x);
    EXPECT_EQ(w->WindowRounding, 18);
    // Find the button: it is the first item, at the window's content start.
    const ImVec2 b(w->Pos.x + 16 + 40, w->Pos.y + 16 + 15);
    // b is the middle of the button: 16 pixels of inset on each axis, then half of its 80 by 30
    // size.
    ui.frame(2.0, {move_to(b.x, b.y)}, draw);
    ui.frame(2.1, {press(b.x, b.y)}, draw);
    ui.frame(2.2, {release(b.x, b.y)}, draw);
    EXPECT_TRUE(e.modal_button);
    EXPECT_FALSE(e.modal.backdrop_clicked);

    ui.frame(3.0, {KeyPress{Key::Escape, true, false, {}, false}}, draw);
    EXPECT_TRUE(e.modal.escape);
    // A frame without the key must drop the flag, or one Escape would go on asking to close in
    // later frames.
    ui.frame(3.1, {}, draw);
    EXPECT_FALSE(e.modal.escape);
}

TEST(Modals, PanelsUnderTheBackdropGetNoClick) {
    HeadlessUi ui(ImVec2(1600, 960));
    PanelLayout layout;
    Modals modals;
    bool clicked = false;
    bool open = false;
    auto draw = [&] {
        layout.begin_frame(ImGui::GetIO().DisplaySize);
        modals.begin_frame();
        layout.side_panel("strip", Side::Left, {190, 96, true}, [&] {
            ImGui::SetCursorPos(ImVec2(10, 10));
            // Button stands on the left of || so that it is drawn on every frame; the other way
            // round it would be skipped once clicked is true. The flag then holds any click until
            // the test clears it.
            clicked = ImGui::Button("Under", ImVec2(100, 40)) || clicked;
        });
        layout.central([] {});
        if (open) modals.show("m", ui.in(), {}, [] { ImGui::TextUnformatted("Hello"); });
    };
    // With no top bar here, (50, 30) falls within the button, which spans 10 to 110 across and 10
    // to 50 down. This first click proves that the spot works, so the later silence is due to the
    // modal.
    ui.frame(0.0, {move_to(50, 30)}, draw);
    ui.frame(0.1, {press(50, 30)}, draw);
    ui.frame(0.2, {release(50, 30)}, draw);
    EXPECT_TRUE(clicked);
    clicked = false;
    open = true;
    // The modal is up for one frame before the press, with the pointer still over the button.
    ui.frame(0.5, {}, draw);
    ui.frame(0.6, {press(50, 30)}, draw);
    ui.frame(0.7, {release(50, 30)}, draw);
    EXPECT_FALSE(clicked);
}

TEST(Visuals, ApplyTheApplicationsColours) {
    HeadlessUi ui;
    Visuals v;
    v.selection_bg = {120, 86, 34};
    v.window_fill = {38, 38, 38};
    v.extreme_bg = {22, 22, 22};
    ImGuiStyle style;
    apply_visuals(style, v);
    // Going from 8 bits to float and back rounds to the same value, so the colours can be compared
    // exactly.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextSelectedBg]), to_u32(v.selection_bg));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]), to_u32(v.window_fill));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_FrameBg]), to_u32(v.extreme_bg));
}

TEST(Visuals, ACheckboxDrawsItsFrameTickedAndUnticked) {
    // Each pass has a context of its own, so neither state nor style carries over from the other.
    for (bool ticked : {false, true}) {
        HeadlessUi ui;
        apply_visuals(ImGui::GetStyle(), Visuals{});
        bool value = ticked;
        auto draw = [&] {
            ImGui::Begin("w");
            checkbox("Box", &value);
            ImGui::End();
        };
        ui.frame(0, {}, draw);  // a new window shows from its second frame on
        ui.frame(0.1, {}, draw);
        // Vertices in the frame's colour: its outline.
        const ImU32 frame = to_u32(kCheckboxFrame);
        int n = 0;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l)
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) n += v.col == frame;
        // A rectangle's outline has at least four corners; a count of 0 would mean that the frame
        // was not drawn.
        EXPECT_GE(n, 4) << (ticked ? "ticked" : "unticked");
        // The style is left as it was for the widgets that follow.
        EXPECT_EQ(ImGui::GetStyle().FrameBorderSize, 0.0f);
    }
    // The two ends of the scale: white on black is (1 + 0.05) / (0 + 0.05) = 21, and a colour
    // against itself is 1.
    EXPECT_NEAR(contrast_ratio({0, 0, 0}, {255, 255, 255}), 21.0, 1e-9);
    EXPECT_NEAR(contrast_ratio({90, 90, 90}, {90, 90, 90}), 1.0, 1e-9);
}

TEST(Fonts, DejaVuFoundAndTheAtlasHoldsTheEllipsisTheDashAndTheZeroWidthSpace) {
    auto files = find_font_files();
    ASSERT_TRUE(files) << files.error();
    EXPECT_NE(files->regular.find("DejaVuSans.ttf"), std::string::npos) << files->regular;
    EXPECT_NE(files->bold.find("DejaVuSans-Bold.ttf"), std::string::npos) << files->bold;

    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    auto fonts = load_fonts(io, *files);
    ASSERT_TRUE(fonts) << fonts.error();
    ASSERT_TRUE(io.Fonts->Build());
    ImFont* body = fonts->get(12.5f);
    ASSERT_TRUE(body);
    EXPECT_EQ(body, io.FontDefault);
    EXPECT_EQ(body->FontSize, 12.5f);
    EXPECT_EQ(fonts->get(26.0f, true)->FontSize, 26.0f);
    // A size that was not loaded gets a face near it: 15.2 gives the 15.0 one.
    EXPECT_EQ(fonts->get(15.2f)->FontSize, 15.0f);
    EXPECT_NE(fonts->get(16, true), fonts->get(16, false));
    // The panels find the same faces by name through the context alone.
    for (float size : kFontSizes) {
        EXPECT_EQ(ui_font(size, false), fonts->get(size, false)) << size;
        EXPECT_EQ(ui_font(size, true), fonts->get(size, true)) << size;
    }
    // Loading again (as a new window does) keeps the same faces: nothing read twice over is lost.
    auto again = load_fonts(io, *files);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(io.Fonts->Build());
    EXPECT_EQ(ui_font(26.0f, true)->FontSize, 26.0f);
    fonts = std::move(again);
    // The atlas was built anew: the faces of the first load are gone with it.
    body = fonts->get(12.5f);
    ASSERT_TRUE(body);
    EXPECT_EQ(body, io.FontDefault);
    for (ImWchar c : {ImWchar(0x2026), ImWchar(0x2013), ImWchar(0x00E9), ImWchar('A')}) {
        // FindGlyph would hand back the fallback glyph for a missing character; this call returns
        // null, so a gap in the atlas shows.
        const ImFontGlyph* g = body->FindGlyphNoFallback(c);
        ASSERT_TRUE(g) << c;
        EXPECT_GT(g->AdvanceX, 0) << c;
    }
    // Labels keep "##" visible with a zero-width space between: it must take no room, not show
    // the fallback "?".
    ASSERT_TRUE(body->FindGlyphNoFallback(0x200B));
    auto width = [&](const char* s) { return body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, s).x; };
    // The three bytes are U+200B in UTF-8. The widths are equal only if that glyph advances by 0.
    EXPECT_EQ(width("#\xE2\x80\x8B#"), width("##"));
    ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace qm
