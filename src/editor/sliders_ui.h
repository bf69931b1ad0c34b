// The editor's small controls on ImGui: sliders with a track, a value field and a label that go
// back to their default on a double-click on the track, the two-handle range slider, headers with
// right-aligned buttons, dimmed wrapped text, hover texts and a spinner.
#pragma once

#include <optional>
#include <string>

#include <imgui.h>

#include "model/edit.h"
#include "platform/window/frame_input.h"
#include "editor/sliders.h"

namespace qm {

inline constexpr float kTrackWidth = 150.0f;
// The value field right of a slider's track: room for "20000" or "100%".
inline constexpr float kValueWidth = 48.0f;
inline constexpr ImU32 kOrange = IM_COL32(255, 190, 92, 255);
inline constexpr ImU32 kProblemColor = IM_COL32(255, 135, 115, 255);

// Hover text for the last item; the text goes through "%s", never as a format.
void hover_text(const std::string& text);
// Dimmed text, wrapped to the available width.
void dim_text(const std::string& text);
// Text in the strong face.
void strong_text(const std::string& text);
// Plain text, never read as a format.
void plain_text(const std::string& text);

struct SliderOptions {
    std::optional<float> reset;  // double-click on the track sets it
    std::string hover;
    const char* suffix = "";     // after the number in the value field ("%")
    bool enabled = true;
    bool* double_clicked = nullptr;  // set when the track was double-clicked (for resets to "none")
};

// One slider row of an f32: the track (kTrackWidth), the value field, then the label. Returns
// true when the value changed this frame. Typed values that are not finite are refused.
bool slider_row(const FrameInput& in, const char* id, const char* label, float& value, const SliderRange& range,
                const SliderOptions& opt);

// The two-handle slider over 0..100 of a map's Adjust. Returns true when it changed.
bool range_slider(const FrameInput& in, Adjust& a);

// A heading at the left and, while `show_reset`, a small "Reset" at the right end of the row.
// Returns true when "Reset" was clicked.
bool header_with_reset(const char* heading, bool show_reset);
// Places the next small buttons from the right end of the row: call with each label's width.
float right_aligned_x(float total_width);

// A small turning spinner followed by the text.
void status_row(const std::string& text);

// The button's label with an explicit id, so a "%" or "##" in a name changes nothing.
std::string with_id(const std::string& label, const std::string& id);

}  // namespace qm
