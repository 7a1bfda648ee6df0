#include "kz/dirs.h"
#include "kz/logger.h"
#include "kz/testing/wx_console.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sstream>

namespace kz {
namespace {

class Listener final : public Logger {
public:
    void OnLog(const std::string& text) override { received.push_back(text); }
    std::vector<std::string> received;
};

std::string ReadTrace()
{
    spdlog::default_logger()->flush();
    std::ifstream in(GetTmpDir() / "trace.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LoggerTest : public ::testing::Test {
protected:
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
    spdlog::info("Test: queued");
    gone.reset();
    ASSERT_TRUE(app.PumpUntil([&] { return !kept.received.empty(); }));
    EXPECT_EQ(kept.received, std::vector<std::string>{"Test: queued"});
}

TEST_F(LoggerTest, ListenerFirstStartsLoggingAndInitAddsNoSinksTwice)
{
    const auto before = spdlog::default_logger()->sinks().size();
    Listener listener;
    const auto after = spdlog::default_logger()->sinks().size();
    EXPECT_EQ(after, before + 2);
    InitLogger();
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), after);
}

TEST_F(LoggerTest, LateLinesAfterShutdownAreDroppedAndRestartTruncates)
{
    InitLogger();
    spdlog::info("Test: first run");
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
    // A folder where the log file should be.
    std::filesystem::create_directories(GetTmpDir() / "trace.txt");
    InitLogger();
    Listener listener;
    spdlog::info("Test: still shown");
    ASSERT_TRUE(app.PumpUntil([&] {
        return std::find(listener.received.begin(), listener.received.end(), "Test: still shown") !=
               listener.received.end();
    }));
}

TEST_F(LoggerTest, SinkGoneBeforeQueuedDeliveryRuns)
{
    Listener listener;
    spdlog::info("Test: queued before shutdown");
    ShutdownLogger();
    for (int i = 0; i < 10; ++i) {
        app.Pump();
    }
    EXPECT_TRUE(listener.received.empty());
}

} // namespace
} // namespace kz
