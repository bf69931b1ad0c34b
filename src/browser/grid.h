// The browser grid's arithmetic: columns, cell and tile sizes, the rows in view, which cells want
// thumbnails and in what order, hit tests and the arrow-key targets. No drawing here.
#pragma once
#include <cstddef>
#include <optional>
#include <vector>

namespace qm {

// The size setting as the layout uses it: inside 120..420, the default 210 when not finite.
float clamp_cell_size(float size);

struct GridLayout {
    float inner = 0;           // d = W - 14
    size_t columns = 1;        // c
    float cell_w = 0, cell_h = 0;
    size_t rows = 0;           // ceil(n / c)
    size_t folder_columns = 1;  // f
    float tile_w = 0;
    static constexpr float tile_h = 48;
    float folder_block = 0;  // B
    float content_height() const { return folder_block + rows * cell_h; }
};

GridLayout grid_layout(float available_width, float size_setting, size_t photos, size_t folders);

// Positions [first, last) of the cells inside the viewport (offsets from the content's top).
struct CellRange {
    size_t first = 0;
    size_t last = 0;
    bool operator==(const CellRange&) const = default;
};
CellRange cells_in_view(const GridLayout& g, size_t photos, float view_top, float view_bottom);

// The order in which cells ask for thumbnails: those in view, then two rows above, then two below.
std::vector<size_t> wanted_order(const CellRange& core, size_t columns, size_t photos);

struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
// Rectangles relative to the content's origin, inset by 3 on every side.
Rect photo_cell_rect(const GridLayout& g, size_t position);
Rect folder_tile_rect(const GridLayout& g, size_t k);
// The photo cell or folder tile under a point of the content, if any (the inset gap hits nothing).
std::optional<size_t> photo_at(const GridLayout& g, size_t photos, float x, float y);
std::optional<size_t> folder_at(const GridLayout& g, size_t folders, float x, float y);

enum class GridKey { Left, Right, Up, Down, Home, End };
// Where an arrow key, Home or End moves in a list of n entries laid out c to a row; from nothing
// (no current position) every key goes to 0. Nothing when the list is empty.
std::optional<size_t> key_target(GridKey key, std::optional<size_t> current, size_t columns, size_t n);

}  // namespace qm
