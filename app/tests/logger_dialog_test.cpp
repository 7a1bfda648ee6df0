// The log window: what is logged while it is open, in order, once, read-only, cleared by "Clear"; several
// windows at once; text as UTF-8 whatever the locale.
#include "kz/event_loop.h"
#include "kz/logger.h"
#include "kz/testing/gui.h"
#include "kz/ui/logger_dialog.h"

#include <asio/post.hpp>
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/stc/stc.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;
using kz::testing::FindByLabel;
using kz::testing::FindByName;

// Counts the messages the logger delivers, so a test can wait until one has come through. The
// count is a plain int because delivery and the waiting test share the UI thread.
struct Probe final : Logger {
    void OnLog(const std::string&) override { ++count; }
    int count = 0;
};

class LoggerDialogTest : public kz::testing::GuiTest {
protected:
    LoggerDialogTest() { InitLogger(); }
    ~LoggerDialogTest() override
    {
        // Windows go first, while the logger they listen to is still up.
        CloseAllWindows();
        ShutdownLogger();
    }

    static wxStyledTextCtrl* View(LoggerDialog* dialog)
    {
        // The cast gives null when no child has that name or it is another type. Text() uses the
        // result unchecked, so it needs a dialog whose view exists.
        return dynamic_cast<wxStyledTextCtrl*>(FindByName(dialog, "stcwindow"));
    }
    static std::string Text(LoggerDialog* dialog) { return View(dialog)->GetText().utf8_string(); }

    // Logs the lines one after the other on a worker-pool thread.
    static void LogFromPool(std::vector<std::string> lines, std::atomic<bool>* done)
    {
        // The task owns its lines, but the flag is only borrowed and must outlive it: a test has
        // to wait for it before returning. The flag says that the last line was logged, not that a
        // window shows it yet.
        asio::post(EventLoop::GetPoolExecutor(), [lines = std::move(lines), done] {
            for (const std::string& line : lines) {
                spdlog::info("{}", line);
            }
            *done = true;
        });
    }
    static std::vector<std::string> Lines(const std::string& prefix, int n)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < n; ++i) {
            lines.push_back(fmt::format("{}: line {}", prefix, i));
        }
        return lines;
    }
    // The view's expected text: every line ends in a newline, the last one too, so {"a", "b"}
    // gives "a\nb\n".
    static std::string Joined(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        return text;
    }
};

TEST_F(LoggerDialogTest, ShowsWhatIsLoggedWhileOpenInOrderOnceEach)
{
    {
        // Delivered to the UI thread before the window opens.
        Probe probe;
        spdlog::info("Test: before the window");
        // Without this wait the message could still be queued when the dialog opens, and would
        // then show up in it.
        ASSERT_TRUE(PumpUntil([&] { return probe.count > 0; }));
    }
    auto* dialog = new LoggerDialog(nullptr);
    EXPECT_EQ(dialog->GetTitle(), "Logger");
    EXPECT_EQ(dialog->GetName(), "frame");
    wxStyledTextCtrl* view = View(dialog);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->GetReadOnly());
    ASSERT_TRUE(FindByLabel(dialog, "Clear"));
    dialog->Show();

    const auto lines = Lines("Test", 200);
    std::atomic<bool> done{false};
    LogFromPool(lines, &done);
    const std::string expected = Joined(lines);
    // Waits for the length, here 10 * 13 + 90 * 14 + 100 * 15 = 2890 bytes, not for equal text:
    // wrong or repeated lines then end the wait and show as a difference below.
    ASSERT_TRUE(PumpUntil([&] { return done && Text(dialog).size() >= expected.size(); }));
    // Time for a surplus message to arrive before the exact comparison.
    PumpFor(50ms);
    EXPECT_EQ(Text(dialog), expected);
    EXPECT_EQ(Text(dialog).find("Test: before the window"), std::string::npos);
    // The caret follows the newest line.
    EXPECT_EQ(view->GetCurrentPos(), view->GetLastPosition());
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(dialog, "logger_dialog").empty());
}

TEST_F(LoggerDialogTest, TypingHasNoEffectAndClearEmptiesTheView)
{
    auto* dialog = new LoggerDialog(nullptr);
    dialog->Show();
    spdlog::info("Test: first");
    ASSERT_TRUE(PumpUntil([&] { return Text(dialog) == "Test: first\n"; }));
    wxStyledTextCtrl* view = View(dialog);
    EXPECT_TRUE(view->GetReadOnly());
    view->AddText("typed");
    // Tries again at the start of the text, in case only the position mattered.
    view->GotoPos(0);
    view->AddText("typed");
    EXPECT_EQ(Text(dialog), "Test: first\n");

    Click(FindByLabel(dialog, "Clear"));
    EXPECT_EQ(Text(dialog), "");
    EXPECT_TRUE(view->GetReadOnly());
    spdlog::info("Test: after clear");
    ASSERT_TRUE(PumpUntil([&] { return !Text(dialog).empty(); }));
    EXPECT_EQ(view->GetLineText(0).utf8_string(), "Test: after clear");
    EXPECT_EQ(Text(dialog), "Test: after clear\n");
}

TEST_F(LoggerDialogTest, TwoWindowsEachGetEveryMessageAndAClosedOneNothing)
{
    auto* first = new LoggerDialog(nullptr);
    auto* second = new LoggerDialog(nullptr);
    first->Show();
    second->Show();
    const auto lines = Lines("Both", 100);
    std::atomic<bool> done{false};
    LogFromPool(lines, &done);
    ASSERT_TRUE(PumpUntil([&] { return done && Text(first) == Joined(lines) && Text(second) == Joined(lines); }));

    // Closed while a burst from the pool is on its way: the other window gets all of it.
    const auto more = Lines("Burst", 500);
    std::atomic<bool> burst_done{false};
    LogFromPool(more, &burst_done);
    // The forced close cannot be vetoed. The pointer must not be used from here on, as the window
    // is being destroyed.
    first->Close(true);
    ASSERT_TRUE(PumpUntil([&] { return burst_done && Text(second) == Joined(lines) + Joined(more); }));
    PumpFor(50ms);
    EXPECT_EQ(FindByName(second, "stcwindow")->GetParent(), second);
    EXPECT_EQ(Text(second), Joined(lines) + Joined(more));
}

TEST_F(LoggerDialogTest, MessagesAreUtf8WhateverTheLocale)
{
    kz::testing::ScopedLocale c_locale("C");
    auto* dialog = new LoggerDialog(nullptr);
    // The literal is split after \xB0 because a hex escape takes in every hex digit that follows,
    // and "C" is one.
    const std::string message = "Test: 41.3 \xC2\xB0" "C, 200 \xCE\xBC" "L/min, \xEC\x83\x98\xED\x94\x8C";
    spdlog::info("{}", message);
    // Not UTF-8 at all: shown byte by byte.
    spdlog::info("Test: \xB5m");
    // Two messages, each ending in a newline, make three lines, the last one empty.
    ASSERT_TRUE(PumpUntil([&] { return View(dialog)->GetLineCount() >= 3; }));
    // The lone byte B5 comes out as the character U+00B5, which is C2 B5 in UTF-8.
    EXPECT_EQ(Text(dialog), message + "\nTest: \xC2\xB5m\n");
}

} // namespace
} // namespace kz::ui
