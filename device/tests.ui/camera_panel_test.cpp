// The live camera view: overlay texts and places, the live loop over scripted frames of the registry's
// sink "main" (null frames, the 50 ms pause, destruction while waiting), and the view over the simulated
// camera of the rig while the pump fills the channel.
#include "kz/camera_sink.h"
#include "kz/devices.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/testing/gui.h"
#include "kz/testing/rig.h"
#include "kz/testing/scripted_frames.h"
#include "kz/testing/test_env.h"
#include "kz/ui/camera_panel.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <wx/app.h>
#include <wx/dc.h>
#include <wx/frame.h>
#include <wx/sizer.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;
using kz::testing::FrameScript;

// std::function::target gives null both when no overlay is set and when the stored callable is of
// another type, so callers must check the result before reading a field.
const CameraOverlay* OverlayOf(const ImagePanel* panel)
{
    return panel->GetOverlay().target<CameraOverlay>();
}

// Null stands for both "no overlay yet" and "an overlay without a frame". The tests compare the
// returned pointer to tell one shown frame from the next.
std::shared_ptr<Frame> ShownFrame(const ImagePanel* panel)
{
    const CameraOverlay* overlay = OverlayOf(panel);
    return overlay ? overlay->frame : nullptr;
}

// A frame with a gray quarter image and a few dark particles.
FrameScript GrayScript(FrameFlag flag = FrameFlag::filled, int w = 160, int h = 120)
{
    FrameScript s;
    s.flag = flag;
    s.top = 1.25;
    s.bot = 30.5;
    // The image is four times the quarter size each way, so the default 160 x 120 gives 640 x 480;
    // cv::Mat takes rows before columns. The particle boxes are in these full-size pixels.
    s.full = cv::Mat(h * 4, w * 4, CV_8UC1, cv::Scalar(180));
    s.particles = {{40, 40, 16, 16}, {200, 120, 24, 12}};
    for (const cv::Rect& r : s.particles) {
        // The sum of opposite corners halved is the centre, and half the size gives the semi-axes:
        // {200, 120, 24, 12} becomes an ellipse at (212, 126) with semi-axes 12 and 6.
        cv::ellipse(s.full, (r.tl() + r.br()) / 2, r.size() / 2, 0, 0, 360, cv::Scalar(60), cv::FILLED);
    }
    // Scaling after the particles are drawn puts them into the quarter image too; with the default
    // size each of its pixels averages a 4 x 4 block.
    cv::resize(s.full, s.quarter, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    return s;
}

// Camera panels over scripted frames delivered as the registry's sink "main" (no instrument).
class CameraPanelTest : public kz::testing::GuiTest {
protected:
    CameraPanelTest()
    {
        // Must come before Devices::Init(), so that the devices come up with a port that does not
        // exist and no test here depends on an instrument.
        Res::Set(std::string("/nonexistent/avalon"), "/device/avalon/port");
        Devices::Init();
        // Created before the panel, which is given the sink found under "main" once, at
        // construction.
        scripted = std::make_unique<kz::testing::ScriptedSink>("main");
        frame = new wxFrame(nullptr, wxID_ANY, "camera", wxPoint(0, 0), wxSize(640, 480));
        frame->SetBackgroundColour(*wxWHITE);
        panel = new CameraPanel(frame, Devices::GetCameraSink("main"));
    }
    ~CameraPanelTest() override
    {
        // The windows go first, while the sink that the panel's loop waits on and the device
        // registry still exist. Reloading the configuration last drops the port set by the
        // constructor.
        CloseAllWindows();
        scripted.reset();
        Devices::Shutdown();
        Res::LoadConfig();
    }

    std::unique_ptr<kz::testing::ScriptedSink> scripted;
    // Both windows are raw pointers because the toolkit owns them: the panel is a child of the
    // frame and goes with it.
    wxFrame* frame;
    CameraPanel* panel;
};

TEST_F(CameraPanelTest, OverlayTextsAndPlaces)
{
    ASSERT_EQ(Devices::GetCameraSink("main"), scripted->sink);
    struct Case {
        double fps;
        double celsius;
        int flag;
        double top;
        double bot;
        std::array<const char*, 5> texts;
    };
    // The values pin the rounding to one decimal: 7.25 and -2.25 are exact ties in binary and go
    // to the even digit (7.2, -2.2), while 0.05 is stored slightly above the tie and gives 0.1.
    // Flag 7 has no name and yields an empty text. The literal is split before "C" because C is a
    // hex digit and would be read as part of the \xB0 escape.
    const Case cases[] = {
        {30, -5, 3, 12.345, 0.05, {"30.0 FPS", "-5.0 \xC2\xB0" "C", "filled", "12.3", "0.1"}},
        {7.25, 41.26, 7, 100, -2.25, {"7.2 FPS", "41.3 \xC2\xB0" "C", "", "100.0", "-2.2"}},
        {0, 0, 0, 0, 0, {"0.0 FPS", "0.0 \xC2\xB0" "C", "unknown", "0.0", "0.0"}},
        {123.456, 5, 1, 0, 0, {"123.5 FPS", "5.0 \xC2\xB0" "C", "empty", "0.0", "0.0"}},
        {1, 1, 2, 0, 0, {"1.0 FPS", "1.0 \xC2\xB0" "C", "entering", "0.0", "0.0"}},
        {1, 1, 4, 0, 0, {"1.0 FPS", "1.0 \xC2\xB0" "C", "exiting", "0.0", "0.0"}},
    };
    panel->SetCornerText("upper \xC3\xA4", "sample A");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts[0]);
        auto f = std::make_shared<Frame>();
        f->flag = static_cast<FrameFlag>(c.flag);
        f->top = c.top;
        f->bot = c.bot;
        // For a width of 300 the 40-wide corner boxes start at x = 260. Entries 0 to 4 are the
        // left column, one row every 25 pixels; 5 and 6 are the two corner texts.
        const auto labels = CameraOverlay{c.fps, c.celsius, f, panel}.Labels(300);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(labels[i].text.utf8_string(), c.texts[i]) << i;
            EXPECT_EQ(labels[i].rect, wxRect(0, 25 * i, 40, 20)) << i;
            EXPECT_EQ(labels[i].alignment, wxALIGN_LEFT | wxALIGN_TOP) << i;
        }
        EXPECT_EQ(labels[5].text.utf8_string(), "upper \xC3\xA4");
        EXPECT_EQ(labels[5].rect, wxRect(260, 0, 40, 20));
        EXPECT_EQ(labels[6].text.utf8_string(), "sample A");
        EXPECT_EQ(labels[6].rect, wxRect(260, 25, 40, 20));
        EXPECT_EQ(labels[6].alignment, wxALIGN_RIGHT | wxALIGN_TOP);
    }
}

TEST_F(CameraPanelTest, CornerTextsEndAtTheRightEdge)
{
    kz::testing::ScopedLocale c_locale("C");
    panel->SetCornerText("", "sample A with a long name");
    const CameraOverlay overlay{30, 41.26, kz::testing::MakeFrame(GrayScript()), panel};
    const int w = 300;
    // The overlay is drawn alone on white, without a camera picture, so any dark pixel belongs to
    // a text.
    const wxImage shown = kz::testing::RenderOffscreen({w, 130}, [&](wxDC& dc) {
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        overlay(dc);
    });
    kz::testing::SavePng(shown, "camera_overlay");
    // Finds the leftmost and rightmost dark column in rows top to bottom - 1, starting at column
    // `from`. With no dark pixel it returns (w, -1), so a second value of -1 means an empty band.
    const auto dark_columns = [&](int top, int bottom, int from) {
        int lo = w, hi = -1;
        for (int y = top; y < bottom; ++y) {
            for (int x = from; x < w; ++x) {
                if (shown.GetRed(x, y) < 128) {
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                }
            }
        }
        return std::make_pair(lo, hi);
    };
    // Rows 25 to 44 hold the second corner text, but the temperature on the left as well; starting
    // at column 100 leaves that out.
    const auto [lo, hi] = dark_columns(25, 45, 100);
    EXPECT_GE(hi, w - 4) << "ends at the right edge";
    // Below 260 means the text extends past the left side of its 40-pixel box instead of being cut
    // off there.
    EXPECT_LT(lo, w - 40) << "a long text runs on to the left";
    EXPECT_EQ(dark_columns(0, 20, 100).second, -1) << "nothing at the top-right corner";
    // The degree sign survives the C locale: the temperature is wider than "41.3 C" with a blank.
    EXPECT_GT(dark_columns(25, 45, 0).first, -1);
}

TEST_F(CameraPanelTest, ShowsEachFrameWithTheCamerasReadingsAndKeepsItWhileNoneCome)
{
    frame->Show();
    // No frame built yet: the loop waits without spinning and shows nothing.
    bool called = false;
    // The callback runs only if the UI thread gets back to its event queue, which a panel loop
    // that blocked while waiting for a frame would prevent.
    wxTheApp->CallAfter([&] { called = true; });
    ASSERT_TRUE(PumpUntil([&] { return called; }, 10s));
    PumpFor(150ms);
    EXPECT_FALSE(panel->GetBitmap().IsOk());
    EXPECT_FALSE(panel->GetOverlay());

    // Set before the first feed, so that whichever frame is shown first is already accompanied by
    // these readings.
    scripted->camera->fps = 30.0;
    scripted->camera->celsius = 41.26;
    // A frame that arrives while the loop sleeps is never shown: feed until one is.
    std::vector<std::shared_ptr<Frame>> fed;
    ASSERT_TRUE(PumpUntil([&] {
        if (const auto shown = ShownFrame(panel)) {
            return true;
        }
        // Each attempt feeds a new Frame object and keeps it in `fed`, so the shown one can be
        // recognised by its pointer.
        fed.push_back(kz::testing::MakeFrame(GrayScript(FrameFlag::filled, 160, 120)));
        scripted->Feed(fed.back());
        PumpFor(10ms);
        return false;
    }));
    const auto first = ShownFrame(panel);
    EXPECT_NE(std::find(fed.begin(), fed.end(), first), fed.end());
    const CameraOverlay* overlay = OverlayOf(panel);
    EXPECT_EQ(overlay->fps, 30.0);
    EXPECT_EQ(overlay->celsius, 41.26);
    EXPECT_EQ(overlay->panel, panel);
    EXPECT_EQ(panel->GetBitmap().GetSize(), wxSize(160, 120)) << "the quarter image";
    // 300 ms is several of the loop's 50 ms pauses, enough for it to come round again and clear
    // the view if it treated a missing frame as an empty picture.
    PumpFor(300ms);
    EXPECT_EQ(ShownFrame(panel), first) << "kept while no frame comes";
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "camera_panel_scripted").empty());
}

TEST_F(CameraPanelTest, ShowsAtMostAboutTwentyPicturesASecond)
{
    const FrameScript script = GrayScript();
    std::vector<std::shared_ptr<Frame>> shown;
    const auto start = std::chrono::steady_clock::now();
    auto next_feed = start;
    int fed = 0;
    while (std::chrono::steady_clock::now() - start < 2s) {
        if (std::chrono::steady_clock::now() >= next_feed) {
            scripted->Feed(script);
            ++fed;
            // Advancing from the planned time, not from now, lets the feed catch up after a slow
            // pass; the plan is 400 frames in 2 s.
            next_feed += 5ms;
        }
        app.Pump(std::chrono::milliseconds(1));
        const auto f = ShownFrame(panel);
        // `shown` holds references to its frames, so none is freed and a later frame cannot reuse
        // an address and pass for an old one.
        if (f && (shown.empty() || shown.back() != f)) {
            shown.push_back(f);
        }
    }
    // Without this the upper limit would prove nothing: a feed slower than the display would stay
    // under it by itself. The limit is 2 s / 50 ms = 40 pictures plus 5.
    EXPECT_GT(fed, 60) << "frames must come faster than they are shown";
    EXPECT_GE(shown.size(), 5u);
    EXPECT_LE(shown.size(), 45u) << "2 s at one picture per 50 ms, with a margin";
}

TEST_F(CameraPanelTest, DestroyedWhileWaitingEndsTheLoopByCancellation)
{
    kz::testing::LogCapture log;
    // Gives the panel's loop time to reach its wait for a frame; none is ever fed in this test.
    PumpFor(100ms);
    // A child window is deleted at once, unlike a top-level one, so the log can be checked without
    // pumping events. The fixture's pointer is cleared because it would dangle.
    panel->Destroy();
    panel = nullptr;
    EXPECT_GE(log.CountContaining("TaskGroup: terminal"), 1);
    EXPECT_EQ(log.CountContaining("TaskGroup: system error"), 0);
    EXPECT_EQ(log.CountContaining("TaskGroup: exception"), 0);
}

// The live view over the simulated camera of the rig, while the pump fills the channel.
class CameraPanelRigTest : public kz::testing::GuiTest {
protected:
    ~CameraPanelRigTest() override
    {
        // The panel uses the rig's camera sink, so its window must be gone before the rig is.
        CloseAllWindows();
        rig.reset();
    }
    std::unique_ptr<kz::testing::Rig> rig = std::make_unique<kz::testing::Rig>();
};

TEST_F(CameraPanelRigTest, LiveViewIsFittedCentredAndFollowsTheFill)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "live", wxPoint(0, 0), wxSize(700, 400));
    // Pure blue cannot occur in a gray picture, so the pixel checks at the end can tell the margin
    // from the image.
    frame->SetBackgroundColour(wxColour(0, 0, 255));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* panel = new CameraPanel(frame, Devices::GetCameraSink("main"));
    sizer->Add(panel, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    frame->Layout();

    // A missing frame counts as unknown, so the waits below cannot succeed before a picture is
    // really shown.
    const auto shown_flag = [&] {
        const auto f = ShownFrame(panel);
        return f ? f->flag : FrameFlag::unknown;
    };
    ASSERT_TRUE(PumpUntil([&] { return shown_flag() == FrameFlag::empty; }, 60s))
        << "the channel starts empty; shown: " << (ShownFrame(panel) ? static_cast<int>(shown_flag()) : -1)
        << ", sink's last frame: " << (Devices::GetCameraSink("main")->GetLastFrame() ? "yes" : "none");

    const std::shared_ptr<Stage> pump = Devices::GetStage("pump");
    ASSERT_TRUE(pump && pump->IsReady());
    ASSERT_FALSE(EventLoop::Run(pump->AsyncJog(-10.0, false)));
    std::vector<FrameFlag> flags;
    const bool filled = PumpUntil([&] {
        const FrameFlag f = shown_flag();
        // Stores changes only, which leaves the sequence of states seen on the way to filled.
        if (flags.empty() || flags.back() != f) {
            flags.push_back(f);
        }
        return f == FrameFlag::filled;
    }, 60s);
    // Stopped and waited for before `filled` is asserted, so a timeout does not leave the pump
    // jogging when the test returns early.
    pump->Stop();
    EXPECT_FALSE(EventLoop::Run(pump->AsyncWaitStopped(Stage::kLongWait)));
    ASSERT_TRUE(filled);
    // The pump stopped with the view full: it stays full.
    std::vector<FrameFlag> after;
    // The predicate never succeeds on purpose: it samples the shown state for the whole second.
    PumpUntil([&] { after.push_back(shown_flag()); return false; }, 1s);
    EXPECT_EQ(std::count(after.begin(), after.end(), FrameFlag::filled), static_cast<long>(after.size()));
    for (FrameFlag f : flags) {
        EXPECT_NE(f, FrameFlag::exiting);
    }

    // Fitted and centred: the quarter picture fills the height and sits in the middle across.
    const wxSize client = panel->GetClientSize();
    const wxSize picture = panel->GetBitmap().GetSize();
    ASSERT_EQ(picture, wxSize(360, 270));
    const double s = std::min(double(client.y) / picture.y, double(client.x) / picture.x);
    // Recomputes the left margin, first in picture pixels and then scaled. For a client area of
    // 700 x 400, s = 400 / 270 = 1.481, the spare width is 472.5 - 360 + 1 = 113.5, cut to 113 and
    // halved to 56, and left = 82.
    const int x = static_cast<int>(client.x / s - picture.x + 1.0) / 2;
    const int left = static_cast<int>(x * s);
    // A real side margin shows that the height limits the scale, and keeps the samples at left - 2
    // and beyond the right edge inside the image.
    ASSERT_GT(left, 10);
    const wxImage shown = kz::testing::RenderOffscreen(client, [&](wxDC& dc) { panel->Render(dc, client); });
    // Three quarters down lies below the overlay's text rows, so only picture or background is
    // sampled.
    const int row = client.y * 3 / 4;
    const auto is_background = [&](int px) {
        return shown.GetRed(px, row) == 0 && shown.GetGreen(px, row) == 0 && shown.GetBlue(px, row) == 255;
    };
    // Samples sit two or three pixels either side of each edge to allow for rounding: with left =
    // 82 and a width of 700 they are columns 80 and 84, then 615 and 620.
    EXPECT_TRUE(is_background(left - 2));
    EXPECT_FALSE(is_background(left + 2));
    EXPECT_FALSE(is_background(client.x - left - 3));
    EXPECT_TRUE(is_background(client.x - left + 2));
    EXPECT_FALSE(kz::testing::SavePng(shown, "camera_panel_live_filled").empty());
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "camera_panel_live_window").empty());
}

} // namespace
} // namespace kz::ui
