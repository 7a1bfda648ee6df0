#pragma once
// The graph panel: one chart of particle data, chosen once by Init (bar plot or scatter plot in the chart
// viewer, cumulative chart or sample pie as an image). Data calls redraw at once; a resize redraws later,
// after the layout. UI thread only.
#include "kz/chart/chart_viewer.h"
#include "kz/image_patch.h"
#include "kz/ui/graph_data.h"

#include <memory>
#include <vector>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/panel.h>

class wxStaticBitmap;

namespace kz::ui {

class TablePanel;
class PatchListPanel;

class GraphPanel : public wxPanel {
public:
    explicit GraphPanel(wxWindow* parent);
    ~GraphPanel() override;

    // Creates the chart's window for the state; draws nothing.
    void Init(GraphState newState);

    void AddValue(double value);
    void SetValues(std::vector<double> newValues);
    // Points paired by index; the longer list is cut to the shorter one.
    void SetXY(std::vector<double> newXs, std::vector<double> newYs);
    // Keeps the particles for a parameter to be chosen; neither computes values nor redraws.
    void SetData(std::vector<std::shared_ptr<ImagePatch>> newPatches, std::vector<std::shared_ptr<Particle>> newRecords);
    void SetTablePanel(TablePanel* panel) { table = panel; }
    void SetPatchListPanel(PatchListPanel* panel) { patchList = panel; }
    void Clear();
    void Rebin() { data.Rebin(); }
    void Redraw();

    void InitParams() { FillParamTable(data.params); }
    std::string GetParamLabel(SelectGraphParam param) const { return ParamLabel(data.params, param); }
    double GetParamValue(const std::shared_ptr<Particle>& particle, SelectGraphParam param) const
    {
        return ParamValue(data.params, particle, param);
    }

    // The viewer's chart without the range lines and the box; an empty image when the viewer shows none.
    wxImage GetChartImage();
    static wxBitmap MakeBitmap(chart::BaseChart& chart);

    GraphState GetState() const { return state; }
    const GraphData& GetData() const { return data; }
    chart::ChartViewer* GetViewer() const { return viewer; }
    wxStaticBitmap* GetStaticBitmap() const { return bitmap; }

private:
    void DrawBarPlot();
    void DrawCumulative();
    void DrawScatterPlot();
    void DrawPieChart();
    void ShowImage(chart::BaseChart& chart);
    void OnSize(wxSizeEvent& event);

    chart::ChartViewer* viewer = nullptr;
    std::shared_ptr<chart::BaseChart> viewerChart; // the chart last given to the viewer
    GraphData data;
    std::vector<std::shared_ptr<ImagePatch>> patches;
    std::vector<std::shared_ptr<Particle>> records;
    TablePanel* table = nullptr;
    PatchListPanel* patchList = nullptr;
    wxStaticBitmap* bitmap = nullptr;
    GraphState state = GraphState::None;
    int dragging = 0;
    double grabTolerance = 20.0;

    wxDECLARE_EVENT_TABLE();
};

} // namespace kz::ui
