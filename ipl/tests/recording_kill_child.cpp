// Test child: records frames with images, waits until a periodic flush has passed the first rows to
// the file, prints "flushed <rows>" and then waits to be killed.
//   kz_recording_kill_child <file>
#include "synthetic_frame.h"

#include "kz/event_loop.h"
#include "kz/frame_appender.h"
#include "kz/res.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv)
{
    using namespace std::chrono_literals;
    if (argc != 2) {
        return 2;
    }
    // Small data chunks, so that image bytes reach the file before the end.
    kz::Res::Set(65536, kz::kRecordChunkSizeKey);
    kz::EventLoop::Init();
    auto appender = std::make_unique<kz::FrameAppender>(kz::H5File::Open(argv[1]));
    appender->SetSaveImages(true);
    appender->SetFlushInterval(200ms);
    appender->SetImageInfo(kz::ImageFormat::gray, 64, 96, 0.5);
    const kz::testing::FrameShape shape{.rows = 64, .cols = 96, .patches = 1, .particles_per_patch = 1};
    constexpr uint64_t kFrames = 2 * kz::kRecordRowChunk + 100;
    for (uint64_t k = 0; k < kFrames; ++k) {
        appender->Append(kz::testing::MakeFrame(k, shape));
    }
    while (appender->GetUnappendedImages() > 0) {
        std::this_thread::sleep_for(1ms);
    }
    // The next frame after the interval posts the flush behind every write posted so far.
    std::this_thread::sleep_for(300ms);
    appender->Append(kz::testing::MakeFrame(kFrames, shape));
    kz::H5Call([] {});
    std::printf("flushed %llu\n", static_cast<unsigned long long>(2 * kz::kRecordRowChunk));
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(1s);
    }
}
