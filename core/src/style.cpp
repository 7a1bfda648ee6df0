/*
 * Turns a JSON collection of named styles into a map, and merges entries of that map into one
 * effective style. ParseStyles reads each entry field by field, passes over values of the wrong
 * type or refused by the caller's check, and stores the result under its lower-cased name.
 * ResolveStyle starts from a default Style and lays the selector's classes over it in order, then
 * the id, so later names win. Its lookup is exact, so a selector name containing capitals finds no
 * entry.
 */
#include "kz/style.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

namespace kz {
namespace {

using json = nlohmann::json;
constexpr std::array<std::pair<std::string_view, int>, 5> kBorderWords{{
    {"all", style_flags::all},
    {"left", style_flags::left},
    {"right", style_flags::right},
    {"top", style_flags::top},
    {"bottom", style_flags::bottom},
}};

// Zero entries add no bits: "left bottom" gives just align_bottom, and "left" alone gives 0, the
// same as an unknown word.
constexpr std::array<std::pair<std::string_view, int>, 8> kAlignWords{{
    {"expand", style_flags::expand},
    {"center", style_flags::align_center},
    {"hcenter", style_flags::align_center_horizontal},
    {"vcenter", style_flags::align_center_vertical},
    {"left", 0},
    {"right", style_flags::align_right},
    {"top", 0},
    {"bottom", style_flags::align_bottom},
}};

std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        // std::tolower is undefined for negative arguments other than EOF, and a plain char may be
        // negative for non-ASCII bytes.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

// Splits at spaces only (empty pieces dropped) and ORs the flags of the words found in the table.
template <typename Table>
int ParseWords(std::string_view text, const Table& table)
{
    int flags = 0;
    while (!text.empty()) {
        const std::size_t end = text.find(' ');
        const std::string word = Lower(text.substr(0, end));
        for (const auto& [name, value] : table) {
            if (word == name) {
                flags |= value;
            }
        }
        // With "Left  TOP" the pieces are "left", an empty one that matches no table name, and
        // "top". Without a further space, the view becomes empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return flags;
}

// The result points into style, so it is valid only while that JSON value lives unchanged. A
// non-object gives null, just like a missing key.
const json* Member(const json& style, const char* key)
{
    if (!style.is_object()) {
        return nullptr;
    }
    const auto it = style.find(key);
    return it == style.end() ? nullptr : &*it;
}

void ReadText(const json& style, const char* key, const StyleTextCheck& check, std::optional<std::string>& field)
{
    const json* value = Member(style, key);
    if (value && value->is_string() && check(value->get_ref<const std::string&>())) {
        field = value->get<std::string>();
    }
}

// 4294967297 is stored as 1 and 4294967295 as -1, which Overlay then treats as not set. A fraction
// such as 10.5 is not an integer and leaves the field alone.
void ReadNumber(const json& style, const char* key, int& field)
{
    const json* value = Member(style, key);
    if (value && value->is_number_integer()) {
        // Low 32 bits of any integer.
        field = static_cast<std::int32_t>(static_cast<std::uint32_t>(value->get<std::uint64_t>()));
    }
}

template <typename Table>
void ReadWords(const json& style, const char* key, const Table& table, int& field)
{
    const json* value = Member(style, key);
    if (value && value->is_string()) {
        // Assigns rather than adds: a string without any known word sets the field to 0, while a
        // missing key keeps the default.
        field = ParseWords(value->get_ref<const std::string&>(), table);
    }
}

// Empty texts and negative numbers count as not set and let the earlier value through. The mask
// and alignment have no such marker, so the last style laid over decides them even if it never
// mentioned them.
void Overlay(Style& result, const Style& style)
{
    for (auto field : {&Style::bg, &Style::fg, &Style::font}) {
        if (style.*field) {
            result.*field = style.*field;
        }
    }
    for (auto field : {&Style::min_w, &Style::min_h, &Style::max_w, &Style::max_h, &Style::w, &Style::h,
                       &Style::prop, &Style::border}) {
        if (style.*field >= 0) {
            result.*field = style.*field;
        }
    }
    result.border_mask = style.border_mask;
    result.align = style.align;
}

void OverlayNamed(Style& result, const StyleMap& styles, const std::string& name)
{
    const auto it = styles.find(name);
    // An unknown name still overlays a default Style, which resets border_mask and align to their
    // defaults and keeps earlier texts and sizes.
    Overlay(result, it == styles.end() ? Style{} : it->second);
}

} // namespace

const StyleSelector& BaseStyleSelectors()
{
    static const StyleSelector base{{}, {".base"}};
    return base;
}

int ParseBorderMask(std::string_view words)
{
    return ParseWords(words, kBorderWords);
}

int ParseAlign(std::string_view words)
{
    return ParseWords(words, kAlignWords);
}

StyleMap ParseStyles(const json& styles, const StyleTextCheck& is_colour, const StyleTextCheck& is_font)
{
    StyleMap map;
    for (const auto& item : styles.items()) {
        const json& value = item.value();
        Style style;
        ReadText(value, "fg", is_colour, style.fg);
        ReadText(value, "bg", is_colour, style.bg);
        ReadText(value, "font", is_font, style.font);
        ReadNumber(value, "min_w", style.min_w);
        ReadNumber(value, "min_h", style.min_h);
        ReadNumber(value, "max_w", style.max_w);
        ReadNumber(value, "max_h", style.max_h);
        ReadNumber(value, "w", style.w);
        ReadNumber(value, "h", style.h);
        ReadNumber(value, "prop", style.prop);
        ReadNumber(value, "border", style.border);
        ReadWords(value, "border_mask", kBorderWords, style.border_mask);
        ReadWords(value, "align", kAlignWords, style.align);
        // Of two names that differ only in case, the later one in key order wins.
        map[Lower(item.key())] = std::move(style);
    }
    return map;
}

Style ResolveStyle(const StyleMap& styles, const StyleSelector& selector)
{
    Style result;
    for (const std::string& name : selector.classes) {
        if (!name.empty()) {
            OverlayNamed(result, styles, name);
        }
    }
    if (!selector.id.empty()) {
        OverlayNamed(result, styles, selector.id);
    }
    return result;
}

} // namespace kz
