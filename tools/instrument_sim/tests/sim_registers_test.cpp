/*
 * Checks how the register memory routes word accesses: an address inside a mapped range goes to
 * its block, other addresses act as plain storage that reads 0 until written. A recording block
 * shows which accesses reached it. Mapping is checked for the ranges it must refuse.
 */
#include "kz/sim_registers.h"

#include <gtest/gtest.h>

#include <vector>

namespace kz {
namespace {

// Records the words it sees and answers address + 1.
class Recorder : public SimRegisterBlock {
public:
    uint32_t Read(uint32_t address) override
    {
        reads.push_back(address);
        return address + 1;
    }
    void Write(uint32_t address, uint32_t value) override { writes.emplace_back(address, value); }

    std::vector<uint32_t> reads;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
};

TEST(SimRegisterMemory, PlainWordsKeepWhatWasWritten)
{
    SimRegisterMemory memory;
    EXPECT_EQ(memory.Read(0x108), 0u);
    memory.Write(0x108, 0x100);
    memory.Write(0xFFFFFFFC, 7);
    EXPECT_EQ(memory.Read(0x108), 0x100u);
    EXPECT_EQ(memory.Read(0xFFFFFFFC), 7u);
    EXPECT_EQ(memory.Read(0x10C), 0u);
}

TEST(SimRegisterMemory, BlocksOwnTheirRange)
{
    SimRegisterMemory memory;
    auto block = std::make_shared<Recorder>();
    memory.Map(0x200, 0x2FF, block);
    memory.Write(0x1FC, 1);
    memory.Write(0x200, 2);
    memory.Write(0x2FF, 3);
    memory.Write(0x300, 4);
    // The answer is address + 1, so it came from the block, which sees the full address and not an
    // offset into its range.
    EXPECT_EQ(memory.Read(0x204), 0x205u);
    EXPECT_EQ(memory.Read(0x300), 4u);
    EXPECT_EQ(memory.Read(0x1FC), 1u);
    EXPECT_EQ(block->writes, (std::vector<std::pair<uint32_t, uint32_t>>{{0x200, 2}, {0x2FF, 3}}));
    EXPECT_EQ(block->reads, std::vector<uint32_t>{0x204});
}

TEST(SimRegisterMemory, RefusesEmptyAndOverlappingRanges)
{
    SimRegisterMemory memory;
    memory.Map(0x200, 0x2FF, std::make_shared<Recorder>());
    // Both ends of a range are inclusive, so sharing just 0x200 or 0x2FF is already an overlap.
    // The first pair ends before it begins.
    const std::pair<uint32_t, uint32_t> refused[] = {
        {0x210, 0x200}, {0x100, 0x200}, {0x2FF, 0x300}, {0x250, 0x260}, {0x000, 0xFFFF}};
    for (const auto& [first, last] : refused) {
        EXPECT_THROW(memory.Map(first, last, std::make_shared<Recorder>()), std::invalid_argument)
            << std::hex << first << ".." << last;
    }
    EXPECT_THROW(memory.Map(0x400, 0x4FF, nullptr), std::invalid_argument);
    // Direct neighbours are accepted, which also shows that the refused attempts above left
    // nothing mapped.
    EXPECT_NO_THROW(memory.Map(0x300, 0x3FF, std::make_shared<Recorder>()));
    EXPECT_NO_THROW(memory.Map(0x100, 0x1FF, std::make_shared<Recorder>()));
}

} // namespace
} // namespace kz
