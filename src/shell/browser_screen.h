// The full-window photo browser as the shell uses it, apart from the shell's other headers (the
// browser's and the light list's records share names).
#pragma once
#include <filesystem>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "platform/window/imgui_vk.h"
#include "platform/window/window.h"
#include "model/session.h"

namespace qm {

namespace fs = std::filesystem;

// The full-window photo browser as the shell uses it.
struct BrowserSide {
    virtual ~BrowserSide() = default;
    virtual bool shown() const = 0;
    virtual void hide() = 0;
    // Shows the browser (network search, selection cleared, the folder listed again).
    virtual void open() = 0;
    virtual void browse_to(const fs::path& folder) = 0;
    virtual void refresh_folder() = 0;
    // The one live settings record.
    virtual Settings& settings() = 0;
    // Draws the whole window; the chosen photos, in the shown order, when the user opened some.
    virtual std::vector<fs::path> draw(Frame& frame, bool any_photo_open) = 0;
};
std::unique_ptr<BrowserSide> make_browser_side(Repaint repaint, bool open_now, ImGuiRenderer* textures);

}  // namespace qm
