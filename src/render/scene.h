// Scene preparation on the processor: the per-pixel buffers the passes read, made from the
// working copy's maps and the edit, on every core.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "model/edit.h"
#include "model/working_copy.h"
#include "platform/os/threads.h"
#include "render/pass_records.h"

namespace qm {

// Every element is written by the preparation, so the buffers are allocated without filling.
struct SceneData {
    FloatBuffer geo;    // 4 per pixel
    FloatBuffer aux;    // 4 per pixel
    FloatBuffer fine;   // 2 per pixel; empty without maps
    FloatBuffer trans;  // 1 per pixel; empty without a glow map
    FloatBuffer back;   // 4 per pixel; empty without a glow map
    // 4 per pixel, what the shadow march reads of a pixel in one place: distance, thickness, the
    // larger of depth step and detail height, translucency (0 without a glow map); then the
    // reduced depth map (march_level_at). Empty without maps.
    FloatBuffer march;
    float zmin = 1.0f, zmax = 10.0f, scene = 3.0f, ground = 1.0f, ground_slope = 0.0f;
};

// Processors to use: those available to the process, 4 when unknown.
unsigned scene_threads();
// Starts one member of a team; throws when the system has no thread to give.
using StartThread = std::function<threads::Thread(std::function<void()>)>;
// Runs blocks 0 .. count-1 on up to n threads, the calling thread taking part; each block runs
// once, on whichever thread takes it. A thread that cannot be started leaves its share to the
// others. A failure inside a block is raised again on the calling thread.
void run_blocks(unsigned n, uint64_t count, const std::function<void(uint64_t)>& block, const StartThread& start = {});
// The reduced depth map the shadow march skips by: level l = 1 ... march_levels has a tile for
// each 2^l × 2^l pixels (ceil(w / 2^l) × ceil(h / 2^l) tiles, row by row); tile (x, y) covers
// the pixels of tiles x, x + 1 and y, y + 1, so any box of at most 2^l × 2^l pixels lies in the
// tile of its top left corner. Over the pixels it covers that can block (thickness 0 or more, a
// distance) it holds the nearest distance and the farthest distance + thickness + 0.01, infinity
// and minus infinity when none can. The last level has at most 2 × 2 tiles.
uint32_t march_levels(uint32_t w, uint32_t h);
// Where level l starts in the march buffer, in pairs of floats.
uint64_t march_level_at(uint32_t w, uint32_t h, uint32_t l);
// Floats of the march buffer for a w × h map.
uint64_t march_floats(uint32_t w, uint32_t h);
SceneData prepare_scene_data(const WorkingCopy& wc, const Edit& edit, unsigned threads);
// The same into `s`, reusing the memory of its buffers (no fresh pages to fault in on every rebuild).
void prepare_scene_into(SceneData& s, const WorkingCopy& wc, const Edit& edit, unsigned threads);
// Distance of a depth code through the depth Adjust and the depth curve (harmonic interpolation).
float depth_distance(const std::vector<float>& curve, const Adjust& depth, float code);
// The indices of floating pixels, in order (the scene marks the same ones in its aux buffer).
std::vector<uint32_t> find_floating_pixels(uint32_t h, uint32_t w, std::span<const float> geo, float fx, float fy);
// Median / percentile by IEEE total order at index floor(fraction × count).
float pick_fraction(std::vector<float> values, float fraction);
std::vector<std::array<float, 4>> drawn_light_points(const Light& light, const WorkingCopy& wc, const Edit& edit,
                                                     float offset);

}  // namespace qm
