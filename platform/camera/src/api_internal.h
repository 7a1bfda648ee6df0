#pragma once

// What the library's own tables share: the handle objects and the last-error store.

#include "kz/camera_api.h"

namespace kz::camapi {

struct CameraObject {};
struct BufferObject {};
struct MessageQueueObject {};
struct MessageObject {};

// LastError over the calling thread's store (SetLastError writes it).
Status ReadLastError(std::int32_t* code, char* text, std::size_t* size);

} // namespace kz::camapi
