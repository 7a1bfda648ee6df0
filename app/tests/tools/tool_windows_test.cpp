// The main frame's tools on the simulated instrument: each tool opens its window beside the tool bar and
// leaves only itself enabled and highlighted, a second click opens no second window, closing makes the tool
// bar idle; the "Device Control" window with its panels; the chains through the background prompt and the
// test information; windows that cannot be built; and the frame closed with every window open.
#include "tools_fixture.h"

#include "kz/stage.h"
#include "kz/testing/gui.h"
#include "kz/ui/camera_panel.h"
#include "kz/ui/camera_patch_list_panel.h"
#include "kz/ui/focus_panel.h"
#include "kz/ui/offtime_panel.h"
#include "kz/ui/patch_graph_panel.h"
#include "kz/ui/record_panel.h"
#include "kz/ui/stage_panel.h"

#include <gtest/gtest.h>
#include <wx/textctrl.h>

namespace kz::ui {
namespace {

using namespace kz::ui::testing;
using kz::testing::FindAll;
using kz::testing::FindByLabel;
using kz::testing::SaveWindowPng;

// One way of opening a window from the tool bar. The tool alone does not decide which window
// comes: Play depends on blank_made as well.
struct ToolRow {
    int tool;
    bool blank_made;
    const char* title;
    const char* name; // of the screenshots
};

// The frame's current pointer to the window that the row stands for, null when it is not open.
// With blank_made set, Play leads to the test information, otherwise to the background prompt; the
// default branch serves kSettings. The title and name of the row are not read.
wxWindow* Member(MainFrame& f, const ToolRow& row)
{
    switch (row.tool) {
    case kFocus:
        return MainFrameAccess::AutoFocus(f);
    case kClean:
        return MainFrameAccess::Clean(f);
    case kPlay:
        return row.blank_made ? MainFrameAccess::TestInformation(f) : MainFrameAccess::CheckBackground(f);
    default:
        return MainFrameAccess::DeviceControl(f);
    }
}

TEST_F(ToolsTest, EachToolOpensOneWindowBesideTheToolBarAndItsClosingMakesTheToolBarIdle)
{
    Open();
    const ToolRow rows[] = {
        {kFocus, false, "Auto Focus", "auto_focus"},
        {kClean, false, "Clean", "clean"},
        {kPlay, false, "Set Parameter", "background_prompt"},
        {kPlay, true, "Test Information", "test_information"},
        {kSettings, false, "Device Control", "device_control"},
    };
    for (const ToolRow& row : rows) {
        SCOPED_TRACE(row.title);
        // Has to be set before the click, because Play chooses its window by it.
        GetTestInfo().blank_made = row.blank_made;
        ClickTool(row.tool);
        // Kept to compare after the second click: the same pointer and a count of one together
        // show that the window was neither doubled nor replaced.
        wxWindow* window = Member(*frame, row);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->GetLabel(), row.title);
        EXPECT_EQ(Shown(row.title), 1);
        ExpectBusy(row.tool);
        ExpectPlaced(window);
        PumpFor(200ms);
        EXPECT_FALSE(SaveWindowPng(window, std::string("tools_") + row.name).empty());
        EXPECT_FALSE(SaveWindowPng(frame->GetTools(), std::string("tools_") + row.name + "_toolbar").empty());

        // A second click on the highlighted tool opens no second window.
        ClickTool(row.tool);
        EXPECT_EQ(Member(*frame, row), window);
        EXPECT_EQ(Shown(row.title), 1);
        ExpectBusy(row.tool);

        ASSERT_TRUE(CloseAndWait(window));
        // The frame must forget the window as well, or the next click would find a stale one.
        EXPECT_FALSE(Member(*frame, row));
        ExpectIdle();
    }
    EXPECT_FALSE(GetTestInfo().blank_made) << "no off-time was applied, the prompt was only closed";
}

TEST_F(ToolsTest, DeviceControlHoldsTheHandPanelsAndIsNeverTallerThan880)
{
    Open();
    ClickTool(kSettings);
    wxFrame* window = MainFrameAccess::DeviceControl(*frame);
    ASSERT_TRUE(window);
    // "frame" is the name wxWidgets gives a wxFrame by default.
    EXPECT_EQ(window->GetName(), "frame");
    // The four panels in their order, directly in the window.
    std::vector<std::string> kinds;
    // GetChildren lists the children in the order they were created, so kinds also checks the
    // order. Children of other types are skipped, and a panel nested deeper would be missing from
    // the list.
    for (wxWindow* child : window->GetChildren()) {
        if (dynamic_cast<FocusPanel*>(child)) {
            kinds.push_back("focus");
        } else if (dynamic_cast<StagePanel*>(child)) {
            kinds.push_back("pump");
        } else if (dynamic_cast<OfftimePanel*>(child)) {
            kinds.push_back("offtime");
        } else if (dynamic_cast<RecordPanel*>(child)) {
            kinds.push_back("record");
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"focus", "pump", "offtime", "record"}));
    EXPECT_EQ(window->GetMaxSize().y, 880);
    EXPECT_LE(window->GetSize().y, 880);
    // Asks the sizer for the size its contents need, apart from the limit on the window. Were it
    // 880 or less, the height check above would pass without the limit doing anything.
    const wxSize wanted = window->GetSizer()->CalcMin();
    EXPECT_GT(wanted.y, 880) << "the panels ask for more than the window may take";
    PumpFor(200ms);
    EXPECT_FALSE(SaveWindowPng(window, "tools_device_control_panels").empty());
    ASSERT_TRUE(CloseAndWait(window));
    ExpectIdle();
}

TEST_F(ToolsTest, AnOfftimeAppliedInDeviceControlMakesTheNextPlayAskForTheBackground)
{
    Open();
    // The turn without Apply is the control: it shows that merely opening and closing the window
    // keeps the blank.
    for (const bool apply : {false, true}) {
        SCOPED_TRACE(apply ? "applied" : "not applied");
        // Set afresh in each turn, so only the click on Apply can have cleared it by the check
        // below.
        GetTestInfo().blank_made = true;
        ClickTool(kSettings);
        wxFrame* window = MainFrameAccess::DeviceControl(*frame);
        ASSERT_TRUE(window);
        if (apply) {
            Click(FindByLabel(window, "Apply"));
        }
        ASSERT_TRUE(CloseAndWait(window));
        ExpectIdle();
        // With apply true the blank is now false and Play opens the background prompt; with apply
        // false it is still true and Play opens the test information.
        EXPECT_EQ(GetTestInfo().blank_made, !apply);
        ClickTool(kPlay);
        EXPECT_EQ(MainFrameAccess::CheckBackground(*frame) != nullptr, apply);
        EXPECT_EQ(MainFrameAccess::TestInformation(*frame) != nullptr, !apply);
        // blank_made equals !apply here, so Member picks the window that really opened.
        ASSERT_TRUE(CloseAndWait(Member(*frame, {kPlay, !apply, "", ""})));
        ExpectIdle();
    }
}

TEST_F(ToolsTest, OkInTheBackgroundPromptLeavesOnlyAutoFocusWithItsWindowOpen)
{
    Open();
    ClickTool(kPlay);
    wxFrame* prompt = MainFrameAccess::CheckBackground(*frame);
    ASSERT_TRUE(prompt);
    // The prompt closes itself on Ok, so the test follows it through a weak reference and not
    // through the raw pointer.
    wxWeakRef<wxWindow> gone = prompt;
    Click(FindByLabel(prompt, "Ok"));
    ASSERT_TRUE(Gone(gone));
    AutoFocusDialog* focus = MainFrameAccess::AutoFocus(*frame);
    ASSERT_TRUE(focus);
    EXPECT_EQ(Shown("Auto Focus"), 1);
    ExpectPlaced(focus);
    // The highlight moves from Play to the focus tool, as if that tool had been clicked.
    ExpectBusy(kFocus);
    PumpFor(200ms);
    EXPECT_FALSE(SaveWindowPng(frame, "tools_prompt_ok_auto_focus").empty());
    ASSERT_TRUE(CloseAndWait(focus));
    ExpectIdle();
}

TEST_F(ToolsTest, AnAcceptedFormOpensTheRunWindowWithPlayHighlighted)
{
    Open();
    GetTestInfo().blank_made = true;
    PatchGraphPanel* graph = MainFrameAccess::Graph(*frame);
    CameraPatchListPanel* patches = MainFrameAccess::Patches(*frame);
    CameraPanel* camera = MainFrameAccess::Camera(*frame);
    // Outlives the loop: the first turn fills it and the second compares against it.
    RunDialog* run = nullptr;
    for (const char* sample : {"S1", "S2"}) {
        SCOPED_TRACE(sample);
        // Old text and a value in the graph make the clearing visible; in an empty panel the
        // checks below would pass anyway.
        camera->SetCornerText("old", "old");
        graph->AddValue(5.0);
        ClickTool(kPlay);
        wxFrame* form = MainFrameAccess::TestInformation(*frame);
        ASSERT_TRUE(form);
        ExpectBusy(kPlay);
        // The first text field of the form is the sample name, which ends up as the lower corner
        // text of the camera.
        FindAll<wxTextCtrl>(form)[0]->SetValue(sample);
        wxWeakRef<wxWindow> gone = form;
        Click(FindByLabel(form, "Start"));
        ASSERT_TRUE(Gone(gone));
        EXPECT_EQ(camera->upper_text(), "");
        EXPECT_EQ(camera->lower_text(), sample);
        EXPECT_TRUE(graph->GetData().values.empty());
        EXPECT_TRUE(graph->IsEnabled());
        EXPECT_TRUE(patches->IsCollecting());
        // The acceptance has been used up, so it cannot start another run by itself.
        EXPECT_FALSE(GetTestInfo().accepted);
        // The second acceptance raises the open run window.
        if (!run) {
            run = MainFrameAccess::Run(*frame);
            ASSERT_TRUE(run);
            ExpectPlaced(run);
        }
        EXPECT_EQ(MainFrameAccess::Run(*frame), run);
        EXPECT_EQ(Shown("Run"), 1);
        // The form has closed but Play stays busy, because the run window now stands for the tool.
        ExpectBusy(kPlay);
        PumpFor(200ms);
        EXPECT_FALSE(SaveWindowPng(frame, std::string("tools_accepted_form_run_") + sample).empty());
    }
    ASSERT_TRUE(CloseAndWait(run));
    // Closing the run window also ends the collecting and disables the graph, which the accepted
    // form had switched on.
    EXPECT_FALSE(MainFrameAccess::Run(*frame));
    EXPECT_FALSE(graph->IsEnabled());
    EXPECT_FALSE(patches->IsCollecting());
    ExpectIdle();
}

TEST_F(ToolsTest, AWindowThatCannotBeBuiltIsLoggedAndLeavesTheToolBarIdle)
{
    Open();
    // One window that fails to build, reached either straight from a tool or through a first
    // window. The logged name can differ from the title: the run window fails under "Play", the
    // tool that led to it.
    struct Row {
        const char* what;
        const char* key;
        int tool;
        bool blank_made;
        const char* answer; // in the window the tool opened, which then opens the failing one
        const char* logged;
        const char* title;
    };
    const Row rows[] = {
        {"auto focus", "/device/auto_focus/flow_rate", kFocus, false, nullptr, "Auto Focus", "Auto Focus"},
        {"clean", "/device/clean/clean_seconds", kClean, false, nullptr, "Clean", "Clean"},
        {"prompt then auto focus", "/device/auto_focus/flow_rate", kPlay, false, "Ok", "Auto Focus", "Auto Focus"},
        {"form then run", "/device/stages/pump/cal", kPlay, true, "Start", "Play", "Run"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GetTestInfo().blank_made = row.blank_made;
        // Set before the click. In the two-step rows it does not disturb the first window, since
        // only the second one reads the key.
        ScopedSetting wrong(row.key, "fast");
        kz::testing::LogCapture log;
        ClickTool(row.tool);
        // Answering closes the first window and then tries to open the failing one, so the tool
        // bar must become idle although no window followed.
        if (row.answer) {
            wxWindow* first = Member(*frame, {row.tool, row.blank_made, "", ""});
            ASSERT_TRUE(first);
            wxWeakRef<wxWindow> gone = first;
            Click(FindByLabel(first, row.answer));
            ASSERT_TRUE(Gone(gone));
        }
        Pump();
        // Lets wxWidgets delete whatever is pending before the windows are counted.
        wxTheApp->ProcessIdle();
        EXPECT_EQ(log.CountContaining(std::string("MainFrame: opening '") + row.logged + "' failed:"), 1);
        EXPECT_EQ(Shown(row.title), 0);
        EXPECT_FALSE(MainFrameAccess::AutoFocus(*frame) || MainFrameAccess::Clean(*frame) ||
                     MainFrameAccess::Run(*frame));
        // An accepted form normally enables the graph and starts the collecting; in the last row
        // neither may remain when the run window fails.
        EXPECT_FALSE(MainFrameAccess::Graph(*frame)->IsEnabled());
        EXPECT_FALSE(MainFrameAccess::Patches(*frame)->IsCollecting());
        ExpectIdle();
    }
}

TEST_F(ToolsTest, ClosingTheFrameWithEveryWindowOpenEndsPromptlyAndStopsTheAxes)
{
    Open();
    GetTestInfo().blank_made = true;
    // Opened through the frame directly, because a busy tool bar leaves only one tool enabled and
    // clicks could not open them together. Changing blank_made between the two Play calls gives
    // both of its windows.
    MainFrameAccess::OpenTool(*frame, kPlay); // the form
    GetTestInfo().blank_made = false;
    MainFrameAccess::OpenTool(*frame, kPlay); // the prompt
    MainFrameAccess::OpenTool(*frame, kFocus);
    MainFrameAccess::OpenTool(*frame, kClean);
    MainFrameAccess::OpenTool(*frame, kSettings);
    MainFrameAccess::OpenRun(*frame);
    MainFrameAccess::OpenConnectDevice(*frame);
    // Weak references, so each entry turns null when its window is destroyed and the pointers
    // never dangle.
    std::vector<wxWeakRef<wxWindow>> windows = {
        MainFrameAccess::TestInformation(*frame), MainFrameAccess::CheckBackground(*frame),
        MainFrameAccess::AutoFocus(*frame),       MainFrameAccess::Clean(*frame),
        MainFrameAccess::DeviceControl(*frame),   MainFrameAccess::Run(*frame),
        MainFrameAccess::ConnectDevice(*frame)};
    for (const auto& w : windows) {
        ASSERT_TRUE(w);
    }
    // The pump cleans and the focus procedure runs meanwhile.
    Click(FindByLabel(MainFrameAccess::Clean(*frame), "Start"));
    Click(FindByLabel(MainFrameAccess::AutoFocus(*frame), "Full"));
    // Both procedures must really be under way before the close, or the axes at the end could be
    // at rest because they never moved.
    ASSERT_TRUE(PumpUntil([&] { return Axis(kPumpAxis).busy && MainFrameAccess::AutoFocus(*frame)->IsRunning(); },
                          20s));
    PumpFor(300ms);
    EXPECT_FALSE(SaveWindowPng(frame, "tools_every_window_open").empty());

    // The frame joins the list only now, so the wait below covers it along with its windows.
    windows.push_back(frame);
    const auto start = std::chrono::steady_clock::now();
    frame->Close();
    const bool all_gone = PumpUntil(
        [&] {
            // Needed inside the condition, because destroyed windows are deleted in idle time and
            // would otherwise stay until the bound runs out.
            wxTheApp->ProcessIdle();
            return std::none_of(windows.begin(), windows.end(), [](const auto& w) { return w.get() != nullptr; });
        },
        5s);
    const auto took = std::chrono::steady_clock::now() - start;
    // Cleared even if something is still open, since the frame has been told to close and must not
    // be used again.
    frame = nullptr;
    EXPECT_TRUE(all_gone) << "still open after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Checked without further waiting: when the windows have gone, the axes must already be
    // stopped and switched off.
    for (int axis : {0, 1, kPumpAxis}) {
        SCOPED_TRACE(axis);
        EXPECT_FALSE(Axis(axis).busy);
        EXPECT_FALSE(Axis(axis).enabled);
    }
}

} // namespace
} // namespace kz::ui
