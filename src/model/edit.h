// The photo edit model: the records of edit.json and meta.json, a photo's paths and working
// files, the light presets and colour, depth look-ups, the noise figure and stroke simplification.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Atmosphere records. Numbers are on the editor's 0..100 scales (warmth -100..100).

struct Mist {
    bool on = false;
    float amount = 45;
    float patchy = 60;
    float size = 60;
    float low = 40;
};

struct Smoke {
    bool on = false;
    float amount = 40;
    float patchy = 90;
    float size = 50;
    float wisps = 60;
};

struct Dust {
    bool on = false;
    float amount = 30;
    float size = 25;
    float bright = 45;
    float blur = 40;
    float warmth = 0;
    std::optional<float> focus;  // metres; none: the distance of the photo's subject
};

struct Rays {
    bool on = false;
    float amount = 40;
    float count = 45;
    float contrast = 50;
};

struct Air {
    uint32_t seed = 1;
    Mist mist;
    Smoke smoke;
    Dust dust;
    Rays rays;

    // Any of mist, smoke, dust or rays switched on.
    bool any_on() const { return mist.on || smoke.on || dust.on || rays.on; }
};

// ---------------------------------------------------------------------------------------------
// Edit records.

// How one map's values are spread before use (percent of the range, contrast around 50).
struct Adjust {
    float min = 0;
    float max = 100;
    float contrast = 1;
};

struct Light {
    uint32_t id = 0;  // 0: not given yet (normalize_edit gives one)
    std::string name = "Light";
    bool on = true;
    std::string kind = "Plain light";
    float x = 0.5f;  // fraction of the photo's width
    float y = 0.5f;  // fraction of the photo's height
    float z = 3.0f;  // metres from the camera
    float size = 0.12f;
    float strength = 20;
    float reach = 1;
    float spread = 0;
    float open = 100;
    std::array<float, 3> aim{0, 0, 1};
    float kelvin = 3800;
    std::array<float, 3> tint{1, 1, 1};
    float saturation = 1;
    float haze = 0;
    float shine = 1;
    bool shadows = true;
    std::vector<std::array<float, 2>> path;  // drawn line: offsets from (x, y)
    std::optional<float> in_front;           // pasted light: metres in front of the surface
};

// A tree entry that names a light of the Edit's `lights` by id.
struct LightRef {
    uint32_t id = 0;
};

struct Node;

struct Group {
    uint32_t id = 0;
    std::string name;
    bool on = true;
    Air air;
    std::vector<Node> items;
};

// One entry of the light tree: a light by id, or a group. JSON: {"Light": id} or {"Group": {...}}.
struct Node {
    std::variant<LightRef, Group> v;

    static Node light(uint32_t id) { return Node{LightRef{id}}; }
    static Node group(Group g) { return Node{std::move(g)}; }

    bool is_light() const { return v.index() == 0; }
    bool is_group() const { return v.index() == 1; }
    const Group* as_group() const { return std::get_if<Group>(&v); }
    Group* as_group() { return std::get_if<Group>(&v); }
    const LightRef* as_light() const { return std::get_if<LightRef>(&v); }
    // The light's id for a light reference, the group's own id for a group.
    uint32_t id() const { return is_light() ? std::get<LightRef>(v).id : std::get<Group>(v).id; }
};

struct Edit {
    std::vector<Node> tree;
    bool off = false;                           // all lights off
    std::optional<float> stops;                 // exposure change; none counts as 0
    std::optional<std::array<float, 2>> white;  // RAW: kelvin, tint; finished: warmth, tint shift
    std::array<bool, 2> flip{false, false};     // normals map flipped left/right, up/down
    Air air;                                    // earlier files only; default after loading
    std::vector<Light> lights;
    Adjust depth;
    Adjust thickness;
    Adjust translucency;
};

template <class V>
void visit_fields(V& v, Mist& r) {
    v("on", r.on);
    v("amount", r.amount);
    v("patchy", r.patchy);
    v("size", r.size);
    v("low", r.low);
}

template <class V>
void visit_fields(V& v, Smoke& r) {
    v("on", r.on);
    v("amount", r.amount);
    v("patchy", r.patchy);
    v("size", r.size);
    v("wisps", r.wisps);
}

template <class V>
void visit_fields(V& v, Dust& r) {
    v("on", r.on);
    v("amount", r.amount);
    v("size", r.size);
    v("bright", r.bright);
    v("blur", r.blur);
    v("warmth", r.warmth);
    v("focus", r.focus);
}

template <class V>
void visit_fields(V& v, Rays& r) {
    v("on", r.on);
    v("amount", r.amount);
    v("count", r.count);
    v("contrast", r.contrast);
}

template <class V>
void visit_fields(V& v, Air& r) {
    v("seed", r.seed);
    v("mist", r.mist);
    v("smoke", r.smoke);
    v("dust", r.dust);
    v("rays", r.rays);
}

template <class V>
void visit_fields(V& v, Adjust& r) {
    v.required("min", r.min);
    v.required("max", r.max);
    v.required("contrast", r.contrast);
}

template <class V>
void visit_fields(V& v, Light& r) {
    v("id", r.id);
    v("name", r.name);
    v("on", r.on);
    v("kind", r.kind);
    v("x", r.x);
    v("y", r.y);
    v("z", r.z);
    v("size", r.size);
    v("strength", r.strength);
    v("reach", r.reach);
    v("spread", r.spread);
    v("open", r.open);
    v("aim", r.aim);
    v("kelvin", r.kelvin);
    v("tint", r.tint);
    v("saturation", r.saturation);
    v("haze", r.haze);
    v("shine", r.shine);
    v("shadows", r.shadows);
    v("path", r.path);
    v("in_front", r.in_front);
}

template <class V>
void visit_fields(V& v, Group& r) {
    v.required("id", r.id);
    v.required("name", r.name);
    v.required("on", r.on);
    v("air", r.air);
    v.required("items", r.items);
}

template <class V>
void visit_fields(V& v, Edit& r) {
    v("tree", r.tree);
    v("off", r.off);
    v("stops", r.stops);
    v("white", r.white);
    v("flip", r.flip);
    v("air", r.air);
    v("lights", r.lights);
    v("depth", r.depth);
    v("thickness", r.thickness);
    v("translucency", r.translucency);
}

Status read_json(const json::Value& value, Node& node);
void write_json(json::Writer& w, const Node& node);

// The Light with every field at its default.
Light default_light();

// Adjusted map value: (min + (max - min) * clamp((c*100 - 50)*contrast + 50, 0, 100)/100) / 100,
// not clamped to 0..1 (depth and translucency clamp it, thickness does not).
float adjusted_code(const Adjust& a, float code);

// ---------------------------------------------------------------------------------------------
// Photo paths and folders.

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

// ---------------------------------------------------------------------------------------------
// edit.json.

// The exposure slider's range in stops, and the light strength slider's.
inline constexpr float kStopsMin = -3, kStopsMax = 7;
inline constexpr float kStrengthMin = 0, kStrengthMax = 100;

// Brings numbers that would break the picture into what the controls give: stops and light
// strengths into their sliders' ranges, effect amounts into -100..100, and any other infinite
// value to its field's default (an infinite white balance or optional distance to none).
void bound_edit_numbers(Edit& edit);

// Strict read of edit.json text, without normalize_edit.
Result<Edit> parse_edit(std::string_view text);
// The exact pretty text written to edit.json (no final line break).
std::string edit_json(const Edit& edit);

// What reading a photo's edit.json found: the edit (normalized and bounded, or the default); whether a file
// was there whose text is not an edit (damaged, or from a newer version); or, when a file was there
// but could not be read at all, the system's reason. Reading never changes the file.
struct EditFile {
    Edit edit;
    bool damaged = false;
    std::optional<std::string> read_error;
};
EditFile read_edit_file(const PhotoPaths& paths);
// The photo's Edit; the default Edit when edit.json is missing or cannot be used. Never fails.
Edit load_edit(const PhotoPaths& paths);
// Moves a damaged edit.json aside under the first free name of "edit.json.unreadable",
// "edit.json.unreadable.2", ... (so every damaged copy is kept, the newest last); the new path.
// The shell calls it just before the first save that would replace the damaged file.
Result<fs::path> keep_damaged_edit(const PhotoPaths& paths);
// The same for any file: moved to the first free "NAME.unreadable", "NAME.unreadable.2", ...
Result<fs::path> keep_unreadable_file(const fs::path& file);
// Makes the working folder. Beside the photo it makes only ".tessary" and the folder itself, and
// only while the photo is there: a vanished photo folder is never made again.
Status make_work_dir(const PhotoPaths& paths);
Status make_work_dir(const fs::path& photo, const fs::path& work);
// Writes edit.json whole through a temporary file of its own (files::replace_via_part). A damaged
// edit.json found when the photo opened is moved aside first by the caller (keep_damaged_edit).
Status save_edit(const PhotoPaths& paths, const Edit& edit);

// ---------------------------------------------------------------------------------------------
// meta.json and the working files.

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
// The writer's process id in the name of one of the engine's temporaries (".NAME.PID.part").
std::optional<long> engine_part_writer(std::string_view name);
// Removes what writers that are gone left in a working folder: the engine's temporaries, those
// of our own writers, and layers files older than this program that no running copy holds
// (an export that never ran to its end).
void remove_work_leftovers(const fs::path& work);
// The engine's temporaries that its writer left in an export folder.
void remove_export_leftovers(const fs::path& folder);
// Harmonic interpolation of meta.depth_curve (at least two entries) at depth code t.
float curve_distance(const WorkingCopy& wc, float t);
// Metres to the surface at (x, y) (fractions) through the depth Adjust; 3.0 without maps.
float distance_at(const WorkingCopy& wc, float x, float y, const Adjust& depth);

// ---------------------------------------------------------------------------------------------
// Presets and light colour.

struct Preset {
    Light light;              // name and kind are the preset's name
    std::string description;  // hover text in the add-light menu
    float offset = 0;         // metres in front of the surface where a new light goes
};

Preset preset(std::string_view name, std::string_view description, float offset, Light light);
// The fourteen presets, "Plain light" first, "Neon" last.
const std::vector<Preset>& presets();
// Linear RGB of luminance 1 from kelvin, tint and saturation.
std::array<float, 3> light_color(const Light& light);
// The colour dot / handle colour of a light on screen (sRGB bytes); (90, 90, 90) when not shining.
std::array<uint8_t, 3> light_screen_color(const Light& light, bool shining);
// The template of the first preset of the light's kind, else default_light().
Light reset_light(const Light& light);

// ---------------------------------------------------------------------------------------------
// Noise figure and stroke simplification.

// Noise in grey levels (0..255) of an 8-bit RGB picture, rows top to bottom; 0 when smaller than
// 24 pixels either way, when too few blocks qualify, or when rgb holds fewer than w*h*3 bytes.
float estimate_noise(uint32_t width, uint32_t height, std::span<const uint8_t> rgb);
// The 13 weights exp(-i^2/4.5) for offsets -6..6, before normalising.
std::array<float, 13> gaussian_kernel();

struct Stroke {
    std::array<float, 2> middle{};               // where the light goes
    std::vector<std::array<float, 2>> offsets;   // at most 16 points, relative to middle
};
// Nothing when the stroke has fewer than two distinct points. aspect = width / height.
std::optional<Stroke> simplify_stroke(const std::vector<std::array<float, 2>>& points,
                                      float aspect);

}  // namespace qm
