#pragma once

// The element types of a recording and their HDF5 types.

#include "kz/camera_types.h"

#include <cstdint>
#include <hdf5.h>
#include <opencv2/core/types.hpp>

namespace kz {

// Returns a new HDF5 type identifier that the caller owns and closes (negative on failure).
using H5TypeGetter = hid_t (*)();

// One row of the index of a variable-length column: where its elements start in the data dataset
// and how many there are.
struct H5IndexEntry {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// H5Type<T>::Get() returns the HDF5 type of the element type T. Native types are copies of the
// library's native types; the compounds match the in-memory layouts exactly.
template <class T>
struct H5Type;

#define KZ_H5_TYPE(T)                                                                                        \
    template <>                                                                                              \
    struct H5Type<T> {                                                                                       \
        static hid_t Get() noexcept;                                                                         \
    }

KZ_H5_TYPE(int8_t);
KZ_H5_TYPE(char);
KZ_H5_TYPE(uint8_t);
KZ_H5_TYPE(int16_t);
KZ_H5_TYPE(uint16_t);
KZ_H5_TYPE(int32_t);
KZ_H5_TYPE(uint32_t);
KZ_H5_TYPE(float);
KZ_H5_TYPE(double);
KZ_H5_TYPE(int64_t);
KZ_H5_TYPE(uint64_t);
KZ_H5_TYPE(bool);
// {uint64 "offset", uint64 "size"}, 16 bytes
KZ_H5_TYPE(H5IndexEntry);
// {int32 "x", int32 "y"}, 8 bytes
KZ_H5_TYPE(cv::Point);
// {int32 "x", "y", "width", "height"}, 16 bytes
KZ_H5_TYPE(cv::Rect);
// enumeration on a signed byte: "unknown" 0, "empty" 1, "entering" 2, "filled" 3, "exiting" 4
KZ_H5_TYPE(FrameFlag);

#undef KZ_H5_TYPE

} // namespace kz
