/*
 * Turns clicks and presses into work for one stage. An arrow click parses the text, converts it
 * with the calibration, checks the speed and starts a jog or a speed write as a task. A press
 * instead arms a timer, and the way its wait ends decides in OnHoldTimer between a jog and a short
 * move. Without a stage the handlers start nothing. The destructor ends tasks, timer and stage in
 * a fixed order.
 */
#include "kz/ui/stage_panel.h"

#include "kz/devices.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/stage.h"
#include "kz/stage_registers.h"
#include "kz/styled_layout.h"
#include "panel_support.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <spdlog/spdlog.h>
#include <string_view>
#include <wx/button.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace kz::ui {
namespace {

constexpr const char* kName = "StagePanel";
// The panel's settings are those of the pump, whatever stage it drives.
constexpr const char* kSettingsStage = "pump";
// The flow rate `cal` in uL/min runs the pump at this speed.
constexpr double kSpeedPerCal = 0.05;

// The decimal number at the start of the text after leading white space, the rest ignored, as the C
// library reads it but without its locale. Empty when there is none or it does not fit a double.
std::optional<double> ParseLeadingNumber(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    // from_chars takes a leading minus but no plus, so one plus is stepped over: "+12.5 x" gives
    // 12.5. Before a second sign the plus stays and the parse fails, so that "+-5" is not read as
    // -5.
    if (i + 1 < text.size() && text[i] == '+' && text[i + 1] != '-' && text[i + 1] != '+') {
        ++i;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + i) {
        return std::nullopt;
    }
    return value;
}

std::string SettingKey(const char* what)
{
    return fmt::format("/device/stages/{}/{}", kSettingsStage, what);
}

} // namespace

StagePanel::StagePanel(wxWindow* parent, const std::string& stage_name)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      stage_name_(stage_name),
      stage_(detail::FindStage(kName, stage_name)),
      jog_speed_(detail::ReadSetting(kName, 1, SettingKey("jog_speed"))),
      move_speed_(detail::ReadSetting(kName, 10, SettingKey("move_speed"))),
      move_dist_(detail::ReadSetting(kName, 0.1, SettingKey("move_dist"))),
      cal_(detail::ReadSetting(kName, 10.0, SettingKey("cal"))),
      hold_timer_(EventLoop::GetExecutor()),
      alive_(std::make_shared<StagePanel*>(this))
{
}

StagePanel::~StagePanel()
{
    // Comes before the stage is closed, so that a jog or move still under way does not work
    // against the closing stop.
    tasks_.Stop();

    // From here a hold timer handler (of a press cancelled now) starts nothing.
    alive_.reset();
    hold_timer_.cancel();
    if (pressed_ && pressed_->HasCapture()) {
        pressed_->ReleaseMouse();
    }
    pressed_ = nullptr;
    jogging_ = false;

    if (stage_) {
        std::exception_ptr error;
        // Blocks the caller until the stage is closed or kCloseLimit has passed. Whatever is
        // raised ends in the log, since an exception leaving a destructor would end the process.
        try {
            error = EventLoop::Run(detail::AsyncCloseStage(stage_));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            spdlog::error("{}: stopping stage '{}' failed - {}", kName, stage_name_, ErrorText(error));
        }
    }
    tasks_.Join();
}

void StagePanel::Init()
{
    auto* box = SetStyledRootSizer(this, new wxStaticBoxSizer(wxVERTICAL, this, wxString::FromUTF8(stage_name_)),
                                   StyleSpec{"#stage_dir_btn", {".non_prop"}});
    wxStaticBox* parent = box->GetStaticBox();
    auto* column = AddStyledSizer(box, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    AddStyled(column,
              new wxStaticText(parent, wxID_ANY, wxString::FromUTF8("Speed [\u03BCL/min]"), wxDefaultPosition,
                               wxDefaultSize, 0, "staticText"),
              BaseStyleSelectors());
    auto* text = AddStyled(column,
                           new wxTextCtrl(parent, wxID_ANY, "1000", wxDefaultPosition, wxDefaultSize, 0,
                                          wxDefaultValidator, "text"),
                           BaseStyleSelectors());

    const StyleSpec buttons_spec{"#nomorl_dir_btn", {".non_prop"}};
    auto* grid = AddStyledSizer(box, new wxFlexGridSizer(3, 0, 0), buttons_spec);
    const auto add_button = [&](const char* label) {
        return AddStyled(grid,
                         new wxButton(parent, wxID_ANY, wxGetTranslation(wxString::FromUTF8(label)),
                                      wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button"),
                         buttons_spec);
    };
    wxButton* left = add_button("\u25C0");
    wxButton* stop = add_button("Stop");
    wxButton* right = add_button("\u25B6");

    // The captured pointers are to child windows of this panel, which go when it does. Left is the
    // positive direction, right the negative one.
    left->Bind(wxEVT_BUTTON, [this, left, text](wxCommandEvent&) { OnButtonClick(left, text, 1.0); });
    right->Bind(wxEVT_BUTTON, [this, right, text](wxCommandEvent&) { OnButtonClick(right, text, -1.0); });
    stop->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) {
        if (stage_) {
            stage_->Stop();
        }
        event.Skip();
    });
}

void StagePanel::OnButtonClick(wxButton*, wxTextCtrl* text, double direction)
{
    if (!stage_) {
        spdlog::warn("{}: no stage '{}' to run", kName, stage_name_);
        return;
    }
    const std::string typed = text->GetValue().utf8_string();
    const std::optional<double> flow = ParseLeadingNumber(typed);
    // from_chars also reads "inf" and "nan" as numbers, so a parsed value still needs the finite
    // check.
    if (!flow || !std::isfinite(*flow)) {
        spdlog::warn("{}: '{}' is not a flow rate; the pump is left as it is", kName, typed);
        return;
    }
    if (!std::isfinite(cal_) || cal_ <= 0.0) {
        spdlog::warn("{}: the calibration {} at {} is not a positive number; the pump is left as it is", kName,
                     cal_, SettingKey("cal"));
        return;
    }
    // For the text "1000" and a calibration of 10 this is 1000 / 10 * 0.05 = 5, or -5 with the
    // right arrow. A typed minus sign reverses the direction. The check above rules out a division
    // by zero.
    const double speed = direction * (*flow / cal_ * kSpeedPerCal);
    try {
        // Called only for what it raises; the result is dropped. A speed that does not fit is
        // refused here, before a task is started.
        StagePulses32(speed, stage_->PulsePerUnit(), "speed");
    } catch (const std::exception& e) {
        spdlog::warn("{}: '{}' gives a speed the pump cannot take; the pump is left as it is - {}", kName, typed,
                     e.what());
        return;
    }
    if (stage_->GetState().ready) {
        tasks_.Start(stage_->AsyncJog(speed, true), TaskGroup::DefaultHandler);
    } else {
        tasks_.Start(stage_->AsyncSetSpeed(speed), TaskGroup::DefaultHandler);
    }
}

void StagePanel::OnButtonDown(wxWindow* window, double direction)
{
    if (wxWindow::GetCapture()) {
        return;
    }
    window->CaptureMouse();
    pressed_ = window;
    jogging_ = false;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // Compared by subtraction because now + hold_time_ could overflow for a very long hold, which
    // gets the latest time point instead.
    const Clock::time_point until = hold_time_ >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                                                 : now + hold_time_;
    hold_timer_.expires_at(until); // cancels a wait still pending
    // Locking does not keep the panel alive; it only tells whether its destructor has dropped
    // alive_.
    hold_timer_.async_wait([alive = std::weak_ptr<StagePanel*>(alive_), direction](const std::error_code& error) {
        if (const std::shared_ptr<StagePanel*> panel = alive.lock()) {
            (*panel)->OnHoldTimer(error, direction);
        }
    });
}

// No error means the wait ran for the whole hold time: jog at jog_speed_. operation_aborted means
// it was cancelled, as OnButtonUp does on an early release: move by move_dist_, which for
// direction -1 and the default 0.1 is -0.1. Other errors start nothing.
void StagePanel::OnHoldTimer(const std::error_code& error, double direction)
{
    if (!stage_) {
        return;
    }
    try {
        if (!error) {
            // Set before the start, so that the release still stops the stage if starting the jog
            // raises.
            jogging_ = true;
            tasks_.Start(stage_->AsyncJog(direction * jog_speed_, true), TaskGroup::DefaultHandler);
        } else if (error == asio::error::operation_aborted) {
            jogging_ = false;
            tasks_.Start(stage_->AsyncMoveRel(move_speed_, direction * move_dist_, true), TaskGroup::DefaultHandler);
        }
    } catch (const std::exception& e) {
        spdlog::error("{}: starting the press on stage '{}' failed - {}", kName, stage_name_, e.what());
    }
}

void StagePanel::OnButtonUp()
{
    if (jogging_) {
        if (stage_) {
            stage_->Stop();
        }
    } else {
        // The short move is not started here: cancelling completes the wait with
        // operation_aborted, and OnHoldTimer starts the move from there.
        hold_timer_.cancel();
    }
    if (pressed_) {
        // After a capture loss the window no longer holds the mouse, and wx does not allow
        // releasing a capture that is not held.
        if (pressed_->HasCapture()) {
            pressed_->ReleaseMouse();
        }
        pressed_ = nullptr;
    }
}

} // namespace kz::ui
