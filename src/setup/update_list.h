// The signed update list, version and hex helpers, the background updater and the swap of a
// staged update at the next start.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"

namespace qm {

namespace fs = std::filesystem;

// The version of this build, as the service and the update list know it.
inline constexpr const char* running_version = "0.2.0";
// The executable's file name in the install folder, and the name it takes when moved aside.
inline constexpr const char* exe_name = "Quillmoor";

// One downloadable archive of the update list.
struct Item {
    std::string name;
    std::string version;
    std::string url;
    std::string sha256;
    uint64_t size = 0;
    bool operator==(const Item&) const = default;
};

template <class V>
void visit_fields(V& v, Item& i) {
    v.required("name", i.name);
    v.required("version", i.version);
    v.required("url", i.url);
    v.required("sha256", i.sha256);
    v.required("size", i.size);
}

struct Manifest {
    Item app;
    std::vector<Item> parts;
    bool operator==(const Manifest&) const = default;
};

template <class V>
void visit_fields(V& v, Manifest& m) {
    v.required("app", m.app);
    v.required("parts", m.parts);
}

// The document at the configuration's release_url: the manifest text and its signature.
struct Signed {
    std::string manifest;
    std::string signature;
};

template <class V>
void visit_fields(V& v, Signed& s) {
    v.required("manifest", s.manifest);
    v.required("signature", s.signature);
}

// The public key the update lists are checked against (64 hex digits, a build setting).
const char* builtin_update_key();


std::string untrusted_list();
std::string untrusted_list_json(const std::string& parser_error);

// Lower-case hex, two digits a byte.
std::string to_hex(std::string_view bytes);
void push_hex(std::string_view bytes, std::string& out);
// Trims Unicode white space, then reads pairs of hex digits; none for anything else.
std::optional<std::string> hex_decode(std::string_view text);

// The number of the dot-separated piece starting at `pos` (0 for a piece that is not a u32),
// moving `pos` past it; none once every piece was read (start with pos 0).
std::optional<uint32_t> next_version_number(std::string_view text, std::size_t& pos);
std::vector<uint32_t> parse_version(std::string_view text);
bool is_newer_version(std::string_view candidate, std::string_view current);

bool manifest_has_bad_item(const Manifest& m);

// Checks a Signed document's text against the key (hex) and parses the signed manifest.
// Pure: the network side is fetch_update_list.
Result<Manifest> verify_update_list(std::string_view signed_text, std::string_view key_hex);

// Asks the service where the list is, fetches it and verifies it.
Result<Manifest> fetch_update_list(const std::string& base_url);
Result<Manifest> fetch_update_list(const std::string& base_url, std::string_view key_hex);

// ---------------------------------------------------------------------------------------------
// Updater and staged update.

// A version: that update is staged and ready. None: a larger update needs the installer.
struct UpdateNotice {
    std::optional<std::string> version;
    bool operator==(const UpdateNotice&) const = default;
};

// Starts a program with arguments (argv[0] is the program path), not waited for. False when it
// could not be started.
// Also the process-start helper of the installer: no shell, stdin from /dev/null, own session;
// `cwd` empty keeps the current folder.
using Spawner = std::function<bool(const std::vector<std::string>& argv)>;
bool spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd = {});

// The running executable's path, from /proc/self/exe.
Result<fs::path> running_exe_path();
// The running program's arguments, the program path excepted.
std::vector<std::string> own_arguments();

// Where the previous executable goes during a swap: "Quillmoor" -> "Quillmoor.old".
fs::path previous_exe_path(const fs::path& exe);

struct UpdaterOptions {
    std::string key_hex = builtin_update_key();
    std::string current_version = running_version;
};

// The updater thread's body: at most one notice, then a repaint request. Never throws.
void updater_thread(Sender<UpdateNotice> tx, std::string base_url, fs::path install_dir,
                    std::function<void()> repaint, UpdaterOptions opt = {});
// The updater's decision, without the channel: the notice to send, or none.
std::optional<UpdateNotice> run_updater(const std::string& base_url, const fs::path& install_dir,
                                        const UpdaterOptions& opt);

// Applies a staged update at start: true when the new executable was swapped in and started.
bool apply_staged_update(const fs::path& install_dir);
// The same with every outside thing given: the executable's path, the arguments to pass on,
// the version running and how to start a program.
bool apply_staged_update_with(const fs::path& install_dir, const fs::path& exe,
                              const std::vector<std::string>& args, std::string_view current_version,
                              const Spawner& spawn);

// What the top bar's banner shows for the held notice; nothing while no notice is held.
struct BannerView {
    std::string label;
    std::string hover;
};
std::optional<BannerView> update_banner_view(const std::optional<UpdateNotice>& notice);
// The label colour of the banner button (red, green, blue).
inline constexpr uint8_t banner_rgb[3] = {255, 190, 92};
// The arguments of the restarted program after a banner click: none for a ready update,
// "--setup" for a larger one.
std::vector<std::string> banner_restart_args(const UpdateNotice& notice);
// After the caller's forced save: starts the program again. True when the window should close.
bool banner_restart(const UpdateNotice& notice, const Spawner& spawn);
bool banner_restart(const UpdateNotice& notice);

}  // namespace qm
