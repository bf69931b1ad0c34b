// The program's entry: decides between uninstalling, a staged update, the setup window and the
// main window, then runs the chosen window until it closes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/app.h"
#include "engine/engine_process.h"
#ifdef QM_HAVE_SETUP_WINDOW
#include "main_setup.h"
#endif
#include "account/service.h"
#include "setup/update_list.h"

using namespace qm;

namespace {

bool has_arg(int argc, char** argv, const char* what, int from) {
    for (int i = from; i < argc; ++i)
        if (std::string(argv[i]) == what) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (has_arg(argc, argv, "--uninstall", 0)) {
#ifdef QM_HAVE_SETUP_WINDOW
        run_uninstaller();
        return 0;
#else
        std::fprintf(stderr, "This build has no uninstaller.\n");
        return 1;
#endif
    }
    std::string server = server_base_url();
    std::optional<fs::path> installed = installed_dir();
    bool setup = false;
    if (installed) {
        if (apply_staged_update(*installed)) return 0;
#ifdef QM_HAVE_SETUP_WINDOW
        setup = !install_parts_present(*installed) || has_arg(argc, argv, "--setup", 1);
#else
        setup = has_arg(argc, argv, "--setup", 1);
#endif
    } else {
        setup = !find_engine_root().has_value();
    }

    WindowOptions opts;
    if (std::getenv("TESSARY_SHOT")) {
        opts.outer_position = std::make_pair(-30000, -30000);
        opts.activate = false;
        opts.taskbar = false;
    }
    Status run = ok_status();
    if (setup) {
#ifdef QM_HAVE_SETUP_WINDOW
        run = run_setup_window(server, installed);
#else
        std::fprintf(stderr, "No engine folder was found, and this build has no setup window.\n");
        return 1;
#endif
    } else {
        opts.title = "Quillmoor";
        opts.inner_size = ImVec2(1600, 960);
        opts.min_inner_size = ImVec2(1000, 640);
        opts.first_fill = main_window_visuals().panel_fill;
        std::vector<fs::path> photos = command_line_paths(argc, argv);
        // Whatever the engines start comes back to this program when its parent ends, so that
        // closing the window can end it too.
        process::become_subreaper();
        run = run_window(opts, [photos](CreationContext& cc) { return create_app(cc, photos); });
    }
    if (!run) {
        std::fprintf(stderr, "%s\n", run.error().c_str());
        return 1;
    }
    return 0;
}
