// The background updater, the staged update's swap at start, the banner's decisions, and
// starting programs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/os/download.h"
#include "platform/os/process.h"
#include "platform/os/files.h"
#include "platform/os/unzip.h"
#include "setup/install_run.h"
#include "setup/update_list.h"

extern char** environ;

namespace qm {

namespace {

// Errors are dropped, and a folder that does not exist is not an error.
void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

// argv[0] is the program and the rest are its arguments, so an empty list has to be refused before
// it is split. The new session separates the child from this process's terminal session.
bool spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd) {
    if (argv.empty()) return false;
    process::Command cmd;
    cmd.program = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.cwd = cwd;
    cmd.new_session = true;
    return process::spawn_detached(cmd);
}

Result<fs::path> running_exe_path() {
    if (auto p = process::executable_path()) return *p;
    return Err{"The program's own path is not known."};
}

// The kernel gives the arguments as one block with a zero byte after each. The first, the
// program's name, is skipped: "qm", "--setup" gives only "--setup". Empty arguments are kept, and
// an unreadable file gives an empty list.
std::vector<std::string> own_arguments() {
    std::vector<std::string> out;
    Result<std::string> raw = files::read_all("/proc/self/cmdline");
    if (!raw) return out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < raw->size()) {
        std::size_t end = raw->find('\0', pos);
        if (end == std::string::npos) end = raw->size();
        if (!first) out.push_back(raw->substr(pos, end - pos));
        first = false;
        pos = end + 1;
    }
    return out;
}

// Swaps the last extension or adds one, so both "app" and "app.bin" give "app.old". The result is
// in the same folder, which lets apply_staged_update_with move the program there by a plain
// rename.
fs::path previous_exe_path(const fs::path& exe) {
    fs::path p = exe;
    p.replace_extension("old");
    return p;
}

// Gives a notice with a version when that version is staged, a notice without one when only parts
// are needed, and none when there is nothing to do or the list could not be fetched.
std::optional<UpdateNotice> run_updater(const std::string& base_url, const fs::path& install_dir,
                                        const UpdaterOptions& opt) {
    Result<Manifest> list = fetch_update_list(base_url, opt.key_hex);
    if (!list) return std::nullopt;
    const Item& app = list->app;
    fs::path staging = install_dir / "update";
    fs::path marker = staging / "ready";
    std::optional<std::string> staged;
    if (is_newer_version(app.version, opt.current_version)) {
        Result<std::string> ready = files::read_all_limited(marker, 1 << 16);
        // This version was staged by an earlier pass, so it is neither downloaded again nor is the
        // lock needed.
        if (ready && *ready == app.version) {
            staged = app.version;
        } else if (Result<InstallLock> lock = InstallLock::take(install_dir); !lock) {
            return std::nullopt;  // an install run has the folder; the next start looks again
        } else {
            // The lock declared in the condition above stays held to the end of this branch. Old
            // staging goes first, so files of two versions never mix in the folder.
            remove_tree(staging);
            fs::path downloads = install_dir / "downloads";
            fs::path archive = downloads / "app.zip";
            Status ok = net::download_verified({app.url, app.sha256, app.size}, archive);
            if (ok) {
                zip::UnpackOptions uo;
                uo.exe_name = exe_name;
                uo.flush = true;  // "ready" vouches for these files
                ok = zip::unpack_archive(archive, staging, uo);
            }
            if (ok) {
                ::unlink(archive.c_str());
                ::rmdir(downloads.c_str());
                // The marker comes last: apply_staged_update_with ignores a folder without it, so
                // a failed download or unpacking is never swapped in.
                ok = files::replace_via_part(marker, app.version);
            }
            if (ok) staged = app.version;
        }
    } else {
        remove_tree(staging);
    }
    // A staged version goes before missing parts, so the parts are not even looked at in this
    // pass.
    if (staged) return UpdateNotice{staged};
    if (collect_needed_parts(list->parts, install_dir).empty()) return std::nullopt;
    return UpdateNotice{std::nullopt};
}

// Takes its arguments by value because it runs on a thread of its own. An exception that left a
// thread's body would end the whole process.
void updater_thread(Sender<UpdateNotice> tx, std::string base_url, fs::path install_dir,
                    std::function<void()> repaint, UpdaterOptions opt) {
    try {
        std::optional<UpdateNotice> notice = run_updater(base_url, install_dir, opt);
        if (!notice) return;
        // Sent before the repaint, so that the frame it causes can find the notice.
        tx.send(std::move(*notice));
        if (repaint) repaint();
    } catch (...) {
        // The updater never disturbs the running program.
    }
}

bool apply_staged_update(const fs::path& install_dir) {
    Result<fs::path> exe = running_exe_path();
    if (!exe) return false;
    // The current arguments are passed on, so the restarted program gets the same command line.
    return apply_staged_update_with(install_dir, *exe, own_arguments(), running_version,
                                    [](const std::vector<std::string>& argv) { return spawn_detached(argv); });
}

// Returns true only when the program was replaced and the new one started. The old program is kept
// under its ".old" name until a later call removes it.
bool apply_staged_update_with(const fs::path& install_dir, const fs::path& exe,
                              const std::vector<std::string>& args, std::string_view current_version,
                              const Spawner& spawn) {
    fs::path previous = previous_exe_path(exe);
    ::unlink(previous.c_str());
    fs::path staging = install_dir / "update";
    fs::path marker = staging / "ready";
    std::error_code ec;
    if (!fs::exists(marker, ec)) return false;

    // Only a newer version replaces the running one; anything else is stale staging.
    Result<std::string> version = files::read_all_limited(marker, 1 << 16);
    // This also stops a restart loop: if the staging folder could not be removed after a swap, the
    // new program finds its own version in the marker and does not swap again.
    if (!version || !is_newer_version(*version, current_version)) {
        remove_tree(staging);
        return false;
    }

    bool swapped = false;
    fs::path staged_exe = staging / exe_name;
    // symlink_status does not follow links, so a link under the program's name is not accepted as
    // the staged program.
    if (fs::is_regular_file(fs::symlink_status(staged_exe, ec))) {
        // A running program's file can be renamed on Linux, and the process goes on using it. If
        // the copy then fails, the old file is renamed back.
        if (::rename(exe.c_str(), previous.c_str()) == 0) {
            if (copy_file_atomically(staged_exe, exe, 0755)) {
                swapped = true;
            } else {
                ::rename(previous.c_str(), exe.c_str());
            }
        }
    }
    if (swapped) {
        fs::path engine = install_dir / "engine";
        // A staged update without an engine folder sets the error code, and the loop does not run
        // at all.
        for (fs::directory_iterator it(staging / "engine", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;  // one level only
            struct stat st {};
            // Any execute bit makes the copy 0755, otherwise it is 0644: a file with 0750 becomes
            // 0755, one with 0640 becomes 0644.
            unsigned mode = (::stat(it->path().c_str(), &st) == 0 && (st.st_mode & 0111)) ? 0755 : 0644;
            (void)copy_file_atomically(it->path(), engine / it->path().filename(), mode);
        }
    }
    // Removed after a failed swap too, so the next start does not try the same files again.
    remove_tree(staging);
    if (!swapped) return false;
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv);
}

std::optional<BannerView> update_banner_view(const std::optional<UpdateNotice>& notice) {
    if (!notice) return std::nullopt;
    if (notice->version)
        return BannerView{"Update ready", "Version " + *notice->version +
                                              " is downloaded. Click to restart the app and use it. Your work is saved first."};
    return BannerView{"Update available", "A larger update is available. Click to restart and download it."};
}

// A staged version needs no argument, because the swap at start finds it by its marker. Without a
// version there are only parts to fetch, so the program is started with "--setup".
std::vector<std::string> banner_restart_args(const UpdateNotice& notice) {
    if (notice.version) return {};
    return {"--setup"};
}

// Returns false when the program's path is not known or the start fails, so the caller can tell
// that no new process is there to take over.
bool banner_restart(const UpdateNotice& notice, const Spawner& spawn) {
    Result<fs::path> exe = running_exe_path();
    if (!exe) return false;
    std::vector<std::string> argv{exe->string()};
    for (auto& a : banner_restart_args(notice)) argv.push_back(a);
    return spawn(argv);
}

bool banner_restart(const UpdateNotice& notice) {
    return banner_restart(notice, [](const std::vector<std::string>& argv) { return spawn_detached(argv); });
}

}  // namespace qm
