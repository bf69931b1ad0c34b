// The glue that turns each frame's raw input into ImGui's input state and the frame's FrameInput.
#pragma once
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <imgui.h>

#include "platform/window/frame_input.h"
#include "platform/window/keys.h"
#include "platform/window/raw_input.h"

namespace qm {

// Turns the raw input of each frame into ImGui's input state and the frame's FrameInput.
// ImGui 1.86 samples button and key state once per frame, so a press and a release of the same
// button in one frame would vanish; such events wait for the next frame instead (see carry()).
class InputGlue {
public:
    // Installs the ImGui key map and click settings on io.
    explicit InputGlue(ImGuiIO& io);

    // Applies carried events and then raw's events to io (call before ImGui::NewFrame).
    // display_size is the window's inner size in points.
    void begin_frame(ImGuiIO& io, RawInput raw, ImVec2 display_size);
    const FrameInput& frame() const { return frame_; }
    FrameInput& frame() { return frame_; }
    // True when events are waiting for the next frame: the loop must run it at once.
    bool has_carry() const { return !carry_.empty(); }

private:
    // `time`: when the event came in; a carried event keeps the time of the frame it came with,
    // so slow frames that spread a double-click's events do not stretch it past kDoubleClickTime.
    void apply(ImGuiIO& io, const InputEvent& e, double time);
    FrameInput frame_;
    std::vector<std::pair<InputEvent, double>> carry_;
    std::optional<double> last_time_;
    std::array<bool, kMouseButtons> mouse_down_{};
    std::array<bool, static_cast<int>(Key::Count)> key_down_{};
    std::vector<Key> taps_;  // script presses to release in the next frame
};

}  // namespace qm
