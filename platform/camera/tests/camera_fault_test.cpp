// The call table: installing a table, the fault-injecting table and a forwarding table that watches.

#include "sim_fixture.h"

#include "kz/camera_api_table.h"

namespace kz::testing {
namespace {

using namespace camapi;

// Replaces the table behind the camera calls and checks that the calls go through it. A ScopedApi
// installs a table for its lifetime, and the simulated one is current again afterwards. FaultApi
// counts the uses of each call and fails chosen ones before they reach the camera, while a
// ForwardingApi subclass overrides single calls and passes them on.
TEST(CamApiFaults, ChosenUsesFailWithTheirStatusAndLastError)
{
    FaultApi faults;
    const ScopedApi installed(faults);
    SimCamera sim;
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);

    faults.Fail(Call::BufferWait, 2, kTimeout);
    // The last argument is how many uses fail, and 0 means every use from the given one onwards;
    // the line above leaves it out and fails one use only.
    faults.Fail(Call::BufferMemoryRead, 1, 0x1001, 0);  // not a success, but no error: every use
    Status s = kOk;
    BufferHandle a = nullptr;
    BufferHandle b = nullptr;
    EXPECT_EQ(sim.WaitId(a, s), 1u);
    sim.WaitId(b, s);
    EXPECT_EQ(s, kTimeout);
    std::int32_t code = 0;
    std::size_t size = 0;
    ASSERT_EQ(LastError(&code, nullptr, &size), kOk);
    EXPECT_EQ(code, static_cast<std::int32_t>(kTimeout));
    EXPECT_EQ(LastErrorText(), "Injected fault in BufferWait");
    // The failed use took no exposure, so the id is 2 and not 3, though the table counts three
    // uses.
    EXPECT_EQ(sim.WaitId(b, s), 2u);  // the failed use did not reach the camera
    EXPECT_EQ(faults.Uses(Call::BufferWait), 3u);

    for (int i = 0; i < 3; ++i) {
        BufferMemory memory{};
        EXPECT_EQ(BufferMemoryRead(a, &memory), 0x1001u);
        EXPECT_FALSE(IsSuccess(0x1001));
        EXPECT_FALSE(IsError(0x1001));
    }
    // Only errors are recorded; 0x1001 is not one, so the older text stays.
    EXPECT_EQ(LastErrorText(), "Injected fault in BufferWait");  // no error was recorded since

    faults.ClearFaults();
    BufferMemory memory{};
    EXPECT_EQ(BufferMemoryRead(a, &memory), kOk);
    EXPECT_EQ(memory.data, sim.memory[0].data());
}

TEST(CamApiFaults, FailingFromNthOnAndTheTableIsRemovedWithItsScope)
{
    camsim::Configure({{SmallCamera()}});
    {
        FaultApi faults;
        const ScopedApi installed(faults);
        faults.Fail(Call::LibraryInit, 2, kError, 0);
        EXPECT_EQ(LibraryInit(), kOk);
        EXPECT_EQ(LibraryInit(), kError);
        EXPECT_EQ(LibraryInit(), kError);
        std::uint64_t count = 0;
        EXPECT_EQ(CameraCount(&count), kOk);
        EXPECT_EQ(faults.Uses(Call::CameraCount), 1u);
        EXPECT_EQ(CallName(Call::CameraCount), "CameraCount");
    }
    // Compares addresses, to show that the very same table is back.
    EXPECT_EQ(&CurrentApi(), &SimulatedApi());
    EXPECT_EQ(LibraryInit(), kOk);
    LibraryRelease();
}

// A forwarding table sees the arguments of the calls it overrides.
class TimeoutWatch final : public ForwardingApi {
public:
    Status BufferWait(CameraHandle camera, std::uint32_t timeout_ms, BufferHandle* buffer) override
    {
        last_timeout = timeout_ms;
        // Calls the base version by name; a plain BufferWait here would call this override again
        // without end.
        return ForwardingApi::BufferWait(camera, timeout_ms, buffer);
    }
    std::uint32_t last_timeout = 0;
};

TEST(CamApiFaults, ForwardingTableWatchesArguments)
{
    TimeoutWatch watch;
    const ScopedApi installed(watch);
    SimCamera sim;
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);
    BufferHandle x = nullptr;
    // Converting -1 to an unsigned 32-bit value gives 0xFFFFFFFF, which must arrive unchanged.
    ASSERT_EQ(BufferWait(sim.camera, static_cast<std::uint32_t>(-1), &x), kOk);
    EXPECT_EQ(watch.last_timeout, 0xFFFFFFFFu);
}

} // namespace
} // namespace kz::testing
