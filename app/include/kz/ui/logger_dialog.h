#pragma once

#include "kz/logger.h"

#include <string>
#include <wx/frame.h>

class wxStyledTextCtrl;

namespace kz::ui {

// The log window: every message logged while it is open, one per line, in a read-only text view that
// follows the newest line, with a "Clear" button. Any number may be open; each gets every message.
class LoggerDialog : public wxFrame, public Logger {
public:
    explicit LoggerDialog(wxWindow* parent);

    // Appends the message (UTF-8) and a line feed and scrolls to it. UI thread only.
    void OnLog(const std::string& text) override;

private:
    void Init();

    wxStyledTextCtrl* text_ = nullptr;
};

} // namespace kz::ui
