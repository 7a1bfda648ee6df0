#pragma once

#include <wx/panel.h>

class wxStaticText;

namespace kz::ui {

// A box "Test Info" with the five texts of the test information record, shown when Update is called.
// UI thread only.
class InfoPanel : public wxPanel {
public:
    explicit InfoPanel(wxWindow* parent);
    ~InfoPanel() override;

    // Shows the record's texts as they stand now, then repaints as the toolkit's Update does.
    void Update() override;

private:
    void Init();

    wxStaticText* sample_ = nullptr;
    wxStaticText* note_ = nullptr;
    wxStaticText* user_ = nullptr;
    wxStaticText* volume_ = nullptr;
    wxStaticText* flow_ = nullptr;
};

} // namespace kz::ui
