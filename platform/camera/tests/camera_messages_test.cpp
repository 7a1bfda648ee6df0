// Message queues of the simulated camera: temperature messages, heartbeats, injected messages,
// time-outs, interrupts and destruction.

#include "sim_fixture.h"

#include <chrono>
#include <future>
#include <thread>

namespace kz::testing {
namespace {

using namespace camapi;
using namespace std::chrono_literals;

// Outcome of one wait. The kind stays 0 and the value stays empty when the wait brings no message,
// so a test has to look at the status before the other two.
struct Received {
    Status status = kOk;
    std::int32_t kind = 0;
    std::optional<double> value;
};

// Runs one message through its whole life: wait, read, release. Info and value are read before the
// release, because the handle is invalid afterwards; the second release checks exactly that on
// every message a test receives.
Received Receive(MessageQueueHandle queue, std::uint32_t timeout_ms = 10000)
{
    Received r;
    MessageHandle message = nullptr;
    r.status = MessageWait(queue, timeout_ms, &message);
    // Both statuses deliver a message. kMoreMessages is a success that also says the queue is not
    // empty yet.
    if (r.status == kOk || r.status == kMoreMessages) {
        MessageInfo info{};
        EXPECT_EQ(MessageInfoRead(message, &info), kOk);
        r.kind = info.kind;
        MessageValue value{};
        // A failed read is no test failure here, since heartbeats have no value to read; the
        // caller decides whether an empty value is right.
        if (MessageValueRead(message, &value) == kOk) {
            r.value = value.value;
        }
        EXPECT_EQ(MessageRelease(message), kOk);
        EXPECT_EQ(MessageRelease(message), kInvalidHandle);
    }
    return r;
}

// Owns a queue that is ready to wait on: created, attached to the camera's device messages, then
// enabled. Copying is deleted because two owners would destroy the same handle. Tests declare it
// after the SimCamera, so it is destroyed first.
class Queue {
public:
    explicit Queue(CameraHandle camera)
    {
        EXPECT_EQ(MessageQueueCreate(&handle), kOk);
        EXPECT_EQ(MessageQueueAttach(handle, camera, kMessageSourceDevice), kOk);
        EXPECT_EQ(MessageQueueEnable(handle), kOk);
    }
    ~Queue() { MessageQueueDestroy(handle); }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    MessageQueueHandle handle = nullptr;
};

TEST(CamApiMessages, PeriodicTemperaturesDriftAndHeartbeatsCarryNoValue)
{
    camsim::CameraConfig config = SmallCamera();
    config.message_period_ms = 5;
    // Messages 3, 6 and 9 of the nine read below must be heartbeats, which leaves six
    // temperatures.
    config.heartbeat_every = 3;
    config.temperature_start = 36.5;
    SimCamera sim(config);
    Queue queue(sim.camera);

    std::vector<double> temperatures;
    for (int i = 1; i <= 9; ++i) {
        const Received r = Receive(queue.handle);
        ASSERT_TRUE(r.status == kOk || r.status == kMoreMessages) << std::hex << r.status;
        if (i % 3 == 0) {
            EXPECT_EQ(r.kind, kMessageHeartbeat);
            EXPECT_FALSE(r.value);
        } else {
            EXPECT_EQ(r.kind, kMessageTemperature);
            // Has to stop the test on failure, because the next line dereferences the value.
            ASSERT_TRUE(r.value);
            temperatures.push_back(*r.value);
        }
    }
    EXPECT_EQ(temperatures.front(), 36.5);
    EXPECT_NE(temperatures.back(), temperatures.front());
    for (const double t : temperatures) {
        EXPECT_NEAR(t, 36.5, 5.0);
    }
}

TEST(CamApiMessages, InjectedMessagesArriveInOrderAndSayWhenMoreWait)
{
    SimCamera sim;  // no periodic messages
    Queue queue(sim.camera);
    ASSERT_TRUE(camsim::PostMessage(0, kMessageTemperature, 41.0));
    ASSERT_TRUE(camsim::PostMessage(0, 9, 1.0));
    // Both messages were posted before this wait, so the first result must announce another one
    // and the second must be a plain kOk.
    Received r = Receive(queue.handle);
    EXPECT_EQ(r.status, kMoreMessages);
    EXPECT_FALSE(IsError(r.status));
    EXPECT_EQ(r.kind, kMessageTemperature);
    EXPECT_EQ(r.value, 41.0);
    r = Receive(queue.handle);
    EXPECT_EQ(r.status, kOk);
    EXPECT_EQ(r.kind, 9);
    EXPECT_EQ(Receive(queue.handle, 30).status, kTimeout);
    EXPECT_FALSE(camsim::PostMessage(1, kMessageTemperature, 1.0));  // no such camera open
}

TEST(CamApiMessages, InterruptAndDestroyEndWaits)
{
    SimCamera sim;
    Queue queue(sim.camera);

    // The pending wait, or the next one when none is pending, returns interrupted.
    auto pending = std::async(std::launch::async, [&] { return Receive(queue.handle, kInfinite).status; });
    ASSERT_EQ(MessageQueueInterrupt(queue.handle), kOk);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get(), kInterrupted);
    // One interrupt ends one wait. This wait has to run into its time-out instead of being
    // interrupted again.
    EXPECT_EQ(Receive(queue.handle, 20).status, kTimeout);

    MessageQueueHandle q = nullptr;
    ASSERT_EQ(MessageQueueCreate(&q), kOk);
    ASSERT_EQ(MessageQueueEnable(q), kOk);
    // This queue is enabled without any source attached, so no message can end the infinite wait;
    // only the destruction can.
    auto destroyed = std::async(std::launch::async, [&] { return Receive(q, kInfinite).status; });
    // Gives the other thread time to enter the wait. If it is late all the same, it waits on a
    // destroyed handle, which is why kInvalidHandle is accepted below.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(MessageQueueDestroy(q), kOk);
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    const Status s = destroyed.get();
    EXPECT_TRUE(s == kInterrupted || s == kInvalidHandle) << std::hex << s;
    EXPECT_EQ(MessageQueueDestroy(q), kInvalidHandle);
}

TEST(CamApiMessages, QueueRefusals)
{
    SimCamera sim;
    MessageQueueHandle q = nullptr;
    ASSERT_EQ(MessageQueueCreate(&q), kOk);
    MessageHandle m = nullptr;
    EXPECT_EQ(MessageWait(q, 0, &m), kBadState);  // not enabled
    EXPECT_EQ(MessageQueueAttach(q, sim.camera, 0x9000), kNotSupported);
    ASSERT_EQ(MessageQueueAttach(q, sim.camera, kMessageSourceDevice), kOk);
    // Attaching the same source a second time is refused, even though the queue is not enabled
    // yet.
    EXPECT_EQ(MessageQueueAttach(q, sim.camera, kMessageSourceDevice), kBadState);
    MessageInfo info{};
    EXPECT_EQ(MessageInfoRead(m, &info), kInvalidHandle);
    ASSERT_EQ(MessageQueueDestroy(q), kOk);
    EXPECT_EQ(MessageQueueEnable(q), kInvalidHandle);
}

} // namespace
} // namespace kz::testing
