// edit.json: the tree entry's JSON form, reading and writing an Edit, and the big-buffer allocator.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <type_traits>

#include "model/edit_file.h"
#include "model/edit.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "platform/os/files.h"
#include "platform/os/text.h"
#include "model/tree.h"

namespace qm {

Status read_json(const json::Value& value, Node& node) {
    const json::Object* obj = value.object();
    if (!obj || obj->size() != 1) return Err{"A light tree entry is not a single \"Light\" or \"Group\"."};
    const json::Member& m = obj->front();
    if (m.key == "Light") {
        uint32_t id = 0;
        Status s = json::bind(m.value, id);
        if (!s) return s;
        node.v = LightRef{id};
        return ok_status();
    }
    if (m.key == "Group") {
        Group g;
        Status s = json::bind(m.value, g);
        if (!s) return s;
        node.v = std::move(g);
        return ok_status();
    }
    return Err{"A light tree entry is not a single \"Light\" or \"Group\"."};
}

void write_json(json::Writer& w, const Node& node) {
    w.begin_object();
    if (const LightRef* l = node.as_light()) {
        w.key("Light");
        w.u64(l->id);
    } else {
        static const Group def{};
        w.key("Group");
        json::detail::write_value(w, *node.as_group(), def);
    }
    w.end_object();
}

Light default_light() { return Light{}; }

float adjusted_code(const Adjust& a, float code) {
    float g = std::fmin(std::fmax((code * 100.0f - 50.0f) * a.contrast + 50.0f, 0.0f), 100.0f);
    float t = g / 100.0f;
    return (a.min + (a.max - a.min) * t) / 100.0f;
}

Result<Edit> parse_edit(std::string_view text) { return json::read<Edit>(text); }

std::string edit_json(const Edit& edit) { return json::write_pretty(edit); }

namespace {

fs::path edit_file(const PhotoPaths& p) { return p.work / "edit.json"; }

// Generous: a light takes under a kilobyte, a drawn line a few more; tens of thousands fit.
constexpr std::size_t kEditFileLimit = std::size_t(64) << 20;

}  // namespace

EditFile read_edit_file(const PhotoPaths& paths) {
    EditFile out;
    fs::path file = edit_file(paths);
    files::Stamp stamp;
    Result<std::string> text = files::read_all_limited(file, kEditFileLimit, &stamp);
    if (!text) {
        // Missing is the normal case. Something that is no file of ours (a pipe, a device, a
        // file far too large) is damage; anything else that is there but could not be read (a
        // share that failed, no permission) says nothing about its lights: only why it was not read.
        std::optional<files::Stamp> there = files::stamp_of(file);
        if (there) out.stamp = EditStamp{*there, 0};
        if (files::is_misshapen(text.error()))
            out.damaged = true;
        else if (there)
            out.read_error = text.error();
        return out;
    }
    out.stamp = EditStamp{stamp, std::hash<std::string_view>{}(*text)};
    Result<Edit> e = parse_edit(*text);
    if (!e) {
        out.damaged = true;
        return out;
    }
    out.edit = std::move(e).value();
    normalize_edit(out.edit);
    bound_edit_numbers(out.edit);
    return out;
}

namespace {

// An infinite number, which no control gives and the picture cannot take, becomes the default.
void finite_or(float& v, float def) {
    if (!std::isfinite(v)) v = def;
}

// A light's field after loading: numbers finite (a drawn line's points 0, an optional distance
// none), everything else as it is.
void bound_light_field(float& v, float def) { finite_or(v, def); }
template <std::size_t N>
void bound_light_field(std::array<float, N>& v, const std::array<float, N>& def) {
    for (std::size_t i = 0; i < N; ++i) finite_or(v[i], def[i]);
}
void bound_light_field(std::vector<std::array<float, 2>>& path, const std::vector<std::array<float, 2>>&) {
    for (auto& pt : path)
        for (float& c : pt) finite_or(c, 0.0f);
}
void bound_light_field(std::optional<float>& v, const std::optional<float>&) {
    if (v && !std::isfinite(*v)) v.reset();
}
template <class T>
void bound_light_field(T&, const T&) {}

// An atmosphere's field after loading: numbers finite and on the editor's scales (an optional
// distance none when it is not finite), the seed and the switches as they are.
void bound_air_field(float& v, float def) {
    finite_or(v, def);
    // The effects' strengths double every 20 points: a huge finite value overflows too.
    v = std::clamp(v, -100.0f, 100.0f);
}
void bound_air_field(std::optional<float>& v, const std::optional<float>&) {
    if (v && !std::isfinite(*v)) v.reset();
}
template <class T>
void bound_air_field(T& v, const T& def) {
    if constexpr (AirRecord<T>)
        record_fields(&v, [&](const char*, auto member) { bound_air_field(v.*member, def.*member); });
}

void bound_air(Air& a) { bound_air_field(a, Air{}); }

void bound_tree(std::vector<Node>& nodes) {
    for (Node& n : nodes)
        if (Group* g = n.as_group()) {
            bound_air(g->air);
            bound_tree(g->items);
        }
}

}  // namespace

void bound_edit_numbers(Edit& edit) {
    if (edit.stops) edit.stops = std::isnan(*edit.stops) ? 0.0f : std::clamp(*edit.stops, kStopsMin, kStopsMax);
    if (edit.white && !(std::isfinite((*edit.white)[0]) && std::isfinite((*edit.white)[1]))) edit.white.reset();
    const Light d = default_light();
    for (Light& l : edit.lights) {
        light_fields([&](const char*, auto member) {
            if constexpr (std::is_same_v<decltype(member), float Light::*>)
                if (member == &Light::strength) return;  // bounded to its slider below
            bound_light_field(l.*member, d.*member);
        });
        // Strength doubles every 10 points: its slider's range, where nothing overflows.
        l.strength = std::clamp(std::isnan(l.strength) ? d.strength : l.strength, kStrengthMin, kStrengthMax);
    }
    for (Adjust* a : {&edit.depth, &edit.thickness, &edit.translucency}) {
        finite_or(a->min, 0);
        finite_or(a->max, 100);
        finite_or(a->contrast, 1);
    }
    bound_tree(edit.tree);
}

Edit load_edit(const PhotoPaths& paths) { return read_edit_file(paths).edit; }

Result<fs::path> keep_damaged_edit(const PhotoPaths& paths) { return keep_unreadable_file(edit_file(paths)); }

Result<fs::path> keep_unreadable_file(const fs::path& file) {
    Result<files::Folder> dir = files::Folder::open(file.parent_path());
    if (!dir) return Err{dir.error()};
    return keep_aside(*dir, file.filename().native(), "unreadable");
}

Result<fs::path> keep_aside(const files::Folder& dir, const std::string& name, const std::string& suffix) {
    // Every copy is kept: the first free name, so the newest has the highest number.
    for (unsigned n = 1; n < 10000; ++n) {
        std::string keep = name + "." + suffix + (n == 1 ? std::string() : "." + std::to_string(n));
        // A hard link never replaces an existing name; the file then leaves its name.
        if (::linkat(dir.fd(), name.c_str(), dir.fd(), keep.c_str(), 0) == 0) {
            if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) {
                int e = errno;
                ::unlinkat(dir.fd(), keep.c_str(), 0);
                return Err{files::os_error_text(e)};
            }
            (void)::fsync(dir.fd());
            return dir.path() / keep;
        }
        if (errno == EEXIST) continue;
        // Where links are not possible, a rename that does not replace does the same.
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
            if (::renameat2(dir.fd(), name.c_str(), dir.fd(), keep.c_str(), RENAME_NOREPLACE) == 0) {
                (void)::fsync(dir.fd());
                return dir.path() / keep;
            }
            if (errno == EEXIST) continue;
        }
        return Err{files::os_error_text(errno)};
    }
    return Err{files::os_error_text(EEXIST)};
}

Result<files::Folder> make_work_dir(const fs::path& photo, const fs::path& work) {
    fs::path tessary = work.parent_path();
    fs::path folder = tessary.parent_path();
    fs::path photo_folder = photo.parent_path();
    if (photo_folder.empty()) photo_folder = ".";
    const bool beside = tessary.filename() == ".tessary" && folder == photo_folder;
    if (!beside) {
        Status made = files::make_dirs(work);
        if (!made) return Err{made.error()};
        return files::Folder::open(work);
    }
    // Beside the photo only ".tessary" and the working folder are ever made, each through the
    // folder that holds it: a folder that is gone (an unplugged drive, a share) must not come back
    // as an empty one at its mount point, and nothing swapped in on the way redirects the files.
    Result<files::Folder> photos = files::Folder::open(photo_folder);
    if (photos)
        if (Result<files::Folder> dot = photos->open_sub(tessary.filename().native(), false))
            if (Result<files::Folder> there = dot->open_sub(work.filename().native(), false)) return there;
    struct stat st {};
    if (!photos || ::fstatat(photos->fd(), photo.filename().c_str(), &st, 0) != 0)
        return Err{"The photo is no longer at " + text::path_text(photo) + "."};
    Result<files::Folder> dot = photos->open_sub(tessary.filename().native(), true);
    if (!dot) return Err{dot.error()};
    return dot->open_sub(work.filename().native(), true);
}

Result<files::Folder> make_work_dir(const PhotoPaths& paths) { return make_work_dir(paths.path, paths.work); }

Status save_edit(const PhotoPaths& paths, const Edit& edit) {
    Result<files::Folder> work = make_work_dir(paths);
    if (!work) return Err{work.error()};
    remove_work_leftovers(*work);
    return files::replace_in(*work, "edit.json", edit_json(edit));
}

Result<EditSaved> save_edit_checked(const PhotoPaths& paths, const Edit& edit, const std::optional<EditStamp>& known) {
    Result<files::Folder> work = make_work_dir(paths);
    if (!work) return Err{work.error()};
    remove_work_leftovers(*work);
    EditSaved out;
    if (std::optional<files::Stamp> now = files::stamp_in(*work, "edit.json"); now && now->regular) {
        bool same = known && *now == known->file;
        if (!same && known) {
            // A stamp that changed by itself: the text is still the one this copy knows.
            Result<std::string> text = files::read_all_limited(work->path() / "edit.json", kEditFileLimit);
            same = text && std::hash<std::string_view>{}(*text) == known->text_hash;
        }
        if (!same) {
            // Another copy of the program wrote these lights since this one read the file.
            Result<fs::path> kept = keep_aside(*work, "edit.json", "other");
            if (!kept) return Err{kept.error()};
            out.kept_other = *kept;
        }
    }
    const std::string text = edit_json(edit);
    Status s = files::replace_in(*work, "edit.json", text, files::Durable::yes, &out.stamp.file);
    if (!s) return Err{s.error()};
    out.stamp.text_hash = std::hash<std::string_view>{}(text);
    return out;
}

// Blocks from this size up are 2 MiB aligned and marked for transparent huge pages: a 24-megapixel
// working copy then takes a hundred page faults instead of fifty thousand.
namespace {
constexpr std::size_t kHuge = std::size_t(2) << 20;
constexpr std::size_t kBigFrom = std::size_t(8) << 20;
}  // namespace

void* big_buffer_alloc(std::size_t bytes) {
    if (bytes < kBigFrom) return ::operator new(bytes);
    std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void big_buffer_release(void* p, std::size_t bytes) noexcept {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void big_buffer_free(void* p, std::size_t bytes) noexcept {
    if (bytes < kBigFrom)
        ::operator delete(p);
    else
        std::free(p);
}

}  // namespace qm
