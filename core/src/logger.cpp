#include "kz/logger.h"

#include "kz/dirs.h"

#include <algorithm>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <vector>
#include <wx/app.h>

namespace kz {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<LogSink> g_sink;
// The default logger of this system and the only sink it has: the sinks of the moment live behind it, so
// they can be replaced while other threads log. The library's logger may not be replaced then: every log
// call reads the default logger's pointer without a lock.
std::shared_ptr<spdlog::logger> g_logger;
std::shared_ptr<spdlog::sinks::dist_sink_mt> g_sinks;

std::shared_ptr<LogSink> CurrentSink()
{
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

// Drops the sink at process exit when the application never shut logging down.
struct ExitHook {
    ~ExitHook()
    {
        std::lock_guard lock(g_sink_mutex);
        g_sink.reset();
    }
} g_exit_hook;

} // namespace

LogSink::~LogSink() = default;

void LogSink::Add(Logger* listener)
{
    listeners_.insert(listener);
}

void LogSink::Remove(Logger* listener)
{
    listeners_.erase(listener);
}

void LogSink::Deliver(const std::string& text)
{
    // A listener may close windows (destroying listeners) from OnLog: walk a snapshot and skip the gone.
    const std::vector<Logger*> snapshot(listeners_.begin(), listeners_.end());
    for (Logger* listener : snapshot) {
        if (listeners_.contains(listener)) {
            listener->OnLog(text);
        }
    }
}

void LogSink::sink_it_(const spdlog::details::log_msg& msg)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app) {
        return;
    }
    std::string text(msg.payload.data(), msg.payload.size());
    // The queued call holds the sink weakly: it may run after the sink is gone.
    app->CallAfter([weak = weak_from_this(), text = std::move(text)] {
        if (auto sink = weak.lock()) {
            sink->Deliver(text);
        }
    });
}

void InitLogger()
{
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard lock(g_sink_mutex);
        if (g_sink) {
            return;
        }
        g_sink = std::make_shared<LogSink>();
        sink = g_sink;
    }
    if (!g_logger) {
        g_sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
        g_logger = std::make_shared<spdlog::logger>("", g_sinks);
    }
    if (spdlog::default_logger_raw() != g_logger.get()) {
        spdlog::set_default_logger(g_logger);
    }
    auto logger = g_logger;
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_color_sink_mt>()};
    sink->set_level(spdlog::level::trace);
    std::string file_error;
    try {
        const std::string path = (GetTmpDir() / "trace.txt").string();
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
        file->set_level(spdlog::level::trace);
        sinks.push_back(file);
    } catch (const std::exception& e) {
        file_error = e.what();
    }
    // The log window works even when the file cannot be opened.
    sinks.push_back(sink);
    g_sinks->set_sinks(std::move(sinks));
    spdlog::set_level(spdlog::level::info);
    // A crash keeps what was logged up to the last second, and every error line.
    logger->flush_on(spdlog::level::err);
    spdlog::flush_every(std::chrono::seconds(1));
    if (!file_error.empty()) {
        spdlog::error("Logger: cannot open the log file - {}", file_error);
    }
}

void ShutdownLogger()
{
    {
        std::lock_guard lock(g_sink_mutex);
        if (!g_sink) {
            return;
        }
        g_sink.reset();
    }
    // The periodic flusher goes (the library starts no thread for an interval of 0).
    spdlog::flush_every(std::chrono::seconds(0));
    // Objects released at exit still log: the logger stays and drops their lines. The file is flushed and
    // closed when the sinks go; a line that another thread logs meanwhile finds either the old sinks or none.
    g_sinks->flush();
    g_sinks->set_sinks({});
}

Logger::Logger()
{
    InitLogger();
    if (auto sink = CurrentSink()) {
        sink->Add(this);
    }
}

Logger::~Logger()
{
    if (auto sink = CurrentSink()) {
        sink->Remove(this);
    }
}

} // namespace kz
