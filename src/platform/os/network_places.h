// Computers and shares on the local network, behind an interface: the system's own (avahi-browse
// for mDNS and smbclient for share lists, each only when installed, each with a time limit) and
// fakes for tests. Tests never start either program.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

class NetworkPlaces {
public:
    virtual ~NetworkPlaces() = default;
    // Blocks while looking; calls found once per computer name. Quietly finds nothing when the
    // local network cannot be searched.
    virtual void discover(const std::function<void(const std::string&)>& found) = 0;
    // The disk shares of a server, or errno of the failure.
    virtual std::variant<std::vector<std::string>, int> shares(const std::string& host) = 0;
};

// The system's network search (see above); without the programs it finds nothing and share lists
// fail as unreachable, so that a share is reached through its mount only.
std::shared_ptr<NetworkPlaces> system_network_places();

// Computer names from `avahi-browse -p -r -t _smb._tcp` output (resolved "=" lines, \DDD escapes
// decoded), each once, in order.
std::vector<std::string> parse_avahi_browse(std::string_view text);
// Disk share names from `smbclient -g -L` output; administrative shares (ending in "$") left out.
std::vector<std::string> parse_smbclient_shares(std::string_view text);
// errno for a failed smbclient run, from the NT status it printed.
int smbclient_error(std::string_view text);

// Runs a program (argument vector, no shell) and gives its standard output when it exits with 0
// within the time limit; a run past the limit is killed. Output is cut at max_bytes.
std::optional<std::string> run_with_limit(const std::string& program, const std::vector<std::string>& args,
                                          double seconds, int* exit_status = nullptr, size_t max_bytes = 1 << 20);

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
