#include "kz/logger.h"

#include "kz/dirs.h"

#include <algorithm>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <vector>
#include <wx/app.h>

namespace kz {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<LogSink> g_sink;
bool g_shut_down = false;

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
    if (g_shut_down || !spdlog::default_logger_raw()) {
        // The library dropped its default logger at the last shutdown: start again as it does.
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stdout_color_sink_mt>()));
    }
    auto logger = spdlog::default_logger();
    sink->set_level(spdlog::level::trace);
    std::string file_error;
    try {
        const std::string path = (GetTmpDir() / "trace.txt").string();
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
        file->set_level(spdlog::level::trace);
        logger->sinks().push_back(file);
    } catch (const std::exception& e) {
        file_error = e.what();
    }
    // The log window works even when the file cannot be opened.
    logger->sinks().push_back(sink);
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
    spdlog::shutdown();
    // Objects released at exit still log: give them a logger without sinks.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(""));
    g_shut_down = true;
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
