/*
 * Converts camera enums to names and texts to enums by table position, so each table must list its
 * entries in the order of the enum's numeric values.
 */
#include "kz/camera_types.h"

#include <algorithm>
#include <cstddef>

namespace kz {
namespace {

template <typename Enum, std::size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, Enum value)
{
    const auto index = static_cast<long long>(value);
    // The signed index lets a negative value fail the range check too; either way out gives an
    // empty view.
    return index >= 0 && index < static_cast<long long>(N) ? names[static_cast<std::size_t>(index)]
                                                          : std::string_view{};
}

template <typename Enum, std::size_t N>
Enum FromText(const std::array<std::string_view, N>& texts, std::string_view text)
{
    const auto it = std::find(texts.begin(), texts.end(), text);
    // Unknown text gives value 0, as a match on the first entry does; a match at index 2 gives 2.
    return it == texts.end() ? Enum{} : static_cast<Enum>(it - texts.begin());
}

} // namespace

std::string_view ImageFormatName(ImageFormat format)
{
    return NameOf(kImageFormatNames, format);
}

std::string_view FrameFlagName(FrameFlag flag)
{
    return NameOf(kFrameFlagNames, flag);
}

CameraRot CameraRotFromText(std::string_view text)
{
    return FromText<CameraRot>(kCameraRotTexts, text);
}

CameraTrigger CameraTriggerFromText(std::string_view text)
{
    return FromText<CameraTrigger>(kCameraTriggerTexts, text);
}

} // namespace kz
