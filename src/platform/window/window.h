// The native application shell: a GLFW window presenting through Vulkan, the frame loop that
// sleeps until input or a repaint is due, the application hooks, repaint requests from any
// thread, screenshots and the PNG writer for them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "platform/window/imgui_vk.h"
#include "platform/window/frame_input.h"
#include "platform/window/raw_input.h"
#include "platform/window/png.h"  // screenshots are saved with it
#include "platform/window/ui_layout.h"
#include "platform/gpu/vulkan.h"
#include "base/result.h"

namespace qm {

struct WindowOptions {
    std::string title = "Quillmoor";
    ImVec2 inner_size{800, 600};  // points
    std::optional<ImVec2> min_inner_size;
    // Outer top-left corner in screen pixels; may lie off every screen.
    std::optional<std::pair<int, int>> outer_position;
    bool activate = true;  // takes the focus when it opens
    bool taskbar = true;   // has a taskbar button
    bool resizable = true;
    // The window's colour from the moment it shows until the application draws its first frame.
    Rgb first_fill = Visuals{}.panel_fill;
};

// A picture of the window's last frame: 4 bytes a pixel, R G B A, rows top to bottom.
struct CapturedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// Runs on the user-interface thread right after the frame is drawn; the image is empty (width 0)
// when the window's picture could not be copied.
using ScreenshotCallback = std::function<void(const CapturedImage&)>;

// Asks the window for frames and to close. Copyable and usable from any thread; after the window
// is gone every call does nothing.
class WindowHandle {
public:
    WindowHandle() = default;
    // A frame as soon as possible.
    void request_repaint() const;
    // A frame once the delay has passed (the earliest request wins).
    void request_repaint_after(double seconds) const;
    void close() const;

    struct State;
    explicit WindowHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
    const std::shared_ptr<State>& state() const { return s_; }

private:
    std::shared_ptr<State> s_;
};

// What the application gets of the GPU: the Vulkan layer and the texture registry.
struct GpuRenderState {
    vk::Context* context = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkFormat window_format = VK_FORMAT_UNDEFINED;
    ImGuiRenderer* textures = nullptr;  // the registry; its lock guards register and unregister
};

// One frame, as the application's update sees it.
class Frame {
public:
    const FrameInput& input() const { return *input_; }
    double time() const { return input_->time; }
    const WindowHandle& handle() const { return handle_; }
    void request_repaint() const { handle_.request_repaint(); }
    void request_repaint_after(double seconds) const { handle_.request_repaint_after(seconds); }
    void close() const { handle_.close(); }
    // The picture of this frame, handed to the callback once it is drawn.
    void screenshot(ScreenshotCallback callback) { *screenshot_ = std::move(callback); }

    PanelLayout& layout() { return *layout_; }
    Modals& modals() { return *modals_; }
    const Fonts& fonts() const { return *fonts_; }
    ImGuiRenderer& textures() { return *textures_; }
    // A widget has the keyboard (a text field is being edited).
    bool widget_has_keyboard() const { return ImGui::GetIO().WantTextInput; }
    ImVec2 size() const { return ImGui::GetIO().DisplaySize; }

    Frame(const FrameInput* in, WindowHandle h, ScreenshotCallback* shot, PanelLayout* layout, Modals* modals,
          const Fonts* fonts, ImGuiRenderer* textures)
        : input_(in), handle_(std::move(h)), screenshot_(shot), layout_(layout), modals_(modals), fonts_(fonts),
          textures_(textures) {}

private:
    const FrameInput* input_;
    WindowHandle handle_;
    ScreenshotCallback* screenshot_;
    PanelLayout* layout_;
    Modals* modals_;
    const Fonts* fonts_;
    ImGuiRenderer* textures_;
};

// The application object the window runs.
class App {
public:
    virtual ~App() = default;
    // Before each frame, with what was collected; may add events, which then act like real ones.
    virtual void raw_input_hook(RawInput& raw) { (void)raw; }
    virtual void update(Frame& frame) = 0;
    // The user asked to close the window (its close button, the window manager); false keeps it
    // open, and the application closes it itself later.
    virtual bool close_requested() { return true; }
    // Once, when the window closes.
    virtual void on_exit() {}
};

// Handed to the app creator once the window and its GPU device exist.
struct CreationContext {
    GpuRenderState gpu;
    WindowHandle handle;
    const Fonts* fonts = nullptr;
    // The creator may change these; they take effect before the first frame.
    Visuals visuals;
    ToolkitOptions options;
};

using AppCreator = std::function<std::unique_ptr<App>(CreationContext&)>;

// Opens the window, calls the creator, runs frames until the window closes, then calls on_exit
// and drops the application. Fails with a sentence when no window or no Vulkan device can be made.
Status run_window(const WindowOptions& options, const AppCreator& creator);

}  // namespace qm
