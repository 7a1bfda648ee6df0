// Test child: records frames with images at a given pace until it is killed, printing "ready" once the
// appender's first flush (of its empty groups) is in the file, then "flushed <n>" whenever a flush has put
// the first n frames into the file.
//   kz_recording_kill_child <file> <frames per second> [<write>]
// With <write>, the child stops for good inside the second flush of frames, before that flush's <write>-th
// write to the file, and prints "in flush" there: a kill then lands in the middle of a flush.
// With "fill" in its place, the child records until the file reports a failed write (a full disk), ends
// the recording, prints "failed: <failure>" and exits with 3.
#include "synthetic_frame.h"

#include "kz/event_loop.h"
#include "kz/frame_appender.h"
#include "kz/h5_thread.h"
#include "kz/res.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <dlfcn.h>
#include <hdf5.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> g_flushes{0};
std::atomic<bool> g_in_flush{false};
long g_stop_write = 0; // 0: never stop
std::atomic<long> g_writes{0};

// Every write of the HDF5 library passes here; inside the chosen flush the chosen write never happens.
template <class Real>
Real Next(const char* name)
{
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, name));
    return real;
}

void MaybeStop()
{
    if (g_in_flush.load() && g_stop_write > 0 && g_writes.fetch_add(1) + 1 == g_stop_write) {
        std::printf("in flush\n");
        std::fflush(stdout);
        for (;;) {
            pause();
        }
    }
}

} // namespace

// Both names of the write call (the header maps one onto the other, so they are named here directly).
extern "C" ssize_t KzPwrite(int fd, const void* buffer, size_t n, off_t offset) __asm__("pwrite");
extern "C" ssize_t KzPwrite64(int fd, const void* buffer, size_t n, off_t offset) __asm__("pwrite64");

extern "C" {

ssize_t KzPwrite(int fd, const void* buffer, size_t n, off_t offset)
{
    MaybeStop();
    using Real = ssize_t (*)(int, const void*, size_t, off_t);
    return Next<Real>("pwrite")(fd, buffer, n, offset);
}

ssize_t KzPwrite64(int fd, const void* buffer, size_t n, off_t offset)
{
    MaybeStop();
    using Real = ssize_t (*)(int, const void*, size_t, off_t);
    return Next<Real>("pwrite64")(fd, buffer, n, offset);
}

// The HDF5 library keeps the chunk buffer of a dataset whose last write failed (a full disk) when the
// dataset is closed.
const char* __lsan_default_suppressions()
{
    return "leak:libhdf5_serial.so\n";
}

herr_t H5Fflush(hid_t id, H5F_scope_t scope)
{
    using Real = herr_t (*)(hid_t, H5F_scope_t);
    // The first flush is the appender's own, of its empty groups; the chosen one is the second of frames.
    const bool chosen = g_flushes.fetch_add(1) + 1 == 3;
    g_in_flush = chosen;
    const herr_t result = Next<Real>("H5Fflush")(id, scope);
    g_in_flush = false;
    return result;
}

} // extern "C"

int main(int argc, char** argv)
{
    using namespace std::chrono;
    if (argc != 3 && argc != 4) {
        return 2;
    }
    const double fps = std::strtod(argv[2], nullptr);
    const bool fill = argc == 4 && std::string_view(argv[3]) == "fill";
    g_stop_write = argc == 4 && !fill ? std::strtol(argv[3], nullptr, 10) : 0;
    // Small data chunks, so that image bytes reach the file between flushes too.
    kz::Res::Set(65536, kz::kRecordChunkSizeKey);
    kz::Res::Set(0.3, kz::kRecordFlushSecondsKey);
    kz::EventLoop::Init();
    const auto file = kz::H5File::Open(argv[1]);
    auto appender = std::make_unique<kz::FrameAppender>(file);
    appender->SetSaveImages(true);
    const kz::testing::FrameShape shape{.rows = 240, .cols = 320, .patches = 2, .particles_per_patch = 1};
    appender->SetImageInfo(kz::ImageFormat::gray, shape.rows, shape.cols, 0.5);
    // The HDF5 thread keeps the order of posting: once this call is back, the first flush has been made.
    kz::H5Call([] {});
    std::printf("ready\n");
    std::fflush(stdout);
    const auto start = steady_clock::now();
    uint64_t flushed = 0;
    for (uint64_t k = 0; !file->HasFailed(); ++k) {
        std::this_thread::sleep_until(start + duration_cast<steady_clock::duration>(duration<double>(k / fps)));
        appender->Append(kz::testing::MakeFrame(k, shape));
        if (const uint64_t now = appender->GetFlushedFrames(); now != flushed) {
            flushed = now;
            std::printf("flushed %llu\n", static_cast<unsigned long long>(flushed));
            std::fflush(stdout);
        }
    }
    appender.reset();
    kz::EventLoop::Shutdown();
    std::printf("failed: %s\n", file->GetFailure().c_str());
    return fill ? 3 : 1;
}
