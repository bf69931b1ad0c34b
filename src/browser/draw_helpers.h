// Small drawing helpers shared by the browser's panels: sized texts, weak text, hover texts,
// the spinner, clickable items through the click helper, and texture ids.
#pragma once
#include <cmath>
#include <string>

#include <imgui.h>

#include "browser/browser.h"
#include "browser/screen_ui.h"

namespace qm::bui {

inline constexpr ImU32 kAccent = IM_COL32(255, 190, 92, 255);
inline constexpr ImU32 kError = IM_COL32(255, 135, 115, 255);

inline ImTextureID tex_id(const BrowserTexture& t) {
    return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(t.id));
}

// The font for a size (the default font when none are loaded).
inline ImFont* font_at(const BrowserFrame& f, float size, bool strong = false) {
    ImFont* font = f.fonts ? f.fonts->get(size, strong) : nullptr;
    return font ? font : ImGui::GetFont();
}

inline ImVec2 text_size(ImFont* font, float size, const std::string& text) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str(), text.c_str() + text.size());
}

inline void draw_text(ImDrawList* dl, ImFont* font, float size, ImVec2 pos, ImU32 col, const std::string& text) {
    dl->AddText(font, size, pos, col, text.c_str(), text.c_str() + text.size());
}

// The text cut with "…" so that it is at most max_w wide.
std::string ellipsize(ImFont* font, float size, const std::string& text, float max_w);

// Hover text for the last item, never read as a format.
inline void hover(const char* text) {
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}
inline void hover(const std::string& text) { hover(text.c_str()); }

// The toolkit's muted text colour.
inline void weak_text(const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    ImGui::PopStyleColor();
}
inline void colored_text(ImU32 col, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, col);
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    ImGui::PopStyleColor();
}

// A small turning arc one line high; it asks for the frames that turn it.
void spinner(const BrowserFrame& f);

// A button; true when the click helper saw it clicked.
bool button(const BrowserFrame& f, const char* label, ImVec2 size = ImVec2(0, 0));
// A selectable as wide as its label (or the given width); true when clicked.
bool toggle(const BrowserFrame& f, const char* label, bool selected, ImVec2 size = ImVec2(0, 0));

// Rounded to 1/32 of a point.
inline float snap32(float v) { return std::round(v * 32.0f) / 32.0f; }

}  // namespace qm::bui
