// The shell's photo browser: the browser state with its workers, textures in the window's
// registry, and one browser frame per shell frame.
#include "shell/browser_screen.h"
#include "shell/app.h"
#include "browser/browser.h"
#include "engine/thumbnail.h"
#include "browser/screen_ui.h"
#include "model/paths.h"
#include "platform/os/network_places.h"
#include "workspace/session_defaults.h"

namespace qm {

namespace {

// Thumbnails and previews in the window's texture registry; textures are made and released only
// on the user-interface thread, while drawing.
class RegistryTextures final : public TextureHost {
public:
    // Stays null until a registry is known; until then create returns an empty texture and release
    // does nothing.
    ImGuiRenderer* registry = nullptr;

    BrowserTexture create(const picture::Image& img) override {
        if (!registry || img.width == 0 || img.height == 0) return {};
        // Four-channel images are uploaded in place, without a copy. A converted image needs a
        // named local, because the reference and pointer below must stay valid until the upload
        // returns.
        const picture::Image rgba_img = img.channels == 4 ? picture::Image{} : picture::to_rgba(img);
        const picture::Image& rgba = img.channels == 4 ? img : rgba_img;
        const std::vector<uint8_t>* px = &rgba.pixels;
        // The upload reads four bytes per pixel, so a 200 by 100 image must hold at least 80000.
        // Widening to size_t first keeps the product from overflowing 32 bits.
        if (px->size() < size_t(img.width) * img.height * 4) return {};
        Result<vk::TextureId> id = registry->upload_rgba(
            img.width, img.height, std::span<const std::byte>(reinterpret_cast<const std::byte*>(px->data()), px->size()));
        if (!id) return {};
        // The registry's id travels as an integer, which release casts back; 0 is taken to mean no
        // texture.
        return BrowserTexture{reinterpret_cast<uint64_t>(*id), img.width, img.height};
    }
    void release(const BrowserTexture& t) override {
        if (registry && t.id != 0) registry->release(reinterpret_cast<vk::TextureId>(t.id));
    }
};

class PhotoBrowser final : public BrowserSide {
public:
    PhotoBrowser(Repaint repaint, bool open_now, ImGuiRenderer* registry)
        : textures_(std::make_shared<RegistryTextures>()) {
        // May be null here; draw then takes the registry from the first frame it is given.
        textures_->registry = registry;
        BrowserDeps deps{repaint, textures_, system_network_places(), engine_thumbnail, app_data_dir()};
        state_ = new_browser(std::move(deps), load_settings(), open_now);
    }
    bool shown() const override { return state_->shown; }
    void hide() override { state_->shown = false; }
    void open() override { open_browser(*state_); }
    // The qm:: prefix is needed: inside the class the plain name finds this method, not the free
    // function.
    void browse_to(const fs::path& folder) override { qm::browse_to(*state_, folder); }
    void refresh_folder() override { qm::refresh_folder(*state_); }
    Settings& settings() override { return state_->settings; }

    std::vector<fs::path> draw(Frame& frame, bool any_photo_open) override {
        if (!textures_->registry) textures_->registry = &frame.textures();
        // The repaint callback holds the frame by reference, so it must not be kept past this
        // call.
        BrowserFrame f{frame.input(), frame.layout(), &frame.fonts(),
                       [&frame](double s) { frame.request_repaint_after(s); }};
        std::optional<std::vector<fs::path>> chosen = browser_ui(*state_, view_, f, any_photo_open);
        // No choice and an empty choice both reach the caller as an empty list.
        return chosen ? std::move(*chosen) : std::vector<fs::path>{};
    }

private:
    // Declared before state_, so the browser state, which was handed a shared reference to these
    // textures, is destroyed first.
    std::shared_ptr<RegistryTextures> textures_;
    std::unique_ptr<BrowserState> state_;
    BrowserView view_;
};

}  // namespace

std::unique_ptr<BrowserSide> make_browser_side(Repaint repaint, bool open_now, ImGuiRenderer* textures) {
    return std::make_unique<PhotoBrowser>(std::move(repaint), open_now, textures);
}

}  // namespace qm
