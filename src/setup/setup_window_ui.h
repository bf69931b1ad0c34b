// The setup window on the window toolkit, the uninstaller's question window and the top bar's
// update banner.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/window/window.h"
#include "setup/setup_window.h"
#include "setup/update_list.h"

namespace qm {

// "Quillmoor Setup", 620 x 420; off-screen in test mode.
WindowOptions setup_window_options();

// The install run wired to the rest of the program: the agreement given with consent, and the
// desktop entries of a fresh install.
InstallDeps real_install_deps();

// The setup window over an install run that is set up already (the tests give their own
// dependencies).
std::unique_ptr<App> setup_window_app(CreationContext& cc, SetupApp app);
// The app creator of the setup window (main hands it to run_window).
std::unique_ptr<App> create_setup_app(CreationContext& cc, const std::string& server,
                                      const std::optional<std::filesystem::path>& installed);

// Runs the setup window until it closes. A run still going then is not waited for: the process
// ends at once, and the next start resumes the partial download.
Status run_setup(const std::function<SetupApp()>& make_app);

void update_setup_window(SetupApp& app, Frame& frame);
void setup_panel(SetupApp& app, Frame& frame);
void setup_form(SetupApp& app, Frame& frame);
void consent_checkbox(const std::string& server, bool& consent);
void licences_link();

// A Yes/No question in a small window of its own; no display (or no window) answers No.
bool ask_yes_no(const std::string& title, const std::string& text);

// "--uninstall": the question window, then removal of the installed copy; main ends after it.
void uninstall();

// The top bar's banner for the held notice: draws nothing without one; true when clicked. The
// caller then saves (forced autosave), calls banner_restart and closes the window when it
// returns true.
bool draw_update_banner(const std::optional<UpdateNotice>& notice);

}  // namespace qm
