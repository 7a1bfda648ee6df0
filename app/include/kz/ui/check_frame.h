#pragma once

// The parameter selection window: one radio button per particle parameter in a grid of three columns, the
// current one selected, and "Ok", which hands the selected parameter to the caller once and closes the
// window. The close box closes it without a choice. UI thread only.

#include "kz/ui/graph_params.h"

#include <functional>
#include <map>
#include <wx/frame.h>

class wxButton;
class wxRadioButton;

namespace kz::ui {

class CheckFrame : public wxFrame {
public:
    using Callback = std::function<void(SelectGraphParam)>;

    explicit CheckFrame(wxWindow* parent);
    ~CheckFrame() override;

    // Builds the controls. An empty callback is refused with invalid_argument before anything is built.
    void Init(SelectGraphParam current, const ParamTable& params, Callback callback);

    const std::map<SelectGraphParam, wxRadioButton*>& GetButtons() const { return buttons; }
    wxButton* GetOkButton() const { return ok; }

private:
    std::map<SelectGraphParam, wxRadioButton*> buttons;
    wxButton* ok = nullptr;
};

} // namespace kz::ui
