// A photo's paths: its working folder, the application data folder, picture and RAW tests,
// export names and the spelling of paths in stored files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qm {

namespace fs = std::filesystem;

struct PhotoPaths {
    fs::path path;     // the photo file as given
    fs::path work;     // its working folder (work_dir)
    std::string stem;  // file name without extension (U+FFFD for invalid bytes)
    std::string name;  // working name: whole file name for a common picture type, else stem
};

// $TESSARY_DATA, else "Quillmoor" in the local application data folder ($LOCALAPPDATA, else
// $XDG_DATA_HOME, else ~/.local/share), else the relative path "Quillmoor". Creates nothing.
fs::path app_data_dir();
fs::path work_dir(const fs::path& photo);
PhotoPaths photo_paths(const fs::path& photo);
// \\host\share (verbatim \\?\ only as \\?\UNC\), //host/share, or a path on a network mount.
bool is_network_path(const fs::path& path);
bool is_picture_file(const fs::path& path);
bool is_raw_file(const fs::path& path);
// "dng", "png", "tif" or "jpg".
std::string export_extension(const fs::path& photo);
// The first free "Relit/<stem>_relit.<ext>", then "_relit_2", "_relit_3", ...
fs::path export_path(const PhotoPaths& paths);
// The same, also passing over the names `taken` says are spoken for (exports in flight).
fs::path export_path(const PhotoPaths& paths, const std::function<bool(const fs::path&)>& taken);
// The working name of a photo path (see PhotoPaths::name).
std::string working_name(const fs::path& photo);
// The same name as the file system's bytes: the working folder's name. A name that is not UTF-8
// keeps its bytes, so it never shares a folder with another photo.
std::string working_name_bytes(const fs::path& photo);
// The hashed folder name used for a network photo: "<name>_<16 hex digits>".
std::string network_work_name(const fs::path& photo);
// A path as text that keeps every byte: valid UTF-8 as it is, unless it begins with "file://";
// anything else as a "file://" URI whose '%' and bytes that are not UTF-8 are percent-encoded, and
// whose own leading "file:" (a relative path can begin so) is written "file%3A". No two paths are
// spelled alike, and an absolute one is spelled as before.
std::string path_spelling(std::string_view bytes);
// The path's bytes back from path_spelling's text. A URI that decodes to UTF-8 without that
// "file%3A" is a name of its own, as files written before hold such names.
std::string path_from_spelling(std::string_view text);

}  // namespace qm
