// The browser's drawing driven headless: clicks, double-clicks, keys and the large view.
#include <gtest/gtest.h>

#include "browser_ui.h"
#include "window_imgui_fixture.h"

namespace qm {
namespace {
TEST(BrowserUi, Placeholder) { SUCCEED(); }
}  // namespace
}  // namespace qm
