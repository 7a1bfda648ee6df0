#pragma once

// Register memory of the simulated instrument: 32-bit words at byte addresses. Address ranges can be
// handed to register blocks (models of the instrument's devices); every other address is plain memory
// that keeps what was written (0 until then).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kz {

// A model that owns a range of register addresses. The memory calls it under its lock, one word at a
// time, in the order of the bus transaction; a block must not call back into the memory.
class SimRegisterBlock {
public:
    virtual ~SimRegisterBlock() = default;
    virtual uint32_t Read(uint32_t address) = 0;
    virtual void Write(uint32_t address, uint32_t value) = 0;
};

class SimRegisterMemory {
public:
    // Hands the addresses first..last (inclusive) to the block. Throws std::invalid_argument when the
    // range is empty or overlaps a range already mapped.
    void Map(uint32_t first, uint32_t last, std::shared_ptr<SimRegisterBlock> block);

    // One word through the bus: routed to the block that owns the address, else plain memory.
    uint32_t Read(uint32_t address);
    void Write(uint32_t address, uint32_t value);

    // The lock under which the memory calls its blocks. Code on other threads that changes or inspects
    // a block's state takes it first; Read and Write take it themselves.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }

private:
    struct Range {
        uint32_t last;
        std::shared_ptr<SimRegisterBlock> block;
    };
    SimRegisterBlock* Find(uint32_t address) const;

    std::mutex mutex_;
    std::map<uint32_t, Range> ranges_; // by first address
    std::unordered_map<uint32_t, uint32_t> plain_;
};

} // namespace kz
