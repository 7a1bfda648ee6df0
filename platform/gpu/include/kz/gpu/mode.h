#pragma once

#include "kz/gpu/stream.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kz::gpu {

// The byte that test mode writes into a download's host target while the copy is pending.
inline constexpr std::uint8_t kPoisonByte = 0xCD;

// Test mode: streams created while it is in force defer their operations to the layer's own device threads
// (never the caller's, never the worker pool), so host code really runs ahead of the device work.
struct TestMode {
    // Each operation first sleeps a random time up to this, to shake out missing waits.
    std::chrono::microseconds max_delay{0};
    // A download fills its host target with kPoisonByte when it is enqueued, so a read before the stream
    // has reached the copy shows.
    bool poison_downloads = true;
};

// Streams created from now on use test mode with these options.
void UseTestMode(const TestMode& options = {});
// Streams created from now on run every operation at once on the calling thread (the default).
void UseDefaultMode();
bool InTestMode();

// Makes the next operation enqueued on the stream fail when it runs (with this text), as a device fault
// would: for tests of the failure paths.
void InjectFailure(Stream& stream, std::string message);

} // namespace kz::gpu
