#pragma once

#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <unordered_set>

namespace kz {

class Logger;

// Forwards the text of every message to the UI thread, where the registered listeners receive it.
class LogSink final : public spdlog::sinks::base_sink<std::mutex>, public std::enable_shared_from_this<LogSink> {
public:
    ~LogSink() override;

    // UI thread only.
    void Add(Logger* listener);
    void Remove(Logger* listener);
    void Deliver(const std::string& text);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::unordered_set<Logger*> listeners_;
};

// A listener of log messages (the log window). Registers itself on construction (starting logging
// when it has not started yet) and unregisters on destruction. Created and destroyed on the UI thread.
class Logger {
public:
    Logger();
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    virtual void OnLog(const std::string& text) = 0;
};

// Adds the file sink on "trace.txt" in the temporary folder (truncated) and the UI sink to the default
// logger and sets the level to info. Does nothing when logging has started already.
void InitLogger();
// Flushes and closes the log file and drops the sinks. Later log lines are dropped, never a crash.
void ShutdownLogger();

} // namespace kz
