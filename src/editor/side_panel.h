// What the editing column asks for beyond the edit itself (jobs for the engine, the buy window),
// returned by the drawing and carried out by its caller afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "workspace/workspace.h"
#include "workspace/strip_and_top_bar.h"

namespace qm {

namespace side_request {
// "Try to read it again": prepare the photo again.
struct Prepare {
    std::size_t photo = 0;
    bool operator==(const Prepare&) const = default;
};
// Open the buy window, with the tokens missing (0 when only signing in is missing).
struct OpenBuy {
    uint32_t tokens_short = 0;
    bool operator==(const OpenBuy&) const = default;
};
// A paid maps job for some maps of one photo, with the user's note.
struct Reserve {
    std::size_t photo = 0;
    std::size_t n = 0;
    std::vector<std::string> only;
    std::string note;
    bool operator==(const Reserve&) const = default;
};
// The free translucency map of one photo.
struct FreeTranslucency {
    std::size_t photo = 0;
    bool operator==(const FreeTranslucency&) const = default;
};
// The missing maps of these photos.
struct MakeMaps {
    std::vector<std::size_t> photos;
    bool operator==(const MakeMaps&) const = default;
};
}  // namespace side_request

using SideRequest = std::variant<std::monostate, side_request::Prepare, side_request::OpenBuy, side_request::Reserve,
                                 side_request::FreeTranslucency, side_request::MakeMaps>;

// The buy window in place of a paid action the shown balance or the sign-in does not cover.
std::optional<side_request::OpenBuy> pay_refusal(uint32_t balance, bool signed_in, uint32_t cost);

// The account's numbers a request changes: the shown balance and the free translucency maps left.
struct SideAccount {
    uint32_t& balance;
    uint32_t& free_translucency;
    bool signed_in = false;
    MapsCost cost;
};

// Carries out the column's request of this frame.
void apply_side_request(Workspace& s, const SideRequest& request, SideAccount acc);

}  // namespace qm
