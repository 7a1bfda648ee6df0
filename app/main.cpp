// The application's entry: toolkit assertions only log (they must never stop an operator with a dialog),
// the toolkit logs from the information level up, and the toolkit runs the application.
#include "kz/ui/app.h"

#include <spdlog/spdlog.h>
#include <wx/init.h>
#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(App);

namespace {

void LogAssertion(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    spdlog::error("wx: assertion \"{}\" failed at {}:{} in {}: {}", cond.utf8_string(), file.utf8_string(), line,
                  func.utf8_string(), msg.utf8_string());
}

} // namespace

int main(int argc, char** argv)
{
    wxSetAssertHandler(LogAssertion);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
