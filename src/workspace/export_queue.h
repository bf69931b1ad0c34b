// The export queue: which photos can be exported, the render of each (at once or across frames),
// the layers file and the output name, and what the export window says meanwhile.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/workspace.h"

namespace qm {

std::vector<std::size_t> exportable_photos(const std::vector<PhotoEntry>& photos, const std::vector<std::size_t>& indices);
void queue_exports(Workspace& s, const std::vector<std::size_t>& indices);
void next_export(Workspace& s);
void export_current(Workspace& s);
void export_loaded(Workspace& s, const fs::path& photo, Result<WorkingCopy> loaded);
// The export result: the layers bytes with exposure and gains, or an error text.
struct ExportData {
    std::string layers;
    float exposure = 0;
    std::array<float, 3> white{1, 1, 1};
};
void queue_export_job(Workspace& s, std::size_t index, Result<ExportData> result);
// Once a frame: moves an export render that runs across frames on, and sends its job once done.
void step_export(Workspace& s);
// What the window shows while an export renders: the photo's name, which of the queued photos
// it is (empty for one alone), the share of the render done and the time left (empty until it
// can be told).
struct ExportBox {
    std::string title;
    std::string queue;
    float share = 0;
    std::string left;
};
ExportBox export_box(const Workspace& s, uint64_t now_ms);
// The seconds left at the pace since `share_then`, `seconds` ago; none until enough has been
// done to judge the pace.
std::optional<double> export_seconds_left(double seconds, double share_then, double share_now);
// "About 40 seconds left" and the like.
std::string time_left_text(double seconds);
// "layers_{ms}.bin".
std::string layers_file_name(uint64_t ms);
// Creates the layers file exclusively (a name taken in the same millisecond moves on to the next)
// and writes it whole; a file that could not be written whole is removed. Its path.
Result<fs::path> write_layers_file(const fs::path& work, uint64_t ms, std::string_view bytes);
// The first free export name that no export in flight has taken.
fs::path export_path_avoiding(const PhotoPaths& paths, const std::deque<std::pair<fs::path, fs::path>>& reserved);
// An export job of the photo ended (done or failed): its output name is free again.
void release_export_name(Workspace& s, const fs::path& photo);
float export_exposure(const Edit& edit);

}  // namespace qm
