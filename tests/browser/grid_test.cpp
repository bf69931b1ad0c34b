// The grid's arithmetic: columns, sizes, rows in view, thumbnail order, hit tests and arrow keys.
#include <gtest/gtest.h>

#include <cmath>

#include "browser/grid.h"

namespace qm {
namespace {

TEST(Layout, Table) {
    // The expected values fit simple sums. For width 1000 the usable width is 986; 986 / 210 gives
    // 4 whole columns of 246.5, and the height is 0.74 * 246.5 + 50 = 232.41. Folder tiles do not
    // follow the photo size, and their block is 48 a row plus 10: three folders in two columns
    // give 2 * 48 + 10 = 106, and no folders give 0.
    struct Case {
        float width, size;
        size_t photos, folders;
        size_t c;
        float w, h;
        size_t f;
        float tile_w, block;
    } cases[] = {
        {1000, 210, 10, 0, 4, 246.5f, 232.41f, 4, 246.5f, 0},
        {600, 210, 0, 3, 2, 293, 266.82f, 2, 293, 106},
        {100, 210, 3, 1, 1, 86, 113.64f, 1, 86, 58},  // narrower than one cell: still one column
        {1000, 1e9f, 1, 0, 2, 493, 414.82f, 4, 246.5f, 0},          // size clamped to 420
        {1000, 1.0f, 1, 0, 8, 123.25f, 141.205f, 4, 246.5f, 0},     // and to 120
        {1000, NAN, 1, 0, 4, 246.5f, 232.41f, 4, 246.5f, 0},        // not finite: 210
        {1000, -INFINITY, 1, 0, 4, 246.5f, 232.41f, 4, 246.5f, 0},
        {0, 210, 5, 5, 1, 0, 50, 1, 0, 250},
    };
    for (const Case& c : cases) {
        GridLayout g = grid_layout(c.width, c.size, c.photos, c.folders);
        SCOPED_TRACE(std::to_string(c.width) + " / " + std::to_string(c.size));
        EXPECT_EQ(g.columns, c.c);
        EXPECT_NEAR(g.cell_w, c.w, 1e-3);
        EXPECT_NEAR(g.cell_h, c.h, 1e-3);
        EXPECT_EQ(g.folder_columns, c.f);
        EXPECT_NEAR(g.tile_w, c.tile_w, 1e-3);
        EXPECT_NEAR(g.folder_block, c.block, 1e-3);
        // Rounds up, so a part-filled last row counts: 10 photos in 4 columns give (10 + 3) / 4 =
        // 3. No photos give 0 rows.
        EXPECT_EQ(g.rows, (c.photos + c.c - 1) / c.c);
    }
    EXPECT_EQ(clamp_cell_size(300), 300);
}

TEST(Layout, CellsInViewAndWantedOrder) {
    GridLayout g = grid_layout(1000, 210, 100, 3);  // c = 4, h = 232.41, B = 58
    // Ranges leave out their end and cover whole rows. A bottom of 500 is 442 below the folder
    // block, which reaches into the second row, so 8 cells. One point beyond two full rows brings
    // in a third, while a bottom exactly on a row's edge does not.
    struct Case {
        float top, bottom;
        CellRange want;
    } cases[] = {{0, 500, {0, 8}}, {0, 58 + 232.41f * 2 + 1, {0, 12}}, {58 + 232.41f * 2, 58 + 232.41f * 4, {8, 16}}, {0, 1e12f, {0, 100}},
                 {1e12f, 2e12f, {100, 100}}, {0, 0, {0, 0}}};
    for (const Case& c : cases) EXPECT_EQ(cells_in_view(g, 100, c.top, c.bottom), c.want) << c.top;
    // The cells in view come first, then the two rows above them, then the two rows below.
    auto order = wanted_order({8, 16}, 4, 100);
    std::vector<size_t> want = {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
    EXPECT_EQ(order, want);
    // One row in view and two above it make 4 + 8 = 12.
    EXPECT_EQ(wanted_order({96, 100}, 4, 100).size(), 12u);  // no rows below the last
}

TEST(Layout, HitTests) {
    GridLayout g = grid_layout(1000, 210, 10, 3);
    EXPECT_EQ(folder_at(g, 3, 10, 10), 0u);
    EXPECT_EQ(folder_at(g, 3, 250, 10), 1u);
    EXPECT_EQ(folder_at(g, 3, 800, 10), std::nullopt);  // fourth column is empty
    EXPECT_EQ(folder_at(g, 3, 1, 10), std::nullopt);    // the 3-point inset
    EXPECT_EQ(photo_at(g, 10, 10, 58 + 10), 0u);
    // 240 is past the first row's height of 232.41 and 250 past the first column's width of 246.5,
    // so this is row 1, column 1: 4 + 1 = 5.
    EXPECT_EQ(photo_at(g, 10, 250, 58 + 240), 5u);
    EXPECT_EQ(photo_at(g, 10, 900, 58 + 240), 7u);
    // The third row holds only photos 8 and 9, and x = 900 would be cell 11.
    EXPECT_EQ(photo_at(g, 10, 900, 58 + 2 * 232.41f + 10), std::nullopt);  // past the last photo
    EXPECT_EQ(photo_at(g, 10, 10, 30), std::nullopt);                      // in the folder block
    Rect r = photo_cell_rect(g, 5);
    EXPECT_NEAR(r.x0, 246.5f + 3, 1e-3);
    EXPECT_NEAR(r.y0, 58 + 232.41f + 3, 1e-3);
}

TEST(Layout, ArrowKeys) {
    using K = GridKey;
    // The fields are key, start, columns, photo count and expected target. Down from 8 would reach
    // 12 and stops at the last photo, 9; Up in the first row stays put. Without a start, or with
    // one beyond the list such as 12 of 10, the first photo is taken. Zero columns count as one,
    // and an empty list gives no target.
    struct Case {
        K key;
        std::optional<size_t> from;
        size_t c, n;
        std::optional<size_t> to;
    } cases[] = {
        {K::Right, 9, 4, 10, 9},  {K::Down, 8, 4, 10, 9},   {K::Up, 2, 4, 10, 2},    {K::Up, 6, 4, 10, 2},
        {K::Left, 0, 4, 10, 0},   {K::Home, 7, 4, 10, 0},   {K::End, 1, 4, 10, 9},   {K::Down, std::nullopt, 4, 10, 0},
        {K::Right, 3, 1, 10, 4},  {K::Down, 3, 0, 10, 4},   {K::Down, 0, 4, 0, std::nullopt},
        {K::Left, 12, 4, 10, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(key_target(c.key, c.from, c.c, c.n), c.to);
}

}  // namespace
}  // namespace qm
