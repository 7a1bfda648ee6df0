#pragma once

// The measurement run window: one run pumps the sample at the speed that the test information's flow rate
// and the pump's calibration give, records the camera sink "main" into a file of the data folder while the
// sample passes, writes the test information into it, stops the pump and closes the window. Started by
// "Start" or remotely by OnStart with a run name; "Cancel" and OnStop end it. UI thread only.

#include "kz/task_group.h"
#include "kz/ui/test_info.h"

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <wx/frame.h>

class wxButton;
class wxStaticText;

namespace kz {
class Camera;
class H5File;
class Stage;
} // namespace kz

namespace kz::ui {

class RunDialog : public wxFrame {
public:
    // Takes the pump stage and the camera "main" and reads the pump calibration; a calibration that is
    // not a number raises the configuration store's type error before any window exists.
    explicit RunDialog(wxWindow* parent);
    // Ends a run still going (the pump stopped) and stops the pump once more.
    ~RunDialog() override;
    RunDialog(const RunDialog&) = delete;
    RunDialog& operator=(const RunDialog&) = delete;

    // Builds the controls and binds the buttons.
    void Init();

    // The remote start: a run into "{name}.h5" (named by the sample and the time when the name is empty).
    // Raises invalid_argument for a name that is not a plain file name and while a run goes or the window
    // closes ("run in progress"); nothing is started then.
    void OnStart(const std::string& name);
    // The remote stop: cancels the run, or closes the window when no run goes.
    void OnStop();

    // Writes the five test texts as string attributes on the file's root, all or none: a failure is
    // logged at error level and takes back what was written. HDF5 thread.
    static void WriteTestInfo(const std::shared_ptr<H5File>& file, const TestInfo& info);

    bool running() const { return !task_.expired(); }
    double cal() const { return cal_; }

private:
    void StartRun();
    void OnCancel();
    // Destroys the window unless it is being destroyed already.
    void DestroyOnce();
    asio::awaitable<void> AsyncRun(wxStaticText* status, wxButton* start);
    asio::awaitable<void> AsyncStopPump();

    std::shared_ptr<Stage> pump_;
    std::shared_ptr<Camera> camera_;
    TaskGroup::Handle task_;
    // The pump's jog of the run; ended by the run's end steps.
    TaskGroup::Handle jog_;
    TaskGroup tasks_;
    // From the jog's start until the run's end steps have stopped the pump: only then does the window own
    // the pump. Once handed back, another window may be running it.
    bool pump_owned_ = false;
    double cal_ = 10.0;
    std::string run_name_;
    wxButton* start_ = nullptr;
    wxStaticText* status_ = nullptr;
    // Set when the window is being destroyed: nothing starts or destroys it any more.
    bool closing_ = false;
};

} // namespace kz::ui
