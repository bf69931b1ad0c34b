// A photo's paths: application data folder, working folder, picture and RAW tests, export names.
#include <array>

#include "model/paths.h"
#include "platform/os/env.h"
#include "platform/os/mounts.h"
#include "platform/os/text.h"

namespace qm {

namespace {

constexpr std::array<std::string_view, 13> kPictureExts{"jpeg", "jfif", "tiff", "heic", "heif",
                                                         "webp", "avif", "jpg",  "jpe",  "png",
                                                         "tif",  "hif",  "bmp"};
constexpr std::array<std::string_view, 12> kRawExts{"cr3", "cr2", "nef", "arw", "raf", "orf",
                                                     "rw2", "dng", "pef", "srw", "3fr", "iiq"};

// The lower-cased extension after the last dot of the file name; empty when there is none.
std::string lower_ext(const fs::path& p) {
    std::string e = text::path_text(p.extension());
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    return text::lower(e);
}

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view e) {
    for (auto x : list)
        if (x == e) return true;
    return false;
}

fs::path parent_or_dot(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

fs::path app_data_dir() {
    if (auto d = env::get("TESSARY_DATA")) return fs::path(*d);
    if (auto base = env::local_app_data()) return *base / "Quillmoor";
    return fs::path("Quillmoor");
}

bool is_picture_file(const fs::path& path) { return in(kPictureExts, lower_ext(path)); }

bool is_raw_file(const fs::path& path) { return in(kRawExts, lower_ext(path)); }

std::string working_name(const fs::path& photo) { return text::path_text(working_name_bytes(photo)); }

std::string working_name_bytes(const fs::path& photo) {
    return (is_picture_file(photo) ? photo.filename() : photo.stem()).native();
}

namespace {

constexpr std::string_view kUri = "file://";

bool begins_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string path_spelling(std::string_view bytes) {
    if (text::is_valid_utf8(bytes) && !begins_with(bytes, kUri)) return std::string(bytes);
    static const char* hex = "0123456789ABCDEF";
    std::string out(kUri);
    std::size_t i = 0;
    // A path that itself begins with "file:" has that colon encoded, which tells it from a plain
    // name beginning with "file://" that earlier files hold as it is.
    if (begins_with(bytes, "file:")) {
        out += "file%3A";
        i = 5;
    }
    for (; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t n = text::utf8_char(bytes, i, cp);
        if (n == 0 || bytes[i] == '%') {
            auto b = static_cast<unsigned char>(bytes[i]);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
            n = 1;
        } else {
            out.append(bytes.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string path_from_spelling(std::string_view text) {
    if (!begins_with(text, kUri)) return std::string(text);
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string_view rest = text.substr(kUri.size());
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && digit(rest[i + 1]) >= 0 && digit(rest[i + 2]) >= 0) {
            out += static_cast<char>(digit(rest[i + 1]) * 16 + digit(rest[i + 2]));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    if (!text::is_valid_utf8(out)) return out;
    if (begins_with(rest, "file%3A") || begins_with(rest, "file%3a")) return out;
    // Anything else is a name of its own, as earlier files wrote a UTF-8 name beginning with
    // "file://".
    return std::string(text);
}

std::string network_work_name(const fs::path& photo) {
    std::string key = text::lower(path_spelling(photo.native()));
    key += '\xff';
    return working_name_bytes(photo) + "_" + text::hex16(text::siphash13(key));
}

bool is_network_path(const fs::path& path) {
    std::string t = text::path_text(path);
    if (t.rfind("\\\\", 0) == 0) {
        if (t.rfind("\\\\?\\", 0) == 0) return text::ascii_upper(t.substr(0, 8)) == "\\\\?\\UNC\\";
        return true;
    }
    // //host/share: POSIX leaves a leading double slash to the system; here it names a share.
    if (t.size() > 2 && t[0] == '/' && t[1] == '/' && t[2] != '/') return true;
    return mounts::on_network_mount(path);
}

fs::path work_dir(const fs::path& photo) {
    // The name's own bytes: a name that is not UTF-8 keeps a folder of its own.
    std::string name = working_name_bytes(photo);
    fs::path local = parent_or_dot(photo) / ".tessary" / name;
    if (!is_network_path(photo)) return local;
    if (exists_quietly(local / "meta.json")) return local;
    return app_data_dir() / "work" / network_work_name(photo);
}

PhotoPaths photo_paths(const fs::path& photo) {
    PhotoPaths p;
    p.path = photo;
    p.stem = text::path_text(photo.stem());
    p.name = working_name(photo);
    p.work = work_dir(photo);
    return p;
}

std::string export_extension(const fs::path& photo) {
    if (!is_picture_file(photo)) return "dng";
    std::string e = lower_ext(photo);
    if (e == "png" || e == "bmp" || e == "webp") return "png";
    if (e == "tif" || e == "tiff") return "tif";
    return "jpg";
}

fs::path export_path(const PhotoPaths& paths) { return export_path(paths, nullptr); }

fs::path export_path(const PhotoPaths& paths, const std::function<bool(const fs::path&)>& taken) {
    fs::path folder = parent_or_dot(paths.path) / "Relit";
    std::string ext = export_extension(paths.path);
    // The photo's own bytes, so that a name that is not UTF-8 exports under its own name.
    const std::string stem = paths.path.stem().native();
    for (uint64_t n = 1;; ++n) {
        std::string file = n == 1 ? stem + "_relit." + ext : stem + "_relit_" + std::to_string(n) + "." + ext;
        fs::path candidate = folder / file;
        std::error_code ec;
        // A dangling link counts as taken: the export must not write through it.
        fs::file_status st = fs::symlink_status(candidate, ec);
        if ((ec || st.type() == fs::file_type::not_found) && !(taken && taken(candidate))) return candidate;
    }
}

}  // namespace qm
