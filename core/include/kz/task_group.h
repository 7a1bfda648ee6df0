#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <vector>

namespace kz {

// The owner of an object's coroutine tasks. Each task gets a cancellation signal; the caller gets a weak
// handle to it, which expires once the task has ended and its completion handler has run. Completion
// handlers always run on the UI thread. An owner calls Stop at the top of its destructor, before the fields
// its tasks use go.
//
// Cancellation is emitted on the task's own executor, never under the group's lock; tasks started on an
// executor that runs handlers in parallel (the worker pool) run on a strand of their own.
class TaskGroup {
public:
    using Handle = std::weak_ptr<asio::cancellation_signal>;
    // Receives the exception that ended the task (empty when it returned) and the location of the start.
    using Handler = std::function<void(std::exception_ptr, std::source_location)>;

    // Takes the UI executor: the event loop must be running.
    TaskGroup();
    virtual ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Start a task on the UI context, on the executor, or on the worker pool. Any thread.
    Handle Start(asio::awaitable<void> task, Handler handler,
                 std::source_location where = std::source_location::current());
    Handle StartInExecutor(const asio::any_io_executor& executor, asio::awaitable<void> task, Handler handler,
                           std::source_location where = std::source_location::current());
    Handle StartInPool(asio::awaitable<void> task, Handler handler,
                       std::source_location where = std::source_location::current());

    // Requests the cancellation of the task (nothing for an ended task or an empty handle), or of every
    // task. Neither waits. Any thread.
    void Cancel(Handle handle);
    void CancelAll();

    // Block the UI thread, which keeps running UI-context handlers, until every task has ended and its
    // handler has run, or until the handle has expired. Return the exception of the wait (normally empty).
    // Neither cancels anything. UI thread only (a call from elsewhere is reported). Once the event loop has
    // been shut down (its tasks went with it), they log a line and return at once.
    std::exception_ptr Join();
    std::exception_ptr Join(Handle handle);
    // CancelAll, then Join. The same rules.
    void Stop();

    // Complete when the handle has expired, when every handle has (an empty list at once), or when at
    // least one has (an empty list at once). The handles must come from this group.
    asio::awaitable<void> AsyncWait(Handle handle) const;
    asio::awaitable<void> AsyncWaitAll(std::vector<Handle> handles) const;
    asio::awaitable<void> AsyncWaitAny(std::vector<Handle> handles) const;

    // Logs a cancellation quietly (debug) and any other failure at error level with a wx assertion.
    static void DefaultHandler(std::exception_ptr error, std::source_location where);

private:
    struct Task;
    struct Registration;
    struct Completion;
    struct State;
    struct Abandon;

    Handle Launch(asio::any_io_executor executor, bool on_ui, asio::awaitable<void> task, Handler handler,
                  std::source_location where);
    void RequestCancel(const std::shared_ptr<Task>& task);
    // On the UI thread after the task has left the group.
    static void Finish(std::shared_ptr<State> state, std::shared_ptr<Registration> registration, Handler handler,
                       std::exception_ptr error, std::source_location where);
    static asio::awaitable<void> AsyncJoinAll(std::shared_ptr<const State> state);
    bool Idle() const;
    // False, with a log line, once the event loop is gone; reports a call off the UI thread.
    bool MayWait(const char* what) const;

    asio::any_io_executor ui_executor_;
    // The condition, the running tasks and the handler calls not yet made. Shared with the handler calls
    // and the waits, so a handler that destroys its own group leaves them intact.
    std::shared_ptr<State> state_;
};

} // namespace kz
