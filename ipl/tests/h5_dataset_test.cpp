/*
 * Exercises one-dimensional HDF5 datasets and attributes by storing values, reading them back and
 * comparing extents, stored types and errors. Tests hand lambdas to the HDF5 thread through
 * H5Call, and WithDataset adds an open before and a close after each dataset step. Calling it
 * twice with the same name therefore checks what outlives a close, while file_ stays open
 * throughout. Some tests go past the wrapper under test, using raw HDF5 calls or h5py in another
 * process, to build odd inputs or to see what was really stored.
 */
#include "h5_test_util.h"
#include "kz/error.h"
#include "kz/h5_dataset.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"
#include "kz/testing/test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <numeric>

namespace kz {
namespace {

namespace fs = std::filesystem;
using testing::DrainH5;
using testing::LogCapture;
using testing::TestDir;

// Compares category and number of the code, so a std::system_error raised for some other reason
// does not pass as a refused argument.
bool IsInvalidArgument(const std::system_error& e)
{
    return e.code() == make_error_code(Errc::invalid_argument);
}

class H5DatasetTest : public ::testing::Test {
protected:
    // The file is opened once per test and held until the fixture goes, so a second WithDataset
    // reopens the dataset, not the file.
    void SetUp() override { file_ = H5File::Open(TestDir() / "data.h5"); }

    // Opens or creates a uint64 dataset, runs f on it and closes it, all on the HDF5 thread.
    template <class F>
    auto WithDataset(const std::string& name, hsize_t chunk_rows, F f)
    {
        return H5Call([&] {
            H5Dataset dataset;
            // Closes on every way out: after f returns, and when OpenOrCreate or f throws. The
            // refusal tests take the throwing path, so Close must also cope with a dataset that
            // never finished opening.
            struct Closer {
                H5Dataset& d;
                ~Closer() { d.Close(); }
            } closer{dataset};
            dataset.OpenOrCreate(file_, name, chunk_rows, &H5Type<uint64_t>::Get);
            // The result is computed before the closer's destructor runs, so f may still read from
            // the open dataset while building it.
            return f(dataset);
        });
    }

    // Must run where the dataset is open, inside a WithDataset lambda. Read passes the clipped row
    // count to the callback, which sizes the vector before handing out its pointer; the vector
    // must not be resized again until Read returns.
    static std::vector<uint64_t> ReadAll(H5Dataset& dataset)
    {
        std::vector<uint64_t> rows;
        dataset.Read(0, dataset.GetRows(), [&](std::size_t n) {
            rows.resize(n);
            return rows.data();
        });
        return rows;
    }

    std::shared_ptr<H5File> file_;
};

TEST_F(H5DatasetTest, CreatesWithGroupsAndReopensWithStoredExtentAndChunk)
{
    WithDataset("/patch/id", 16, [](H5Dataset& d) {
        EXPECT_EQ(d.GetRows(), 0u);
        EXPECT_EQ(d.GetChunkRows(), 16u);
        const std::vector<uint64_t> rows{4, 5, 6};
        d.Extend(3);
        EXPECT_EQ(d.Write(0, rows.data(), 3), 3u);
        return 0;
    });
    // Only the leaf was named, so finding the group shows that missing parents are created along
    // the way.
    EXPECT_TRUE(H5Call([&] { return file_->Exists("/patch"); }));
    // The chunk size is fixed when a dataset is created, so the 2048 asked for here gives way to
    // the stored 16.
    WithDataset("/patch/id", 2048, [](H5Dataset& d) {
        EXPECT_EQ(d.GetRows(), 3u);
        EXPECT_EQ(d.GetChunkRows(), 16u);
        EXPECT_EQ(ReadAll(d), (std::vector<uint64_t>{4, 5, 6}));
        return 0;
    });
}

TEST_F(H5DatasetTest, ExistenceTestNeverRaisesAnHdf5Error)
{
    WithDataset("/grp/leaf", 8, [](H5Dataset&) { return 0; });
    // Capturing starts after the dataset is created, so the count below concerns the lookups.
    LogCapture log;
    // Groups count as existing too, and a name without a leading slash resolves from the root. The
    // telling cases are "/nope/leaf" and "/a/b/c/d": a plain HDF5 link lookup fails with an error
    // when a parent is missing, whereas here the answer has to be a quiet false.
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false},           {"/grp/leaf", true},  {"grp/leaf", true},  {"/grp", true},
        {"/nope/leaf", false}, {"/grp/nope", false}, {"/a/b/c/d", false}, {"nope", false}};
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(H5Call([&] { return file_->Exists(name); }), expected) << name;
    }
    DrainH5();
    EXPECT_EQ(log.CountContaining("HDF5 error"), 0);
}

TEST_F(H5DatasetTest, ExtendGrowsKeepsAndShrinks)
{
    WithDataset("rows", 4, [](H5Dataset& d) {
        std::vector<uint64_t> values(10);
        std::iota(values.begin(), values.end(), 100);
        d.Extend(10);
        d.Write(0, values.data(), 10);
        // Extend takes the new total, not an increment: asking for 10 again leaves 10 rows and
        // their values alone.
        d.Extend(10);
        EXPECT_EQ(ReadAll(d), values);
        // The cut falls inside the first chunk of four, so rows 0 to 2 must survive while row 3 of
        // the same chunk goes.
        d.Extend(3);
        EXPECT_EQ(d.GetRows(), 3u);
        EXPECT_EQ(ReadAll(d), (std::vector<uint64_t>{100, 101, 102}));
        return 0;
    });
    WithDataset("rows", 4, [](H5Dataset& d) {
        EXPECT_EQ(d.GetRows(), 3u);
        return 0;
    });
}

TEST_F(H5DatasetTest, RangeWritesStayInsideTheExtentAndReadsClip)
{
    WithDataset("rows", 4, [](H5Dataset& d) {
        const std::vector<uint64_t> values{1, 2, 3, 4, 5};
        d.Extend(5);
        d.Write(0, values.data(), 5);
        // Rows 3 to 7 would be needed but only 5 exist. The refusal must come before any transfer:
        // had rows 3 and 4 been written, they would hold 1 and 2, and the reads below expect 4 and
        // 5.
        EXPECT_THROW(d.Write(3, values.data(), 5), std::system_error) << "rows beyond the extent";
        EXPECT_EQ(d.Write(2, values.data(), 0), 0u);

        struct Case {
            hsize_t start, count;
            std::vector<uint64_t> expected;
        };
        // Counts are clipped to what lies behind the start: 3+10 on five rows gives 5 - 3 = 2
        // rows. A start at or past the end gives zero, which needs its own check because 5 - 99
        // would wrap around in unsigned arithmetic.
        for (const Case& c : {Case{0, 5, {1, 2, 3, 4, 5}}, Case{3, 10, {4, 5}}, Case{4, 1, {5}}, Case{5, 3, {}},
                              Case{99, 1, {}}, Case{1, 0, {}}}) {
            // No case expects 99 rows, so this value would remain if the callback were skipped.
            // Read has to call it with 0 for empty ranges too.
            std::size_t asked = 99;
            std::vector<uint64_t> out;
            const hsize_t n = d.Read(c.start, c.count, [&](std::size_t rows) {
                asked = rows;
                out.resize(rows);
                return out.data();
            });
            EXPECT_EQ(n, c.expected.size()) << c.start << "+" << c.count;
            EXPECT_EQ(asked, c.expected.size());
            EXPECT_EQ(out, c.expected);
        }
        return 0;
    });
}

// The chunks a write fills completely reach the file at once; the rows of chunks it covers only in part
// stay in the chunk cache until the dataset is closed.
TEST_F(H5DatasetTest, WholeChunksGoStraightToTheFile)
{
    WithDataset("rows", 1024, [](H5Dataset& d) {
        std::vector<uint64_t> values(5000);
        std::iota(values.begin(), values.end(), 7);
        d.Extend(5000);
        // The 4000 rows split into 924 in chunk 0, 3072 in chunks 1 to 3 and 4 in chunk 4.
        const uint64_t before = testing::BytesWritten();
        // Rows 100..4099: chunk 0 and chunk 4 in part, chunks 1 to 3 whole.
        d.Write(100, values.data() + 100, 4000);
        const uint64_t written = testing::BytesWritten() - before;
        // Three whole chunks are 24576 bytes. One more chunk of 8192 would reach 32768, so the
        // upper bound shows that neither partly covered chunk has been written yet, while leaving
        // some room for other small writes.
        EXPECT_GE(written, 3 * 1024 * sizeof(uint64_t));
        EXPECT_LT(written, 4 * 1024 * sizeof(uint64_t));
        // These two writes complete chunks whose other rows may still sit in the cache, so the
        // read must combine cached rows with those already in the file.
        d.Write(0, values.data(), 100);
        d.Write(4100, values.data() + 4100, 900);
        EXPECT_EQ(ReadAll(d), values);
        return 0;
    });
    WithDataset("rows", 1024, [](H5Dataset& d) {
        // Row 4999 holds 7 + 4999 = 5006. It lies in the last chunk, which the extent fills only
        // in part, so this checks that closing stored the cached rows.
        EXPECT_EQ(ReadAll(d).at(4999), 5006u);
        return 0;
    });
}

// A stored dataset of another type than the rows in memory (big-endian here) gets its rows converted,
// whole chunks too, never their raw bytes.
TEST_F(H5DatasetTest, RowsOfAnotherStoredTypeAreConvertedInWholeChunksToo)
{
    // Built with raw HDF5 calls to get a stored type that differs from the uint64_t rows in
    // memory. Chunking and an unlimited maximum are needed for Extend to grow it from zero rows.
    H5Call([&] {
        const hsize_t zero = 0;
        const hsize_t unlimited = H5S_UNLIMITED;
        const hsize_t chunk = 4;
        const hid_t space = H5Check(H5Screate_simple(1, &zero, &unlimited));
        const hid_t layout = H5Check(H5Pcreate(H5P_DATASET_CREATE));
        H5Check(H5Pset_chunk(layout, 1, &chunk));
        const hid_t dataset =
            H5Check(H5Dcreate2(file_->GetId(), "big_endian", H5T_STD_U64BE, space, H5P_DEFAULT, layout, H5P_DEFAULT));
        H5Dclose(dataset);
        H5Pclose(layout);
        H5Sclose(space);
    });
    // With chunks of 4, 13 rows make three whole chunks and one single row, so both the
    // whole-chunk and the partial path must convert. On a little-endian machine, a 1 stored as raw
    // bytes would be converted on reading to 2 to the power 56.
    std::vector<uint64_t> values(13);
    std::iota(values.begin(), values.end(), 1);
    WithDataset("big_endian", 4, [&](H5Dataset& d) {
        d.Extend(values.size());
        d.Write(0, values.data(), values.size());
        return 0;
    });
    WithDataset("big_endian", 4, [&](H5Dataset& d) {
        EXPECT_EQ(ReadAll(d), values);
        return 0;
    });
}

TEST_F(H5DatasetTest, RowListsWriteAndReadTheListedRows)
{
    WithDataset("rows", 4, [](H5Dataset& d) {
        std::vector<uint64_t> zeros(8, 0);
        d.Extend(8);
        d.Write(0, zeros.data(), 8);
        const std::vector<uint64_t> values{10, 20, 30, 70};
        // Value i goes to row rows[i]. The list mixes a run, 1 to 3, with a jump to row 7 in the
        // second chunk.
        EXPECT_EQ(d.Write(std::vector<uint64_t>{1, 2, 3, 7}, values.data()), 4u);
        EXPECT_EQ(ReadAll(d), (std::vector<uint64_t>{0, 10, 20, 30, 0, 0, 0, 70}));
        // An empty list is valid and needs no buffer, hence the null pointer.
        EXPECT_EQ(d.Write(std::vector<uint64_t>{}, nullptr), 0u);

        std::vector<uint64_t> out;
        // The output is packed: the buffer has one slot per listed row, not one per row of the
        // span 0 to 7.
        EXPECT_EQ(d.Read(std::vector<uint64_t>{0, 3, 7}, [&](std::size_t n) {
            out.resize(n);
            return out.data();
        }),
                  3u);
        EXPECT_EQ(out, (std::vector<uint64_t>{0, 30, 70}));

        // HDF5 would transfer these in file order, not list order: refused.
        for (const std::vector<uint64_t>& rows : {std::vector<uint64_t>{3, 1}, std::vector<uint64_t>{2, 2}}) {
            // Lists must rise strictly: {3, 1} goes down and {2, 2} repeats a row.
            try {
                d.Write(rows, values.data());
                ADD_FAILURE() << "accepted";
            } catch (const std::system_error& e) {
                EXPECT_TRUE(IsInvalidArgument(e)) << e.what();
            }
            EXPECT_THROW(d.Read(rows, [&](std::size_t n) { return out.resize(n), out.data(); }), std::system_error);
        }
        // Same contents as before the loop, so the refused lists wrote nothing.
        EXPECT_EQ(ReadAll(d), (std::vector<uint64_t>{0, 10, 20, 30, 0, 0, 0, 70}));
        return 0;
    });
}

// Stored datasets whose shape the one-dimensional counters cannot hold are refused, not read.
TEST_F(H5DatasetTest, RefusesDatasetsOfAnotherRankOrLayout)
{
    H5Call([&] {
        const hsize_t dims[2] = {3, 4};
        const hid_t space2 = H5Screate_simple(2, dims, nullptr);
        H5Dclose(H5Check(H5Dcreate2(file_->GetId(), "matrix", H5T_NATIVE_UINT64, space2, H5P_DEFAULT, H5P_DEFAULT,
                                    H5P_DEFAULT)));
        H5Sclose(space2);
        // With rank 1 only dims[0] is used, giving three rows. Rank and type fit, but the default
        // creation properties give a contiguous layout, which HDF5 cannot extend.
        const hid_t space1 = H5Screate_simple(1, dims, nullptr);
        H5Dclose(H5Check(H5Dcreate2(file_->GetId(), "contiguous", H5T_NATIVE_UINT64, space1, H5P_DEFAULT,
                                    H5P_DEFAULT, H5P_DEFAULT)));
        H5Sclose(space1);
    });
    for (const char* name : {"matrix", "contiguous"}) {
        try {
            // The exception arises on the HDF5 thread and must reach this thread with its code
            // intact for the check below.
            WithDataset(name, 4, [](H5Dataset&) { return 0; });
            ADD_FAILURE() << name << " accepted";
        } catch (const std::system_error& e) {
            EXPECT_TRUE(IsInvalidArgument(e)) << e.what();
        }
    }
}

TEST_F(H5DatasetTest, OpenOrCreateFailsWhereTheNameIsNoDataset)
{
    H5Call([&] { H5Gclose(H5Check(H5Gcreate2(file_->GetId(), "group", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT))); });
    WithDataset("leaf", 4, [](H5Dataset&) { return 0; });
    EXPECT_THROW(WithDataset("group", 4, [](H5Dataset&) { return 0; }), std::system_error);
    // The path runs through a dataset, which cannot hold children, so no parent group can be
    // created there.
    EXPECT_THROW(WithDataset("leaf/below", 4, [](H5Dataset&) { return 0; }), std::system_error);
}

// Every Close flushes: another reader sees the rows while this process still holds the file open.
TEST_F(H5DatasetTest, CloseFlushesTheFile)
{
    WithDataset("/frame/id", 8, [](H5Dataset& d) {
        const std::vector<uint64_t> values{7, 8, 9};
        d.Extend(3);
        d.Write(0, values.data(), 3);
        return 0;
    });
    const auto run = testing::RunPython(
        "import sys, h5py\nwith h5py.File(sys.argv[1], 'r') as f:\n    print(list(f['/frame/id'][:]))\n",
        file_->GetPath());
    // Stops here on failure, since the output means nothing if the script did not finish.
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "[7, 8, 9]\n");
}

// Reuses the open file and WithDataset, but most attributes here are set on the file itself.
class H5AttributeTest : public H5DatasetTest {
protected:
    // (class, size) of the stored attribute's type, and its value count.
    struct Stored {
        H5T_class_t type_class;
        std::size_t size;
        hssize_t count;
    };
    // Reads the type through raw HDF5, because GetAttribute converts and would hide how a value is
    // stored. H5Check makes a missing attribute an error rather than a result.
    Stored Inspect(const std::string& name)
    {
        return H5Call([&] {
            const hid_t a = H5Check(H5Aopen(file_->GetId(), name.c_str(), H5P_DEFAULT));
            const hid_t t = H5Aget_type(a);
            const hid_t s = H5Aget_space(a);
            const Stored stored{H5Tget_class(t), H5Tget_size(t), H5Sget_simple_extent_npoints(s)};
            H5Sclose(s);
            H5Tclose(t);
            H5Aclose(a);
            return stored;
        });
    }
    std::string GetString(const std::string& name)
    {
        return H5Call([&] {
            // The preset tells an absent attribute, which leaves the output alone, from a stored
            // empty string, which clears it.
            std::string value = "unchanged";
            file_->GetAttribute(name, value);
            return value;
        });
    }
};

TEST_F(H5AttributeTest, StringSizesFollowTheSixteenByteRule)
{
    // size is the expected stored size in bytes: length plus a terminator, rounded up to a
    // multiple of 16. So 15 characters fit in 16, 16 need 32 and 40 need 48. The order of cases
    // matters, as "short" and the empty string keep the 32 left by the value before them.
    struct Case {
        std::string value;
        std::size_t size;
    };
    // One attribute written in turn: reused while the value fits, replaced by a larger one otherwise.
    for (const Case& c : {Case{"KZC v1.0", 16}, Case{std::string(15, 'a'), 16}, Case{std::string(16, 'b'), 32},
                          Case{"short", 32}, Case{"", 32}, Case{std::string(40, 'c'), 48}}) {
        H5Call([&] { file_->SetAttribute("version", c.value); });
        const Stored stored = Inspect("version");
        EXPECT_EQ(stored.type_class, H5T_STRING);
        EXPECT_EQ(stored.size, c.size) << c.value;
        EXPECT_EQ(GetString("version"), c.value);
    }
    // A new attribute gets 16 bytes even for an empty value, unlike the reused one above.
    H5Call([&] { file_->SetAttribute("empty", std::string()); });
    EXPECT_EQ(Inspect("empty").size, 16u);
    EXPECT_EQ(GetString("empty"), "");
    // Sizes count bytes, not characters: these 10 characters take 14 bytes and must come back
    // unchanged.
    const std::string utf8 = "Probe \xc3\xa4\xc3\xb6 \xe2\x82\xac";
    H5Call([&] { file_->SetAttribute("Note", utf8); });
    EXPECT_EQ(GetString("Note"), utf8);
    EXPECT_EQ(GetString("absent"), "unchanged");
}

TEST_F(H5AttributeTest, NumbersAreWrittenInPlaceAndConvertedToTheStoredType)
{
    H5Call([&] {
        file_->SetAttribute("height", int32_t{2048});
        file_->SetAttribute("height", int32_t{1024});
        // An existing double attribute takes an int32 value converted.
        file_->SetAttribute("pixel_size_um", 1.25);
        file_->SetAttribute("pixel_size_um", int32_t{3});
        // A stored array of several values is replaced, never written from one value.
        const double many[4] = {1, 2, 3, 4};
        file_->SetAttribute("array", many, 4);
        file_->SetAttribute("array", uint8_t{9});
    });
    EXPECT_EQ(Inspect("height").type_class, H5T_INTEGER);
    EXPECT_EQ(Inspect("height").size, 4u);
    // Still a float after the int32_t write, so the attribute was kept and the value converted; a
    // replacement would have stored an integer.
    EXPECT_EQ(Inspect("pixel_size_um").type_class, H5T_FLOAT);
    EXPECT_EQ(Inspect("array").count, 1);
    H5Call([&] {
        int32_t height = 0;
        double pixel = 0;
        uint8_t small = 0;
        // Absent numbers follow the same rule as absent strings: the caller's default stays.
        int64_t untouched = -7;
        file_->GetAttribute("height", height);
        file_->GetAttribute("pixel_size_um", pixel);
        file_->GetAttribute("array", small);
        file_->GetAttribute("absent", untouched);
        EXPECT_EQ(height, 1024);
        EXPECT_EQ(pixel, 3.0);
        EXPECT_EQ(small, 9);
        EXPECT_EQ(untouched, -7);
    });
}

TEST_F(H5AttributeTest, ArraysStringsAndNumbersReplaceEachOther)
{
    H5Call([&] {
        const int16_t three[3] = {1, -2, 3};
        const int16_t five[5] = {5, 4, 3, 2, 1};
        file_->SetAttribute("list", three, 3);
        file_->SetAttribute("list", five, 3); // same length: reused
        std::vector<int16_t> out;
        // Receives the stored value count, so the same callback serves both the three-value and
        // the five-value list.
        const auto fill = [&](std::size_t n) {
            out.resize(n);
            return out.data();
        };
        // The element type is spelled out because it cannot be deduced from a lambda.
        file_->GetAttribute<int16_t>("list", fill);
        EXPECT_EQ(out, (std::vector<int16_t>{5, 4, 3}));
        // A different length cannot reuse the stored space, so the attribute is replaced and the
        // next read must report 5 values.
        file_->SetAttribute("list", five, 5);
        file_->GetAttribute<int16_t>("list", fill);
        EXPECT_EQ(out, (std::vector<int16_t>{5, 4, 3, 2, 1}));

        // A string replaces a number; a number has no conversion into a stored string and fails.
        file_->SetAttribute("mixed", 2.5);
        file_->SetAttribute("mixed", std::string("again"));
        EXPECT_THROW(file_->SetAttribute("mixed", 2.5), std::system_error);
        std::string text;
        // The failed number write must leave the old string in place, not remove it first.
        file_->GetAttribute("mixed", text);
        EXPECT_EQ(text, "again");

        // Reads that would not fit their output are refused.
        std::string not_text;
        EXPECT_THROW(file_->GetAttribute("list", not_text), std::system_error);
        int16_t one = 0;
        // Five values are stored and there is room for one; the read fails instead of returning
        // the first.
        EXPECT_THROW(file_->GetAttribute("list", one), std::system_error);

        EXPECT_TRUE(file_->HasAttribute("list"));
        file_->RemoveAttribute("list");
        // Removing an absent attribute does nothing and must not throw.
        file_->RemoveAttribute("list");
        EXPECT_FALSE(file_->HasAttribute("list"));
    });
    EXPECT_EQ(Inspect("mixed").type_class, H5T_STRING);
}

TEST_F(H5AttributeTest, DatasetAttributesLandOnTheDataset)
{
    WithDataset("/frame/frame", 8, [](H5Dataset& d) {
        d.SetAttribute("format", std::string("bayerRG"));
        d.SetAttribute("width", int32_t{2448});
        return 0;
    });
    // The last number printed counts the file's own attributes, and 0 shows that none landed on
    // the root. The decode call is there because h5py returns fixed-length strings as bytes.
    const auto run = testing::RunPython("import sys, h5py\n"
                                        "with h5py.File(sys.argv[1], 'r') as f:\n"
                                        "    a = f['/frame/frame'].attrs\n"
                                        "    print(a['format'].decode(), int(a['width']), len(f.attrs))\n",
                                        file_->GetPath());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "bayerRG 2448 0\n");
}

} // namespace
} // namespace kz
