// The remote methods on the main frame, called as the remote-control server calls them (the dispatcher on
// the UI executor) over the simulated instrument: exact replies and errors, run names refused before
// anything opens, a tool bar the bridge never changes, refusals while a procedure runs, the auto-focus
// window closed under a request, a homing that timed out, and requests after the frame has gone.
#include "tools_fixture.h"

#include "kz/camera_sink.h"
#include "kz/rpc.h"
#include "kz/stage.h"
#include "kz/testing/gui.h"
#include "kz/ui/camera_patch_list_panel.h"
#include "kz/ui/patch_graph_panel.h"
#include "kz/ui/remote_bridge.h"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

using namespace kz::ui::testing;
using json = nlohmann::json;
using kz::testing::FindByLabel;
using kz::testing::FindByName;

// Puts an RPC dispatcher beside the frame of ToolsTest and talks to it directly: Send starts a
// request, Wait pumps the event loop until the reply is there, and Call does both. The pumping
// matters because the dispatch runs on the UI executor that the test itself keeps going; a plain
// blocking wait would hold up the reply it waits for.
class RemoteTest : public ToolsTest {
protected:
    explicit RemoteTest(kz::testing::RigOptions options = kz::testing::QuickFocusRig()) : ToolsTest(options) {}
    // Drops the dispatcher, and the callbacks registered on it, before the base fixture is torn
    // down.
    ~RemoteTest() override { rpc.reset(); }

    // The frame, with the remote methods on a dispatcher of its own.
    void OpenWithBridge()
    {
        // The frame has to exist first, since the callbacks are registered with the link taken
        // from it.
        Open();
        rpc = std::make_unique<RPC>();
        RegisterRemoteCallbacks(*rpc, frame->RemoteLink());
    }

    // Shared by the test and the completion handler of one request. Exactly one handler fills it,
    // once.
    struct Pending {
        bool done = false;
        json reply;
        std::exception_ptr error;
    };
    // Dispatches the request on the UI executor, as the server does; the reply comes later.
    std::shared_ptr<Pending> Send(const std::string& method, const json& params = json(), int id = 1)
    {
        // Null params leave the key out altogether, so Call(method) sends a request with no
        // "params" at all rather than with an explicit null.
        json request = {{"id", id}, {"method", method}};
        if (!params.is_null()) {
            request["params"] = params;
        }
        // Shared ownership, because the handler can still run after a test has given up waiting
        // and left its scope.
        auto pending = std::make_shared<Pending>();
        asio::co_spawn(EventLoop::GetExecutor(), rpc->AsyncDispatch(std::move(request)),
                       [pending](std::exception_ptr e, json reply) {
                           pending->error = e;
                           pending->reply = std::move(reply);
                           // Set last: whoever sees done may read both error and reply.
                           pending->done = true;
                       });
        return pending;
    }
    // Uses EXPECT, not ASSERT, because a gtest ASSERT cannot return from a function with a result.
    // After a timeout the caller gets a null reply, which then fails its own comparison too.
    json Wait(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds bound = 30s)
    {
        EXPECT_TRUE(PumpUntil([&] { return pending->done; }, bound)) << "no reply";
        // A method that fails still gives a normal reply with an "error" member; an exception here
        // would mean that the dispatch itself broke.
        EXPECT_FALSE(pending->error);
        return pending->reply;
    }
    json Call(const std::string& method, const json& params = json(), int id = 1)
    {
        return Wait(Send(method, params, id));
    }
    // The whole reply, for comparison with ==, so an additional member or a wrong id fails as
    // well. Result(4, nullptr) stands for {"id":4,"result":null}.
    static json Result(int id, const json& result) { return {{"id", id}, {"result", result}}; }
    static json Status(const char* status) { return {{"status", status}}; }
    // The error reply's message, after checking its envelope.
    static std::string ErrorMessage(const json& reply)
    {
        EXPECT_TRUE(reply.contains("error")) << reply.dump();
        EXPECT_FALSE(reply.contains("result")) << reply.dump();
        // Reading a missing key through a const json is undefined, so the function stops here
        // after the failed expectation.
        if (!reply.contains("error")) {
            return "";
        }
        EXPECT_EQ(reply["error"]["code"], RPC::kMethodFailed);
        return reply["error"]["message"].get<std::string>();
    }
    // Finds the label by the name that wxStaticText has by default. The window must hold such a
    // control, because the result of the cast is used directly.
    static std::string Text(wxWindow* window)
    {
        return dynamic_cast<wxStaticText*>(FindByName(window, "staticText"))->GetLabelText().utf8_string();
    }

    // Null until OpenWithBridge has run; Send needs it set.
    std::unique_ptr<RPC> rpc;
};

TEST_F(RemoteTest, CaptureParamsAndRunNamesAreCheckedBeforeAnythingOpens)
{
    OpenWithBridge();
    struct Row {
        json params;
        const char* message; // exact, or the part after the error code for the run names
        bool exact;
    };
    // The rows go from the outside in: params that are no object (306), then an object whose path
    // is no string (302), then strings that pass the type check and are refused for what they
    // contain.
    const Row rows[] = {
        {json(), "[json.exception.type_error.306] cannot use value() with null", true},
        {json::array({1, 2}), "[json.exception.type_error.306] cannot use value() with array", true},
        {json("run1"), "[json.exception.type_error.306] cannot use value() with string", true},
        {json{{"path", 5}}, "[json.exception.type_error.302] type must be string, but is number", true},
        {json{{"path", nullptr}}, "[json.exception.type_error.302] type must be string, but is null", true},
        {json{{"path", "../x"}}, "run name contains '/': it must be a plain file name", false},
        {json{{"path", "/tmp/x"}}, "run name contains '/': it must be a plain file name", false},
        {json{{"path", "a/b"}}, "run name contains '/': it must be a plain file name", false},
        {json{{"path", ".."}}, "run name contains '..'", false},
        {json{{"path", "a\\b"}}, "run name contains '\\': it must be a plain file name", false},
    };
    // Taken before the first request, so that a file left by a refused one shows up in the
    // comparison at the end.
    const std::set<fs::path> before = DataFiles();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params.dump());
        const std::string message = ErrorMessage(Call("camera.capture", row.params));
        if (row.exact) {
            EXPECT_EQ(message, row.message);
        } else {
            // rfind with position 0 matches only at the start, so this is a prefix test.
            EXPECT_EQ(message.rfind("invalid_argument [kz:100] ", 0), 0u) << message;
            EXPECT_NE(message.find(row.message), std::string::npos) << message;
        }
        // Checked after each row, so a window opened by one bad request is not blamed on the next.
        EXPECT_FALSE(MainFrameAccess::Run(*frame));
        EXPECT_EQ(Shown("Run"), 0);
        EXPECT_FALSE(MainFrameAccess::Patches(*frame)->IsCollecting());
        ExpectIdle();
    }
    // Gives work that a refused request might have queued the time to create its file before the
    // comparison.
    PumpFor(300ms);
    EXPECT_EQ(DataFiles(), before);
    // Where the names would lead if joined to the data directory with ".h5" added: "../x" climbs
    // one level, "/tmp/x" replaces the directory because an absolute path wins in fs::path's
    // operator/, and "a/b" would need a directory "a".
    for (const fs::path& made : {GetDataDir() / ".." / "x.h5", fs::path("/tmp/x.h5"), GetDataDir() / "a"}) {
        EXPECT_FALSE(fs::exists(made)) << made;
    }
}

TEST_F(RemoteTest, AWindowThatCannotBeBuiltGivesAnErrorReplyAndLeavesNothingOpen)
{
    OpenWithBridge();
    struct Row {
        const char* method;
        const char* key;
        const char* title;
    };
    const Row rows[] = {
        {"camera.capture", "/device/stages/pump/cal", "Run"},
        {"autofocus.start", "/device/auto_focus/flow_rate", "Auto Focus"},
        {"clean.start", "/device/clean/clean_seconds", "Clean"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        // A string where the window reads a number makes its construction throw; the json error
        // text then becomes the message of the reply.
        ScopedSetting wrong(row.key, "fast");
        kz::testing::LogCapture log;
        // The three methods get the same params. "run4" is a valid run name, so the capture gets
        // past the name check and fails on the setting.
        const std::string message = ErrorMessage(Call(row.method, json{{"path", "run4"}}));
        EXPECT_EQ(message, "[json.exception.type_error.302] type must be number, but is string");
        EXPECT_EQ(log.CountContaining("MainFrame: a remote request could not open its window: "), 1);
        // wxWidgets deletes destroyed top-level windows in idle time; without this a half-closed
        // window could still be counted.
        wxTheApp->ProcessIdle();
        EXPECT_EQ(Shown(row.title), 0);
        EXPECT_FALSE(MainFrameAccess::AutoFocus(*frame) || MainFrameAccess::Clean(*frame) ||
                     MainFrameAccess::Run(*frame));
        // Collecting and the graph belong to a run, so a run window that failed to open must not
        // leave them switched on.
        EXPECT_FALSE(MainFrameAccess::Patches(*frame)->IsCollecting());
        EXPECT_FALSE(MainFrameAccess::Graph(*frame)->IsEnabled());
        ExpectIdle();
    }
    EXPECT_FALSE(fs::exists(GetDataDir() / "run4.h5"));
}

TEST_F(RemoteTest, CaptureOpensTheRunWindowBesideAnIdleToolBarARunRefusesASecondAndStopEndsIt)
{
    OpenWithBridge();
    // Stopping without a run is no error: the result is null, as for a real stop, and no window
    // appears.
    EXPECT_EQ(Call("camera.stop", json(), 4), Result(4, nullptr));
    EXPECT_EQ(Shown("Run"), 0);

    EXPECT_EQ(Call("camera.capture", json{{"path", "run1"}}, 2), Result(2, nullptr));
    RunDialog* run = MainFrameAccess::Run(*frame);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->running());
    ExpectPlaced(run);
    EXPECT_TRUE(MainFrameAccess::Patches(*frame)->IsCollecting());
    EXPECT_TRUE(MainFrameAccess::Graph(*frame)->IsEnabled());
    // The run is open, yet the tool bar stays idle, because the window came from the bridge and
    // not from a tool.
    ExpectIdle();
    // Waits until the run has really begun its first step, so the second capture meets a working
    // run and not just an open window.
    ASSERT_TRUE(PumpUntil([&] { return Text(run).rfind("Priming", 0) == 0; }, 30s)) << Text(run);
    Shot(frame, "tools_remote_capture");

    // A second capture meets the run: refused, the same window goes on.
    const std::string message = ErrorMessage(Call("camera.capture", json{{"path", "run2"}}, 5));
    EXPECT_NE(message.find("run in progress"), std::string::npos) << message;
    EXPECT_EQ(MainFrameAccess::Run(*frame), run);
    EXPECT_EQ(Shown("Run"), 1);
    EXPECT_TRUE(run->running());

    // The window destroys itself after the stop, which would leave the raw pointer dangling; the
    // weak reference becomes null instead.
    wxWeakRef<wxWindow> gone = run;
    EXPECT_EQ(Call("camera.stop", json(), 3), Result(3, nullptr));
    ASSERT_TRUE(Gone(gone));
    EXPECT_FALSE(MainFrameAccess::Run(*frame));
    EXPECT_FALSE(MainFrameAccess::Patches(*frame)->IsCollecting());
    EXPECT_FALSE(MainFrameAccess::Graph(*frame)->IsEnabled());
    ExpectIdle();
    EXPECT_TRUE(fs::exists(GetDataDir() / "run1.h5"));
    EXPECT_FALSE(fs::exists(GetDataDir() / "run2.h5"));
    // The pump may come to rest a little after the window has gone, so this is waited for and not
    // checked at once.
    EXPECT_TRUE(PumpUntil([&] { return !Axis(kPumpAxis).busy && !Axis(kPumpAxis).enabled; }, 10s));
}

TEST_F(RemoteTest, AWindowTheBridgeOpenedLeavesTheOperatorsBusyToolBarAsItIs)
{
    OpenWithBridge();
    // The operator's own window comes first, so the tool bar is already busy when the remote run
    // opens and closes.
    ClickTool(kSettings);
    ASSERT_TRUE(MainFrameAccess::DeviceControl(*frame));
    ExpectBusy(kSettings);

    EXPECT_EQ(Call("camera.capture", json{{"path", "run3"}}), Result(1, nullptr));
    RunDialog* run = MainFrameAccess::Run(*frame);
    ASSERT_TRUE(run);
    // The run window neither takes the highlight over nor frees the other tools.
    ExpectBusy(kSettings);
    wxWeakRef<wxWindow> gone = run;
    EXPECT_EQ(Call("camera.stop"), Result(1, nullptr));
    ASSERT_TRUE(Gone(gone));
    // The operator's window is still open: its tool stays the one.
    ExpectBusy(kSettings);
    Shot(frame->GetTools(), "tools_remote_run_closed_operator_busy");

    // Only the closing of the window that the tool opened makes the tool bar idle again.
    ASSERT_TRUE(CloseAndWait(MainFrameAccess::DeviceControl(*frame)));
    ExpectIdle();
}

// The pump cleans at 1000 pulses/s; the rig's slug fills the view from the start and leaves it after 2.4 s.
class RemoteCleanTest : public RemoteTest {
protected:
    RemoteCleanTest() : RemoteTest(kz::testing::CleanSlugRig()) {}
};

TEST_F(RemoteCleanTest, CleanStartsOnceAndAStopDrainsAndClosesTheWindow)
{
    OpenWithBridge();
    EXPECT_EQ(Call("clean.stop", json(), 8), Result(8, Status("stopped")));
    EXPECT_EQ(Shown("Clean"), 0);

    EXPECT_EQ(Call("clean.start", json(), 6), Result(6, Status("started")));
    CleanDialog* clean = MainFrameAccess::Clean(*frame);
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->remote_started());
    ExpectPlaced(clean);
    ExpectIdle();
    // Cancel is disabled in a clean started remotely; here the end comes through clean.stop.
    EXPECT_FALSE(FindByLabel(clean, "Cancel")->IsEnabled());
    ASSERT_TRUE(PumpUntil([&] { return Text(clean).rfind("Cleaning... 1/3", 0) == 0; }, 10s)) << Text(clean);
    Shot(frame, "tools_remote_clean");

    // The refusal must leave the first clean in place, which the unchanged pointer below shows.
    const std::string message = ErrorMessage(Call("clean.start", json(), 7));
    EXPECT_NE(message.find("cleaning already running"), std::string::npos) << message;
    EXPECT_EQ(MainFrameAccess::Clean(*frame), clean);

    wxWeakRef<wxWindow> gone = clean;
    EXPECT_EQ(Call("clean.stop", json(), 9), Result(9, Status("stopped")));
    // The reply to the stop does not mean that the window has closed: it drains first, hence the
    // long bound. ProcessIdle is part of the condition because the deletion happens in idle time.
    ASSERT_TRUE(PumpUntil([&] {
        wxTheApp->ProcessIdle();
        return !gone;
    }, 60s));
    EXPECT_FALSE(MainFrameAccess::Clean(*frame));
    ExpectIdle();
    // No wait here, unlike after a run: once the clean window has gone, the pump must already be
    // at rest and switched off.
    EXPECT_FALSE(Axis(kPumpAxis).busy);
    EXPECT_FALSE(Axis(kPumpAxis).enabled);
    // The operator closed nothing: a late stop finds no window and does nothing.
    EXPECT_EQ(Call("clean.stop", json(), 10), Result(10, Status("stopped")));
    EXPECT_EQ(Shown("Clean"), 0);
}

TEST_F(RemoteTest, AutoFocusIsRefusedWhileTheOperatorsProcedureRuns)
{
    OpenWithBridge();
    ClickTool(kFocus);
    AutoFocusDialog* focus = MainFrameAccess::AutoFocus(*frame);
    ASSERT_TRUE(focus);
    // An open window alone is not the case under test; the procedure has to be running when the
    // request arrives.
    Click(FindByLabel(focus, "Full"));
    ASSERT_TRUE(focus->IsRunning());
    const std::string message = ErrorMessage(Call("autofocus.start"));
    EXPECT_NE(message.find("Autofocus error: a focus procedure is running"), std::string::npos) << message;
    EXPECT_EQ(MainFrameAccess::AutoFocus(*frame), focus);
    ExpectBusy(kFocus);
    Click(FindByLabel(focus, "Cancel"));
    // Cancel only asks the procedure to end, so the test waits for that before it closes the
    // window.
    EXPECT_TRUE(PumpUntil([&] { return !focus->IsRunning(); }, 20s));
    ASSERT_TRUE(CloseAndWait(focus));
    ExpectIdle();
}

TEST_F(RemoteTest, ClosingTheAutoFocusWindowUnderARequestGivesAnErrorReply)
{
    OpenWithBridge();
    // Send and not Call, because the reply comes only later in the procedure and the test has to
    // act before it. One Pump is enough for the dispatcher to open the window.
    const auto pending = Send("autofocus.start");
    Pump();
    AutoFocusDialog* focus = MainFrameAccess::AutoFocus(*frame);
    ASSERT_TRUE(focus);
    EXPECT_TRUE(focus->IsRunning());
    ExpectIdle();
    ASSERT_TRUE(PumpUntil([&] { return Text(focus) == "Checking if the channel is filled..."; }, 30s)) << Text(focus);
    Shot(frame, "tools_remote_auto_focus");
    // The operator cannot start a second procedure beside the remote one.
    {
        // Both buttons stay enabled during the procedure, so the log lines are what shows that the
        // clicks were ignored.
        kz::testing::LogCapture log;
        for (const char* button : {"Full", "Quick"}) {
            Click(FindByLabel(focus, button));
        }
        EXPECT_EQ(log.Count("AutoFocusDialog: \"Full\" ignored while a procedure runs"), 1);
        EXPECT_EQ(log.Count("AutoFocusDialog: \"Quick\" ignored while a procedure runs"), 1);
        EXPECT_TRUE(FindByLabel(focus, "Full")->IsEnabled());
    }
    // The ignored clicks must not have completed the request either; it is the closing below that
    // answers it.
    EXPECT_FALSE(pending->done);
    ASSERT_TRUE(CloseAndWait(focus));
    const json reply = Wait(pending, 10s);
    const std::string message = ErrorMessage(reply);
    EXPECT_NE(message.find("Autofocus error: the auto-focus window was closed"), std::string::npos) << message;
    ExpectIdle();
}

TEST_F(RemoteTest, AHomingThatTimedOutDrainsAndThenRepliesWithTheTimeout)
{
    OpenWithBridge();
    // y is homed towards 0.5 but never stops; its stop is given up after 0.3 s.
    Res::Set(0.5, "/device/stages/y/home_offset");
    // Reads the present setup of axis 1 and writes it back with one flag changed, so the other
    // properties of the axis stay as the rig made them.
    SimAxisSetup stuck = rig->Sim().Motors().GetSetup(1);
    stuck.stuck = true;
    rig->Sim().Motors().Setup(1, stuck);
    Devices::GetStage("y")->SetStopGrace(300ms);
    kz::testing::AssertCapture asserts; // the homing task's failure reaches the default handler
    const json reply = Wait(Send("autofocus.start", json(), 11), 60s);
    const std::string message = ErrorMessage(reply);
    EXPECT_EQ(message.rfind("timeout [kz:5] Autofocus error: stage homing timed out", 0), 0u) << message;
    // No blank was taken, so the failed focus must not let a later test go on as if there were
    // one.
    EXPECT_FALSE(GetTestInfo().blank_made);
    // The drain was started all the same (the window would close itself after it).
    AutoFocusDialog* focus = MainFrameAccess::AutoFocus(*frame);
    ASSERT_TRUE(focus);
    // IsRunning also covers the drain, so it is still true although the request has had its error
    // reply.
    EXPECT_TRUE(focus->IsRunning()) << "the drain";
    EXPECT_EQ(Text(focus), "Draining the water...");
    EXPECT_TRUE(PumpUntil([&] { return Axis(kPumpAxis).busy; }, 10s));
    ExpectIdle();
    // Closes the window in the middle of the drain instead of waiting for it to close by itself.
    ASSERT_TRUE(CloseAndWait(focus));
    ExpectIdle();
}

TEST_F(RemoteTest, AFullRemoteFocusRepliesBlankDoneAfterTheBlankAndThenDrainsAndCloses)
{
    OpenWithBridge();
    // Starts only once the camera has delivered a frame.
    ASSERT_TRUE(PumpUntil([] { return Devices::GetCameraSink("main")->GetLastFrame() != nullptr; }, 30s));
    const auto pending = Send("autofocus.start", json(), 1);
    Pump();
    AutoFocusDialog* focus = MainFrameAccess::AutoFocus(*frame);
    ASSERT_TRUE(focus);
    // Taken while the window surely exists; it later shows both that the window outlives the reply
    // and that it closes on its own.
    wxWeakRef<wxWindow> gone = focus;
    const json reply = Wait(pending, 240s);
    EXPECT_EQ(reply, Result(1, Status("blank_done")));
    EXPECT_TRUE(GetTestInfo().blank_made);
    // cv::imread returns an empty matrix for a missing or unreadable file and does not throw, so
    // this checks that a readable image was written before the reply.
    EXPECT_FALSE(cv::imread((GetTmpDir() / "blank.bmp").string()).empty());
    ASSERT_TRUE(gone) << "the drain goes on after the reply";
    EXPECT_TRUE(focus->IsRunning());
    ExpectIdle();
    EXPECT_TRUE(PumpUntil([&] {
        wxTheApp->ProcessIdle();
        return !gone;
    }, 120s));
    ExpectIdle();
    EXPECT_FALSE(Axis(kPumpAxis).busy);
}

TEST_F(RemoteTest, OnceTheFrameHasGoneEveryRequestFailsShuttingDown)
{
    OpenWithBridge();
    // A request already under way when the frame closes; its error differs from that of the
    // requests sent afterwards.
    const auto pending = Send("autofocus.start");
    Pump();
    ASSERT_TRUE(MainFrameAccess::AutoFocus(*frame));
    wxWeakRef<wxWindow> main = frame;
    frame->Close();
    ASSERT_TRUE(Gone(main));
    // The frame is deleted, so the fixture's pointer must not be used again.
    frame = nullptr;
    const std::string closed = ErrorMessage(Wait(pending, 10s));
    EXPECT_NE(closed.find("Autofocus error: the auto-focus window was closed"), std::string::npos) << closed;
    // The dispatcher outlives the frame, and its callbacks must notice that through their link.
    // "late" is a valid run name, so the capture is not refused for its name.
    for (const char* method : {"camera.capture", "camera.stop", "autofocus.start", "clean.start", "clean.stop"}) {
        SCOPED_TRACE(method);
        const std::string message = ErrorMessage(Call(method, json{{"path", "late"}}));
        EXPECT_EQ(message.rfind("terminal [kz:4] shutting down", 0), 0u) << message;
    }
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
}

} // namespace
} // namespace kz::ui
