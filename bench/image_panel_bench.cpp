// The live picture path of the camera view: converting a quarter-size camera image (612x512, gray and each
// Bayer layout) into the panel's bitmap, and painting it fitted into a 1200x1000 client area. Prints the
// median and 99th percentile of convert+copy and of paint, and the share of one core that showing 20
// pictures a second takes (process CPU time over wall time while the panel is fed at 20 pictures a second
// and painted on screen). Needs a display (run under xvfb-run).
//
//   kz_image_panel_bench [--seconds S] [--rounds N]
//
// Targets: convert+copy at most 2 ms, paint at most 5 ms, under 20 % of a core at 20 pictures a second.

#include "kz/ui/image_panel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/dcmemory.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string Stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
    return fmt::format("p50 {:6.3f} ms  p99 {:6.3f} ms", at(0.5), at(0.99));
}

void Dispatch(wxEventLoopBase& loop, Clock::time_point until)
{
    do {
        loop.DispatchTimeout(1);
        wxTheApp->ProcessPendingEvents();
    } while (Clock::now() < until);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5.0;
    int rounds = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    {
        std::unique_ptr<wxEventLoopBase> loop(wxTheApp->GetTraits()->CreateEventLoop());
        wxEventLoopActivator active(loop.get());
        auto* frame = new wxFrame(nullptr, wxID_ANY, "bench", wxPoint(0, 0), wxDefaultSize);
        auto* panel = new kz::ui::ImagePanel(frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->SetClientSize(1200, 1000);
        frame->Show();
        Dispatch(*loop, Clock::now() + std::chrono::milliseconds(300));
        const wxSize client(1200, 1000);

        cv::Mat quarter(512, 612, CV_8UC1);
        cv::randu(quarter, 0, 255);
        const std::pair<const char*, kz::ImageFormat> formats[] = {
            {"gray", kz::ImageFormat::gray},       {"bayerRG", kz::ImageFormat::bayerRG},
            {"bayerGB", kz::ImageFormat::bayerGB}, {"bayerBG", kz::ImageFormat::bayerBG},
            {"bayerGR", kz::ImageFormat::bayerGR},
        };
        fmt::print("image 612x512, client {}x{}, {} rounds\n", client.x, client.y, rounds);
        wxBitmap canvas(client, 24);
        for (const auto& [name, format] : formats) {
            std::vector<double> convert;
            std::vector<double> paint;
            for (int r = 0; r < rounds; ++r) {
                const auto t0 = Clock::now();
                panel->SetImage(kz::MatToImage(format, quarter), {});
                const auto t1 = Clock::now();
                {
                    wxMemoryDC dc(canvas);
                    panel->Render(dc, client);
                }
                const auto t2 = Clock::now();
                convert.push_back(Ms(t1 - t0));
                paint.push_back(Ms(t2 - t1));
            }
            fmt::print("{:8}  convert+copy {}   paint (offscreen) {}\n", name, Stats(convert), Stats(paint));
        }

        // Fed at 20 pictures a second and painted on screen.
        for (const auto& [name, format] : {formats[0], formats[1]}) {
            const double cpu0 = CpuSeconds();
            const auto start = Clock::now();
            const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            auto next = start;
            int shown = 0;
            while (next < end) {
                panel->SetImage(kz::MatToImage(format, quarter), {});
                panel->Update();
                ++shown;
                next += std::chrono::milliseconds(50);
                Dispatch(*loop, next);
            }
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const double cpu = CpuSeconds() - cpu0;
            fmt::print("{:8}  live at 20/s: {} pictures in {:.2f} s, {:.1f} % of one core\n", name, shown, wall,
                       100.0 * cpu / wall);
        }
        frame->Destroy();
        Dispatch(*loop, Clock::now() + std::chrono::milliseconds(100));
        wxTheApp->ProcessIdle();
    }
    wxEntryCleanup();
    return 0;
}
