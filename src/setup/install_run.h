// The install run with its progress events, disk space check, folder lock and part markers. The
// setup window's state that starts it is in setup/setup_window.h.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "setup/update_list.h"

namespace qm {

namespace fs = std::filesystem;

namespace setup_event {
struct Progress {
    std::string label;
    uint64_t done = 0;
    uint64_t total = 0;  // 0: no measure yet
    bool operator==(const Progress&) const = default;
};
struct Finished {
    fs::path exe;
    bool operator==(const Finished&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace setup_event

using SetupEvent = std::variant<setup_event::Progress, setup_event::Finished, setup_event::Failed>;

// Where the install thread's events go: the channel, then a repaint request.
struct InstallSink {
    Sender<SetupEvent> tx;
    std::function<void()> repaint;
    void send(SetupEvent e) const;
};

// The install run's links to the rest of the program; the defaults are the real ones.
// Holds the install folder for one run (or one updater pass) of any process: a lock on the folder
// itself, so it needs no file of its own and goes when the process ends.
class InstallLock {
public:
    // The lock, or the sentence for the user when another run holds it. A file system that
    // cannot lock gives an unlocked hold: the run goes on as before.
    static Result<InstallLock> take(const fs::path& install_dir);
    InstallLock(InstallLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    InstallLock& operator=(InstallLock&& o) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};
std::string install_running_text(const fs::path& install_dir);

struct InstallDeps {
    std::string key_hex = builtin_update_key();
    // The running executable (copied into the install folder).
    std::function<Result<fs::path>()> exe_path = running_exe_path;
    // With consent: fetch the legal documents and save the agreement (failures ignored).
    std::function<void(const std::string& base_url)> record_consent;
    // End of a fresh install outside test mode: shortcuts and the uninstall entry.
    std::function<void(const fs::path& install_dir, const fs::path& exe)> register_install;
    // TESSARY_SHOT is set.
    std::function<bool()> shot_mode;
};

fs::path part_marker_path(const fs::path& install_dir, const std::string& name);
bool part_needs_install(const fs::path& install_dir, const Item& item);
std::vector<Item> collect_needed_parts(const std::vector<Item>& parts, const fs::path& install_dir);
bool runtime_parts_present(const fs::path& install_dir);

// Replaces `target` by a copy of `from`, written to a temporary file beside it and renamed over.
Status copy_file_atomically(const fs::path& from, const fs::path& target, unsigned mode);

Status install_app(const fs::path& install_dir, const Item& app, bool in_place, bool newer,
                   const InstallSink& sink, uint64_t total);
Status install_part(const fs::path& install_dir, const Item& part, std::size_t k, std::size_t n,
                    uint64_t base, const InstallSink& sink, uint64_t total);
Status run_install(const std::string& base_url, const fs::path& install_dir, bool fresh, bool consent,
                   const InstallSink& sink, const InstallDeps& deps);
// How many install threads are running in this process.
std::size_t install_runs_going();
// The thread body: run_install, and Failed on failure. Never throws.
void setup_thread(Sender<SetupEvent> tx, std::string base_url, fs::path install_dir,
                  std::function<void()> repaint, bool fresh, bool consent, InstallDeps deps);

}  // namespace qm
