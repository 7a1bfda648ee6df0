/*
 * Edits the strobe's off-time in one spin control and sends it to the device on a click of Apply.
 * The constructor reads the settings once, and Init must build the controls before Apply can use
 * them. Apply sends the new off-time along with the intensity, period and on-time read at
 * construction, then puts it into the configuration, which the destructor saves.
 */
#include "kz/ui/offtime_panel.h"

#include "kz/devices.h"
#include "kz/event_loop.h"
#include "kz/res.h"
#include "kz/styled_layout.h"
#include "panel_support.h"

#include <cmath>
#include <exception>
#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

constexpr const char* kName = "OfftimePanel";
constexpr const char* kOfftimeKey = "/device/strobe/offtime_ms";
// The off-time the panel edits is this base plus at most 30 microseconds.
constexpr double kBaseMs = 4.0;

// Built on the first call and kept, so that the root sizer and the Apply button share one object
// by reference.
const StyleSpec& PanelSpec()
{
    static const StyleSpec spec{"#offtime_panel", {".non_prop"}};
    return spec;
}

} // namespace

OfftimePanel::OfftimePanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      intensity_(detail::ReadSetting(kName, 1.0, "/device/strobe/intensity")),
      period_ms_(detail::ReadSetting(kName, 50.0, "/device/strobe/period_ms")),
      ontime_ms_(detail::ReadSetting(kName, 10.0, "/device/strobe/ontime_ms")),
      offtime_ms_(detail::ReadSetting(kName, 10.001, kOfftimeKey))
{
}

OfftimePanel::~OfftimePanel()
{
    Res::SaveConfig();
}

void OfftimePanel::Init()
{
    auto* box = SetStyledRootSizer(this, new wxStaticBoxSizer(wxVERTICAL, this, "Off-time"), PanelSpec());
    wxStaticBox* parent = box->GetStaticBox();
    auto* row = AddStyledSizer(box, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    AddStyled(row, new wxStaticText(parent, wxID_ANY, "Off-time (ms)", wxDefaultPosition, wxDefaultSize, 0, "staticText"),
              BaseStyleSelectors());
    spin_ = AddStyled(row,
                      new wxSpinCtrlDouble(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                           wxSP_ARROW_KEYS, 0.0, 100.0, 0.0, 1.0, "wxSpinCtrlDouble"),
                      BaseStyleSelectors());
    spin_->SetRange(0.0, 30.0);
    spin_->SetIncrement(0.1);
    spin_->SetDigits(1);
    // The control counts microseconds above kBaseMs: a stored 4.0123 ms shows as 12.3.
    spin_->SetValue((offtime_ms_ - kBaseMs) * 1000.0);
    auto* apply = AddStyled(box,
                            new wxButton(parent, wxID_ANY, "Apply", wxDefaultPosition, wxDefaultSize, 0,
                                         wxDefaultValidator, "button"),
                            PanelSpec());
    apply->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Apply(); });
}

void OfftimePanel::Apply()
{
    if (!spin_) {
        spdlog::error("{}: Apply before Init", kName);
        return;
    }
    // The control may hold the shown value with a binary remainder (12.2999...): use what it shows.
    const double shown = std::round(spin_->GetValue() * 10.0) / 10.0;
    applied = true;
    // The inverse of the conversion in Init: 12.3 gives 12.3 / 1000 + 4.0 = 4.0123 ms.
    const double off = shown / 1000.0 + kBaseMs;
    std::exception_ptr error;
    // A failure may come back as the returned pointer or be thrown by the call itself; both end up
    // in error, so that the click handler raises neither.
    try {
        error = EventLoop::Run(Devices::AsyncSetStrobe(intensity_, period_ms_, ontime_ms_, off));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        spdlog::error("{}: setting the strobe off-time to {} ms failed - {}", kName, off, ErrorText(error));
    }
    // Runs after a failed device call as well.
    Res::Set(off, kOfftimeKey);
}

} // namespace kz::ui
