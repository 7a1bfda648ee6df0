#pragma once

// The camera library: a C-style interface of handles and status words.
//
// Every call returns a status word. Bits 12 to 15 give its class:
//   (status & 0xF000) == 0       success
//   (status & 0xF000) == 0x8000  error; LastError gives the code and a text on the calling thread
//   any other class              not a success, but no error (an access answer, "more messages waiting")
//
// Every call goes through the installed call table (camera_api_table.h); by default that is the simulated
// camera library (camera_sim.h). Handles are opaque; a handle that is not live gives kInvalidHandle.
// The calls are safe to make from several threads; a wait blocks only its own thread.

#include <cstddef>
#include <cstdint>

namespace kz::camapi {

using Status = std::uint32_t;

// Status words.
inline constexpr Status kOk = 0x0000;
inline constexpr Status kAccessNone = 0x3100;       // FrameRateAccess: the setting is not available
inline constexpr Status kAccessReadWrite = 0x3101;  // FrameRateAccess: the setting can be read and written
inline constexpr Status kAccessReadOnly = 0x3102;   // FrameRateAccess: the setting can only be read
inline constexpr Status kMoreMessages = 0x4002;     // MessageWait: a message was returned, more are waiting
inline constexpr Status kError = 0x8001;            // unspecified failure
inline constexpr Status kNotFound = 0x8002;         // no such device, or a message without a value
inline constexpr Status kInvalidArgument = 0x8003;  // a null pointer or a value the call does not take
inline constexpr Status kTimeout = 0x8004;          // a wait ran out of time
inline constexpr Status kNotSupported = 0x8005;     // the device does not have this feature or value
inline constexpr Status kBadState = 0x8006;         // not allowed now (acquisition running, not started, ...)
inline constexpr Status kOutOfRange = 0x8007;       // a value outside its range or off its increment
inline constexpr Status kInvalidHandle = 0x8008;    // the handle is not live
inline constexpr Status kNotInitialized = 0x8009;   // LibraryInit has not been called
inline constexpr Status kBusy = 0x800A;             // the device is open already
inline constexpr Status kBufferTooSmall = 0x800B;   // an output array or text buffer is too small
inline constexpr Status kInterrupted = 0x800C;      // a wait was interrupted (or its camera/queue went away)

constexpr bool IsError(Status s) noexcept { return (s & 0xF000u) == 0x8000u; }
constexpr bool IsSuccess(Status s) noexcept { return (s & 0xF000u) == 0; }

// Pixel formats: PFNC codes. The simulated sensors deliver 8-bit pixels.
inline constexpr std::uint32_t kMono8 = 0x01080001;
inline constexpr std::uint32_t kBayerGR8 = 0x01080008;
inline constexpr std::uint32_t kBayerRG8 = 0x01080009;
inline constexpr std::uint32_t kBayerGB8 = 0x0108000A;
inline constexpr std::uint32_t kBayerBG8 = 0x0108000B;

// Gains: the selector of the analog gain and its channels.
inline constexpr std::uint32_t kGainAnalog = 0x1001;
inline constexpr std::uint32_t kChannelRed = 1;
inline constexpr std::uint32_t kChannelGreen = 2;
inline constexpr std::uint32_t kChannelBlue = 4;
inline constexpr std::uint32_t kChannelAll = 7;

// Trigger: edges for TriggerEdgeWrite, the one configuration TriggerConfigWrite takes
// (hardware input line, one exposure per pulse).
inline constexpr std::int32_t kTriggerRising = 1;
inline constexpr std::int32_t kTriggerFalling = 2;
inline constexpr std::uint64_t kTriggerHardwareLine = 0x210100001001;

// Message queues: the source a queue attaches to, the message kinds.
inline constexpr std::uint32_t kMessageSourceDevice = 0x900E;
inline constexpr std::int32_t kMessageHeartbeat = 2;    // carries no value
inline constexpr std::int32_t kMessageTemperature = 6;  // value: the sensor temperature in degrees Celsius

// Waits and acquisition: no limit.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

using DeviceId = std::uint64_t;

struct CameraObject;
struct BufferObject;
struct MessageQueueObject;
struct MessageObject;
using CameraHandle = CameraObject*;
using BufferHandle = BufferObject*;
using MessageQueueHandle = MessageQueueObject*;
using MessageHandle = MessageObject*;

struct CameraDescriptor {
    DeviceId device_id;  // passed to CameraOpen
    char model[64];      // zero-terminated
    char serial[32];     // zero-terminated
};

struct Region {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
};

struct BufferMemory {
    void* data;          // the buffer's image data: rows of width bytes, no padding
    std::uint64_t size;  // bytes of image data (width x height of the region)
};

struct MessageInfo {
    std::int32_t kind;
    std::uint64_t timestamp_ns;  // camera clock
};

struct MessageValue {
    double value;
};

// The calls, once: X(name, (parameters), (arguments)). The table, the free functions below and the
// fault-injecting table are all made from this list.
//
// Library:   LibraryInit, LibraryRelease (closes what is still open).
// Cameras:   CameraCount, CameraList (*count in: capacity of list; out: number of cameras; kBufferTooSmall
//            when the capacity was short, the first capacity entries are filled), CameraOpen, CameraPrepare,
//            CameraClose (stops a running acquisition; pending waits return kInterrupted).
// Region:    RegionRead, RegionWrite (refused with kOutOfRange outside the sensor or off the increments,
//            kBadState while acquiring).
// Format:    PixelFormatRead (0 when the camera reports none), PixelFormatWrite (kNotSupported for a format
//            the sensor cannot deliver, kBadState while acquiring).
// Frame rate: FrameRateAccess (answers kAccessReadWrite, kAccessReadOnly or kAccessNone),
//            FrameRateRange (frames per second; increment 0 means continuous), FrameRateWrite.
// Exposure:  ExposureWrite, ExposureRead (microseconds).
// Gain:      GainWrite, GainRead (selector kGainAnalog; channel red, green, blue or all; a mono sensor has
//            only kChannelAll).
// Trigger:   TriggerEdgeWrite, TriggerConfigWrite, TriggerEnable (on: one exposure per trigger pulse).
// Messages:  MessageQueueCreate, MessageQueueAttach (to a camera, source kMessageSourceDevice),
//            MessageQueueEnable, MessageWait (kOk or kMoreMessages with a message; kTimeout; kInterrupted),
//            MessageQueueInterrupt (the pending wait, or else the next one, returns kInterrupted),
//            MessageQueueDestroy (pending waits return kInterrupted), MessageInfoRead, MessageValueRead,
//            MessageRelease.
// Buffers:   BufferCountMin (how many to announce), BufferCountMax, BufferAnnounce (memory the caller owns,
//            at least width x height bytes of the region at acquisition start; user_context is not used),
//            BufferRevokeAll (forgets every announced buffer; kBadState while acquiring),
//            AcquisitionStart (frame_count kInfinite), AcquisitionStop (joins the sensor; pending waits return
//            kInterrupted), BufferWait (filled buffers in the order they were filled; kTimeout; kInterrupted),
//            BufferWaitInterrupt (the pending wait, or else the next one of this acquisition, returns
//            kInterrupted), BufferFrameId (+1 per exposure: a gap means exposures that found no free buffer),
//            BufferTimestamp (nanoseconds of the camera clock), BufferMemoryRead, BufferRequeue (the buffer
//            goes to the back of the free queue).
// Errors:    LastError (the last failure on this thread: code and zero-terminated text; with text null,
//            *size receives the bytes needed; kBufferTooSmall when *size is short).
#define KZ_CAMAPI_CALLS(X)                                                                                   \
    X(LibraryInit, (), ())                                                                                   \
    X(LibraryRelease, (), ())                                                                                \
    X(CameraCount, (std::uint64_t * count), (count))                                                         \
    X(CameraList, (CameraDescriptor * list, std::uint64_t * count), (list, count))                           \
    X(CameraOpen, (DeviceId device_id, CameraHandle * camera), (device_id, camera))                          \
    X(CameraPrepare, (CameraHandle camera), (camera))                                                        \
    X(CameraClose, (CameraHandle camera), (camera))                                                          \
    X(RegionRead, (CameraHandle camera, Region * region), (camera, region))                                  \
    X(RegionWrite, (CameraHandle camera, const Region* region), (camera, region))                            \
    X(PixelFormatRead, (CameraHandle camera, std::uint32_t * format), (camera, format))                      \
    X(PixelFormatWrite, (CameraHandle camera, std::uint32_t format), (camera, format))                       \
    X(FrameRateAccess, (CameraHandle camera), (camera))                                                      \
    X(FrameRateRange, (CameraHandle camera, double* min, double* max, double* increment),                    \
      (camera, min, max, increment))                                                                         \
    X(FrameRateWrite, (CameraHandle camera, double fps), (camera, fps))                                      \
    X(ExposureWrite, (CameraHandle camera, double microseconds), (camera, microseconds))                     \
    X(ExposureRead, (CameraHandle camera, double* microseconds), (camera, microseconds))                     \
    X(GainWrite, (CameraHandle camera, std::uint32_t selector, std::uint32_t channel, double gain),          \
      (camera, selector, channel, gain))                                                                     \
    X(GainRead, (CameraHandle camera, std::uint32_t selector, std::uint32_t channel, double* gain),          \
      (camera, selector, channel, gain))                                                                     \
    X(TriggerEdgeWrite, (CameraHandle camera, std::int32_t edge), (camera, edge))                            \
    X(TriggerConfigWrite, (CameraHandle camera, std::uint64_t config), (camera, config))                     \
    X(TriggerEnable, (CameraHandle camera, bool on), (camera, on))                                           \
    X(MessageQueueCreate, (MessageQueueHandle * queue), (queue))                                             \
    X(MessageQueueAttach, (MessageQueueHandle queue, CameraHandle camera, std::uint32_t source),             \
      (queue, camera, source))                                                                               \
    X(MessageQueueEnable, (MessageQueueHandle queue), (queue))                                               \
    X(MessageWait, (MessageQueueHandle queue, std::uint32_t timeout_ms, MessageHandle * message),            \
      (queue, timeout_ms, message))                                                                          \
    X(MessageQueueInterrupt, (MessageQueueHandle queue), (queue))                                            \
    X(MessageQueueDestroy, (MessageQueueHandle queue), (queue))                                              \
    X(MessageInfoRead, (MessageHandle message, MessageInfo * info), (message, info))                         \
    X(MessageValueRead, (MessageHandle message, MessageValue * value), (message, value))                     \
    X(MessageRelease, (MessageHandle message), (message))                                                    \
    X(BufferCountMin, (CameraHandle camera, std::uint64_t * count), (camera, count))                         \
    X(BufferCountMax, (CameraHandle camera, std::uint64_t * count), (camera, count))                         \
    X(BufferAnnounce, (CameraHandle camera, void* data, std::uint64_t size, void* user_context),             \
      (camera, data, size, user_context))                                                                    \
    X(BufferRevokeAll, (CameraHandle camera), (camera))                                                      \
    X(AcquisitionStart, (CameraHandle camera, std::uint32_t frame_count), (camera, frame_count))             \
    X(AcquisitionStop, (CameraHandle camera), (camera))                                                      \
    X(BufferWait, (CameraHandle camera, std::uint32_t timeout_ms, BufferHandle * buffer),                    \
      (camera, timeout_ms, buffer))                                                                          \
    X(BufferWaitInterrupt, (CameraHandle camera), (camera))                                                  \
    X(BufferFrameId, (BufferHandle buffer, std::uint64_t * id), (buffer, id))                                \
    X(BufferTimestamp, (BufferHandle buffer, std::uint64_t * timestamp_ns), (buffer, timestamp_ns))          \
    X(BufferMemoryRead, (BufferHandle buffer, BufferMemory * memory), (buffer, memory))                      \
    X(BufferRequeue, (CameraHandle camera, BufferHandle buffer), (camera, buffer))                           \
    X(LastError, (std::int32_t * code, char* text, std::size_t* size), (code, text, size))

#define KZ_CAMAPI_DECLARE_FUNCTION(name, params, args) Status name params;
KZ_CAMAPI_CALLS(KZ_CAMAPI_DECLARE_FUNCTION)
#undef KZ_CAMAPI_DECLARE_FUNCTION

} // namespace kz::camapi
