/*
 * Runs Res against real files under a development root and an installation root. A typical test
 * writes JSON files, calls LoadConfig to merge them and checks the result with Get, GetOr and Has;
 * Set and SaveConfig are checked by reading the written files back. Res is called without an
 * object, so what it loaded stays in place after a test ends, and a test has to load before it can
 * rely on what it reads. LogCapture counts the messages, so a test can also check that a problem
 * is reported exactly once.
 */
#include "kz/res.h"
#include "kz/testing/test_env.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <thread>
#include <variant>

namespace kz {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kz::testing::LogCapture;

// Creates the parent folders first, because SetUp removes them and an output stream does not
// create folders. Binary mode keeps the bytes as given, which the exact-byte comparisons need, and
// an existing file is replaced.
void Write(const fs::path& file, std::string_view text)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with expected contents fails instead of throwing.
std::string Read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Without a name the path ends in a separator and stands for the config folder itself.
fs::path DevConfig(const std::string& name = {})
{
    return kz::testing::DevRoot() / "res" / "config" / name;
}

fs::path InstallConfig(const std::string& name = {})
{
    return kz::testing::InstallRoot() / "res" / "config" / name;
}

// Every test starts from empty resource folders in both roots.
class ResTest : public ::testing::Test {
protected:
    // Clears only the files: values loaded earlier stay in Res until the next LoadConfig.
    // remove_all accepts a path that does not exist, so this also works on the first run, and a
    // test may call it again to start over.
    void SetUp() override
    {
        for (const fs::path& root : {kz::testing::DevRoot(), kz::testing::InstallRoot()}) {
            fs::remove_all(root / "res");
        }
    }
};

TEST_F(ResTest, FilesMergeInNameOrderDevelopmentRootFirst)
{
    // Expected order: bytes of the names within a root ("10" before "9", upper case before lower case),
    // the development root before the installation root. File k sets "p<k>" to its name and "p<k+1>" to
    // a marker that only the next file overrides, so any file out of place leaves a marker behind.
    const std::vector<fs::path> order = {DevConfig("10 a.json"), DevConfig("9 b.json"), DevConfig("B.json"),
                                         DevConfig("a.JSON"), InstallConfig("00 z.json"),
                                         InstallConfig("50 m.json")};
    // File 0 sets p0 to "10 a.json" and p1 to "out of order"; file 1 then sets p1 to "9 b.json".
    // Were file 1 merged first, p1 would end as "out of order". "a.JSON" is in the list because
    // the extension counts in either case.
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::string name = order[k].filename().string();
        Write(order[k], fmt::format(R"({{"p{}": "{}", "p{}": "out of order", "last": "{}"}})", k, name, k + 1, name));
    }
    // Not configuration files: no ".json" extension, or not a regular file.
    Write(DevConfig(".json"), R"({"ignored": 1})");
    Write(DevConfig("c.txt"), R"({"ignored": 2})");
    Write(DevConfig("d.json.bak"), R"({"ignored": 3})");
    fs::create_directories(DevConfig("e.json"));

    Res::LoadConfig();
    // The last file leaves p6 at "out of order" with no later file to override it, so the loop has
    // to stop at p5.
    for (std::size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(Res::GetOr<std::string>("", fmt::format("/p{}", k)), order[k].filename().string()) << k;
    }
    EXPECT_EQ(Res::GetOr<std::string>("", "/last"), "50 m.json");
    EXPECT_FALSE(Res::Has("/ignored"));
}

// The null removes b.c while b.d is added beside it, "a" survives because the second file does not
// name it, and the array is replaced whole: [1, 2] becomes [3], not a mix of the two.
TEST_F(ResTest, MergePatchNullDeletesAndObjectsMergeMemberByMember)
{
    Write(DevConfig("1.json"), R"({"a": 1, "b": {"c": 2}, "list": [1, 2]})");
    Write(DevConfig("2.json"), R"({"b": {"c": null, "d": 3}, "list": [3]})");
    Res::LoadConfig();
    EXPECT_EQ(Res::Get(""), json::parse(R"({"a": 1, "b": {"d": 3}, "list": [3]})"));
}

TEST_F(ResTest, NoFilesGivesDefaultsAndAnEmptyUserLayer)
{
    Res::LoadConfig();
    // With nothing merged the whole configuration reads as null, yet the user layer is an empty
    // object, so the save below writes "{}" and not "null".
    EXPECT_TRUE(Res::Get("/").is_null());
    EXPECT_EQ(Res::GetOr(7, "/system/poll_slice_ms"), 7);
    EXPECT_FALSE(Res::Has("/system"));
    EXPECT_TRUE(fs::is_directory(DevConfig())) << "the config folders are created";
    Res::SaveConfig();
    EXPECT_EQ(Read(InstallConfig("90 user.json")), "{}");
}

TEST_F(ResTest, SavedUserFileHasExactBytesInBothRoots)
{
    Write(DevConfig("90 user.json"), R"({"from": "dev"})");
    Write(InstallConfig("90 user.json"), R"({"b": {"x": 1, "unit": "\u00b5m"}, "a": [1, 2]})");
    Res::LoadConfig();
    // The installation root's file is the user layer; the development root's is merged but not kept.
    EXPECT_EQ(Res::GetOr<std::string>("", "/from"), "dev");
    Res::SaveConfig();
    const std::string expected = "{\n"
                                 "    \"a\": [\n"
                                 "        1,\n"
                                 "        2\n"
                                 "    ],\n"
                                 "    \"b\": {\n"
                                 "        \"unit\": \"\xc2\xb5m\",\n"
                                 "        \"x\": 1\n"
                                 "    }\n"
                                 "}";
    EXPECT_EQ(Read(InstallConfig("90 user.json")), expected);
    // Both roots receive the same text, so the "from" value that only the development root's file
    // held is gone after the save.
    EXPECT_EQ(Read(DevConfig("90 user.json")), expected);
    EXPECT_FALSE(fs::exists(InstallConfig("90 user.json.tmp")));
}

TEST_F(ResTest, UserLayerIsOnlyTheExactUserFileAndKeepsItsValues)
{
    Write(InstallConfig("90 user.json"), R"({"k": "user", "u": 1})");
    // Differs from the user file only in the case of one letter: it is merged like any other file
    // but must not be taken for the user layer. This needs a file system that tells case apart, or
    // this write would replace the file above.
    Write(InstallConfig("90 User.json"), R"({"other": 1})");
    Write(InstallConfig("95 site.json"), R"({"k": "site"})");
    Res::LoadConfig();
    // A file sorted after the user file wins in the merged configuration, not in the user layer.
    EXPECT_EQ(Res::GetOr<std::string>("", "/k"), "site");
    EXPECT_EQ(Res::GetOr(0, "/other"), 1);
    Res::SaveConfig();
    // Neither "other" nor the "site" value may leak into the saved file, though both are visible
    // in the merged configuration.
    EXPECT_EQ(json::parse(Read(InstallConfig("90 user.json"))), json::parse(R"({"k": "user", "u": 1})"));
}

TEST_F(ResTest, UnreadableFileIsSkippedWithAWarningAndWipesNothing)
{
    // Each text stands in the middle of three files. The "partial" and "comment" rows carry a keep
    // of 99, so a reader that accepted part of the text or skipped comments would show up as a
    // changed value.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"garbage", "not json"},
        {"partial", R"({"keep": 99, "after": )"},
        {"comment", "// note\n{\"keep\": 99}"},
        {"not utf-8", "{\"keep\": \"\xff\xfe\"}"},
        {"null", "null"},
    };
    for (const auto& [what, text] : bad) {
        SCOPED_TRACE(what);
        // The fixture runs SetUp once per test, not per row, so it is called by hand to remove the
        // files of the row before.
        SetUp();
        Write(DevConfig("10 base.json"), R"({"keep": 1, "nested": {"x": 1}})");
        Write(DevConfig("20 bad.json"), text);
        Write(InstallConfig("30 after.json"), R"({"after": 2})");
        LogCapture log;
        Res::LoadConfig();
        if (what == "null") {
            // A readable null is a value and replaces everything before it, as merge patch says.
            EXPECT_FALSE(Res::Has("/keep"));
            // Null parsed correctly, so nothing is logged. The file after it then patches a null,
            // which merge patch treats as an empty object, and so /after is still 2 below.
            EXPECT_EQ(log.CountContaining("failed to read"), 0);
        } else {
            EXPECT_EQ(Res::GetOr(0, "/keep"), 1);
            EXPECT_EQ(Res::GetOr(0, "/nested/x"), 1);
            // The warning names the full path and comes once per load. The values from "10
            // base.json" must be intact, since a skipped file counts as no patch at all.
            EXPECT_EQ(log.Count(spdlog::level::warn, "Res: failed to read " + DevConfig("20 bad.json").string()), 1);
        }
        EXPECT_EQ(Res::GetOr(0, "/after"), 2);
    }
}

TEST_F(ResTest, UnreadableUserFileIsKeptAsideWhenReplaced)
{
    Write(DevConfig("90 user.json"), R"({"dev": 1})");
    Write(InstallConfig("90 user.json"), "{\"broken\": ");
    Res::LoadConfig();
    // The user layer keeps what this load read before: the development root's file.
    Res::Set(2, "/new");
    Res::SaveConfig();
    // The save moves the text it could not parse out of the way instead of destroying it, so a
    // user can still repair a broken file by hand.
    EXPECT_EQ(Read(InstallConfig("90 user.json.bad")), "{\"broken\": ");
    EXPECT_EQ(json::parse(Read(InstallConfig("90 user.json"))), json::parse(R"({"dev": 1, "new": 2})"));
    // The development root's file was readable, so replacing it loses nothing that was not loaded,
    // and no copy is kept.
    EXPECT_FALSE(fs::exists(DevConfig("90 user.json.bad")));

    // Once is enough: the next save replaces the new file.
    Res::Set(3, "/new");
    Res::SaveConfig();
    // A second copy would put the good file from the first save over the broken text, and the only
    // record of it would be lost.
    EXPECT_EQ(Read(InstallConfig("90 user.json.bad")), "{\"broken\": ");
    EXPECT_EQ(json::parse(Read(InstallConfig("90 user.json")))["new"], 3);
}

TEST_F(ResTest, FailedSaveIsAnErrorAndLeavesTheOldFileWhole)
{
    Write(DevConfig("90 user.json"), R"({"old": 1})");
    Write(InstallConfig("90 user.json"), R"({"old": 1})");
    Res::LoadConfig();
    Res::Set(2, "/old");
    // The development root's temporary file cannot be created; the installation root's file cannot be
    // replaced (a folder now stands where it was).
    fs::create_directories(DevConfig("90 user.json.tmp"));
    fs::remove(InstallConfig("90 user.json"));
    // The subfolder makes the folder non-empty, so a file cannot be renamed over it.
    fs::create_directories(InstallConfig("90 user.json") / "sub");

    LogCapture log;
    Res::SaveConfig();
    // The new text goes to the temporary file first, so a failure there leaves the old file with
    // its old bytes.
    EXPECT_EQ(Read(DevConfig("90 user.json")), R"({"old": 1})");
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "Res: failed to open " + DevConfig("90 user.json.tmp").string() + " for writing"),
              1);
    EXPECT_EQ(log.CountContaining("Res: failed to save user config to " + InstallConfig("90 user.json").string()),
              1);
    EXPECT_EQ(log.CountContaining("Res: saved user config"), 0);
    // The temporary file of the installation root was written before the replacement failed, and
    // it has to be removed again.
    EXPECT_FALSE(fs::exists(InstallConfig("90 user.json.tmp")));

    // A user layer that cannot be written as UTF-8 is an error for every root and touches no file.
    fs::remove_all(InstallConfig("90 user.json"));
    fs::remove_all(DevConfig("90 user.json.tmp"));
    // Set accepts the invalid byte; the failure comes when the layer is turned into text, before a
    // file is opened.
    Res::Set(std::string("\xff"), "/bad");
    Res::SaveConfig();
    EXPECT_EQ(Read(DevConfig("90 user.json")), R"({"old": 1})");
    EXPECT_FALSE(fs::exists(InstallConfig("90 user.json")));
    // The same capture spans both saves: one message from the first, for the installation root,
    // and two from the second, one for each root.
    EXPECT_EQ(log.CountContaining("Res: failed to save user config to"), 3);
}

TEST_F(ResTest, PointersAreNormalisedForReadsButNotForHas)
{
    Write(DevConfig("1.json"), R"({"device": {"auto_focus": {"focus_offset": 1.5}, "cameras": {"main": {"w": 640}}},
                                   "list": [10, 20]})");
    Res::LoadConfig();
    // Reads add a missing leading slash and drop a trailing one, so "/" means the whole document
    // here and not a member with an empty name.
    EXPECT_EQ(Res::Get(""), Res::Get("/"));
    EXPECT_TRUE(Res::Get("").contains("device"));
    EXPECT_EQ(Res::GetOr(0.0, "device/auto_focus/focus_offset"), 1.5);
    EXPECT_EQ(Res::GetOr(0.0, "/device/auto_focus/focus_offset/"), 1.5);
    EXPECT_EQ(Res::Get("device/cameras/main/"), json::parse(R"({"w": 640})"));
    // Has takes the pointer as written, and a non-empty JSON pointer must start with a slash.
    EXPECT_THROW(Res::Has("device/auto_focus/focus_offset"), json::parse_error);
    EXPECT_TRUE(Res::Has("/device/auto_focus/focus_offset"));
    EXPECT_FALSE(Res::Has("/device/auto_focus/missing"));
    EXPECT_TRUE(Res::Has(""));
    // In a JSON pointer only ~0 and ~1 are valid escapes. A malformed pointer throws even from
    // Get, unlike a well-formed one that leads nowhere.
    EXPECT_THROW(Res::Get("/device/a~2b"), json::parse_error);

    // These cover one past the end, the "-" position after the last element, an index that is no
    // number, one too large for an integer, a step into a number and a missing member. All of them
    // read as null instead of throwing.
    for (const char* unresolved : {"/list/2", "/list/-", "/list/x", "/list/99999999999999999999999", "/list/0/x",
                                   "/device/cameras/other"}) {
        EXPECT_TRUE(Res::Get(unresolved).is_null()) << unresolved;
        EXPECT_FALSE(Res::Has(unresolved)) << unresolved;
    }
    EXPECT_EQ(Res::Get("/list/1"), 20);

    // Format-string forms.
    const std::string camera = "main";
    EXPECT_EQ(Res::Get("/device/cameras/{}/w", camera), 640);
    EXPECT_EQ(Res::GetOr(0, "/device/cameras/{}/w", camera), 640);
    EXPECT_EQ(Res::GetOr<std::string>("none", "/device/cameras/{}/rot", camera), "none");
    EXPECT_TRUE(Res::Has("/device/cameras/{}", camera));
    EXPECT_FALSE(Res::Has("/device/cameras/{}", "other"));
}

TEST_F(ResTest, GetOrConvertsByTheTable)
{
    Write(DevConfig("1.json"), R"({"i": 5, "neg": -3, "u": 4294967301, "f": 2.7, "nf": -2.7, "t": true, "s": "5",
                                   "es": "", "eo": {}, "ea": [], "n": null, "big": 1e20, "nbig": -1e20})");
    Res::LoadConfig();

    // Marks a row whose read must throw, with the part of the message to look for. The comparison
    // is needed because comparing two variants requires it of every alternative.
    struct TypeError {
        std::string text;
        bool operator==(const TypeError&) const = default;
    };
    using Expect = std::variant<int, std::uint64_t, double, std::string, TypeError>;
    // The alternative held by def chooses the type that GetOr is called with, so one pointer can
    // appear once per type.
    struct Row {
        std::string ptr;
        Expect expect;
        Expect def;
    };
    const TypeError number{"type must be number, but is "};
    const TypeError string{"type must be string, but is "};
    constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    // Null, missing values and empty objects or arrays give the default, while other mismatches
    // throw. For int, 4294967301 is 2^32 + 5 and keeps 5, and 2.7 is cut to 2. For the unsigned
    // type, -3 wraps to 2^64 - 3, which is u64max - 2, but the fraction -2.7 is clamped to 0. A
    // true reads as 1 for int only.
    const std::vector<Row> rows = {
        {"/i", 5, -1},
        {"/neg", -3, -1},
        {"/u", 5, -1}, // low 32 bits
        {"/f", 2, -1},
        {"/nf", -2, -1},
        {"/t", 1, -1},
        {"/s", number, -1},
        {"/es", number, -1},
        {"/eo", -1, -1},
        {"/ea", -1, -1},
        {"/n", -1, -1},
        {"/missing", -1, -1},
        {"/big", std::numeric_limits<int>::max(), -1},
        {"/nbig", std::numeric_limits<int>::min(), -1},
        {"/i", std::uint64_t{5}, std::uint64_t{9}},
        {"/neg", u64max - 2, std::uint64_t{9}}, // two's complement
        {"/u", std::uint64_t{4294967301}, std::uint64_t{9}},
        {"/f", std::uint64_t{2}, std::uint64_t{9}},
        {"/nf", std::uint64_t{0}, std::uint64_t{9}},
        {"/big", u64max, std::uint64_t{9}},
        {"/t", number, std::uint64_t{9}},
        {"/eo", std::uint64_t{9}, std::uint64_t{9}},
        {"/i", 5.0, 0.5},
        {"/neg", -3.0, 0.5},
        {"/f", 2.7, 0.5},
        {"/t", number, 0.5},
        {"/s", number, 0.5},
        {"/n", 0.5, 0.5},
        {"/s", std::string("5"), std::string("d")},
        {"/es", std::string(""), std::string("d")},
        {"/i", string, std::string("d")},
        {"/t", string, std::string("d")},
        {"/eo", std::string("d"), std::string("d")},
        {"/missing", std::string("d"), std::string("d")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ptr + " as type " + std::to_string(row.def.index()));
        LogCapture log;
        std::function<Expect()> read = [&]() -> Expect {
            // The explicit return type lets every branch yield an Expect. No row has a TypeError
            // as its default; that branch is there because visit must compile for each
            // alternative.
            return std::visit([&](const auto& def) -> Expect {
                using T = std::decay_t<decltype(def)>;
                if constexpr (std::is_same_v<T, TypeError>) {
                    return def;
                } else {
                    return Res::GetOr<T>(def, row.ptr);
                }
            }, row.def);
        };
        if (const auto* error = std::get_if<TypeError>(&row.expect)) {
            try {
                read();
                ADD_FAILURE() << "expected a type error";
            } catch (const json::type_error& e) {
                EXPECT_EQ(e.id, 302);
                EXPECT_NE(std::string(e.what()).find(error->text), std::string::npos) << e.what();
            }
            // The caller gets the exception and the log gets one line with the pointer, so a bad
            // value can be found even if the exception is caught.
            EXPECT_EQ(log.CountContaining("Res: wrong type at " + row.ptr), 1);
        } else {
            EXPECT_EQ(read(), row.expect);
            // Index 1 is the unsigned type. Only clamped fractions are reported: -2.7 read as int
            // is cut to -2 in silence, and so are the wrapped integers in /u and /neg.
            const bool saturated = row.ptr == "/big" || row.ptr == "/nbig" ||
                                   (row.ptr == "/nf" && row.def.index() == 1);
            EXPECT_EQ(log.CountContaining("out of range"), saturated ? 1 : 0);
        }
    }
}

TEST_F(ResTest, SetWritesBothLayersCreatingParents)
{
    Res::LoadConfig();
    Res::Set(1.0, "/a/b/c");
    // Index 2 in a list that does not exist yet fills places 0 and 1 with null. The "-" below
    // appends, and the trailing slash of "/obj/" is dropped.
    Res::Set(std::string("x"), "list/2");
    Res::Set(true, "/flags/-");
    Res::Set(json{{"k", 1}}, "/obj/");
    const json expected = json::parse(R"({"a": {"b": {"c": 1.0}}, "list": [null, null, "x"], "flags": [true],
                                          "obj": {"k": 1}})");
    EXPECT_EQ(Res::Get(""), expected);
    Res::SaveConfig();
    EXPECT_EQ(json::parse(Read(InstallConfig("90 user.json"))), expected);
}

TEST_F(ResTest, SetThroughAScalarIsLoggedAndChangesNeitherLayer)
{
    Write(DevConfig("90 user.json"), R"({"a": 5})");
    Res::LoadConfig();
    LogCapture log;
    // /a holds the number 5, which cannot have members. The second pointer has an invalid escape;
    // Set logs it where Get would throw.
    Res::Set(1, "/a/b");
    Res::Set(1, "/x~2");
    EXPECT_EQ(log.CountContaining("Res: failed to set /a/b - "), 1);
    EXPECT_EQ(log.CountContaining("Res: failed to set /x~2 - "), 1);
    EXPECT_EQ(Res::Get(""), json::parse(R"({"a": 5})"));
    Res::SaveConfig();
    EXPECT_EQ(json::parse(Read(DevConfig("90 user.json"))), json::parse(R"({"a": 5})"));
}

TEST_F(ResTest, ReloadDropsUnsavedValues)
{
    Write(DevConfig("1.json"), R"({"v": 1})");
    Res::LoadConfig();
    Res::Set(2, "/v");
    EXPECT_EQ(Res::GetOr(0, "/v"), 2);
    // Set changes memory only, so a reload from the files brings back 1. After the save below, 3
    // survives because "90 user.json" sorts after "1.json".
    Res::LoadConfig();
    EXPECT_EQ(Res::GetOr(0, "/v"), 1);
    Res::Set(3, "/v");
    Res::SaveConfig();
    Res::LoadConfig();
    EXPECT_EQ(Res::GetOr(0, "/v"), 3);
}

TEST_F(ResTest, ReadsDuringReloadsAndWritesSeeWholeValues)
{
    Write(DevConfig("1.json"), R"({"v": {"n": 1}})");
    Res::LoadConfig();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                // The two reads are separate calls and a write may fall between them, so n and v
                // are checked each on its own and not against each other. A result of 0, the
                // default, would mean that a reader saw a half-loaded configuration.
                const int n = Res::GetOr(0, "/v/n");
                const json v = Res::Get("/v");
                if ((n != 1 && n != 2) || (v != json{{"n", 1}} && v != json{{"n", 2}})) {
                    ++bad;
                }
            }
        });
    }
    // Each round moves the value from 1 to 2 and back to 1, because the set value is never saved.
    for (int i = 0; i < 200; ++i) {
        Res::Set(2, "/v/n");
        Res::LoadConfig();
    }
    stop = true;
    // The threads use stop and bad by reference, so they must end before the result is read and
    // the locals go away.
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad, 0);
}

TEST_F(ResTest, IconsByStemInstallationRootWins)
{
    const fs::path dev = kz::testing::DevRoot() / "res" / "icons";
    const fs::path install = kz::testing::InstallRoot() / "res" / "icons";
    Write(dev / "start.PNG", "png");
    Write(dev / "both.png", "png");
    Write(dev / "notes.txt", "text");
    Write(install / "both.svg", "svg");
    Write(install / "stop.Jpeg", "jpeg");
    LogCapture log;
    Res::LoadIcons();
    // The three are start, both and stop: "both" counts once although each root has one, and
    // notes.txt is not an image. Extensions match in any case, stems only as written.
    EXPECT_EQ(log.Count(spdlog::level::info, "Res: loaded 3 icons"), 1);
    EXPECT_EQ(Res::GetIcon("start"), dev / "start.PNG");
    EXPECT_EQ(Res::GetIcon("stop"), install / "stop.Jpeg");
    EXPECT_EQ(Res::GetIcon("both"), install / "both.svg");
    EXPECT_TRUE(Res::HasIcon("start"));
    EXPECT_FALSE(Res::HasIcon("Start"));
    EXPECT_FALSE(Res::HasIcon("notes"));
    // Unknown names give the development root's default icon, whether or not that file exists.
    EXPECT_EQ(Res::GetIcon("notes"), dev / "unknown.png");
    EXPECT_EQ(log.Count(spdlog::level::debug, "Res: icon 'notes' not found, using default"), 1);
    EXPECT_FALSE(fs::exists(dev / "unknown.png"));
}

TEST_F(ResTest, ShippedConfigurationGivesTheDocumentedDefaults)
{
    const fs::path shipped = fs::path(KZ_SOURCE_DIR) / "res" / "config";
    ASSERT_TRUE(fs::is_directory(shipped)) << shipped;
    for (const fs::directory_entry& entry : fs::directory_iterator(shipped)) {
        if (entry.path().extension() == ".json") {
            // copy_file does not create folders, and SetUp has removed this one. Copying keeps the
            // test on its own roots, away from the source tree.
            fs::create_directories(DevConfig());
            fs::copy_file(entry.path(), DevConfig(entry.path().filename().string()));
        }
    }
    LogCapture log;
    Res::LoadConfig();
    EXPECT_EQ(log.CountContaining("failed to read"), 0);
    // The defaults passed here differ from the expected values, so a key missing from the shipped
    // files fails the test.
    EXPECT_EQ(Res::GetOr(0, "/system/poll_interval_ms"), 10);
    EXPECT_EQ(Res::GetOr(0, "/system/poll_slice_ms"), 2);
    // The pool size follows the machine unless a layer sets it.
    EXPECT_EQ(Res::GetOr<std::uint64_t>(7, "/system/num_threads"), 7u);
    // GetIcon falls back to this name without checking that it exists, so the shipped resources
    // have to contain it.
    EXPECT_TRUE(fs::is_regular_file(shipped / ".." / "icons" / "unknown.png"));
}

} // namespace
} // namespace kz
