#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <spdlog/common.h>
#include <string>
#include <vector>

namespace spdlog::sinks { class sink; }

namespace kz::testing {

void CaptureAssert(const std::string& file, int line, const std::string& message);

// The temporary development and installation roots every test process runs with.
const std::filesystem::path& DevRoot();
const std::filesystem::path& InstallRoot();

// Swaps the wx assertion handler (which fails the test by default) for one that records, while alive.
class AssertCapture {
public:
    AssertCapture();
    ~AssertCapture();
    AssertCapture(const AssertCapture&) = delete;
    AssertCapture& operator=(const AssertCapture&) = delete;

    int count() const { return count_; }
    const std::string& last_file() const { return file_; }
    int last_line() const { return line_; }
    const std::string& last_message() const { return message_; }

private:
    static AssertCapture* current_;
    int count_ = 0;
    std::string file_;
    int line_ = 0;
    std::string message_;
    friend void CaptureAssert(const std::string&, int, const std::string&);
};

// Records every message that reaches the default logger (at any level the logger lets through), while alive.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // Number of lines with exactly this text (and level, when given).
    int Count(const std::string& text) const;
    int Count(spdlog::level::level_enum level, const std::string& text) const;
    // Number of lines containing the fragment.
    int CountContaining(const std::string& fragment) const;

    struct Store {
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };

private:
    std::shared_ptr<Store> store_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    spdlog::level::level_enum previous_level_;
};

} // namespace kz::testing
