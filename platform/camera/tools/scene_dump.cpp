// Writes frames of a simulated camera's scene to image files, for looking at them.
//
//   kz_scene_dump --out DIR [--config FILE] [--camera N] [--first K] [--count N] [--every S] [--phases]
//                 [--size WxH] [--layout NAME] [--seed N] [--truth]
//
// --config reads a simulation configuration (JSON, as the camera library takes it) and uses its camera N
// (default 0); --phases writes one frame from the middle of each fill phase instead of a run of frames;
// --truth writes each frame's particles to a CSV file beside it. Bayer frames are also written demosaiced.

#include "kz/camera_scene.h"
#include "kz/camera_sim.h"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/os.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kz::camsim;

// An empty size, layout or seed means the option was not given, and LoadCamera then leaves the
// configuration's own value alone. With the other defaults the tool writes a single frame, index
// 1, of camera 0.
struct Options {
    fs::path out;
    fs::path config;
    std::size_t camera = 0;
    std::uint64_t first = 1;
    std::uint64_t count = 1;
    std::uint64_t every = 1;
    bool phases = false;
    bool truth = false;
    std::string size;
    std::string layout;
    std::string seed;
};

// Indexed by the position in the scene's phase_frames and by the numeric value of a frame's truth
// phase, so the order here must match both.
constexpr std::string_view kPhaseNames[] = {"empty", "entering", "filled", "exiting"};

// Exits with 2 for a command line error, while main returns 1 when the work itself fails. Being
// noreturn, it lets the number lambda in Parse end without a return value.
[[noreturn]] void Usage(const std::string& error)
{
    std::fprintf(stderr,
                 "kz_scene_dump: %s\nusage: kz_scene_dump --out DIR [--config FILE] [--camera N] [--first K] "
                 "[--count N] [--every S] [--phases] [--size WxH] [--layout NAME] [--seed N] [--truth]\n",
                 error.c_str());
    std::exit(2);
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i onto it, so the loop's own increment then steps past
        // it: for "--out DIR" at 1 it returns argument 2 and the loop goes on at 3. The text is
        // taken whatever it looks like, even if it starts with dashes.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(arg + " needs a value");
            }
            return argv[++i];
        };
        // The whole text has to be consumed: "12x" parses as 12 with 2 of 3 characters used and is
        // refused. Text without digits or a value too large makes stoull throw, and the empty
        // handler lets that fall through to the same usage message.
        const auto number = [&]() -> std::uint64_t {
            const std::string v = value();
            try {
                std::size_t used = 0;
                const unsigned long long n = std::stoull(v, &used);
                if (used == v.size()) {
                    return n;
                }
            } catch (const std::exception&) {
            }
            Usage(arg + " needs a number, not " + v);
        };
        if (arg == "--out") {
            o.out = value();
        } else if (arg == "--config") {
            o.config = value();
        } else if (arg == "--camera") {
            o.camera = number();
        } else if (arg == "--first") {
            o.first = number();
        } else if (arg == "--count") {
            o.count = number();
        } else if (arg == "--every") {
            // A step of 0 would write the same frame count times, so it is raised to 1.
            o.every = std::max<std::uint64_t>(1, number());
        } else if (arg == "--phases") {
            o.phases = true;
        } else if (arg == "--truth") {
            o.truth = true;
        } else if (arg == "--size") {
            o.size = value();
        } else if (arg == "--layout") {
            o.layout = value();
        } else if (arg == "--seed") {
            o.seed = value();
        } else {
            Usage("unknown argument " + arg);
        }
    }
    if (o.out.empty()) {
        Usage("--out is required");
    }
    return o;
}

// The camera's configuration, with the command line's overrides applied through the same reader.
CameraConfig LoadCamera(const Options& o)
{
    nlohmann::json json = nlohmann::json::object();
    if (!o.config.empty()) {
        std::ifstream in(o.config);
        if (!in) {
            throw std::runtime_error("cannot read " + o.config.string());
        }
        json = nlohmann::json::parse(in);
    }
    // Without a camera list, one empty camera is put in, so the overrides below have an object to
    // write to and camera 0 exists even when no --config is given.
    if (!json.contains("cameras")) {
        json["cameras"] = nlohmann::json::array({nlohmann::json::object()});
    }
    // Checked before indexing, because the non-const operator[] of a JSON array grows the array
    // with nulls instead of failing.
    if (o.camera >= json["cameras"].size()) {
        throw std::runtime_error(fmt::format("the configuration has no camera {}", o.camera));
    }
    // A reference into the document, so the overrides below change what SimConfigFromJson reads at
    // the end.
    nlohmann::json& camera = json["cameras"][o.camera];
    if (!o.size.empty()) {
        int w = 0;
        int h = 0;
        // Both numbers and the x between them must match: "640x480" gives 2, "640" gives 1 and
        // ends in the usage message.
        if (std::sscanf(o.size.c_str(), "%dx%d", &w, &h) != 2) {
            Usage("--size needs WxH, not " + o.size);
        }
        camera["width"] = w;
        camera["height"] = h;
    }
    if (!o.layout.empty()) {
        camera["layout"] = o.layout;
    }
    if (!o.seed.empty()) {
        // operator[] creates the scene object when the configuration has none.
        camera["scene"]["seed"] = std::stoull(o.seed);
    }
    return SimConfigFromJson(json).cameras[o.camera];
}

// Maps the layout to OpenCV's conversion code, whose Bayer names differ from the sensor's.
int DemosaicCode(SensorLayout layout)
{
    // The colour conversion names a pattern by the second row's second and third pixels.
    switch (layout) {
    // A sensor starting R G has G B G as its second row, whose second and third pixels are B and
    // G, hence BayerBG.
    case SensorLayout::bayer_rg: return cv::COLOR_BayerBG2BGR;
    case SensorLayout::bayer_gb: return cv::COLOR_BayerGR2BGR;
    case SensorLayout::bayer_bg: return cv::COLOR_BayerRG2BGR;
    case SensorLayout::bayer_gr: return cv::COLOR_BayerGB2BGR;
    case SensorLayout::mono: break;
    }
    // Not a valid conversion code; Write leaves mono images out before asking for one.
    return -1;
}

// Writes the image as rendered, then the optional files beside it under the same base name, and
// prints one line with the phase and particle count.
void Write(const fs::path& out, const std::string& name, const cv::Mat& image, const SceneTruth& truth,
           SensorLayout layout, bool with_truth)
{
    const fs::path file = out / (name + ".png");
    // imwrite reports some failures just by returning false; throwing turns them into an error
    // message and exit code 1 in main.
    if (!cv::imwrite(file.string(), image)) {
        throw std::runtime_error("cannot write " + file.string());
    }
    if (layout != SensorLayout::mono) {
        cv::Mat colour;
        cv::cvtColor(image, colour, DemosaicCode(layout));
        cv::imwrite((out / (name + "_colour.png")).string(), colour);
    }
    if (with_truth) {
        auto csv = fmt::output_file((out / (name + ".csv")).string());
        csv.print("id,cx,cy,area_px,diameter_px,shape,contrast,speed_px,stuck,bright\n");
        for (const ParticleTruth& p : truth.particles) {
            // The values must stay in the order of the header line above; stuck and bright are
            // written as 1 or 0.
            csv.print("{},{:.3f},{:.3f},{:.2f},{:.2f},{},{:.3f},{:.2f},{},{}\n", p.id, p.centre.x, p.centre.y,
                      p.area_px, p.diameter_px, p.shape == ParticleShape::ellipse ? "ellipse" : "blob", p.contrast,
                      p.speed_px, p.stuck ? 1 : 0, p.bright ? 1 : 0);
        }
    }
    // The phase name goes through a std::string because %s needs a terminating zero, which a
    // string_view does not promise.
    std::printf("%s: %s, %zu particles\n", file.c_str(), std::string(kPhaseNames[static_cast<int>(truth.phase)]).c_str(),
                truth.particles.size());
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = Parse(argc, argv);
    try {
        const CameraConfig camera = LoadCamera(o);
        const SceneGenerator scene(camera.scene, camera.width, camera.height);
        RenderSettings settings;
        settings.layout = camera.layout;
        // Made before the first Write, since imwrite does not create missing directories. A
        // directory that already exists is no error.
        fs::create_directories(o.out);

        // Frame indices and file names are collected first, so both modes share the render loop
        // below.
        std::vector<std::pair<std::uint64_t, std::string>> frames;
        if (o.phases) {
            // First frame of the current phase, the sum of the lengths before it. Lengths of 10,
            // 20, 0 and 30 give frames 5, 20 and 45, with the third phase left out.
            std::uint64_t start = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                const std::uint64_t n = camera.scene.phase_frames[i];
                // A phase of length 0 has no middle; its index would belong to a later phase.
                if (n > 0) {
                    frames.emplace_back(start + n / 2, fmt::format("phase_{}_{:06}", kPhaseNames[i], start + n / 2));
                }
                start += n;
            }
            // With all four lengths 0 there is no phase to pick from, so the --first frame is
            // written instead.
            if (frames.empty()) {
                frames.emplace_back(o.first, fmt::format("phase_filled_{:06}", o.first));
            }
        } else {
            for (std::uint64_t i = 0; i < o.count; ++i) {
                // With first 1, every 5 and count 3 this gives 1, 6 and 11. Padding to six digits
                // keeps the files in frame order when sorted by name.
                const std::uint64_t k = o.first + i * o.every;
                frames.emplace_back(k, fmt::format("frame_{:06}", k));
            }
        }
        cv::Mat image;
        SceneTruth truth;
        for (const auto& [index, name] : frames) {
            scene.Render(index, settings, image, &truth);
            Write(o.out, name, image, truth, camera.layout, o.truth);
        }
    } catch (const std::exception& e) {
        // Frames written before the failure stay on disk.
        std::fprintf(stderr, "kz_scene_dump: %s\n", e.what());
        return 1;
    }
    return 0;
}
