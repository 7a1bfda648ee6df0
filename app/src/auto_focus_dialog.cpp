#include "kz/ui/auto_focus_dialog.h"

#include "kz/async.h"
#include "kz/async_condition.h"
#include "kz/blank_builder.h"
#include "kz/camera_sink.h"
#include "kz/devices.h"
#include "kz/dirs.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/style.h"
#include "kz/styled_layout.h"
#include "kz/ui/test_info.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <string>
#include <stdexcept>
#include <utility>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;

// Fixed values of the channel procedures.
constexpr int kBand = 31;
constexpr double kBandThreshold = 0.1;
constexpr auto kPause = 1s;
constexpr auto kDrainLimit = 30s;
constexpr auto kDrainExtra = 3s;
constexpr auto kBlankSettle = 2s;
constexpr int kBlankFrames = 31;
constexpr double kBlankPumpSpeed = 0.1;
constexpr auto kHomeLimit = 10s;

// Shows the status line as it stands; a line longer than the window holds widens the window (never
// narrows it), so that no status is cut off.
void SetStatus(wxStaticText* text, const std::string& status)
{
    text->SetLabelText(wxString::FromUTF8(status.data(), status.size()));
    wxWindow* top = wxGetTopLevelParent(text);
    if (!top || !top->GetSizer()) {
        return;
    }
    text->InvalidateBestSize();
    const wxSize fitting = top->GetSizer()->ComputeFittingClientSize(top);
    const wxSize now = top->GetClientSize();
    if (fitting.x > now.x || fitting.y > now.y) {
        top->SetClientSize(wxSize(std::max(fitting.x, now.x), std::max(fitting.y, now.y)));
    }
    top->Layout();
}

// Runs a button handler's work; what it raises is logged, never left to the toolkit.
template <typename F>
void Guarded(const char* what, F&& work)
{
    try {
        work();
    } catch (...) {
        spdlog::error("AutoFocusDialog: {} failed: {}", what, ErrorText(std::current_exception()));
    }
}

// The stage, or a clear failure when the configuration has none of that name.
Stage& Need(const std::shared_ptr<Stage>& stage, const char* name,
            std::source_location where = std::source_location::current())
{
    if (!stage) {
        ThrowError(make_error_code(Errc::not_ready), fmt::format("no stage '{}'", name), where);
    }
    return *stage;
}

// A stage that is there and ready, or not_ready.
Stage& NeedReady(const std::shared_ptr<Stage>& stage, const char* name,
                 std::source_location where = std::source_location::current())
{
    Stage& s = Need(stage, name, where);
    if (!s.IsReady()) {
        ThrowError(make_error_code(Errc::not_ready), fmt::format("stage '{}' is not ready", name), where);
    }
    return s;
}

asio::awaitable<void> AsyncHome(std::shared_ptr<Stage> stage, const char* name, double speed)
{
    co_await Need(stage, name).AsyncHome(speed, true, kHomeLimit);
}

// Stops one axis, waits for it (a pending stop bounds the wait by the stage's stop grace) and disables it.
asio::awaitable<void> AsyncReleaseStage(std::shared_ptr<Stage> stage)
{
    co_await stage->AsyncWaitStopped(Stage::kLongWait);
    co_await stage->AsyncEnable(false);
}

// Writes the image; a failure is a warning naming the file.
void WriteImage(const std::filesystem::path& file, const cv::Mat& image)
{
    try {
        if (!cv::imwrite(file.string(), image)) {
            spdlog::warn("AutoFocusDialog: writing {} failed", file.string());
        }
    } catch (const std::exception& e) {
        spdlog::warn("AutoFocusDialog: writing {} failed: {}", file.string(), e.what());
    }
}

// The path of a file in the temporary folder.
std::filesystem::path TmpFile(const std::string& name)
{
    return GetTmpDir() / name;
}

// Writes the image into the temporary folder; a failure (of the folder too) is a warning.
void SaveTmpImage(const std::string& name, const cv::Mat& image)
{
    std::filesystem::path file;
    try {
        file = TmpFile(name);
    } catch (const std::exception& e) {
        spdlog::warn("AutoFocusDialog: no folder for {}: {}", name, e.what());
        return;
    }
    WriteImage(file, image);
}

// Writes the image or raises, naming the file.
void WriteImageOrThrow(const std::filesystem::path& file, const cv::Mat& image)
{
    if (!cv::imwrite(file.string(), image)) {
        throw std::runtime_error(fmt::format("cannot write {}", file.string()));
    }
}

asio::awaitable<void> AsyncMoveRel(std::shared_ptr<Stage> stage, double speed, double distance)
{
    co_await Need(stage, "y").AsyncMoveRel(speed, distance, true);
}

// The frame's quarter image as one channel: the frame's own image when it has one, else a gray copy.
cv::Mat GrayQuarter(const Frame& frame)
{
    cv::Mat gray = frame.quarter_host;
    if (!gray.empty() && gray.channels() > 1) {
        cv::cvtColor(gray, gray, cv::COLOR_BGR2GRAY);
    }
    return gray;
}

} // namespace

FocusCompletion::FocusCompletion() : condition_(std::make_unique<AsyncCondition>()) {}

FocusCompletion::~FocusCompletion() = default;

asio::awaitable<void> FocusCompletion::AsyncWait()
{
    auto ended = [this] { return done_; };
    co_await condition_->AsyncWait(ended);
    if (std::exception_ptr e = error()) {
        std::rethrow_exception(e);
    }
}

bool FocusCompletion::done() const
{
    AsyncCondition::Guard guard(*condition_);
    return done_;
}

std::exception_ptr FocusCompletion::error() const
{
    AsyncCondition::Guard guard(*condition_);
    return error_;
}

void FocusCompletion::Finish(std::exception_ptr error)
{
    condition_->Notify([&] {
        done_ = true;
        error_ = std::move(error);
    });
}

AutoFocusDialog::AutoFocusDialog(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Auto Focus", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame")
{
    x_ = Devices::GetStage("x");
    y_ = Devices::GetStage("y");
    pump_ = Devices::GetStage("pump");
    sink_ = Devices::GetCameraSink("main");
    move_speed_ = Res::GetOr(10.0, "/device/stages/{}/move_speed", "x");
    flow_rate_ = Res::GetOr(1.0, "/device/auto_focus/flow_rate");
    focus_numofstep_ = Res::GetOr(60, "/device/auto_focus/focus_numofstep");
    focus_step_ = Res::GetOr(0.005, "/device/auto_focus/focus_step");
    focus_offset_ = Res::GetOr(0.0, "device/auto_focus/focus_offset");
    roi_.width = Res::GetOr(0.0, "/device/auto_focus/ROI/width");
    roi_.height = Res::GetOr(0.0, "/device/auto_focus/ROI/height");
    const auto offset = [](const char* corner) {
        return cv::Point2d(Res::GetOr(0.0, "/device/auto_focus/ROI/{}/x", corner),
                           Res::GetOr(0.0, "/device/auto_focus/ROI/{}/y", corner));
    };
    roi_.upper_left = offset("upper_left_offset");
    roi_.upper_right = offset("upper_right_offset");
    roi_.lower_left = offset("lower_left_offset");
    roi_.lower_right = offset("lower_right_offset");
}

AutoFocusDialog::~AutoFocusDialog()
{
    // The procedures first, so that none waits on a pump that is about to stop, nor drives an axis again.
    Cancel(task_);
    Cancel(remote_);
    Cancel(drain_);
    if (std::exception_ptr error = EventLoop::Run(AsyncReleaseStages())) {
        spdlog::error("AutoFocusDialog: releasing the stages failed: {}", ErrorText(error));
    }
    Stop();
    Res::SaveConfig();
}

void AutoFocusDialog::Init()
{
    auto* box = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());

    wxBitmap picture;
    {
        // A picture that does not load leaves the control empty: logged here, no toolkit message box.
        wxLogNull quiet;
        const std::string file = Res::GetIcon("autofocusL").string();
        if (!picture.LoadFile(wxString::FromUTF8(file.data(), file.size()), wxBITMAP_TYPE_PNG) || !picture.IsOk()) {
            spdlog::warn("AutoFocusDialog: no picture from {}", file);
            picture = wxBitmap();
        }
    }
    AddStyled(box, new wxStaticBitmap(this, wxID_ANY, picture, wxDefaultPosition, wxSize(96, 96), 0, "staticBitmap"),
              StyleSpec{"#image_large", {".non_prop"}});
    status_ = AddStyled(box,
                        new wxStaticText(this, wxID_ANY, "Are you ready?\nLoad Water 1mL", wxDefaultPosition,
                                         wxDefaultSize, 0, "staticText"),
                        BaseStyleSelectors());
    auto* buttons = AddStyledSizer(box, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    const StyleSpec button_style{"#nomorl_dir_btn", {".non_prop"}};
    const auto button = [&](const char* label) {
        return AddStyled(buttons,
                         new wxButton(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                      "button"),
                         button_style);
    };
    full_ = button("Full");
    quick_ = button("Quick");
    cancel_ = button("Cancel");
    EnableButtons();
    full_->Bind(wxEVT_BUTTON, &AutoFocusDialog::OnFull, this);
    quick_->Bind(wxEVT_BUTTON, &AutoFocusDialog::OnQuick, this);
    cancel_->Bind(wxEVT_BUTTON, &AutoFocusDialog::OnCancel, this);
}

void AutoFocusDialog::EnableButtons()
{
    full_->Enable();
    quick_->Enable();
}

void AutoFocusDialog::OnFull(wxCommandEvent&)
{
    StartProcedure("Full", AsyncOnFull(status_));
}

void AutoFocusDialog::OnQuick(wxCommandEvent&)
{
    StartProcedure("Quick", AsyncOnQuick(status_));
}

void AutoFocusDialog::StartProcedure(const char* button, asio::awaitable<void> procedure)
{
    // A remote focus or its drain drives the axes: no second procedure beside it.
    if (IsRunning()) {
        spdlog::info("AutoFocusDialog: \"{}\" ignored while a procedure runs", button);
        return;
    }
    Guarded(button, [&] {
        full_->Disable();
        quick_->Disable();
        task_ = Start(std::move(procedure), DefaultHandler);
    });
}

void AutoFocusDialog::OnCancel(wxCommandEvent&)
{
    Guarded("Cancel", [&] {
        if (task_.expired()) {
            Destroy();
            return;
        }
        EnableButtons();
        Cancel(task_);
    });
}

bool AutoFocusDialog::IsRunning() const
{
    return !task_.expired() || !remote_.expired() || !drain_.expired();
}

void AutoFocusDialog::StartRemoteFocus(std::shared_ptr<FocusCompletion> completion)
{
    remote_ = Start(AsyncRemoteFocus(), [completion](std::exception_ptr error, std::source_location where) {
        if (IsCancellation(error)) {
            DefaultHandler(error, where);
        } else if (error) {
            // The caller reports it to the client.
            spdlog::error("AutoFocusDialog: the remote focus failed: {}", ErrorText(error));
        }
        completion->Finish(error);
    });
}

asio::awaitable<void> AutoFocusDialog::AsyncRemoteFocus()
{
    co_await AsyncFullFocus(status_);
    // The channel is drained whether or not the focus found its stages; the window closes after it.
    const bool homing_failed = error_;
    StartDraining();
    if (homing_failed) {
        ThrowError(make_error_code(Errc::timeout), "Autofocus error: stage homing timed out");
    }
}

asio::awaitable<void> AutoFocusDialog::AsyncOnFull(wxStaticText* text)
{
    co_await AsyncFullFocus(text);
    if (error_) {
        SetStatus(text, "Autofocus error!!!");
    } else {
        co_await AsyncDrain(text);
        SetStatus(text, "Auto Focus has completed.");
    }
    error_ = false;
    EnableButtons();
}

asio::awaitable<void> AutoFocusDialog::AsyncOnQuick(wxStaticText* text)
{
    co_await AsyncCheckFilled(text);
    co_await AsyncFindFocus(text, false, 1.0, 1.0, true, true, true, true, nullptr, true, 0.0);
    co_await AsyncMakeBlank(text);
    co_await AsyncDrain(text);
    SetStatus(text, "Auto Focus has completed.");
    EnableButtons();
}

asio::awaitable<void> AutoFocusDialog::AsyncFullFocus(wxStaticText* text)
{
    // A flag left by an earlier run (the remote road never clears it) must not fail this one.
    error_ = false;
    double best = 0.0;
    co_await AsyncGoToInitPos(text);
    const auto failed = [](const std::shared_ptr<Stage>& s) { return !s || s->TimedOut() || !s->IsReady(); };
    if (failed(x_) || failed(y_)) {
        error_ = true;
        co_return;
    }
    co_await AsyncCheckFilled(text);
    co_await AsyncFindFocus(text, true, 3.0, 4.0, false, false, false, false, &best, false, 0.0);
    co_await AsyncCheckFilled(text);
    co_await AsyncFindFocus(text, false, 1.0, 1.0, true, true, true, true, nullptr, true, best);
    co_await AsyncCheckFilled(text);
    co_await AsyncMakeBlank(text);
}

asio::awaitable<void> AutoFocusDialog::AsyncGoToInitPos(wxStaticText* text)
{
    SetStatus(text, "Initializing the stages...");
    for (const auto& stage : {x_, y_}) {
        if (stage) {
            stage->ClearTimedOut();
        }
    }
    std::vector<Handle> homings;
    homings.push_back(Start(AsyncHome(x_, "x", move_speed_), DefaultHandler));
    homings.push_back(Start(AsyncHome(y_, "y", move_speed_), DefaultHandler));
    co_await AsyncWaitAll(std::move(homings));
}

void AutoFocusDialog::StartDraining()
{
    drain_ = Start(AsyncDrainAndClose(), DefaultHandler);
}

asio::awaitable<void> AutoFocusDialog::AsyncDrainAndClose()
{
    co_await AsyncDrain(status_);
    Destroy();
}

asio::awaitable<void> AutoFocusDialog::AsyncReleaseStages()
{
    const std::pair<const char*, std::shared_ptr<Stage>> stages[] = {{"x", x_}, {"y", y_}, {"pump", pump_}};
    for (const auto& [name, stage] : stages) {
        if (stage) {
            stage->Stop();
        }
    }
    for (const auto& [name, stage] : stages) {
        if (!stage) {
            continue;
        }
        std::exception_ptr error;
        try {
            co_await AsyncReleaseStage(stage);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            spdlog::error("AutoFocusDialog: releasing stage '{}' failed: {}", name, ErrorText(error));
        }
    }
}

asio::awaitable<std::shared_ptr<Frame>> AutoFocusDialog::AsyncWaitForFrame()
{
    if (frame_source_) {
        co_return co_await frame_source_();
    }
    co_return co_await sink_->AsyncWaitForNextFrame();
}

// A camera hands a frame out only after its exposure and readout, so the first frame that arrives after a
// move may have been exposed, wholly or in part, while the axis still stood where the move began. The camera
// exposes its frames one after another: the frame after that one was exposed once that one had been read
// out, after the move. The first frame is dropped unseen, also when there is none.
asio::awaitable<std::shared_ptr<Frame>> AutoFocusDialog::AsyncFrameAtRest()
{
    co_await AsyncWaitForFrame();
    co_return co_await AsyncWaitForFrame();
}

asio::awaitable<std::shared_ptr<Frame>> AutoFocusDialog::AsyncNextFrame(wxStaticText* text)
{
    std::shared_ptr<Frame> frame = co_await AsyncWaitForFrame();
    if (!frame) {
        SetStatus(text, "No frame available.");
        ThrowError(make_error_code(Errc::camera_error), "No frame available.");
    }
    co_return frame;
}

void AutoFocusDialog::StartPumpJog(double speed)
{
    Start(pump_->AsyncJog(speed, true), DefaultHandler);
}

asio::awaitable<void> AutoFocusDialog::AsyncCheckFilled(wxStaticText* text)
{
    SetStatus(text, "Checking if the channel is filled...");
    // A pump that cannot move would never fill the channel: fail now rather than wait for ever.
    NeedReady(pump_, "pump");
    std::shared_ptr<Frame> frame = co_await AsyncNextFrame(text);
    if (frame->FillState(kBand, kBandThreshold) == FrameFlag::filled) {
        SetStatus(text, "Channel is filled.");
        co_await AsyncSleep(kPause);
        co_return;
    }
    StartPumpJog(pump_direction_ * flow_rate_);
    co_await AsyncSleep(kPause);
    do {
        frame.reset();
        frame = co_await AsyncNextFrame(text);
    } while (frame->FillState(kBand, kBandThreshold) != FrameFlag::filled);
    pump_->Stop();
    SetStatus(text, "Channel is filled.");
    co_await AsyncSleep(kPause);
}

asio::awaitable<void> AutoFocusDialog::AsyncDrain(wxStaticText* text)
{
    SetStatus(text, "Draining the water...");
    // Without a pump that moves, nothing drains: fail rather than report the channel drained.
    NeedReady(pump_, "pump");
    StartPumpJog(pump_direction_ * flow_rate_);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    std::shared_ptr<Frame> frame = co_await AsyncNextFrame(text);
    while (frame->FillState(kBand, kBandThreshold) == FrameFlag::filled && Clock::now() - t0 <= kDrainLimit) {
        frame.reset();
        frame = co_await AsyncNextFrame(text);
    }
    frame.reset();
    const Clock::time_point t1 = Clock::now();
    for (;;) {
        const bool within = Clock::now() - t1 <= kDrainExtra;
        co_await AsyncNextFrame(text);
        if (!within) {
            break;
        }
    }
    pump_->Stop();
    SetStatus(text, "Channel drained.");
}

asio::awaitable<void> AutoFocusDialog::AsyncMakeBlank(wxStaticText* text)
{
    SetStatus(text, "Make Blank.");
    NeedReady(pump_, "pump");
    StartPumpJog(pump_direction_ * kBlankPumpSpeed);
    co_await AsyncSleep(kBlankSettle);
    co_await AsyncNextFrame(text);
    BlankBuilder builder(kBlankFrames);
    for (int k = 0; k < kBlankFrames; ++k) {
        SetStatus(text, fmt::format("Make Blank({}/{})", k + 1, kBlankFrames));
        std::shared_ptr<Frame> frame = co_await AsyncNextFrame(text);
        builder.Add(frame->full_host);
    }
    cv::Mat blank;
    co_await builder.AsyncBuild(blank);
    co_await sink_->AsyncSetBlank(blank);
    std::filesystem::path file;
    try {
        file = TmpFile("blank.bmp");
    } catch (const std::exception& e) {
        spdlog::warn("AutoFocusDialog: no folder for blank.bmp: {}", e.what());
    }
    if (!file.empty()) {
        WriteImage(file, blank);
    }
    GetTestInfo().blank_made = true;
}

asio::awaitable<void> AutoFocusDialog::AsyncPrepareFocusStep(double speed, double distance)
{
    Stage& y = Need(y_, "y");
    co_await y.AsyncEnable(true);
    co_await y.AsyncSetSpeed(speed);
    co_await y.AsyncSetTarget(distance);
}

asio::awaitable<void> AutoFocusDialog::AsyncFocusStep()
{
    Stage& y = Need(y_, "y");
    co_await y.AsyncStart(1);
    co_await y.AsyncWaitStopped(Stage::kLongWait);
}

asio::awaitable<void> AutoFocusDialog::AsyncReleaseFocus()
{
    co_await Need(y_, "y").AsyncEnable(false);
}

asio::awaitable<void> AutoFocusDialog::AsyncMoveFocusTask(double distance)
{
    const Handle move = Start(AsyncMoveRel(y_, move_speed_, distance), DefaultHandler);
    co_await AsyncWait(move);
}

// The sweep: from centre + d down in N equal steps of -step, each step's frame scored on the four regions
// of the quarter image while the axis makes the next step; then to the best position, the focus offset
// (fine sweeps) and the home offset. A coarse sweep writes no files and leaves the home offset alone.
asio::awaitable<void> AutoFocusDialog::AsyncFindFocus(wxStaticText* text, bool coarse, double step_factor,
                                                      double count_factor, bool roi_preview, bool update_home_offset,
                                                      bool save_images, bool write_table, double* best_position,
                                                      bool centred, double centre)
{
    if (coarse) {
        roi_preview = update_home_offset = save_images = write_table = false;
    }
    const char* kind = coarse ? "coarse" : "fine";
    SetStatus(text, fmt::format("Finding focus ({})...", kind));
    const FocusSweepSteps steps = FocusSteps(focus_numofstep_, focus_step_, coarse, step_factor, count_factor);
    const int n = steps.count;
    const double step = steps.step;

    std::shared_ptr<Frame> frame = co_await AsyncWaitForFrame();
    if (!frame) {
        SetStatus(text, "No frame available.");
        co_return;
    }
    if (frame->quarter_host.empty()) {
        SetStatus(text, "Frame is empty");
        co_return;
    }
    cv::Mat gray = GrayQuarter(*frame);
    const FocusRegionRects regions = FocusRegions(gray.size(), roi_);
    for (const cv::Rect& r : regions) {
        if (r.width <= 0 || r.height <= 0) {
            SetStatus(text, "Invalid ROI configuration.");
            co_return;
        }
    }
    if (roi_preview) {
        try {
            WriteImageOrThrow(TmpFile("roi_preview_gray.png"), gray);
            WriteImageOrThrow(TmpFile("roi_preview_overlay.png"), DrawFocusRegions(gray, regions));
        } catch (const std::exception& e) {
            wxLogWarning("ROI preview save failed: %s", wxString::FromUTF8(e.what()));
        }
    }
    FocusScoreTable table;
    if (write_table) {
        std::filesystem::path file;
        try {
            file = TmpFile("af_scores.csv");
        } catch (const std::filesystem::filesystem_error& e) {
            file = e.path1() / "af_scores.csv";
        }
        if (!table.Open(file)) {
            wxLogError("Failed to open csv: %s", wxString::FromUTF8(file.string()));
        }
    }

    Stage& y = Need(y_, "y");
    const double d = FocusStartOffset(n, step);
    co_await y.AsyncMoveRel(move_speed_, centred ? d + centre - y.GetState().position : d, true);
    co_await AsyncPrepareFocusStep(move_speed_, -step);
    Handle step_task = Start(AsyncFocusStep(), DefaultHandler);
    FocusTracker best;
    for (int i = 0; i < n; ++i) {
        SetStatus(text, fmt::format("Finding focus ({})...\nStep {} of {}", kind, i + 1, n));
        co_await AsyncWait(step_task);
        const double pos = y.GetState().position;
        frame.reset();
        frame = co_await AsyncFrameAtRest();
        // The axis moves on while this frame is scored.
        if (i < n - 1) {
            step_task = Start(AsyncFocusStep(), DefaultHandler);
        }
        if (!frame) {
            continue;
        }
        if (frame->quarter_host.empty()) {
            break;
        }
        gray = GrayQuarter(*frame);
        const FocusScores scores = ScoreFocusRegions(gray, regions);
        best.Add(i, pos, scores);
        table.Row(i, pos, scores);
        if (save_images) {
            SaveTmpImage(fmt::format("{:03d}.png", i), gray);
        }
    }
    frame.reset();
    // A step started before the loop ended early still moves: let it end before the axis is disabled and
    // the move to the best position is measured from where it stands.
    co_await AsyncWait(step_task);

    co_await AsyncReleaseFocus();
    table.Finish(best);
    if (best_position) {
        *best_position = best.combined.pos;
    }
    if (best.combined.index < 0) {
        SetStatus(text, "No valid focus score. Skipping move-to-best.");
    } else {
        SetStatus(text, "Moving to best focus...");
        co_await AsyncMoveFocusTask(best.combined.pos - y.GetState().position);
        SetStatus(text, fmt::format("Best index = {}, score = {:.3e}", best.combined.index, best.combined.score));
    }
    if (!coarse) {
        co_await AsyncMoveFocusTask(focus_offset_);
    }
    if (update_home_offset) {
        const char* key = "/device/stages/focus/home_offset";
        const double home_offset = Res::GetOr(0.0, key) + best.combined.pos;
        Res::Set(home_offset, key);
        spdlog::debug("home_offest: {}", home_offset);
    }
    if (save_images) {
        frame = co_await AsyncFrameAtRest();
        if (frame && !frame->quarter_host.empty()) {
            SaveTmpImage("best.png", GrayQuarter(*frame));
        }
    }
}

} // namespace kz::ui
