#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kz {

// Base of an object T that publishes its own state to callbacks it neither owns nor is owned by.
// T calls Notify after a change; every live callback receives the object as const T&.
// The subscriber keeps the token returned by Subscribe; dropping its last copy ends the subscription.
//
// No lock: Subscribe, Notify and the publisher's destruction happen on one thread (the UI thread);
// a token may be dropped on any thread. A callback may subscribe to this publisher or drop tokens
// (its own included); it must not call Notify of this publisher nor destroy it.
template <typename T>
class Pub {
public:
    using Callback = std::function<void(const T&)>;
    using Token = std::shared_ptr<Callback>;

    Pub() = default;
    virtual ~Pub() = default;
    Pub(const Pub&) = delete;
    Pub& operator=(const Pub&) = delete;

    // Every call makes a separate subscription, also for the same callable.
    template <typename F>
        requires(!std::is_convertible_v<F, Token>)
    Token Subscribe(F&& callback)
    {
        // make_shared keeps the callback's storage until the table's weak reference is gone, so no new
        // callback can take the address (the key) of a dead entry that is still listed.
        return Subscribe(std::make_shared<Callback>(std::forward<F>(callback)));
    }

    // Subscribes a callback object that the caller made shared; the returned token is that same pointer.
    // Subscribing one object twice leaves one subscription.
    Token Subscribe(Token callback)
    {
        // A caller's own allocation may reuse the address of a dead entry not yet erased: take it over.
        subscribers_.insert_or_assign(callback.get(), std::weak_ptr<Callback>(callback));
        return callback;
    }

    // Calls every live callback once, synchronously, and erases the entries of dropped tokens.
    // An exception from a callback leaves at once; an empty callable throws std::bad_function_call.
    void Notify()
    {
        // Walk a copy: a callback that subscribes would otherwise insert into the table under our
        // iterator, and a rehash would invalidate it. New subscriptions are not called in this walk.
        std::vector<std::pair<const void*, std::weak_ptr<Callback>>> walk(subscribers_.begin(), subscribers_.end());
        const T& self = static_cast<const T&>(*this);
        for (auto& [key, weak] : walk) {
            if (auto callback = weak.lock()) {
                (*callback)(self);
            } else if (auto it = subscribers_.find(key); it != subscribers_.end() && it->second.expired()) {
                subscribers_.erase(it);
            }
        }
    }

protected:
    // Entries in the table, dead ones included until the next Notify.
    std::size_t SubscriberCount() const { return subscribers_.size(); }

private:
    std::unordered_map<const void*, std::weak_ptr<Callback>> subscribers_;
};

} // namespace kz
