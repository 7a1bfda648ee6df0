#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kz {

// The selectors of one styled sizer item: its id ("#name", empty for none) and its classes (".name", in
// order; empty ones are skipped). Names are used exactly as written, so they must be lower case to match.
struct StyleSelector {
    std::string id;
    std::vector<std::string> classes;
};
using StyleSpec = StyleSelector;

// The selector with the single class ".base" that most items carry.
const StyleSelector& BaseStyleSelectors();

// One style as the style sheet gives it. Colours and font keep their text (checked when read); a negative
// number means "not set"; border_mask and align are sizer flags (0 when not given).
struct Style {
    std::optional<std::string> bg;
    std::optional<std::string> fg;
    std::optional<std::string> font;
    int min_w = -1;
    int min_h = -1;
    int max_w = -1;
    int max_h = -1;
    int w = -1;
    int h = -1;
    int prop = -1;
    int border = -1;
    int border_mask = 0;
    int align = 0;

    bool operator==(const Style&) const = default;
};

// Styles by lower-cased selector name.
using StyleMap = std::unordered_map<std::string, Style>;

// Tells whether a colour or font text is one the toolkit reads.
using StyleTextCheck = std::function<bool(const std::string&)>;

// Sizer flag values of the border and alignment words (those of the window toolkit).
namespace style_flags {
inline constexpr int left = 0x0010;
inline constexpr int right = 0x0020;
inline constexpr int top = 0x0040;
inline constexpr int bottom = 0x0080;
inline constexpr int all = left | right | top | bottom;
inline constexpr int expand = 0x2000;
inline constexpr int align_right = 0x0200;
inline constexpr int align_bottom = 0x0400;
inline constexpr int align_center_horizontal = 0x0100;
inline constexpr int align_center_vertical = 0x0800;
inline constexpr int align_center = align_center_horizontal | align_center_vertical;
} // namespace style_flags

// The OR of the flags of the space-separated words ("all", "left", "right", "top", "bottom"), compared
// case-insensitively; unknown words add nothing.
int ParseBorderMask(std::string_view words);
// The same for "expand", "center", "hcenter", "vcenter", "left", "right", "top", "bottom".
int ParseAlign(std::string_view words);

// Builds the style map from the value of the "styles" key. Keys of another form than the accepted one,
// and colours or fonts that the checks refuse, leave their field unset.
StyleMap ParseStyles(const nlohmann::json& styles, const StyleTextCheck& is_colour, const StyleTextCheck& is_font);

// Overlays the styles of the classes in order, then the id's. Colours, font and numbers come from the
// last selector that gives them; border_mask and align from the last selector applied.
Style ResolveStyle(const StyleMap& styles, const StyleSelector& selector);

} // namespace kz
