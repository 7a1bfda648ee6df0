/*
 * Pins down the conversions between the camera enums and their texts in both directions.
 * Configuration texts are turned into a rotation or a trigger, and image formats and frame flags
 * are turned into names. Each test walks a table of inputs, with near misses and out-of-range
 * numbers next to the valid ones, so a new enum value needs a new row here.
 */
#include "kz/camera_types.h"

#include <gtest/gtest.h>
#include <string_view>

namespace kz {
namespace {

TEST(CameraTypes, ConfigurationTextsSelectExactlyTheirValue)
{
    // Only the whole text, in its exact letter case and without blanks, selects a value; anything else
    // is the first value (no rotation, free run).
    const struct {
        std::string_view text;
        CameraRot rot;
    } rot_cases[] = {
        {"none", CameraRot::none},  {"CW90", CameraRot::CW90},   {"CW180", CameraRot::CW180},
        {"CW270", CameraRot::CW270}, {"cw90", CameraRot::none},   {"Cw180", CameraRot::none},
        {" CW90", CameraRot::none},  {"CW270 ", CameraRot::none}, {"CW 90", CameraRot::none},
        {"CW9", CameraRot::none},    {"CW900", CameraRot::none},  {"", CameraRot::none},
        {"90", CameraRot::none},     {"NONE", CameraRot::none},
    };
    // The text is printed in quotes so that a leading or trailing blank can be seen when a case
    // fails.
    for (const auto& c : rot_cases) {
        EXPECT_EQ(CameraRotFromText(c.text), c.rot) << '"' << c.text << '"';
    }

    const struct {
        std::string_view text;
        CameraTrigger trigger;
    } trigger_cases[] = {
        {"none", CameraTrigger::none},      {"rising", CameraTrigger::rising}, {"falling", CameraTrigger::falling},
        {"Rising", CameraTrigger::none},    {"RISING", CameraTrigger::none},   {"rising ", CameraTrigger::none},
        {" falling", CameraTrigger::none},  {"fall", CameraTrigger::none},     {"", CameraTrigger::none},
    };
    for (const auto& c : trigger_cases) {
        EXPECT_EQ(CameraTriggerFromText(c.text), c.trigger) << '"' << c.text << '"';
    }
}

TEST(CameraTypes, ValuesMapToTheirNamesAndOutOfRangeToEmpty)
{
    // The values are plain ints and are cast in the loop, because numbers without an enumerator,
    // such as 6 or -1, must be tried too; they give an empty name instead of an error.
    const struct {
        int value;
        std::string_view name;
    } format_cases[] = {
        {0, "gray"},    {1, "RGB"},     {2, "bayerRG"}, {3, "bayerGB"}, {4, "bayerBG"},
        {5, "bayerGR"}, {6, ""},        {-1, ""},       {127, ""},      {-128, ""},
    };
    for (const auto& c : format_cases) {
        EXPECT_EQ(ImageFormatName(static_cast<ImageFormat>(c.value)), c.name) << c.value;
    }

    // Here 0 has a name of its own, "unknown", so an unset flag can be told from an invalid one:
    // 5, the first number past the end, gives the empty name.
    const struct {
        int value;
        std::string_view name;
    } flag_cases[] = {
        {0, "unknown"}, {1, "empty"}, {2, "entering"}, {3, "filled"}, {4, "exiting"}, {5, ""}, {-1, ""},
    };
    for (const auto& c : flag_cases) {
        EXPECT_EQ(FrameFlagName(static_cast<FrameFlag>(c.value)), c.name) << c.value;
    }
}

} // namespace
} // namespace kz
