/*
 * Routes register accesses by address: a mapped range goes to its block, other addresses to plain
 * memory that reads zero until written. Ranges are keyed by their first address and do not
 * overlap, which lets Find look at a single candidate.
 */
#include "kz/sim_registers.h"

#include <fmt/format.h>
#include <stdexcept>

namespace kz {

void SimRegisterMemory::Map(uint32_t first, uint32_t last, std::shared_ptr<SimRegisterBlock> block)
{
    if (last < first || !block) {
        throw std::invalid_argument(fmt::format("register range 0x{:X}..0x{:X} is empty", first, last));
    }
    std::lock_guard lock(mutex_);
    // Since mapped ranges are disjoint, checking the neighbours on both sides is enough. With
    // 0x100..0x1FF mapped, 0x180..0x280 fails on the previous range.
    auto next = ranges_.lower_bound(first);
    const bool overlaps_next = next != ranges_.end() && next->first <= last;
    const bool overlaps_prev = next != ranges_.begin() && std::prev(next)->second.last >= first;
    if (overlaps_next || overlaps_prev) {
        throw std::invalid_argument(fmt::format("register range 0x{:X}..0x{:X} overlaps a mapped range", first, last));
    }
    ranges_.emplace(first, Range{last, std::move(block)});
}

SimRegisterBlock* SimRegisterMemory::Find(uint32_t address) const
{
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) {
        return nullptr;
    }
    --it;
    return address <= it->second.last ? it->second.block.get() : nullptr;
}

uint32_t SimRegisterMemory::Read(uint32_t address)
{
    // Held during the block's own call, including a motor access hook run inside it.
    std::lock_guard lock(mutex_);
    if (SimRegisterBlock* block = Find(address)) {
        return block->Read(address);
    }
    auto it = plain_.find(address);
    return it == plain_.end() ? 0 : it->second;
}

void SimRegisterMemory::Write(uint32_t address, uint32_t value)
{
    std::lock_guard lock(mutex_);
    if (SimRegisterBlock* block = Find(address)) {
        block->Write(address, value);
        return;
    }
    plain_[address] = value;
}

} // namespace kz
