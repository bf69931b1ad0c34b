// Computers and shares on the local network, behind an interface: the system's own (nothing when
// no discovery library is built in) and fakes for tests. Nothing here sends a packet by itself.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qm {

struct OsError;

class NetworkPlaces {
public:
    virtual ~NetworkPlaces() = default;
    // Blocks while looking; calls found once per computer name. Quietly finds nothing when the
    // local network cannot be searched.
    virtual void discover(const std::function<void(const std::string&)>& found) = 0;
    // The disk shares of a server, or errno of the failure.
    virtual std::variant<std::vector<std::string>, int> shares(const std::string& host) = 0;
};

// The system's network search; without a discovery library it finds nothing and lists no shares
// (EHOSTUNREACH), so that a share is reached through its mount only.
std::shared_ptr<NetworkPlaces> system_network_places();

// A scripted network for tests.
class FakeNetworkPlaces : public NetworkPlaces {
public:
    std::vector<std::string> hosts;
    std::function<std::variant<std::vector<std::string>, int>(const std::string&)> share_list;
    void discover(const std::function<void(const std::string&)>& found) override {
        for (const auto& h : hosts) found(h);
    }
    std::variant<std::vector<std::string>, int> shares(const std::string& host) override {
        if (share_list) return share_list(host);
        return std::vector<std::string>{};
    }
};

}  // namespace qm
