// The GPU frame builder object: settings and refusals, the geometry of the pooled frame and patch work
// sets, the frame size rule, the background and its publication, and the streams of reused work sets.

#include "failure_code.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/gpu/gpu.h"
#include "kz/gpu/testing/modes.h"
#include "kz/gpu_frame_builder.h"
#include "kz/res.h"
#include "kz/task_group.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <system_error>
#include <vector>

namespace kz {
namespace {

// Refusals are compared by error code, so a test fails if the right exception type carries another
// code.
const std::error_code kInvalid = make_error_code(Errc::invalid_argument);

using nlohmann::json;

// Runs f and hands back whatever it threw, or null when it returned normally. Keeping the
// exception as a pointer lets the tests judge its code through FailureCode, just as they do with
// the result of EventLoop::Run.
template <typename F>
std::exception_ptr Failure(F&& f)
{
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Counts lines at level err exactly; lines logged at any other level do not add to the sum, which
// is what lets a test tell a repeated message from a repeated error.
int ErrorLines(const testing::LogCapture& log)
{
    int n = 0;
    for (const auto& line : log.lines()) {
        n += line.level == spdlog::level::err ? 1 : 0;
    }
    return n;
}

// The result is compared as soon as this returns, so the pixels must have arrived in host memory
// by then.
cv::Mat Download(const gpu::GpuMat& image)
{
    cv::Mat host;
    image.download(host, gpu::Stream::Null());
    return host;
}

// Size and type are tested first because cv::norm throws on images that do not match. NORM_INF is
// the largest absolute difference, so zero means that no pixel differs.
bool Equal(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The seed fixes the content, so a test can rebuild the same image or, with another seed, get a
// different one. The upper bound 256 is exclusive: pixels span 0 to 255.
cv::Mat RandomImage(int rows, int cols, int seed)
{
    cv::Mat image(rows, cols, CV_8UC1);
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

asio::awaitable<void> WaitFor(const GpuToken* token, int* status)
{
    *status = co_await token->AsyncWait();
}

// Both parameters are copied into the coroutine frame. The Mat copy shares the pixels by reference
// count and keeps them alive until AsyncSetBlank has ended.
asio::awaitable<void> SetBlank(GpuFrameBuilder* builder, cv::Mat image)
{
    co_await builder->AsyncSetBlank(image);
}

class GpuFrameBuilderTest : public gpu::testing::BothModes {
protected:
    testing::EventLoopScope loop;
};

// The settings live outside the builder, so each case writes them first and then constructs a
// fresh builder that has to pick them up.
TEST(GpuFrameBuilderSettings, ReadOnceWithDefaultsAndRounding)
{
    testing::EventLoopScope loop;
    struct Case {
        json config;  // under "/gpu_frame_builder"
        int in_flight;  // "/camera/max_in_flight"
        std::int64_t workers;
        std::uint64_t works, states;
        double min_thresh, match;
        int align;
    };
    // The expected numbers follow three rules. Works are twice the workers but at least 4: 3
    // workers give 6, 1 worker gives 4. States are the largest of the setting, the frames in
    // flight and 4: a setting of 2 gives 4, and 10 with 17 in flight gives 17. The alignment is
    // rounded up to a multiple of 256: 1 gives 256, 257 gives 512.
    const Case cases[] = {
        {json::object(), 1, 16, 32, 4, 5.0, 0.99, 256},
        {{{"num_workers", 1}}, 1, 1, 4, 4, 5.0, 0.99, 256},
        {{{"num_workers", 3}, {"state_pool_size", 2}}, 1, 3, 6, 4, 5.0, 0.99, 256},
        {{{"state_pool_size", 10}}, 1, 16, 32, 10, 5.0, 0.99, 256},
        {{{"min_thresh", 7}, {"template_match_score", 0.5}}, 1, 16, 32, 4, 7.0, 0.5, 256},
        {{{"patch_align", 1}}, 1, 16, 32, 4, 5.0, 0.99, 256},
        {{{"patch_align", 256}}, 1, 16, 32, 4, 5.0, 0.99, 256},
        {{{"patch_align", 257}}, 1, 16, 32, 4, 5.0, 0.99, 512},
        {{{"patch_align", 300}}, 1, 16, 32, 4, 5.0, 0.99, 512},
        // Every frame that may be in flight has a State of its own, however small the setting.
        {json::object(), 12, 16, 32, 12, 5.0, 0.99, 256},
        {{{"state_pool_size", 10}}, 6, 16, 32, 10, 5.0, 0.99, 256},
        {{{"state_pool_size", 10}}, 17, 16, 32, 17, 5.0, 0.99, 256},
    };
    for (const Case& c : cases) {
        // Setting the whole section replaces it, so keys of the case before are gone: the fourth
        // case expects 16 workers again after the third asked for 3. The in-flight count lies in
        // another section and is therefore written in every round too.
        Res::Set(c.config, "/gpu_frame_builder");
        Res::Set(c.in_flight, "/camera/max_in_flight");
        GpuFrameBuilder builder;
        const std::string name = fmt::format("{}, {} in flight", c.config.dump(), c.in_flight);
        EXPECT_EQ(builder.num_workers(), c.workers) << name;
        EXPECT_EQ(builder.WorksCreated(), c.works) << name;
        EXPECT_EQ(builder.StatesCreated(), c.states) << name;
        EXPECT_EQ(builder.min_thresh(), c.min_thresh) << name;
        EXPECT_EQ(builder.template_match_score(), c.match) << name;
        EXPECT_EQ(builder.patch_align(), c.align) << name;
        EXPECT_EQ(builder.flag_lines(), 10) << name;
        EXPECT_TRUE(builder.close_filter() && builder.gradient_filter()) << name;
        // Until a background is set there is none to take; a frame has to expect null here.
        EXPECT_FALSE(builder.GetBlank()) << name;
    }
}

TEST(GpuFrameBuilderSettings, UnusableValuesAreRefused)
{
    testing::EventLoopScope loop;
    const char* keys[] = {"/gpu_frame_builder/num_workers", "/gpu_frame_builder/state_pool_size",
                          "/gpu_frame_builder/patch_align"};
    for (const char* key : keys) {
        // -256 is a whole multiple of the alignment step, so it shows that the sign is checked and
        // not only the remainder.
        for (int value : {0, -1, -256}) {
            // Starts from an empty section so that the one bad key is the only possible cause of
            // the failure.
            Res::Set(json::object(), "/gpu_frame_builder");
            Res::Set(value, key);
            EXPECT_EQ(testing::FailureCode(Failure([] { GpuFrameBuilder builder; })), kInvalid)
                << key << " = " << value;
        }
    }
    Res::Set(json::object(), "/gpu_frame_builder");
    Res::Set("many", "/gpu_frame_builder/num_workers");
    // A value of the wrong JSON type is reported by the JSON library's own exception, not as
    // invalid_argument, so this case cannot share the check above.
    EXPECT_THROW(GpuFrameBuilder{}, json::type_error);
    // The fill-check settings are refused the same way.
    Res::Set(json::object(), "/gpu_frame_builder");
    // This key belongs to the section /frame_builder, which the GPU builder reads as well. The GPU
    // section was emptied just before, so the refusal can only come from here.
    Res::Set(0, "/frame_builder/flag_edges");
    EXPECT_EQ(testing::FailureCode(Failure([] { GpuFrameBuilder builder; })), kInvalid);
}

TEST(GpuFrameBuilderObject, MadeByTheFactory)
{
    testing::EventLoopScope loop;
    std::unique_ptr<FrameBuilder> builder = MakeGpuFrameBuilder();
    // The factory returns the base type; the cast shows which class is behind it.
    EXPECT_NE(dynamic_cast<GpuFrameBuilder*>(builder.get()), nullptr);
}

// Buffers grow in steps of patch_align and are kept while the rounded size stays; the views have the
// asked size over the buffers' top-left corners.
TEST(GpuFrameBuilderObject, WorkBuffersFollowTheRoundedSize)
{
    testing::EventLoopScope loop;
    GpuFrameBuilder builder;
    struct Step {
        int rows, cols;
        cv::Size buffer;  // width x height
        bool kept;        // the buffers of the step before stay
    };
    // Sizes are width x height while the steps give rows first: 300 rows by 10 columns round to
    // 512 rows and 256 columns, hence {256, 512}. The second step rounds to the same size and
    // keeps the buffers. The third needs only 256 rows, so buffers are replaced when the size
    // shrinks, too. Zero stays zero.
    const Step steps[] = {
        {300, 10, {256, 512}, false},
        {400, 200, {256, 512}, true},
        {200, 250, {256, 256}, false},
        {256, 256, {256, 256}, true},
        {0, 0, {0, 0}, false},
    };
    const GpuFrameBuilder::Work* same = nullptr;
    const uchar* previous = nullptr;
    for (const Step& s : steps) {
        // The pointer goes out of scope at the end of each round, which gives the Work back before
        // the next one is asked for. Held any longer, it would force the pool to hand out another.
        std::shared_ptr<GpuFrameBuilder::Work> work = builder.AcquireWork(s.rows, s.cols);
        const std::string name = std::to_string(s.rows) + " x " + std::to_string(s.cols);
        // The pool hands out the Work given back last, so every step sees the same one.
        if (same) {
            EXPECT_EQ(work.get(), same) << name;
        }
        same = work.get();
        EXPECT_EQ(work->mask_buffer.size(), s.buffer) << name;
        EXPECT_EQ(work->binary_buffer.size(), s.buffer) << name;
        EXPECT_EQ(work->mask.size(), cv::Size(s.cols, s.rows)) << name;
        EXPECT_EQ(work->binary.size(), cv::Size(s.cols, s.rows)) << name;
        EXPECT_EQ(work->mask.type(), CV_8UC1) << name;
        // An empty buffer has no memory whose address could be compared.
        if (s.rows > 0) {
            EXPECT_EQ(work->mask.data, work->mask_buffer.data) << name;
            EXPECT_EQ(work->binary.data, work->binary_buffer.data) << name;
            EXPECT_EQ(work->mask.step, work->mask_buffer.step) << name;
            EXPECT_NE(work->mask.data, work->binary.data) << name;
        }
        // Only the kept case is checked. When buffers are replaced, the allocator may return the
        // same address, so a test for a different pointer could fail by chance.
        if (s.kept) {
            EXPECT_EQ(work->mask_buffer.data, previous) << name;
        }
        EXPECT_GE(work->contours.capacity(), 16u) << name;
        previous = work->mask_buffer.data;
    }
}

TEST(GpuFrameBuilderObject, SizeRuleForEachRemainder)
{
    // 1080 and 1440 are both multiples of 4, so dr and dc are the remainders themselves.
    const int base = 1080;
    for (int dr = 0; dr < 4; ++dr) {
        for (int dc = 0; dc < 4; ++dc) {
            // Only remainders 0 and 3 let two quarter images fit side by side in the half level,
            // which the State's shared memory needs. 1083 rows give a half of 542 and a quarter of
            // 271, exactly two of them; 1081 rows give 541 and 271, one row short.
            const bool fits = (dr == 0 || dr == 3) && (dc == 0 || dc == 3);
            EXPECT_EQ(GpuFrameBuilder::IsBuildableSize(base + dr, 1440 + dc), fits) << dr << ", " << dc;
        }
    }
    // Zero and -4 leave no remainder either, so the rule must also demand positive sizes. The
    // smallest size shown to pass is 3 x 3, with a half level of 2 x 2 and a quarter of one pixel.
    EXPECT_FALSE(GpuFrameBuilder::IsBuildableSize(0, 1440));
    EXPECT_FALSE(GpuFrameBuilder::IsBuildableSize(1080, 0));
    EXPECT_FALSE(GpuFrameBuilder::IsBuildableSize(-4, 8));
    EXPECT_TRUE(GpuFrameBuilder::IsBuildableSize(3, 3));
}

TEST(GpuFrameBuilderObject, StateGeometry)
{
    testing::EventLoopScope loop;
    GpuFrameBuilder builder;
    // The sizes cover remainder 0 on both sides, 3 on the rows only, 3 on both, and the tiny 3 x 3
    // image.
    for (const cv::Size full : {cv::Size(1440, 1080), cv::Size(1440, 1083), cv::Size(1443, 1079), cv::Size(3, 3)}) {
        const std::string name = std::to_string(full.width) + " x " + std::to_string(full.height);
        std::shared_ptr<GpuFrameBuilder::State> s = builder.AcquireState(full.height, full.width);
        // Both levels round up, as pyrDown does by default: 1083 rows halve to 542 and then to
        // 271.
        const int qr = (full.height + 3) / 4;
        const int qc = (full.width + 3) / 4;
        const cv::Size quarter(qc, qr);
        EXPECT_EQ(s->half.size(), cv::Size((full.width + 1) / 2, (full.height + 1) / 2)) << name;
        for (const gpu::GpuMat* m : {&s->quarter, &s->processed, &s->quarter_diff, &s->gradient, &s->binary}) {
            EXPECT_EQ(m->size(), quarter) << name;
            EXPECT_EQ(m->type(), CV_8UC1) << name;
        }
        // The three working images share the half level's memory, side by side.
        EXPECT_EQ(s->quarter_diff.data(), s->half.data()) << name;
        // One byte per pixel makes column counts usable as byte offsets. For 1440 x 1080 the half
        // level is 720 x 540 and a quarter is 360 x 270: quarter_diff starts at the corner,
        // gradient at column 360 and binary at row 270. Writing any of the three overwrites part
        // of the half level, so the half level must have been used up before that.
        EXPECT_EQ(s->gradient.data(), s->half.data() + qc) << name;
        EXPECT_EQ(s->binary.data(), s->half.data() + static_cast<size_t>(qr) * s->half.step()) << name;
        EXPECT_EQ(s->full_diff.size(), full) << name;
        EXPECT_EQ(s->closed.size(), full) << name;
        EXPECT_EQ(s->closed_host.size(), full) << name;
        // The host images are only headers over the State's own buffers. A download must find them
        // with the right size and type, or OpenCV would allocate other memory for the result.
        EXPECT_EQ(s->closed_host.data, s->closed_buffer.data()) << name;
        EXPECT_EQ(s->binary_host.size(), quarter) << name;
        EXPECT_EQ(s->binary_host.data, s->binary_buffer.data()) << name;
        EXPECT_GE(s->contours.capacity(), 1024u) << name;
    }
}

TEST(GpuFrameBuilderObject, StateOfTheSameSizeIsReusedAsItWas)
{
    testing::EventLoopScope loop;
    GpuFrameBuilder builder;
    std::shared_ptr<GpuFrameBuilder::State> s = builder.AcquireState(1080, 1440);
    const GpuFrameBuilder::State* object = s.get();
    const uchar* half = s->half.data();
    const uchar* closed = s->closed_host.data;
    // The State has to be given back before the next call; while it is held, the pool must hand
    // out a different one.
    s.reset();
    s = builder.AcquireState(1080, 1440);
    EXPECT_EQ(s.get(), object);
    EXPECT_EQ(s->half.data(), half);
    EXPECT_EQ(s->closed_host.data, closed);
    s.reset();
    // A new size keeps the object and only changes its images: 1083 rows make (1083 + 3) / 4 = 271
    // quarter rows and (1083 + 1) / 2 = 542 half rows.
    s = builder.AcquireState(1083, 1440);
    EXPECT_EQ(s.get(), object);
    EXPECT_EQ(s->quarter.rows(), 271);
    EXPECT_EQ(s->half.rows(), 542);
}

// A size outside the rule is refused with a clear error, logged once while frames of that size keep coming.
TEST(GpuFrameBuilderObject, UnbuildableSizeIsRefusedOnce)
{
    testing::EventLoopScope loop;
    GpuFrameBuilder builder;
    testing::LogCapture log;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(testing::FailureCode(Failure([&] { builder.AcquireState(1082, 1440); })), kInvalid);
    }
    // All three refusals carry the message, but only the first is logged as an error; the repeats
    // appear at another level.
    EXPECT_EQ(ErrorLines(log), 1);
    EXPECT_EQ(log.CountContaining("frames of 1440 x 1082 pixels cannot be built"), 3);
    EXPECT_EQ(testing::FailureCode(Failure([&] { builder.AcquireState(1080, 1441); })), kInvalid);
    EXPECT_EQ(testing::FailureCode(Failure([&] { builder.AcquireState(0, 0); })), kInvalid);
    // Each of the two other sizes is new and adds one error line to the first, which makes three.
    EXPECT_EQ(ErrorLines(log), 3);
    // The refusals must not use up or spoil the pooled States, so a good size still works
    // afterwards.
    EXPECT_EQ(builder.AcquireState(1080, 1440)->quarter.rows(), 270);
}

// Work that failed on a State's stream is waited for and its failure reported when the State is taken
// again; the next frame's work then runs.
TEST_P(GpuFrameBuilderTest, StateStreamsRecoverFromAFailure)
{
    GpuFrameBuilder builder;
    testing::LogCapture log;
    std::shared_ptr<GpuFrameBuilder::State> s = builder.AcquireState(8, 8);
    // The failure is injected before the work is queued, so that the pyrDown is what fails. The
    // token is queued behind it on the same stream and so receives the failed status.
    gpu::InjectFailure(s->stream_a, "device fault");
    gpu::pyrDown(s->half, s->quarter, s->stream_a);
    s->token_dn.Enqueue(s->stream_a);
    int status = 0;
    // The wait itself succeeds; the device's failure arrives as a non-zero status and not as an
    // exception. Whoever awaits a token has to look at the value.
    ASSERT_FALSE(EventLoop::Run(WaitFor(&s->token_dn, &status)));
    EXPECT_NE(status, 0);
    s.reset();

    s = builder.AcquireState(8, 8);
    EXPECT_EQ(log.CountContaining("device fault"), 1);
    gpu::pyrDown(s->half, s->quarter, s->stream_a);
    s->token_dn.Enqueue(s->stream_a);
    ASSERT_FALSE(EventLoop::Run(WaitFor(&s->token_dn, &status)));
    // The status still held the old failure before this wait, so zero can only come from the
    // second run.
    EXPECT_EQ(status, 0);
}

TEST_P(GpuFrameBuilderTest, BackgroundIsPublishedAsOneSnapshot)
{
    GpuFrameBuilder builder;
    EXPECT_FALSE(builder.GetBlank());
    const cv::Mat first = RandomImage(1080, 1440, 1);
    ASSERT_FALSE(EventLoop::Run(SetBlank(&builder, first)));
    const std::shared_ptr<const GpuFrameBuilder::Blank> taken = builder.GetBlank();
    ASSERT_TRUE(taken);
    cv::Mat half, quarter;
    // The CPU pyramid is the reference, and the GPU result must match it to the last bit. Two
    // steps lead from 1080 x 1440 over 540 x 720 to 270 x 360.
    cv::pyrDown(first, half);
    cv::pyrDown(half, quarter);
    EXPECT_TRUE(Equal(Download(taken->full), first));
    EXPECT_TRUE(Equal(Download(taken->quarter), quarter));

    // A frame that took the first background keeps it whole while the second one is set.
    const cv::Mat second = RandomImage(1080, 1440, 2);
    ASSERT_FALSE(EventLoop::Run(SetBlank(&builder, second)));
    const std::shared_ptr<const GpuFrameBuilder::Blank> now = builder.GetBlank();
    ASSERT_TRUE(now);
    // Setting a background publishes a new object instead of changing the one already taken, so a
    // frame's full and quarter images stay a matching pair.
    EXPECT_NE(now, taken);
    EXPECT_TRUE(Equal(Download(now->full), second));
    EXPECT_TRUE(Equal(Download(taken->full), first));
    EXPECT_TRUE(Equal(Download(taken->quarter), quarter));

    // Images of another type are refused and change nothing.
    for (const cv::Mat& bad : {cv::Mat(1080, 1440, CV_8UC3, cv::Scalar::all(9)),
                               cv::Mat(1080, 1440, CV_16UC1, cv::Scalar(9)), cv::Mat()}) {
        // The third image is an empty Mat, whose type reads as CV_8UC1; it has to be refused for
        // having no pixels.
        EXPECT_EQ(testing::FailureCode(EventLoop::Run(SetBlank(&builder, bad))), kInvalid)
            << cv::typeToString(bad.type());
        EXPECT_EQ(builder.GetBlank(), now);
    }
}

KZ_GPU_BOTH_MODES(GpuFrameBuilderTest);

// The background's own stream: the caller's image is released right after the call ends, so a cancelled
// call must not leave an upload behind that still reads it.
asio::awaitable<void> SetBlankFromBuffer(GpuFrameBuilder* builder, int rows, int cols)
{
    // The vector owns the pixels and the Mat below only points at them. Both live in the coroutine
    // frame, so the memory is freed when the coroutine ends, whether it finished or was cancelled.
    std::vector<uchar> pixels(static_cast<size_t>(rows) * cols, 77);
    const cv::Mat image(rows, cols, CV_8UC1, pixels.data());
    co_await builder->AsyncSetBlank(image);
}

TEST(GpuFrameBuilderBackground, CancelledWhileQueuedPublishesNothing)
{
    testing::EventLoopScope loop;
    gpu::UseTestMode(gpu::TestMode{std::chrono::milliseconds(200), true});
    GpuFrameBuilder builder;
    TaskGroup group;
    std::exception_ptr error;
    const TaskGroup::Handle handle = group.Start(SetBlankFromBuffer(&builder, 1080, 1440),
                                                 [&](std::exception_ptr e, std::source_location) { error = e; });
    // Cancels right after the start, while the background's work is still meant to be queued.
    group.Cancel(handle);
    EXPECT_FALSE(group.Join());
    // Restored before the first ASSERT, which would leave the test early and keep the test mode on
    // for the tests that follow. Join has ended by now, so the callback's write to error can be
    // read.
    gpu::UseDefaultMode();
    ASSERT_TRUE(error);
    EXPECT_TRUE(IsCancellation(error));
    EXPECT_FALSE(builder.GetBlank());
}

// A State still held when the builder goes is destroyed by its last holder, after its queued work.
TEST(GpuFrameBuilderObject, StateOutlivesTheBuilder)
{
    testing::EventLoopScope loop;
    gpu::UseTestMode(gpu::TestMode{std::chrono::milliseconds(20), true});
    auto builder = std::make_unique<GpuFrameBuilder>();
    std::shared_ptr<GpuFrameBuilder::State> s = builder->AcquireState(1080, 1440);
    s->closed.download(s->closed_host, s->stream_b);
    s->token_hi.Enqueue(s->stream_b);
    // The builder goes first, with the download still queued; then the last reference to the State
    // is dropped. The download writes into the State's host buffer, so that memory must survive
    // until the stream is done. Nothing is asserted: the test passes when the teardown neither
    // crashes nor hangs.
    builder.reset();
    s.reset();
    gpu::UseDefaultMode();
}

} // namespace
} // namespace kz
