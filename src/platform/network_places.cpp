// The system's network search. No mDNS or SMB client library is part of the build, so discovery
// finds nothing and share lists fail as unreachable; shares are still reached through mounts.
#include "platform/network_places.h"

#include <cerrno>

namespace qm {

namespace {

class NoNetwork : public NetworkPlaces {
public:
    void discover(const std::function<void(const std::string&)>&) override {}
    std::variant<std::vector<std::string>, int> shares(const std::string&) override { return EHOSTUNREACH; }
};

}  // namespace

std::shared_ptr<NetworkPlaces> system_network_places() { return std::make_shared<NoNetwork>(); }

}  // namespace qm
