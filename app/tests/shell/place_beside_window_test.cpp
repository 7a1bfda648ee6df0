// Where a new window goes beside the main frame: the side facing the middle of the display, the fallbacks
// below the reference and at the frame's corner, and the margins that keep it inside the client area.
#include "kz/ui/place_beside_window.h"

#include <gtest/gtest.h>
#include <optional>

namespace kz::ui {
namespace {

TEST(PlaceBesideTest, PlacesBesideTheReferenceOrFallsBackAndKeepsTheMargins)
{
    struct Case {
        const char* what;
        wxRect frame;
        wxSize size;
        std::optional<wxRect> reference;
        wxRect area;
        wxPoint expected;
    };
    const wxRect screen(0, 0, 1920, 1080);
    const wxRect second(1920, 100, 1920, 1080); // a display right of the first, lower down
    const Case cases[] = {
        {"right of a tool bar at the left", {0, 0, 1000, 800}, {300, 200}, wxRect(0, 30, 40, 500), screen, {50, 30}},
        // 960 is not less than 960: right of centre, so left of the tool bar, which leaves the area; below
        // the tool bar fits.
        {"full width counts as right of centre", {0, 0, 1920, 800}, {300, 200}, wxRect(0, 30, 40, 500), screen,
         {10, 535}},
        {"one pixel left of centre", {0, 0, 1919, 800}, {300, 200}, wxRect(0, 30, 40, 500), screen, {50, 30}},
        {"left of a tool bar right of centre", {1000, 0, 800, 600}, {300, 200}, wxRect(1000, 30, 40, 500), screen,
         {690, 30}},
        {"beside the frame without a reference", {0, 0, 1000, 800}, {300, 200}, std::nullopt, screen, {1010, 0}},
        {"left of the frame without a reference", {1000, 0, 800, 600}, {300, 200}, std::nullopt, screen, {690, 0}},
        {"frame corner without a reference", {100, 0, 1800, 600}, {300, 200}, std::nullopt, screen, {110, 10}},
        // Left of the tool bar is too tall, below it too wide: the frame's corner below the tool bar's height,
        // then clamped 11 above the bottom.
        {"frame corner under the reference", {1000, 0, 900, 1000}, {300, 1000}, wxRect(1700, 100, 40, 900), screen,
         {1010, 69}},
        {"below the reference, clamped 11 from the right", {0, 0, 1000, 800}, {300, 200}, wxRect(1600, 30, 300, 100),
         screen, {1609, 135}},
        {"clamped 11 from the bottom", {1500, 900, 400, 100}, {300, 200}, std::nullopt, screen, {1510, 869}},
        {"clamped 10 from the top and left", {-100, -100, 400, 300}, {300, 200}, std::nullopt, screen, {10, 10}},
        {"larger than the area keeps the top-left margin", {0, 0, 1000, 800}, {2000, 1200}, std::nullopt, screen,
         {10, 10}},
        {"larger than a second display", {2000, 150, 1000, 800}, {2000, 1200}, std::nullopt, second, {1930, 110}},
        {"right of the tool bar on a second display", {1920, 100, 1000, 800}, {300, 200}, wxRect(1920, 130, 40, 500),
         second, {1970, 130}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const wxPoint p = PlaceBeside(c.frame, c.size, c.reference, c.area);
        EXPECT_EQ(p.x, c.expected.x);
        EXPECT_EQ(p.y, c.expected.y);
    }
}

} // namespace
} // namespace kz::ui
