/*
 * Shows log messages in a read-only text control with a button that empties it. OnLog converts a
 * message to a wxString, appends it as a line and scrolls to the end. Both OnLog and the Clear
 * button lift the read-only state just for their own change.
 */
#include "kz/ui/logger_dialog.h"

#include "kz/styled_layout.h"

#include <wx/button.h>
#include <wx/stc/stc.h>

namespace kz::ui {
namespace {

// Messages are UTF-8 whatever the locale; bytes that are not UTF-8 are shown as Latin-1 rather than lost.
wxString FromMessage(const std::string& text)
{
    wxString s = wxString::FromUTF8(text.data(), text.size());
    // FromUTF8 gives an empty string for invalid input; a message that was empty to begin with
    // needs no second conversion.
    if (s.empty() && !text.empty()) {
        s = wxString(text.data(), wxConvISO8859_1, text.size());
    }
    return s;
}

} // namespace

LoggerDialog::LoggerDialog(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Logger", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame")
{
    Init();
}

void LoggerDialog::Init()
{
    auto* box = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    text_ = AddStyled(box, new wxStyledTextCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(1200, 400), 0, "stcwindow"),
                      wxSizerFlags(1).Expand().Border(wxALL, 5), BaseStyleSelectors());
    text_->SetReadOnly(true);
    auto* clear = AddStyled(box, new wxButton(this, wxID_ANY, "Clear", wxDefaultPosition, wxDefaultSize, 0,
                                              wxDefaultValidator, "button"),
                            wxSizerFlags(0).Expand().Border(wxALL, 5), BaseStyleSelectors());
    clear->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // A read-only wxStyledTextCtrl ignores changes made by the program too, so without this
        // ClearAll would do nothing.
        text_->SetReadOnly(false);
        text_->ClearAll();
        text_->SetReadOnly(true);
    });
}

void LoggerDialog::OnLog(const std::string& text)
{
    text_->SetReadOnly(false);
    text_->AppendText(FromMessage(text) + "\n");
    // Moves the caret to the end, which scrolls the newest line into view.
    text_->GotoPos(text_->GetLastPosition());
    text_->SetReadOnly(true);
}

} // namespace kz::ui
