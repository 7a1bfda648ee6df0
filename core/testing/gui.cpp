/*
 * Supports GUI tests: it drives windows with synthetic events or real pointer input, finds
 * controls, takes images and swaps the locale. Click, Mouse and CaptureLost post an event and then
 * drain the queue, so handlers have normally run by the time they return. Exceptions that leave
 * those handlers reach FailingApp, which records them as test failures. When a test ends, its
 * remaining top-level windows are destroyed while the application can still be pumped.
 */
#include "kz/testing/gui.h"

#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/window.h>

namespace kz::testing {
namespace {

namespace fs = std::filesystem;

// Must be called while an exception is being handled, because a bare throw with none active
// terminates the program.
void FailWithCurrentException(const char* where)
{
    try {
        throw;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "exception escaped " << where << ": " << e.what();
    } catch (...) {
        ADD_FAILURE() << "unknown exception escaped " << where;
    }
}

class FailingApp : public wxApp {
public:
    bool OnExceptionInMainLoop() override
    {
        FailWithCurrentException("an event handler");
        // True keeps the event loop running, so the test goes on after the recorded failure.
        return true;
    }
    void OnUnhandledException() override { FailWithCurrentException("the event loop"); }
};

// Handles what was queued until nothing is left (queued events and calls made by handlers included).
void Drain(WxTestApp& app)
{
    // The cap stops handlers that keep queuing new events from hanging the test.
    for (int i = 0; i < 20 && wxTheApp && wxTheApp->HasPendingEvents(); ++i) {
        app.Pump(std::chrono::milliseconds(0));
    }
    app.Pump(std::chrono::milliseconds(0));
}

} // namespace

GuiApp::GuiApp() : WxTestApp(new FailingApp) {}

GuiTest::GuiTest()
{
    // SavePng needs the PNG handler registered here; without it wxImage cannot write the format.
    wxInitAllImageHandlers();
}

GuiTest::~GuiTest()
{
    CloseAllWindows();
}

void GuiTest::CloseAllWindows()
{
    for (int round = 0; round < 10 && !wxTopLevelWindows.empty(); ++round) {
        // Destroying windows changes the global list, so the loop walks a copy. Windows opened
        // meanwhile are picked up by the next round, up to ten.
        const std::vector<wxWindow*> open(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
        for (wxWindow* w : open) {
            if (!wxPendingDelete.Member(w)) {
                w->Destroy();
            }
        }
        app.Pump(std::chrono::milliseconds(0));
        // Destroy only schedules a top-level window for deletion; idle processing is what deletes
        // it and takes it off the list.
        wxTheApp->ProcessIdle();
    }
    EXPECT_TRUE(wxTopLevelWindows.empty()) << "top-level windows left after the test";
}

// Posts the button event directly, without pointer input, so the control need not be visible. A
// null control fails the assertion and leaves this function only; the calling test continues.
void GuiTest::Click(wxWindow* control)
{
    ASSERT_TRUE(control);
    wxCommandEvent event(wxEVT_BUTTON, control->GetId());
    event.SetEventObject(control);
    wxPostEvent(control->GetEventHandler(), event);
    Drain(app);
}

void GuiTest::Mouse(wxWindow* control, wxEventType type, wxPoint position, bool dragging)
{
    ASSERT_TRUE(control);
    wxMouseEvent event(type);
    event.SetEventObject(control);
    event.SetId(control->GetId());
    event.SetPosition(position);
    // The dragging argument counts for motion events only: a left-up event reports the button as
    // released even when it is true.
    event.m_leftDown = type == wxEVT_LEFT_DOWN || type == wxEVT_LEFT_DCLICK || (type == wxEVT_MOTION && dragging);
    wxPostEvent(control->GetEventHandler(), event);
    Drain(app);
}

void GuiTest::CaptureLost(wxWindow* control)
{
    ASSERT_TRUE(control);
    wxMouseCaptureLostEvent event(control->GetId());
    event.SetEventObject(control);
    wxPostEvent(control->GetEventHandler(), event);
    Drain(app);
}

// Uses real pointer input at the control's centre, so the control must be on screen. Pumping
// between the steps lets the move, press and release be handled in turn, and lets timers fire
// during the hold.
void GuiTest::PressAndHold(wxWindow* control, std::chrono::milliseconds hold)
{
    ASSERT_TRUE(control && control->IsShownOnScreen());
    const wxRect rect = control->GetScreenRect();
    wxUIActionSimulator input;
    ASSERT_TRUE(input.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2));
    PumpFor(std::chrono::milliseconds(50));
    ASSERT_TRUE(input.MouseDown());
    PumpFor(hold);
    ASSERT_TRUE(input.MouseUp());
    PumpFor(std::chrono::milliseconds(50));
}

namespace detail {

// Visits a window before its children, depth first. The child lists are walked live, so visit must
// not add or destroy windows.
void Walk(wxWindow* parent, const std::function<void(wxWindow*)>& visit)
{
    if (!parent) {
        return;
    }
    visit(parent);
    for (wxWindow* child : parent->GetChildren()) {
        Walk(child, visit);
    }
}

} // namespace detail

namespace {

wxWindow* FindFirst(wxWindow* parent, const std::function<bool(wxWindow*)>& match)
{
    wxWindow* found = nullptr;
    detail::Walk(parent, [&](wxWindow* w) {
        // The walk cannot stop early, so later windows are skipped here to keep the first match,
        // which may be the parent itself.
        if (!found && match(w)) {
            found = w;
        }
    });
    return found;
}

} // namespace

wxWindow* FindByLabel(wxWindow* parent, const wxString& label)
{
    return FindFirst(parent, [&](wxWindow* w) { return w->GetLabel() == label; });
}

wxWindow* FindByName(wxWindow* parent, const wxString& name)
{
    return FindFirst(parent, [&](wxWindow* w) { return w->GetName() == name; });
}

fs::path ScreenshotDir()
{
    const char* dir = std::getenv("KZ_SCREENSHOT_DIR");
    return dir && *dir ? fs::path(dir) : fs::current_path() / "screenshots";
}

// An empty path means failure. Directory errors are not reported separately; they show up when the
// save fails.
fs::path SavePng(const wxImage& image, const std::string& name)
{
    std::error_code ec;
    const fs::path dir = ScreenshotDir();
    fs::create_directories(dir, ec);
    const fs::path file = dir / (name + ".png");
    if (!image.IsOk() || !image.SaveFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG)) {
        return {};
    }
    return file;
}

fs::path SaveWindowPng(wxWindow* window, const std::string& name)
{
    std::error_code ec;
    const fs::path dir = ScreenshotDir();
    fs::create_directories(dir, ec);
    const fs::path file = dir / (name + ".png");
    // An old picture must go first, or it could pass for the result of a failed capture.
    fs::remove(file, ec);
    window->Update();
    const wxRect r = window->GetScreenRect();
    // A 200x100 window at (10, 20) gives the crop 200x100+10+20. The pixels come from the screen,
    // so anything covering the window is captured too.
    const std::string command = fmt::format("import -window root -crop {}x{}+{}+{} +repage '{}' 2>&1", r.width,
                                            r.height, r.x, r.y, file.string());
    if (r.IsEmpty() || std::system(command.c_str()) != 0 || !fs::is_regular_file(file, ec) ||
        fs::file_size(file, ec) == 0) {
        return {};
    }
    return file;
}

wxImage RenderOffscreen(wxSize size, const std::function<void(wxDC&)>& draw)
{
    wxBitmap bitmap(size, 24);
    {
        // The inner scope destroys the DC, which releases the bitmap before it is converted.
        wxMemoryDC dc(bitmap);
        draw(dc);
    }
    return bitmap.ConvertToImage();
}

ScopedLocale::ScopedLocale(const char* name)
{
    if (const char* current = std::setlocale(LC_ALL, nullptr)) {
        // Copied because a later setlocale call may overwrite the string it returned. The locale
        // is process-wide, so nested scopes must end in reverse order.
        previous_ = current;
    }
    std::setlocale(LC_ALL, name);
}

ScopedLocale::~ScopedLocale()
{
    std::setlocale(LC_ALL, previous_.empty() ? "C" : previous_.c_str());
}

} // namespace kz::testing
