#pragma once

// The remote methods that act on the main window: "camera.capture", "camera.stop", "autofocus.start",
// "clean.start" and "clean.stop", each forwarded to the main frame's bridge method of that name.

#include <memory>

namespace kz {
class RPC;
}

namespace kz::ui {

class MainFrame;

// Registers the five callbacks on the method table (replacing earlier ones of those names). They reach the
// frame through the link; once it holds null (the frame is going) each request fails with "shutting down"
// and touches nothing. "camera.capture" reads the string "path" of its params ("" when absent): params
// that are not an object, or a "path" that is not a string, fail with the JSON library's type error before
// anything opens. UI thread, as the dispatcher runs.
void RegisterRemoteCallbacks(RPC& rpc, std::shared_ptr<MainFrame* const> frame);

} // namespace kz::ui
