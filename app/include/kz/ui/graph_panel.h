#pragma once
// The graph panel: one chart of particle data, chosen once by Init (bar plot or scatter plot in the chart
// viewer, cumulative chart or sample pie as an image). Data calls redraw at once; a resize redraws later,
// after the layout. In the bar plot the mouse drags the "Start" and "End" lines of a value range, whose
// release lists the particles in the range in the attached table and patch list; in the scatter plot a box
// drag lists the particles inside the box. A double click on either opens the parameter window for the
// charted parameter. UI thread only.
#include "kz/chart/chart_viewer.h"
#include "kz/image_patch.h"
#include "kz/ui/graph_data.h"

#include <cstdint>
#include <memory>
#include <vector>
#include <wx/bitmap.h>
#include <wx/cursor.h>
#include <wx/image.h>
#include <wx/panel.h>

class wxStaticBitmap;

namespace kz::ui {

class CheckFrame;
class TablePanel;
class PatchListPanel;

class GraphPanel : public wxPanel {
public:
    explicit GraphPanel(wxWindow* parent);
    ~GraphPanel() override;

    // Creates the chart's window for the state; draws nothing.
    void Init(GraphState newState);

    void AddValue(double value);
    // Appends the values, then bins and draws once (the chart of adding them one by one).
    void AddValues(const std::vector<double>& more);
    void SetValues(std::vector<double> newValues);
    // Points paired by index; the longer list is cut to the shorter one.
    void SetXY(std::vector<double> newXs, std::vector<double> newYs);
    // Keeps the particles for a parameter to be chosen and clears the attached table and patch list; neither
    // computes values nor redraws.
    void SetData(std::vector<std::shared_ptr<ImagePatch>> newPatches, std::vector<std::shared_ptr<Particle>> newRecords);
    void SetTablePanel(TablePanel* panel) { table = panel; }
    void SetPatchListPanel(PatchListPanel* panel) { patchList = panel; }
    void Clear();
    void Rebin() { data.Rebin(); }
    void Redraw();
    // How many times Redraw has run since construction.
    std::uint64_t GetRedrawCount() const { return redraws; }

    void InitParams() { FillParamTable(data.params); }
    std::string GetParamLabel(SelectGraphParam param) const { return ParamLabel(data.params, param); }
    double GetParamValue(const std::shared_ptr<Particle>& particle, SelectGraphParam param) const
    {
        return ParamValue(data.params, particle, param);
    }

    // The viewer's chart without the range lines and the box; an empty image when the viewer shows none.
    wxImage GetChartImage();
    static wxBitmap MakeBitmap(chart::BaseChart& chart);

    // Whether the point lies within the grab tolerance of the drawn line of the value (false without a chart,
    // plot area or x axis).
    bool IsNearLine(wxPoint point, double value) const;
    // The resize cursor over a range line inside the plot area, the arrow elsewhere.
    void UpdateCursor(wxPoint point);
    // Turns the viewer's viewport into the box of data values, outlines it and lists the points inside it (by
    // their positions) in the attached table and patch list; then draws the scatter plot.
    void SelectInBox();

    CheckFrame* GetParamWindow() const { return paramWindow; }
    // The cursor last set on the viewer: the resize cursor over a line, else the arrow.
    wxStockCursor GetCursorKind() const { return cursorKind; }
    // 1 while the start line is dragged, 2 for the end line, else 0.
    int GetDragging() const { return dragging; }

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

    void OnBarMotion(wxMouseEvent& event);
    void OnBarLeftUp(wxMouseEvent& event);
    void OnBarLeftDown(wxMouseEvent& event);
    void OnBarViewPortChanged(wxCommandEvent& event);
    void OnBarDoubleClick(wxMouseEvent& event);
    void OnScatterViewPortChanged(wxCommandEvent& event);
    void OnScatterDoubleClick(wxMouseEvent& event);
    void OnScatterLeave(wxMouseEvent& event);
    void OnCaptureLost(wxMouseCaptureLostEvent& event);
    using ClosedHandler = void (GraphPanel::*)(wxWindowDestroyEvent&);
    // Opens the parameter window for current (unless one is open), placed dx to the side of its centred
    // position, whose choice goes to target and whose closing calls closed.
    void OpenParamWindow(SelectGraphParam current, SelectGraphParam* target, int dx, ClosedHandler closed);
    void OnBarParamClosed(wxWindowDestroyEvent& event);
    void OnScatterXParamClosed(wxWindowDestroyEvent& event);
    void OnScatterYParamClosed(wxWindowDestroyEvent& event);
    // The values of the parameter of every record, in order.
    std::vector<double> RecordValues(SelectGraphParam param) const;

    chart::ChartViewer* viewer = nullptr;
    std::shared_ptr<chart::BaseChart> viewerChart; // the chart last given to the viewer
    GraphData data;
    std::vector<std::shared_ptr<ImagePatch>> patches;
    std::vector<std::shared_ptr<Particle>> records;
    TablePanel* table = nullptr;
    PatchListPanel* patchList = nullptr;
    wxStaticBitmap* bitmap = nullptr;
    GraphState state = GraphState::None;
    CheckFrame* paramWindow = nullptr;
    ClosedHandler paramClosed = nullptr;
    bool selecting = false;
    wxStockCursor cursorKind = wxCURSOR_ARROW;
    std::uint64_t redraws = 0;
    int dragging = 0;
    double grabTolerance = 20.0;

    wxDECLARE_EVENT_TABLE();
};

} // namespace kz::ui
