// Panels, splitters, modal windows, fonts and the dark visuals on top of ImGui.
#include "platform/window/ui_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <filesystem>

#include <fontconfig/fontconfig.h>
#include <imgui_internal.h>

namespace qm {

// ---- visuals

ImU32 to_u32(Rgb c, unsigned char alpha) {
    return IM_COL32(c.r, c.g, c.b, alpha);
}

namespace {

ImVec4 col(Rgb c, float a = 1.0f) {
    return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, a);
}

ImVec4 grey(int v, float a = 1.0f) {
    return ImVec4(v / 255.0f, v / 255.0f, v / 255.0f, a);
}

Rgb lighter(Rgb c, int by) {
    auto up = [&](unsigned char x) { return static_cast<unsigned char>(std::min(255, x + by)); };
    return Rgb{up(c.r), up(c.g), up(c.b)};
}

}  // namespace

bool checkbox(const char* label, bool* value) {
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, col(kCheckboxFrame));
    const bool changed = ImGui::Checkbox(label, value);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return changed;
}

double contrast_ratio(Rgb a, Rgb b) {
    auto luminance = [](Rgb c) {
        auto lin = [](unsigned char v) {
            const double x = v / 255.0;
            return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void apply_visuals(ImGuiStyle& style, const Visuals& v) {
    ImGui::StyleColorsDark(&style);
    style.WindowRounding = 6.0f;
    style.ChildRounding = 2.0f;
    style.FrameRounding = 2.0f;
    style.PopupRounding = 2.0f;
    style.GrabRounding = 2.0f;
    style.ScrollbarRounding = 4.0f;
    style.WindowBorderSize = 1.0f;
    style.PopupBorderSize = 1.0f;
    style.FramePadding = ImVec2(4, 3);
    style.ItemSpacing = ImVec2(8, 3);
    style.ItemInnerSpacing = ImVec2(4, 4);
    style.WindowPadding = ImVec2(8, 8);
    style.ScrollbarSize = 10.0f;
    style.AntiAliasedLines = true;
    style.AntiAliasedFill = true;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = col(v.text);
    c[ImGuiCol_TextDisabled] = grey(120);
    c[ImGuiCol_WindowBg] = col(v.window_fill);
    c[ImGuiCol_ChildBg] = grey(0, 0.0f);
    c[ImGuiCol_PopupBg] = col(v.window_fill);
    c[ImGuiCol_Border] = grey(60);
    c[ImGuiCol_BorderShadow] = grey(0, 0.0f);
    c[ImGuiCol_FrameBg] = col(v.extreme_bg);
    c[ImGuiCol_FrameBgHovered] = grey(48);
    c[ImGuiCol_FrameBgActive] = grey(58);
    c[ImGuiCol_TitleBg] = col(v.window_fill);
    c[ImGuiCol_TitleBgActive] = col(v.window_fill);
    c[ImGuiCol_TitleBgCollapsed] = col(v.window_fill);
    c[ImGuiCol_MenuBarBg] = col(v.panel_fill);
    c[ImGuiCol_ScrollbarBg] = col(v.extreme_bg);
    c[ImGuiCol_ScrollbarGrab] = grey(70);
    c[ImGuiCol_ScrollbarGrabHovered] = grey(90);
    c[ImGuiCol_ScrollbarGrabActive] = grey(110);
    c[ImGuiCol_CheckMark] = grey(230);
    c[ImGuiCol_SliderGrab] = grey(120);
    c[ImGuiCol_SliderGrabActive] = grey(160);
    c[ImGuiCol_Button] = grey(60);
    c[ImGuiCol_ButtonHovered] = grey(72);
    c[ImGuiCol_ButtonActive] = grey(55);
    c[ImGuiCol_Header] = col(v.selection_bg);
    c[ImGuiCol_HeaderHovered] = col(lighter(v.selection_bg, 20));
    c[ImGuiCol_HeaderActive] = col(lighter(v.selection_bg, 30));
    c[ImGuiCol_Separator] = grey(60);
    c[ImGuiCol_SeparatorHovered] = col(v.selection_stroke);
    c[ImGuiCol_SeparatorActive] = col(v.selection_stroke);
    c[ImGuiCol_ResizeGrip] = grey(0, 0.0f);
    c[ImGuiCol_ResizeGripHovered] = grey(0, 0.0f);
    c[ImGuiCol_ResizeGripActive] = grey(0, 0.0f);
    c[ImGuiCol_Tab] = grey(45);
    c[ImGuiCol_TabHovered] = grey(70);
    c[ImGuiCol_TabActive] = col(v.selection_bg);
    c[ImGuiCol_TextSelectedBg] = col(v.selection_bg);
    c[ImGuiCol_DragDropTarget] = col(v.selection_stroke);
    // ImGui has no stroke around selections; the nearest thing is the navigation highlight.
    c[ImGuiCol_NavHighlight] = col(v.selection_stroke);
    c[ImGuiCol_ModalWindowDimBg] = grey(0, 0.6f);
}

// ---- fonts

ImFont* Fonts::get(float size, bool strong) const {
    const auto& list = strong ? bold : regular;
    ImFont* best = nullptr;
    float best_d = 0;
    for (const auto& [s, f] : list) {
        const float d = std::fabs(s - size);
        if (!best || d < best_d) {
            best = f;
            best_d = d;
        }
    }
    return best;
}

namespace {

// The file fontconfig picks for a pattern, only when the family really is DejaVu Sans.
Result<std::string> match_font(const char* pattern_text) {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return Err{"Could not read the font configuration."};
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    std::string file;
    bool right_family = false;
    if (match) {
        FcChar8* family = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family) {
            right_family = std::string(reinterpret_cast<const char*>(family)) == "DejaVu Sans";
        }
        FcChar8* path = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path) {
            file = reinterpret_cast<const char*>(path);
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    if (!right_family || file.empty() || !std::filesystem::exists(file)) {
        return Err{std::string("The font ") + pattern_text + " is not installed."};
    }
    return file;
}

// Latin-1, Greek, Cyrillic, Hebrew and Arabic (all in DejaVu Sans), the zero-width space that
// keeps "##" visible in labels, the general punctuation block ("–", "—", "‘", "’", "“", "”", "•",
// "…") and the replacement character.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0370, 0x03FF, 0x0400, 0x052F, 0x0590, 0x05FF, 0x0600, 0x06FF,
                                0x200B, 0x200B, 0x2010, 0x2027, 0xFFFD, 0xFFFD, 0};

// The file fontconfig falls back on for Chinese, when it is another font than DejaVu Sans.
std::optional<std::string> cjk_fallback_file() {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return std::nullopt;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    std::optional<std::string> file;
    if (match) {
        FcChar8* path = nullptr;
        FcCharSet* chars = nullptr;
        // Only a font that really has the common ideographs (and is not DejaVu, which has none).
        bool has_han = FcPatternGetCharSet(match, FC_CHARSET, 0, &chars) == FcResultMatch && chars &&
                       FcCharSetHasChar(chars, 0x4E2D) && FcCharSetHasChar(chars, 0x3042);
        if (has_han && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path) {
            std::string f = reinterpret_cast<const char*>(path);
            if (std::filesystem::exists(f) && f.find("DejaVu") == std::string::npos) file = f;
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return file;
}

// Kana and the common Chinese ideographs (ImGui's table), with the CJK punctuation.
const ImWchar* cjk_ranges() {
    static ImVector<ImWchar> ranges;
    if (ranges.empty()) {
        ImFontGlyphRangesBuilder b;
        b.AddRanges(ImGui::GetIO().Fonts->GetGlyphRangesChineseSimplifiedCommon());
        static const ImWchar kana[] = {0x3000, 0x30FF, 0x31F0, 0x31FF, 0xFF00, 0xFFEF, 0};
        b.AddRanges(kana);
        b.BuildRanges(&ranges);
    }
    return ranges.Data;
}

}  // namespace

Result<FontFiles> find_font_files() {
    auto regular = match_font("DejaVu Sans:style=Book");
    if (!regular) return Err{regular.error()};
    auto bold = match_font("DejaVu Sans:style=Bold");
    if (!bold) return Err{bold.error()};
    return FontFiles{*regular, *bold};
}

Result<Fonts> load_fonts(ImGuiIO& io, const FontFiles& files) {
    Fonts fonts;
    io.Fonts->Clear();
    auto add = [&](const std::string& path, float size) -> ImFont* {
        ImFontConfig cfg;
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        cfg.PixelSnapH = false;
        return io.Fonts->AddFontFromFileTTF(path.c_str(), size, &cfg, kGlyphRanges);
    };
    // Names in Chinese or Japanese show in the body text only: every size would make the atlas huge.
    std::optional<std::string> cjk = cjk_fallback_file();
    auto add_cjk = [&](float size) {
        if (!cjk) return;
        ImFontConfig cfg;
        cfg.MergeMode = true;
        cfg.OversampleH = 1;
        cfg.OversampleV = 1;
        io.Fonts->AddFontFromFileTTF(cjk->c_str(), size, &cfg, cjk_ranges());
    };
    // The body size goes first: ImGui's default font is the first one added.
    std::vector<float> sizes{kBodyFontSize};
    for (float s : kFontSizes) {
        if (s != kBodyFontSize) sizes.push_back(s);
    }
    for (float s : sizes) {
        ImFont* f = add(files.regular, s);
        if (!f) return Err{"Could not load the font " + files.regular + "."};
        if (s == kBodyFontSize) add_cjk(s);
        fonts.regular.emplace_back(s, f);
    }
    for (float s : sizes) {
        ImFont* f = add(files.bold, s);
        if (!f) return Err{"Could not load the font " + files.bold + "."};
        if (s == kBodyFontSize) add_cjk(s);
        fonts.bold.emplace_back(s, f);
    }
    io.FontDefault = fonts.regular.front().second;
    return fonts;
}

ImFont* ui_font(float size, bool strong) {
    if (!ImGui::GetCurrentContext()) return nullptr;
    ImFont* best = nullptr;
    float best_d = 0;
    for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
        if (!f->ConfigData || !std::strstr(f->ConfigData->Name, "DejaVu")) continue;
        if ((std::strstr(f->ConfigData->Name, "Bold") != nullptr) != strong) continue;
        const float d = std::fabs(f->FontSize - size);
        if (!best || d < best_d) {
            best = f;
            best_d = d;
        }
    }
    return best;
}

FontScope::FontScope(float size, bool strong) {
    if (ImFont* f = ui_font(size, strong)) {
        ImGui::PushFont(f);
        pushed_ = true;
    }
}

FontScope::~FontScope() {
    if (pushed_) ImGui::PopFont();
}

// ---- panels

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

bool begin_panel(const char* id, ImVec2 min, ImVec2 max, ImU32 fill, ImVec2 padding) {
    ImGui::SetNextWindowPos(min);
    ImGui::SetNextWindowSize(ImVec2(std::max(max.x - min.x, 1.0f), std::max(max.y - min.y, 1.0f)));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));  // panels are exactly their strip
    const bool open = ImGui::Begin(id, nullptr, kPanelFlags);
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor();
    return open;
}

}  // namespace

void PanelLayout::begin_frame(ImVec2 display_size) {
    free_min_ = ImVec2(0, 0);
    free_max_ = display_size;
}

std::optional<float> PanelLayout::width_of(const std::string& id) const {
    auto it = sides_.find(id);
    if (it == sides_.end()) return std::nullopt;
    return it->second.width;
}

void PanelLayout::top_panel(const char* id, float min_height, const std::function<void()>& draw) {
    const ImVec2 pad(8, 2);
    auto it = top_heights_.find(id);
    float h = it == top_heights_.end() ? min_height : std::max(min_height, it->second);
    h = std::min(h, free_max_.y - free_min_.y);
    const ImVec2 min = free_min_;
    const ImVec2 max(free_max_.x, free_min_.y + h);
    if (begin_panel(id, min, max, panel_fill, pad)) {
        draw();
        // As tall as what was drawn, for the next frame.
        const float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + pad.y;
        top_heights_[id] = std::max(min_height, used);
        ImGui::GetWindowDrawList()->PushClipRectFullScreen();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y - 0.5f), ImVec2(max.x, max.y - 0.5f),
                                            ImGui::GetColorU32(ImGuiCol_Separator));
        ImGui::GetWindowDrawList()->PopClipRect();
    }
    ImGui::End();
    free_min_.y += h;
}

void PanelLayout::bottom_panel(const char* id, float min_height, const std::function<void()>& draw) {
    const ImVec2 pad(8, 2);
    auto it = top_heights_.find(id);
    float h = it == top_heights_.end() ? min_height : std::max(min_height, it->second);
    h = std::min(h, free_max_.y - free_min_.y);
    const ImVec2 min(free_min_.x, free_max_.y - h);
    const ImVec2 max = free_max_;
    if (begin_panel(id, min, max, panel_fill, pad)) {
        draw();
        const float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + pad.y;
        top_heights_[id] = std::max(min_height, used);
        ImGui::GetWindowDrawList()->PushClipRectFullScreen();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, min.y + 0.5f), ImVec2(max.x, min.y + 0.5f),
                                            ImGui::GetColorU32(ImGuiCol_Separator));
        ImGui::GetWindowDrawList()->PopClipRect();
    }
    ImGui::End();
    free_max_.y -= h;
}

void PanelLayout::side_panel(const char* id, Side side, const SidePanelOptions& opts,
                             const std::function<void()>& draw) {
    SideState& st = sides_.try_emplace(id, SideState{opts.default_width, opts.default_width}).first->second;
    const float free_w = free_max_.x - free_min_.x;
    auto clamp_width = [&](float w) { return std::max(opts.min_width, std::min(w, std::max(opts.min_width, free_w))); };
    st.width = clamp_width(st.width);
    ImVec2 min, max;
    if (side == Side::Left) {
        min = free_min_;
        max = ImVec2(free_min_.x + st.width, free_max_.y);
    } else {
        min = ImVec2(free_max_.x - st.width, free_min_.y);
        max = free_max_;
    }
    if (begin_panel(id, min, max, panel_fill, ImVec2(8, 8))) {
        draw();
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        const float edge = side == Side::Left ? max.x : min.x;
        ImDrawList* dl = w->DrawList;
        dl->PushClipRectFullScreen();
        const float line_x = side == Side::Left ? edge - 0.5f : edge + 0.5f;
        ImU32 line = ImGui::GetColorU32(ImGuiCol_Separator);
        if (opts.resizable) {
            // The grab strip lies just inside the panel's inner edge.
            const ImRect grab = side == Side::Left ? ImRect(edge - kSplitterGrab, min.y, edge, max.y)
                                                   : ImRect(edge, min.y, edge + kSplitterGrab, max.y);
            const ImGuiID gid = w->GetID("##splitter");
            ImGui::PushClipRect(grab.Min, grab.Max, false);
            if (ImGui::ItemAdd(grab, gid)) {
                bool hovered = false, held = false;
                if (ImGui::ButtonBehavior(grab, gid, &hovered, &held, ImGuiButtonFlags_PressedOnClick)) {
                    st.drag_start_width = st.width;
                }
                if (held) {
                    const ImGuiIO& io = ImGui::GetIO();
                    const float dx = io.MousePos.x - io.MouseClickedPos[0].x;
                    st.width = clamp_width(st.drag_start_width + (side == Side::Left ? dx : -dx));
                }
                if (hovered || held) {
                    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
                    line = ImGui::GetColorU32(held ? ImGuiCol_SeparatorActive : ImGuiCol_SeparatorHovered);
                }
            }
            ImGui::PopClipRect();
        }
        dl->AddLine(ImVec2(line_x, min.y), ImVec2(line_x, max.y), line);
        dl->PopClipRect();
    }
    ImGui::End();
    // What is left is measured with the width before this frame's drag: the next frame follows.
    if (side == Side::Left) {
        free_min_.x = max.x;
    } else {
        free_max_.x = min.x;
    }
}

void PanelLayout::central(const std::function<void()>& draw) {
    if (begin_panel("##central", free_min_, free_max_, central_fill, ImVec2(8, 8))) draw();
    ImGui::End();
    free_min_ = free_max_;
}

// ---- modal windows

void Modals::begin_frame() {
    last_frame_ = std::move(this_frame_);
    this_frame_.clear();
}

ModalResponse Modals::show(const char* id, const FrameInput& in, const ModalOptions& opts,
                           const std::function<void()>& draw) {
    ModalResponse resp;
    const std::string key = id;
    const bool appearing = std::find(last_frame_.begin(), last_frame_.end(), key) == last_frame_.end();
    const bool topmost_before = !last_frame_.empty() && last_frame_.back() == key;
    this_frame_.push_back(key);

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const std::string backdrop_id = "##backdrop_" + key;
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, opts.backdrop);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin(backdrop_id.c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    {
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        // Only when it appears: later, popups opened from the modal must stay above it.
        if (appearing) ImGui::BringWindowToDisplayFront(w);
        const ImRect all(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y));
        const ImGuiID gid = w->GetID("##dim");
        ImGui::PushClipRect(all.Min, all.Max, false);
        if (ImGui::ItemAdd(all, gid)) {
            bool hovered = false, held = false;
            // Press and release on the backdrop; the click helper rules out drags.
            if (ImGui::ButtonBehavior(all, gid, &hovered, &held) && in.button(MouseButton::Primary).clicked) {
                resp.backdrop_clicked = true;
            }
        }
        ImGui::PopClipRect();
    }
    ImGui::End();

    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (opts.size) ImGui::SetNextWindowContentSize(*opts.size);
    if (appearing) ImGui::SetNextWindowFocus();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, opts.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, opts.padding);
    const std::string win_id = key + "##modal";
    ImGui::Begin(win_id.c_str(), nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::PopStyleVar(2);
    if (appearing) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    draw();
    ImGui::End();

    if (topmost_before && in.key_pressed(Key::Escape)) resp.escape = true;
    return resp;
}

}  // namespace qm
