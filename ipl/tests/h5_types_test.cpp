// One file with every element type of a recording and every attribute form, checked with tools we did
// not write: h5dump shows the stored types and layouts, h5py reads the values back.
#include "h5_test_util.h"
#include "kz/h5_dataset.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"

#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>

namespace kz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Has to be called from within an item on the HDF5 thread, as the suite's set-up does. The dataset
// is extended first, so that the rows exist when they are written from row 0 on. Closing it here
// lets the same name be opened again later in that item.
template <class T>
void WriteColumn(const std::shared_ptr<H5File>& file, const std::string& name, std::initializer_list<T> rows)
{
    H5Dataset dataset;
    dataset.OpenOrCreate(file, name, 4, &H5Type<T>::Get);
    dataset.Extend(rows.size());
    dataset.Write(0, rows.begin(), rows.size());
    dataset.Close();
}

// Writes one file for the whole suite; the tests only read it, each with a different outside tool,
// and so do not depend on their order.
class H5TypesTest : public ::testing::Test {
protected:
    // Runs once before the first test. The only reference to the file made here is a local one, so
    // it is let go on return, before h5dump or h5py gets the path.
    static void SetUpTestSuite()
    {
        path_ = testing::TestDir() / "all_types.h5";
        const auto file = H5File::Open(path_);
        H5Call([&] {
            // The integer columns hold the limits of their types, so that a wrong width or sign
            // shows up: 255 stored as a signed byte would come back as -1, and -128 as an unsigned
            // one would be 128.
            WriteColumn<int8_t>(file, "/types/int8", {-128, 0, 127});
            // The NUL at the end is a row like the others; a column treated as text would lose it.
            WriteColumn<char>(file, "/types/char", {'k', 'z', '\0'});
            WriteColumn<uint8_t>(file, "/types/uint8", {0, 1, 255});
            WriteColumn<int16_t>(file, "/types/int16", {-32768, 32767});
            WriteColumn<uint16_t>(file, "/types/uint16", {0, 65535});
            WriteColumn<int32_t>(file, "/types/int32", {std::numeric_limits<int32_t>::min(), 2448});
            WriteColumn<uint32_t>(file, "/types/uint32", {0, 4294967295u});
            // 0.1 and 36.6 have no exact binary form, so these rows also show whether a value was
            // rounded a second time on its way.
            WriteColumn<float>(file, "/types/float", {0.1f, 36.6f, -1.5f, 3.0e38f, -0.0f, 1.0e-3f});
            WriteColumn<double>(file, "/types/double", {0.1, -2.5e300, 1.0 / 3.0});
            WriteColumn<int64_t>(file, "/types/int64", {std::numeric_limits<int64_t>::min(), 42});
            // The largest value, 2^64 - 1, would turn into -1 as a signed number and cannot be
            // held exactly by a double.
            WriteColumn<uint64_t>(file, "/types/uint64", {0, 18446744073709551615ull, 1234567890123ull});
            WriteColumn<bool>(file, "/types/bool", {true, false, true});
            // The middle entry is an empty item: it takes no room, so the entry after it starts at
            // the same offset, 10.
            WriteColumn<H5IndexEntry>(file, "/types/index", {{0, 10}, {10, 0}, {10, 7}});
            WriteColumn<cv::Point>(file, "/types/point", {{1, -2}, {2448, 2048}});
            WriteColumn<cv::Rect>(file, "/types/rect", {{4, 8, 12, 16}, {-4, 0, 2448, 2048}});
            WriteColumn<FrameFlag>(file, "/types/flag", {FrameFlag::unknown, FrameFlag::empty, FrameFlag::entering,
                                                         FrameFlag::filled, FrameFlag::exiting});

            file->SetAttribute("version", std::string("KZC v1.0"));
            // The text is exactly 16 characters long, which would show a string type that is one
            // short or drops the last character.
            file->SetAttribute("Sample Name", std::string("exactly sixteen!"));
            file->SetAttribute("Note", std::string());
            // These are 8 characters in 11 UTF-8 bytes, as two of them take 2 and 3 bytes. A
            // length counted in characters would cut off the end.
            file->SetAttribute("Flow Rate[rpm]", std::string("M\xc3\xbcller \xe2\x82\xac"));
            // Opens the dataset that WriteColumn created and closed above, this time to give it
            // attributes of its own.
            H5Dataset index;
            index.OpenOrCreate(file, "/types/index", 4, &H5Type<H5IndexEntry>::Get);
            index.SetAttribute("height", int32_t{2048});
            index.SetAttribute("width", int32_t{2448});
            index.SetAttribute("pixel_size_um", 0.345);
            index.SetAttribute("format", std::string("bayerRG"));
            // An attribute can also hold an array: the pointer and the count 3 are passed
            // separately, and 65535 needs the full unsigned 16 bits.
            const uint16_t gains[3] = {100, 200, 65535};
            index.SetAttribute("gains", gains, 3);
            index.Close();
        });
    }

    static fs::path path_;
};
fs::path H5TypesTest::path_;

TEST_F(H5TypesTest, StoredTypesAndLayoutsMatchTheFileFormat)
{
    // With -H the dump has only the structure and no values, and -p adds the storage properties
    // such as layout and filters. The values are left to the other test.
    const auto dump = testing::RunCommand("h5dump -p -H '" + path_.string() + "'");
    ASSERT_EQ(dump.status, 0) << dump.out;
    // The dump starts with the path of the file, which lies in a folder made for this run. It is
    // replaced by a fixed name, as the rest of the text is compared character by character.
    const std::string actual = std::regex_replace(dump.out, std::regex("HDF5 \"[^\"]*\""), "HDF5 \"all_types.h5\"");
    std::ifstream golden(fs::path(KZ_IPL_TEST_DIR) / "data" / "all_types.h5dump");
    ASSERT_TRUE(golden) << "golden dump missing";
    const std::string expected{std::istreambuf_iterator<char>(golden), {}};
    EXPECT_EQ(actual, expected);
}

TEST_F(H5TypesTest, AnIndependentReaderGetsTheValuesBack)
{
    // The json module cannot write numpy's types, so plain() turns them into Python's own: a
    // compound row becomes a dictionary keyed by field name, and a byte string a list of numbers,
    // since it need not be valid text. Root attributes and those of the index dataset are kept
    // apart.
    const auto run = testing::RunPython(R"(import sys, json, h5py, numpy as np
def plain(v):
    if isinstance(v, np.ndarray):
        if v.dtype.names:
            return [{n: plain(r[n]) for n in v.dtype.names} for r in v]
        return [plain(x) for x in v]
    if isinstance(v, bytes):
        return list(v)
    if isinstance(v, np.floating):
        return float(v)
    return v.item() if isinstance(v, np.generic) else v
out = {}
with h5py.File(sys.argv[1], 'r') as f:
    for name, d in f['types'].items():
        out[name] = plain(d[()])
    out['flag_names'] = h5py.check_enum_dtype(f['types/flag'].dtype)
    out['attrs'] = {k: plain(v) for k, v in f.attrs.items()}
    out['index_attrs'] = {k: plain(v) for k, v in f['types/index'].attrs.items()}
print(json.dumps(out))
)",
                                        path_);
    // An exception in the snippet gives a non-zero status, so the output is parsed only when the
    // script came to its end.
    ASSERT_EQ(run.status, 0);
    const json got = json::parse(run.out);
    // Floating-point values travel as JSON numbers, which both sides print and parse exactly.
    const auto floats = [](std::initializer_list<double> values) { return json(std::vector<double>(values)); };
    // Matches the lists that plain() makes of byte strings. The conversion to uint8_t matters for
    // bytes above 127: \xc3 has to be 195, also where char is signed.
    const auto bytes = [](const std::string& s) { return json(std::vector<uint8_t>(s.begin(), s.end())); };

    EXPECT_EQ(got["int8"], json({-128, 0, 127}));
    // The JSON library takes a char for a number, so the letters are compared as 107 and 122.
    EXPECT_EQ(got["char"], json({'k', 'z', 0}));
    EXPECT_EQ(got["uint8"], json({0, 1, 255}));
    EXPECT_EQ(got["int16"], json({-32768, 32767}));
    EXPECT_EQ(got["uint16"], json({0, 65535}));
    EXPECT_EQ(got["int32"], json({std::numeric_limits<int32_t>::min(), 2448}));
    EXPECT_EQ(got["uint32"], json({0u, 4294967295u}));
    // each float32 value as the float nearest to the value written, widened
    EXPECT_EQ(got["float"], floats({0.1f, 36.6f, -1.5f, 3.0e38f, -0.0f, 1.0e-3f}));
    EXPECT_EQ(got["double"], floats({0.1, -2.5e300, 1.0 / 3.0}));
    EXPECT_EQ(got["int64"], json({std::numeric_limits<int64_t>::min(), 42}));
    EXPECT_EQ(got["uint64"], json({0ull, 18446744073709551615ull, 1234567890123ull}));
    // HDF5's boolean is a one-byte integer
    EXPECT_EQ(got["bool"], json({1, 0, 1}));
    EXPECT_EQ(got["flag"], json({0, 1, 2, 3, 4}));
    // The names are stored in the file with the type, so renaming or renumbering a flag changes
    // what other readers see and fails here.
    EXPECT_EQ(got["flag_names"], json::parse(R"({"unknown":0,"empty":1,"entering":2,"filled":3,"exiting":4})"));
    // Written as JSON text, because nested braces would leave it to the library to decide between
    // arrays and objects.
    EXPECT_EQ(got["index"], json::parse(R"([{"offset":0,"size":10},{"offset":10,"size":0},{"offset":10,"size":7}])"));
    EXPECT_EQ(got["point"], json::parse(R"([{"x":1,"y":-2},{"x":2448,"y":2048}])"));
    EXPECT_EQ(got["rect"], json::parse(R"([{"x":4,"y":8,"width":12,"height":16},
                                           {"x":-4,"y":0,"width":2448,"height":2048}])"));
    // h5py hands fixed-length strings back as bytes, up to the first NUL.
    EXPECT_EQ(got["attrs"]["version"], bytes("KZC v1.0"));
    EXPECT_EQ(got["attrs"]["Sample Name"], bytes("exactly sixteen!"));
    EXPECT_EQ(got["attrs"]["Note"], bytes(""));
    EXPECT_EQ(got["attrs"]["Flow Rate[rpm]"], bytes("M\xc3\xbcller \xe2\x82\xac"));
    EXPECT_EQ(got["index_attrs"]["height"], 2048);
    EXPECT_EQ(got["index_attrs"]["width"], 2448);
    // Compared without a tolerance: the attribute is stored as a double and its JSON text leads
    // back to the same double.
    EXPECT_EQ(got["index_attrs"]["pixel_size_um"], 0.345);
    EXPECT_EQ(got["index_attrs"]["format"], bytes("bayerRG"));
    EXPECT_EQ(got["index_attrs"]["gains"], json({100, 200, 65535}));
}

} // namespace
} // namespace kz
