#pragma once

#include <wx/frame.h>

namespace kz::ui {

// The prompt shown when a run is asked for while no background image exists: "Ok" sets the test
// information's create_background, "Cancel" clears it; both close the prompt. UI thread only.
class CheckBackgroundFrame : public wxFrame {
public:
    explicit CheckBackgroundFrame(wxWindow* parent);
    ~CheckBackgroundFrame() override;

    // Builds the message and the buttons. Once.
    void Init();
};

} // namespace kz::ui
