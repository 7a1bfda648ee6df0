// Reading the simulation's configuration from JSON, and refusing bad configurations.

#include "kz/camera_sim.h"
#include "kz/error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kz::testing {
namespace {

using namespace camsim;
using nlohmann::json;

TEST(CameraSimConfig, ReadsKeysAndKeepsDefaults)
{
    const json j = json::parse(R"({"cameras": [
        {"serial": "X1", "width": 1440, "height": 1080, "layout": "bayer_gr", "pixel_format": 17825808,
         "pacing": "free", "max_fps": 200.5, "buffer_count_min": 8,
         "scene": {"seed": 7, "phase_frames": [0, 0, 1, 0], "tint": [1.0, 0.9, 0.8], "blur_sigma_px": 1.5}},
        {}
    ]})");
    const SimConfig config = SimConfigFromJson(j);
    ASSERT_EQ(config.cameras.size(), 2u);
    const CameraConfig& a = config.cameras[0];
    EXPECT_EQ(a.serial, "X1");
    EXPECT_EQ(a.width, 1440);
    EXPECT_EQ(a.layout, SensorLayout::bayer_gr);
    // JSON has no hexadecimal numbers, so the text above holds the same value in decimal,
    // 17825808.
    EXPECT_EQ(a.pixel_format, 0x01100010u);
    EXPECT_EQ(a.pacing, Pacing::free);
    EXPECT_EQ(a.max_fps, 200.5);
    EXPECT_EQ(a.buffer_count_min, 8u);
    EXPECT_EQ(a.scene.seed, 7u);
    EXPECT_EQ(a.scene.phase_frames[2], 1u);
    EXPECT_EQ(a.scene.tint[2], 0.8);
    EXPECT_EQ(a.scene.blur_sigma_px, 1.5);
    // The scene object leaves this key out; setting some of its keys must not disturb the others.
    EXPECT_EQ(a.scene.particles, SceneConfig{}.particles);

    const CameraConfig defaults;
    const CameraConfig& b = config.cameras[1];
    EXPECT_EQ(b.width, defaults.width);
    EXPECT_EQ(b.pacing, defaults.pacing);
    // The format is optional, and an empty one means that none was given, which differs from a
    // format of 0.
    EXPECT_FALSE(b.pixel_format);

    // A missing list gives one camera, but a list that is there and empty gives none.
    EXPECT_EQ(SimConfigFromJson(json::object()).cameras.size(), 1u);
    EXPECT_TRUE(SimConfigFromJson(json::parse(R"({"cameras": []})")).cameras.empty());
}

TEST(CameraSimConfig, RefusesBadInputNamingTheKey)
{
    // An input, the error code it must raise, and a text that has to appear in the message so that
    // the user can find the faulty key.
    struct Case {
        const char* text;
        Errc code;
        const char* names;
    };
    // parse_error covers a wrong shape, type or name, and numbers the field cannot hold:
    // 4294967296 is 2^32 and must be refused rather than wrap to 0. invalid_argument covers values
    // that can be read but lie outside what the simulation accepts. A new case belongs to one of
    // these two groups.
    const Case cases[] = {
        {R"({"cameras": {}})", Errc::parse_error, "/cameras"},
        {R"({"camera": []})", Errc::parse_error, "camera"},
        {R"({"cameras": [{"widht": 100}]})", Errc::parse_error, "widht"},
        {R"({"cameras": [{"width": "wide"}]})", Errc::parse_error, "/cameras/0/width"},
        {R"({"cameras": [{"width": 10.5}]})", Errc::parse_error, "/cameras/0/width"},
        {R"({"cameras": [{"buffer_count_min": -1}]})", Errc::parse_error, "buffer_count_min"},
        {R"({"cameras": [{"width": 4294967296}]})", Errc::parse_error, "width"},
        {R"({"cameras": [{"layout": "bayer_xx"}]})", Errc::parse_error, "bayer_xx"},
        {R"({"cameras": [{"scene": {"tint": [1, 1]}}]})", Errc::parse_error, "tint"},
        {R"({"cameras": [{"scene": {"speed": 3}}]})", Errc::parse_error, "speed"},
        {R"({"cameras": [{"width": 8}]})", Errc::invalid_argument, "width"},
        {R"({"cameras": [{"max_fps": 0}]})", Errc::invalid_argument, "max_fps"},
        {R"({"cameras": [{"scene": {"speed_min_px": 0}}]})", Errc::invalid_argument, "speed_min_px"},
    };
    for (const Case& c : cases) {
        try {
            // The result is dropped on purpose, as only the exception matters. The text itself
            // must be valid JSON, because a failure inside json::parse would not be a
            // std::system_error.
            SimConfigFromJson(json::parse(c.text));
            ADD_FAILURE() << c.text << " accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(c.code)) << c.text;
            // The key is searched for within the message, so the wording around it may change
            // freely.
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
        }
    }
}

TEST(CameraSimConfig, ConfigureKeepsThePreviousConfigurationOnError)
{
    CameraConfig good;
    good.serial = "GOOD";
    Configure({{good}});
    CameraConfig bad;
    bad.max_fps = -1;
    // The refusal has to come before anything is stored; otherwise the checks below would find the
    // bad camera or none.
    EXPECT_THROW(Configure({{bad}}), std::system_error);
    // Stops the test if the count is wrong, because the next line reads the first element.
    ASSERT_EQ(CurrentConfig().cameras.size(), 1u);
    EXPECT_EQ(CurrentConfig().cameras[0].serial, "GOOD");
}

} // namespace
} // namespace kz::testing
