#pragma once

// The strobe off-time editor of the device-control window: the off-time within 4.000 to 4.030 ms, shown as
// its excess over 4 ms in microseconds with one decimal. "Apply" programs the strobe with it and stores it
// in the configuration (saved when the panel goes), and sets the applied flag, after which the owner counts
// the background image as no longer valid. UI thread only.

#include <wx/panel.h>

class wxSpinCtrlDouble;

namespace kz::ui {

class OfftimePanel : public wxPanel {
public:
    // Reads the strobe settings; builds no controls.
    explicit OfftimePanel(wxWindow* parent);
    // Saves the user configuration, whether or not anything was applied.
    ~OfftimePanel() override;

    // Builds the controls and binds "Apply". Once, right after the constructor.
    void Init();
    // Programs the strobe with the shown off-time (blocking) and stores it. A failure to program the
    // strobe is logged; the flag and the configuration are set all the same.
    void Apply();

    // Set by every Apply; read by the owner.
    bool applied = false;

private:
    double intensity_;
    double period_ms_;
    double ontime_ms_;
    double offtime_ms_;
    wxSpinCtrlDouble* spin_ = nullptr;
};

} // namespace kz::ui
