// A photo's working files: meta.json, the camera pixels and maps read into memory, which maps
// exist, leftovers of writers that are gone, and distances from the depth map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/edit.h"
#include "model/paths.h"
#include "platform/os/files.h"

namespace qm {

using Mat3 = std::array<std::array<float, 3>, 3>;  // rows

struct Meta {
    float exposure = 0;
    Mat3 cam_to_srgb{};
    float fx = 0;
    float fy = 0;
    std::vector<float> depth_curve;  // metres at evenly spaced depth codes
    bool finished = false;           // a common picture type (not RAW)
    std::optional<std::array<float, 3>> neutral;  // as-shot white in camera RGB
};

template <class V>
void visit_fields(V& v, Meta& r) {
    v.required("exposure", r.exposure);
    v.required("cam_to_srgb", r.cam_to_srgb);
    v.required("fx", r.fx);
    v.required("fy", r.fy);
    v("depth_curve", r.depth_curve);
    v("finished", r.finished);
    v("neutral", r.neutral);
}

// Allocator whose value-less construct leaves elements uninitialised, so a loader can read
// straight into a sized buffer. resize(n) leaves garbage: use resize(n, value) to fill.
// Large blocks are 2 MiB aligned and marked for huge pages (fewer page faults on big photos).
template <class T>
struct NoInitAllocator {
    using value_type = T;
    NoInitAllocator() noexcept = default;
    template <class U>
    NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n) noexcept;
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
    template <class U>
    bool operator==(const NoInitAllocator<U>&) const noexcept {
        return true;
    }
};

void* big_buffer_alloc(std::size_t bytes);
void big_buffer_free(void* p, std::size_t bytes) noexcept;
// Gives the whole pages within [p, p + bytes) back to the system before the buffer is freed, for
// a buffer whose bytes are being copied elsewhere and are not read again; they read as zeros.
void big_buffer_release(void* p, std::size_t bytes) noexcept;

template <class T>
T* NoInitAllocator<T>::allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(big_buffer_alloc(n * sizeof(T)));
}
template <class T>
void NoInitAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    big_buffer_free(p, n * sizeof(T));
}

using ByteBuffer = std::vector<uint8_t, NoInitAllocator<uint8_t>>;
using FloatBuffer = std::vector<float, NoInitAllocator<float>>;

// One photo's working files in memory.
struct WorkingCopy {
    Meta meta;
    ByteBuffer cam;     // cam.bin pixels: RGBA f16, 8 bytes a pixel, header removed
    FloatBuffer maps;   // maps.bin: 8 f32 a map pixel; empty without maps
    FloatBuffer glow;   // glow.bin: 5 f32 a map pixel; empty when absent or not matching
    FloatBuffer loose;  // loose.bin: 1 f32 a map pixel; same rule as glow
    uint32_t cam_w = 0;
    uint32_t cam_h = 0;
    uint32_t map_w = 0;  // 0 and 0 without maps
    uint32_t map_h = 0;
};

// Which map images exist in the working folder.
struct MapSet {
    bool depth = false;
    bool normals = false;
    bool thickness = false;
    bool material = false;
    bool translucency = false;
};

struct Size2 {
    uint32_t w = 0;
    uint32_t h = 0;
};

inline constexpr const char* kDamagedText = "A working file is damaged.";
inline constexpr const char* kMapsIncompleteText = "The maps are incomplete. Make them again.";
inline constexpr const char* kIncompleteText = "The working copy of this photo is incomplete.";
inline constexpr const char* kBadMetaText = "The working copy of this photo is damaged.";

// Strict read of meta.json text (field rules only).
Result<Meta> parse_meta(std::string_view text);
// Refuses a Meta the renderer cannot use: fx, fy, exposure not finite or <= 0, or a cam_to_srgb
// whose determinant is zero or not finite.
Status check_meta(const Meta& meta);
// Width and height of a working file's 8-byte header, or "A working file is damaged.".
Result<Size2> read_header(std::span<const uint8_t> bytes);
// "Could not open working files: {}".
std::string working_files_error(const std::string& os_error_text);
Result<WorkingCopy> load_working_copy(const PhotoPaths& paths);
std::optional<std::array<float, 3>> read_neutral(const PhotoPaths& paths);
MapSet maps_present(const PhotoPaths& paths);
bool has_maps(const PhotoPaths& paths);
bool has_glow(const PhotoPaths& paths);
// cam.bin, photo.jpg and meta.json all exist (meta.json is the engine's last file of a prepare).
bool is_prepared(const PhotoPaths& paths);
// Removes what writers that are gone left in a working folder: temporaries of ours and of the
// engine that no writer holds, and layers files older than this program that no running copy
// holds (an export that never ran to its end). Nothing else is touched.
void remove_work_leftovers(const files::Folder& work);
// The temporaries of ours and of the engine that their writers left in an export folder; the
// user's own files there, whatever their names, stay.
void remove_export_leftovers(const files::Folder& folder);
// The photo file as its working copy was prepared from: its size and its time of last writing,
// kept in "source.json" in the working folder (a file of the program's, beside the engine's).
struct SourceStamp {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const SourceStamp&) const = default;
};
// The photo file's stamp now; none when it cannot be looked at.
std::optional<SourceStamp> source_stamp(const fs::path& photo);
// Records `stamp` as the source of the working copy in the open working folder.
Status note_source(const files::Folder& work, const SourceStamp& stamp);
// Whether the photo file differs from the one its working copy was prepared from. False when
// that cannot be told (a photo that cannot be looked at); a working copy without a record (made
// by an older version) gets one of the photo as it is now.
bool source_changed(const PhotoPaths& paths);
// Removes the camera pixels and the maps, which belong to an older picture once the photo has
// changed, so that the photo counts as not prepared; it is then prepared again (meta.json stays
// until the engine replaces it, and the edit's lights stay as they are).
void forget_working_copy(const PhotoPaths& paths);
// Harmonic interpolation of meta.depth_curve (at least two entries) at depth code t.
float curve_distance(const WorkingCopy& wc, float t);
// Metres to the surface at (x, y) (fractions) through the depth Adjust; 3.0 without maps.
float distance_at(const WorkingCopy& wc, float x, float y, const Adjust& depth);

}  // namespace qm
