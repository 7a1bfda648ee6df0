// The interactive particle views: a range line dragged over the bar plot (the chart built again and painted
// per mouse motion), the box selection over the scatter plot's points with a table and a patch list
// attached, and the particle table filled with rows. Prints the median and 99th percentile of each. Needs a
// display (run under xvfb-run).
//
//   kz_graph_views_bench [--rounds N]
//
// Goals: bar plot build and paint per motion at most 5 ms (1000 bins); a box over 100 000 points at most
// 10 ms for the selection itself; 10 000 table rows in at most 1 s.

#include "wx_bench.h"

#include "kz/ui/graph_charts.h"
#include "kz/ui/graph_panel.h"
#include "kz/ui/patch_list_panel.h"
#include "kz/ui/table_panel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <random>
#include <vector>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/sizer.h>

namespace {

using kz::bench::Clock;
using kz::bench::Ms;

std::string Stats(const std::vector<double>& v)
{
    return fmt::format("p50 {:8.3f} ms  p99 {:8.3f} ms", kz::bench::Quantile(v, 0.5), kz::bench::Quantile(v, 0.99));
}

// Makes n particles with random diameter and aspect value. The generator is passed by reference,
// so successive calls continue one sequence, and the fixed seed in main makes it the same on each
// run.
std::vector<std::shared_ptr<kz::Particle>> Particles(std::size_t n, std::mt19937& random)
{
    std::lognormal_distribution<double> diameter(2.5, 0.5);
    std::uniform_real_distribution<double> ratio(0.1, 1.0);
    // All particles share this one patch. A separate 24x20 image for each would take 480 bytes of
    // pixels, about 480 MB for the million particles used below.
    auto patch = std::make_shared<kz::ImagePatch>();
    patch->rect = cv::Rect(0, 0, 24, 20);
    patch->image = cv::Mat(20, 24, CV_8UC1, cv::Scalar(90));
    std::vector<std::shared_ptr<kz::Particle>> list;
    list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto p = std::make_shared<kz::Particle>();
        p->patch = patch;
        p->AED = diameter(random);
        p->ELR = ratio(random);
        // Area of a circle with this diameter, 0.785 being about pi / 4: a diameter of 10 gives
        // 78.5.
        p->area = p->AED * p->AED * 0.785;
        list.push_back(p);
    }
    return list;
}

// Hands a drag motion straight to the window's handlers instead of going through the display's
// event queue. ProcessWindowEvent returns after the handlers have run, so a caller that times this
// call includes their work. The left button is marked as held, which tells a drag from plain
// hovering.
void Motion(wxWindow* viewer, wxPoint p)
{
    wxMouseEvent event(wxEVT_MOTION);
    event.SetEventObject(viewer);
    event.SetPosition(p);
    event.m_leftDown = true;
    viewer->ProcessWindowEvent(event);
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 200;
    // Options are read in pairs of name and value. A name at the end without a value is ignored,
    // and an unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    return kz::bench::RunWithWx([&](kz::testing::WxGuiApp& wx) {
        auto* app = &wx;
        std::mt19937 random(5);
        // The frame owns the panels created with it as parent, so they are held as raw pointers
        // and go away with frame->Destroy() at the end.
        auto* frame = new wxFrame(nullptr, wxID_ANY, "views", wxPoint(0, 0), wxSize(1600, 600));
        auto* sizer = new wxBoxSizer(wxHORIZONTAL);
        auto* bar = new kz::ui::GraphPanel(frame);
        bar->Init(kz::ui::GraphState::Bar);
        auto* scatter = new kz::ui::GraphPanel(frame);
        scatter->Init(kz::ui::GraphState::Scatter);
        auto* table = new kz::ui::TablePanel(frame);
        table->Init(600);
        auto* list = new kz::ui::PatchListPanel(frame, 0);
        sizer->Add(bar, 2, wxEXPAND);
        sizer->Add(scatter, 2, wxEXPAND);
        sizer->Add(table, 1, wxEXPAND);
        sizer->Add(list, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        // Lets the pending show, size and paint events run first, because the sections below take
        // their canvas sizes from the laid-out viewers.
        app->PumpFor(std::chrono::milliseconds(300));

        // The bar plot's chart of 1000 bins, built and painted as a motion does.
        {
            kz::ui::GraphData data;
            for (int i = 0; i < 1000; ++i) {
                // Keys run from 0.5 to 500.0 in steps equal to binWidth. Each key goes into both
                // binKeys and bins, so the list and the map describe the same bins; the counts lie
                // between 1 and 50.
                const double key = 0.5 * (i + 1);
                data.binKeys.push_back(key);
                data.bins[key] = 1 + static_cast<int>(random() % 50);
            }
            data.binWidth = 0.5;
            const wxSize size = bar->GetViewer()->GetClientSize();
            wxBitmap canvas(size, 24);
            std::vector<double> times;
            for (int r = 0; r < rounds; ++r) {
                // The start of the range walks from 100 to 199 and then begins again, so
                // consecutive rounds never build the same chart.
                data.rangeStart = 100.0 + r % 100;
                data.rangeEnd = 400.0;
                const auto t0 = Clock::now();
                bar->GetViewer()->SetChart(kz::ui::BuildBarPlot(data, size.x, size.y));
                {
                    // Painting goes into a bitmap, so the time does not depend on when the window
                    // system delivers a paint event. The inner scope ends the DC before the clock
                    // is read, which also frees the bitmap to be selected again in the next round.
                    wxMemoryDC dc(canvas);
                    bar->GetViewer()->Render(dc);
                }
                times.push_back(Ms(Clock::now() - t0));
            }
            fmt::print("bar plot of 1000 bins at {}x{}, build and paint:       {}\n", size.x, size.y, Stats(times));
        }
        // The same through the motion handler, over a million values.
        {
            const auto particles = Particles(1000000, random);
            std::vector<double> values;
            for (const auto& p : particles) {
                values.push_back(p->AED);
            }
            bar->SetValues(values);
            auto* viewer = bar->GetViewer();
            auto* chart = dynamic_cast<kz::chart::XYChart*>(viewer->GetChart().get());
            // The press has to land on the range line for a drag to start: x is the pixel column
            // of the current range start, and y the middle of the plot area, e.g. top 20 and
            // height 300 give 170.
            const int x = static_cast<int>(chart->XAxis()->GetCoor(bar->GetData().rangeStart));
            const int y = chart->GetPlotArea()->top + chart->GetPlotArea()->height / 2;
            wxMouseEvent down(wxEVT_LEFT_DOWN);
            down.SetEventObject(viewer);
            down.SetPosition({x, y});
            // The press must come before the motions, since it is what takes hold of the line. It
            // is sent outside the timed loop.
            viewer->ProcessWindowEvent(down);
            wxBitmap canvas(viewer->GetClientSize(), 24);
            std::vector<double> times;
            for (int r = 0; r < rounds; ++r) {
                const auto t0 = Clock::now();
                // The pointer moves one pixel to the right per round, up to 39, and then jumps
                // back to x, so consecutive motions differ in position.
                Motion(viewer, {x + r % 40, y});
                {
                    wxMemoryDC dc(canvas);
                    viewer->Render(dc);
                }
                times.push_back(Ms(Clock::now() - t0));
            }
            // Releases the button so that the viewer is not left in the middle of a drag while the
            // later sections run.
            wxMouseEvent up(wxEVT_LEFT_UP);
            up.SetEventObject(viewer);
            up.SetPosition({x, y});
            viewer->ProcessWindowEvent(up);
            fmt::print("range line motion, {} bins of 1 000 000 values:          {}\n", bar->GetData().bins.size(),
                       Stats(times));
        }

        // A box over half of 100 000 points (nothing attached: the table's rows are timed below).
        {
            const auto particles = Particles(100000, random);
            // xs and ys are filled in the order of the particles, so index i means the same
            // particle in all three lists.
            std::vector<double> xs, ys;
            for (const auto& p : particles) {
                xs.push_back(p->AED);
                ys.push_back(p->ELR);
            }
            scatter->SetData({}, particles);
            scatter->SetXY(xs, ys);
            auto* viewer = scatter->GetViewer();
            std::vector<double> box, draw;
            // Uses a twentieth of the rounds but at least five: 200 rounds give 10, and 60 would
            // give 3 and are raised to 5.
            const int n = std::max(5, rounds / 20);
            for (int r = 0; r < n; ++r) {
                // The box is given in fractions of the plot: full width, and half the height
                // starting at 0.5. It is set again in each round, before the clock starts, so that
                // every selection begins from the same box.
                viewer->SetViewPortLeft(0.0);
                viewer->SetViewPortTop(0.5);
                viewer->SetViewPortWidth(1.0);
                viewer->SetViewPortHeight(0.5);
                const auto t0 = Clock::now();
                // This call includes a draw of the plot as well, so a separate Redraw() is timed
                // right after it to find out how much of the time is drawing.
                scatter->SelectInBox();
                const auto t1 = Clock::now();
                scatter->Redraw();
                const auto t2 = Clock::now();
                box.push_back(Ms(t1 - t0));
                draw.push_back(Ms(t2 - t1));
            }
            std::vector<double> select;
            for (std::size_t i = 0; i < box.size(); ++i) {
                // Subtracts round by round, e.g. 14 ms - 9 ms = 5 ms, and the quantiles are then
                // taken over these differences. It relies on box and draw getting one entry each
                // per round.
                select.push_back(box[i] - draw[i]);
            }
            fmt::print("box over 100 000 points, selection and draw:           {}\n", Stats(box));
            fmt::print("  the scatter plot's draw alone:                       {}\n", Stats(draw));
            fmt::print("  the selection (the difference):                      {}\n", Stats(select));
        }

        // 10 000 table rows.
        {
            const auto particles = Particles(10000, random);
            std::vector<double> times;
            for (int r = 0; r < 3; ++r) {
                const auto t0 = Clock::now();
                // The particles are made before the loop, so only the filling of the table is
                // timed.
                table->AppendRows(particles);
                times.push_back(Ms(Clock::now() - t0));
            }
            fmt::print("AppendRows of 10 000 rows:                             {}\n", Stats(times));
        }
        // wxWidgets puts off the deletion of a top-level window until the event loop gets to it,
        // so events are pumped once more before the lambda returns.
        frame->Destroy();
        app->PumpFor(std::chrono::milliseconds(100));
    });
}
