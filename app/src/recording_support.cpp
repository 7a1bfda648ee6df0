/*
 * Holds what recordings have in common: time stamps for file names, status texts, claims on files
 * and the recording itself. AsyncRecordMain sets up a recorder, asks the plan for a name, claims
 * the path, opens the file and records until the recorder ends. Claims live in one set for the
 * whole process, guarded by a mutex and keyed by a normalised path, so two recordings cannot share
 * a file.
 */
#include "kz/ui/recording_support.h"

#include "kz/camera_recorder.h"
#include "kz/devices.h"
#include "kz/dirs.h"
#include "kz/error.h"
#include "kz/h5_file.h"

#include <cstdint>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <ratio>
#include <set>
#include <spdlog/spdlog.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

namespace fs = std::filesystem;

// The recording of the file names, at its 100 ns ticks.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Recordings end after more than this many consecutive empty frames.
constexpr std::uint64_t kEmptyFrameLimit = 4;

struct Claims {
    std::mutex mutex;
    std::set<fs::path> paths;
};

Claims& GetClaims()
{
    // Created on first use, which C++ makes safe against several threads arriving at once.
    static Claims claims;
    return claims;
}

// One spelling per file: absolute, with "." and ".." and links of the existing part resolved.
fs::path ClaimKey(const fs::path& path)
{
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(path), ec);
    // If links cannot be resolved, the path is still cleaned up by its text alone.
    if (ec) {
        key = fs::absolute(path).lexically_normal();
    }
    return key;
}

} // namespace

std::string FormatRunTimestamp(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto ticks = floor<Ticks>(time);
    // Rounding down keeps the remainder from being negative, also for times before the epoch. A
    // remainder of 0.0123 s is 123000 ticks and prints as 0123000, the seven digits of a 100 ns
    // fraction.
    const auto whole = floor<seconds>(ticks);
    const std::time_t t = system_clock::to_time_t(system_clock::time_point(whole));
    std::tm local{};
    if (!localtime_r(&t, &local)) {
        ThrowError(make_error_code(Errc::invalid_argument), "the time has no local calendar date");
    }
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}.{:07}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec, (ticks - whole).count());
}

std::string RecorderStatusText(const CameraRecorder& recorder)
{
    const CameraRecorder::Status& status = recorder.GetStatus();
    switch (status.state) {
    case CameraRecorder::State::priming:
        return "Priming...";
    case CameraRecorder::State::recording:
        return fmt::format("Recording({})...", status.count);
    case CameraRecorder::State::writing:
        return fmt::format("Writing({})...", status.count);
    default:
        return "Done";
    }
}

// Holds the path for the object's lifetime. When the path is taken the constructor throws, so the
// destructor does not run and the first holder's entry stays.
RecordingClaim::RecordingClaim(const fs::path& path) : key_(ClaimKey(path))
{
    Claims& claims = GetClaims();
    std::lock_guard lock(claims.mutex);
    if (!claims.paths.insert(key_).second) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("{} is being recorded already", key_.string()));
    }
}

RecordingClaim::~RecordingClaim()
{
    Claims& claims = GetClaims();
    std::lock_guard lock(claims.mutex);
    claims.paths.erase(key_);
}

// The answer can be out of date as soon as the lock is released; to reserve a path, construct a
// RecordingClaim, which tests and inserts under one lock.
bool RecordingClaim::IsClaimed(const fs::path& path)
{
    const fs::path key = ClaimKey(path);
    Claims& claims = GetClaims();
    std::lock_guard lock(claims.mutex);
    return claims.paths.count(key) != 0;
}

asio::awaitable<void> AsyncRecordMain(wxStaticText* status, RecordingPlan plan)
{
    auto recorder = std::make_unique<CameraRecorder>(Devices::GetCameraSink("main"));
    recorder->save_images = plan.save_images;
    if (plan.manual) {
        recorder->SetManual();
    }
    // The callback keeps the plain pointer, so the status text must outlive the recording.
    const CameraRecorder::Token token = recorder->Subscribe([status](const CameraRecorder& r) {
        status->SetLabelText(wxString::FromUTF8(RecorderStatusText(r)));
    });
    // The plan must bring a file_name function, as it is called without a test; opened may be left
    // empty.
    const std::string name = plan.file_name(FormatRunTimestamp(std::chrono::system_clock::now()));
    // An absolute name replaces the data folder; folders in a relative one must exist.
    const fs::path path = GetDataDir() / fs::path(name);
    // Claimed before the file is opened, so a second recording to the same path fails without
    // touching it. Being declared before the file, the claim is released after this function's own
    // hold on the file.
    const RecordingClaim claim(path);
    std::shared_ptr<H5File> file = H5File::Open(path);
    spdlog::info("Recording: into {}", path.string());
    if (plan.opened) {
        plan.opened(file);
    }
    co_await recorder->AsyncRecord(file, kEmptyFrameLimit);
}

} // namespace kz::ui
