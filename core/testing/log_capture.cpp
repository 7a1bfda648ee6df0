/*
 * Taps spdlog's default logger: a sink appended to it copies messages into a store that the
 * capture object and the sink share, and the counting queries work on copies of that store.
 * Construction remembers the logger's level and replaces it; destruction removes the sink and puts
 * the level back. Captures that overlap must therefore end in reverse order, or the first level
 * does not return.
 */
#include "kz/testing/test_env.h"

#include <algorithm>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace kz::testing {
namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // base_sink holds its own mutex here, but readers of the store never take that one, so the
        // store needs a second.
        std::lock_guard lock(store_->mutex);
        // The payload is a view valid only during this call, hence the copy. It is the bare
        // message without time or level prefix, which is what lets Count compare whole texts.
        store_->lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::shared_ptr<LogCapture::Store> store_;
};

} // namespace

LogCapture::LogCapture(spdlog::level::level_enum level)
    : store_(std::make_shared<Store>()), sink_(std::make_shared<CaptureSink>(store_)),
      previous_level_(spdlog::default_logger()->level())
{
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(level);
}

LogCapture::~LogCapture()
{
    if (auto logger = spdlog::default_logger()) {
        auto& sinks = logger->sinks();
        // Removes by pointer identity, so sinks added by others stay.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger->set_level(previous_level_);
    }
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
    std::lock_guard lock(store_->mutex);
    return store_->lines;
}

int LogCapture::Count(const std::string& text) const
{
    // Counting on a copy keeps the lock short, and other threads can go on logging meanwhile.
    const auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const Line& l) { return l.text == text; }));
}

int LogCapture::Count(spdlog::level::level_enum level, const std::string& text) const
{
    const auto all = lines();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const Line& l) { return l.level == level && l.text == text; }));
}

int LogCapture::CountContaining(const std::string& fragment) const
{
    // Counts lines, not occurrences: a line holding the fragment twice adds one.
    const auto all = lines();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [&](const Line& l) { return l.text.find(fragment) != std::string::npos; }));
}

} // namespace kz::testing
