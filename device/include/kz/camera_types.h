#pragma once

// Small value types that go with frames and cameras, and their name tables.

#include <array>
#include <cstdint>
#include <string_view>

namespace kz {

// The pixel layout of a frame or patch image. A Bayer name lists the colours of the 2x2 cell at the
// top-left corner of the image, row by row (bayerRG: red, green / green, blue).
enum class ImageFormat : std::int8_t {
    gray = 0,    // 8-bit monochrome
    RGB = 1,     // three 8-bit channels
    bayerRG = 2, // 8-bit Bayer mosaic
    bayerGB = 3,
    bayerBG = 4,
    bayerGR = 5,
};

// The fill state of the flow channel seen in a frame.
enum class FrameFlag : std::int8_t {
    unknown = 0,  // not yet decided: every frame before the fill check
    empty = 1,    // both bands score above the threshold
    entering = 2, // only the top band does
    filled = 3,   // neither band does
    exiting = 4,  // only the bottom band does
};

// The clockwise rotation applied to every camera image before it is stored in the frame.
enum class CameraRot : std::uint8_t {
    none = 0,
    CW90 = 1,  // transpose, then mirror left to right
    CW180 = 2, // mirror both axes
    CW270 = 3, // transpose, then mirror top to bottom
};

// How the camera starts an exposure. A camera treats any value other than rising and falling as none.
enum class CameraTrigger : std::int32_t {
    none = 0,    // free run: the camera's trigger is switched off
    rising = 1,  // hardware trigger on the rising edge
    falling = 2, // hardware trigger on the falling edge
};

// The gains of the three colour channels of a colour camera.
struct CameraRgbGain {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
};

static_assert(sizeof(ImageFormat) == 1 && sizeof(FrameFlag) == 1 && sizeof(CameraRot) == 1);

// Names in value order. The format names are what recordings store as an image's "format"; the flag names
// are those of the recordings' flag enumeration and of the camera view.
inline constexpr std::array<std::string_view, 6> kImageFormatNames{"gray",    "RGB",     "bayerRG",
                                                                  "bayerGB", "bayerBG", "bayerGR"};
inline constexpr std::array<std::string_view, 5> kFrameFlagNames{"unknown", "empty", "entering", "filled",
                                                                "exiting"};

// Configuration texts in value order ("rot" and "trigger" of a camera's configuration).
inline constexpr std::array<std::string_view, 4> kCameraRotTexts{"none", "CW90", "CW180", "CW270"};
inline constexpr std::array<std::string_view, 3> kCameraTriggerTexts{"none", "rising", "falling"};

// The name of a value; the empty text for a value outside the table.
std::string_view ImageFormatName(ImageFormat format);
std::string_view FrameFlagName(FrameFlag flag);

// The value whose configuration text equals text exactly (case and blanks count); none for any other text.
CameraRot CameraRotFromText(std::string_view text);
CameraTrigger CameraTriggerFromText(std::string_view text);

} // namespace kz
