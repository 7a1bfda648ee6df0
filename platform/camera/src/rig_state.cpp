/*
 * Shares a small rig state between processes through a memory-mapped file. RigStateWriter sizes
 * the file, stamps a header and publishes five doubles; RigStateReader maps the same bytes
 * read-only and copies them out. A sequence counter stands in for a lock: it is odd during a write
 * and even when the fields are whole, so a reader accepts a copy only if it saw the same even
 * value before and after. The scheme allows one writer at a time, because Write loads and stores
 * the counter in separate steps.
 */
#include "kz/rig_state.h"

#include "kz/error.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kz::camsim {
namespace {

constexpr std::array<char, 8> kMagic = {'K', 'Z', 'R', 'I', 'G', 'S', 'T', '\0'};
constexpr std::size_t kSequenceOffset = 16;
// Five doubles of 8 bytes fill bytes 24 to 63, so kRigStateSize must be at least 64. This offset
// and the sequence's are multiples of 8, the alignment atomic_ref needs here.
constexpr std::size_t kFieldsOffset = 24;
constexpr int kFieldCount = 5;
constexpr int kReadAttempts = 100;
constexpr std::int64_t kRetryNs = 500'000'000;

// The two sides may live in different processes, where an atomic that fell back on a process-local
// lock would exclude nobody.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<double>::is_always_lock_free);

std::uint64_t& Sequence(void* map)
{
    return *reinterpret_cast<std::uint64_t*>(static_cast<char*>(map) + kSequenceOffset);
}

double* Fields(void* map)
{
    return reinterpret_cast<double*>(static_cast<char*>(map) + kFieldsOffset);
}

std::array<double, kFieldCount> ToFields(const RigState& s)
{
    return {s.liquid_low, s.liquid_high, s.focus_position, s.focus_best, s.blur_per_unit};
}

// The order must mirror ToFields: the file stores positions, not names, so a mismatch would swap
// values without an error.
RigState FromFields(const std::array<double, kFieldCount>& f)
{
    return {f[0], f[1], f[2], f[3], f[4]};
}

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

double RigState::DefocusPx() const noexcept
{
    // With position 12, best 10 and 0.5 px per unit the blur is 1 px, the same as at position 8. A
    // NaN or infinite product becomes 0.
    const double blur = std::abs(focus_position - focus_best) * blur_per_unit;
    return std::isfinite(blur) ? blur : 0.0;
}

RigStateWriter::RigStateWriter(const std::filesystem::path& path, const RigState& initial)
{
    // Opened without truncation, so an existing file keeps its sequence and readers that already
    // map it stay attached.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ThrowError(std::error_code(errno, std::generic_category()), fmt::format("RigState: cannot open {}", path.string()));
    }
    if (::ftruncate(fd, kRigStateSize) != 0) {
        const int err = errno;
        ::close(fd);
        ThrowError(std::error_code(err, std::generic_category()), fmt::format("RigState: cannot size {}", path.string()));
    }
    void* map = ::mmap(nullptr, kRigStateSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before close can overwrite errno. The mapping stays valid after the descriptor is
    // closed.
    const int err = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
        ThrowError(std::error_code(err, std::generic_category()), fmt::format("RigState: cannot map {}", path.string()));
    }
    map_ = map;
    // The header is written before the first whole state; a reader checks it only once the sequence is even.
    auto* bytes = static_cast<char*>(map_);
    std::atomic_ref<std::uint64_t> sequence(Sequence(map_));
    // An odd value left behind, say 7, becomes 8 here; otherwise Write would count 8 while writing
    // and 9 when done, and readers would see the parity reversed.
    if ((sequence.load(std::memory_order_relaxed) & 1) != 0) {
        sequence.fetch_add(1, std::memory_order_relaxed);  // a writer died mid-update
    }
    std::memcpy(bytes, kMagic.data(), kMagic.size());
    const std::uint32_t version = kRigStateVersion;
    const auto size = static_cast<std::uint32_t>(kRigStateSize);
    std::memcpy(bytes + 8, &version, sizeof version);
    std::memcpy(bytes + 12, &size, sizeof size);
    Write(initial);
}

RigStateWriter::~RigStateWriter()
{
    ::munmap(map_, kRigStateSize);
}

void RigStateWriter::Write(const RigState& state) noexcept
{
    std::atomic_ref<std::uint64_t> sequence(Sequence(map_));
    const std::uint64_t s = sequence.load(std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_relaxed);
    // Keeps the field stores below from becoming visible ahead of the odd sequence. A write
    // starting at 4 shows 5 while it runs and 6 once the fields are complete.
    std::atomic_thread_fence(std::memory_order_release);
    const auto values = ToFields(state);
    double* fields = Fields(map_);
    for (int i = 0; i < kFieldCount; ++i) {
        std::atomic_ref<double>(fields[i]).store(values[i], std::memory_order_relaxed);
    }
    sequence.store(s + 2, std::memory_order_release);
}

RigStateReader::RigStateReader(std::filesystem::path path) : path_(std::move(path)) {}

RigStateReader::~RigStateReader()
{
    if (map_) {
        ::munmap(map_, kRigStateSize);
    }
}

bool RigStateReader::TryMap()
{
    const std::int64_t now = NowNs();
    // Limits attempts to one per half second, so frequent Read calls with no usable file do not
    // hit the file system each time.
    if (now < next_try_ns_) {
        return false;
    }
    next_try_ns_ = now + kRetryNs;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    void* map = MAP_FAILED;
    // Touching mapped pages past the end of a short file would raise SIGBUS, so the size is
    // checked before mapping.
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kRigStateSize)) {
        map = ::mmap(nullptr, kRigStateSize, PROT_READ, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) {
        return false;
    }
    const auto* bytes = static_cast<const char*>(map);
    std::uint32_t version = 0;
    std::uint32_t size = 0;
    std::memcpy(&version, bytes + 8, sizeof version);
    std::memcpy(&size, bytes + 12, sizeof size);
    if (std::memcmp(bytes, kMagic.data(), kMagic.size()) != 0 || version != kRigStateVersion || size != kRigStateSize) {
        // Logged once per reader; later attempts go on quietly and can still succeed when a valid
        // header appears.
        if (!reported_) {
            spdlog::error("RigState: {} is not a rig-state file of version {}", path_.string(), kRigStateVersion);
            reported_ = true;
        }
        ::munmap(map, kRigStateSize);
        return false;
    }
    spdlog::info("RigState: reading {}", path_.string());
    map_ = map;
    return true;
}

// Returns nothing when no file can be mapped yet or when no attempt gets a stable copy. Once
// mapped, the file stays mapped until the reader is destroyed.
std::optional<RigState> RigStateReader::Read()
{
    const std::scoped_lock lock(mutex_);
    if (!map_ && !TryMap()) {
        return std::nullopt;
    }
    std::atomic_ref<std::uint64_t> sequence(Sequence(map_));
    double* fields = Fields(map_);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const std::uint64_t before = sequence.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            continue;
        }
        std::array<double, kFieldCount> values{};
        for (int i = 0; i < kFieldCount; ++i) {
            values[i] = std::atomic_ref<double>(fields[i]).load(std::memory_order_relaxed);
        }
        // Keeps the second sequence load after the field loads; without it a copy torn by a
        // concurrent write could pass the comparison.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before) {
            return FromFields(values);
        }
    }
    return std::nullopt;
}

} // namespace kz::camsim
