/*
 * Opens one camera, prepares its pixel format and frame rate, and controls the two loops that run
 * on its thread pool. The constructor starts the message loop, which lasts as long as the object,
 * while Start and Stop bound each run of the acquisition loop. Both loops block inside camera
 * calls, so ending them takes an interrupt of the wait as well as a task cancellation. Run flags
 * shared with the acquisition loop are guarded by a mutex, and the measured rate and temperature
 * are read through atomics. Camera calls that fail become exceptions through CheckStatus, except
 * during clean-up.
 */
#include "kz/camera_ids.h"

#include "camera_ids_impl.h"
#include "kz/error.h"
#include "kz/gpu_frame_builder.h"

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vector>

namespace kz {
namespace {

using namespace camapi;

// The library stays initialised from the first camera to process exit.
void InitLibraryOnce()
{
    // A function-local static is initialised once even if several threads construct cameras
    // together, so the release is registered once too.
    static const bool initialised = [] {
        (void)LibraryInit();
        std::atexit([] { (void)LibraryRelease(); });
        return true;
    }();
    (void)initialised;
}

// The 8-bit format to write and the frame format, by the PFNC code the camera reports.
struct FormatChoice {
    std::uint32_t written;
    ImageFormat format;
};

FormatChoice ChooseFormat(std::uint32_t current)
{
    // Codes in one group share the written format and the frame layout: 0x0110000E gives kBayerGB8
    // with bayerGB. A code listed nowhere becomes kMono8 with gray, so a further mosaic code needs
    // its own case to keep its layout.
    switch (current) {
    case kBayerRG8:
    case 0x0110000D: case 0x01100011: case 0x010A0058: case 0x010C0059:
    case 0x02180014: case 0x02180015: case 0x02200016: case 0x02200017: case 0x0220001D: case 0x0220001E:
    case 0x02300018: case 0x02300019: case 0x0230001A: case 0x0230001B:
    case 0x0240004C: case 0x0240004E: case 0x0240005F: case 0x02400061:
    case 0x40000001: case 0x40000011:
        return {kBayerRG8, ImageFormat::bayerRG};
    case kBayerGB8:
    case 0x0110000E: case 0x01100012: case 0x010A0054: case 0x010C0055:
    case 0x40000002: case 0x40000012:
        return {kBayerGB8, ImageFormat::bayerGB};
    case kBayerBG8:
    case 0x0110000F: case 0x01100013: case 0x010A0052: case 0x010C0053:
    case 0x40000004: case 0x40000014:
        return {kBayerBG8, ImageFormat::bayerBG};
    case kBayerGR8:
    case 0x0110000C: case 0x01100010: case 0x010A0056: case 0x010C0057:
    case 0x40000003: case 0x40000013:
        return {kBayerGR8, ImageFormat::bayerGR};
    default:
        return {kMono8, ImageFormat::gray};
    }
}

} // namespace

void config_format(CameraHandle camera, ImageFormat& format)
{
    std::uint32_t current = 0;
    CameraIds::CheckStatus(PixelFormatRead(camera, &current));
    // Zero counts as a failure here; ChooseFormat would otherwise take it for gray. The caller's
    // format changes only after the write has succeeded.
    if (current == 0) {
        ThrowError(make_error_code(Errc::camera_error));
    }
    const FormatChoice choice = ChooseFormat(current);
    CameraIds::CheckStatus(PixelFormatWrite(camera, choice.written));
    format = choice.format;
}

CameraIds::Impl::~Impl()
{
    // Joining waits for the loops but does not ask them to end, so ~CameraIds must have done that
    // first. If construction failed before the message loop was started, there is nothing to wait
    // for.
    pool.join();
    if (queue) {
        (void)MessageQueueDestroy(queue);
        queue = nullptr;
    }
    if (camera) {
        (void)CameraClose(camera);
        camera = nullptr;
    }
}

CameraIds::CameraIds(std::uint64_t index, double pixel_size_um) : impl_(std::make_unique<Impl>())
{
    // A failure from here on leaves through Impl's destructor, which closes what was opened.
    impl_->pixel_size_um = pixel_size_um;
    InitLibraryOnce();

    std::uint64_t count = 0;
    CheckStatus(CameraCount(&count));
    // Also refuses index 0 when no camera is connected, and keeps the list access below in range.
    if (index >= count) {
        ThrowError(make_error_code(Errc::camera_error));
    }
    std::vector<CameraDescriptor> list(count, CameraDescriptor{});
    CheckStatus(CameraList(list.data(), &count));
    const CameraDescriptor& descriptor = list[index];
    // The length is bounded by the array, so a name that fills it without a terminating zero is
    // not read past its end.
    impl_->model.assign(descriptor.model, strnlen(descriptor.model, sizeof descriptor.model));
    impl_->serial.assign(descriptor.serial, strnlen(descriptor.serial, sizeof descriptor.serial));

    CheckStatus(CameraOpen(descriptor.device_id, &impl_->camera));
    CheckStatus(CameraPrepare(impl_->camera));
    // Must be read before any Start writes a smaller region, because Start falls back to this one
    // for the whole sensor.
    CheckStatus(RegionRead(impl_->camera, &impl_->sensor_roi));
    config_format(impl_->camera, impl_->format);

    const Status access = FrameRateAccess(impl_->camera);
    CheckStatus(access);
    // The status doubles as the access mode, so errors are ruled out first. A camera without
    // read-write access keeps the frame rate it has.
    if (access == kAccessReadWrite) {
        double range[3] = {0.0, 0.0, 0.0};
        CheckStatus(FrameRateRange(impl_->camera, &range[0], &range[1], &range[2]));
        CheckStatus(FrameRateWrite(impl_->camera, range[1]));
    }

    // The queue has to exist before the loop is started, as AsyncMessage attaches it to the camera
    // at once.
    CheckStatus(MessageQueueCreate(&impl_->queue));
    StartInExecutor(impl_->pool.get_executor(), AsyncMessage(), [](std::exception_ptr, std::source_location) {
        // The loop's failure was logged where it was raised; the temperature stays 0.0 from then on.
    });
}

CameraIds::~CameraIds()
{
    // The waits of both loops return first, so the task group's stop below cannot hang in them; the queue
    // and the camera go only after both loops have ended (Impl's destructor).
    if (impl_->queue) {
        if (IsError(MessageQueueInterrupt(impl_->queue))) {
            spdlog::error("CameraIds: cannot interrupt the message wait: {}", LastErrorText());
        }
    }
    InterruptAcquisition();
    TaskGroup::Stop();
}

void CameraIds::Start(int x, int y, int width, int height, CameraRot rot, CameraTrigger trigger, int timeout_ms)
{
    // A live handle means a run still uses the camera's region and buffers, so a second Start
    // throws before it changes anything.
    if (!impl_->acquisition_task.expired()) {
        ThrowError(make_error_code(Errc::not_ready));
    }
    Region region{x, y, width, height};
    // A width or height below 1 selects the whole sensor and discards x and y as well: (10, 10, 0,
    // 480) gives the full region.
    if (width < 1 || height < 1) {
        region = impl_->sensor_roi;
    }
    // Checked before the write so that a refused region leaves the camera untouched, and again
    // after the read-back because an adjusted size may break the rule.
    CheckBuildable(region, rot);
    CheckStatus(RegionWrite(impl_->camera, &region));
    // The camera may have adjusted the region: the buffers are sized from what it took.
    CheckStatus(RegionRead(impl_->camera, &region));
    CheckBuildable(region, rot);
    // A region at an odd offset of a colour sensor starts with another cell of the mosaic.
    const ImageFormat format =
        BayerRotate(rot, BayerShift(impl_->format, cv::Point(region.x, region.y)), cv::Size(region.width, region.height));

    if (trigger == CameraTrigger::rising || trigger == CameraTrigger::falling) {
        // The enum value is passed on as the camera's edge code, so the two numberings must agree.
        // Edge and line are set before the trigger is enabled; the other branch switches off what
        // an earlier run may have left on.
        CheckStatus(TriggerEdgeWrite(impl_->camera, static_cast<std::int32_t>(trigger)));
        CheckStatus(TriggerConfigWrite(impl_->camera, kTriggerHardwareLine));
        CheckStatus(TriggerEnable(impl_->camera, true));
    } else {
        CheckStatus(TriggerEnable(impl_->camera, false));
    }

    {
        // The flags are reset before the task is started. Resetting them later could wipe a stop
        // request meant for the new run.
        const std::scoped_lock lock(impl_->run_mutex);
        impl_->acquiring = false;
        impl_->stop_requested = false;
    }
    impl_->acquisition_task = StartInExecutor(impl_->pool.get_executor(),
                                              AsyncCapture(region.height, region.width, rot, format, timeout_ms),
                                              &TaskGroup::DefaultHandler);
}

void CameraIds::CheckBuildable(const Region& region, CameraRot rot)
{
    // A quarter turn swaps the sides: a 640 x 480 region with CW90 is checked as 640 rows by 480
    // columns.
    const bool turned = rot == CameraRot::CW90 || rot == CameraRot::CW270;
    const int rows = turned ? region.width : region.height;
    const int cols = turned ? region.height : region.width;
    if (!GpuFrameBuilder::IsBuildableSize(rows, cols)) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("CameraIds: frames of {} x {} pixels (the region of {} x {} at ({}, {}){}) cannot be "
                               "built: the width and the height must each be a multiple of 4 or 3 more than one",
                               cols, rows, region.width, region.height, region.x, region.y,
                               turned ? ", turned" : ""));
    }
}

void CameraIds::Stop()
{
    if (impl_->acquisition_task.expired()) {
        return;
    }
    // Interrupting comes before cancelling because a thread blocked in BufferWait cannot notice a
    // cancellation. The cancellation ends a loop that is between waits, and the join then holds
    // the caller until the run is over.
    InterruptAcquisition();
    Cancel(impl_->acquisition_task);
    (void)Join(impl_->acquisition_task);
}

void CameraIds::InterruptAcquisition()
{
    const std::scoped_lock lock(impl_->run_mutex);
    impl_->stop_requested = true;
    // If the run is not acquiring yet, the flag alone is enough: AsyncCapture sets acquiring and
    // tests stop_requested under this same mutex, so a request is seen on one side or the other.
    if (impl_->acquiring && IsError(BufferWaitInterrupt(impl_->camera))) {
        spdlog::error("CameraIds: cannot interrupt the buffer wait: {}", LastErrorText());
    }
}

double CameraIds::GetFps() const
{
    // Stays 0.0 until at least the tenth frame of a run. Ten frames over 200,000,000 ns give 1e10
    // / 2e8 = 50.
    return impl_->fps.load();
}

double CameraIds::GetTemperature() const
{
    return impl_->celsius.load();
}

const std::string& CameraIds::GetModelName() const
{
    return impl_->model;
}

const std::string& CameraIds::GetSerialNumber() const
{
    return impl_->serial;
}

void CameraIds::SetExposureTime(double ms)
{
    // The camera takes microseconds: 2.5 ms is written as 2500, and GetExposureTime converts back.
    CheckStatus(ExposureWrite(impl_->camera, ms * 1000.0));
}

double CameraIds::GetExposureTime() const
{
    double us = 0.0;
    CheckStatus(ExposureRead(impl_->camera, &us));
    return us * 0.001;
}

void CameraIds::SetGain(double gain)
{
    CheckStatus(GainWrite(impl_->camera, kGainAnalog, kChannelAll, gain));
}

double CameraIds::GetGain() const
{
    double gain = 0.0;
    CheckStatus(GainRead(impl_->camera, kGainAnalog, kChannelAll, &gain));
    return gain;
}

void CameraIds::SetRgbGain(const CameraRgbGain& gain)
{
    // Three separate writes: if a later one throws, the channels written before it keep their new
    // gain.
    CheckStatus(GainWrite(impl_->camera, kGainAnalog, kChannelRed, gain.red));
    CheckStatus(GainWrite(impl_->camera, kGainAnalog, kChannelGreen, gain.green));
    CheckStatus(GainWrite(impl_->camera, kGainAnalog, kChannelBlue, gain.blue));
}

CameraRgbGain CameraIds::GetRgbGain() const
{
    CameraRgbGain gain{0.0, 0.0, 0.0};
    CheckStatus(GainRead(impl_->camera, kGainAnalog, kChannelRed, &gain.red));
    CheckStatus(GainRead(impl_->camera, kGainAnalog, kChannelGreen, &gain.green));
    CheckStatus(GainRead(impl_->camera, kGainAnalog, kChannelBlue, &gain.blue));
    return gain;
}

void CameraIds::CheckStatus(Status status, std::source_location where)
{
    // Only errors throw; other statuses pass, which lets callers check a status and then compare
    // it with a particular value.
    if (IsError(status)) {
        ThrowError(make_error_code(Errc::camera_error), LastErrorText(), where);
    }
}

std::string CameraIds::LastErrorText()
{
    // The first call passes no buffer and only learns the size, the second fills the text. A size
    // of 0 leaves the text empty and the message carries just the code.
    std::int32_t code = 0;
    std::size_t size = 0;
    (void)LastError(&code, nullptr, &size);
    std::string text(size, '\0');
    if (size > 0) {
        (void)LastError(&code, text.data(), &size);
        // The size counts the terminating zero; drop it (and anything short of the buffer's end).
        text.resize(strnlen(text.data(), text.size()));
    }
    return fmt::format("Capture Ids [{}]: {}", code, text);
}

} // namespace kz
