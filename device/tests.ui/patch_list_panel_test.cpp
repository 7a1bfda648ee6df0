// The patch gallery: the layout as a function of sizes, the cap on its lists, what an append, a clear and a
// resize do to the virtual size and the scroll position, and the pictures and frames it draws (offscreen),
// with a screenshot of a full gallery.
#include "kz/testing/gui.h"
#include "kz/testing/test_env.h"
#include "kz/ui/patch_list_panel.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <random>
#include <wx/dc.h>
#include <wx/frame.h>
#include <wx/sizer.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;

// cv::Rect takes the width first but cv::Mat takes rows first, so w and h swap places between the
// two calls. The rect is what the resize test feeds to the layout; the image holds the pixels that
// get drawn. The two are set separately, so a test can replace the image and still keep the
// picture's place.
std::shared_ptr<ImagePatch> MakePatch(std::uint64_t id, int w, int h, unsigned char grey = 120)
{
    auto patch = std::make_shared<ImagePatch>();
    patch->id = id;
    patch->rect = cv::Rect(0, 0, w, h);
    patch->image = cv::Mat(h, w, CV_8UC1, cv::Scalar(grey));
    return patch;
}

std::shared_ptr<Particle> MakeParticle(std::uint64_t id, int w, int h, unsigned char grey = 120)
{
    auto particle = std::make_shared<Particle>();
    particle->id = id;
    particle->patch = MakePatch(id, w, h, grey);
    return particle;
}

// Ids run on from first without gaps: Particles(991, 30) gives 991 to 1020. The cap test relies on
// this to tell from the ids alone which entries were dropped.
std::vector<std::shared_ptr<Particle>> Particles(std::uint64_t first, std::size_t n, int w = 20, int h = 20)
{
    std::vector<std::shared_ptr<Particle>> list;
    for (std::size_t i = 0; i < n; ++i) {
        list.push_back(MakeParticle(first + i, w, h));
    }
    return list;
}

// LayOutGallery is called without a window, so these cases pin the exact pixel rules that the
// panel tests below take for granted.
TEST(PatchGalleryLayout, PlacesRowsThatWrapBeforeTheClientWidth)
{
    struct Case {
        const char* what;
        int width;
        std::vector<wxSize> sizes;
        std::vector<wxPoint> places;
        int height;
    };
    // Margin and gap are both 10, and a picture stays in its row only if its right edge is below
    // the width. At 300 the second picture starts at 10 + 100 + 10 = 120, and the third would end
    // at 230 + 100 = 330, so it wraps to y = 10 + 60 + 10 = 80, below the taller of the first two.
    // The height is 80 + 50 = 130, with no margin below. A first picture that doesn't fit wraps
    // too, leaving an empty row of height 0: y = 10 + 0 + 10 = 20.
    const Case cases[] = {
        {"three patches at 300", 300, {{100, 40}, {100, 60}, {100, 50}}, {{10, 10}, {120, 10}, {10, 80}}, 130},
        {"right edge at the client width wraps", 220, {{100, 40}, {100, 40}}, {{10, 10}, {10, 60}}, 100},
        {"one pixel to spare fits", 221, {{100, 40}, {100, 40}}, {{10, 10}, {120, 10}}, 50},
        {"first patch too wide", 100, {{95, 30}}, {{10, 20}}, 50},
        {"first patch ending at the width", 100, {{90, 30}}, {{10, 20}}, 50},
        {"a wide patch alone in its row", 200, {{50, 20}, {400, 30}, {50, 10}}, {{10, 10}, {10, 40}, {10, 80}}, 90},
        {"none", 300, {}, {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GalleryLayout layout = LayOutGallery(c.sizes, c.width);
        EXPECT_EQ(layout.places, c.places);
        EXPECT_EQ(layout.height, c.height);
    }
}

class PatchListPanelTest : public kz::testing::GuiTest {
protected:
    // The frame pointer doesn't own its window, so whatever a test left open is closed here, even
    // after an ASSERT ended that test early.
    ~PatchListPanelTest() override { CloseAllWindows(); }

    // The frame is shown, laid out and pumped before the panel is returned, so the client size is
    // settled before a test adds entries. That matters because the layout wraps at the client
    // width. A second call overwrites the frame member, so a test that wants the earlier window
    // gone must destroy it first.
    PatchListPanel* MakePanel(std::size_t max, wxSize size = wxSize(300, 200))
    {
        frame = new wxFrame(nullptr, wxID_ANY, "patches", wxPoint(0, 0), size);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        auto* panel = new PatchListPanel(frame, max);
        // The pixel tests compare background points with *wxWHITE, so the colour is fixed here
        // instead of being left to the system theme.
        panel->SetBackgroundColour(*wxWHITE);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        Pump();
        return panel;
    }

    // Returns the ids in stored order, so callers can check the order as well as the number of
    // entries.
    static std::vector<std::uint64_t> Ids(const PatchListPanel* panel)
    {
        std::vector<std::uint64_t> ids;
        for (const auto& e : panel->GetEntries()) {
            ids.push_back(e.particle->id);
        }
        return ids;
    }

    wxFrame* frame = nullptr;
};

TEST_F(PatchListPanelTest, ConstructedAsAScrolledGalleryThatPaintsItself)
{
    PatchListPanel* panel = MakePanel(7);
    EXPECT_EQ(panel->GetName(), "panel");
    // Both scroll bits are masked in and only the vertical one may remain: rows wrap at the width,
    // so the gallery grows downwards only.
    EXPECT_EQ(panel->GetWindowStyleFlag() & (wxVSCROLL | wxHSCROLL), wxVSCROLL);
    EXPECT_EQ(panel->GetExtraStyle() & 0x10000, 0x10000);
    EXPECT_EQ(panel->GetBackgroundStyle(), wxBG_STYLE_PAINT);
    int ux = 0, uy = 0;
    // The resize test multiplies the view start by this 50 to get pixels, so a change of the
    // scroll unit must be made there as well.
    panel->GetScrollPixelsPerUnit(&ux, &uy);
    EXPECT_EQ(ux, 50);
    EXPECT_EQ(uy, 50);
    EXPECT_EQ(panel->GetMax(), 7u);
    EXPECT_EQ(PatchListPanel::kFrameColour, wxColour(208, 208, 208, 255));
}

TEST_F(PatchListPanelTest, TheCapDropsTheOldestEntries)
{
    struct Case {
        std::size_t max;
        bool trim;
        std::size_t kept;
    };
    // A cap applies only with a nonzero max and trim set. Max 1000 without trim keeps the full
    // 1020, and max 0 means no limit even with trim.
    for (const Case c : {Case{1000, true, 1000}, Case{1000, false, 1020}, Case{0, true, 1020}, Case{0, false, 1020}}) {
        SCOPED_TRACE(::testing::Message() << "max " << c.max << " trim " << c.trim);
        PatchListPanel* panel = MakePanel(c.max);
        panel->AddParticles(Particles(1, 990), c.trim);
        // 990 entries stay under the cap of 1000 and the next 30 cross it, so the trimming has to
        // take entries of the earlier append: 1020 - 1000 = 20 go, and the first id left is 21.
        panel->AddParticles(Particles(991, 30), c.trim);
        const std::vector<std::uint64_t> ids = Ids(panel);
        ASSERT_EQ(ids.size(), c.kept);
        // The newest are kept, oldest first.
        EXPECT_EQ(ids.front(), 1020 - c.kept + 1);
        EXPECT_EQ(ids.back(), 1020u);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        // Destroy() on a frame is deferred to the event loop, so Pump() has to run before the next
        // case opens its own window.
        frame->Destroy();
        Pump();
    }

    PatchListPanel* panel = MakePanel(3);
    // Patches take no trim argument, and the list is cut to the newest three at each append that
    // goes past the cap.
    panel->AddPatches({MakePatch(1, 10, 10), MakePatch(2, 10, 10), MakePatch(3, 10, 10)});
    const auto patch_ids = [&] {
        std::vector<std::uint64_t> ids;
        for (const auto& e : panel->GetPatchEntries()) {
            ids.push_back(e.patch->id);
        }
        return ids;
    };
    EXPECT_EQ(patch_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
    panel->AddPatches({MakePatch(4, 10, 10)});
    EXPECT_EQ(patch_ids(), (std::vector<std::uint64_t>{2, 3, 4}));
    // The null is skipped and takes no place under the cap: 2, 3, 4 plus 5 and 6 makes five, and
    // the newest three are 4, 5, 6.
    panel->AddPatches({MakePatch(5, 10, 10), nullptr, MakePatch(6, 10, 10)});
    EXPECT_EQ(patch_ids(), (std::vector<std::uint64_t>{4, 5, 6}));
}

TEST_F(PatchListPanelTest, NothingToAppendNeitherLaysOutNorScrolls)
{
    PatchListPanel* panel = MakePanel(0);
    panel->AddParticles(Particles(1, 200), true);
    const wxSize virtual_size = panel->GetVirtualSize();
    // The content has to be clearly taller than the window, or the scroll position would stay at 0
    // whatever the panel did. At a client width of 300 nine 20-pixel pictures fit in a row, so 200
    // of them fill 23 rows and end at y = 690.
    ASSERT_GT(virtual_size.y, panel->GetClientSize().y + 100);
    ASSERT_GT(panel->GetViewStart().y, 0) << "follows the bottom";
    // An append with content scrolls to the bottom, so starting from the top makes an unwanted
    // scroll show up as a changed view start.
    panel->Scroll(0, 0);
    auto lone = MakeParticle(500, 20, 20);
    // A particle without a patch has nothing to draw and counts as nothing to append, just like a
    // null pointer.
    lone->patch.reset();
    panel->AddParticles({}, true);
    panel->AddParticles({nullptr, lone}, true);
    panel->AddPatches({});
    panel->AddPatches({nullptr});
    Pump();
    EXPECT_EQ(panel->GetViewStart(), wxPoint(0, 0));
    EXPECT_EQ(panel->GetVirtualSize(), virtual_size);
    EXPECT_EQ(panel->GetEntries().size(), 200u);
    EXPECT_TRUE(panel->GetPatchEntries().empty());
}

TEST_F(PatchListPanelTest, ClearEmptiesBothListsAndKeepsTheVirtualSizeUntilTheNextLayout)
{
    PatchListPanel* panel = MakePanel(0);
    // Both lists are filled, so that the checks after Clear() show that each of them is emptied.
    panel->AddPatches({MakePatch(1, 30, 30)});
    panel->AddParticles(Particles(1, 200), true);
    const wxSize virtual_size = panel->GetVirtualSize();
    const wxPoint view = panel->GetViewStart();
    ASSERT_GT(view.y, 0);
    panel->Clear();
    Pump();
    EXPECT_TRUE(panel->GetEntries().empty());
    EXPECT_TRUE(panel->GetPatchEntries().empty());
    // Clear() drops the entries but does no layout, so the old scroll range and position stay
    // until something is appended.
    EXPECT_EQ(panel->GetVirtualSize(), virtual_size);
    EXPECT_EQ(panel->GetViewStart(), view);

    // The next append lays out from the start: one 20 x 20 picture at (10, 10) gives a height of
    // 30. That fits the window, so the view returns to the top.
    panel->AddParticles(Particles(200, 1), true);
    ASSERT_EQ(panel->GetEntries().size(), 1u);
    EXPECT_EQ(panel->GetEntries()[0].x, 10);
    EXPECT_EQ(panel->GetEntries()[0].y, 10);
    // The virtual size reads as the client size when it is smaller.
    EXPECT_EQ(panel->GetVirtualSize().y, std::max(30, panel->GetClientSize().y));
    EXPECT_EQ(panel->GetViewStart(), wxPoint(0, 0));
}

TEST_F(PatchListPanelTest, AResizeLaysOutForTheNewWidthAndShowsTheBottomRow)
{
    PatchListPanel* panel = MakePanel(0, wxSize(600, 300));
    std::vector<std::shared_ptr<Particle>> list;
    for (int i = 0; i < 60; ++i) {
        // Sizes vary but are the same in each run: widths from 40 to 99 and heights from 20 to 59.
        // Uneven rows make a layout for the wrong width visible in the positions.
        list.push_back(MakeParticle(i + 1, 40 + (i * 7) % 60, 20 + (i * 13) % 40));
    }
    panel->AddParticles(list, true);
    Pump();
    // Recomputes the layout from the entries' own rects at the current client width and compares
    // it with what the panel stored. A panel that kept positions from an earlier width fails here.
    const auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        const int cw = panel->GetClientSize().x;
        std::vector<wxSize> sizes;
        for (const auto& e : panel->GetEntries()) {
            sizes.emplace_back(e.particle->patch->rect.width, e.particle->patch->rect.height);
        }
        const GalleryLayout expected = LayOutGallery(sizes, cw);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto& e = panel->GetEntries()[i];
            ASSERT_EQ(wxPoint(e.x, e.y), expected.places[i]) << i;
            ASSERT_EQ(wxSize(e.width, e.height), sizes[i]) << i;
        }
        // This equality needs content taller than the client area, since a smaller virtual size
        // reads as the client size.
        EXPECT_EQ(panel->GetVirtualSize().y, expected.height);
        // The newest picture is in view.
        const auto& last = panel->GetEntries().back();
        // The view start is in scroll units, so it is turned into pixels before it is compared
        // with picture positions. The whole last picture has to lie between the top and the bottom
        // of the view.
        const int top = panel->GetViewStart().y * 50;
        EXPECT_GT(top, 0);
        EXPECT_LE(top, last.y);
        EXPECT_GE(top + panel->GetClientSize().y, last.y + last.height);
    };
    check("600 wide");
    const int rows_before = panel->GetVirtualSize().y;

    // Scrolling to the top first means that only the resize can bring the bottom row back into
    // view.
    panel->Scroll(0, 0);
    frame->SetSize(wxSize(260, 300));
    frame->Layout();
    Pump();
    // Guards the check that follows: if the window had not become narrower, the old layout would
    // pass as the new one.
    ASSERT_LT(panel->GetClientSize().x, 300);
    check("260 wide");
    EXPECT_GT(panel->GetVirtualSize().y, rows_before);
}

TEST_F(PatchListPanelTest, DrawsPicturesInGreyFramesAndParticlesBeforePatches)
{
    PatchListPanel* panel = MakePanel(0, wxSize(400, 200));
    panel->AddPatches({MakePatch(1, 60, 40, 30)});
    ASSERT_EQ(panel->GetPatchEntries()[0].x, 10);
    const wxSize size(300, 150);
    // Render is called directly on an offscreen DC with the full area, so the result does not
    // depend on what the screen shows or on a paint event arriving.
    const auto render = [&] {
        return kz::testing::RenderOffscreen(size, [&](wxDC& dc) { panel->Render(dc, wxRect(wxPoint(0, 0), size)); });
    };
    const auto grey_at = [](const wxImage& image, int x, int y) {
        return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    };
    const wxColour frame_colour(208, 208, 208);

    wxImage shown = render();
    // The 60 x 40 patch covers x 10 to 69 and y 10 to 49, so (40, 30) lies well inside the frame.
    EXPECT_EQ(grey_at(shown, 40, 30), wxColour(30, 30, 30)) << "the patch inside its frame";
    EXPECT_EQ(grey_at(shown, 5, 5), *wxWHITE) << "the margin is background";

    // A particle of another patch (40 x 30 at grey 200): only the particle is laid out and drawn.
    panel->AddParticles({MakeParticle(7, 40, 30, 200)}, true);
    shown = render();
    ASSERT_EQ(panel->GetEntries()[0].x, 10);
    EXPECT_EQ(grey_at(shown, 30, 25), wxColour(200, 200, 200));
    // (60, 45) was inside the 60 x 40 patch but lies outside the 40 x 30 particle, which ends at x
    // 49 and y 39. White here shows that the patch is no longer drawn once there is a particle.
    EXPECT_EQ(grey_at(shown, 60, 45), *wxWHITE) << "no trace of the patch beyond the particle";
    // The 2-pixel frame covers the picture's outermost pixels on all four sides.
    for (const wxPoint p : {wxPoint(10, 25), wxPoint(49, 25), wxPoint(30, 10), wxPoint(30, 39)}) {
        EXPECT_EQ(grey_at(shown, p.x, p.y), frame_colour) << p.x << "," << p.y;
    }
    // The frame may cover columns 10 and 11, so column 12 is the first that has to show the
    // picture.
    EXPECT_EQ(grey_at(shown, 12, 25), wxColour(200, 200, 200)) << "the frame is 2 pixels wide at most";
    kz::testing::SavePng(shown, "patch_list_particle_over_patch");
}

TEST_F(PatchListPanelTest, AnEmptyOrUnconvertiblePictureShowsItsFrameAlone)
{
    PatchListPanel* panel = MakePanel(0, wxSize(400, 200));
    auto empty = MakeParticle(1, 40, 30);
    // Only the image is replaced; the rect stays 40 x 30, so the entry keeps its place and its
    // frame.
    empty->patch->image = cv::Mat();
    auto deep = MakeParticle(2, 40, 30);
    deep->patch->image = cv::Mat(30, 40, CV_16UC1, cv::Scalar(20000));
    auto rgb_one_channel = MakeParticle(3, 40, 30);
    rgb_one_channel->patch->format = ImageFormat::RGB;
    // The good picture comes last, so it also shows that failures before it do not end the drawing
    // loop.
    auto fine = MakeParticle(4, 40, 30, 90);
    panel->AddParticles({empty, deep, rgb_one_channel, fine}, true);
    const auto& entries = panel->GetEntries();
    ASSERT_EQ(entries.size(), 4u);

    // No events are pumped between the append and this line, so messages from the first paint fall
    // into the capture.
    kz::testing::LogCapture log;
    const wxSize size(300, 150);
    wxImage shown;
    // Three paints tell a message logged once per picture from one logged once per paint.
    for (int paint = 0; paint < 3; ++paint) {
        shown = kz::testing::RenderOffscreen(size, [&](wxDC& dc) { panel->Render(dc, wxRect(wxPoint(0, 0), size)); });
    }
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& e = entries[i];
        const int cx = e.x + e.width / 2;
        const int cy = e.y + e.height / 2;
        // The centre has to be background white and the leftmost column the frame colour, so the
        // frame is drawn without a picture or filler inside it.
        EXPECT_EQ(wxColour(shown.GetRed(cx, cy), shown.GetGreen(cx, cy), shown.GetBlue(cx, cy)), *wxWHITE);
        EXPECT_EQ(wxColour(shown.GetRed(e.x, cy), shown.GetGreen(e.x, cy), shown.GetBlue(e.x, cy)),
                  wxColour(208, 208, 208));
    }
    const auto& e = entries[3];
    EXPECT_EQ(shown.GetRed(e.x + 20, e.y + 15), 90) << "the pictures after them are drawn";
    // Each failure is logged once, not at every paint.
    EXPECT_EQ(log.CountContaining("PatchListPanel: patch 2 of frame 0 shown without its picture"), 1);
    EXPECT_EQ(log.CountContaining("PatchListPanel: patch 3 of frame 0 shown without its picture"), 1);
    EXPECT_EQ(log.CountContaining("PatchListPanel: patch 1 "), 0) << "an empty image is no failure";
    kz::testing::SavePng(shown, "patch_list_bad_pictures");
}

TEST_F(PatchListPanelTest, AFullGalleryFollowsItsNewestRow)
{
    PatchListPanel* panel = MakePanel(1000, wxSize(640, 480));
    // The fixed seed gives repeated runs the same gallery, so their screenshots can be compared.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> side(12, 48);
    std::uniform_int_distribution<int> shade(20, 150);
    std::vector<std::shared_ptr<Particle>> list;
    for (std::uint64_t id = 1; id <= 1200; ++id) {
        // The division and multiplication round down to a multiple of 4, giving sides from 12 to
        // 48.
        const int w = side(random) / 4 * 4;
        const int h = side(random) / 4 * 4;
        auto particle = MakeParticle(id, w, h, 235);
        cv::ellipse(particle->patch->image, cv::Point(w / 2, h / 2), cv::Size(w / 3, h / 3), 30.0 * id, 0, 360,
                    cv::Scalar(shade(random)), cv::FILLED);
        list.push_back(particle);
        // 1200 is 24 batches of 50, so nothing is left in the list when the loop ends. A total
        // that is not a multiple of 50 would need a last append after the loop.
        if (list.size() == 50) {
            panel->AddParticles(list, true);
            list.clear();
        }
    }
    ASSERT_EQ(panel->GetEntries().size(), 1000u);
    // 1200 particles under a cap of 1000 lose the oldest 200, so the first one left has id 201.
    EXPECT_EQ(panel->GetEntries().front().particle->id, 201u);
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "patch_list_full").empty());
}

} // namespace
} // namespace kz::ui
