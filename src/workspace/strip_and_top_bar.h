// The photo strip's and top bar's decisions without drawing: tile state lines, the header, the
// make-maps button, each tile's context menu, what clicks and menu actions do, and the top bar's
// labels and enabled states.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "workspace/workspace.h"

namespace qm {

inline constexpr std::array<uint8_t, 3> kAccent{255, 190, 92};
inline constexpr std::array<uint8_t, 3> kProblem{255, 135, 115};

// Tokens for n maps (the shared price table).
using MapsCost = std::function<uint32_t(std::size_t)>;

enum class StripCode : uint8_t {
    SelectOnly = 0, MakeMaps = 1, Export = 2, CopyLights = 3, PasteLights = 4, RemoveLights = 5,
    ShowInFolder = 6, Close = 7
};

struct StripAction {
    StripCode code = StripCode::SelectOnly;
    std::vector<std::size_t> photos;  // one index for codes 0, 3 and 6; none for 4
    bool operator==(const StripAction&) const = default;
};

struct StripMenuItem {
    bool separator = false;
    std::string label;
    bool enabled = true;
    std::string tooltip;
    StripAction action;
};

struct StripMenu {
    std::string title;
    std::vector<StripMenuItem> items;
};

// Missing maps among depth, normals, thickness and material.
std::size_t missing_maps(const MapSet& m);
// Prepared, without maps.bin, no job in flight.
bool needs_maps(const PhotoEntry& p);
// The open photos that need maps, in list order.
std::vector<std::size_t> photos_needing_maps(const std::vector<PhotoEntry>& photos);
// What making the missing maps of `which` costs, summed in 64 bits (prices come from the service).
uint64_t maps_total(const std::vector<PhotoEntry>& photos, const std::vector<std::size_t>& which, const MapsCost& cost);
// The same for a label, stopping at the largest count rather than wrapping.
uint32_t maps_price(const std::vector<PhotoEntry>& photos, const std::vector<std::size_t>& which, const MapsCost& cost);
// "Make maps for {}\n{}".
std::string make_maps_label(std::size_t count, uint32_t price);
inline constexpr const char* kMakeMapsTip =
    "Sends a small copy of each photo to Google. You only pay for maps that arrive.";

// "5 photos", or "5 photos, 2 selected" when two or more open photos are selected; empty with no
// open photo.
std::string strip_header(const std::vector<PhotoEntry>& photos);

struct TileState {
    std::string text;
    std::array<uint8_t, 3> color{};
};
TileState tile_state(const PhotoEntry& p);

StripMenu strip_menu(const Workspace& s, std::size_t i, const MapsCost& cost);

// A plain, Shift or command click on a tile.
void apply_tile_click(Workspace& s, std::size_t index, bool shift, bool command);
// Codes other than MakeMaps; MakeMaps calls `make_maps` with its photos.
void apply_strip_action(Workspace& s, const StripAction& a,
                        const std::function<void(const std::vector<std::size_t>&)>& make_maps);

// --- top bar ---------------------------------------------------------------------------------

inline bool top_bar_one_row(float width) { return width >= 1500.0f; }

struct ViewModeButton {
    const char* label;
    uint32_t mode;
    bool enabled;
};
// The buttons in order; "Translucency" only when the shown copy has glow data.
std::vector<ViewModeButton> view_mode_buttons(const Workspace& s);
// Translucency falls back to "Lit photo" when nothing with glow data is shown.
void settle_view_mode(Workspace& s);

bool export_enabled(const Workspace& s);
const char* export_label(const Workspace& s);

inline constexpr const char* kHandlesTip =
    "The dots and depth slider on the photo. Hidden lights can still be dragged around.\nShortcut: H";
inline constexpr const char* kClippingTip =
    "Red: pure white in at least one colour. Blue: pure black.\nIt follows Exposure. Camera Raw holds on to "
    "bright areas a little better than this shows.\nWorks in Lit photo and Original. Shortcut: J";
inline constexpr const char* kExportTip =
    "Writes a new file into a Relit folder beside the photo: a DNG for a RAW, the same type for a JPEG, PNG or TIFF";

}  // namespace qm
