// Headless ImGui frames driven through the input glue, for tests without a window.
#pragma once
#include <functional>
#include <vector>

#include <imgui.h>

#include "platform/window/input_glue.h"

namespace qm::testing {

class HeadlessUi {
public:
    explicit HeadlessUi(ImVec2 size = ImVec2(800, 600)) : size_(size) {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        // As the window's renderer: draw lists past 65536 vertices go in pieces.
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        glue_ = std::make_unique<InputGlue>(io);
    }
    ~HeadlessUi() { ImGui::DestroyContext(ctx_); }
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    // One frame at time t with the given events; draw runs between NewFrame and Render.
    void frame(double t, std::vector<InputEvent> events, const std::function<void()>& draw = [] {}) {
        RawInput raw;
        raw.time = t;
        raw.focused = true;
        raw.events = std::move(events);
        glue_->begin_frame(ImGui::GetIO(), std::move(raw), size_);
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }

    const FrameInput& in() const { return glue_->frame(); }
    InputGlue& glue() { return *glue_; }

private:
    ImVec2 size_;
    ImGuiContext* ctx_ = nullptr;
    std::unique_ptr<InputGlue> glue_;
};

inline PointerButton press(float x, float y, MouseButton b = MouseButton::Primary) {
    return PointerButton{ImVec2(x, y), b, true, {}};
}
inline PointerButton release(float x, float y, MouseButton b = MouseButton::Primary) {
    return PointerButton{ImVec2(x, y), b, false, {}};
}
inline PointerMoved move_to(float x, float y) {
    return PointerMoved{ImVec2(x, y)};
}

}  // namespace qm::testing
