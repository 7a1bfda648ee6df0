#pragma once

// The GPU image layer: device images, page-locked host buffers, streams and the image operations.
#include "kz/gpu/filters.h"
#include "kz/gpu/gpu_mat.h"
#include "kz/gpu/host_mem.h"
#include "kz/gpu/image_ops.h"
#include "kz/gpu/mode.h"
#include "kz/gpu/stream.h"
