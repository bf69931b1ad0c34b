// Autosave of session.json and every changed edit.json, and the workspace's side of the restore check.
#include "workspace/autosave.h"
#include "workspace/photos.h"
#include "model/tree.h"
#include "platform/os/text.h"

#include <thread>

namespace qm {

std::vector<std::string> session_paths(const Workspace& s) {
    std::vector<std::string> out;
    for (const PhotoEntry& p : s.photos)
        if (!p.closed) out.push_back(p.paths.path.string());
    return out;
}

void add_waiting_paths(std::vector<std::string>& photos, const Workspace& s) {
    for (const std::string& w : s.waiting_paths)
        if (!find_photo(s.photos, w)) photos.push_back(w);
}

Session current_session(const Workspace& s) {
    Session next;
    next.photos = session_paths(s);
    add_waiting_paths(next.photos, s);
    if (s.current && *s.current < s.photos.size()) {
        next.current = s.photos[*s.current].paths.path.string();
    } else if (s.saved_session.current) {
        for (const std::string& p : next.photos)
            if (same_path(p, *s.saved_session.current)) next.current = s.saved_session.current;
    }
    return next;
}

namespace {

bool same_session(const Session& a, const Session& b) {
    if (a.photos.size() != b.photos.size()) return false;
    for (std::size_t i = 0; i < a.photos.size(); ++i)
        if (!same_path(a.photos[i], b.photos[i])) return false;
    if (a.current.has_value() != b.current.has_value()) return false;
    return !a.current || same_path(*a.current, *b.current);
}

}  // namespace

namespace {

// A successful save clears the photo's edit.json message, but the notice of where the damaged file
// it replaced was kept stays for this one.
void saved_message(PhotoEntry& p) {
    if (!p.kept_notice) p.save_message.clear();
    p.kept_notice = false;
}

// After a save: the stamp of the file written, and where another copy's file was kept, if it was.
void took_save(PhotoEntry& p, EditSaved&& saved) {
    p.edit_stamp = saved.stamp;
    if (saved.kept_other) {
        p.save_message = "Another copy of Quillmoor saved lights for this photo meanwhile; they were kept as " +
                         text::path_text(*saved.kept_other) + ".";
        p.kept_notice = false;  // shown until this copy's next save
    }
}

void failed_message(PhotoEntry& p, const std::string& error) {
    p.save_message = "Could not save your lights: " + error;
    p.kept_notice = false;
}

std::string unread_message(const std::string& error) {
    std::string why = error;
    if (!why.empty() && why.back() == '.') why.pop_back();
    return "The lights of this photo could not be read: " + why +
           ". Your changes are not saved over the file until it can be read.";
}

// Reads edit.json again before a save over a file that could not be read. Once it reads, whatever
// it holds was never shown, so it is kept aside like a damaged file before the save replaces it.
void read_unread_edit(PhotoEntry& p) {
    EditFile again = read_edit_file(p.paths);
    if (again.read_error) {
        p.save_message = unread_message(*again.read_error);
        return;
    }
    p.edit_unread = false;
    p.edit_damaged = true;
    p.edit_stamp = again.stamp;
}

void take_save(Workspace& s, SaveDone& d) {
    if (d.job.photo) {
        if (*d.job.photo >= s.photos.size()) return;
        PhotoEntry& p = s.photos[*d.job.photo];
        p.saving = false;
        if (!d.error && d.saved) {
            p.saved = std::move(d.job.edit);
            saved_message(p);
            took_save(p, std::move(*d.saved));
        } else if (d.error) {
            failed_message(p, *d.error);
        }
    } else {
        s.session_saving = false;
        // A failed session write is retried on a later pass, silently.
        if (!d.error) s.saved_session = std::move(d.job.session);
    }
}

// The worker's answers so far, or with `wait` every answer still to come.
void take_saves(Workspace& s, bool wait) {
    while (s.saver && s.saver->in_flight > 0) {
        std::optional<SaveDone> d;
        if (wait) {
            d = s.saver->done.recv();
        } else {
            TryRecv<SaveDone> r = s.saver->done.try_recv();
            if (r.state == RecvState::Empty) return;
            d = std::move(r.value);
        }
        if (!d) {
            // The worker is gone: write on this thread from now on.
            s.saver.reset();
            s.session_saving = false;
            for (PhotoEntry& p : s.photos) p.saving = false;
            return;
        }
        --s.saver->in_flight;
        take_save(s, *d);
    }
}

bool send_save(Workspace& s, SaveJob job) {
    if (!s.saver || !s.saver->jobs.send(std::move(job))) return false;
    ++s.saver->in_flight;
    return true;
}

}  // namespace

std::optional<Saver> start_saver(std::function<void()> repaint) {
    auto [jobs_tx, jobs_rx] = make_channel<SaveJob>();
    auto [done_tx, done_rx] = make_channel<SaveDone>();
    try {
        std::thread([jobs = std::move(jobs_rx), done = std::move(done_tx), repaint = std::move(repaint)]() mutable {
            while (std::optional<SaveJob> job = jobs.recv()) {
                SaveDone d;
                try {
                    if (job->photo) {
                        Result<EditSaved> r = save_edit_checked(job->paths, job->edit, job->edit_stamp);
                        if (r)
                            d.saved = std::move(*r);
                        else
                            d.error = r.error();
                    } else if (Status r = save_session_to(job->data_dir, job->session); !r) {
                        d.error = r.error();
                    }
                } catch (const std::exception& e) {
                    d.error = e.what();
                }
                d.job = std::move(*job);
                if (!done.send(std::move(d))) return;
                if (repaint) repaint();
            }
        }).detach();
    } catch (...) {
        return std::nullopt;
    }
    return Saver{std::move(jobs_tx), std::move(done_rx), 0};
}

void autosave(Workspace& s, double now, bool forced) {
    take_saves(s, forced);
    if (!forced && now - s.last_save < 1.0) return;
    s.last_save = now;
    const bool background = s.saver && !forced;
    if ((!s.restore_rx || !s.waiting_paths.empty()) && !s.session_saving) {
        Session next = current_session(s);
        if (!same_session(next, s.saved_session)) {
            SaveJob job{std::nullopt, {}, {}, s.ports->data_dir(), next};
            if (background && send_save(s, std::move(job)))
                s.session_saving = true;
            else if (save_session_to(s.ports->data_dir(), next))
                s.saved_session = std::move(next);
        }
    }
    for (std::size_t i = 0; i < s.photos.size(); ++i) {
        PhotoEntry& p = s.photos[i];
        if (p.saving || edit_eq(p.edit, p.saved)) continue;
        if (p.edit_unread) {
            read_unread_edit(p);
            if (p.edit_unread) continue;  // never write over a file that has not been read
        }
        if (p.edit_damaged) {
            keep_damaged_lights(p);
            if (p.edit_damaged) continue;  // never write over a damaged file that is not kept yet
        }
        if (background && send_save(s, SaveJob{i, p.paths, p.edit, {}, {}, p.edit_stamp})) {
            p.saving = true;
            continue;
        }
        Result<EditSaved> saved = save_edit_checked(p.paths, p.edit, p.edit_stamp);
        if (saved) {
            p.saved = p.edit;
            saved_message(p);
            took_save(p, std::move(*saved));
        } else {
            failed_message(p, saved.error());
        }
    }
}

void note_edit_file(PhotoEntry& p, const EditFile& file) {
    p.edit_stamp = file.stamp;
    p.edit_damaged = file.damaged;
    p.edit_unread = file.read_error.has_value();
    if (file.read_error)
        p.save_message = unread_message(*file.read_error);
    else if (file.damaged)
        p.save_message = "The lights of this photo could not be read. The file stays as it is until you change "
                         "them, and is then kept aside.";
}

void keep_damaged_lights(PhotoEntry& p) {
    std::error_code ec;
    if (fs::symlink_status(p.paths.work / "edit.json", ec).type() == fs::file_type::not_found) {
        p.edit_damaged = false;  // gone meanwhile: nothing left to keep
        return;
    }
    Result<fs::path> kept = keep_damaged_edit(p.paths);
    p.edit_damaged = !kept;
    p.kept_notice = bool(kept);
    p.save_message = kept ? "The lights of this photo could not be read; the file was kept as " +
                                text::path_text(*kept) + "."
                          : "The lights of this photo could not be read, and the file could not be kept aside: " +
                                kept.error();
}

std::vector<std::string> photo_messages(const PhotoEntry& p) {
    std::vector<std::string> out;
    if (!p.save_message.empty()) out.push_back(p.save_message);
    if (!p.message.empty()) out.push_back(p.message);
    if (!p.lights_note.empty()) out.push_back(p.lights_note);
    return out;
}

void take_restore_update(Workspace& s, const RestoreUpdate& u, const std::string& waiting_text, double now) {
    if (!u.waiting.empty()) {
        s.status = waiting_text;
    } else {
        s.restore_rx.reset();
        if (!s.waiting_paths.empty()) s.status.clear();
    }
    s.waiting_paths = u.waiting;
    std::vector<fs::path> present(u.present.begin(), u.present.end());
    open_photos(s, present);
    if (!s.current && s.saved_session.current) {
        if (std::optional<std::size_t> at = find_photo(s.photos, *s.saved_session.current)) select_photo(s, *at);
    }
    ensure_current(s);
    if (!s.current && s.waiting_paths.empty()) {
        autosave(s, now, true);
        s.ports->open_browser();
    }
}

bool save_then_restart(Workspace& s, double now, const std::function<bool()>& restart) {
    // Forced, so nothing waits for the once-a-second pace; should the restart fail, autosave
    // simply goes on.
    autosave(s, now, true);
    return restart();
}

}  // namespace qm
