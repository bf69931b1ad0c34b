// The browser's thumbnail and metadata workers and their cache in "thumbs".
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "browser/browser.h"

namespace qm {

// What a worker needs besides the jobs: where the cache is and how to reach the map engine.
struct WorkerContext {
    fs::path data_dir;
    std::function<std::optional<picture::Image>(const fs::path&, uint32_t)> engine_thumbnail;
};

// Cache files above this size are passed over as damaged.
inline constexpr uint64_t max_cache_file = 16u << 20;
inline constexpr int64_t cache_max_age_s = 7'776'000;  // 90 days

// 16 hex digits: SipHash-1-3 (keys 0) of the lower-cased path, 0xFF, size and time (u64 LE each).
std::string thumb_cache_key(const fs::path& photo, uint64_t size, uint64_t modified);
// The cache path without extension, or nothing when the photo is not cached (a local RAW file).
std::optional<fs::path> thumb_path(const fs::path& data_dir, const fs::path& photo, uint64_t size,
                                   uint64_t modified);
// Writes under a temporary name in the same folder, then renames over the path, so a reader never
// sees half a file. Creates the folder first.
Status write_cache_file(const fs::path& path, std::string_view bytes);

// One job each; every one ends with its event, whatever happens inside.
ev::Info run_info_job(const WorkerContext& ctx, const PhotoFile& f);
ev::Thumbnail run_thumb_job(const WorkerContext& ctx, const PhotoFile& f);
ev::LargeView run_large_view_job(const WorkerContext& ctx, const fs::path& path);

// The worker body: takes jobs until an event cannot be sent.
void thumb_worker(int number, std::shared_ptr<ThumbJobs> jobs, BrowserSender tx, Repaint repaint,
                  WorkerContext ctx);
// Deletes cache entries whose last write is more than 90 days before now_s (seconds since 1970).
void prune_thumb_cache(const fs::path& data_dir, int64_t now_s);

}  // namespace qm
