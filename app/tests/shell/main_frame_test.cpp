// The main frame's tool bar: a tool click makes the tool bar busy and opens the tool's window, closing it
// makes the tool bar idle again; the "Play" chain through the background prompt and the test information;
// the "Connect Device" window beside the tool bar; commands that are not the tool bar's; the frame's end.
#include "main_frame_access.h"
#include "shell_fixture.h"

#include "kz/devices.h"
#include "kz/res.h"
#include "kz/testing/test_env.h"
#include "kz/ui/camera_panel.h"
#include "kz/ui/camera_patch_list_panel.h"
#include "kz/ui/patch_graph_panel.h"
#include "kz/ui/check_background_frame.h"
#include "kz/ui/main_frame.h"
#include "kz/ui/place_beside_window.h"
#include "kz/ui/test_information_frame.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <wx/bitmap.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>

namespace kz::ui {

namespace {

namespace fs = std::filesystem;
using kz::testing::FindByLabel;
using namespace kz::ui::testing;

class MainFrameTest : public ToolBarTest<ShellTest> {
protected:
    MainFrameTest()
    {
        // No instrument: the camera sink stays idle.
        Res::Set(std::string("/nonexistent/avalon"), "/device/avalon/port");
        Devices::Init();
    }
    ~MainFrameTest() override
    {
        CloseAllWindows();
        Devices::Shutdown();
    }

    MainFrame* Open()
    {
        InstallShippedIcons();
        frame = new MainFrame(nullptr);
        frame->Init();
        frame->Show();
        frame->Fit();
        frame->Move(0, 0);
        PumpFor(std::chrono::milliseconds(100));
        return frame;
    }

};

TEST_F(MainFrameTest, InitBuildsTheToolBarAndResetsTheRecord)
{
    GetTestInfo().blank_made = true;
    GetTestInfo().flow_rate = "7";
    Open();
    EXPECT_EQ(frame->GetLabel(), "KZ");
    EXPECT_EQ(frame->GetName(), "frame");
    EXPECT_EQ(frame->GetMinSize(), wxSize(1920, 1080));
    EXPECT_GE(frame->GetSize().x, 1920);
    wxToolBar* bar = frame->GetTools();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->GetName(), "toolbar");
    EXPECT_TRUE(bar->HasFlag(wxTB_VERTICAL));
    ASSERT_EQ(Tools().size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Tools()[i]->GetLabel(), kLabels[i]);
        EXPECT_EQ(Tools()[i]->GetShortHelp(), kLabels[i]);
    }
    ExpectIdle();
    CameraPanel* camera = MainFrameAccess::Camera(*frame);
    PatchGraphPanel* graph = MainFrameAccess::Graph(*frame);
    CameraPatchListPanel* patches = MainFrameAccess::Patches(*frame);
    ASSERT_TRUE(camera && graph && patches);
    // The camera view on the left, the chart top right, the patch list below it; both views off.
    EXPECT_LT(camera->GetPosition().x, graph->GetPosition().x);
    EXPECT_LT(camera->GetPosition().x, patches->GetPosition().x);
    EXPECT_NEAR(graph->GetPosition().x, patches->GetPosition().x, 20); // the chart sits one box deeper
    EXPECT_LT(graph->GetPosition().y, patches->GetPosition().y);
    EXPECT_EQ(graph->GetState(), GraphState::Cumulative);
    EXPECT_TRUE(graph->GetData().values.empty());
    EXPECT_FALSE(graph->IsEnabled());
    EXPECT_FALSE(patches->IsCollecting());
    EXPECT_FALSE(GetTestInfo().blank_made);
    EXPECT_EQ(GetTestInfo().flow_rate, "200");
    Screenshot(frame, "main_frame");
}

TEST_F(MainFrameTest, AMissingIconIsLoggedWithoutAToolkitMessage)
{
    // No icons at all, not even the default one.
    frame = new MainFrame(nullptr);
    kz::testing::LogCapture log;
    frame->Init();
    EXPECT_GE(log.CountContaining("MainFrame: cannot load the icon 'focus'"), 1);
    EXPECT_EQ(Tools().size(), 4u);
}

TEST_F(MainFrameTest, AToolOpensOneWindowAndItsClosingMakesTheToolBarIdle)
{
    Open();
    wxFrame* child = nullptr;
    MainFrameAccess::OpenTestChild(*frame, kClean, child);
    ClickTool(kClean);
    ASSERT_TRUE(child);
    ExpectBusy(kClean);
    EXPECT_TRUE(child->HasFlag(wxSTAY_ON_TOP));
    EXPECT_TRUE(child->IsShown());
    const wxPoint at = child->GetPosition();
    wxToolBar* bar = frame->GetTools();
    EXPECT_EQ(at.x, frame->GetPosition().x + bar->GetPosition().x + bar->GetSize().x + 100);
    EXPECT_EQ(at.y, frame->GetPosition().y + 40);

    // A second click raises the open window; a stray command changes nothing.
    wxFrame* first = child;
    ClickTool(kClean);
    EXPECT_EQ(child, first);
    Command(wxID_HIGHEST + 500);
    ExpectBusy(kClean);

    wxWeakRef<wxWindow> gone = child;
    child->Close();
    EXPECT_TRUE(Gone(gone));
    EXPECT_EQ(child, nullptr);
    ExpectIdle();
    Command(wxID_HIGHEST + 500);
    ExpectIdle();
}

TEST_F(MainFrameTest, AFailingOpenIsLoggedAndLeavesTheToolBarIdle)
{
    Open();
    MainFrameAccess::SetOpen(*frame, kClean, [] { throw std::runtime_error("no pump"); });
    kz::testing::LogCapture log;
    ClickTool(kClean);
    EXPECT_EQ(log.Count(spdlog::level::err, "MainFrame: opening 'Clean' failed: no pump"), 1);
    ExpectIdle();
}

TEST_F(MainFrameTest, PlayAsksForTheBackgroundWhileNoBlankIsMade)
{
    Open();
    for (const char* answer : {"Cancel", "", "Ok"}) {
        SCOPED_TRACE(*answer ? answer : "close box");
        GetTestInfo().create_background = true;
        ClickTool(kPlay);
        wxFrame* prompt = MainFrameAccess::CheckBackground(*frame);
        ASSERT_TRUE(prompt);
        EXPECT_FALSE(GetTestInfo().create_background);
        ExpectBusy(kPlay);
        if (!*answer) {
            Screenshot(prompt, "main_frame_background_prompt");
        }
        // A second click only clears the answer.
        GetTestInfo().create_background = true;
        ClickTool(kPlay);
        EXPECT_EQ(MainFrameAccess::CheckBackground(*frame), prompt);
        EXPECT_FALSE(GetTestInfo().create_background);
        ExpectBusy(kPlay);
        wxWeakRef<wxWindow> gone = prompt;
        if (*answer) {
            Click(FindByLabel(prompt, answer));
        } else {
            prompt->Close();
        }
        EXPECT_TRUE(Gone(gone));
        EXPECT_FALSE(MainFrameAccess::CheckBackground(*frame));
        // "Ok" goes on to the auto-focus window, where the background is made.
        if (std::string(answer) == "Ok") {
            AutoFocusDialog* focus = MainFrameAccess::AutoFocus(*frame);
            ASSERT_TRUE(focus);
            ExpectBusy(kFocus);
            wxWeakRef<wxWindow> focus_gone = focus;
            focus->Destroy();
            EXPECT_TRUE(Gone(focus_gone));
        }
        ExpectIdle();
    }
}

TEST_F(MainFrameTest, PlayOpensTheTestInformationOnceABlankIsMade)
{
    Open();
    GetTestInfo().blank_made = true;
    for (const bool start : {false, true}) {
        SCOPED_TRACE(start ? "Start" : "Cancel");
        ClickTool(kPlay);
        wxFrame* form = MainFrameAccess::TestInformation(*frame);
        ASSERT_TRUE(form);
        EXPECT_FALSE(MainFrameAccess::CheckBackground(*frame));
        ExpectBusy(kPlay);
        ClickTool(kPlay);
        EXPECT_EQ(MainFrameAccess::TestInformation(*frame), form);
        kz::testing::FindAll<wxTextCtrl>(form)[0]->SetValue("S1");
        MainFrameAccess::Graph(*frame)->AddValue(5.0);
        const std::size_t values = MainFrameAccess::Graph(*frame)->GetData().values.size();
        wxWeakRef<wxWindow> gone = form;
        Click(FindByLabel(form, start ? "Start" : "Cancel"));
        EXPECT_TRUE(Gone(gone));
        EXPECT_FALSE(GetTestInfo().accepted);
        EXPECT_EQ(MainFrameAccess::Camera(*frame)->lower_text(), start ? "S1" : "");
        EXPECT_EQ(MainFrameAccess::Camera(*frame)->upper_text(), "");
        // Accepted: the live chart starts empty for the run; cancelled: it keeps what it had.
        EXPECT_EQ(MainFrameAccess::Graph(*frame)->GetData().values.size(), start ? 0u : values);
        // Accepted: the run window opens with "Play" still the one tool; its closing makes the tool bar idle.
        RunDialog* run = MainFrameAccess::Run(*frame);
        EXPECT_EQ(run != nullptr, start);
        if (run) {
            ExpectBusy(kPlay);
            EXPECT_TRUE(MainFrameAccess::Graph(*frame)->IsEnabled());
            EXPECT_TRUE(MainFrameAccess::Patches(*frame)->IsCollecting());
            wxWeakRef<wxWindow> run_gone = run;
            run->Destroy();
            EXPECT_TRUE(Gone(run_gone));
            EXPECT_FALSE(MainFrameAccess::Graph(*frame)->IsEnabled());
            EXPECT_FALSE(MainFrameAccess::Patches(*frame)->IsCollecting());
        }
        ExpectIdle();
    }
}

TEST_F(MainFrameTest, ConnectDeviceOpensBesideTheToolBarOnceAndItsClosingEnablesTheTools)
{
    Open();
    MainFrameAccess::OpenConnectDevice(*frame);
    wxFrame* window = MainFrameAccess::ConnectDevice(*frame);
    ASSERT_TRUE(window);
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(window->GetLabel(), "Connect Device");
    EXPECT_TRUE(window->HasFlag(wxSTAY_ON_TOP));
    EXPECT_TRUE(FindByLabel(window, "Comport") && FindByLabel(window, "Connect"));
    const wxPoint expected = PlaceBesideWindow(frame, window->GetSize(), frame->GetTools());
    EXPECT_EQ(window->GetPosition(), expected);
    // The frame fills the screen, so the window goes below the tool bar, 10 pixels in from its left edge.
    EXPECT_EQ(expected.x, std::max(10, frame->GetTools()->GetScreenPosition().x + 10));
    Screenshot(window, "connect_device");

    MainFrameAccess::OpenConnectDevice(*frame);
    EXPECT_EQ(MainFrameAccess::ConnectDevice(*frame), window);
    int open = 0;
    for (wxWindow* w : wxTopLevelWindows) {
        open += w->GetLabel() == "Connect Device";
    }
    EXPECT_EQ(open, 1);

    for (wxToolBarToolBase* t : Tools()) {
        frame->GetTools()->EnableTool(t->GetId(), false);
    }
    wxWeakRef<wxWindow> gone = window;
    window->Close();
    EXPECT_TRUE(Gone(gone));
    EXPECT_FALSE(MainFrameAccess::ConnectDevice(*frame));
    ExpectIdle();
}

TEST_F(MainFrameTest, ClosingTheFrameDestroysItsOpenWindows)
{
    Open();
    MainFrameAccess::OpenConnectDevice(*frame);
    ClickTool(kPlay);
    wxWeakRef<wxWindow> prompt = MainFrameAccess::CheckBackground(*frame);
    wxWeakRef<wxWindow> connect = MainFrameAccess::ConnectDevice(*frame);
    ASSERT_TRUE(prompt && connect);
    wxWeakRef<wxWindow> main = frame;
    frame->Close();
    EXPECT_TRUE(Gone(main));
    EXPECT_TRUE(Gone(prompt));
    EXPECT_TRUE(Gone(connect));
    frame = nullptr;
}

} // namespace
} // namespace kz::ui
