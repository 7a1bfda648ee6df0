#pragma once

// Scope guard for HDF5 identifiers opened inside one operation: closed, unchecked, when the scope
// ends (also while an exception leaves it).

#include <hdf5.h>
#include <utility>

namespace kz {

class H5Handle {
public:
    using Closer = herr_t (*)(hid_t);

    explicit H5Handle(Closer close, hid_t id = H5I_INVALID_HID) noexcept : id_(id), close_(close) {}
    ~H5Handle() { Reset(); }
    H5Handle(const H5Handle&) = delete;
    H5Handle& operator=(const H5Handle&) = delete;

    hid_t get() const noexcept { return id_; }
    operator hid_t() const noexcept { return id_; }
    void Reset(hid_t id = H5I_INVALID_HID) noexcept
    {
        if (id_ >= 0) {
            close_(id_);
        }
        id_ = id;
    }
    hid_t Release() noexcept { return std::exchange(id_, H5I_INVALID_HID); }

private:
    hid_t id_;
    Closer close_;
};

} // namespace kz
