#pragma once

// The hand control of recording: records the camera sink "main" into a file of the data folder named after
// the "File Name" field and the time, either from the first frame until "Stop" ("Start") or, like a
// measurement, from the first frame that is not empty until a run of empty frames ("Auto Start"); and
// "Save PNG" writes the latest full camera image as "{name}.bmp". UI thread only.

#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <memory>
#include <wx/panel.h>

class wxButton;
class wxStaticText;
class wxTextCtrl;

namespace kz {
class CameraSink;
}

namespace kz::ui {

class RecordPanel : public wxPanel {
public:
    // Takes the camera sink "main" (none without a device registry: "Save PNG" then does nothing).
    explicit RecordPanel(wxWindow* parent);
    // Cancels a recording still going and waits for its end while the controls still exist.
    ~RecordPanel() override;
    RecordPanel(const RecordPanel&) = delete;
    RecordPanel& operator=(const RecordPanel&) = delete;

    // Builds the controls and binds the buttons.
    void Init();

    // A recording task is alive (it may have ended by itself while its toggle still shows "Stop").
    bool running() const { return !task_.expired(); }

private:
    // "Start" (manual) and "Auto Start": a toggle between starting a recording and cancelling it.
    void OnToggle(wxButton* pressed, wxButton* other, bool auto_start, wxTextCtrl* name, wxStaticText* status);
    void OnSavePng(wxTextCtrl* name);
    asio::awaitable<void> AsyncRun(wxTextCtrl* name, wxStaticText* status);

    std::shared_ptr<CameraSink> sink_;
    TaskGroup::Handle task_;
    TaskGroup tasks_;
    bool recording_ = false;
    bool auto_start_ = false;
};

} // namespace kz::ui
