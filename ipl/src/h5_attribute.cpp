/*
 * Stores and reads HDF5 attributes on the object that GetId() names: single values, strings and
 * arrays. The setters open an attribute that is already there, keep it when its shape suits the
 * new value, and otherwise delete it and create a new one before writing. The getters return
 * without touching the caller's output when the name is absent. Numeric types arrive as getter
 * functions, and the id each one returns is closed here, while strings are transferred with the
 * type stored in the attribute.
 */
#include "kz/h5_attribute.h"

#include "h5_handle.h"
#include "kz/error.h"
#include "kz/h5_thread.h"

#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace kz {
namespace {

bool Exists(hid_t loc, const std::string& name)
{
    return H5Check(H5Aexists(loc, name.c_str())) > 0;
}

// The count is the product of the dimensions, so a scalar and a one-element array both give 1, and
// a 2 by 3 attribute gives 6.
hssize_t PointCount(hid_t attribute)
{
    H5Handle space(&H5Sclose, H5Check(H5Aget_space(attribute)));
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (n < 0) {
        ThrowH5Error();
    }
    return n;
}

// Creates an attribute with a UTF-8 name.
hid_t Create(hid_t loc, const std::string& name, hid_t type, hid_t space)
{
    H5Handle plist(&H5Pclose, H5Check(H5Pcreate(H5P_ATTRIBUTE_CREATE)));
    H5Check(H5Pset_char_encoding(plist, H5T_CSET_UTF8));
    return H5Check(H5Acreate2(loc, name.c_str(), type, space, plist, H5P_DEFAULT));
}

// Fixed-length string attributes: the smallest multiple of 16 bytes above the length.
hid_t MakeStringType(std::size_t length)
{
    H5Handle type(&H5Tclose, H5Check(H5Tcopy(H5T_C_S1)));
    // Rounding up past the length leaves room for the terminator: 15 characters take 31 / 16 * 16
    // = 16 bytes, and 16 characters take 32.
    H5Check(H5Tset_size(type, (length + 16) / 16 * 16));
    H5Check(H5Tset_cset(type, H5T_CSET_UTF8));
    H5Check(H5Tset_strpad(type, H5T_STR_NULLTERM));
    return type.Release();
}

// A fixed-length string of one value (what the string operations can read and write in place).
bool IsFixedScalarString(hid_t attribute, hid_t type)
{
    // A variable-length string is transferred as a pointer, not as characters, so the flat buffers
    // used for strings here would not fit it.
    return H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) == 0 && PointCount(attribute) == 1;
}

} // namespace

// An attribute that already holds one value is overwritten in place and keeps its stored type;
// HDF5 converts from the getter's type during the write.
void H5Attribute::SetScalar(const std::string& name, const void* value, H5TypeGetter getter) const
{
    const hid_t loc = GetId();
    H5Handle type(&H5Tclose, getter());
    H5Handle attribute(&H5Aclose);
    if (Exists(loc, name)) {
        attribute.Reset(H5Check(H5Aopen(loc, name.c_str(), H5P_DEFAULT)));
        // A stored attribute of several values would be written from as many values as it holds.
        if (PointCount(attribute) != 1) {
            // The empty handle is also what sends control into the creation branch below.
            attribute.Reset();
            H5Check(H5Adelete(loc, name.c_str()));
        }
    }
    if (attribute.get() < 0) {
        H5Handle space(&H5Sclose, H5Check(H5Screate(H5S_SCALAR)));
        attribute.Reset(Create(loc, name, type, space));
    }
    H5Check(H5Awrite(attribute, type, value));
}

void H5Attribute::SetAttribute(const std::string& name, const std::string& value) const
{
    const hid_t loc = GetId();
    H5Handle type(&H5Tclose);
    H5Handle attribute(&H5Aclose);
    if (Exists(loc, name)) {
        attribute.Reset(H5Check(H5Aopen(loc, name.c_str(), H5P_DEFAULT)));
        type.Reset(H5Check(H5Aget_type(attribute)));
        // The comparison is strict to keep a byte for the terminator: a stored 16-byte type takes
        // at most 15 characters, and 16 force a new attribute.
        const bool reuse = IsFixedScalarString(attribute, type) && value.size() < H5Tget_size(type);
        if (!reuse) {
            type.Reset();
            attribute.Reset();
            H5Check(H5Adelete(loc, name.c_str()));
        }
    }
    if (attribute.get() < 0) {
        type.Reset(MakeStringType(value.size()));
        H5Handle space(&H5Sclose, H5Check(H5Screate(H5S_SCALAR)));
        attribute.Reset(Create(loc, name, type, space));
    }
    // H5Awrite reads the full size of the type, so the buffer has that size, and its zeros both
    // terminate the text and wipe the rest of a longer old value.
    std::vector<char> buffer(H5Tget_size(type), '\0');
    std::memcpy(buffer.data(), value.data(), value.size());
    H5Check(H5Awrite(attribute, type, buffer.data()));
}

void H5Attribute::SetArray(const std::string& name, const void* values, std::size_t n, H5TypeGetter getter) const
{
    const hid_t loc = GetId();
    H5Handle attribute(&H5Aclose);
    if (Exists(loc, name)) {
        attribute.Reset(H5Check(H5Aopen(loc, name.c_str(), H5P_DEFAULT)));
        H5Handle space(&H5Sclose, H5Check(H5Aget_space(attribute)));
        hsize_t extent = 0;
        // The rank is tested first because H5Sget_simple_extent_dims writes one number per
        // dimension, and extent has room for one.
        const bool same = H5Sget_simple_extent_ndims(space) == 1 &&
                          H5Check(H5Sget_simple_extent_dims(space, &extent, nullptr)) == 1 && extent == n;
        if (!same) {
            attribute.Reset();
            H5Check(H5Adelete(loc, name.c_str()));
        }
    }
    H5Handle type(&H5Tclose, getter());
    if (attribute.get() < 0) {
        const hsize_t extent = n;
        H5Handle space(&H5Sclose, H5Check(H5Screate_simple(1, &extent, nullptr)));
        attribute.Reset(Create(loc, name, type, space));
    }
    H5Check(H5Awrite(attribute, type, values));
}

// Since an absent attribute leaves out as it was, the caller can put a default there first.
void H5Attribute::GetScalar(const std::string& name, void* out, H5TypeGetter getter) const
{
    const hid_t loc = GetId();
    if (!Exists(loc, name)) {
        return;
    }
    H5Handle attribute(&H5Aclose, H5Check(H5Aopen(loc, name.c_str(), H5P_DEFAULT)));
    if (const hssize_t n = PointCount(attribute); n != 1) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("attribute '{}' holds {} values, not one", name, n));
    }
    H5Handle type(&H5Tclose, getter());
    H5Check(H5Aread(attribute, type, out));
}

void H5Attribute::GetAttribute(const std::string& name, std::string& out) const
{
    const hid_t loc = GetId();
    if (!Exists(loc, name)) {
        return;
    }
    H5Handle attribute(&H5Aclose, H5Check(H5Aopen(loc, name.c_str(), H5P_DEFAULT)));
    H5Handle type(&H5Tclose, H5Check(H5Aget_type(attribute)));
    if (!IsFixedScalarString(attribute, type)) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("attribute '{}' is not a fixed-length string", name));
    }
    std::vector<char> buffer(H5Tget_size(type), '\0');
    H5Check(H5Aread(attribute, type, buffer.data()));
    // The length is bounded by the buffer because a string stored by another program may fill its
    // field without a terminator.
    out.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

void H5Attribute::GetArrayImpl(const std::string& name, H5TypeGetter getter, H5BufferFn buffer) const
{
    const hid_t loc = GetId();
    if (!Exists(loc, name)) {
        return;
    }
    H5Handle attribute(&H5Aclose, H5Check(H5Aopen(loc, name.c_str(), H5P_DEFAULT)));
    const auto n = static_cast<std::size_t>(PointCount(attribute));
    H5Handle type(&H5Tclose, getter());
    // The callback receives the number of values and returns the memory for them. It is not called
    // for an absent attribute, and one of several dimensions arrives flattened in row-major order.
    void* data = buffer(n);
    H5Check(H5Aread(attribute, type, data));
}

bool H5Attribute::HasAttribute(const std::string& name) const
{
    return Exists(GetId(), name);
}

void H5Attribute::RemoveAttribute(const std::string& name) const
{
    const hid_t loc = GetId();
    // H5Adelete fails on a name that does not exist, so removing an absent attribute is made a
    // no-op.
    if (Exists(loc, name)) {
        H5Check(H5Adelete(loc, name.c_str()));
    }
}

} // namespace kz
