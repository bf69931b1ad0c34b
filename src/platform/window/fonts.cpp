// Fonts: DejaVu Sans found through fontconfig (with a fallback font for Chinese and Japanese),
// loaded at the sizes we draw, and the nearest size picked.
#include "platform/window/ui_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <filesystem>

#include <fontconfig/fontconfig.h>

#include "platform/os/files.h"

namespace qm {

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
Result<std::string> match_font(FcConfig* config, const char* pattern_text) {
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
std::optional<std::string> cjk_fallback_file(FcConfig* config) {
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
    // One reading of the configuration and the font list for all three look-ups.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return Err{"Could not read the font configuration."};
    auto regular = match_font(config, "DejaVu Sans:style=Book");
    auto bold = regular ? match_font(config, "DejaVu Sans:style=Bold") : Result<std::string>(Err{regular.error()});
    std::optional<std::string> cjk = bold ? cjk_fallback_file(config) : std::nullopt;
    FcConfigDestroy(config);
    if (!regular) return Err{regular.error()};
    if (!bold) return Err{bold.error()};
    return FontFiles{*regular, *bold, cjk};
}

Result<Fonts> load_fonts(ImGuiIO& io, const FontFiles& files) {
    Fonts fonts;
    io.Fonts->Clear();
    // Each file is read once. The atlas owns the bytes through the file's first font and frees
    // them when it is cleared, which drops the other sizes that borrow them too.
    struct Bytes {
        void* data = nullptr;
        int size = 0;
        bool owned = false;  // handed to the atlas
        std::string name;    // the file's name, which ui_font looks for
    };
    auto read = [&](const std::string& path) -> Bytes {
        Result<std::string> got = files::read_all_limited(path, 64u << 20);
        if (!got || got->empty()) return {};
        Bytes b{IM_ALLOC(got->size()), int(got->size()), false, std::filesystem::path(path).filename().string()};
        std::memcpy(b.data, got->data(), got->size());
        return b;
    };
    auto add_from = [&](Bytes& bytes, float size, ImFontConfig& cfg, const ImWchar* ranges) -> ImFont* {
        if (!bytes.data) return nullptr;
        // Named as ImGui names a font read from a file.
        std::snprintf(cfg.Name, sizeof cfg.Name, "%s, %.0fpx", bytes.name.c_str(), size);
        cfg.FontDataOwnedByAtlas = !bytes.owned;
        ImFont* f = io.Fonts->AddFontFromMemoryTTF(bytes.data, bytes.size, size, &cfg, ranges);
        if (f) bytes.owned = true;
        return f;
    };
    auto add = [&](Bytes& bytes, float size) -> ImFont* {
        ImFontConfig cfg;
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        cfg.PixelSnapH = false;
        return add_from(bytes, size, cfg, kGlyphRanges);
    };
    // Names in Chinese or Japanese show in the body text only: every size would make the atlas huge.
    Bytes cjk = files.cjk ? read(*files.cjk) : Bytes{};
    auto add_cjk = [&](float size) {
        if (!cjk.data) return;
        ImFontConfig cfg;
        cfg.MergeMode = true;
        cfg.OversampleH = 1;
        cfg.OversampleV = 1;
        add_from(cjk, size, cfg, cjk_ranges());
    };
    Bytes regular = read(files.regular), bold = read(files.bold);
    // Bytes no font took are freed here.
    struct FreeUnowned {
        Bytes* list[3];
        ~FreeUnowned() {
            for (Bytes* b : list)
                if (b->data && !b->owned) IM_FREE(b->data);
        }
    } free_unowned{{&regular, &bold, &cjk}};
    // The body size goes first: ImGui's default font is the first one added.
    std::vector<float> sizes{kBodyFontSize};
    for (float s : kFontSizes) {
        if (s != kBodyFontSize) sizes.push_back(s);
    }
    for (float s : sizes) {
        ImFont* f = add(regular, s);
        if (!f) return Err{"Could not load the font " + files.regular + "."};
        if (s == kBodyFontSize) add_cjk(s);
        fonts.regular.emplace_back(s, f);
    }
    for (float s : sizes) {
        ImFont* f = add(bold, s);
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

}  // namespace qm
