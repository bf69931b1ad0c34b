// The native window's frame loop: opening the GLFW window with its GPU device and ImGui,
// sleeping until input or a repaint is due, and drawing and presenting each frame.
#include "platform/window/window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#define GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "platform/window/cursors.h"
#include "platform/window/glfw_input_collector.h"
#include "platform/window/input_glue.h"
#include "platform/window/swapchain.h"
#include "platform/window/window_handle.h"
#include "platform/window/x11_taskbar.h"

namespace qm {

namespace {

using native::make_cursor;
using native::make_swapchain;
using native::pick_format;
using native::record_capture;
using native::skip_taskbar;
using native::Swapchain;
using native::to_rgba;

struct FrameSlot {
    VkSemaphore acquired = VK_NULL_HANDLE;
    vk::Ticket ticket;
};
constexpr int kFramesInFlight = 2;

// The parts of an open window the frame loop owns (the GLFW window, the GPU context, the
// swapchain, the ImGui renderer and context), destroyed in the right order.
struct WindowParts {
    GLFWwindow* window = nullptr;
    std::unique_ptr<vk::Context> ctx;
    Swapchain swapchain;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::unique_ptr<ImGuiRenderer> renderer;
    FrameSlot slots[kFramesInFlight];
    uint64_t frame_count = 0;
    ImGuiContext* imgui = nullptr;
    bool swapchain_stale = true;

    ~WindowParts() {
        if (ctx) ctx->wait_idle();
        renderer.reset();
        swapchain.destroy();
        if (ctx) {
            for (auto& s : slots) {
                if (s.acquired) vkDestroySemaphore(ctx->device(), s.acquired, nullptr);
            }
        }
        ctx.reset();  // the surface goes with it, before the window
        if (imgui) ImGui::DestroyContext(imgui);
        if (window) glfwDestroyWindow(window);
    }
};

// A window that appeared this frame stays hidden until the toolkit has measured it, so it
// shows only in a later frame: one must come even when nothing else asks for it.
bool toolkit_window_hidden() {
    for (const ImGuiWindow* w : GImGui->Windows)
        if (w->Active && (w->HiddenFramesCanSkipItems > 0 || w->HiddenFramesCannotSkipItems > 0)) return true;
    return false;
}

enum class DrawOutcome { Drawn, Skipped, Failed };

// Draws ImGui's current draw data into the next swapchain image and presents it; runs the
// screenshot callback when one was asked for. Without draw data the picture is only the clear colour.
DrawOutcome draw_and_present(WindowParts& parts, const ImDrawData* data, ImVec4 clear, ScreenshotCallback& shot,
                             std::string& error) {
    vk::Context& ctx = *parts.ctx;
    if (parts.swapchain_stale) {
        int w = 0, h = 0;
        glfwGetFramebufferSize(parts.window, &w, &h);
        if (w <= 0 || h <= 0) return DrawOutcome::Skipped;  // minimised
        ctx.wait_idle();
        if (auto s = make_swapchain(ctx, parts.swapchain, parts.format, w, h); !s) {
            error = s.error();
            return DrawOutcome::Skipped;
        }
        parts.swapchain_stale = false;
    }
    FrameSlot& slot = parts.slots[parts.frame_count % kFramesInFlight];
    if (auto s = ctx.wait(slot.ticket); !s) {
        error = s.error();
        return DrawOutcome::Failed;
    }
    uint32_t index = 0;
    VkResult r = vkAcquireNextImageKHR(ctx.device(), parts.swapchain.handle, UINT64_MAX, slot.acquired, VK_NULL_HANDLE,
                                       &index);
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        parts.swapchain_stale = true;
        return DrawOutcome::Skipped;
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        error = "The window's next image could not be had (Vulkan error " + std::to_string(int(r)) + ").";
        return DrawOutcome::Failed;
    }
    if (r == VK_SUBOPTIMAL_KHR) parts.swapchain_stale = true;

    vk::Buffer readback;
    if (shot && parts.swapchain.can_copy) {
        auto b = ctx.create_buffer(uint64_t(parts.swapchain.extent.width) * parts.swapchain.extent.height * 4,
                                   vk::MemoryKind::readback);
        if (b) readback = std::move(*b);
    }
    auto batch = ctx.begin();
    if (!batch) {
        error = batch.error();
        return DrawOutcome::Failed;
    }
    DrawTarget target;
    target.image = parts.swapchain.images[index];
    target.view = parts.swapchain.views[index];
    target.extent = parts.swapchain.extent;
    target.final_layout = readback ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    target.clear = clear;
    if (auto s = parts.renderer->record(*batch, data, target); !s) {
        error = s.error();
        return DrawOutcome::Failed;
    }
    if (readback) record_capture(batch->cmd(), target.image, target.extent, readback);
    vk::SubmitSync sync;
    sync.wait = {slot.acquired};
    sync.wait_stages = {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
    sync.signal = {parts.swapchain.rendered[index]};
    auto ticket = ctx.submit(std::move(*batch), sync);
    if (!ticket) {
        error = ticket.error();
        return DrawOutcome::Failed;
    }
    parts.renderer->submitted(*ticket);
    slot.ticket = *ticket;
    ++parts.frame_count;

    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &parts.swapchain.rendered[index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &parts.swapchain.handle;
    pi.pImageIndices = &index;
    r = vkQueuePresentKHR(ctx.queue(), &pi);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        parts.swapchain_stale = true;
    } else if (r != VK_SUCCESS) {
        error = "The window's picture could not be shown (Vulkan error " + std::to_string(int(r)) + ").";
        return DrawOutcome::Failed;
    }

    if (shot) {
        // A swapchain that can't be copied from (or a failed wait) gives an empty picture rather
        // than none: whoever asked must not wait forever.
        ScreenshotCallback cb = std::move(shot);
        shot = nullptr;
        cb(readback && ctx.wait(*ticket) ? to_rgba(readback, target.extent, parts.format) : CapturedImage{});
    }
    return DrawOutcome::Drawn;
}

// The toolkit's last error text, kept so a failure can say what it said.
std::mutex toolkit_error_mutex;
std::string toolkit_error;

void note_toolkit_error(int, const char* text) {
    std::lock_guard lock(toolkit_error_mutex);
    toolkit_error = text ? text : "";
}

// `what`, then the toolkit's own words when it gave any.
std::string with_toolkit_error(const std::string& what) {
    std::lock_guard lock(toolkit_error_mutex);
    if (toolkit_error.empty()) return what + ".";
    return what + ". The window toolkit said: " + toolkit_error + (toolkit_error.back() == '.' ? "" : ".");
}

}  // namespace

Status run_window(const WindowOptions& options, const AppCreator& creator) {
    glfwSetErrorCallback(note_toolkit_error);
    if (!glfwInit()) {
        std::string why = with_toolkit_error("Could not open a window: no display is available");
        // This toolkit draws through X11 only; a Wayland desktop offers that through Xwayland.
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!x11 || !*x11) && wayland && *wayland)
            why += " Only a Wayland display was found, and this window needs X11: let the desktop run Xwayland, "
                   "or set DISPLAY to an X display.";
        return Err{why};
    }
    struct Terminate {
        ~Terminate() { glfwTerminate(); }
    } terminate;
    auto state = std::make_shared<WindowHandle::State>();
    struct Retire {
        std::shared_ptr<WindowHandle::State> s;
        ~Retire() {
            std::lock_guard lock(s->m);
            s->alive = false;
        }
    } retire{state};
    if (!glfwVulkanSupported()) return Err{"This program needs a graphics card with Vulkan."};

    WindowParts parts;
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUSED, options.activate ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, options.activate ? GLFW_TRUE : GLFW_FALSE);
    parts.window = glfwCreateWindow(std::max(1, int(std::lround(options.inner_size.x))),
                                 std::max(1, int(std::lround(options.inner_size.y))), options.title.c_str(), nullptr,
                                 nullptr);
    if (!parts.window) return Err{with_toolkit_error("Could not open a window")};
    if (options.min_inner_size) {
        glfwSetWindowSizeLimits(parts.window, int(std::lround(options.min_inner_size->x)),
                                int(std::lround(options.min_inner_size->y)), GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    if (options.outer_position) glfwSetWindowPos(parts.window, options.outer_position->first, options.outer_position->second);
    if (!options.taskbar) skip_taskbar(parts.window);

    // The GPU, with a surface for this window.
    vk::ContextInit init;
    uint32_t n_ext = 0;
    const char** exts = glfwGetRequiredInstanceExtensions(&n_ext);
    for (uint32_t i = 0; i < n_ext; ++i) init.instance_extensions.emplace_back(exts[i]);
    init.device_extensions.emplace_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    GLFWwindow* win = parts.window;
    init.make_surface = [win](VkInstance inst) -> Result<VkSurfaceKHR> {
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        if (glfwCreateWindowSurface(inst, win, nullptr, &surface) != VK_SUCCESS)
            return Err{"The window can't be drawn with Vulkan."};
        return surface;
    };
    auto ctx = vk::Context::create(init);
    if (!ctx) return Err{"This program needs a graphics card with Vulkan: " + ctx.error()};
    parts.ctx = std::move(*ctx);
    auto format = pick_format(parts.ctx->physical_device(), parts.ctx->surface());
    if (!format) return Err{format.error()};
    parts.format = *format;
    for (auto& s : parts.slots) {
        VkSemaphoreCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        if (vkCreateSemaphore(parts.ctx->device(), &si, nullptr, &s.acquired) != VK_SUCCESS)
            return Err{"The window's drawing could not be prepared."};
    }
    auto renderer = ImGuiRenderer::create(*parts.ctx, parts.format);
    if (!renderer) return Err{renderer.error()};
    parts.renderer = std::move(*renderer);

    GlfwInputCollector collector;
    collector.install(parts.window);
    glfwShowWindow(parts.window);
    if (options.outer_position) {
        // The position asked for is the frame's corner; GLFW places the content area.
        int left = 0, top = 0, right = 0, bottom = 0;
        glfwGetWindowFrameSize(parts.window, &left, &top, &right, &bottom);
        if (left || top) {
            glfwSetWindowPos(parts.window, options.outer_position->first + left, options.outer_position->second + top);
        }
    }
    // A first picture at once, in the window's own colour, before the slower start-up work (the
    // fonts and the application's own), so the window is never black meanwhile.
    std::string error;
    {
        glfwPollEvents();
        const Rgb f = options.first_fill;
        ScreenshotCallback none;
        if (draw_and_present(parts, nullptr, ImVec4(f.r / 255.0f, f.g / 255.0f, f.b / 255.0f, 1.0f), none, error) ==
            DrawOutcome::Failed)
            return Err{error};
        error.clear();
    }

    // ImGui, with our input glue and fonts.
    parts.imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.BackendPlatformName = "quillmoor-glfw";
    io.BackendRendererName = "quillmoor-vulkan";
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors | ImGuiBackendFlags_RendererHasVtxOffset;
    // A blinking caret would need a frame every half second; a steady one needs none.
    io.ConfigInputTextCursorBlink = false;
    io.ClipboardUserData = parts.window;
    io.SetClipboardTextFn = [](void* w, const char* text) { glfwSetClipboardString(static_cast<GLFWwindow*>(w), text); };
    io.GetClipboardTextFn = [](void* w) { return glfwGetClipboardString(static_cast<GLFWwindow*>(w)); };
    Fonts fonts;
    if (auto files = find_font_files()) {
        if (auto f = load_fonts(io, *files)) fonts = std::move(*f);
    }
    // Without DejaVu the GUI still works with ImGui's built-in font.
    InputGlue glue(io);

    CreationContext cc;
    cc.gpu.context = parts.ctx.get();
    cc.gpu.device = parts.ctx->device();
    cc.gpu.queue = parts.ctx->queue();
    cc.gpu.window_format = parts.format;
    cc.gpu.textures = parts.renderer.get();
    cc.handle = WindowHandle(state);
    cc.fonts = &fonts;
    std::unique_ptr<App> app = creator(cc);
    if (!app) return Err{"The application could not start."};
    apply_visuals(ImGui::GetStyle(), cc.visuals);
    glue.frame().clicks.max_click_duration = cc.options.max_click_duration;
    if (auto s = parts.renderer->upload_fonts(io); !s) return s;

    PanelLayout layout;
    layout.panel_fill = layout.central_fill = to_u32(cc.visuals.panel_fill);
    const ImVec4 clear(cc.visuals.panel_fill.r / 255.0f, cc.visuals.panel_fill.g / 255.0f,
                       cc.visuals.panel_fill.b / 255.0f, 1.0f);
    Modals modals;
    ScreenshotCallback shot;
    bool first = true;
    int settle = 0;  // frames still to run after input, so hover and press states show
    int unhide = 0;  // frames run in a row for windows the toolkit kept hidden (a few at most)
    GLFWcursor* cursors[kCursorGrabbing + 1] = {};  // made when first shown, freed by glfwTerminate
    ImGuiMouseCursor shown_cursor = ImGuiMouseCursor_Arrow;

    while (!glfwWindowShouldClose(parts.window) && !state->close) {
        // Sleep until input arrives or the earliest repaint is due.
        std::optional<double> deadline;
        {
            std::lock_guard lock(state->m);
            deadline = state->deadline;
        }
        const bool want_now = first || settle > 0 || glue.has_carry() || collector.framebuffer_resized ||
                              collector.refresh_requested || collector.has_pending();
        const double before = glfwGetTime();
        if (want_now || (deadline && *deadline <= before)) {
            glfwPollEvents();
        } else if (deadline) {
            glfwWaitEventsTimeout(*deadline - before);
        } else {
            glfwWaitEvents();
        }
        const double now = glfwGetTime();
        bool due = want_now || collector.has_pending() || collector.framebuffer_resized || collector.refresh_requested;
        {
            std::lock_guard lock(state->m);
            if (state->deadline && *state->deadline <= now) {
                state->deadline.reset();
                due = true;
            }
        }
        if (state->close) break;
        if (glfwWindowShouldClose(parts.window)) {
            if (app->close_requested()) break;
            glfwSetWindowShouldClose(parts.window, GLFW_FALSE);
            due = true;  // a frame, as for any input: the application may have changed
        }
        if (!due) continue;

        if (collector.framebuffer_resized) parts.swapchain_stale = true;
        collector.framebuffer_resized = false;
        collector.refresh_requested = false;
        RawInput raw = collector.take(now);
        app->raw_input_hook(raw);
        int ww = 0, wh = 0;
        glfwGetWindowSize(parts.window, &ww, &wh);
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(parts.window, &fw, &fh);
        glue.begin_frame(io, std::move(raw), ImVec2(float(ww), float(wh)));
        // Input held back from an earlier frame counts as this frame's: what it does (a click on
        // "Agree and continue", say) often shows only in the frame after.
        const bool had_input = !glue.frame().events.empty() || !glue.frame().dropped_files.empty();
        io.DisplayFramebufferScale = ImVec2(ww > 0 ? float(fw) / ww : 1.0f, wh > 0 ? float(fh) / wh : 1.0f);

        ImGui::NewFrame();
        layout.begin_frame(io.DisplaySize);
        modals.begin_frame();
        Frame frame(&glue.frame(), WindowHandle(state), &shot, &layout, &modals, &fonts, parts.renderer.get());
        app->update(frame);
        ImGui::Render();

        // The pointer's shape follows the widget under it.
        const ImGuiMouseCursor want_cursor = ImGui::GetMouseCursor();
        if (want_cursor != shown_cursor) {
            GLFWcursor* c = nullptr;
            if (want_cursor > ImGuiMouseCursor_Arrow && want_cursor <= kCursorGrabbing) {
                if (!cursors[want_cursor]) cursors[want_cursor] = make_cursor(want_cursor);
                c = cursors[want_cursor];
            }
            glfwSetCursor(parts.window, c);
            shown_cursor = want_cursor;
        }

        const DrawOutcome out = draw_and_present(parts, ImGui::GetDrawData(), clear, shot, error);
        if (out == DrawOutcome::Failed) break;
        parts.ctx->collect();
        first = false;
        settle = had_input ? 1 : std::max(0, settle - 1);
        if (!toolkit_window_hidden()) {
            unhide = 0;
        } else if (unhide < 3) {
            ++unhide;
            frame.request_repaint();
        }
        // A swapchain that went out of date is remade by the next frame; a minimised window
        // waits for the event that brings it back.
        if (out == DrawOutcome::Skipped && parts.swapchain_stale && fw > 0 && fh > 0) frame.request_repaint();
    }

    app->on_exit();
    app.reset();
    if (!error.empty()) return Err{error};
    return ok_status();
}

}  // namespace qm
