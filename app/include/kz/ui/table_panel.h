#pragma once

// The particle table: one row per particle with its patch image and 17 features, chosen from the particle
// list of an analysis by a range of one parameter or by positions in that list, and sorted by a double click
// on a column label (by the label's text, so a moved column keeps its meaning). UI thread only.

#include "kz/image_patch.h"
#include "kz/particle.h"
#include "kz/ui/graph_params.h"

#include <cstddef>
#include <memory>
#include <vector>
#include <wx/panel.h>

class wxGrid;
class wxGridEvent;

namespace kz::ui {

class TablePanel : public wxPanel {
public:
    // The labels of the 18 columns: "Image", then the features shown.
    static const std::vector<wxString>& ColumnLabels();

    explicit TablePanel(wxWindow* parent);
    ~TablePanel() override;

    // Builds the grid of no rows, at most maxWidth wide.
    void Init(int maxWidth);
    // Keeps the lists that ShowRange and SetParticles choose from; the rows stay.
    void SetData(std::vector<std::shared_ptr<ImagePatch>> newPatches, std::vector<std::shared_ptr<Particle>> newParticles);
    // Shows the particles (null ones left out), in order, in place of the rows there were. A patch image that
    // cannot be converted leaves its row without a picture (logged).
    void AppendRows(std::vector<std::shared_ptr<Particle>> list);
    // Appends one row per patch (null ones left out) with the patch's id in columns 1 and 2.
    void AppendPatches(std::vector<std::shared_ptr<ImagePatch>> list);
    // Shows the stored particles at these positions, in stored order (positions beyond the list are ignored).
    void SetParticles(std::vector<std::size_t> positions);
    // Shows the stored particles whose value of the parameter lies in [min, max]; a value that is not a number
    // or a parameter not in the table selects none.
    void ShowRange(double min, double max, SelectGraphParam param, const ParamTable& params);
    // Deletes the rows; the stored and shown lists stay.
    void Clear();

    wxGrid* GetGrid() const { return grid; }
    const std::vector<std::shared_ptr<Particle>>& GetShown() const { return shown; }
    int GetSortColumn() const { return sortColumn; }
    bool IsAscending() const { return ascending; }

private:
    void OnLabelDoubleClick(wxGridEvent& event);
    void SortBy(const wxString& label);
    // Row r gets the patch's picture and the row height and image column width for it.
    void SetPictureRow(int r, const ImagePatch* patch);
    // Sizes every column to its content and label and makes that its least width, as the grid's automatic
    // column sizing does, without measuring every cell.
    void SizeColumns();

    wxGrid* grid = nullptr;
    std::vector<std::shared_ptr<ImagePatch>> patches;
    std::vector<std::shared_ptr<Particle>> particles;
    std::vector<std::shared_ptr<Particle>> shown;
    int sortColumn = -1;
    bool ascending = true;
};

} // namespace kz::ui
