/*
 * Checks how style JSON becomes a StyleMap and how a selector picks one final Style from it. The
 * word test calls the two mask parsers directly; the sheet tests go through ParseStyles and then
 * compare stored entries or pass the map to ResolveStyle. A field that was not given keeps a
 * marker value, such as -1 for min_w and prop or an empty optional for the colours, and overlaying
 * relies on it to tell an absent value from a real one.
 */
#include "kz/style.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kz {
namespace {

using json = nlohmann::json;

// Stand-ins for the toolkit's colour and font parsers: everything but "bad" reads.
bool Readable(const std::string& text)
{
    return text != "bad";
}

// One function serves as both the colour and the font check, so "bad" is refused in either place.
StyleMap Parse(const char* text)
{
    return ParseStyles(json::parse(text), Readable, Readable);
}

TEST(StyleWords, SplitAtSpacesOnlyAndCaseInsensitive)
{
    struct Row {
        const char* words;
        int border;
        int align;
    };
    // Both parsers get the same words and skip those they do not know. Border bits add up: left 16
    // and right 32 make 48, and "all" is 240. For alignment "center" equals "hcenter vcenter",
    // 2304, and with expand, 8192, gives 10496. Commas and tabs do not separate, so "left,right"
    // is one unknown word.
    const Row rows[] = {
        {"left  RIGHT ", 48, 512},
        {" Left", 16, 0},
        {"left,right", 0, 0},
        {"left\tright", 0, 0},
        {"", 0, 0},
        {"all bottom", 240, 1024},
        {"top bogus", 64, 0},
        {"center expand", 0, 10496},
        {"hcenter vcenter", 0, 2304},
        {"EXPAND bottom right", 128 | 32, 8192 | 1024 | 512},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ParseBorderMask(row.words), row.border) << '"' << row.words << '"';
        EXPECT_EQ(ParseAlign(row.words), row.align) << '"' << row.words << '"';
    }
}

TEST(StyleSheet, AcceptedFormsSetFieldsOthersAreIgnored)
{
    struct Row {
        const char* style;
        Style expected;
    };
    // All other fields keep their defaults, so comparing whole styles also shows that nothing else
    // was touched.
    const auto with = [](auto field, auto value) {
        Style s;
        s.*field = value;
        return s;
    };
    // Integers keep their low 32 bits: 4294967396 is 2^32 + 100 and gives 100, and 4294967295
    // becomes -1. Fractions, booleans and numbers in quotes are ignored, not converted.
    const std::vector<Row> rows = {
        {R"({"min_w": 100})", with(&Style::min_w, 100)},
        {R"({"min_w": 10.5})", Style{}},
        {R"({"min_h": -5})", with(&Style::min_h, -5)},
        {R"({"max_w": 4294967396})", with(&Style::max_w, 100)}, // low 32 bits
        {R"({"max_h": 4294967295})", with(&Style::max_h, -1)},
        {R"({"prop": true})", Style{}},
        {R"({"border": "4"})", Style{}},
        {R"({"w": 30, "h": 0})", [&] { Style s = with(&Style::w, 30); s.h = 0; return s; }()},
        {R"({"border_mask": ["left", "right"]})", Style{}},
        {R"({"border_mask": "left  right"})", with(&Style::border_mask, 48)},
        {R"({"align": "center expand"})", with(&Style::align, 10496)},
        {R"({"fg": "red", "bg": "#102030"})",
         [&] { Style s = with(&Style::fg, std::optional<std::string>("red")); s.bg = "#102030"; return s; }()},
        {R"({"fg": "bad", "bg": 12, "font": "bad"})", Style{}},
        {R"({"font": "DejaVu Sans Bold 12"})", with(&Style::font, std::optional<std::string>("DejaVu Sans Bold 12"))},
        {R"({"colour": "red", "margin": 3})", Style{}},
    };
    for (const Row& row : rows) {
        const StyleMap map = ParseStyles(json{{"#x", json::parse(row.style)}}, Readable, Readable);
        // A style with no accepted field still gets its entry, holding a default Style.
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.at("#x"), row.expected) << row.style;
    }
}

TEST(StyleSheet, NamesAreLowerCasedAndShapesIterateAsTheLibraryDoes)
{
    // JSON keys iterate in byte order, so "#A" comes before "#a". Both become "#a" and the second
    // overwrites the first.
    const StyleMap map = Parse(R"({"#Info_Text": {"prop": 1}, "#A": {"prop": 2}, "#a": {"prop": 3}})");
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(ResolveStyle(map, {"#info_text", {}}).prop, 1);
    EXPECT_EQ(ResolveStyle(map, {"#Info_Text", {}}).prop, -1) << "selectors in code are taken as written";
    EXPECT_EQ(map.at("#a").prop, 3) << "the later name in key order wins";

    EXPECT_TRUE(Parse("null").empty());
    // Array elements are stored under their index as text, and a lone scalar under the empty name.
    const StyleMap array = Parse(R"([{"prop": 1}, {"prop": 2}])");
    EXPECT_EQ(array.at("0").prop, 1);
    EXPECT_EQ(array.at("1").prop, 2);
    const StyleMap scalar = Parse("5");
    ASSERT_EQ(scalar.size(), 1u);
    EXPECT_EQ(scalar.at(""), Style{});
}

TEST(StyleSheet, ResolutionOverlaysClassesThenId)
{
    const StyleMap map = Parse(R"({
        ".a": {"fg": "red", "border_mask": "all", "min_w": 10, "prop": 2},
        ".b": {"bg": "blue"},
        ".c": {"fg": "green", "align": "expand", "prop": -1},
        "#id": {"min_w": -5, "prop": 0, "border_mask": "left"}
    })");
    struct Row {
        StyleSelector selector;
        std::optional<std::string> fg;
        std::optional<std::string> bg;
        int min_w;
        int prop;
        int border_mask;
        int align;
    };
    // Every layer replaces border_mask and align, even when it does not mention them. With .a then
    // .c, "all" drops to 0, align becomes 8192, and the prop of -1 leaves 2 in place. With #id
    // over .a, min_w -5 is passed over but prop 0 counts, since only negative numbers mean "not
    // given".
    const std::vector<Row> rows = {
        // The second class gives only bg: fg stays, border_mask becomes 0.
        {{"", {".a", ".b"}}, "red", "blue", 10, 2, 0, 0},
        // An id without a stored style keeps colours and numbers but clears border_mask and align.
        {{"#none", {".c", ".a"}}, "red", std::nullopt, 10, 2, 0, 0},
        // Empty class names are skipped; a negative number does not override.
        {{"", {".a", ""}}, "red", std::nullopt, 10, 2, 240, 0},
        {{"", {".a", ".c"}}, "green", std::nullopt, 10, 2, 0, 8192},
        {{"#id", {".a"}}, "red", std::nullopt, 10, 0, 16, 0},
        {{"", {}}, std::nullopt, std::nullopt, -1, -1, 0, 0},
    };
    for (const Row& row : rows) {
        const Style s = ResolveStyle(map, row.selector);
        SCOPED_TRACE(row.selector.id);
        EXPECT_EQ(s.fg, row.fg);
        EXPECT_EQ(s.bg, row.bg);
        EXPECT_EQ(s.min_w, row.min_w);
        EXPECT_EQ(s.prop, row.prop);
        EXPECT_EQ(s.border_mask, row.border_mask);
        EXPECT_EQ(s.align, row.align);
    }
}

TEST(StyleSheet, BaseSelectorsAreTheBaseClass)
{
    EXPECT_TRUE(BaseStyleSelectors().id.empty());
    EXPECT_EQ(BaseStyleSelectors().classes, std::vector<std::string>{".base"});
    // Each call returns a reference to the same object, not a fresh copy.
    EXPECT_EQ(&BaseStyleSelectors(), &BaseStyleSelectors());
}

} // namespace
} // namespace kz
