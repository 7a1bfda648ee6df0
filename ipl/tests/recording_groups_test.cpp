/*
 * Tests for writing a recording's frame, patch and particle groups to an HDF5 file, and for the
 * script that checks such a recording. The group tests append rows through an appender, end its
 * scope and read the datasets back with Read, comparing values, chunk sizes and the index entries
 * that locate images, pixels and contours in a flat data array. WriteRecording sends synthetic
 * frames through the three groups together; the last test runs the checker on its output and on
 * altered copies. The configured chunk size is shared through Res, so the test that changes it
 * sets the key back to null at its end.
 */
#include "h5_test_util.h"
#include "synthetic_frame.h"

#include "kz/frame_group_appender.h"
#include "kz/error.h"
#include "kz/h5_dataset.h"
#include "kz/image_codec.h"
#include "kz/patch_group_appender.h"
#include "kz/particle_group_appender.h"
#include "kz/res.h"
#include "kz/testing/test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kz {
namespace {

namespace fs = std::filesystem;
using testing::CheckRecording;
using testing::FrameShape;
using testing::MakeFrame;
using testing::RunPython;
using testing::TestDir;

// A stored dataset: its rows and its chunk, read on the HDF5 thread.
template <class T>
struct Stored {
    std::vector<T> rows;
    // Stays 0 when the dataset is missing, which no chunk check here expects.
    uint64_t chunk = 0;
};

// Returns the rows as T, whatever type was appended: the celsius values go in as double literals
// and are read back with Read<float>. A missing dataset adds a failure and gives an empty result,
// so the caller runs on and has to check the row count before indexing.
template <class T>
Stored<T> Read(const std::shared_ptr<H5File>& file, const std::string& name)
{
    return H5Call([&] {
        Stored<T> stored;
        // The check comes before OpenOrCreate, which could otherwise create the dataset asked for
        // and hide that the appender had not made it.
        if (!file->Exists(name)) {
            ADD_FAILURE() << name << " is missing";
            return stored;
        }
        H5Dataset dataset;
        dataset.OpenOrCreate(file, name, 1, &H5Type<T>::Get);
        // Read is given the full row range and asks the callback for a buffer of n elements; the
        // vector is sized first, so the pointer handed back has room for them.
        dataset.Read(0, dataset.GetRows(), [&](std::size_t n) {
            stored.rows.resize(n);
            return stored.rows.data();
        });
        stored.chunk = dataset.GetChunkRows();
        dataset.Close();
        return stored;
    });
}

// Writes the frames through the three groups the way a recording does, the images compressed in turn.
void WriteRecording(const std::shared_ptr<H5File>& file, const std::vector<std::shared_ptr<Frame>>& frames)
{
    // The three groups are locals, so they are destroyed, particles first, before this function
    // returns; callers can then read the file.
    FrameGroupAppender frame_group(file, "/frame");
    PatchGroupAppender patch_group(file, "/patch");
    ParticleGroupAppender particle_group(file, "/particle");
    // The file is captured by value, so the posted task holds its own reference however late it
    // runs.
    H5Post([file] { WriteFileVersion(file); });
    std::vector<uint8_t> scratch;
    for (const auto& frame : frames) {
        // The image attributes are set once, from the first frame, and stand for the whole
        // dataset: the frames passed in must share format, size and pixel size. With an empty
        // vector the loop body does not run, so front() is not reached.
        if (frame == frames.front()) {
            H5Call([&] {
                frame_group.frame.SetAttribute("format", std::string(ImageFormatName(frame->format)));
                frame_group.frame.SetAttribute("height", int32_t{frame->full_host.rows});
                frame_group.frame.SetAttribute("width", int32_t{frame->full_host.cols});
                frame_group.frame.SetAttribute("pixel_size_um", frame->pixel_size_um);
            });
        }
        // Each frame adds one row to every column. Leaving one append out would make the columns
        // unequal, which the checker reports as [frame rows].
        frame_group.id.Append(frame->id);
        frame_group.timestamp_ns.Append(frame->timestamp_ns);
        frame_group.celsius.Append(frame->celsius);
        frame_group.flag.Append(frame->flag);
        frame_group.top.Append(frame->top);
        frame_group.bot.Append(frame->bot);
        frame_group.thresh.Append(frame->thresh);
        // A new buffer per frame, because Append takes the shared pointer and may still hold it
        // when the next image is compressed. The scratch buffer is not handed over and is reused.
        auto stored = std::make_shared<std::vector<uint8_t>>();
        CompressImage(frame->format, frame->full_host, scratch, *stored);
        frame_group.frame.Append(stored);
        // Patches go before particles: the patch group numbers the patches, and a particle's row
        // stores the id of its patch.
        for (const auto& patch : frame->patches) {
            patch_group.Append(patch);
        }
        for (const auto& particle : frame->particles) {
            particle_group.Append(particle);
        }
    }
}

// Writes 3000 rows, more than the 2048 of one chunk, so the second chunk is only partly filled
// with 952 rows.
TEST(FrameGroupTest, RowsHoldTheFrameFieldsAndEveryDatasetHasItsChunk)
{
    auto file = H5File::Open(TestDir() / "frames.h5");
    constexpr uint64_t kFrames = 3000;
    {
        FrameGroupAppender group(file, "/frame");
        for (uint64_t k = 0; k < kFrames; ++k) {
            group.id.Append(1000 + k);
            group.timestamp_ns.Append(7 * k);
            // 36.6 has no exact binary form and is rounded when stored as float, while 12.5 and
            // 40.0 are exact.
            group.celsius.Append(36.6);
            group.flag.Append(static_cast<FrameFlag>(k % 5));
            group.top.Append(12.5);
            group.bot.Append(static_cast<double>(k) / 3.0);
            group.thresh.Append(40.0);
        }
    }
    const auto id = Read<uint64_t>(file, "/frame/id");
    const auto timestamp = Read<uint64_t>(file, "/frame/timestamp_ns");
    const auto celsius = Read<float>(file, "/frame/celsius");
    const auto flag = Read<FrameFlag>(file, "/frame/flag");
    const auto top = Read<float>(file, "/frame/top");
    const auto bot = Read<float>(file, "/frame/bot");
    const auto thresh = Read<float>(file, "/frame/thresh");
    for (uint64_t chunk : {id.chunk, timestamp.chunk, celsius.chunk, flag.chunk, top.chunk, bot.chunk, thresh.chunk}) {
        EXPECT_EQ(chunk, 2048u);
    }
    // An assertion, not an expectation: the loop below indexes up to row 2999 and would read past
    // the end of a shorter column.
    ASSERT_EQ(id.rows.size(), kFrames);
    for (std::size_t n : {timestamp.rows.size(), celsius.rows.size(), flag.rows.size(), top.rows.size(),
                          bot.rows.size(), thresh.rows.size()}) {
        EXPECT_EQ(n, kFrames);
    }
    // The first and last rows and the two on either side of the chunk border. Row 2048, the first
    // of the second chunk, holds id 3048, timestamp 14336 and flag 2048 % 5 = 3.
    for (uint64_t k : {uint64_t{0}, uint64_t{2047}, uint64_t{2048}, kFrames - 1}) {
        EXPECT_EQ(id.rows[k], 1000 + k);
        EXPECT_EQ(timestamp.rows[k], 7 * k);
        EXPECT_EQ(flag.rows[k], static_cast<FrameFlag>(k % 5));
        EXPECT_EQ(bot.rows[k], static_cast<float>(static_cast<double>(k) / 3.0));
    }
    EXPECT_EQ(celsius.rows[5], 36.6f);
    // The stored float widened to double is not the double 36.6, so comparisons in this file cast
    // the expected value to float first.
    EXPECT_NE(static_cast<double>(celsius.rows[5]), 36.6);
    EXPECT_EQ(top.rows[5], 12.5f);
    EXPECT_EQ(thresh.rows[5], 40.0f);

    // No image was appended, yet the index and the data behind it must exist, empty and with their
    // chunks set. 4194304 is 4 * 1024 * 1024 one-byte elements, the size used when nothing is
    // configured.
    const auto index = Read<H5IndexEntry>(file, "/frame/frame");
    const auto data = Read<uint8_t>(file, "/frame/__data__/frame");
    EXPECT_TRUE(index.rows.empty());
    EXPECT_TRUE(data.rows.empty());
    EXPECT_EQ(index.chunk, 2048u);
    EXPECT_EQ(data.chunk, 4194304u);
}

// The chunk size is read as a 64-bit value: HDF5 takes 1 to 2^32 - 1 elements per chunk, and a value
// outside (or no whole number) is refused with an error naming the key, never cut to 32 bits.
TEST(FrameGroupTest, TheImageChunkComesFromTheConfigurationAndABadValueIsRefused)
{
    struct Case {
        nlohmann::json value;
        // 0 can serve as the mark for refusal because it is itself outside the allowed range.
        uint64_t chunk; // 0: refused
        bool make_group; // also record with it
    };
    const nlohmann::json max = uint64_t{0xFFFFFFFF};
    // Some values would pass if they were cut to 32 bits: 0x100010000 would become 0x10000, that
    // is 65536. 4096.0 is a float but a whole number and is taken; 1.5 is not. Null selects the
    // default. The largest valid size is only read back, and no group is made with it.
    for (const Case& c : {Case{65536, 65536, true}, Case{1, 1, true}, Case{4096.0, 4096, true},
                          Case{nullptr, 4194304, false}, Case{max, 0xFFFFFFFF, false}, Case{0, 0, true},
                          Case{-4096, 0, true}, Case{-1, 0, false}, Case{uint64_t{0x100000000}, 0, true},
                          Case{uint64_t{0x100010000}, 0, false}, Case{uint64_t{1} << 63, 0, false},
                          Case{1.5, 0, false}, Case{"large", 0, true}}) {
        SCOPED_TRACE(c.value.dump());
        Res::Set(c.value, kRecordChunkSizeKey);
        if (c.chunk == 0) {
            // Two kinds of error are accepted. Numbers out of range or not whole give a
            // system_error whose text contains the key; the string "large" fails earlier, in the
            // JSON conversion, with a type_error, and the second handler accepts that for strings
            // only.
            try {
                GetRecordChunkSize();
                ADD_FAILURE() << "the chunk size was taken";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), make_error_code(Errc::invalid_argument));
                EXPECT_NE(std::string(error.what()).find(kRecordChunkSizeKey), std::string::npos) << error.what();
            } catch (const nlohmann::json::type_error&) {
                EXPECT_TRUE(c.value.is_string());
            }
        } else {
            EXPECT_EQ(GetRecordChunkSize(), c.chunk);
        }
        if (!c.make_group) {
            continue;
        }
        auto file = H5File::Open(TestDir() / "chunk.h5");
        if (c.chunk == 0) {
            // The constructor itself must throw, before any frame is appended. The exception type
            // is left open because a string and a bad number raise different ones.
            EXPECT_ANY_THROW(FrameGroupAppender(file, "/frame"));
            continue;
        }
        { FrameGroupAppender group(file, "/frame"); }
        // The group has ended by now, so the chunk is read from the dataset it left in the file,
        // with no image in it.
        EXPECT_EQ(Read<uint8_t>(file, "/frame/__data__/frame").chunk, c.chunk);
    }
    // Null brings back the default size, which other tests in the same process rely on when they
    // expect a chunk of 4194304.
    Res::Set(nullptr, kRecordChunkSizeKey);
}

TEST(PatchGroupTest, PatchesAreNumberedAndTheirPixelsTileTheData)
{
    auto file = H5File::Open(TestDir() / "patches.h5");
    const cv::Mat frame_image = MakeFrame(9, FrameShape{.rows = 64, .cols = 96})->full_host;
    // The id is left unset, since numbering the patches is the group's work. The image is a
    // cv::Mat header that shares its pixels, so an image passed as a view remains a view.
    auto make = [&](cv::Rect rect, cv::Mat image, double thresh) {
        auto patch = std::make_shared<ImagePatch>();
        patch->frame_id = 9;
        patch->rect = rect;
        patch->image = image;
        patch->thresh = thresh;
        return patch;
    };
    const cv::Rect a(4, 8, 16, 12);
    const cv::Rect b(20, 8, 8, 4);
    std::vector<std::shared_ptr<ImagePatch>> patches{
        make(a, frame_image(a).clone(), 30.0),
        make(b, cv::Mat(), 31.0),                                 // empty image: no pixels
        make(b, frame_image(b), 30.7),                            // a view: not continuous
        make(b, cv::Mat(3, 8, CV_8UC1, cv::Scalar(1)), 32.0),     // wrong size: logged, no pixels
        make(b, cv::Mat(4, 8, CV_8UC3, cv::Scalar(1, 2, 3)), 33), // wrong type: logged, no pixels
        make(a, frame_image(a).clone(), 34.0),
    };
    // Rectangle b is 8 pixels wide in rows of 96, so its pixels are not adjacent in memory. Were
    // the view continuous, the case would no longer show that a patch is stored row by row.
    ASSERT_FALSE(patches[2]->image.isContinuous());
    testing::LogCapture log;
    {
        PatchGroupAppender group(file, "/patch");
        for (auto& patch : patches) {
            group.Append(patch);
        }
    }
    // Just the wrong size and the wrong type are logged; the empty image counts as a patch without
    // pixels and not as an error.
    EXPECT_EQ(log.CountContaining("PatchGroupAppender: patch"), 2);

    // Expected bytes per patch: 192, 0, 32, 0, 0, 192. The offsets are their running sum: 0, 192,
    // 192, 224, 224, 224, and the data ends at 416.
    const std::vector<uint64_t> sizes{16 * 12, 0, 8 * 4, 0, 0, 16 * 12};
    const auto id = Read<uint64_t>(file, "/patch/id").rows;
    const auto frame_id = Read<uint64_t>(file, "/patch/frame_id").rows;
    const auto thresh = Read<float>(file, "/patch/thresh").rows;
    const auto rect = Read<cv::Rect>(file, "/patch/rect").rows;
    const auto index = Read<H5IndexEntry>(file, "/patch/data").rows;
    const auto pixels = Read<uint8_t>(file, "/patch/__data__/data").rows;
    ASSERT_EQ(index.size(), patches.size());
    ASSERT_EQ(id.size(), patches.size());
    ASSERT_EQ(thresh.size(), patches.size());
    ASSERT_EQ(rect.size(), patches.size());
    ASSERT_EQ(frame_id.size(), patches.size());
    uint64_t offset = 0;
    for (std::size_t k = 0; k < patches.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(patches[k]->id, k);
        EXPECT_EQ(id[k], k);
        EXPECT_EQ(frame_id[k], 9u);
        EXPECT_EQ(thresh[k], static_cast<float>(patches[k]->thresh));
        EXPECT_EQ(rect[k], patches[k]->rect);
        // A patch without pixels still gets an index row, with size 0 and the current end of the
        // data as its offset, so index rows and patch ids stay aligned.
        EXPECT_EQ(index[k].offset, offset);
        EXPECT_EQ(index[k].size, sizes[k]);
        if (sizes[k] > 0) {
            // The Mat wraps the bytes read from the file without copying them. The cast is needed
            // because this constructor takes a non-const pointer; the Mat is only read.
            const cv::Mat stored(patches[k]->rect.height, patches[k]->rect.width, CV_8UC1,
                                 const_cast<uint8_t*>(pixels.data() + offset));
            EXPECT_EQ(cv::norm(stored, frame_image(patches[k]->rect), cv::NORM_INF), 0.0);
        }
        offset += sizes[k];
    }
    // Equal to the sum of the sizes, so the refused images left no stray bytes behind.
    EXPECT_EQ(pixels.size(), offset);
    EXPECT_EQ(thresh[2], 30.7f);
}

TEST(ParticleGroupTest, EachFeatureGoesToTheDatasetOfItsName)
{
    auto file = H5File::Open(TestDir() / "particles.h5");
    auto patch = std::make_shared<ImagePatch>();
    patch->id = 7;
    patch->frame_id = 42;
    std::vector<std::shared_ptr<Particle>> particles;
    for (int k = 0; k < 3; ++k) {
        auto particle = std::make_shared<Particle>();
        // The middle particle has no patch and so no frame id or patch id to record; placing it
        // between two good ones shows whether skipping it disturbs ids or offsets.
        particle->patch = k == 1 ? nullptr : patch;
        particle->rect = cv::Rect(k, 0, 4 + k, 5);
        // Contours of 4, 5 and 6 points, so that a wrong index entry shows in the sizes.
        for (int n = 0; n < 4 + k; ++n) {
            particle->contour.emplace_back(k + n, n % 5);
        }
        // Each entry pairs a dataset name with a pointer to a member of Particle. The value 100 *
        // k + i tells both particle and feature, so two swapped columns cannot go unnoticed.
        for (std::size_t i = 0; i < kParticleFeatures.size(); ++i) {
            (*particle).*kParticleFeatures[i].field = 100.0 * k + static_cast<double>(i);
        }
        particles.push_back(particle);
    }
    testing::LogCapture log;
    {
        ParticleGroupAppender group(file, "/particle");
        for (auto& particle : particles) {
            group.Append(particle);
        }
    }
    EXPECT_EQ(log.Count(spdlog::level::err, "ParticleGroupAppender: a particle without a patch is not recorded"), 1);

    // The particle without a patch is skipped: rows 0 and 1 are particles 0 and 2.
    const std::vector<int> recorded{0, 2};
    EXPECT_EQ(particles[0]->id, 0u);
    // Ids count recorded rows, not Append calls: particle 2 gets id 1 because particle 1 was
    // skipped.
    EXPECT_EQ(particles[2]->id, 1u);
    EXPECT_EQ(Read<uint64_t>(file, "/particle/id").rows, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(Read<uint64_t>(file, "/particle/frame_id").rows, (std::vector<uint64_t>{42, 42}));
    EXPECT_EQ(Read<uint64_t>(file, "/particle/patch_id").rows, (std::vector<uint64_t>{7, 7}));
    EXPECT_EQ(Read<cv::Rect>(file, "/particle/rect").rows, (std::vector<cv::Rect>{particles[0]->rect, particles[2]->rect}));
    const auto index = Read<H5IndexEntry>(file, "/particle/contour").rows;
    const auto points = Read<cv::Point>(file, "/particle/__data__/contour");
    EXPECT_EQ(points.chunk, 1048576u);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].offset, 0u);
    EXPECT_EQ(index[0].size, 4u);
    // Starts right after the 4 points of particle 0; the 5 points of the skipped particle must not
    // be in the data.
    EXPECT_EQ(index[1].offset, 4u);
    EXPECT_EQ(index[1].size, 6u);
    std::vector<cv::Point> expected = particles[0]->contour;
    expected.insert(expected.end(), particles[2]->contour.begin(), particles[2]->contour.end());
    EXPECT_EQ(points.rows, expected);
    for (std::size_t i = 0; i < kParticleFeatures.size(); ++i) {
        const std::string name = fmt::format("/particle/{}", kParticleFeatures[i].name);
        SCOPED_TRACE(name);
        const auto feature = Read<double>(file, name);
        EXPECT_EQ(feature.chunk, 2048u);
        // Feature 3, for example, must hold 3 for particle 0 and 203 for particle 2; 103 would
        // come from the skipped one.
        EXPECT_EQ(feature.rows, (std::vector<double>{static_cast<double>(i), 200.0 + static_cast<double>(i)}));
    }
}

// A synthetic recording passes the checker; each broken copy fails it, naming the broken invariant.
TEST(RecordingCheckerTest, AGoodRecordingPassesAndEachBrokenOneNamesItsInvariant)
{
    const fs::path good = TestDir() / "good.h5";
    std::size_t patches = 0;
    std::size_t particles = 0;
    {
        auto file = H5File::Open(good);
        std::vector<std::shared_ptr<Frame>> frames;
        // Frame ids rise in steps of 3, so they differ from row numbers. The frames ask for 1, 2,
        // 3, 1, 2 patches with 1, 2, 1, 2, 1 particles each, 9 patches and 12 particles in all;
        // the first three give 1 + 4 + 3 = 8 particles.
        for (uint64_t k = 0; k < 5; ++k) {
            frames.push_back(MakeFrame(100 + 3 * k, FrameShape{.patches = 1 + static_cast<int>(k % 3),
                                                               .particles_per_patch = static_cast<int>(k % 2) + 1}));
            patches += frames.back()->patches.size();
            particles += frames.back()->particles.size();
        }
        // The local file reference ends with this block, before the checker and the copies read
        // the path.
        WriteRecording(file, frames);
    }
    const auto result = CheckRecording(good);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, fmt::format("ok: 5 frames, 5 images (0 missing), {} patches, {} particles\n", patches,
                                      particles));

    struct Case {
        const char* what;
        const char* change; // Python on the h5py file f
        const char* invariant;
    };
    // Each change must break one invariant and leave those tested before it whole. The particle
    // order case swaps frame_id and patch_id together, so each particle still agrees with its
    // patch. The checksum case recompresses the same pixels and rebuilds a gapless index. The
    // damaged image keeps its first four bytes, the zstd magic number, and inverts the eight after
    // them. The variable-length case sets all five attributes, so the set is complete and just the
    // type is wrong.
    const Case cases[] = {
        {"shifted image index", "i = f['/frame/frame'][()]; i['offset'][1:] += 1; f['/frame/frame'][...] = i",
         "[index tiling]"},
        {"shifted patch index", "i = f['/patch/data'][()]; i['offset'][2] += 4; f['/patch/data'][...] = i",
         "[index tiling]"},
        {"unequal frame column", "d = f['/frame/top']; d.resize((d.shape[0] + 1,))", "[frame rows]"},
        {"unequal particle column", "d = f['/particle/ELA']; d.resize((d.shape[0] - 1,))", "[particle rows]"},
        {"patch ids", "d = f['/patch/id']; d[1] = 5", "[patch ids]"},
        {"particle frame", "d = f['/particle/frame_id']; d[0] = 1", "[particle frames]"},
        {"damaged image", "d = f['/frame/__data__/frame']; d[4:12] = 255 - d[4:12]", "[images]"},
        {"missing version", "del f.attrs['version']", "[attributes]"},
        {"flag value", "d = f['/frame/flag']; d.id.write(h5py.h5s.ALL, h5py.h5s.ALL, "
                       "__import__('numpy').array([0, 7, 1, 2, 3], dtype='i1'), h5py.h5t.NATIVE_INT8)",
         "[frame flags]"},
        {"patch frame order", "d = f['/patch/frame_id']; v = d[()]; v[[0, -1]] = v[[-1, 0]]; d[...] = v",
         "[patch frame order]"},
        {"particle frame order",
         "v = f['/particle/frame_id'][()]; p = f['/particle/patch_id'][()]; v[[0, -1]] = v[[-1, 0]]; "
         "p[[0, -1]] = p[[-1, 0]]; f['/particle/frame_id'][...] = v; f['/particle/patch_id'][...] = p",
         "[particle frame order]"},
        {"part of the test information", "f.attrs.create('Volume', b'5 ml', dtype='S16')", "[test information]"},
        {"test information as variable-length strings",
         "[f.attrs.__setitem__(n, 'x') for n in ['Sample Name', 'Volume', 'Flow Rate[rpm]', 'User Name', 'Note']]",
         "[types]"},
        {"image with a content checksum",
         "import numpy as np, zstandard\n"
         "i = f['/frame/frame'][()]; d = f['/frame/__data__/frame'][()]; out = []; offset = 0\n"
         "for k, e in enumerate(i):\n"
         "    raw = zstandard.ZstdDecompressor().decompress(d[e['offset']:e['offset'] + e['size']].tobytes())\n"
         "    z = zstandard.ZstdCompressor(level=1, write_checksum=True).compress(raw)\n"
         "    out.append(z); i[k] = (offset, len(z)); offset += len(z)\n"
         "b = np.frombuffer(b''.join(out), dtype='u1'); g = f['/frame/__data__/frame']; g.resize((len(b),))\n"
         "g[...] = b; f['/frame/frame'][...] = i",
         "[images]"},
        {"wrong row type", "del f['/frame/bot']; f.create_dataset('/frame/bot', data=f['/frame/top'][()].astype('f8'), "
                           "maxshape=(None,), chunks=(2048,))",
         "[types]"},
    };
    // A copy of the good file with the change applied.
    const auto changed_copy = [&good](const char* change) {
        const fs::path copy = TestDir() / "changed.h5";
        // copy_file fails when the target exists, so the copy of the round before is removed.
        // Starting from the good file each time keeps the changes from adding up.
        fs::remove(copy);
        fs::copy_file(good, copy);
        const auto changed =
            RunPython(fmt::format("import h5py, sys\nf = h5py.File(sys.argv[1], 'r+')\n{}\n", change), copy);
        // Reports a script that failed itself; otherwise a copy left unchanged would look like a
        // checker that missed the damage.
        EXPECT_EQ(changed.status, 0) << changed.out;
        return copy;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path broken = changed_copy(c.change);
        const auto check = CheckRecording(broken);
        EXPECT_EQ(check.status, 1) << check.out;
        // rfind with position 0 matches at the start only, so the named invariant must be the
        // first thing printed, not merely appear somewhere in the output.
        EXPECT_EQ(check.out.rfind(std::string("FAIL ") + c.invariant, 0), 0u) << check.out;
    }

    // A recording killed late in a flush: columns of unequal length after its last whole frames. Checked
    // up to a number of frames, those frames with their patches and particles must be whole. The first
    // three frames have 6 patches and 8 particles.
    struct Prefix {
        const char* what;
        const char* change;
        // Passed to the checker as the number of leading frames that must be whole; rows beyond
        // them may be ragged.
        uint64_t frames;
        const char* outcome; // the checker's first line
    };
    // In the first case the columns keep 3, 4 and 8 rows, just enough for 3 frames with 8
    // particles, so the check passes. The next three each leave one column a single row short of
    // what the asked frames need: 3 rows for 4 frames, 2 images for 3, 7 particles for 8.
    const Prefix prefixes[] = {
        {"ragged tail", "f['/frame/top'].resize((3,)); f['/frame/frame'].resize((4,)); f['/particle/ELA'].resize((8,))",
         3, "ok: 3 frames, 3 images (0 missing), 6 patches, 8 particles"},
        {"a frame column short of the frames", "f['/frame/top'].resize((3,))", 4, "FAIL [frame rows]"},
        {"an image short of the frames", "f['/frame/frame'].resize((2,))", 3, "FAIL [frame images]"},
        {"a particle of the frames missing", "f['/particle/ELA'].resize((7,))", 3, "FAIL [particle rows]"},
        {"the whole file", "pass", 5, "ok: 5 frames"},
    };
    for (const Prefix& c : prefixes) {
        SCOPED_TRACE(c.what);
        const fs::path killed = changed_copy(c.change);
        const auto check = CheckRecording(killed, c.frames);
        // The expected exit status follows from the outcome text: 0 if it starts with "ok",
        // otherwise 1.
        EXPECT_EQ(check.status, std::string_view(c.outcome).starts_with("ok") ? 0 : 1) << check.out;
        EXPECT_EQ(check.out.rfind(c.outcome, 0), 0u) << check.out;
    }
}

} // namespace
} // namespace kz
