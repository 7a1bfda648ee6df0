// The application in this process on the simulated instrument: start-up and shut-down in order, the two
// accelerators, and the toolkit's own log messages reaching the logger.
#include "shell_fixture.h"

#include "kz/dirs.h"
#include "kz/event_loop.h"
#include "kz/instrument_sim.h"
#include "kz/res.h"
#include "kz/style_ui.h"
#include "kz/testing/gui.h"
#include "kz/testing/test_env.h"
#include "kz/testing/wx_console.h"
#include "kz/ui/app.h"
#include "kz/ui/camera_panel.h"
#include "kz/ui/logger_dialog.h"
#include "kz/ui/main_frame.h"
#include "kz/ui/test_info.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <wx/log.h>
#include <wx/stc/stc.h>
#include <wx/toolbar.h>
#include <wx/uiaction.h>

namespace {

namespace fs = std::filesystem;
using kz::testing::FindAll;
using kz::testing::FindByName;
using kz::testing::LogCapture;

// The application whose handler exceptions fail the test.
class TestedApp : public App {
public:
    // Returning true keeps the main loop going, so a throwing handler is recorded as a test
    // failure and the rest of the test still runs, shut-down included.
    bool OnExceptionInMainLoop() override
    {
        ADD_FAILURE() << "exception escaped an event handler";
        return true;
    }
};

// Handing a TestedApp to the base is what makes the cast of wxTheApp in AppTest::wxGetApp valid.
class AppHost : public kz::testing::WxTestApp {
public:
    AppHost() : WxTestApp(new TestedApp) {}
};

// The temporary stream is flushed and closed at the end of its statement, so the file is complete
// on return. Writing a name again replaces that file. Nothing changes in the running program until
// the configuration is loaded again.
void WriteConfig(const std::string& name, const nlohmann::json& value)
{
    const fs::path dir = kz::testing::DevRoot() / "res" / "config";
    fs::create_directories(dir);
    std::ofstream(dir / name) << value.dump();
}

// Each test gets its own application host and simulated instrument, but calls Start itself, so
// that it can change the configuration first. host_ is declared before sim_ and therefore outlives
// it. started_ records whether an OnExit is still owed.
class AppTest : public ::testing::Test {
protected:
    AppTest() : saved_(kz::ui::GetTestInfo())
    {
        // No message box waits for a click: the toolkit's messages go to the standard error.
        delete wxLog::SetActiveTarget(new wxLogStderr);
        // The simulator must exist before the configuration is written, because its port name goes
        // into it.
        sim_ = std::make_unique<kz::InstrumentSim>();
        WriteConfig("50 test.json", {{"device",
                                      {{"avalon", {{"port", sim_->PortName()}, {"timeout_us", 200}}},
                                       {"strobe", {{"clock_hz", 32000000}, {"period_ms", 40.0}}},
                                       {"cameras", {{"main", {{"driver", "ids"}}}}}}},
                                     {"camera", {{"sim", {{"cameras", {{{"width", 640}, {"height", 480},
                                                                          {"max_fps", 20.0}}}}}}}}});
        // Loaded here so that a test can call Start straight away; a test that writes another file
        // before starting has to load again.
        kz::Res::LoadConfig();
        kz::ui::testing::InstallShippedIcons();
    }
    ~AppTest() override
    {
        // Reached with started_ still true when a test ends without stopping, also when a fatal
        // assertion cuts it short. It runs in the destructor body, while sim_ and host_ are still
        // alive.
        if (started_) {
            Stop();
        }
        kz::ui::GetTestInfo() = saved_;
    }

    App& app() { return wxGetApp(); }
    static App& wxGetApp() { return *static_cast<App*>(wxTheApp); }

    // Calls OnInit directly in place of the toolkit's own run, then pumps for 200 ms so that
    // events queued during start-up are handled. On failure started_ stays false and the
    // destructor does not call OnExit.
    bool Start()
    {
        started_ = app().OnInit();
        host_.PumpFor(std::chrono::milliseconds(200));
        return started_;
    }
    // As the toolkit ends the run: the main window closes, then the application's exit.
    void Stop()
    {
        // There is no main window if it has already gone. Close(true) means that a close handler
        // cannot veto.
        if (wxWindow* frame = app().main_frame()) {
            frame->Close(true);
        }
        // A closed top-level window is deleted only when the loop is next idle, so the loop is
        // pumped until the toolkit's list is empty, for ten seconds at the most.
        host_.PumpUntil([&] { return wxTopLevelWindows.empty(); }, std::chrono::seconds(10));
        app().OnExit();
        started_ = false;
    }

    AppHost host_;
    std::unique_ptr<kz::InstrumentSim> sim_;
    kz::ui::TestInfo saved_;
    bool started_ = false;
};

// Gives an empty string if the file cannot be opened. While the application runs, the logger has
// to be flushed first or the last lines may be absent.
std::string ReadTrace()
{
    std::ifstream in(kz::GetTmpDir() / "trace.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts occurrences of the fragment, not lines: the callers put the level in front, and a newline
// at the end where the whole message must match. The search resumes one character on, so
// overlapping matches count too: "aa" is found twice in "aaa".
int CountLines(const std::string& text, const std::string& fragment)
{
    int n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(AppTest, StartsUpOnTheInstrumentAndShutsDownInOrder)
{
    ASSERT_TRUE(Start());
    kz::ui::MainFrame* frame = app().main_frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_GE(frame->GetSize().x, 1920);
    spdlog::default_logger()->flush();
    std::string trace = ReadTrace();
    EXPECT_EQ(CountLines(trace, "[info] RPC: Device initialized successfully\n"), 1);
    EXPECT_EQ(CountLines(trace, "[info] Registered: stage.pump.move_abs\n"), 1);
    EXPECT_EQ(CountLines(trace, std::string("[info] ZMQ Server started on ") + App::kEndpoint + "\n"), 1);
    // The strobe and the PWM outputs programmed as configured.
    const kz::SimOutputs out = sim_->Outputs();
    // 32000000 Hz times the configured 40 ms is 1280000 ticks.
    EXPECT_EQ(out.strobe_ticks[0], 1280000u);
    // At the same clock 320000 ticks are 10 ms, a quarter of the period.
    EXPECT_EQ(out.strobe_ticks[2], 320000u);
    for (const kz::SimPwm& pwm : out.pwm) {
        EXPECT_NEAR(pwm.FrequencyHz(), 50000.0, 1.0);
        EXPECT_EQ(pwm.on_ticks, 0u);
    }
    // Live frames reach the camera view.
    const auto camera = FindAll<kz::ui::CameraPanel>(frame);
    ASSERT_EQ(camera.size(), 1u);
    host_.PumpFor(std::chrono::seconds(2));
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "main_frame_live").empty());

    // Both motor blocks are written to zero on the way out.
    auto zeroed = [&](uint32_t block) {
        // Counts transactions at the block's address that carry exactly one word, a zero; longer
        // ones do not count even if all their words are zero.
        int n = 0;
        for (const kz::SimTransaction& t : sim_->Transactions()) {
            n += t.address == block && t.words == std::vector<uint32_t>{0};
        }
        return n;
    };
    // Zeros may already have been written before the exit, so only a rise above these counts shows
    // that Stop wrote them.
    const int zeroed_before[] = {zeroed(0x200), zeroed(0x300)};
    Stop();
    EXPECT_GT(zeroed(0x200), zeroed_before[0]);
    EXPECT_GT(zeroed(0x300), zeroed_before[1]);
    EXPECT_FALSE(kz::EventLoop::IsInitialized());
    trace = ReadTrace();
    std::size_t at = 0;
    for (const char* text : {"MainFrame: closed", "ZMQ Server stopped", "RPC: Shutting down",
                             "App: devices shut down", "App: event loop shut down", "App: logging stops"}) {
        // Each search starts where the previous text was found, so a text that appears only
        // earlier fails. A missing text leaves the position as it was, and the remaining ones are
        // still checked.
        const std::size_t found = trace.find(text, at);
        EXPECT_NE(found, std::string::npos) << text << " after the lines before it";
        at = found == std::string::npos ? at : found;
    }
}

// The toolkit deletes closed windows at its next idle time; the exit must not leave them for after the
// services they use have gone.
TEST_F(AppTest, WindowsClosedJustBeforeTheExitGoBeforeTheServices)
{
    ASSERT_TRUE(Start());
    wxCommandEvent open(wxEVT_MENU, App::kLogWindowCommand);
    // ProcessEvent runs the handler at once, without the event loop, so no idle time comes in
    // between to delete windows.
    app().main_frame()->GetEventHandler()->ProcessEvent(open);
    app().main_frame()->Close(true);
    ASSERT_FALSE(wxTopLevelWindows.empty()); // not deleted yet
    // Stop would pump the loop and delete the windows first, so OnExit is called directly here.
    app().OnExit();
    // Keeps the destructor from running the exit a second time.
    started_ = false;
    EXPECT_TRUE(wxTopLevelWindows.empty());
    const std::string trace = ReadTrace();
    const std::size_t closed = trace.find("MainFrame: closed");
    ASSERT_NE(closed, std::string::npos);
    EXPECT_LT(closed, trace.find("ZMQ Server stopped"));
    EXPECT_LT(closed, trace.find("App: devices shut down"));
}

TEST_F(AppTest, AFailedStartUpIsLoggedAndUndone)
{
    // The port is a number here, where the constructor's file gives the simulator's port name as a
    // string.
    WriteConfig("60 bad.json", {{"device", {{"avalon", {{"port", 5}}}}}});
    kz::Res::LoadConfig();
    EXPECT_FALSE(Start());
    const std::string trace = ReadTrace();
    EXPECT_EQ(CountLines(trace, "[critical] App: start-up failed: "), 1) << trace;
    // Undone in reverse: no devices were made, the event loop and logging went.
    EXPECT_LT(trace.find("App: start-up failed"), trace.find("App: event loop shut down"));
    EXPECT_LT(trace.find("App: event loop shut down"), trace.find("App: logging stops"));
    EXPECT_FALSE(app().main_frame());
    EXPECT_FALSE(kz::EventLoop::IsInitialized());
    EXPECT_TRUE(wxTopLevelWindows.empty());
}

TEST_F(AppTest, TheToolkitsLogMessagesReachTheLoggerAtTheirLevel)
{
    ASSERT_TRUE(Start());
    // The constructor pointed the toolkit's log at the standard error, so the messages get here
    // only through what the start-up installs.
    LogCapture log;
    wxLogError("Failed to open csv: %s", "af_scores.csv");
    wxLogWarning("ROI preview save failed: %s", "roi.png");
    wxLogMessage("plain %d", 3);
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to open csv: af_scores.csv"), 1);
    EXPECT_EQ(log.Count(spdlog::level::warn, "ROI preview save failed: roi.png"), 1);
    EXPECT_EQ(log.Count(spdlog::level::info, "plain 3"), 1);
}

TEST_F(AppTest, EveryCtrlF5OpensAnotherLogWindow)
{
    ASSERT_TRUE(Start());
    wxWindow* frame = app().main_frame();
    auto post = [&] {
        wxCommandEvent event(wxEVT_MENU, App::kLogWindowCommand);
        wxPostEvent(frame->GetEventHandler(), event);
        host_.PumpFor(std::chrono::milliseconds(100));
    };
    post();
    post();
    // Once through the keyboard, as the operator presses it.
    frame->Raise();
    // The simulated key press goes to whichever window has the focus, so the frame is raised and
    // focused, and the loop pumped, before it is sent.
    frame->SetFocus();
    host_.PumpFor(std::chrono::milliseconds(200));
    wxUIActionSimulator keys;
    ASSERT_TRUE(keys.Char(WXK_F5, wxMOD_CONTROL));
    host_.PumpUntil([&] { return FindAll<kz::ui::LoggerDialog>(frame).size() >= 3; }, std::chrono::seconds(10));
    const std::vector<kz::ui::LoggerDialog*> dialogs = FindAll<kz::ui::LoggerDialog>(frame);
    // Two windows from the posted commands and one from the keyboard.
    ASSERT_EQ(dialogs.size(), 3u);
    spdlog::info("after the third");
    host_.PumpFor(std::chrono::milliseconds(200));
    for (kz::ui::LoggerDialog* d : dialogs) {
        // "stcwindow" is the toolkit's default name for a styled text control.
        auto* text = dynamic_cast<wxStyledTextCtrl*>(FindByName(d, "stcwindow"));
        ASSERT_TRUE(text);
        EXPECT_NE(text->GetText().utf8_string().find("after the third"), std::string::npos);
    }
    // The tool bar took none of it.
    wxToolBar* bar = app().main_frame()->GetTools();
    // A tool command would show here as disabled tools: in the next test, choosing the tool at
    // position 2 leaves the one at position 0 disabled.
    for (int i = 0; i < static_cast<int>(bar->GetToolsCount()); ++i) {
        EXPECT_TRUE(bar->GetToolEnabled(bar->GetToolByPos(i)->GetId()));
    }
}

TEST_F(AppTest, CtrlF4RestylesTheMainWindowButNotAnOpenChild)
{
    WriteConfig("20 styles.json", {{"styles", {{".base", {{"bg", "#123456"}}}}}});
    kz::Res::LoadConfig();
    ASSERT_TRUE(Start());
    kz::ui::MainFrame* frame = app().main_frame();
    auto* camera = FindAll<kz::ui::CameraPanel>(frame).at(0);
    EXPECT_EQ(camera->GetBackgroundColour(), wxColour("#123456"));
    // "Play" opens the background prompt, styled as the sheet stands now.
    wxToolBar* bar = frame->GetTools();
    wxCommandEvent play(wxEVT_MENU, bar->GetToolByPos(2)->GetId());
    wxPostEvent(frame->GetEventHandler(), play);
    host_.PumpFor(std::chrono::milliseconds(200));
    wxWindow* prompt = nullptr;
    // The prompt is a top-level window, so it is looked up by its title in the toolkit's own list.
    for (wxWindow* w : wxTopLevelWindows) {
        if (w->GetLabel() == "Set Parameter") {
            prompt = w;
        }
    }
    ASSERT_TRUE(prompt);
    wxWindow* message = FindByName(prompt, "staticText");
    ASSERT_TRUE(message);
    // Shows that the prompt took the first colour, without which the last check on it would prove
    // nothing.
    EXPECT_EQ(message->GetBackgroundColour(), wxColour("#123456"));

    // Same file name, so the new colour replaces the old one. The configuration is not loaded
    // here: the reload command has to do that itself.
    WriteConfig("20 styles.json", {{"styles", {{".base", {{"bg", "#654321"}}}}}});
    wxCommandEvent reload(wxEVT_MENU, App::kReloadCommand);
    wxPostEvent(frame->GetEventHandler(), reload);
    host_.PumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(camera->GetBackgroundColour(), wxColour("#654321"));
    EXPECT_EQ(message->GetBackgroundColour(), wxColour("#123456"));
    // The reload is no tool command: "Play" is still the only enabled tool.
    EXPECT_TRUE(bar->GetToolEnabled(bar->GetToolByPos(2)->GetId()));
    EXPECT_FALSE(bar->GetToolEnabled(bar->GetToolByPos(0)->GetId()));
}

} // namespace
