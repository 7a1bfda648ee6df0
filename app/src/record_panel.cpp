/*
 * Offers controls for recording the camera to an HDF5 file and for saving the last frame as an
 * image. Start and Auto Start share OnToggle, which starts AsyncRun as a task on the first press
 * and cancels it on the second. AsyncRun builds the recording plan and leaves the work to
 * AsyncRecordMain. The recording_ flag follows the buttons and not the task, so it stays set when
 * a recording ends by itself.
 */
#include "kz/ui/record_panel.h"

#include "kz/camera_sink.h"
#include "kz/devices.h"
#include "kz/dirs.h"
#include "kz/error.h"
#include "kz/frame.h"
#include "kz/styled_layout.h"
#include "kz/ui/recording_support.h"

#include <asio/this_coro.hpp>
#include <exception>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace kz::ui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "RecordPanel";

std::shared_ptr<CameraSink> FindSink()
{
    try {
        return Devices::GetCameraSink("main");
    } catch (const std::exception& e) {
        spdlog::error("{}: no camera sink 'main'; Save PNG does nothing - {}", kName, e.what());
        // Null lets the panel be built without a camera sink; OnSavePng tests for it.
        return nullptr;
    }
}

wxString Translated(const char* label)
{
    return wxGetTranslation(wxString::FromUTF8(label));
}

} // namespace

RecordPanel::RecordPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      sink_(FindSink())
{
}

RecordPanel::~RecordPanel()
{
    // The recording task uses this panel and its status text, so it is stopped and waited for
    // while both still exist.
    tasks_.Stop();
    if (std::exception_ptr error = tasks_.Join()) {
        spdlog::error("{}: waiting for the recording failed: {}", kName, ErrorText(error));
    }
}

void RecordPanel::Init()
{
    auto* box = SetStyledRootSizer(this, new wxStaticBoxSizer(wxVERTICAL, this, "Record"),
                                   StyleSpec{"#stage_dir_btn", {".non_prop"}});
    wxStaticBox* parent = box->GetStaticBox();
    AddStyled(box, new wxStaticText(parent, wxID_ANY, "File Name", wxDefaultPosition, wxDefaultSize, 0, "staticText"),
              BaseStyleSelectors());
    auto* name = AddStyled(box,
                           new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                          wxDefaultValidator, "text"),
                           BaseStyleSelectors());
    auto* status = AddStyled(
        box, new wxStaticText(parent, wxID_ANY, "Ready", wxDefaultPosition, wxDefaultSize, 0, "staticText"),
        BaseStyleSelectors());
    auto* row = AddStyledSizer(box, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    const auto add_button = [&](const char* label) {
        return AddStyled(row,
                         new wxButton(parent, wxID_ANY, Translated(label), wxDefaultPosition, wxDefaultSize, 0,
                                      wxDefaultValidator, "button"),
                         BaseStyleSelectors());
    };
    wxButton* save = add_button("Save PNG");
    wxButton* start = add_button("Start");
    wxButton* auto_start = add_button("Auto Start");

    // The handlers keep plain pointers to sibling controls, which belong to the same static box as
    // the buttons.
    save->Bind(wxEVT_BUTTON, [this, name](wxCommandEvent&) { OnSavePng(name); });
    start->Bind(wxEVT_BUTTON, [this, start, auto_start, name, status](wxCommandEvent&) {
        OnToggle(start, auto_start, false, name, status);
    });
    auto_start->Bind(wxEVT_BUTTON, [this, start, auto_start, name, status](wxCommandEvent&) {
        OnToggle(auto_start, start, true, name, status);
    });
}

// The pressed button becomes the stop button and the other one is disabled, so the second press
// comes from the same button and auto_start again names its original label.
void RecordPanel::OnToggle(wxButton* pressed, wxButton* other, bool auto_start, wxTextCtrl* name,
                           wxStaticText* status)
{
    if (recording_) {
        // Also after a recording that ended by itself: then only the buttons go back.
        recording_ = false;
        other->Enable();
        pressed->SetLabel(Translated(auto_start ? "Auto Start" : "Start"));
        tasks_.Cancel(task_);
        return;
    }
    recording_ = true;
    // Set before the task starts, because AsyncRun reads it to choose between manual and automatic
    // mode.
    auto_start_ = auto_start;
    other->Disable();
    pressed->SetLabel(Translated("Stop"));
    task_ = tasks_.Start(AsyncRun(name, status), TaskGroup::DefaultHandler);
}

asio::awaitable<void> RecordPanel::AsyncRun(wxTextCtrl* name, wxStaticText* status)
{
    // The end steps, however the recording ends; the toggles stay as they are.
    struct Ending {
        // Being a local object's destructor, this also runs when the task is cancelled or the
        // recording throws.
        RecordPanel& panel;
        wxStaticText* status;
        ~Ending()
        {
            status->SetLabelText("Ready");
            panel.task_.reset();
        }
    } ending{*this, status};

    status->SetLabelText("Prime...");
    RecordingPlan plan;
    plan.manual = !auto_start_;
    // The name is read once, before the recording begins; later typing in the field does not
    // change this file's name.
    const std::string prefix = name->GetValue().utf8_string();
    plan.file_name = [prefix](const std::string& stamp) {
        // The prefix "run" gives "run_" followed by the time stamp and ".h5"; an empty field gives
        // the stamp alone, without the underscore.
        return prefix.empty() ? fmt::format("{}.h5", stamp) : fmt::format("{}_{}.h5", prefix, stamp);
    };
    co_await AsyncRecordMain(status, std::move(plan));
}

void RecordPanel::OnSavePng(wxTextCtrl* name)
{
    // With no sink or no frame yet, the click has no effect.
    const std::shared_ptr<Frame> frame = sink_ ? sink_->GetLastFrame() : nullptr;
    if (!frame) {
        return;
    }
    // Declared outside the try block so that the error message can name it; it is still empty if
    // finding the data folder is what failed.
    fs::path path;
    try {
        path = GetDataDir() / fs::path(fmt::format("{}.bmp", name->GetValue().utf8_string()));
        // OpenCV picks the format from the file extension. It can report failure by returning
        // false as well as by throwing, so both are logged.
        if (!cv::imwrite(path.string(), frame->full_host)) {
            spdlog::error("{}: the image was not written to {}", kName, path.string());
        }
    } catch (const std::exception& e) {
        spdlog::error("{}: writing the image to {} failed - {}", kName, path.string(), e.what());
    }
}

} // namespace kz::ui
