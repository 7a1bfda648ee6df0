/*
 * Lets the user drive stages x and y by hand and make the camera's blank picture with the pump. An
 * arrow press starts a hold timer: releasing early gives one short relative move, holding on gives
 * a jog that the release stops. Button work runs as tasks in handler_tasks_, while the stages
 * publish their state back to the readout. The blank run fills, collects frames at slow flow,
 * hands the blank to the sink and drains. The destructor first stops the tasks, then disarms the
 * timer, and then closes both stages before it joins the tasks.
 */
#include "kz/ui/focus_panel.h"

#include "kz/async.h"
#include "kz/blank_builder.h"
#include "kz/camera_sink.h"
#include "kz/devices.h"
#include "kz/dirs.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/stage.h"
#include "kz/styled_layout.h"
#include "kz/ui/cal_flow_rate_frame.h"
#include "panel_support.h"

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>
#include <string>
#include <wx/button.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "FocusPanel";
// The settings of stage x serve both stages.
constexpr const char* kSettingsStage = "x";
constexpr std::chrono::seconds kHomeTimeout(100);
constexpr std::chrono::seconds kFirstWait(100);

// The make-blank run: pump speeds, pauses and the number of frames in the blank.
constexpr double kFillSpeed = -1.0;
// A tenth of the fill speed in the same direction, used while the blank's frames are collected.
constexpr double kBlankSpeed = -0.1;
constexpr double kDrainSpeed = -1.0;
constexpr std::chrono::seconds kFilledAtStartPause(1);
constexpr std::chrono::seconds kPumpStartPause(1);
constexpr std::chrono::seconds kSettlePause(2);
constexpr int kBlankFrames = 31;
constexpr const char* kBlankFile = "blank.bmp";
// The sink has no frame yet: wait this long before asking again.
constexpr std::chrono::milliseconds kNoFramePause(50);

std::string SettingKey(const char* what)
{
    return fmt::format("/device/stages/{}/{}", kSettingsStage, what);
}

std::string StageLine(const char* name, const std::shared_ptr<Stage>& stage)
{
    if (!stage) {
        return fmt::format("{}: -", name);
    }
    const StageState& s = stage->GetState();
    // The status nibble prints as one hexadecimal digit: position 1.5 with the home switch (2) and
    // lower limit (4) set gives "x: 1.500 [6]".
    return fmt::format("{}: {:.3f} [{:1X}]", name, s.position, static_cast<unsigned>(s.status));
}

// The sink's next frame; while the sink has built none, asks again after a pause rather than spin.
asio::awaitable<std::shared_ptr<Frame>> AsyncNextFrame(const CameraSink& sink)
{
    for (;;) {
        std::shared_ptr<Frame> frame = co_await sink.AsyncWaitForNextFrame();
        if (frame) {
            co_return frame;
        }
        co_await AsyncSleep(kNoFramePause);
    }
}

// A pump jog that keeps its stage alive while it runs.
asio::awaitable<void> AsyncJog(std::shared_ptr<Stage> stage, double speed)
{
    co_await stage->AsyncJog(speed, true);
}

// Writes the blank as a BMP; a failure is logged with the path, the run goes on.
void WriteBlank(const cv::Mat& blank)
{
    // Declared outside the try so that the handler can name the path; it is still empty when
    // finding the directory raised, and then the bare file name is logged.
    std::filesystem::path path;
    try {
        path = GetTmpDir() / kBlankFile;
        if (!cv::imwrite(path.string(), blank)) {
            spdlog::error("{}: writing the blank to {} failed", kName, path.string());
        }
    } catch (const std::exception& e) {
        spdlog::error("{}: writing the blank to {} failed - {}", kName, path.empty() ? kBlankFile : path.string(),
                      e.what());
    }
}

std::shared_ptr<CameraSink> FindSink()
{
    try {
        return Devices::GetCameraSink("main");
    } catch (const std::exception& e) {
        spdlog::error("{}: camera sink 'main' is not available; no blank can be made - {}", kName, e.what());
        // A null sink disables the blank button in Init and makes AsyncRun end at once.
        return nullptr;
    }
}

} // namespace

// Builds no controls; Init must follow. Any of the stages and the sink may be null, which Init and
// the handlers check. `alive_` holds the panel's address for the timer handler, which keeps a weak
// reference to it.
FocusPanel::FocusPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      x_(detail::FindStage(kName, "x")),
      y_(detail::FindStage(kName, "y")),
      sink_(FindSink()),
      pump_(detail::FindStage(kName, "pump")),
      home_speed_(detail::ReadSetting(kName, 10.0, SettingKey("home_speed"))),
      jog_speed_(detail::ReadSetting(kName, 1.0, SettingKey("jog_speed"))),
      move_speed_(detail::ReadSetting(kName, 10.0, SettingKey("move_speed"))),
      move_dist_(detail::ReadSetting(kName, 0.1, SettingKey("move_dist"))),
      hold_timer_(EventLoop::GetExecutor()),
      alive_(std::make_shared<FocusPanel*>(this))
{
}

FocusPanel::~FocusPanel()
{
    // Moves, jogs, homing, make-blank runs (each stopping the pump it started) and the first wait.
    handler_tasks_.Stop();

    // From here a hold timer handler (of a press cancelled now) starts nothing.
    alive_.reset();
    // A cancelled wait still calls its handler, with operation_aborted, which OnHoldTimer takes
    // for a short click and answers with a move. Hence `alive_` is dropped before the cancel.
    hold_timer_.cancel();
    // wxWidgets allows a release only by the window that holds the capture, so this is checked
    // first.
    if (pressed_ && pressed_->HasCapture()) {
        pressed_->ReleaseMouse();
    }
    pressed_ = nullptr;

    // Both stop requests first, so that y does not run on while x is awaited.
    for (const std::shared_ptr<Stage>& stage : {x_, y_}) {
        if (stage) {
            stage->Stop();
        }
    }
    for (const std::shared_ptr<Stage>& stage : {x_, y_}) {
        if (!stage) {
            continue;
        }
        std::exception_ptr error;
        try {
            // Blocks until the stage is closed. An error may be returned or thrown; both end up in
            // `error`, so a failure of x does not keep y from being closed.
            error = EventLoop::Run(detail::AsyncCloseStage(stage));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            spdlog::error("{}: stopping stage '{}' failed - {}", kName, stage->GetState().name, ErrorText(error));
        }
    }
    // The tasks' clean-up still uses the panel's members, so they are awaited here, before the
    // members are destroyed.
    if (std::exception_ptr error = handler_tasks_.Join()) {
        spdlog::error("{}: waiting for the tasks failed - {}", kName, ErrorText(error));
    }
}

void FocusPanel::Init()
{
    auto* box = SetStyledRootSizer(this, new wxStaticBoxSizer(wxVERTICAL, this, "Focus"), BaseStyleSelectors());
    wxStaticBox* parent = box->GetStaticBox();
    // Three columns filled row by row in the order of creation: readout, up, Home; left, stop,
    // right; Cal Flow Rate, down, Make Blank. Reordering the calls below moves the buttons.
    auto* grid = AddStyledSizer(box, new wxFlexGridSizer(3, 0, 0), BaseStyleSelectors());

    const StyleSpec direction_spec{"#stage_dir_btn", {".base"}};
    const auto add_button = [&](const char* label, const StyleSpec& spec, bool translate) {
        const wxString text = wxString::FromUTF8(label);
        return AddStyled(grid,
                         new wxButton(parent, wxID_ANY, translate ? wxGetTranslation(text) : text, wxDefaultPosition,
                                      wxDefaultSize, 0, wxDefaultValidator, "button"),
                         spec);
    };
    auto* readout = AddStyled(
        grid, new wxStaticText(parent, wxID_ANY, "0", wxDefaultPosition, wxDefaultSize, 0, "staticText"),
        BaseStyleSelectors());
    wxButton* up = add_button("\u25B2", direction_spec, true);
    wxButton* home = add_button("Home", BaseStyleSelectors(), false);
    wxButton* left = add_button("\u25C0", direction_spec, true);
    wxButton* stop = add_button("\u25A0", direction_spec, true);
    wxButton* right = add_button("\u25B6", direction_spec, true);
    wxButton* cal = add_button("Cal\nFlow Rate", BaseStyleSelectors(), false);
    wxButton* down = add_button("\u25BC", direction_spec, true);
    wxButton* blank = add_button("Make\nBlank", BaseStyleSelectors(), false);

    if (x_) {
        // A publication of either stage rewrites both lines of the readout, since UpdatePosition
        // reads the two states afresh.
        token_x_ = x_->Subscribe([this, readout](const Stage&) { UpdatePosition(readout); });
    }
    if (y_) {
        token_y_ = y_->Subscribe([this, readout](const Stage&) { UpdatePosition(readout); });
    }
    if (x_) {
        // The wait polls and publishes, so the readout gets real values before the first motion.
        // On an axis at rest it ends once the stage reports not busy; an axis still busy after the
        // limit is stopped.
        handler_tasks_.Start(x_->AsyncWaitStopped(kFirstWait), TaskGroup::DefaultHandler);
    }

    const auto bind_arrow = [this](wxButton* button, double direction, bool x_axis) {
        button->Bind(wxEVT_LEFT_DOWN, [this, button, direction, x_axis](wxMouseEvent&) {
            detail::Guarded(kName, "a press", [&] {
                if (x_axis) {
                    OnXButtonDown(button, direction);
                } else {
                    OnYButtonDown(button, direction);
                }
            });
        });
        button->Bind(wxEVT_LEFT_UP, [this](wxMouseEvent&) { detail::Guarded(kName, "a release", [&] { OnButtonUp(); }); });
        // wxWidgets expects a window that captures the mouse to handle the loss of the capture. It
        // counts as a release, so a jog does not run on when the release event never arrives.
        button->Bind(wxEVT_MOUSE_CAPTURE_LOST,
                     [this](wxMouseCaptureLostEvent&) { detail::Guarded(kName, "a lost capture", [&] { OnButtonUp(); }); });
    };
    // The sign is the direction of travel: up and right are positive, down and left negative; the
    // flag chooses x (true) or y (false).
    bind_arrow(up, 1.0, false);
    bind_arrow(down, -1.0, false);
    bind_arrow(left, -1.0, true);
    bind_arrow(right, 1.0, true);
    home->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) {
        detail::Guarded(kName, "Home", [&] { Home(); });
        event.Skip();
    });
    stop->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) {
        detail::Guarded(kName, "Stop", [&] { StopBoth(); });
        event.Skip();
    });
    blank->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        detail::Guarded(kName, "Make Blank", [&] { handler_tasks_.Start(AsyncRun(), TaskGroup::DefaultHandler); });
    });
    cal->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { detail::Guarded(kName, "Cal Flow Rate", [&] { OpenCalFlowRate(); }); });

    // What the registry does not have cannot be driven.
    left->Enable(x_ != nullptr);
    right->Enable(x_ != nullptr);
    up->Enable(y_ != nullptr);
    down->Enable(y_ != nullptr);
    home->Enable(x_ || y_);
    stop->Enable(x_ || y_);
    blank->Enable(pump_ && sink_);
}

void FocusPanel::UpdatePosition(wxStaticText* readout)
{
    readout->SetLabelText(wxString::FromUTF8(StageLine("x", x_) + "\n" + StageLine("y", y_)));
}

void FocusPanel::OnXButtonDown(wxWindow* window, double direction)
{
    OnButtonDown(window, direction, x_);
}

void FocusPanel::OnYButtonDown(wxWindow* window, double direction)
{
    OnButtonDown(window, direction, y_);
}

void FocusPanel::OnButtonDown(wxWindow* window, double direction, const std::shared_ptr<Stage>& stage)
{
    // A press is ignored while any window of the program holds the mouse, so two presses cannot
    // overlap.
    if (wxWindow::GetCapture()) {
        return;
    }
    window->CaptureMouse();
    pressed_ = window;
    direction_ = direction;
    jogging_ = false;

    hold_timer_.expires_after(hold_time_); // cancels a wait still pending
    // The handler carries the direction and stage of its own press by value, so a later press
    // cannot change them. It holds the panel weakly and does nothing once the panel is gone.
    hold_timer_.async_wait(
        [alive = std::weak_ptr<FocusPanel*>(alive_), direction, stage](const std::error_code& error) {
            if (const std::shared_ptr<FocusPanel*> panel = alive.lock()) {
                (*panel)->OnHoldTimer(error, direction, stage);
            }
        });
}

// Decides between click and hold by how the timer ended. With the default settings, a short click
// on the left arrow moves x by -0.1 at speed 10, while holding it jogs x at speed -1.
void FocusPanel::OnHoldTimer(const std::error_code& error, double direction, const std::shared_ptr<Stage>& stage)
{
    detail::Guarded(kName, "starting the press", [&] {
        // A stage that is not ready would raise not_ready from its motion; the press is dropped
        // quietly instead.
        if (!stage || !stage->IsReady()) {
            return;
        }
        if (error == asio::error::operation_aborted) {
            // Released before the hold time: a short click.
            handler_tasks_.Start(stage->AsyncMoveRel(move_speed_, direction * move_dist_, true),
                                 TaskGroup::DefaultHandler);
        } else {
            handler_tasks_.Start(stage->AsyncJog(jog_speed_ * direction, true), TaskGroup::DefaultHandler);
            // Tells OnButtonUp that the release has a jog to stop. A short move leaves it false
            // and runs to its target after the release.
            jogging_ = true;
        }
    });
}

void FocusPanel::OnButtonUp()
{
    if (pressed_) {
        // After a lost capture the window no longer has it, and releasing it again would be an
        // error in wxWidgets.
        if (pressed_->HasCapture()) {
            pressed_->ReleaseMouse();
        }
        pressed_ = nullptr;
    }
    // Kept until the next press: a later release stops both stages again.
    if (jogging_) {
        StopBoth();
    }
    // A press shorter than the hold time thus ends in the timer's handler as a short click.
    hold_timer_.cancel();
}

void FocusPanel::Home()
{
    // Each stage homes in a task of its own, so the two run side by side and a failure of one does
    // not hold up the other.
    for (const std::shared_ptr<Stage>& stage : {x_, y_}) {
        if (stage) {
            handler_tasks_.Start(stage->AsyncHome(home_speed_, true, kHomeTimeout), TaskGroup::DefaultHandler);
        }
    }
}

// Sets the stages' stop flags without touching the bus. The wait of a running motion sees the flag
// at its next poll, writes the stop command, and the axis is disabled once it stands. The next
// motion clears a pending flag.
void FocusPanel::StopBoth()
{
    for (const std::shared_ptr<Stage>& stage : {x_, y_}) {
        if (stage) {
            stage->Stop();
        }
    }
}

void FocusPanel::OpenCalFlowRate()
{
    // Not deleted here: wxWidgets owns the frame, which goes with its parent or by its own
    // Destroy.
    auto* frame = new CalFlowRateFrame(this);
    // Creates the controls and the sizer, which Fit needs to compute the window's size.
    frame->Init();
    frame->SetWindowStyle(frame->GetWindowStyle() | wxSTAY_ON_TOP);
    frame->Show();
    frame->Fit();
}

// Returns at once while the jog runs as its own task. A second call does not end the first jog: it
// writes the new speed to the same axis, and both then wait for the pump to stand. One Stop
// therefore ends them together.
void FocusPanel::StartPumpJog(double speed)
{
    TaskGroup::Start(AsyncJog(pump_, speed), TaskGroup::DefaultHandler);
}

// Wraps AsyncRunSteps so that a run ending in an error or a cancellation stops the pump it
// started. The exception is kept and rethrown after the clean-up, because C++ does not allow
// co_await inside a catch handler.
asio::awaitable<void> FocusPanel::AsyncRun()
{
    if (!pump_ || !sink_) {
        spdlog::error("{}: no pump or no camera sink; no blank is made", kName);
        co_return;
    }
    // Lives in this coroutine, so it still tells after an exception how far the steps came.
    bool pump_started = false;
    std::exception_ptr error;
    try {
        co_await AsyncRunSteps(pump_started);
    } catch (...) {
        error = std::current_exception();
    }
    // A run that ended normally has either requested the pump's stop itself or never started the
    // pump.
    if (error && pump_started) {
        // The pump is not left running by a run that ends early; a second cancellation cannot cut the
        // stop short.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        std::exception_ptr stop_error;
        try {
            co_await detail::AsyncCloseStage(pump_);
        } catch (...) {
            stop_error = std::current_exception();
        }
        if (stop_error) {
            spdlog::error("{}: stopping the pump after the run ended early failed - {}", kName,
                          ErrorText(stop_error));
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

asio::awaitable<void> FocusPanel::AsyncRunSteps(bool& pump_started)
{
    const CameraSink& sink = *sink_;
    std::shared_ptr<Frame> frame = co_await AsyncNextFrame(sink);
    // With liquid already in view no blank is taken: the run pauses for a second and ends, with
    // the pump untouched.
    if (frame->flag == FrameFlag::filled) {
        co_await AsyncSleep(kFilledAtStartPause);
        co_return;
    }

    StartPumpJog(kFillSpeed);
    // Set before the next suspension point, so a cancellation during the pause below already finds
    // it true and stops the pump.
    pump_started = true;
    co_await AsyncSleep(kPumpStartPause);
    // `frame` is still the unfilled one from before the pump started, so at least one new frame is
    // fetched after the pause.
    while (frame->flag != FrameFlag::filled) {
        frame = co_await AsyncNextFrame(sink);
    }

    StartPumpJog(kBlankSpeed);
    co_await AsyncSleep(kSettlePause);
    // One frame is discarded after the pause; the blank begins with the one after it.
    co_await AsyncNextFrame(sink);
    {
        // The inner scope releases the builder and the blank before the drain starts.
        BlankBuilder builder(kBlankFrames);
        for (int i = 0; i < kBlankFrames; ++i) {
            frame = co_await AsyncNextFrame(sink);
            builder.Add(frame->full_host);
        }
        cv::Mat blank;
        co_await builder.AsyncBuild(blank);
        // The sink receives the blank before the file is written, so a failed write, which is
        // merely logged, does not affect the picture in use.
        co_await sink_->AsyncSetBlank(blank);
        WriteBlank(blank);
    }

    StartPumpJog(kDrainSpeed);
    const auto t0 = std::chrono::steady_clock::now();
    frame = co_await AsyncNextFrame(sink);
    // Drains until a frame is no longer filled or the limit has passed. The clock is read once per
    // frame, so the drain can overrun the limit by the wait for one frame.
    while (frame->flag == FrameFlag::filled && std::chrono::steady_clock::now() - t0 <= drain_limit_) {
        frame = co_await AsyncNextFrame(sink);
    }
    // Only requests the stop: the run ends here, and the waits of the pump's jogs bring it to rest
    // and disable its axis.
    pump_->Stop();
}

} // namespace kz::ui
