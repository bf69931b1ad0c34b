// The installer's side of the program's entry, kept in a unit of its own: the installer's
// headers and the engine runner's both name a InstallSink.
#include "main_setup.h"

#include "setup/install_run.h"
#include "setup/setup_window_ui.h"

namespace qm {

bool install_parts_present(const fs::path& install_dir) { return runtime_parts_present(install_dir); }

Status run_setup_window(const std::string& server, const std::optional<fs::path>& installed) {
    return run_setup([&] { return new_setup_app(server, installed, real_install_deps()); });
}

void run_uninstaller() { uninstall(); }

}  // namespace qm
