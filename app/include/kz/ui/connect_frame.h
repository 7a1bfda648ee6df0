#pragma once

#include "kz/task_group.h"

#include <wx/panel.h>

namespace kz::ui {

// The port chooser: a "Comport" label, an empty choice list and a "Connect" button, none of which does
// anything yet. UI thread only.
class ConnectFrame : public wxPanel {
public:
    explicit ConnectFrame(wxWindow* parent);
    ~ConnectFrame() override;

    void Init();

private:
    TaskGroup tasks_;
};

} // namespace kz::ui
