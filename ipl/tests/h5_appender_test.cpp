/*
 * Drives the column, blob and list appenders against real HDF5 files and reads the datasets back
 * to check every row. An appender gathers rows in memory, hands them to the HDF5 thread in
 * chunk-sized portions and writes the remainder when it is destroyed. That is why the tests put
 * appenders into inner scopes: a check inside the scope sees only what was handed over so far, a
 * check after it sees everything. Checks inside a scope must drain the HDF5 thread first, which
 * Extent does. The last test lets a child process run into a write failure and examines the file
 * it leaves behind with Python.
 */
#include "h5_test_util.h"
#include "kz/h5_appender.h"
#include "kz/h5_blob_appender.h"
#include "kz/h5_list_appender.h"
#include "kz/testing/test_env.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <numeric>

namespace kz {
namespace {

namespace fs = std::filesystem;
using testing::BytesWritten;
using testing::DrainH5;
using testing::TestDir;

// Gives each test an open file and readers that go through the HDF5 thread, the same one the
// appenders write on.
class H5AppenderTest : public ::testing::Test {
protected:
    void SetUp() override { file_ = H5File::Open(TestDir() / "columns.h5"); }

    // Rows of a stored dataset, read on the HDF5 thread; the extent only, when rows is null.
    template <class T>
    uint64_t Read(const std::string& name, std::vector<T>* rows = nullptr)
    {
        // The lambda captures by reference, which works because H5Call comes back only with the
        // result.
        return H5Call([&]() -> uint64_t {
            if (!file_->Exists(name)) {
                // All bits set marks a missing dataset, so that it cannot be mistaken for an empty
                // one with 0 rows. The test for existence must come before OpenOrCreate, which
                // would otherwise create the dataset that is being looked for.
                return ~uint64_t{0};
            }
            H5Dataset dataset;
            dataset.OpenOrCreate(file_, name, 1, &H5Type<T>::Get);
            if (rows) {
                // The reader is told the number of rows and returns the memory to fill, so the
                // vector gets its size just before the data arrives.
                dataset.Read(0, dataset.GetRows(), [&](std::size_t n) {
                    rows->resize(n);
                    return rows->data();
                });
            }
            const uint64_t extent = dataset.GetRows();
            // Closed inside the call, so that the handle is released on the HDF5 thread as well.
            dataset.Close();
            return extent;
        });
    }
    uint64_t Extent(const std::string& name)
    {
        // Without the drain, writes that were handed over but not yet done would be missing from
        // the count.
        DrainH5();
        // The element type does not matter here, since no rows are read, only counted.
        return Read<uint8_t>(name);
    }
    template <class T>
    std::vector<T> Rows(const std::string& name)
    {
        // Does not drain, so it is meant for use after the appender is gone. A missing dataset is
        // recorded as a test failure and yields an empty vector, which the size checks of the
        // callers then stop at.
        std::vector<T> rows;
        if (Read<T>(name, &rows) == ~uint64_t{0}) {
            ADD_FAILURE() << "dataset " << name << " is missing";
        }
        return rows;
    }
    // Index rows must tile the data: each starts where the one before ended, the last ends at the end.
    void ExpectTiling(const std::vector<H5IndexEntry>& index, uint64_t data_rows, uint64_t first_offset = 0)
    {
        // Sizes 10, 0 and 7 must have the offsets 0, 10 and 10, and the data must end at row 17.
        // An empty item shares its offset with the item after it.
        uint64_t offset = first_offset;
        for (std::size_t k = 0; k < index.size(); ++k) {
            ASSERT_EQ(index[k].offset, offset) << "index row " << k;
            offset += index[k].size;
        }
        EXPECT_EQ(offset, data_rows);
    }

    // Shared with the appenders under test, so the file stays open after their scopes end and can
    // be read back.
    std::shared_ptr<H5File> file_;
};

TEST_F(H5AppenderTest, RowsAreWrittenInWholeChunksAndTheRestAtTheEnd)
{
    struct Case {
        uint64_t rows;
        uint64_t written_before_end;
    };
    // Before the end, the file holds the rows rounded down to a multiple of 2048: 2047 rows leave
    // it empty, and 3000 put 2048 in it with 952 pending.
    for (const Case c : {Case{0, 0}, Case{2047, 0}, Case{2048, 2048}, Case{2049, 2048}, Case{3000, 2048},
                         Case{4096, 4096}}) {
        SCOPED_TRACE(c.rows);
        const std::string name = fmt::format("/count/rows_{}", c.rows);
        {
            // The inner scope ends with the destructor, which writes the pending rows; the read
            // below relies on that.
            H5Appender<uint64_t> column(file_, name, 2048);
            for (uint64_t i = 0; i < c.rows; ++i) {
                // No value is 0, so a row that was extended but not written would show up as a
                // wrong number.
                column.Append(i * 7 + 1);
            }
            EXPECT_EQ(Extent(name), c.written_before_end);
        }
        const auto rows = Rows<uint64_t>(name);
        ASSERT_EQ(rows.size(), c.rows);
        for (uint64_t i = 0; i < c.rows; ++i) {
            ASSERT_EQ(rows[i], i * 7 + 1) << "row " << i;
        }
    }
}

// A flush point hands over part of a chunk; the rows after it fill that chunk up first, so that every
// later hand-over ends at a chunk boundary again (whole chunks go straight to the file).
TEST_F(H5AppenderTest, AfterAFlushPointHandOversEndAtChunkBoundariesAgain)
{
    const std::string name = "/count/flushed";
    {
        H5Appender<uint64_t> column(file_, name, 2048);
        uint64_t next = 0;
        // The counter runs on across calls, so the values continue over each flush point and a
        // lost or repeated row would shift all later ones.
        auto append = [&](uint64_t rows) {
            for (uint64_t i = 0; i < rows; ++i, ++next) {
                column.Append(next * 3);
            }
        };
        append(100);
        column.HandOver();
        EXPECT_EQ(Extent(name), 100u);
        // 100 + 1947 = 2047 rows. The next row completes the first chunk, and only the 1948 rows
        // since the flush are handed over with it.
        append(1947);
        EXPECT_EQ(Extent(name), 100u) << "one row short of the chunk's end";
        append(1);
        EXPECT_EQ(Extent(name), 2048u);
        append(2048);
        EXPECT_EQ(Extent(name), 4096u);
        // These five rows stay pending until the destructor, for a total of 4101.
        append(5);
    }
    const auto rows = Rows<uint64_t>(name);
    ASSERT_EQ(rows.size(), 4101u);
    for (uint64_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i], i * 3) << "row " << i;
    }

    const std::string data_path = "/particle/__data__/contour";
    std::vector<cv::Point> points(20);
    for (int i = 0; i < 20; ++i) {
        points[i] = cv::Point(i, -i);
    }
    {
        H5ListAppender<cv::Point> contours(file_, "/particle/contour", 16, 2048);
        // Ten points are flushed into a chunk of 16. Of the next twenty, six fill that chunk and
        // fourteen wait for the end, so one list may be split between two writes.
        contours.Append(points.data(), 10);
        contours.HandOver();
        EXPECT_EQ(Extent(data_path), 10u);
        contours.Append(points.data(), 20);
        EXPECT_EQ(Extent(data_path), 16u) << "the list fills the flushed chunk, the rest stays pending";
    }
    const auto stored = Rows<cv::Point>(data_path);
    ASSERT_EQ(stored.size(), 30u);
    // The first list is the first ten points and the second is all twenty, so the stored data
    // starts over at row 10.
    EXPECT_TRUE(std::equal(points.begin(), points.begin() + 10, stored.begin()));
    EXPECT_TRUE(std::equal(points.begin(), points.end(), stored.begin() + 10));
}

// A buffer that a write task gives back is handed out again, empty, with its storage; rows are copied
// in runs and the buffer grows past its chunk when a held list needs it.
TEST(H5RowBuffers, AWrittenBufferIsHandedOutAgain)
{
    H5RowBuffers<cv::Point> buffers;
    buffers.SetCapacity(4);
    H5Rows<cv::Point> rows = buffers.Take();
    const std::vector<cv::Point> points{{1, 2}, {3, 4}, {5, 6}};
    rows.append(points.data(), 3);
    // Three copied points and this one fill the capacity of 4; the two appended next force the
    // buffer to grow.
    rows.push_back({7, 8});
    // Kept only to compare addresses. It must not be read through once the buffer has grown, as
    // the points have moved.
    const cv::Point* storage = rows.data();
    rows.append(points.data(), 2);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(std::vector<cv::Point>(rows.data(), rows.data() + 6),
              (std::vector<cv::Point>{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {1, 2}, {3, 4}}));
    EXPECT_NE(rows.data(), storage) << "grown";

    storage = rows.data();
    // The buffer is moved in, so the pool now owns the storage and rows must not be used again.
    buffers.Give(std::move(rows));
    H5Rows<cv::Point> again = buffers.Take();
    EXPECT_EQ(again.data(), storage);
    EXPECT_TRUE(again.empty());
    // The kept storage is still held by again, so this Take has to allocate.
    EXPECT_NE(buffers.Take().data(), storage) << "a new buffer while the kept one is in use";
}

TEST_F(H5AppenderTest, FloatColumnStoresTheNearestFloat)
{
    // FLT_MAX is 2^128 - 2^104, and floats just below it lie 2^104 apart. Adding 2^102 is a
    // quarter of that step and rounds back down to FLT_MAX. Adding 2^103 is exactly half, and the
    // tie goes to infinity. Values in this range must be stored as rounding demands, neither
    // clamped nor refused.
    const double above_max_rounding_down = static_cast<double>(FLT_MAX) + 0x1p102;
    const double halfway = static_cast<double>(FLT_MAX) + 0x1p103;
    const std::vector<std::pair<double, float>> cases{
        {0.1, 0.1f},
        {36.6, 36.6f},
        {12.5, 12.5f},
        {-0.0, -0.0f},
        {1e39, INFINITY},
        {-1e39, -INFINITY},
        {above_max_rounding_down, FLT_MAX},
        {-above_max_rounding_down, -FLT_MAX},
        {halfway, INFINITY},
        {INFINITY, INFINITY},
        {1e-50, 0.0f},
    };
    {
        H5Appender<float> column(file_, "/frame/celsius", 2048);
        for (const auto& [value, stored] : cases) {
            // The conversion is checked by itself as well as through the column, so a failure
            // shows which of the two is wrong.
            EXPECT_EQ(NearestFloat(value), stored) << value;
            column.Append(value);
        }
        // NaN is kept out of the table because it compares unequal even to itself; it is the last
        // row and tested with isnan.
        column.Append(NAN);
    }
    const auto rows = Rows<float>("/frame/celsius");
    ASSERT_EQ(rows.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rows[i], cases[i].second) << cases[i].first;
        // -0.0 equals 0.0 in the comparison above, so only the sign bit can show that the sign was
        // kept.
        EXPECT_EQ(std::signbit(rows[i]), std::signbit(cases[i].second));
    }
    EXPECT_TRUE(std::isnan(rows.back()));
}

TEST_F(H5AppenderTest, EveryColumnTypeRoundTrips)
{
    {
        // Ten rows with chunks of four make two whole chunks and a remainder of two, so each type
        // passes through both ways of writing.
        H5Appender<FrameFlag> flags(file_, "/frame/flag", 4);
        H5Appender<H5IndexEntry> index(file_, "/frame/index", 4);
        H5Appender<cv::Rect> rects(file_, "/patch/rect", 4);
        H5Appender<double> features(file_, "/particle/cx", 4);
        for (int i = 0; i < 10; ++i) {
            flags.Append(static_cast<FrameFlag>(i % 5));
            index.Append(H5IndexEntry{uint64_t(i) * 3, uint64_t(i)});
            rects.Append(cv::Rect(i, -i, 4 * i, 8 * i));
            features.Append(i / 3.0);
        }
        // Set while rows are still pending, to show that attributes and rows do not get in each
        // other's way.
        flags.SetAttribute("note", std::string("attributes land on the column"));
    }
    const auto flags = Rows<FrameFlag>("/frame/flag");
    const auto index = Rows<H5IndexEntry>("/frame/index");
    const auto rects = Rows<cv::Rect>("/patch/rect");
    const auto features = Rows<double>("/particle/cx");
    ASSERT_EQ(flags.size(), 10u);
    ASSERT_EQ(index.size(), 10u);
    ASSERT_EQ(rects.size(), 10u);
    ASSERT_EQ(features.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(flags[i], static_cast<FrameFlag>(i % 5));
        EXPECT_EQ(index[i].offset, uint64_t(i) * 3);
        EXPECT_EQ(index[i].size, uint64_t(i));
        EXPECT_EQ(rects[i], cv::Rect(i, -i, 4 * i, 8 * i));
        EXPECT_EQ(features[i], i / 3.0);
    }
    // The attribute is read from the stored dataset and not from the appender, which no longer
    // exists.
    const std::string note = H5Call([&] {
        H5Dataset d;
        d.OpenOrCreate(file_, "/frame/flag", 4, &H5Type<FrameFlag>::Get);
        std::string value;
        d.GetAttribute("note", value);
        d.Close();
        return value;
    });
    EXPECT_EQ(note, "attributes land on the column");
}

TEST_F(H5AppenderTest, FailedOpenThrowsFromTheConstructor)
{
    // Puts a group where the first case wants a dataset, so opening that name has to fail. The raw
    // HDF5 calls run on the HDF5 thread like all others, and the group is closed at once.
    H5Call([&] { H5Gclose(H5Check(H5Gcreate2(file_->GetId(), "group", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT))); });
    // Builds the appender and expects an io_error. An exception that is not a system_error is not
    // caught here and fails the test.
    const auto expect_h5 = [](auto make) {
        try {
            make();
            ADD_FAILURE() << "constructed";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::io_error) << e.what();
        }
    };
    // A name that belongs to a group, then a chunk size of zero.
    expect_h5([&] { H5Appender<uint64_t>(file_, "group", 2048); });
    expect_h5([&] { H5Appender<uint64_t>(file_, "/x", 0); });
    // the data dataset fails after the index was opened: the index is closed again
    expect_h5([&] { H5BlobAppender<uint8_t>(file_, "/blob/frame", 0, 2048); });
    expect_h5([&] { H5ListAppender<uint8_t>(file_, "/list/data", 0, 2048); });
    // The index exists and has 0 rows; a missing dataset would give all bits set. It can be opened
    // again although the constructor threw halfway.
    EXPECT_EQ(Extent("/blob/frame"), 0u);
    // A refused open must not mark the file as failed, because that would make other columns skip
    // their writes.
    EXPECT_FALSE(file_->HasFailed());
}

// A second recording into the same file continues after the stored rows and items.
TEST_F(H5AppenderTest, StoredRowsAreKeptAndContinued)
{
    for (int round = 0; round < 2; ++round) {
        H5Appender<uint64_t> ids(file_, "/frame/id", 2048);
        H5BlobAppender<uint8_t> images(file_, "/frame/frame", 64, 2048);
        H5ListAppender<cv::Point> contours(file_, "/particle/contour", 1024, 2048);
        // The first round finds nothing, the second finds what the first one's destructors wrote.
        // 3000 is not a multiple of 2048, so the second round continues inside a partly filled
        // chunk.
        EXPECT_EQ(ids.GetStoredRows(), round * 3000u);
        EXPECT_EQ(images.GetStoredRows(), round * 5u);
        EXPECT_EQ(contours.GetStoredRows(), round * 5u);
        for (uint64_t i = 0; i < 3000; ++i) {
            ids.Append(round * 3000 + i);
        }
        for (int k = 0; k < 5; ++k) {
            // The value is the item's number across both rounds, 0 to 9, so the stored data can be
            // compared directly with its index row.
            const auto value = static_cast<uint8_t>(round * 5 + k);
            images.Append(std::make_shared<std::vector<uint8_t>>(30 + k, value));
            const std::vector<cv::Point> points(4 + k, cv::Point(value, -value));
            contours.Append(points.data(), points.size());
        }
    }
    const auto ids = Rows<uint64_t>("/frame/id");
    ASSERT_EQ(ids.size(), 6000u);
    for (uint64_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(ids[i], i);
    }
    const auto index = Rows<H5IndexEntry>("/frame/frame");
    const auto data = Rows<uint8_t>("/frame/__data__/frame");
    ASSERT_EQ(index.size(), 10u);
    // Each round stores 30 + 31 + 32 + 33 + 34 = 160 bytes, so the sixth item must start at 160.
    // Offsets that began at 0 again in the second round would break the tiling.
    ExpectTiling(index, data.size());
    for (std::size_t k = 0; k < index.size(); ++k) {
        for (uint64_t i = 0; i < index[k].size; ++i) {
            ASSERT_EQ(data[index[k].offset + i], k) << "image " << k;
        }
    }
    const auto contour_index = Rows<H5IndexEntry>("/particle/contour");
    const auto points = Rows<cv::Point>("/particle/__data__/contour");
    ASSERT_EQ(contour_index.size(), 10u);
    ExpectTiling(contour_index, points.size());
    for (std::size_t k = 0; k < contour_index.size(); ++k) {
        // The sizes run from 4 to 8 and start over with the second round.
        EXPECT_EQ(contour_index[k].size, 4 + k % 5);
        EXPECT_EQ(points[contour_index[k].offset], cv::Point(int(k), -int(k)));
    }
}

TEST(MakeDataPath, SplitsAtTheLastSlash)
{
    // A name without a slash serves as both the group and the last part: frame gives
    // frame/__data__/frame. A name directly under the root has an empty parent, so the path starts
    // with /__data__. The empty name is not refused.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/frame/frame", "/frame/__data__/frame"}, {"/patch/data", "/patch/__data__/data"},
        {"/particle/contour", "/particle/__data__/contour"}, {"frame", "frame/__data__/frame"},
        {"/frame", "/__data__/frame"}, {"", "/__data__/"}, {"a/b/c", "a/b/__data__/c"}};
    for (const auto& [name, path] : cases) {
        EXPECT_EQ(MakeDataPath(name), path) << name;
    }
}

// A block filled with one value, so that a misplaced byte shows which block it came from. It is
// shared because the tests watch the reference count to see when an appender lets go.
std::shared_ptr<std::vector<uint8_t>> Block(uint64_t size, uint8_t value)
{
    return std::make_shared<std::vector<uint8_t>>(size, value);
}

TEST_F(H5AppenderTest, BlobIndexRowsAndSmallChunks)
{
    {
        // The chunk is 16 bytes and the blocks add up to 58, so one block spans several chunks
        // while others share one.
        H5BlobAppender<uint8_t> blobs(file_, "/small/frame", 16, 2048);
        for (const auto& [size, value] : std::vector<std::pair<uint64_t, uint8_t>>{{10, 1}, {0, 2}, {7, 3}, {40, 4}, {1, 5}}) {
            blobs.Append(Block(size, value));
        }
        // A null block of size 0 is a valid item: it adds the sixth index row and no data.
        blobs.Append(std::shared_ptr<uint8_t>(), 0);
    }
    const auto index = Rows<H5IndexEntry>("/small/frame");
    const auto data = Rows<uint8_t>("/small/__data__/frame");
    ASSERT_EQ(index.size(), 6u);
    EXPECT_EQ(index[0].offset, 0u);
    EXPECT_EQ(index[0].size, 10u);
    // The empty block still gets its row, with the offset where the next block starts; items are
    // found by row number, so leaving it out would shift all later ones.
    EXPECT_EQ(index[1].offset, 10u);
    EXPECT_EQ(index[1].size, 0u);
    EXPECT_EQ(index[2].offset, 10u);
    EXPECT_EQ(index[2].size, 7u);
    ExpectTiling(index, data.size());
    std::vector<uint8_t> expected;
    for (const auto& [size, value] : std::vector<std::pair<uint64_t, uint8_t>>{{10, 1}, {7, 3}, {40, 4}, {1, 5}}) {
        expected.insert(expected.end(), size, value);
    }
    EXPECT_EQ(data, expected);
}

// With 4 MiB chunks: blocks wait until a chunk's worth is pending, then the oldest go to the file, and
// each block is released once its last byte is written.
TEST_F(H5AppenderTest, BlobWritesChunkRunsAndReleasesWrittenBlocks)
{
    constexpr uint64_t kMiB = 1 << 20;
    const std::string data_path = "/frame/__data__/frame";
    std::vector<std::shared_ptr<std::vector<uint8_t>>> blocks;
    {
        H5BlobAppender<uint8_t> blobs(file_, "/frame/frame", 4 * kMiB, 2048);
        for (int i = 0; i < 3; ++i) {
            blocks.push_back(Block(kMiB, uint8_t(i + 1)));
            blobs.Append(blocks.back());
        }
        // Three MiB are less than one chunk, so nothing has been handed over.
        EXPECT_EQ(Extent(data_path), 0u);
        blocks.push_back(Block(kMiB, 4));
        blobs.Append(blocks.back());
        // The fourth block makes 4 MiB pending. The oldest goes out, which leaves 3 MiB and so
        // less than a chunk.
        EXPECT_EQ(Extent(data_path), kMiB);
        // The one reference left is the test's own. Extent has drained the HDF5 thread just
        // before; without that the write task might still hold the block.
        EXPECT_EQ(blocks[0].use_count(), 1) << "written block released";
        EXPECT_GT(blocks[1].use_count(), 1);
        blocks.push_back(Block(kMiB, 5));
        blobs.Append(blocks.back());
        EXPECT_EQ(Extent(data_path), 2 * kMiB);
        EXPECT_EQ(blocks[1].use_count(), 1);
        EXPECT_GT(blocks[2].use_count(), 1);
    }
    // No drain here: once the destructor has returned, the remaining blocks must be written and
    // released.
    for (const auto& block : blocks) {
        EXPECT_EQ(block.use_count(), 1);
    }
    EXPECT_EQ(Extent(data_path), 5 * kMiB);

    // A block larger than a chunk meeting an empty accumulator is cut: one run written, the rest pending.
    {
        H5BlobAppender<uint8_t> blobs(file_, "/big/frame", 4 * kMiB, 2048);
        auto big = Block(5 * kMiB, 9);
        blobs.Append(big);
        // The 5 MiB block starts with nothing pending, so one full chunk of it is written and 1
        // MiB waits. The block is released as a whole, so it stays alive until that last part is
        // written too.
        EXPECT_EQ(Extent("/big/__data__/frame"), 4 * kMiB);
        EXPECT_GT(big.use_count(), 1) << "its last MiB is still pending";
        // 4 MiB pending: the rest of the big block goes; the 3 MiB left are less than a chunk and wait.
        auto next = Block(3 * kMiB, 8);
        blobs.Append(next);
        EXPECT_EQ(Extent("/big/__data__/frame"), 5 * kMiB);
        EXPECT_EQ(big.use_count(), 1);
        EXPECT_GT(next.use_count(), 1);
    }    {
        H5BlobAppender<uint8_t> blobs(file_, "/exact/frame", 4 * kMiB, 2048);
        auto exact = Block(4 * kMiB, 7);
        blobs.Append(exact);
        // A block of exactly one chunk goes out at once and leaves nothing pending, so it is
        // already released.
        EXPECT_EQ(Extent("/exact/__data__/frame"), 4 * kMiB);
        EXPECT_EQ(exact.use_count(), 1);
    }
    const auto data = Rows<uint8_t>("/big/__data__/frame");
    // 5 + 3 = 8 MiB, with the cut block whole and in front of the next one.
    ASSERT_EQ(data.size(), 8 * kMiB);
    EXPECT_EQ(std::count(data.begin(), data.begin() + 5 * kMiB, 9), 5 * kMiB);
    EXPECT_EQ(std::count(data.begin() + 5 * kMiB, data.end(), 8), 3 * kMiB);
}

TEST_F(H5AppenderTest, ListItemsAreCopiedIntoWholeDataChunks)
{
    constexpr uint64_t kChunk = 1048576;
    const std::string data_path = "/patch/__data__/data";
    std::vector<uint8_t> big(3000000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // Neighbouring bytes differ and the pattern repeats only after 256, so data shifted by a
        // few bytes at a chunk boundary would be noticed.
        big[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    {
        H5ListAppender<uint8_t> lists(file_, "/patch/data", kChunk, 2048);
        // An empty list may come with a null pointer; it still takes up an index row.
        lists.Append(nullptr, 0);
        lists.Append(big.data(), big.size());
        // 3000000 - 2 * 1048576 = 902848 elements are left for the destructor.
        EXPECT_EQ(Extent(data_path), 2 * kChunk) << "two full sets written, 902848 elements pending";
        std::fill(big.begin(), big.end(), 0); // copied: the caller's buffer is free again
        const std::vector<uint8_t> small{1, 2, 3};
        lists.Append(small.data(), small.size());
    }
    const auto index = Rows<H5IndexEntry>("/patch/data");
    const auto data = Rows<uint8_t>(data_path);
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index[0].size, 0u);
    EXPECT_EQ(index[1].size, 3000000u);
    EXPECT_EQ(index[2].size, 3u);
    ExpectTiling(index, data.size());
    for (std::size_t i = 0; i < 3000000; ++i) {
        ASSERT_EQ(data[i], static_cast<uint8_t>(i * 31 + 7)) << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(data.end() - 3, data.end()), (std::vector<uint8_t>{1, 2, 3}));

    {
        H5ListAppender<cv::Point> contours(file_, "/particle/contour", kChunk, 2048);
        std::vector<cv::Point> points(12);
        for (int i = 0; i < 12; ++i) {
            points[i] = cv::Point(i, 2 * i);
        }
        // The data chunk size counts elements, and these few points stay far below it, so both
        // lists are written only at the end.
        contours.Append(points.data(), points.size());
        contours.Append(points.data(), 5);
    }
    const auto contour_index = Rows<H5IndexEntry>("/particle/contour");
    ASSERT_EQ(contour_index.size(), 2u);
    EXPECT_EQ(contour_index[1].offset, 12u) << "offsets count points, not bytes";
    const auto points = Rows<cv::Point>("/particle/__data__/contour");
    ASSERT_EQ(points.size(), 17u);
    EXPECT_EQ(points[11], cv::Point(11, 22));
    // Row 16 is the last of the five points in the second list, 12 + 4.
    EXPECT_EQ(points[16], cv::Point(4, 8));
}

// Image bytes arrive in pieces smaller than a chunk; each chunk must still reach the file once.
TEST_F(H5AppenderTest, BlobDataIsWrittenOnce)
{
    // About 14 pieces go into one 4 MiB chunk, and 4194304 is not a multiple of 300000, so the
    // chunk boundaries fall inside pieces.
    constexpr uint64_t kPiece = 300000;
    constexpr int kPieces = 224; // about 64 MiB
    {
        H5BlobAppender<uint8_t> blobs(file_, "/frame/frame", 4 << 20, 2048);
        // Finishes the writes caused by opening the datasets, so they do not count towards the
        // data.
        DrainH5();
        const uint64_t before = BytesWritten();
        for (int i = 0; i < kPieces; ++i) {
            blobs.Append(Block(kPiece, uint8_t(i)));
        }
        DrainH5();
        const uint64_t written = BytesWritten() - before;
        // Taken while the appender is alive, so the count leaves out the pending bytes, just as
        // the number of written bytes does.
        const uint64_t in_file = Extent("/frame/__data__/frame");
        EXPECT_GT(in_file, 0u);
        // The extra tenth leaves room for the index and HDF5's own bookkeeping. Writing each
        // partly filled chunk again as pieces arrive would go far beyond it.
        EXPECT_LE(written, in_file + in_file / 10) << "written " << written << " bytes for " << in_file;
    }
    EXPECT_EQ(Extent("/frame/__data__/frame"), kPiece * kPieces);
}

// Writes that fail (a file-size limit in the child, lifted once the failure is seen, like a disk that
// fills up and is freed again) mark the file failed: later writes are skipped, so no column is
// shifted or overwritten, every column ends at its last flush, the child reports the first failure and
// the file stays readable.
TEST(H5AppenderFailure, FullDiskKeepsColumnsAlignedAndReportsTheFailure)
{
    const fs::path path = TestDir() / "full.h5";
    // Runs in a child process, so the limit and the failed file cannot disturb the other tests. If
    // the child hangs, timeout ends it and the status is 124 instead of the expected 3.
    const auto run = testing::RunCommand(fmt::format("timeout 120 {} '{}' 4000000 1500 2>/dev/null",
                                                     KZ_H5_FULL_DISK_CHILD, path.string()));
    ASSERT_EQ(run.status, 3) << run.out;
    // the first failure: a write, or a flush that failed or had too little room to start
    EXPECT_TRUE(run.out.find("failed: H5Appender: write of rows ") != std::string::npos ||
                run.out.find("failed: H5File: ") != std::string::npos)
        << run.out;

    // Every value follows from its row number, so the script needs no reference file. An item
    // counts as shifted if its index row is wrong or its data holds a value that is neither its
    // own nor 0. It counts as lost if its data reads as 0 where it should not, which is how HDF5
    // shows space that was never written. At most five shifted rows per plain column are listed,
    // to keep the output short.
    const auto check = testing::RunPython(R"(import sys, os, json, h5py, numpy as np
out = {'shifted': [], 'lost': [], 'rows': {}}
with h5py.File(sys.argv[1], 'r') as f:
    def rows(name, expected):
        v = f[name][:]
        out['rows'][name] = len(v)
        out['shifted'] += [name + ':' + str(k) for k, x in enumerate(v) if x != expected(k)][:5]
    rows('frame/id', lambda k: k)
    rows('frame/half', lambda k: k / 2)
    def items(name, size, value):
        index = f[name][:]
        data = f[os.path.dirname(name) + '/__data__/' + os.path.basename(name)][:]
        out['rows'][name] = len(index)
        offset = 0
        for k, r in enumerate(index):
            piece = data[r['offset']:r['offset'] + r['size']]
            if ((int(r['offset']), int(r['size'])) != (offset, size(k)) or len(piece) != size(k)
                    or ((piece != value(k)) & (piece != 0)).any()):
                out['shifted'].append(name + ':' + str(k))
            elif (piece != value(k)).any():
                out['lost'].append(name + ':' + str(k))
            offset += size(k)
        out['rows'][name + ' data'] = len(data)
    items('frame/frame', lambda k: 10000 + k % 7, lambda k: k % 251)
    items('patch/data', lambda k: k % 50, lambda k: k % 251)
print(json.dumps(out))
)",
                                          path);
    ASSERT_EQ(check.status, 0) << check.out;
    const auto result = nlohmann::json::parse(check.out);
    // No row holds another item's data, and none reads as zeros: the rows written after the last
    // flush before the failure are dropped, since their data may not have reached the file.
    EXPECT_EQ(result["shifted"], nlohmann::json::array()) << check.out;
    EXPECT_EQ(result["lost"], nlohmann::json::array()) << check.out;
    // the rows of the last flush before the failure (one every 50 items) are kept, in every column; the
    // items after it are not in the file
    const int kept = result["rows"]["frame/id"].get<int>();
    // Above 0 shows that at least one flush succeeded; below 1500 shows that the failure really
    // cut the recording short. Without both, the comparison of the columns would prove little.
    EXPECT_GT(kept, 0) << check.out;
    EXPECT_LT(kept, 1500) << check.out;
    EXPECT_EQ(kept % 50, 0) << check.out;
    // A reader joins the columns by row number, so all must end at the same item, including those
    // whose data is stored apart from the index.
    for (const char* column : {"frame/half", "frame/frame", "patch/data"}) {
        EXPECT_EQ(result["rows"][column].get<int>(), kept) << column << ": " << check.out;
    }
}

} // namespace
} // namespace kz
