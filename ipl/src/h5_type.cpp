/*
 * Supplies the HDF5 datatype for each C++ element type listed here. Scalars are copies of the
 * library's native types, structs become compounds and the frame flag becomes an enumeration.
 * Every Get() opens a new identifier, so the caller owns it and has to close it with H5Tclose.
 * Failures come back as a negative identifier, never as an exception.
 */
#include "kz/h5_type.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

namespace kz {
namespace {

// With size at byte 8 of 16, two 64-bit members fit without padding. A changed struct stops the
// build here instead of silently changing the compound's layout.
static_assert(sizeof(H5IndexEntry) == 16 && offsetof(H5IndexEntry, size) == 8);
static_assert(sizeof(cv::Point) == 8 && sizeof(cv::Rect) == 16);

// The predefined types belong to the library and cannot be closed; a copy lets callers close every
// result alike.
hid_t Copy(hid_t native) noexcept
{
    return H5Tcopy(native);
}

// A compound of the given size with members {name, offset, native type}; -1 when a step fails.
hid_t Compound(std::size_t size, std::initializer_list<std::tuple<const char*, std::size_t, hid_t>> members) noexcept
{
    const hid_t type = H5Tcreate(H5T_COMPOUND, size);
    if (type < 0) {
        return H5I_INVALID_HID;
    }
    for (const auto& [name, offset, member] : members) {
        if (H5Tinsert(type, name, offset, member) < 0) {
            // The caller only receives -1, so the half-built type has to be closed here or it
            // would leak.
            H5Tclose(type);
            return H5I_INVALID_HID;
        }
    }
    return type;
}

} // namespace

hid_t H5Type<int8_t>::Get() noexcept { return Copy(H5T_NATIVE_INT8); }
// Mapped to the signed type even on platforms where plain char is unsigned.
hid_t H5Type<char>::Get() noexcept { return Copy(H5T_NATIVE_SCHAR); }
hid_t H5Type<uint8_t>::Get() noexcept { return Copy(H5T_NATIVE_UINT8); }
hid_t H5Type<int16_t>::Get() noexcept { return Copy(H5T_NATIVE_INT16); }
hid_t H5Type<uint16_t>::Get() noexcept { return Copy(H5T_NATIVE_UINT16); }
hid_t H5Type<int32_t>::Get() noexcept { return Copy(H5T_NATIVE_INT32); }
hid_t H5Type<uint32_t>::Get() noexcept { return Copy(H5T_NATIVE_UINT32); }
hid_t H5Type<float>::Get() noexcept { return Copy(H5T_NATIVE_FLOAT); }
hid_t H5Type<double>::Get() noexcept { return Copy(H5T_NATIVE_DOUBLE); }
hid_t H5Type<int64_t>::Get() noexcept { return Copy(H5T_NATIVE_INT64); }
hid_t H5Type<uint64_t>::Get() noexcept { return Copy(H5T_NATIVE_UINT64); }
hid_t H5Type<bool>::Get() noexcept { return Copy(H5T_NATIVE_HBOOL); }

hid_t H5Type<H5IndexEntry>::Get() noexcept
{
    return Compound(sizeof(H5IndexEntry), {{"offset", offsetof(H5IndexEntry, offset), H5T_NATIVE_UINT64},
                                           {"size", offsetof(H5IndexEntry, size), H5T_NATIVE_UINT64}});
}

hid_t H5Type<cv::Point>::Get() noexcept
{
    return Compound(sizeof(cv::Point), {{"x", offsetof(cv::Point, x), H5T_NATIVE_INT},
                                        {"y", offsetof(cv::Point, y), H5T_NATIVE_INT}});
}

hid_t H5Type<cv::Rect>::Get() noexcept
{
    return Compound(sizeof(cv::Rect), {{"x", offsetof(cv::Rect, x), H5T_NATIVE_INT},
                                       {"y", offsetof(cv::Rect, y), H5T_NATIVE_INT},
                                       {"width", offsetof(cv::Rect, width), H5T_NATIVE_INT},
                                       {"height", offsetof(cv::Rect, height), H5T_NATIVE_INT}});
}

hid_t H5Type<FrameFlag>::Get() noexcept
{
    static_assert(sizeof(FrameFlag) == sizeof(int8_t));
    const hid_t type = H5Tenum_create(H5T_NATIVE_INT8);
    if (type < 0) {
        return H5I_INVALID_HID;
    }
    // A name's index is its stored value, so the third name gets 2; reordering the names changes
    // what stored numbers mean.
    for (std::size_t i = 0; i < kFrameFlagNames.size(); ++i) {
        // The C call needs a terminated string, which the copy provides.
        const std::string name(kFrameFlagNames[i]);
        const auto value = static_cast<int8_t>(i);
        if (H5Tenum_insert(type, name.c_str(), &value) < 0) {
            H5Tclose(type);
            return H5I_INVALID_HID;
        }
    }
    return type;
}

} // namespace kz
