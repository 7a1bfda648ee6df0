/*
 * Starts a wxApp for window tests and takes pictures of the whole X screen by running
 * ImageMagick's import through the shell.
 */
#include "kz/testing/wx_gui.h"

#include <cstdlib>
#include <fmt/format.h>
#include <wx/app.h>

namespace kz::testing {

WxGuiApp::WxGuiApp() : WxTestApp(new wxApp) {}

std::filesystem::path SaveScreenshot(const std::string& name)
{
    namespace fs = std::filesystem;
    const char* dir_env = std::getenv("KZ_SCREENSHOT_DIR");
    // A variable that is set but empty counts as unset.
    const fs::path dir = dir_env && *dir_env ? fs::path(dir_env) : fs::current_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path file = dir / (name + ".png");
    // Without this, an older picture of the same name could pass for a new one when import fails.
    fs::remove(file, ec);
    const std::string command = fmt::format("import -window root '{}' 2>&1", file.string());
    if (std::system(command.c_str()) != 0 || !fs::is_regular_file(file, ec) || fs::file_size(file, ec) == 0) {
        return {};
    }
    return file;
}

} // namespace kz::testing
