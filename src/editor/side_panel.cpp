// Carrying out what the editing column asked for.
#include "editor/side_panel.h"

#include <type_traits>

#include "workspace/charges.h"
#include "workspace/photos.h"

namespace qm {

// Decides whether a paid action may go ahead, and carries out the one request that drawing the
// editing column produced. The balance is looked at before the sign-in, so a cost of 5 against a
// balance of 3 asks for 2 tokens even when signed out. An empty request matches no branch and
// changes nothing, and requests for a single photo are dropped when their index is past the list.
std::optional<side_request::OpenBuy> pay_refusal(uint32_t balance, bool signed_in, uint32_t cost) {
    if (cost > balance) return side_request::OpenBuy{cost - balance};
    if (!signed_in) return side_request::OpenBuy{0};
    return std::nullopt;
}

void apply_side_request(Workspace& s, const SideRequest& request, SideAccount acc) {
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, side_request::Prepare>) {
                if (r.photo >= s.photos.size()) return;
                PhotoEntry& p = s.photos[r.photo];
                p.jobs += 1;
                p.message.clear();
                if (s.ports) s.ports->send_prepare(p.paths);
            } else if constexpr (std::is_same_v<R, side_request::OpenBuy>) {
                s.buy_open = true;
                s.tokens_short = r.tokens_short;
            } else if constexpr (std::is_same_v<R, side_request::Reserve>) {
                if (r.photo >= s.photos.size()) return;
                reserve_and_request_maps(s, acc.balance, r.photo, r.n, r.only, r.note, acc.cost);
            } else if constexpr (std::is_same_v<R, side_request::FreeTranslucency>) {
                if (r.photo >= s.photos.size()) return;
                PhotoEntry& p = s.photos[r.photo];
                // A charge already on the photo ends the request before the counter moves, so
                // asking twice uses up one free map. The pair of zeros stored below counts as such
                // a charge.
                if (p.charge) return;
                // The counter is unsigned and would wrap below 0. It is a reference, so the
                // caller's number changes although acc is passed by value.
                acc.free_translucency = acc.free_translucency > 0 ? acc.free_translucency - 1 : 0;
                p.charge = std::pair<std::size_t, std::size_t>{0, 0};
                request_maps(s, r.photo, {"translucency"}, "");
            } else if constexpr (std::is_same_v<R, side_request::MakeMaps>) {
                make_maps_for_photos(s, acc.balance, acc.signed_in, r.photos, acc.cost);
            }
        },
        request);
}

}  // namespace qm
