#pragma once

#include "kz/error.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <spdlog/spdlog.h>

namespace kz {

// Keeps expensive objects for reuse. Acquire hands out a shared pointer whose deleter gives the object back
// to the pool when its last holder lets it go; the next Acquire hands it out again as it was left (objects
// are value-initialised once and never reset). The pool makes max(count, 4) objects up front, makes more
// whenever all are in use, keeps at most max(count, 4) idle (the most recently returned is handed out first)
// and logs the largest number ever in use when it ends. Objects given back after the pool's end are destroyed.
// Acquire and the give-back may run on any thread.
template <typename T>
class ObjectPool {
public:
    class Impl;

    explicit ObjectPool(std::uint64_t count, std::source_location location = std::source_location::current())
        : impl_(std::make_shared<Impl>(count, location))
    {
    }
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // Never empty. Throws what the object's construction throws, with the counters left as before.
    std::shared_ptr<T> Acquire()
    {
        std::unique_ptr<T> object = impl_->Take();
        // Should the control block fail to allocate, shared_ptr calls the deleter, which gives the object back.
        return std::shared_ptr<T>(object.release(), Deleter{impl_});
    }

    // Live objects that belong to the pool, idle or in use.
    std::uint64_t GetCreated() const { return impl_->GetCreated(); }
    // Objects handed out and not yet given back.
    std::uint64_t GetInUse() const { return impl_->GetInUse(); }

    class Impl {
    public:
        Impl(std::uint64_t count, std::source_location location)
            : location_(location), reserve_(std::max<std::uint64_t>(count, 4)), created_(reserve_)
        {
            for (std::uint64_t i = 0; i < reserve_; ++i) {
                idle_.push_back(std::make_unique<T>());
            }
        }
        ~Impl()
        {
            spdlog::info("ObjectPool: '{}' reached peak usage of {} objects", FormatLocation(location_), peak_);
        }
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;

        std::unique_ptr<T> Take()
        {
            std::unique_ptr<T> object;
            {
                std::lock_guard lock(mutex_);
                if (!idle_.empty()) {
                    object = std::move(idle_.back());
                    idle_.pop_back();
                } else {
                    ++created_;
                }
                ++in_use_;
                peak_ = std::max(peak_, in_use_);
            }
            if (!object) {
                try {
                    object = std::make_unique<T>();
                } catch (...) {
                    // Nothing was handed out: without this the pool would count a missing object as in use
                    // for ever and later give-backs would destroy objects needlessly.
                    std::lock_guard lock(mutex_);
                    --created_;
                    --in_use_;
                    throw;
                }
            }
            return object;
        }

        void Return(std::unique_ptr<T> object)
        {
            {
                std::lock_guard lock(mutex_);
                --in_use_;
                if (created_ > in_use_ + reserve_) {
                    --created_;
                } else {
                    idle_.push_back(std::move(object));
                }
            }
            // object, when not kept, is destroyed here, outside the lock.
        }

        std::uint64_t GetCreated() const
        {
            std::lock_guard lock(mutex_);
            return created_;
        }
        std::uint64_t GetInUse() const
        {
            std::lock_guard lock(mutex_);
            return in_use_;
        }

    private:
        const std::source_location location_;
        const std::uint64_t reserve_;
        std::uint64_t peak_ = 0;
        std::uint64_t created_;
        std::uint64_t in_use_ = 0;
        std::deque<std::unique_ptr<T>> idle_;
        mutable std::mutex mutex_;
    };

private:
    struct Deleter {
        std::weak_ptr<Impl> impl;

        void operator()(T* raw) const
        {
            std::unique_ptr<T> object(raw);
            if (auto strong = impl.lock()) {
                strong->Return(std::move(object));
            }
        }
    };

    std::shared_ptr<Impl> impl_;
};

} // namespace kz
