// The setup window's state: the folder form and its checks, starting the install thread, the
// stage its events leave, and the texts and buttons drawn from it.
#include "setup/setup_window.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/text.h"

namespace qm {

namespace {

// Counts in decimal gigabytes, 1e9 bytes each, with one decimal: 12340000000 gives "12.3 GB". Even
// the largest 64-bit count fits the buffer.
std::string gb(uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return buf;
}

}  // namespace

// Without HOME the last choice becomes the relative path .local/opt/Quillmoor, which
// check_install_folder then refuses, so the user has to type a full path.
std::string default_install_folder(const std::optional<fs::path>& installed) {
    fs::path p;
    if (installed) {
        p = *installed;
    } else if (const char* env = std::getenv("TESSARY_INSTALL_DIR")) {
        p = env;
    } else {
        const char* home = std::getenv("HOME");
        p = fs::path(home ? home : "") / ".local" / "opt" / "Quillmoor";
    }
    return text::path_text(p);
}

// For an installed copy the run starts here, before any button is pressed. There is no window
// handle yet, so the repaint callback is empty, and the window finds the events through the timed
// repaint in setup_form.
SetupApp new_setup_app(const std::string& server, const std::optional<fs::path>& installed, InstallDeps deps) {
    SetupApp app;
    app.server = server;
    app.folder = default_install_folder(installed);
    app.fresh = !installed.has_value();
    app.deps = std::move(deps);
    if (installed) start_install(app, {});
    return app;
}

std::optional<std::string> check_install_folder(const std::string& folder_text) {
    std::string_view t = text::trim_white_space(folder_text);
    fs::path dir{std::string(t)};
    if (t.empty() || !dir.is_absolute()) return "Choose a folder, with its full path.";
    std::error_code ec;
    fs::file_status st = fs::status(dir, ec);
    // A status error also passes here, so a path that cannot be examined is left for the install
    // run to report.
    if (ec || !fs::exists(st)) return std::nullopt;  // the install run creates it
    // An engine script or the program itself marks an earlier install, which may be installed over
    // although the folder is not empty.
    if (fs::exists(dir / "engine" / "engine.py", ec) || fs::exists(dir / exe_name, ec)) return std::nullopt;
    // Opening a path that is a plain file fails, and the system's message is shown. An iterator
    // equal to the end one means an empty folder.
    fs::directory_iterator it(dir, ec);
    if (ec) return ec.message();
    if (it != fs::directory_iterator()) return "That folder already has other things in it. Choose a new or empty folder.";
    return std::nullopt;
}

// A refused folder sets Failed at once, without a thread. Otherwise the detached thread gets its
// own copies of everything, because it can outlive the window, and app.deps stays in place for
// another try.
void start_install(SetupApp& app, std::function<void()> repaint) {
    if (auto refused = check_install_folder(app.folder)) {
        app.stage = setup_stage::Failed{*refused};
        return;
    }
    // Trimmed just as in the check, so the folder that was checked is the one used.
    fs::path dir{std::string(text::trim_white_space(app.folder))};
    auto [tx, rx] = make_channel<SetupEvent>();
    std::thread(setup_thread, std::move(tx), app.server, dir, std::move(repaint), app.fresh, app.consent, app.deps)
        .detach();
    app.stage = setup_stage::Progress{"Starting", 0, 0};
    // The thread may already have sent events by now; they wait in the channel until the next
    // drain.
    app.events = std::move(rx);
}

// Takes all waiting events in one frame, so only the newest progress is drawn. Failed drops the
// receiver, which also ends the loop; Finished leaves the stage alone and asks the window to
// launch and close.
SetupFrame drain_setup_events(SetupApp& app) {
    SetupFrame frame;
    while (app.events) {
        TryRecv<SetupEvent> r = app.events->try_recv();
        if (!r.has_message()) break;
        SetupEvent& e = *r.value;
        if (auto* p = std::get_if<setup_event::Progress>(&e)) {
            app.stage = setup_stage::Progress{p->label, p->done, p->total};
        } else if (auto* f = std::get_if<setup_event::Failed>(&e)) {
            app.stage = setup_stage::Failed{f->message};
            app.events.reset();
        } else if (auto* done = std::get_if<setup_event::Finished>(&e)) {
            frame.launch = done->exe;
            frame.close = true;
        }
    }
    return frame;
}

bool shot_mode_step(SetupApp& app, const std::function<void()>& repaint, const fs::path& data_dir) {
    if (!std::getenv("TESSARY_SHOT")) return false;
    if (std::holds_alternative<setup_stage::Idle>(app.stage)) start_install(app, repaint);
    // Tested after the start on purpose: a refused folder fails inside start_install and is then
    // reported in the same call.
    if (auto* f = std::get_if<setup_stage::Failed>(&app.stage)) {
        (void)files::write_all(data_dir / "setup-problem.txt", f->message);
        return true;
    }
    return false;
}

uint64_t shown_amount(uint64_t done, uint64_t total) { return done / 2 + std::min(done, total) / 2; }

std::string progress_text(const setup_stage::Progress& p) {
    if (p.total == 0) return p.label;
    return p.label + ": " + gb(shown_amount(p.done, p.total)) + " of " + gb(p.total);
}

float progress_fraction(const setup_stage::Progress& p) {
    // No total is known yet, so the bar stays empty instead of dividing by zero.
    if (p.total == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(p.done) / static_cast<double>(p.total));
}

// An update does not show the consent box, so its "Try again" must not wait for consent.
bool install_button_enabled(const SetupApp& app) { return !app.fresh || app.consent; }

const char* install_button_label(const SetupApp& app) {
    return std::holds_alternative<setup_stage::Failed>(app.stage) ? "Try again" : "Install";
}

bool launch_installed(const fs::path& exe) { return spawn_detached({exe.string()}, exe.parent_path()); }

const char* setup_heading(const SetupApp& app) { return app.fresh ? "Install Quillmoor" : "Updating Quillmoor"; }

}  // namespace qm
