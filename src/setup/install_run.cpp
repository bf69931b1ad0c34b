// The install run: list, executable, app archive, runtime parts and their markers.
#include "setup/install_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "platform/os/download.h"
#include "platform/os/files.h"
#include "platform/os/text.h"
#include "platform/os/unzip.h"

namespace qm {

namespace {

// A name beside the target that no other writer uses.
fs::path temp_beside(const fs::path& target) {
    // The process id separates processes and the counter separates threads and repeated calls
    // within one. Staying in the target's folder keeps the later rename on one file system.
    // remove_installed_files matches the ".tmp-" form, so keep the two in step.
    static std::atomic<unsigned> counter{0};
    std::string name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1));
    return target.parent_path() / name;
}

// Writes a temporary file with what `fill` writes, then renames it over the target.
Status write_atomically(const fs::path& target, unsigned mode, const std::function<int(int fd)>& fill) {
    // `fill` returns 0 or an errno value, and the first error met is the one reported. Until the
    // rename the target keeps its old content.
    fs::path tmp = temp_beside(target);
    // O_EXCL refuses a name that already exists, a link included, instead of writing through it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return Err{files::os_error_text(errno)};
    int err = fill(fd);
    // The mode given to open is cut by the umask: 0755 under umask 077 would come out as 0700.
    if (!err && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
    // A delayed write error can surface only at close, so it has to stop the rename too.
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return Err{files::os_error_text(err)};
    }
    return ok_status();
}

// An item with another name is skipped by part_needs_install, so these are the only names that
// become folders under "runtime". remove_installed_files carries the same list.
const char* const part_names[] = {"python", "torch", "model"};

std::string install_into_error(const fs::path& dir, const std::string& why) {
    return "Could not install into " + dir.string() + ": " + why;
}

std::string finish_error(const std::string& why) { return "Could not finish installing: " + why; }

// rmdir refuses a folder that still holds something, so the ignored result is the emptiness test.
void remove_if_empty(const fs::path& dir) { ::rmdir(dir.c_str()); }

}  // namespace

std::string install_running_text(const fs::path& install_dir) {
    return "Another install into " + install_dir.string() + " is running. Wait for it to finish, then try again.";
}

Result<InstallLock> InstallLock::take(const fs::path& install_dir) {
    // The folder itself is what gets locked, so no lock file is left behind, but the folder must
    // exist before this call.
    int fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err{install_into_error(install_dir, files::os_error_text(errno))};
    int r;
    do {
        // flock belongs to the open file description, so a second take in this same process is
        // turned away as well. LOCK_NB makes it answer at once instead of waiting.
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return Err{install_running_text(install_dir)};
    }
    // Any other failure: a file system without locks; the run goes on unguarded, as it would
    // have without this lock.
    return InstallLock(fd);
}

InstallLock& InstallLock::operator=(InstallLock&& o) noexcept {
    if (this != &o) {
        // The lock held so far is released before the other one is taken over; -1 in the source
        // keeps its destructor from closing the descriptor now owned here.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the lock go
}

void InstallSink::send(SetupEvent e) const {
    // The event goes out before the repaint, so a window woken by it can already find the event.
    tx.send(std::move(e));  // a window that is gone drops it
    if (repaint) repaint();
}

Status copy_file_atomically(const fs::path& from, const fs::path& target, unsigned mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Err{files::os_error_text(errno)};
    Status s = write_atomically(target, mode, [&](int fd) {
        std::vector<char> buf(1 << 20);
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return 0;
            if (!files::write_fd(fd, buf.data(), static_cast<std::size_t>(n))) return errno;
        }
    });
    ::close(in);
    return s;
}

fs::path part_marker_path(const fs::path& install_dir, const std::string& name) {
    return install_dir / "runtime" / (name + ".sha");
}

// An unknown name gives false, so the item is ignored, not installed. For a known part, a marker
// that cannot be read or is not valid UTF-8 counts as not installed. White space around the
// checksum does not matter, letter case does.
bool part_needs_install(const fs::path& install_dir, const Item& item) {
    bool known = false;
    for (const char* n : part_names) known = known || item.name == n;
    if (!known) return false;
    Result<std::string> text = files::read_all_limited(part_marker_path(install_dir, item.name), 1 << 16);
    if (!text || !text::is_valid_utf8(*text)) return true;
    return text::trim_white_space(*text) != item.sha256;
}

std::vector<Item> collect_needed_parts(const std::vector<Item>& parts, const fs::path& install_dir) {
    std::vector<Item> out;
    for (const Item& p : parts)
        if (part_needs_install(install_dir, p)) out.push_back(p);
    return out;
}

// Looks only for the markers, not at what they say, so a part with an outdated checksum still
// counts as present.
bool runtime_parts_present(const fs::path& install_dir) {
    for (const char* n : part_names) {
        std::error_code ec;
        if (!fs::exists(part_marker_path(install_dir, n), ec)) return false;
    }
    return true;
}

Status install_app(const fs::path& install_dir, const Item& app, bool in_place, bool newer,
                   const InstallSink& sink, uint64_t total) {
    fs::path downloads = install_dir / "downloads";
    fs::path archive = downloads / "app.zip";
    Status got = net::download_verified({app.url, app.sha256, app.size}, archive, [&](uint64_t have) {
        sink.send(setup_event::Progress{"Downloading the app", have, total});
    });
    if (!got) return got;
    zip::UnpackOptions opt;
    // The executable may come from the archive only when the target is not the running program and
    // the listed version is newer than the running one. Otherwise the copy made by run_install
    // stays.
    opt.allow_exe = !in_place && newer;
    opt.exe_name = exe_name;
    opt.flush = true;  // the parts' markers come after these files
    Status unpacked = zip::unpack_archive(archive, install_dir, opt);
    if (!unpacked) return unpacked;
    ::unlink(archive.c_str());
    remove_if_empty(downloads);
    return ok_status();
}

// `base` is the progress already used up by the app and the earlier parts. Each part takes twice
// its size in the total, for download and unpacking.
Status install_part(const fs::path& install_dir, const Item& part, std::size_t k, std::size_t n,
                    uint64_t base, const InstallSink& sink, uint64_t total) {
    std::string of = " part " + std::to_string(k + 1) + " of " + std::to_string(n);
    std::string down_label = "Downloading" + of, unpack_label = "Unpacking" + of;
    fs::path archive = install_dir / "downloads" / (part.name + ".zip");
    const uint64_t size = part.size;
    Status got = net::download_verified({part.url, part.sha256, size}, archive, [&](uint64_t have) {
        sink.send(setup_event::Progress{down_label, base + std::min(have, size), total});
    });
    if (!got) return got;

    fs::path runtime = install_dir / "runtime";
    fs::path fresh_dir = runtime / (part.name + ".new");
    fs::path final_dir = runtime / part.name;
    std::error_code ec;
    // An interrupted run can leave a half-filled folder here, whose files would mix with the new
    // ones.
    fs::remove_all(fresh_dir, ec);
    zip::UnpackOptions opt;
    opt.progress = [&](uint64_t i, uint64_t c) {
        uint64_t h = size / 2;
        // The test on c avoids a division by zero. With size 100, i = 0 reports base + 100, where
        // the download ended, and i = c reports base + 150.
        uint64_t step = c ? h + i * h / c : h;
        sink.send(setup_event::Progress{unpack_label, base + h + std::min(step, size), total});
    };
    // The marker vouches for these files, so they are on the disk before it is: a power cut
    // never leaves a marker over a part that is not whole.
    opt.flush = true;
    Status unpacked = zip::unpack_archive(archive, fresh_dir, opt);
    if (!unpacked) return unpacked;

    // From here the order matters: marker removed, old part removed, new folder renamed in, marker
    // written. A stop anywhere between leaves no marker, so part_needs_install asks for the part
    // again on the next run.
    fs::path marker = part_marker_path(install_dir, part.name);
    ::unlink(marker.c_str());
    // The marker is gone for good before the old part is taken apart.
    if (Status s = files::sync_path(runtime); !s) return Err{finish_error(s.error())};
    // symlink_status does not follow links, so a dangling link is found too, and remove_all then
    // deletes the link and not what it points to. A rename onto a folder that is not empty would
    // fail.
    if (fs::exists(fs::symlink_status(final_dir, ec))) {
        fs::remove_all(final_dir, ec);
        if (ec) return Err{finish_error(ec.message())};
    }
    if (::rename(fresh_dir.c_str(), final_dir.c_str()) != 0) return Err{finish_error(files::os_error_text(errno))};
    // Puts the rename on the disk before the marker that vouches for it.
    if (Status s = files::sync_path(runtime); !s) return Err{finish_error(s.error())};
    Status marked = files::replace_via_part(marker, part.sha256);
    if (!marked) return Err{finish_error(marked.error())};
    ::unlink(archive.c_str());
    return ok_status();
}

Status run_install(const std::string& base_url, const fs::path& install_dir, bool fresh, bool consent,
                   const InstallSink& sink, const InstallDeps& deps) {
    // A failure to record the consent does not stop the install.
    if (consent && deps.record_consent) {
        try {
            deps.record_consent(base_url);
        } catch (...) {
        }
    }
    sink.send(setup_event::Progress{"Getting the list of files", 0, 0});
    // The list comes before the folder is made, so a failed fetch leaves nothing behind on the
    // disk.
    Result<Manifest> list = fetch_update_list(base_url, deps.key_hex);
    if (!list) return Err{list.error()};
    const Manifest& m = *list;

    Status made = files::make_dirs(install_dir);
    if (!made) return Err{install_into_error(install_dir, made.error())};
    // One run at a time per folder, in this process or another: two would remove each other's
    // files and write into the same partial downloads.
    Result<InstallLock> lock = InstallLock::take(install_dir);
    // The lock lives in this local until the function returns, so it covers the marker checks as
    // well as the writes.
    if (!lock) return Err{lock.error()};
    Result<fs::path> exe = deps.exe_path ? deps.exe_path() : running_exe_path();
    if (!exe) return Err{install_into_error(install_dir, exe.error())};

    fs::path target = install_dir / exe_name;
    std::error_code ec_a, ec_b;
    fs::path a = fs::canonical(target, ec_a), b = fs::canonical(*exe, ec_b);
    // On a first install the target does not resolve but the running program does, which gives
    // false and leads to the copy. When neither resolves, nothing is copied and the stat near the
    // end decides.
    bool in_place = (!ec_a && !ec_b) ? a == b : (ec_a && ec_b);

    std::vector<Item> needed = collect_needed_parts(m.parts, install_dir);
    uint64_t total = m.app.size;
    // An app of 10 with needed parts of 100 and 50 gives 10 + 200 + 100 = 310.
    for (const Item& p : needed) total += 2 * p.size;

    if (!in_place) {
        Status copied = copy_file_atomically(*exe, target, 0755);
        if (!copied) return Err{install_into_error(install_dir, copied.error())};
    }
    bool newer = is_newer_version(m.app.version, running_version);
    Status app = install_app(install_dir, m.app, in_place, newer, sink, total);
    if (!app) return app;

    uint64_t base = m.app.size;
    for (std::size_t k = 0; k < needed.size(); ++k) {
        Status part = install_part(install_dir, needed[k], k, needed.size(), base, sink, total);
        if (!part) return part;
        base += 2 * needed[k].size;
    }
    // Emptied only now, since install_part removes its archive after the marker is written.
    remove_if_empty(install_dir / "downloads");

    // Finished must name a program that is really there.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return Err{install_into_error(install_dir, files::os_error_text(errno))};
    // A folder, or a file without any execute bit, is reported as a permission error.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return Err{install_into_error(install_dir, files::os_error_text(EACCES))};

    bool shot = deps.shot_mode ? deps.shot_mode() : std::getenv("TESSARY_SHOT") != nullptr;
    // Only a fresh install is registered, and only after the program was checked. The files are
    // already in place, so an exception here does not fail the run.
    if (fresh && !shot && deps.register_install) {
        try {
            deps.register_install(install_dir, target);
        } catch (...) {
        }
    }
    // Failures are returned, not sent, and setup_thread turns them into the Failed event.
    sink.send(setup_event::Finished{target});
    return ok_status();
}

namespace {
std::atomic<std::size_t> runs_going{0};
}  // namespace

std::size_t install_runs_going() { return runs_going.load(); }

void setup_thread(Sender<SetupEvent> tx, std::string base_url, fs::path install_dir,
                  std::function<void()> repaint, bool fresh, bool consent, InstallDeps deps) {
    // Counts the run on every way out. It is declared before the sink and so destroyed after it:
    // the count drops only once the last event has been sent.
    struct Going {
        Going() { ++runs_going; }
        ~Going() { --runs_going; }
    } going;
    InstallSink sink{std::move(tx), std::move(repaint)};
    // An exception leaving a thread's entry function would end the whole program, so each one
    // becomes a Failed event.
    try {
        Status s = run_install(base_url, install_dir, fresh, consent, sink, deps);
        if (!s) sink.send(setup_event::Failed{s.error()});
    } catch (const std::exception& e) {
        sink.send(setup_event::Failed{"Could not install into " + install_dir.string() + ": " + e.what()});
    } catch (...) {
        sink.send(setup_event::Failed{"Could not install into " + install_dir.string() + "."});
    }
}

}  // namespace qm
