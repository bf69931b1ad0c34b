// The threads that find places for the browser's places panel: this computer's drives, and the
// computers the network discovery names.
#include "browser/browser.h"
#include "platform/os/env.h"
#include "platform/os/mounts.h"
#include "platform/os/network_places.h"
#include "platform/os/text.h"

namespace qm {

// An exception while reading the mounts or the user name turns into an empty drive list, so a
// Drives message still goes out.
void drives_thread(BrowserSender tx, Repaint repaint) {
    try {
        tx.send(ev::Drives{drive_places(mounts::current(), env::user_name())});
    } catch (...) {
        tx.send(ev::Drives{});
    }
    if (repaint) repaint();
}

void network_discovery_thread(BrowserSender tx, Repaint repaint, std::shared_ptr<NetworkPlaces> network,
                              std::string this_computer) {
    try {
        if (network) {
            std::string me = text::ascii_lower(this_computer);
            network->discover([&](const std::string& name) {
                auto host = unc_host(fs::path("\\\\" + name));
                // Running the name through unc_host strips trailing separators ("NAS\" gives
                // "NAS") and drops one with a share part.
                if (!host || !safe_network_name(*host) || text::ascii_lower(*host) == me) return;
                tx.send(ev::NetworkHost{*host});
                if (repaint) repaint();
            });
        }
    } catch (...) {
    }
    // Sent also when there is no network object or the discovery threw, so the receiver learns
    // that no more hosts will come.
    tx.send(ev::NetworkDone{});
    if (repaint) repaint();
}

}  // namespace qm
