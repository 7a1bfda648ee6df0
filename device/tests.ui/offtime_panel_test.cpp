// The strobe off-time panel on the simulated instrument: what it shows for a configured off-time, what
// "Apply" programs and stores, the save when it goes, and a strobe that cannot be programmed.
#include "device_panel_fixture.h"
#include "kz/testing/test_env.h"
#include "kz/ui/offtime_panel.h"

#include <fstream>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>

namespace kz::ui {
namespace {

using kz::testing::FindByLabel;
using kz::testing::FindByName;
using namespace kz::ui::testing;
using json = nlohmann::json;

json ReadJson(const std::filesystem::path& file)
{
    std::ifstream in(file);
    // With exceptions turned off, a missing or malformed file gives a discarded value, which is
    // not an object. Callers check is_object() before reading from it.
    return json::parse(in, nullptr, false);
}

class OfftimePanelTest : public PanelRigTest {
protected:
    // The key has to be set before the panel is made, because the panel takes its starting value
    // from the configuration. Each call replaces frame, so a test that opens several panels
    // destroys the previous frame first.
    OfftimePanel* Open(const json& offtime)
    {
        // Null reads as absent.
        Res::Set(offtime, "/device/strobe/offtime_ms");
        frame = NewHost("off-time");
        auto* panel = new OfftimePanel(frame);
        panel->Init();
        AddStyled(frame->GetSizer(), panel, BaseStyleSelectors());
        ShowStyled(frame);
        return panel;
    }
    // Looked up on each call, since every Open makes a new control. The result is null when there
    // is none of that type.
    wxSpinCtrlDouble* Spin() { return dynamic_cast<wxSpinCtrlDouble*>(FindByName(frame, "wxSpinCtrlDouble")); }
    wxWindow* ApplyButton() { return FindByLabel(frame, "Apply"); }
    SimOutputs Outputs() { return rig->Sim().Outputs(); }

    wxFrame* frame = nullptr;
};

TEST_F(OfftimePanelTest, ShowsTheConfiguredOfftimeAndApplyProgramsAndStoresIt)
{
    struct Case {
        json configured; // null: the key is absent
        const char* shown;
        double stored;
        uint64_t offtime_word; // at 32 MHz
    };
    // Sent again with every Apply as read when the panel was made.
    Res::Set(0.5, "/device/strobe/intensity");
    Res::Set(40.0, "/device/strobe/period_ms");
    Res::Set(8.0, "/device/strobe/ontime_ms");
    // The control shows thousandths of a millisecond above 4 ms, limited to 0 to 30: 4.0123 shows
    // 12.3, while 3.9 is raised to 0.0 and stored as 4.0. The word is trunc(32000 * ms) - 1: 32000
    // * 4.0123 = 128393.6 gives 128392.
    const Case cases[] = {
        {4.0123, "12.3", 4.0123, 128392},
        {nullptr, "30.0", 4.03, 128959}, // the default 10.001 lies above the window
        {10.001, "30.0", 4.03, 128959},
        {4.03, "30.0", 4.03, 128959},
        {3.9, "0.0", 4.0, 127999},
        {"fast", "30.0", 4.03, 128959}, // not a number: logged, the default used
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured.dump());
        OfftimePanel* panel = Open(c.configured);
        wxSpinCtrlDouble* spin = Spin();
        ASSERT_TRUE(spin);
        EXPECT_EQ(spin->GetTextValue().utf8_string(), c.shown);
        EXPECT_DOUBLE_EQ(spin->GetMin(), 0.0);
        // 30.0 stands for 4.03 ms, and a step of 0.1 is 0.0001 ms.
        EXPECT_DOUBLE_EQ(spin->GetMax(), 30.0);
        EXPECT_DOUBLE_EQ(spin->GetIncrement(), 0.1);
        EXPECT_EQ(spin->GetDigits(), 1u);
        EXPECT_FALSE(panel->applied);

        // The counter runs on across the cases, so the check is on its increase.
        const SimOutputs before = Outputs();
        Click(ApplyButton());
        const SimOutputs after = Outputs();
        EXPECT_TRUE(panel->applied);
        EXPECT_EQ(after.strobe_timing_writes, before.strobe_timing_writes + 1);
        EXPECT_EQ(after.strobe_ticks[3] - 1, c.offtime_word);
        EXPECT_EQ(after.strobe_level, 32768u);
        // The period and on-time go out with the off-time in the same units: 40 ms * 32000 =
        // 1280000 and 8 ms * 32000 = 256000.
        EXPECT_EQ(after.strobe_ticks[0], 1280000u);
        EXPECT_EQ(after.strobe_ticks[2], 256000u);
        EXPECT_DOUBLE_EQ(Res::GetOr(0.0, "/device/strobe/offtime_ms"), c.stored);
        // Destroy on a top-level window only queues the deletion. Pump lets it happen, so the old
        // panel is gone before the next case sets the key.
        frame->Destroy();
        Pump();
    }
}

TEST_F(OfftimePanelTest, AnEditedValueIsAppliedAsShownAndEveryApplyProgramsAgain)
{
    OfftimePanel* panel = Open(4.0123);
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "offtime_panel_idle").empty());
    Spin()->SetValue(12.3 + 0.04); // shown as 12.3
    // Replaces the earlier value before any click, so 21.7 is what gets applied: 4 + 0.0217 =
    // 4.0217 ms.
    Spin()->SetValue(21.7);
    const uint64_t writes = Outputs().strobe_timing_writes;
    Click(ApplyButton());
    // Nothing changed since the first click, yet the strobe must be programmed again.
    Click(ApplyButton());
    EXPECT_TRUE(panel->applied);
    EXPECT_EQ(Outputs().strobe_timing_writes, writes + 2);
    // trunc(32000 * 4.0217) - 1
    EXPECT_EQ(Outputs().strobe_ticks[3] - 1, 128693u);
    EXPECT_DOUBLE_EQ(Res::GetOr(0.0, "/device/strobe/offtime_ms"), 4.0217);
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "offtime_panel_applied").empty());
}

TEST_F(OfftimePanelTest, TheUserLayerIsSavedWhenThePanelGoesWithOrWithoutApply)
{
    for (const bool apply : {false, true}) {
        SCOPED_TRACE(apply ? "applied" : "not applied");
        Open(4.0123);
        if (apply) {
            Spin()->SetValue(5.0);
            Click(ApplyButton());
        }
        // Removed after the click, so a file found later must have been written while the panel
        // was being destroyed.
        RemoveUserFiles();
        frame->Destroy();
        Pump();
        for (const std::filesystem::path& root : GetRoots()) {
            const json saved = ReadJson(UserFile(root));
            ASSERT_TRUE(saved.is_object()) << UserFile(root);
            // Without Apply the saved value is the configured one. With it, 5.0 in the control
            // becomes 4 + 0.005.
            EXPECT_DOUBLE_EQ(saved.at("device").at("strobe").at("offtime_ms").get<double>(), apply ? 4.005 : 4.0123);
        }
    }
}

// Without the instrument: the bus link cannot be opened.
class OfftimePanelDeadBusTest : public kz::testing::GuiTest {
protected:
    OfftimePanelDeadBusTest()
    {
        // Set before Devices::Init, so the devices start with a port that does not exist.
        Res::Set(std::string("/nonexistent/avalon"), "/device/avalon/port");
        Devices::Init();
    }
    ~OfftimePanelDeadBusTest() override
    {
        // The windows go first, while the devices still exist. A closing panel saves the user
        // layer, so the files are removed after that, and the configuration is reloaded last so
        // that it doesn't pick up this fixture's values.
        CloseAllWindows();
        Devices::Shutdown();
        RemoveUserFiles();
        Res::LoadConfig();
    }
};

TEST_F(OfftimePanelDeadBusTest, ApplyLogsTheFailureAndStillSetsTheFlagAndTheKey)
{
    Res::Set(4.0123, "/device/strobe/offtime_ms");
    wxFrame* frame = NewHost("off-time");
    auto* panel = new OfftimePanel(frame);
    panel->Init();
    AddStyled(frame->GetSizer(), panel, BaseStyleSelectors());
    frame->Show();
    dynamic_cast<wxSpinCtrlDouble*>(FindByName(frame, "wxSpinCtrlDouble"))->SetValue(7.0);
    // Starts after the panel is open, so messages from opening it are not captured.
    kz::testing::LogCapture log;
    Click(FindByLabel(frame, "Apply"));
    EXPECT_EQ(log.CountContaining("OfftimePanel: setting the strobe off-time to 4.007 ms failed"), 1);
    int errors = 0;
    for (const auto& line : log.lines()) {
        // Counts error lines that begin with the panel's name, so the failure must be reported
        // once by the panel, whatever other parts log.
        errors += line.level == spdlog::level::err && line.text.find("OfftimePanel:") == 0;
    }
    EXPECT_EQ(errors, 1);
    // The flag tells that Apply was used, not that the strobe took the value. The key is likewise
    // stored despite the failure: 7.0 becomes 4.007.
    EXPECT_TRUE(panel->applied);
    EXPECT_DOUBLE_EQ(Res::GetOr(0.0, "/device/strobe/offtime_ms"), 4.007);
}

} // namespace
} // namespace kz::ui
