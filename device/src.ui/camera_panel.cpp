/*
 * Shows the camera's pictures with text labels drawn over them. The constructor starts a routine
 * that waits for the sink's next frame, converts it to an image and hands it to the image panel
 * with an overlay holding that frame, the camera readings and a pointer back to the panel. When
 * called with a drawing context, the overlay lays out its labels for the context's width and asks
 * the panel for the two corner texts.
 */
#include "kz/ui/camera_panel.h"

#include "kz/async.h"
#include "kz/camera_sink.h"
#include "kz/frame.h"

#include <chrono>
#include <fmt/format.h>
#include <wx/dc.h>

namespace kz::ui {
namespace {

constexpr int kLabelWidth = 40;
constexpr int kLabelHeight = 20;

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

} // namespace

std::array<CameraOverlay::Label, 7> CameraOverlay::Labels(int width) const
{
    const auto left = [](int y) { return wxRect(0, y, kLabelWidth, kLabelHeight); };
    // The right column hangs on the drawing width: at 640 pixels the boxes start at x = 600 and
    // end at the edge. Rows are 25 apart and boxes 20 high, which leaves 5 pixels between them.
    const auto right = [&](int y) { return wxRect(width - kLabelWidth, y, kLabelWidth, kLabelHeight); };
    constexpr int kLeft = wxALIGN_LEFT | wxALIGN_TOP;
    constexpr int kRight = wxALIGN_RIGHT | wxALIGN_TOP;
    return {{
        {Utf8(fmt::format("{:3.1f} FPS", fps)), left(0), kLeft},
        {Utf8(fmt::format("{:3.1f} \u00B0C", celsius)), left(25), kLeft},
        {Utf8(std::string(FrameFlagName(frame->flag))), left(50), kLeft},
        {Utf8(fmt::format("{:.1f}", frame->top)), left(75), kLeft},
        {Utf8(fmt::format("{:.1f}", frame->bot)), left(100), kLeft},
        {Utf8(panel->upper_text()), right(0), kRight},
        {Utf8(panel->lower_text()), right(25), kRight},
    }};
}

void CameraOverlay::operator()(wxDC& dc) const
{
    for (const Label& label : Labels(dc.GetSize().x)) {
        dc.DrawLabel(label.text, wxNullBitmap, label.rect, label.alignment);
    }
}

CameraPanel::CameraPanel(wxWindow* parent, std::shared_ptr<CameraSink> sink)
    : ImagePanel(parent), sink_(std::move(sink))
{
    Start(AsyncRoutine(), TaskGroup::DefaultHandler);
}

CameraPanel::~CameraPanel()
{
    // Called while sink_ still exists, because the routine uses it and the panel.
    Stop();
}

asio::awaitable<void> CameraPanel::AsyncRoutine()
{
    for (;;) {
        std::shared_ptr<Frame> frame = co_await sink_->AsyncWaitForNextFrame();
        // None before the sink has built its first frame: the picture stays as it is.
        if (frame) {
            const std::shared_ptr<Camera>& camera = sink_->GetCamera();
            // A sink without a camera still shows its frames, with both readings at 0.
            const double fps = camera ? camera->GetFps() : 0.0;
            const double celsius = camera ? camera->GetTemperature() : 0.0;
            SetImage(FrameToImage(*frame), CameraOverlay{fps, celsius, frame, this});
        }
        // Holds the loop to at most about 20 pictures a second, and keeps it from spinning while
        // the sink returns no frame.
        co_await AsyncSleep(std::chrono::milliseconds(50));
    }
}

void CameraPanel::SetCornerText(std::string upper, std::string lower)
{
    upper_ = std::move(upper);
    lower_ = std::move(lower);
}

} // namespace kz::ui
