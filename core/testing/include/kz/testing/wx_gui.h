#pragma once

#include <filesystem>
#include <string>

#include "kz/testing/wx_console.h"

namespace kz::testing {

// A GUI wx application with a hand-pumped event loop, for window tests under a (virtual) display
// (library kz_testing_ui). Throws when the display cannot be opened.
class WxGuiApp : public WxTestApp {
public:
    WxGuiApp();
};

// Saves a picture of the whole screen as "<name>.png" in $KZ_SCREENSHOT_DIR (default: the working
// folder) with ImageMagick's import. Returns the file's path, or an empty path when that failed.
std::filesystem::path SaveScreenshot(const std::string& name);

} // namespace kz::testing
