// The setup window's state and decisions: the folder form, the stage of the install run it
// started, the progress texts and buttons. Drawing is in setup/setup_window_ui.cpp.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "setup/install_run.h"

namespace qm {

namespace fs = std::filesystem;

namespace setup_stage {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Progress {
    std::string label;
    uint64_t done = 0;
    uint64_t total = 0;
    bool operator==(const Progress&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace setup_stage

using SetupStage = std::variant<setup_stage::Idle, setup_stage::Progress, setup_stage::Failed>;

struct SetupApp {
    std::optional<Receiver<SetupEvent>> events;
    std::string server;
    std::string folder;
    SetupStage stage = setup_stage::Idle{};
    bool fresh = true;
    bool consent = false;
    InstallDeps deps;  // what the install thread is given
};

// The folder the form offers: the installed folder, else TESSARY_INSTALL_DIR, else
// ~/.local/opt/Quillmoor.
std::string default_install_folder(const std::optional<fs::path>& installed);

SetupApp new_setup_app(const std::string& server, const std::optional<fs::path>& installed,
                       InstallDeps deps = {});
// Checks the folder text; none when it may be installed into, else the message to show.
std::optional<std::string> check_install_folder(const std::string& folder_text);
void start_install(SetupApp& app, std::function<void()> repaint);

// What one frame's draining of the events asks of the window.
struct SetupFrame {
    std::optional<fs::path> launch;  // Finished: start this and close the window
    bool close = false;
};
SetupFrame drain_setup_events(SetupApp& app);
// Test mode: start at once when idle; a failure is written to setup-problem.txt and closes.
bool shot_mode_step(SetupApp& app, const std::function<void()>& repaint, const fs::path& data_dir);

// The progress line: the label alone, or "{label}: {x.x} GB of {y.y} GB".
std::string progress_text(const setup_stage::Progress& p);
uint64_t shown_amount(uint64_t done, uint64_t total);
float progress_fraction(const setup_stage::Progress& p);
bool install_button_enabled(const SetupApp& app);
const char* install_button_label(const SetupApp& app);
const char* setup_heading(const SetupApp& app);

// Starts the installed program with no arguments, in its folder; not waited for.
bool launch_installed(const fs::path& exe);

}  // namespace qm
