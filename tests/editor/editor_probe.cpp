// Prints what an end-to-end check compares against: the surface distance at a point of a
// prepared photo and a preset's offset. editor_probe WORK_DIR X Y PRESET
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/edit.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "model/presets.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    qm::PhotoPaths paths;
    paths.work = argv[1];
    auto wc = qm::load_working_copy(paths);
    if (!wc) {
        std::fprintf(stderr, "%s\n", wc.error().c_str());
        return 1;
    }
    float x = std::strtof(argv[2], nullptr), y = std::strtof(argv[3], nullptr);
    float offset = -1;
    for (const qm::Preset& p : qm::presets())
        if (p.light.name == argv[4]) offset = p.offset;
    std::printf("%.6f %.6f\n", static_cast<double>(qm::distance_at(*wc, x, y, qm::Adjust{})), static_cast<double>(offset));
    return offset < 0 ? 1 : 0;
}
