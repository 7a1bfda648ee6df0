#include "kz/ui/run_dialog.h"

#include "kz/devices.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"
#include "kz/res.h"
#include "kz/run_name.h"
#include "kz/stage.h"
#include "kz/stage_registers.h"
#include "kz/styled_layout.h"
#include "kz/ui/recording_support.h"

#include <array>
#include <asio/this_coro.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <string_view>
#include <system_error>
#include <utility>
#include <wx/animate.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

constexpr const char* kName = "RunDialog";
// The flow rate `cal` in uL/min runs the pump at this speed.
constexpr double kSpeedPerCal = 0.05;

double ReadCal()
{
    return Res::GetOr<double>(10.0, "/device/stages/{}/cal", "pump");
}

// The decimal number at the start of the text after blanks, as the C library's conversion reads it but
// whatever the locale's decimal point.
double ParseFlowRate(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    const bool plus = i < text.size() && text[i] == '+';
    if (plus) {
        ++i;
    }
    double value = 0.0;
    const char* begin = text.data() + i;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        ThrowError(make_error_code(Errc::invalid_argument), "stod argument out of range");
    }
    if (error != std::errc() || end == begin || (plus && *begin == '-')) {
        ThrowError(make_error_code(Errc::invalid_argument), "invalid stod argument");
    }
    return value;
}

// Priming runs the pump backwards.
double PumpSpeed(std::string_view flow_rate, double cal)
{
    const double flow = ParseFlowRate(flow_rate);
    if (!std::isfinite(flow) || flow <= 0.0 || !std::isfinite(cal) || cal <= 0.0) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("invalid pump speed: the flow rate {} and the calibration {} must be positive", flow,
                               cal));
    }
    return -(flow / cal * kSpeedPerCal);
}

std::string RunFileName(const std::string& run_name, const std::string& sample_name, const std::string& stamp)
{
    if (!run_name.empty()) {
        return run_name + ".h5";
    }
    if (!sample_name.empty()) {
        return fmt::format("{}_{}.h5", sample_name, stamp);
    }
    return stamp + ".h5";
}

} // namespace

RunDialog::RunDialog(wxWindow* parent)
    : pump_(Devices::GetStage("pump")), camera_(Devices::GetCamera("main")), cal_(ReadCal())
{
    // Created once everything that may fail has been taken.
    Create(parent, wxID_ANY, "Run", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame");
}

RunDialog::~RunDialog()
{
    closing_ = true;
    // A run still going ends here: its end steps stop the pump and end its jog.
    tasks_.Stop();
    if (!pump_owned_) {
        return;
    }
    if (!EventLoop::IsInitialized()) {
        spdlog::error("{}: the event loop is gone; the pump is left to the device registry", kName);
    } else if (std::exception_ptr error = EventLoop::Run(AsyncStopPump())) {
        spdlog::error("{}: stopping the pump failed: {}", kName, ErrorText(error));
    }
    if (std::exception_ptr error = tasks_.Join()) {
        spdlog::error("{}: waiting for the tasks failed: {}", kName, ErrorText(error));
    }
}

void RunDialog::Init()
{
    auto* box = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    auto* animation = AddStyled(box,
                                new wxAnimationCtrl(this, wxID_ANY, wxNullAnimation, wxDefaultPosition,
                                                    wxSize(94, 94), wxAC_DEFAULT_STYLE, "animationctrl"),
                                StyleSpec{"#image_large", {".non_prop"}});
    {
        // A file that does not load leaves the control empty; the toolkit reports nothing of its own.
        wxLogNull quiet;
        const std::string file = Res::GetIcon("loading1").string();
        wxAnimation loading;
        if (loading.LoadFile(wxString::FromUTF8(file), wxANIMATION_TYPE_GIF) && loading.IsOk()) {
            animation->SetAnimation(loading);
            animation->Play();
        } else {
            spdlog::info("{}: no animation from {}", kName, file);
        }
    }
    status_ = AddStyled(box,
                        new wxStaticText(this, wxID_ANY, "Are you ready?", wxDefaultPosition, wxDefaultSize, 0,
                                         "staticText"),
                        BaseStyleSelectors());
    auto* row = AddStyledSizer(box, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    const StyleSpec button_spec{"#nomorl_dir_btn", {".non_prop"}};
    start_ = AddStyled(row,
                       new wxButton(this, wxID_ANY, "Start", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                    "button"),
                       button_spec);
    auto* cancel = AddStyled(row,
                             new wxButton(this, wxID_ANY, "Cancel", wxDefaultPosition, wxDefaultSize, 0,
                                          wxDefaultValidator, "button"),
                             button_spec);
    start_->Enable();
    start_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // A click queued while a run goes starts nothing.
        if (running() || closing_) {
            spdlog::info("{}: a run is in progress", kName);
            return;
        }
        StartRun();
    });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); });
}

void RunDialog::OnStart(const std::string& name)
{
    CheckRunName(name);
    if (running() || closing_) {
        ThrowError(make_error_code(Errc::invalid_argument), "run in progress");
    }
    run_name_ = name;
    StartRun();
}

void RunDialog::OnStop()
{
    OnCancel();
}

void RunDialog::StartRun()
{
    task_ = tasks_.Start(AsyncRun(status_, start_), TaskGroup::DefaultHandler);
}

void RunDialog::OnCancel()
{
    if (running()) {
        tasks_.Cancel(task_);
    } else {
        DestroyOnce();
    }
}

void RunDialog::DestroyOnce()
{
    if (!closing_) {
        closing_ = true;
        Destroy();
    }
}

asio::awaitable<void> RunDialog::AsyncRun(wxStaticText* status, wxButton* start)
{
    std::exception_ptr error;
    try {
        start->Disable();
        // The run's own copy: the form may change the record meanwhile.
        const TestInfo info = GetTestInfo();
        const double speed = PumpSpeed(info.flow_rate, cal_);
        if (!pump_) {
            ThrowError(make_error_code(Errc::invalid_argument), "there is no pump stage 'pump' to run");
        }
        StagePulses32(speed, pump_->PulsePerUnit(), "pump speed");
        // The jog is a task of its own, ended by the end steps below.
        pump_owned_ = true;
        jog_ = tasks_.Start(pump_->AsyncJog(speed, true), TaskGroup::DefaultHandler);
        status->SetLabelText("Prime...");

        RecordingPlan plan;
        plan.save_images = info.save_original_image;
        plan.file_name = [run_name = run_name_, sample = info.sample_name](const std::string& stamp) {
            return RunFileName(run_name, sample, stamp);
        };
        // Queued before the recorder's first write, so the attributes come first in the file.
        plan.opened = [info](const std::shared_ptr<H5File>& file) {
            H5Post([file, info] { WriteTestInfo(file, info); });
        };
        co_await AsyncRecordMain(status, std::move(plan));
    } catch (...) {
        error = std::current_exception();
    }

    // The end steps run to their end however the run ended: a second cancellation cannot cut the pump's
    // stop short.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    std::exception_ptr stop_error;
    if (pump_owned_) {
        try {
            co_await AsyncStopPump();
        } catch (...) {
            stop_error = std::current_exception();
        }
        if (stop_error) {
            spdlog::error("{}: stopping the pump failed: {}", kName, ErrorText(stop_error));
        }
        // The jog's own wait would see the stop only at its next poll and then disable the axis, perhaps
        // under the next window's jog: it ends before the pump is handed back.
        tasks_.Cancel(jog_);
        co_await tasks_.AsyncWait(std::exchange(jog_, {}));
        pump_owned_ = false;
    }
    status->SetLabelText("Fin...");
    start->Enable();
    task_.reset();
    DestroyOnce();
    if (error) {
        std::rethrow_exception(error);
    }
}

// Bounded by the stage: an axis still busy its stop grace after the stop raises a timeout.
asio::awaitable<void> RunDialog::AsyncStopPump()
{
    if (!pump_) {
        co_return;
    }
    pump_->Stop();
    co_await pump_->AsyncWaitStopped(Stage::kLongWait);
    co_await pump_->AsyncEnable(false);
}

void RunDialog::WriteTestInfo(const std::shared_ptr<H5File>& file, const TestInfo& info)
{
    const std::array<std::pair<const char*, const std::string*>, 5> texts{{
        {"Sample Name", &info.sample_name},
        {"Volume", &info.volume},
        {"Flow Rate[rpm]", &info.flow_rate},
        {"User Name", &info.user_name},
        {"Note", &info.note},
    }};
    try {
        for (const auto& [name, text] : texts) {
            file->SetAttribute(name, *text);
        }
    } catch (const std::exception& e) {
        spdlog::error("{}: writing the test information into {} failed: {}", kName, file->GetPath().string(),
                      e.what());
        // Readers expect all five texts or none.
        for (const auto& text : texts) {
            try {
                file->RemoveAttribute(text.first);
            } catch (const std::exception& removal) {
                spdlog::error("{}: removing '{}' from {} failed: {}", kName, text.first, file->GetPath().string(),
                              removal.what());
            }
        }
    }
}

} // namespace kz::ui
