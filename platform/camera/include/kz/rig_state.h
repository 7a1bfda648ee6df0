#pragma once

// The rig-state file: the instrument simulator publishes the state of the flow channel and of the focus
// axis in a small file that both sides map into memory (a file under /dev/shm is shared memory on Linux).
// The simulated camera renders the filling and the blur from it.
//
// Layout: 64 bytes, native byte order (little-endian here), every field naturally aligned:
//
//   offset  type      field
//        0  char[8]   magic "KZRIGST" and a zero byte
//        8  uint32    version: 1
//       12  uint32    size of the record in bytes: 64
//       16  uint64    sequence: odd while the writer changes the fields below, even when they are whole
//       24  double    liquid_low      lower end of the liquid, fraction of the view height from the bottom
//       32  double    liquid_high     upper end of the liquid, same measure (see kz::camsim::LiquidSpan)
//       40  double    focus_position  position of the focus axis, in the axis's units
//       48  double    focus_best      position of sharpest focus, same units
//       56  double    blur_per_unit   Gaussian blur (sigma, pixels) per unit of distance from focus_best
//
// The writer creates the file at 64 bytes, writes magic, version and size once, and updates the fields as
// a sequence lock: sequence + 1 (odd), the fields, sequence + 1 (even). The sequence and the fields are
// accessed as lock-free atomics. A reader copies the fields and keeps the copy only when it saw the same
// even sequence before and after. Writers update the file in place; they never delete and recreate it
// while readers may have it mapped.

#include "kz/camera_scene.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace kz::camsim {

struct RigState {
    double liquid_low = -1.0;
    double liquid_high = 2.0;
    double focus_position = 0.0;
    double focus_best = 0.0;
    double blur_per_unit = 0.0;

    LiquidSpan Liquid() const noexcept { return {liquid_low, liquid_high}; }
    double DefocusPx() const noexcept;
};

inline constexpr std::size_t kRigStateSize = 64;
inline constexpr std::uint32_t kRigStateVersion = 1;

// Creates (or opens in place) the file and maps it; throws a kz error on failure.
class RigStateWriter {
public:
    explicit RigStateWriter(const std::filesystem::path& path, const RigState& initial = {});
    ~RigStateWriter();
    RigStateWriter(const RigStateWriter&) = delete;
    RigStateWriter& operator=(const RigStateWriter&) = delete;

    // One writer per file at a time.
    void Write(const RigState& state) noexcept;

private:
    void* map_ = nullptr;
};

// Maps the file when it first finds it whole; until then, and whenever a read does not settle, Read gives
// nothing. Thread-safe.
class RigStateReader {
public:
    explicit RigStateReader(std::filesystem::path path);
    ~RigStateReader();
    RigStateReader(const RigStateReader&) = delete;
    RigStateReader& operator=(const RigStateReader&) = delete;

    std::optional<RigState> Read();
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    bool TryMap();

    std::filesystem::path path_;
    std::mutex mutex_;
    void* map_ = nullptr;
    std::int64_t next_try_ns_ = 0;
    bool reported_ = false;
};

} // namespace kz::camsim
