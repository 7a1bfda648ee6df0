/*
 * Drives spdlog through InitLogger and ShutdownLogger and checks where each line ends up: in
 * trace.txt under the temporary folder and in the listeners alive at the time. A listener gets its
 * lines only while the wx application is pumped, so the tests pump before they look at received.
 * The default logger is shared by the whole process, so the fixture shuts it down after each test.
 * The trace file stays on disk between tests, and a new start empties it.
 */
#include "kz/dirs.h"
#include "kz/logger.h"
#include "kz/testing/wx_console.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <atomic>
#include <thread>
#include <vector>

namespace kz {
namespace {

class Listener final : public Logger {
public:
    // The vector has no lock, so this must run on the thread that reads it, the one that pumps the
    // application.
    void OnLog(const std::string& text) override { received.push_back(text); }
    std::vector<std::string> received;
};

std::string ReadTrace()
{
    // A file sink may still hold lines in its buffer, and the read would miss them. A file that
    // cannot be opened gives an empty string, not an error.
    spdlog::default_logger()->flush();
    std::ifstream in(GetTmpDir() / "trace.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LoggerTest : public ::testing::Test {
protected:
    // Runs before the member app is destroyed, so the logger stops while the application still
    // exists.
    ~LoggerTest() override { ShutdownLogger(); }
    kz::testing::WxConsoleApp app;
};

TEST_F(LoggerTest, PoolThreadInfoReachesFileAndEachListenerOnceWithoutPrefix)
{
    InitLogger();
    Listener first;
    Listener second;
    asio::thread_pool pool(2);
    asio::post(pool, [] {
        spdlog::info("Test: from the pool {}", 7);
        spdlog::debug("Test: a debug line");
    });
    pool.join();
    ASSERT_TRUE(app.PumpUntil([&] { return first.received.size() >= 1 && second.received.size() >= 1; }));
    // Further pumping gives a second delivery of the same line the chance to show up.
    for (int i = 0; i < 5; ++i) {
        app.Pump();
    }
    EXPECT_EQ(first.received, std::vector<std::string>{"Test: from the pool 7"});
    EXPECT_EQ(second.received, std::vector<std::string>{"Test: from the pool 7"});

    const std::string trace = ReadTrace();
    EXPECT_NE(trace.find("[info] Test: from the pool 7"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("a debug line"), std::string::npos) << trace;
}

TEST_F(LoggerTest, DestroyedListenerGetsNothingOfQueuedMessages)
{
    Listener kept;
    auto gone = std::make_unique<Listener>();
    // Both listeners are alive here, but delivery waits for the pump, and gone is destroyed first.
    // A delivery that still reached it would use a dead object.
    spdlog::info("Test: queued");
    gone.reset();
    ASSERT_TRUE(app.PumpUntil([&] { return !kept.received.empty(); }));
    EXPECT_EQ(kept.received, std::vector<std::string>{"Test: queued"});
}

TEST_F(LoggerTest, ListenerFirstStartsLoggingAndInitAddsNoSinksTwice)
{
    // No InitLogger before this: constructing a listener is enough to start logging, to the file
    // as well.
    Listener listener;
    spdlog::info("Test: to the first listener");
    ASSERT_TRUE(app.PumpUntil([&] { return !listener.received.empty(); }));
    EXPECT_EQ(listener.received, std::vector<std::string>{"Test: to the first listener"});
    EXPECT_NE(ReadTrace().find("Test: to the first listener"), std::string::npos);

    const auto sinks = spdlog::default_logger()->sinks().size();
    InitLogger();
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), sinks);
    spdlog::info("Test: once more");
    ASSERT_TRUE(app.PumpUntil([&] { return listener.received.size() >= 2; }));
    for (int i = 0; i < 5; ++i) {
        app.Pump();
    }
    // Once: a second set of sinks would deliver it twice.
    EXPECT_EQ(listener.received.size(), 2u);
}

// Other threads keep logging while logging is shut down and started again: no line finds a logger half
// gone (under ThreadSanitizer: no race on the logger or its sinks).
TEST_F(LoggerTest, ShutdownWhileFourThreadsLog)
{
    InitLogger();
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                spdlog::info("Test: busy thread {}", t);
                ++lines;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    for (int cycle = 0; cycle < 100; ++cycle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ShutdownLogger();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        InitLogger();
    }
    ShutdownLogger();
    // Each thread can have at most one line logged but not yet counted here, so of the 40 awaited
    // at least 36 are logged wholly after the shut-down.
    const int at_shutdown = lines.load();
    while (lines.load() < at_shutdown + 40) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    // The lines after the last shut-down went nowhere.
    InitLogger();
    EXPECT_EQ(ReadTrace().find("busy thread"), std::string::npos);
}

TEST_F(LoggerTest, LateLinesAfterShutdownAreDroppedAndRestartTruncates)
{
    InitLogger();
    spdlog::info("Test: first run");
    // Shows that the line was in the file, so that its absence further down proves the truncation.
    EXPECT_NE(ReadTrace().find("first run"), std::string::npos);
    ShutdownLogger();
    spdlog::info("Test: after shutdown");   // must not crash
    spdlog::error("Test: after shutdown");
    ShutdownLogger();                         // harmless twice

    InitLogger();
    spdlog::info("Test: second run");
    const std::string trace = ReadTrace();
    EXPECT_EQ(trace.find("first run"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("after shutdown"), std::string::npos) << trace;
    EXPECT_NE(trace.find("second run"), std::string::npos) << trace;
}

TEST_F(LoggerTest, UnopenableFileKeepsTheLogWindow)
{
    // A folder where the log file should be (in place of the file an earlier test left).
    const auto trace = GetTmpDir() / "trace.txt";
    // create_directories does not replace a file, so an existing one has to go first; with none
    // there, remove does nothing.
    std::filesystem::remove(trace);
    std::filesystem::create_directories(trace);
    InitLogger();
    Listener listener;
    spdlog::info("Test: still shown");
    ASSERT_TRUE(app.PumpUntil([&] {
        return std::find(listener.received.begin(), listener.received.end(), "Test: still shown") !=
               listener.received.end();
    }));
    ShutdownLogger();
    // Later tests need the path free to open their file.
    std::filesystem::remove_all(trace);
}

TEST_F(LoggerTest, SinkGoneBeforeQueuedDeliveryRuns)
{
    Listener listener;
    spdlog::info("Test: queued before shutdown");
    ShutdownLogger();
    // The delivery queued above gets its turn here and must drop the line, although the listener
    // is still alive.
    for (int i = 0; i < 10; ++i) {
        app.Pump();
    }
    EXPECT_TRUE(listener.received.empty());
}

} // namespace
} // namespace kz
