// The image panel drawn offscreen through its paint code: placement and scale, bitmap reuse, overlay and
// label; the conversions of every pixel format into RGB.
#include "kz/error.h"
#include "kz/frame.h"
#include "kz/testing/gui.h"
#include "kz/testing/test_env.h"
#include "kz/ui/image_panel.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <wx/dc.h>
#include <wx/frame.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;

// Blue has no red in it, so a picture pixel and a bare background pixel differ clearly in both
// RedArea and CountOf.
const wxColour kParent(0, 0, 255);

// A picture of one colour.
wxImage Solid(int w, int h, const wxColour& c = *wxRED)
{
    wxImage image(w, h, false);
    image.SetRGB(wxRect(0, 0, w, h), c.Red(), c.Green(), c.Blue());
    return image;
}

// The rectangle of the pixels where red outweighs blue (the picture over the parent's blue); empty when none.
wxRect RedArea(const wxImage& image)
{
    // The bounds start inside out, so the first matching pixel sets all four. If nothing matches,
    // right stays -1, which is the test for an empty result.
    int left = image.GetWidth(), top = image.GetHeight(), right = -1, bottom = -1;
    for (int y = 0; y < image.GetHeight(); ++y) {
        for (int x = 0; x < image.GetWidth(); ++x) {
            // A comparison rather than an exact match lets a blended edge pixel count as picture
            // when red dominates. Pure green has red and blue both 0 and is not counted.
            if (image.GetRed(x, y) > image.GetBlue(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    // The two-point wxRect constructor includes both corners: left 0 and right 199 give a width of
    // 200.
    return right < 0 ? wxRect() : wxRect(wxPoint(left, top), wxPoint(right, bottom));
}

int CountOf(const wxImage& image, const wxColour& c)
{
    int n = 0;
    for (int y = 0; y < image.GetHeight(); ++y) {
        for (int x = 0; x < image.GetWidth(); ++x) {
            // The match is exact and adds 0 or 1 per pixel, so a blended or antialiased pixel is
            // not counted.
            n += image.GetRed(x, y) == c.Red() && image.GetGreen(x, y) == c.Green() && image.GetBlue(x, y) == c.Blue();
        }
    }
    return n;
}

// Holds a panel in a frame with a known background. Most tests never show the frame: Paint calls
// the panel's Render directly with a chosen client size, so the results don't depend on the real
// window size or on paint events.
class ImagePanelTest : public kz::testing::GuiTest {
protected:
    ImagePanelTest()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "image panel", wxPoint(20, 20), wxSize(420, 340));
        frame->SetBackgroundColour(kParent);
        panel = new ImagePanel(frame);
    }
    // What a paint of a client area of that size shows.
    wxImage Paint(wxSize client) { return Paint(client, client); }
    // The canvas is the size of the drawing surface and the client is the size Render is told.
    // Keeping them apart lets a test pass a client with a zero side and still have pixels to
    // inspect.
    wxImage Paint(wxSize canvas, wxSize client)
    {
        return kz::testing::RenderOffscreen(canvas, [&](wxDC& dc) { panel->Render(dc, client); });
    }

    wxFrame* frame;
    ImagePanel* panel;
};

TEST_F(ImagePanelTest, IsAPlainPanelThatPaintsEveryPixel)
{
    EXPECT_EQ(panel->GetName(), "panel");
    EXPECT_EQ(panel->GetWindowStyleFlag(), 0x280000);
    // With this style the system does not erase the background, so the panel has to fill all of
    // its area itself. The pixel count below checks that.
    EXPECT_EQ(panel->GetBackgroundStyle(), wxBG_STYLE_PAINT);
    EXPECT_FALSE(panel->GetBitmap().IsOk());
    // Nothing set: the parent's colour everywhere (the default label, one blank, shows nothing).
    EXPECT_EQ(CountOf(Paint({50, 40}), kParent), 50 * 40);
}

TEST_F(ImagePanelTest, FitsAndCentresThePictureInTheClientArea)
{
    struct Case {
        wxSize picture;
        wxSize client;
        wxRect shown; // client pixels
    };
    // The scale is the smaller of the two side ratios: 400x100 in 200x200 gives min(0.5, 2) = 0.5,
    // hence 200x50. The margin is rounded in picture pixels before scaling: in the third case the
    // client is 206 / 2 = 103 picture pixels high, half of the spare 3 is 1.5, which becomes 2 and
    // then 4 client pixels.
    const Case cases[] = {
        {{400, 100}, {200, 200}, {0, 75, 200, 50}},   // scale 0.5, y 150 picture pixels
        {{100, 50}, {200, 200}, {0, 50, 200, 100}},   // scale 2, y 25
        {{100, 100}, {200, 206}, {0, 4, 200, 200}},   // y 2 picture pixels: 4 client pixels, not 3
        {{200, 200}, {200, 200}, {0, 0, 200, 200}},   // the client's own size
        {{50, 100}, {200, 100}, {75, 0, 50, 100}},    // centred across
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.picture.x << "x" << c.picture.y << " in " << c.client.x << "x"
                                          << c.client.y);
        panel->SetImage(Solid(c.picture.x, c.picture.y), {});
        EXPECT_EQ(RedArea(Paint(c.client)), c.shown);
    }
}

TEST_F(ImagePanelTest, FixedScaleDrawsFromTheCornerUntilFit)
{
    // A size unlike any picture or client size used below, so the last check can tell whether Fit
    // changed it.
    panel->SetSize(50, 40);
    panel->SetImage(Solid(100, 50), {});
    panel->SetScale(2);
    EXPECT_EQ(RedArea(Paint({300, 300})), wxRect(0, 0, 200, 100));
    // The minimum size follows the scaled picture, 100 * 2 by 50 * 2.
    EXPECT_EQ(panel->GetMinSize(), wxSize(200, 100));
    // The 200x100 picture is cut off at the canvas edge instead of being shrunk to fit.
    EXPECT_EQ(RedArea(Paint({120, 80})), wxRect(0, 0, 120, 80)) << "whatever the client size";
    panel->Fit();
    // The scale is again computed from the client: min(300 / 100, 300 / 50) = 3 gives 300x150, and
    // (300 - 150) / 2 = 75 centres it.
    EXPECT_EQ(RedArea(Paint({300, 300})), wxRect(0, 75, 300, 150));
    EXPECT_EQ(panel->GetSize(), wxSize(50, 40)) << "Fit never resizes the panel";
}

TEST_F(ImagePanelTest, ZeroSizedClientShowsNoPictureButTheOverlay)
{
    panel->SetImage(Solid(100, 50), [](wxDC& dc) {
        // Without a pen the rectangle has no outline and covers exactly 5 * 5 = 25 green pixels.
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(*wxGREEN_BRUSH);
        dc.DrawRectangle(10, 10, 5, 5);
    });
    // One zero side is enough to make the fitted scale zero, so each side is tried alone.
    for (const wxSize client : {wxSize(0, 50), wxSize(60, 0)}) {
        SCOPED_TRACE(::testing::Message() << client.x << "x" << client.y);
        const wxImage shown = Paint({60, 50}, client);
        EXPECT_TRUE(RedArea(shown).IsEmpty());
        // All 25 pixels are there at their own size, so the overlay is not shrunk along with the
        // picture.
        EXPECT_EQ(CountOf(shown, *wxGREEN), 25);
    }
}

TEST_F(ImagePanelTest, SameSizedPicturesReuseTheBitmap)
{
    panel->SetImage(Solid(64, 48), {});
    // wxBitmap is a reference-counted handle, so an unchanged data pointer means the same bitmap
    // was written into again and no new one was made.
    const wxObjectRefData* first = panel->GetBitmap().GetRefData();
    ASSERT_TRUE(first);
    EXPECT_EQ(panel->GetBitmap().GetDepth(), 24);
    panel->SetImage(Solid(64, 48, *wxGREEN), {});
    EXPECT_EQ(panel->GetBitmap().GetRefData(), first);
    // The pointer check alone would also pass if the second picture had been ignored.
    EXPECT_EQ(CountOf(Paint({64, 48}), *wxGREEN), 64 * 48) << "the reused bitmap shows the new picture";
    // Only the width differs, which is already enough to need a new bitmap.
    panel->SetImage(Solid(32, 48), {});
    EXPECT_NE(panel->GetBitmap().GetRefData(), first);
    EXPECT_EQ(panel->GetBitmap().GetWidth(), 32);
    // An empty picture leaves none.
    panel->SetImage(wxImage(), {});
    EXPECT_FALSE(panel->GetBitmap().IsOk());
}

TEST_F(ImagePanelTest, PixelsLandInTheirColourComponents)
{
    wxImage image(2, 1, false);
    // Three different values per pixel reveal swapped components: red and blue exchanged would
    // read back as 30, 20, 10.
    image.SetRGB(0, 0, 10, 20, 30);
    image.SetRGB(1, 0, 200, 100, 50);
    panel->SetImage(image, {});
    // Reading the bitmap back directly leaves out Render, so scaling cannot affect the values.
    const wxImage back = panel->GetBitmap().ConvertToImage();
    EXPECT_EQ(wxColour(back.GetRed(0, 0), back.GetGreen(0, 0), back.GetBlue(0, 0)), wxColour(10, 20, 30));
    EXPECT_EQ(wxColour(back.GetRed(1, 0), back.GetGreen(1, 0), back.GetBlue(1, 0)), wxColour(200, 100, 50));
}

TEST_F(ImagePanelTest, OverlayIsDrawnOnTopUntilReplacedOrRemoved)
{
    const auto green_box = [](wxDC& dc) {
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(*wxGREEN_BRUSH);
        dc.DrawRectangle(0, 0, 4, 4);
    };
    // Each way of dropping the overlay starts from a freshly set one, so the cases don't depend on
    // each other.
    struct Case {
        const char* what;
        std::function<void()> remove;
    };
    // The overload taking a format and a matrix has no overlay argument and clears the earlier
    // one. Its gray value 200 is not pure green, so the count really falls to 0.
    const Case cases[] = {
        {"format overload", [&] { panel->SetImage(ImageFormat::gray, cv::Mat(10, 10, CV_8UC1, cv::Scalar(200))); }},
        {"empty overlay", [&] { panel->SetImage(Solid(10, 10), {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        panel->SetImage(Solid(10, 10), green_box);
        EXPECT_EQ(CountOf(Paint({10, 10}), *wxGREEN), 16) << "over the picture";
        c.remove();
        EXPECT_EQ(CountOf(Paint({10, 10}), *wxGREEN), 0);
    }
}

TEST_F(ImagePanelTest, LabelIsDrawnUnderThePictureAndAnEmptyOneNotAtAll)
{
    // Counts what differs from the background in any way, so antialiased glyph edges are included.
    const auto label_pixels = [&] {
        const wxImage shown = Paint({80, 60});
        return 80 * 60 - CountOf(shown, kParent);
    };
    EXPECT_EQ(label_pixels(), 0) << "the default blank";
    panel->SetText("XX");
    // The number of glyph pixels depends on the font, so no exact count is expected.
    EXPECT_GT(label_pixels(), 0);
    panel->SetText("");
    EXPECT_EQ(label_pixels(), 0);
    panel->SetText("XX");
    // The text is still set here. The picture has the client's size, is drawn at scale 1 and hides
    // all of it.
    panel->SetImage(Solid(80, 60), {});
    EXPECT_EQ(CountOf(Paint({80, 60}), *wxRED), 80 * 60) << "the picture covers the label";
}

// Goes through the real paint event instead of Render. An exception must not escape from there
// into the event loop, so it has to end up as a log line.
TEST_F(ImagePanelTest, PaintOnScreenCatchesAndLogsAFailingOverlay)
{
    kz::testing::LogCapture log;
    cv::Mat gray(48, 64, CV_8UC1);
    cv::randu(gray, 0, 255);
    panel->SetImage(ImageFormat::gray, gray);
    frame->Show();
    ASSERT_TRUE(PumpUntil([&] { return panel->IsShownOnScreen(); }));
    // Gives the window time to paint before the screenshot is taken.
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "image_panel_gray").empty());

    // The overlay runs even though there is no picture, so its exception is reached.
    panel->SetImage(wxImage(), [](wxDC&) { throw std::runtime_error("overlay broke"); });
    panel->Refresh();
    panel->Update();
    // Update may not paint at once on every platform, hence the wait. Repeated paints may log
    // again, so one or more lines will do.
    ASSERT_TRUE(PumpUntil([&] { return log.CountContaining("ImagePanel: paint failed - overlay broke") > 0; }, 5s));
}

// Conversions.

TEST(MatToImageTest, GrayBecomesEqualRedGreenBlue)
{
    const cv::Mat gray = (cv::Mat_<uint8_t>(2, 2) << 0, 64, 128, 255);
    const wxImage image = MatToImage(ImageFormat::gray, gray);
    ASSERT_EQ(image.GetSize(), wxSize(2, 2));
    const uint8_t expected[] = {0, 64, 128, 255};
    for (int i = 0; i < 4; ++i) {
        // Walks the matrix row by row: i = 2 is x 0, y 1, where the value is 128.
        const int x = i % 2, y = i / 2;
        EXPECT_EQ(image.GetRed(x, y), expected[i]);
        EXPECT_EQ(image.GetGreen(x, y), expected[i]);
        EXPECT_EQ(image.GetBlue(x, y), expected[i]);
    }
    // Any other format value is taken as gray.
    const wxImage other = MatToImage(static_cast<ImageFormat>(9), gray);
    // 2 * 2 pixels of 3 bytes make the 12 bytes compared.
    EXPECT_EQ(0, std::memcmp(other.GetData(), image.GetData(), 12));
}

TEST(MatToImageTest, BayerLayoutsMatchTheImageLibrarysDemosaicing)
{
    cv::Mat big(14, 20, CV_8UC1);
    cv::randu(big, 0, 255);
    struct Case {
        ImageFormat format;
        int code;
    };
    const Case cases[] = {{ImageFormat::bayerRG, cv::COLOR_BayerRG2RGB},
                          {ImageFormat::bayerGB, cv::COLOR_BayerGB2RGB},
                          {ImageFormat::bayerBG, cv::COLOR_BayerBG2RGB},
                          {ImageFormat::bayerGR, cv::COLOR_BayerGR2RGB}};
    // A whole mosaic, and a region of it whose rows are not contiguous.
    for (const cv::Mat& mosaic : {big, cv::Mat(big, cv::Rect(2, 2, 12, 8))}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.format));
            cv::Mat expected;
            cv::cvtColor(mosaic, expected, c.code);
            const wxImage image = MatToImage(c.format, mosaic);
            ASSERT_EQ(image.GetSize(), wxSize(mosaic.cols, mosaic.rows));
            // Wraps the image's own buffer without copying. This works because wxImage keeps its
            // RGB rows packed, width * 3 bytes each, which is the step cv::Mat assumes by default.
            const cv::Mat got(mosaic.rows, mosaic.cols, CV_8UC3, image.GetData());
            // The infinity norm is the largest single difference, so 0 means that all bytes agree.
            EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
        }
    }
}

TEST(MatToImageTest, RgbIsCopiedRowByRowAlsoFromARegion)
{
    cv::Mat big(6, 7, CV_8UC3);
    cv::randu(big, 0, 255);
    const cv::Mat region(big, cv::Rect(1, 2, 4, 3));
    // Guards the premise: a region row is 12 bytes in a step of 21, and with contiguous rows a
    // single block copy would pass too.
    ASSERT_FALSE(region.isContinuous());
    const wxImage image = MatToImage(ImageFormat::RGB, region);
    ASSERT_EQ(image.GetSize(), wxSize(4, 3));
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            const cv::Vec3b p = region.at<cv::Vec3b>(y, x);
            EXPECT_EQ(wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)),
                      wxColour(p[0], p[1], p[2]));
        }
    }
}

TEST(MatToImageTest, WrongImageTypesAreRefused)
{
    struct Case {
        ImageFormat format;
        cv::Mat image;
    };
    const Case cases[] = {
        {ImageFormat::RGB, cv::Mat(4, 4, CV_8UC1)},   // would read three times past the buffer
        {ImageFormat::RGB, cv::Mat(4, 4, CV_16UC3)},
        {ImageFormat::RGB, cv::Mat(4, 4, CV_8UC4)},
        {ImageFormat::gray, cv::Mat(4, 4, CV_8UC3)},
        {ImageFormat::gray, cv::Mat(4, 4, CV_16UC1)}, // would convert into a new buffer, not the image's
        {ImageFormat::bayerGB, cv::Mat(4, 4, CV_8UC3)},
        {ImageFormat::bayerRG, cv::Mat(4, 4, CV_32FC1)},
        {ImageFormat::gray, cv::Mat()},
        {ImageFormat::bayerBG, cv::Mat()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.format) << " type " << c.image.type());
        try {
            MatToImage(c.format, c.image);
            // Reached when nothing was thrown. An exception of another type leaves the test body
            // and is reported by the framework as a failure.
            ADD_FAILURE() << "accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument));
        }
    }
    // Unlike the empty gray and Bayer sources above, this one does not throw. An empty cv::Mat
    // reports a one-channel type, so emptiness has to be handled before the type check.
    EXPECT_FALSE(MatToImage(ImageFormat::RGB, cv::Mat()).IsOk()) << "an empty RGB source is no image";
}

TEST(FrameToImageTest, QuarterImageUnlessItIsEmpty)
{
    Frame frame;
    // cv::Mat takes rows first, so 8 by 12 here becomes a wxSize of 12 by 8. The gray values 10
    // and 20 tell which of the two matrices was used.
    frame.full_host = cv::Mat(8, 12, CV_8UC1, cv::Scalar(10));
    wxImage image = FrameToImage(frame);
    EXPECT_EQ(image.GetSize(), wxSize(12, 8));
    EXPECT_EQ(image.GetRed(0, 0), 10);
    frame.quarter_host = cv::Mat(2, 3, CV_8UC1, cv::Scalar(20));
    image = FrameToImage(frame);
    EXPECT_EQ(image.GetSize(), wxSize(3, 2));
    EXPECT_EQ(image.GetGreen(2, 1), 20);
}

} // namespace
} // namespace kz::ui
