// The shell's browser side when this build has no photo browser: it keeps the settings and
// offers the photos of its folder to open.
#include <imgui.h>

#include "shell/app.h"

namespace qm {

namespace {

class FolderBrowser final : public BrowserSide {
public:
    explicit FolderBrowser(bool open_now) : settings_(load_settings()), shown_(open_now) {}
    bool shown() const override { return shown_; }
    void hide() override { shown_ = false; }
    void open() override { shown_ = true; }
    // Changes only the settings held in memory; the next draw shows the new folder and offers it.
    void browse_to(const fs::path& folder) override { settings_.folder = folder.string(); }
    void refresh_folder() override {}
    Settings& settings() override { return settings_; }
    // The list is empty except in the frame the button is pressed. It then holds one entry, the
    // folder's own path and not its files, so the caller must accept a folder.
    std::vector<fs::path> draw(Frame& frame, bool any_photo_open) override {
        std::vector<fs::path> chosen;
        frame.layout().central([&] {
            ImGui::TextUnformatted(settings_.folder.c_str());
            if (ImGui::Button("Open the photos of this folder")) {
                chosen.push_back(settings_.folder);
                shown_ = false;
            }
            // Without an open photo there is no view to go back to, so the way back is left out.
            if (any_photo_open) {
                ImGui::SameLine();
                if (ImGui::Button("Back")) shown_ = false;
            }
        });
        return chosen;
    }

private:
    Settings settings_;
    bool shown_;
};

}  // namespace

// Uses neither the callback nor the registry, because this browser draws plain text and buttons
// and makes no textures.
std::unique_ptr<BrowserSide> make_browser_side(Repaint repaint, bool open_now, ImGuiRenderer* textures) {
    (void)repaint;
    (void)textures;
    return std::make_unique<FolderBrowser>(open_now);
}

}  // namespace qm
