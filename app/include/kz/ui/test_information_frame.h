#pragma once

#include <wx/frame.h>

namespace kz::ui {

// The form in which the operator describes the test before a run: sample name, volume, flow rate, user name,
// note and whether the camera images are saved. "Start" stores the texts in the test information record
// (GetTestInfo) and marks it accepted; "Cancel" marks it not accepted and keeps the stored texts. Both close
// the form. UI thread only.
class TestInformationFrame : public wxFrame {
public:
    explicit TestInformationFrame(wxWindow* parent);
    ~TestInformationFrame() override;

    // Builds the controls, shows the record's texts (all but the note) and binds the buttons. Once.
    void Init();
};

} // namespace kz::ui
