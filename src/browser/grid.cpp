// Grid arithmetic of the photo browser.
#include "browser/grid.h"

#include <algorithm>
#include <cmath>

namespace qm {

float clamp_cell_size(float size) {
    if (!std::isfinite(size)) return 210.0f;
    return std::clamp(size, 120.0f, 420.0f);
}

// For width 1000, size 210, 10 photos and 5 folders: inner is 986, which gives 4 columns of 246.5,
// cells about 232.4 high and 3 rows. The folders take 4 columns and 2 rows, so folder_block is 2 *
// 48 + 10 = 106.
GridLayout grid_layout(float available_width, float size_setting, size_t photos, size_t folders) {
    GridLayout g;
    float size = clamp_cell_size(size_setting);
    g.inner = std::max(0.0f, available_width - 14.0f);
    // At least one column, even in a window narrower than a cell, because later code divides by
    // the column count.
    g.columns = std::max<size_t>(1, static_cast<size_t>(std::floor(g.inner / size)));
    g.cell_w = g.inner / static_cast<float>(g.columns);
    g.cell_h = 0.74f * g.cell_w + 50.0f;
    g.rows = (photos + g.columns - 1) / g.columns;
    g.folder_columns = std::max<size_t>(1, static_cast<size_t>(std::floor(g.inner / 230.0f)));
    g.tile_w = g.inner / static_cast<float>(g.folder_columns);
    size_t folder_rows = (folders + g.folder_columns - 1) / g.folder_columns;
    g.folder_block = folders > 0 ? static_cast<float>(folder_rows) * GridLayout::tile_h + 10.0f : 0.0f;
    return g;
}

// Rows cut by an edge of the view count as in view. With 4 columns, 10 photos, folder_block 106
// and cells 232.4 high, a view from 400 to 1000 covers rows 1 to 3, so the range is [4, 10).
CellRange cells_in_view(const GridLayout& g, size_t photos, float view_top, float view_bottom) {
    if (g.cell_h <= 0) return {};
    double r0 = std::floor(std::max(0.0, double(view_top - g.folder_block) / g.cell_h));
    double r1 = std::ceil(std::max(0.0, double(view_bottom - g.folder_block) / g.cell_h));
    // Row counts far beyond the grid are cut before they become indices.
    double cap = double(photos);
    size_t last = std::min<size_t>(static_cast<size_t>(std::min(r1 * g.columns, cap)), photos);
    // Capping first at last keeps the range valid, and merely empty, when the view lies below the
    // final row.
    size_t first = std::min<size_t>(static_cast<size_t>(std::min(r0 * g.columns, cap)), last);
    return {first, last};
}

std::vector<size_t> wanted_order(const CellRange& core, size_t columns, size_t photos) {
    std::vector<size_t> out;
    // Tested before subtracting, since size_t would wrap near the top. With 4 columns and 20
    // photos, core [8, 12) gives 8 to 11, then 0 to 7, then 12 to 19.
    size_t start = core.first >= 2 * columns ? core.first - 2 * columns : 0;
    size_t end = std::min(photos, core.last + 2 * columns);
    for (size_t i = core.first; i < core.last; ++i) out.push_back(i);
    for (size_t i = start; i < core.first; ++i) out.push_back(i);
    for (size_t i = core.last; i < end; ++i) out.push_back(i);
    return out;
}

Rect photo_cell_rect(const GridLayout& g, size_t i) {
    float x = static_cast<float>(i % g.columns) * g.cell_w;
    float y = g.folder_block + static_cast<float>(i / g.columns) * g.cell_h;
    return {x + 3, y + 3, x + g.cell_w - 3, y + g.cell_h - 3};
}

Rect folder_tile_rect(const GridLayout& g, size_t k) {
    float x = static_cast<float>(k % g.folder_columns) * g.tile_w;
    float y = static_cast<float>(k / g.folder_columns) * GridLayout::tile_h;
    return {x + 3, y + 3, x + g.tile_w - 3, y + GridLayout::tile_h - 3};
}

std::optional<size_t> photo_at(const GridLayout& g, size_t photos, float x, float y) {
    // Negative offsets are refused before the casts below, as converting them to size_t is
    // undefined.
    if (x < 0 || y < g.folder_block || g.cell_w <= 0) return std::nullopt;
    size_t col = static_cast<size_t>(x / g.cell_w), row = static_cast<size_t>((y - g.folder_block) / g.cell_h);
    if (col >= g.columns || row >= g.rows) return std::nullopt;
    size_t i = row * g.columns + col;
    if (i >= photos || !photo_cell_rect(g, i).contains(x, y)) return std::nullopt;
    return i;
}

std::optional<size_t> folder_at(const GridLayout& g, size_t folders, float x, float y) {
    if (x < 0 || y < 0 || g.tile_w <= 0) return std::nullopt;
    size_t col = static_cast<size_t>(x / g.tile_w), row = static_cast<size_t>(y / GridLayout::tile_h);
    if (col >= g.folder_columns) return std::nullopt;
    size_t k = row * g.folder_columns + col;
    // No row check is needed: a point below the last tile row gives a k of at least folders.
    if (k >= folders || !folder_tile_rect(g, k).contains(x, y)) return std::nullopt;
    return k;
}

std::optional<size_t> key_target(GridKey key, std::optional<size_t> current, size_t columns, size_t n) {
    if (n == 0) return std::nullopt;
    columns = std::max<size_t>(columns, 1);
    // A position left over from a longer list counts as no position.
    if (!current || *current >= n) return 0;
    size_t p = *current, t = p;
    switch (key) {
        case GridKey::Down: t = p + columns; break;
        case GridKey::Left: t = p > 0 ? p - 1 : 0; break;
        case GridKey::Right: t = p + 1; break;
        case GridKey::Up: t = p >= columns ? p - columns : p; break;
        case GridKey::Home: t = 0; break;
        case GridKey::End: t = n - 1; break;
    }
    // Down and Right may overshoot and are cut here: from 6 with 4 columns and 9 entries, Down
    // aims at 10 and lands on 8. Up in the first row stays where it is.
    return std::min(t, n - 1);
}

}  // namespace qm
