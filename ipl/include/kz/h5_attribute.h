#pragma once

// Base of every HDF5 object wrapper (files, datasets, appenders) and its attribute operations.
// Every operation runs on the HDF5 thread.

#include "kz/h5_type.h"

#include <cstddef>
#include <hdf5.h>
#include <string>
#include <string_view>
#include <type_traits>

namespace kz {

// A borrowed callback that is asked for a buffer of n elements before a read: (n) -> buffer.
class H5BufferFn {
public:
    template <class F>
    explicit H5BufferFn(F& f)
        : object_(&f), call_([](void* o, std::size_t n) -> void* { return (*static_cast<F*>(o))(n); })
    {
    }
    void* operator()(std::size_t n) const { return call_(object_, n); }

private:
    void* object_;
    void* (*call_)(void*, std::size_t);
};

class H5Attribute {
public:
    virtual ~H5Attribute() = default;
    // The object on which attributes are read and written.
    virtual hid_t GetId() const = 0;

    // A scalar attribute, created when missing and overwritten when present. The value is always
    // handed over in the getter's type: HDF5 converts it to the type of an attribute stored earlier.
    template <class T>
        requires(!std::is_convertible_v<const T&, std::string_view>)
    void SetAttribute(const std::string& name, const T& value, H5TypeGetter type = &H5Type<T>::Get) const
    {
        SetScalar(name, &value, type);
    }
    // A fixed-length UTF-8 string attribute whose size is the smallest multiple of 16 above the
    // length; a stored string attribute is reused when it is long enough, else replaced.
    void SetAttribute(const std::string& name, const std::string& value) const;
    // A one-dimensional attribute of n values, reused when it holds n values, else replaced.
    template <class T>
    void SetAttribute(const std::string& name, const T* values, std::size_t n,
                      H5TypeGetter type = &H5Type<T>::Get) const
    {
        SetArray(name, values, n, type);
    }

    // Reads a scalar attribute into out when it exists; leaves out unchanged otherwise.
    template <class T>
        requires(!std::is_same_v<T, std::string>)
    void GetAttribute(const std::string& name, T& out, H5TypeGetter type = &H5Type<T>::Get) const
    {
        GetScalar(name, &out, type);
    }
    // Reads a string attribute (up to its first NUL) when it exists.
    void GetAttribute(const std::string& name, std::string& out) const;
    // Reads a one-dimensional attribute of n values into buffer(n) when it exists.
    template <class T, class F>
    void GetAttribute(const std::string& name, F&& buffer, H5TypeGetter type = &H5Type<T>::Get) const
    {
        GetArray(name, type, [&](std::size_t n) -> void* { return static_cast<T*>(buffer(n)); });
    }

    bool HasAttribute(const std::string& name) const;
    // Deletes the attribute when it exists.
    void RemoveAttribute(const std::string& name) const;

private:
    void SetScalar(const std::string& name, const void* value, H5TypeGetter type) const;
    void SetArray(const std::string& name, const void* values, std::size_t n, H5TypeGetter type) const;
    void GetScalar(const std::string& name, void* out, H5TypeGetter type) const;

    template <class F>
    void GetArray(const std::string& name, H5TypeGetter type, F&& buffer) const
    {
        GetArrayImpl(name, type, H5BufferFn(buffer));
    }
    void GetArrayImpl(const std::string& name, H5TypeGetter type, H5BufferFn buffer) const;
};

} // namespace kz
