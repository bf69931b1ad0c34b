// The ImGui renderer and its texture registry, drawing offscreen on the Vulkan layer (no window).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/window/imgui_vk.h"
#include "platform/window/window.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// Validation on (when the layer is installed) unless the run says otherwise.
const bool kValidation = [] {
    // The last argument, 0, keeps a value that is already set. This runs while the program's
    // globals are initialised, before any test creates a Vulkan context.
    setenv("QM_VK_VALIDATION", "1", 0);
    return true;
}();

// Opaque pixels of a single colour, 4 bytes each, without row padding. One colour throughout means
// that filtering can't alter what a test samples. The width is widened before multiplying, so the
// size isn't computed in 32 bits.
std::vector<std::byte> flat(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<std::byte> px(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = std::byte(r);
        px[i + 1] = std::byte(g);
        px[i + 2] = std::byte(b);
        px[i + 3] = std::byte(255);
    }
    return px;
}

// Gives each test its own device, renderer, offscreen image and ImGui context. A test makes its
// textures, calls frame() to draw and read the image back, and looks at single pixels with at().
// TearDown then fails the test if the validation layer has counted any error.
class RendererTest : public ::testing::Test {
protected:
    static constexpr uint32_t kW = 320, kH = 200;

    // A failed ASSERT leaves SetUp early and the test body is skipped, but TearDown still runs;
    // that is why it checks its pointers.
    void SetUp() override {
        auto c = vk::Context::create({});
        ASSERT_TRUE(c) << c.error();
        ctx = std::move(*c);
        auto r = ImGuiRenderer::create(*ctx, VK_FORMAT_R8G8B8A8_UNORM);
        ASSERT_TRUE(r) << r.error();
        renderer = std::move(*r);
        // The image is drawn into as a colour attachment and then copied out by read_back_image,
        // which needs the transfer source usage.
        auto t = ctx->create_image(kW, kH, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                       VK_IMAGE_USAGE_SAMPLED_BIT);
        ASSERT_TRUE(t) << t.error();
        target = std::move(*t);
        imgui = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without a file name ImGui neither loads nor saves window settings, so runs can't
        // influence each other through the disk.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(kW, kH);
        io.DeltaTime = 1.0f / 60;
        // The font atlas must be built before the first NewFrame, which asserts it.
        ASSERT_TRUE(renderer->upload_fonts(io));
    }
    void TearDown() override {
        if (imgui) ImGui::DestroyContext(imgui);
        // The renderer goes before the errors are counted, so mistakes in its own clean-up are
        // counted too. The context must still be alive here, as the renderer was made from it.
        renderer.reset();
        if (ctx) {
            EXPECT_EQ(ctx->validation_errors(), 0u);
        }
    }

    // One frame: draw() issues draw-list commands in a full-screen window; returns the pixels.
    std::vector<uint8_t> frame(const std::function<void(ImDrawList*)>& draw,
                               const std::function<void()>& before_record = [] {}) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(kW, kH));
        // Begin paints the background, so the colour is needed only around that call. A pixel of
        // 10, 20, 30 therefore means that nothing was drawn over the window.
        ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(10, 20, 30, 255));
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::PopStyleColor();
        draw(ImGui::GetWindowDrawList());
        ImGui::End();
        ImGui::Render();
        // The draw data is final here but not yet recorded. Tests use this gap to change it, or to
        // take away a texture it refers to.
        before_record();
        auto batch = ctx->begin();
        EXPECT_TRUE(batch);
        DrawTarget t;
        t.image = target.handle();
        t.view = target.view();
        t.extent = {kW, kH};
        t.final_layout = VK_IMAGE_LAYOUT_GENERAL;
        // Magenta is unlike any colour the tests expect, so a spot the window failed to cover
        // stands out.
        t.clear = ImVec4(1, 0, 1, 1);
        auto s = renderer->record(*batch, ImGui::GetDrawData(), t);
        EXPECT_TRUE(s) << s.error();
        auto ticket = ctx->submit(std::move(*batch));
        EXPECT_TRUE(ticket);
        // Only after submit() is there a ticket, so the renderer learns which submission carries
        // its work in a separate call. Leaving it out would cut the renderer off from knowing when
        // that work is done.
        renderer->submitted(*ticket);
        auto bytes = ctx->read_back_image(target);
        EXPECT_TRUE(bytes) << bytes.error();
        std::vector<uint8_t> px(bytes->size());
        std::memcpy(px.data(), bytes->data(), px.size());
        return px;
    }

    static std::array<int, 4> at(const std::vector<uint8_t>& px, int x, int y) {
        // Rows follow each other without gaps: (30, 30) is at byte (30 * 320 + 30) * 4 = 38520.
        const uint8_t* p = &px[(std::size_t(y) * kW + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }

    // Members are destroyed in reverse order, so the context, declared first, outlives the target
    // image created from it.
    std::unique_ptr<vk::Context> ctx;
    std::unique_ptr<ImGuiRenderer> renderer;
    vk::Image target;
    ImGuiContext* imgui = nullptr;
};

TEST_F(RendererTest, DrawsFillsTexturesAndKeepsIdsAcrossUpdates) {
    auto red = flat(8, 8, 250, 10, 10);
    auto id = renderer->upload_rgba(8, 8, red);
    ASSERT_TRUE(id) << id.error();
    auto draw = [&](ImDrawList* dl) {
        dl->AddRectFilled(ImVec2(10, 10), ImVec2(60, 60), IM_COL32(0, 200, 0, 255));
        dl->AddRectFilled(ImVec2(70, 10), ImVec2(120, 60), IM_COL32(255, 255, 255, 128));
        dl->AddImage(*id, ImVec2(150, 10), ImVec2(250, 110));
    };
    auto px = frame(draw);
    EXPECT_EQ(at(px, 5, 150), (std::array<int, 4>{10, 20, 30, 255})) << "window fill";
    EXPECT_EQ(at(px, 30, 30), (std::array<int, 4>{0, 200, 0, 255})) << "solid fill";
    const auto half = at(px, 90, 30);  // white at alpha 128 over the fill
    // In whole numbers, red is 10 + 245 * 128 / 255 = 132 and blue is 30 + 225 * 128 / 255 = 142.
    // The tolerance of 2 covers the rounding of the blend.
    EXPECT_NEAR(half[0], 10 + (255 - 10) * 128 / 255, 2);
    EXPECT_NEAR(half[2], 30 + (255 - 30) * 128 / 255, 2);
    EXPECT_EQ(at(px, 200, 60), (std::array<int, 4>{250, 10, 10, 255})) << "texture";

    // New pixels, other size, same id.
    auto blue = flat(3, 5, 10, 10, 240);
    // The draw code still uses the old id, so the blue pixel below can come only from the id now
    // leading to the new image. The size may change because the quad sets the size on screen.
    ASSERT_TRUE(renderer->update_rgba(*id, 3, 5, blue));
    EXPECT_TRUE(renderer->has_texture(*id));
    px = frame(draw);
    EXPECT_EQ(at(px, 200, 60), (std::array<int, 4>{10, 10, 240, 255}));
}

TEST_F(RendererTest, RegisteredNativeTextureAndUnregisterWhileDrawn) {
    // The transfer destination usage is added for write_image, which fills the image from the CPU.
    auto img = ctx->create_image(4, 4, vk::output_format, vk::output_usage | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    ASSERT_TRUE(img) << img.error();
    ASSERT_TRUE(ctx->write_image(*img, flat(4, 4, 0, 128, 255)));
    vk::TextureId native = nullptr;
    {
        // Registering and unregistering are done with the renderer's lock held. The block gives it
        // up before frame() is called.
        std::unique_lock lock(renderer->lock());
        auto id = renderer->register_texture(img->view());
        ASSERT_TRUE(id) << id.error();
        native = *id;
    }
    // Taken after registering, so the count includes the native texture and must fall by exactly
    // one.
    const std::size_t before = renderer->texture_count();
    auto draw = [&](ImDrawList* dl) { dl->AddImage(native, ImVec2(20, 20), ImVec2(100, 100)); };
    auto px = frame(draw);
    EXPECT_EQ(at(px, 60, 60), (std::array<int, 4>{0, 128, 255, 255}));

    // Unregistered after the GUI drew it but before the frame is recorded: nothing is drawn
    // there, nothing crashes.
    px = frame(draw, [&] {
        std::unique_lock lock(renderer->lock());
        renderer->unregister_texture(native);
    });
    EXPECT_EQ(at(px, 60, 60), (std::array<int, 4>{10, 20, 30, 255}));
    EXPECT_EQ(renderer->texture_count(), before - 1);
    EXPECT_FALSE(renderer->has_texture(native));
}

TEST_F(RendererTest, CommandWithANaNClipRectangleIsSkipped) {
    // The clip rectangle doubles as a marker. Its change makes ImGui start a new draw command for
    // the red fill, and its small whole numbers survive as floats, so the command can be found by
    // exact comparison.
    const ImVec4 clip(70, 10, 120, 60);
    auto draw = [&](ImDrawList* dl) {
        dl->AddRectFilled(ImVec2(10, 10), ImVec2(60, 60), IM_COL32(0, 200, 0, 255));
        dl->PushClipRect(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w));
        dl->AddRectFilled(ImVec2(70, 10), ImVec2(120, 60), IM_COL32(200, 0, 0, 255));
        dl->PopClipRect();
    };
    // Each edge of the rectangle in turn; validation (checked on tear-down) refuses a scissor
    // that starts before the image.
    struct Edge {
        const char* name;
        float ImVec4::*at;
    };
    for (const Edge& e : {Edge{"left", &ImVec4::x}, Edge{"top", &ImVec4::y}, Edge{"right", &ImVec4::z},
                          Edge{"bottom", &ImVec4::w}}) {
        SCOPED_TRACE(e.name);
        int spoiled = 0;
        auto px = frame(draw, [&] {
            ImDrawData* data = ImGui::GetDrawData();
            for (int n = 0; n < data->CmdListsCount; ++n)
                for (ImDrawCmd& c : data->CmdLists[n]->CmdBuffer)
                    if (c.ClipRect.x == clip.x && c.ClipRect.y == clip.y && c.ClipRect.z == clip.z &&
                        c.ClipRect.w == clip.w) {
                        // Ordered comparisons with NaN are all false, so a test such as "right <=
                        // left" does not catch it.
                        c.ClipRect.*e.at = std::nanf("");
                        ++spoiled;
                    }
        });
        // Without this, a search that found no command would let the test go on with nothing
        // spoiled.
        ASSERT_EQ(spoiled, 1);
        EXPECT_EQ(at(px, 90, 30), (std::array<int, 4>{10, 20, 30, 255}));
        // The green fill belongs to another command and must still appear: one bad command may not
        // cost the rest of the frame.
        EXPECT_EQ(at(px, 30, 30), (std::array<int, 4>{0, 200, 0, 255}));
        EXPECT_EQ(ctx->validation_errors(), 0u);
    }
}

TEST_F(RendererTest, ManyTexturesAndRejectedPixels) {
    std::vector<vk::TextureId> ids;
    for (int i = 0; i < 1100; ++i) {  // more than one descriptor pool holds
        // The red value wraps at 256, so texture 1001 holds 1001 - 3 * 256 = 233.
        auto id = renderer->upload_rgba(2, 2, flat(2, 2, uint8_t(i), 0, 0));
        ASSERT_TRUE(id) << id.error();
        ids.push_back(*id);
    }
    // Frees the even entries only. Number 1001 stays while both its neighbours go, so the pixel
    // below shows that releasing them left it intact.
    for (std::size_t i = 0; i < ids.size(); i += 2) renderer->release(ids[i]);
    auto px = frame([&](ImDrawList* dl) { dl->AddImage(ids[1001], ImVec2(0, 0), ImVec2(20, 20)); });
    EXPECT_EQ(at(px, 10, 10)[0], 1001 % 256);

    // The size says 2 * 2 * 4 = 16 bytes, but 24 are given.
    EXPECT_FALSE(renderer->upload_rgba(2, 2, flat(2, 3, 0, 0, 0)));
    EXPECT_FALSE(renderer->upload_rgba(0, 0, {}));
    EXPECT_FALSE(renderer->update_rgba(ids[0], 2, 2, flat(2, 2, 0, 0, 0))) << "released id";
}

TEST(Renderer, DroppedWithUploadsNeverSubmitted) {
    auto ctx = vk::Context::create({});
    ASSERT_TRUE(ctx) << ctx.error();
    {
        auto r = ImGuiRenderer::create(**ctx, VK_FORMAT_R8G8B8A8_UNORM);
        ASSERT_TRUE(r) << r.error();
        // Uploads are queued but no frame is ever recorded, so the renderer is destroyed with this
        // work still pending.
        auto a = (*r)->upload_rgba(2, 2, flat(2, 2, 1, 2, 3));
        auto b = (*r)->upload_rgba(2, 2, flat(2, 2, 1, 2, 3));
        ASSERT_TRUE(a && b);
        (*r)->release(*a);  // its set is freed after a submission that never comes
    }
    EXPECT_EQ((*ctx)->validation_errors(), 0u);
    ctx->reset();  // runs what was deferred; the pools are already gone
}

TEST(Png, WritesAndRejects) {
    testing::TempDir tmp("qm_window_png_test");
    const std::filesystem::path& dir = tmp.path;
    // 3 by 2 pixels of 4 bytes, 24 in all.
    std::vector<uint8_t> px(3 * 2 * 4, 200);
    ASSERT_TRUE(write_png(dir / "a.png", 3, 2, px));
    std::ifstream f(dir / "a.png", std::ios::binary);
    char sig[8] = {};
    f.read(sig, 8);
    // A PNG file starts with one non-text byte, and the letters follow from the second on.
    EXPECT_EQ(std::string(sig + 1, 3), "PNG");
    // 3 by 3 pixels would need 36 bytes and px has 24.
    EXPECT_FALSE(write_png(dir / "b.png", 3, 3, px));
    // The folder does not exist, and write_png must report that instead of creating it.
    EXPECT_FALSE(write_png(dir / "missing" / "c.png", 3, 2, px));
}

}  // namespace
}  // namespace qm
