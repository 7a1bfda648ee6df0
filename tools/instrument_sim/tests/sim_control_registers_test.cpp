/*
 * Writes raw words to the control registers and checks the physical settings decoded from them.
 * The first test goes through a register memory with the block mapped into it, so it covers both
 * the decoded outputs and the words read back. The second drives a bare block with malformed
 * words, which must be recorded as violations and leave the outputs alone.
 */
#include "kz/sim_control_registers.h"

#include <gtest/gtest.h>

namespace kz {
namespace {

TEST(SimControlRegisters, DecodesWrittenWordsAndReadsThemBack)
{
    SimRegisterMemory memory;
    auto block = std::make_shared<SimControlRegisters>();
    memory.Map(kSimControlFirst, kSimControlLast, block);

    // Bit 8 is the valve and the low bits enable axes, so 0x104 opens the valve and enables axis
    // 2.
    memory.Write(0x108, 0x104);
    memory.Write(0x10C, 0x27FF); // chip 2, channel 7, code 255
    memory.Write(0x10C, 0x169B); // chip 1, channel 6, code 155
    // The high half holds the period minus one, the low half the on time: 0x027F is 639, so 640
    // ticks, and 0x0140 is 320 ticks, half of it.
    memory.Write(0x114, 0x027F0140);
    memory.Write(0x11C, 0x7CFF1F40);
    memory.Write(0x120, 0x00E48000);
    // These are tick counts minus one: 1599999 means 1600000 ticks, which at 32 MHz last 50 ms.
    const uint32_t timing[] = {1599999, 63999, 319999, 320031};
    for (uint32_t i = 0; i < 4; ++i) {
        memory.Write(0x130 + 4 * i, timing[i]);
    }
    memory.Write(0x100, 0xDEADBEEF); // no register of its own: plain word

    auto lock = memory.Lock();
    // This refers to the block's live state, so the lock is held while it is examined.
    const SimOutputs& o = block->Outputs();
    EXPECT_TRUE(o.valve);
    EXPECT_EQ(o.axis_enables, 0x04u);
    EXPECT_EQ(o.control_writes, 1u);
    EXPECT_EQ(o.dac[1][7], 255);
    EXPECT_EQ(o.dac[0][6], 155);
    EXPECT_EQ(o.dac[0][1], -1);
    EXPECT_EQ(o.dac_writes, 2u);
    EXPECT_EQ(o.pwm[1].period_ticks, 640u);
    EXPECT_EQ(o.pwm[1].on_ticks, 320u);
    EXPECT_DOUBLE_EQ(o.pwm[1].FrequencyHz(), 50000.0);
    EXPECT_DOUBLE_EQ(o.pwm[1].Duty(), 0.5);
    EXPECT_EQ(o.pwm[3].period_ticks, 32000u);
    EXPECT_EQ(o.pwm[3].on_ticks, 8000u);
    EXPECT_EQ(o.pwm[0].word, 0u);
    EXPECT_EQ(o.strobe_level, 32768u);
    EXPECT_DOUBLE_EQ(o.StrobeMs(0, 32e6), 50.0);
    EXPECT_DOUBLE_EQ(o.StrobeMs(1, 32e6), 2.0);
    EXPECT_DOUBLE_EQ(o.StrobeMs(3, 32e6), 10.001);
    // The four timing words together count as one write.
    EXPECT_EQ(o.strobe_timing_writes, 1u);
    EXPECT_TRUE(o.violations.empty());
    lock.unlock();

    EXPECT_EQ(memory.Read(0x108), 0x104u);
    EXPECT_EQ(memory.Read(0x13C), 320031u);
    EXPECT_EQ(memory.Read(0x100), 0xDEADBEEFu);
    EXPECT_EQ(memory.Read(0x104), 0u);
}

TEST(SimControlRegisters, HeaderIsFixedAndMalformedWordsAreViolations)
{
    SimControlRegisters block;
    EXPECT_EQ(block.Read(0x000), kSimHeader[0]);
    EXPECT_EQ(block.Read(0x004), kSimHeader[1]);

    const std::pair<uint32_t, uint32_t> malformed[] = {
        {0x000, 1},          // header is read-only
        {0x108, 0x200},      // control bit above the valve
        {0x10C, 0x30FF},     // two chips at once
        {0x10C, 0x10FF},     // channel 0
        {0x10C, 0x1DFF},     // channel 13
        {0x10C, 0x000110FF}, // bits above 15
        {0x120, 0x0000FFFF}, // intensity without its marker
    };
    for (const auto& [address, word] : malformed) {
        block.Write(address, word);
    }
    EXPECT_EQ(block.Outputs().violations.size(), std::size(malformed));
    EXPECT_EQ(block.Read(0x000), kSimHeader[0]);
    // Code -1 marks a channel not yet set, so no malformed word got through.
    for (const auto& chip : block.Outputs().dac) {
        for (int code : chip) {
            EXPECT_EQ(code, -1);
        }
    }
}

} // namespace
} // namespace kz
