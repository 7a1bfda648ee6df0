#include "kz/error.h"
#include "kz/frame.h"
#include "kz/gpu_frame_builder.h"

namespace kz {

// Frames are not built yet: every frame is refused, so nothing downstream takes an unbuilt frame for a
// built one.
asio::awaitable<void> GpuFrameBuilder::AsyncMakeFrame(std::shared_ptr<Frame>, std::shared_ptr<Frame>, bool)
{
    ThrowError(make_error_code(Errc::not_ready), "GpuFrameBuilder: the frame pipeline is not available");
    co_return;
}

} // namespace kz
