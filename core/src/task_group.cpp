#include "kz/task_group.h"

#include "kz/async_condition.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "loop_detail.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <algorithm>
#include <asio/post.hpp>
#include <spdlog/spdlog.h>
#include <unordered_map>
#include <wx/debug.h>

namespace kz {

// What cancellation needs of a task: its signal and the executor it runs on. Emissions hold this object,
// not the task's registration, so a queued emission never keeps a handle alive.
struct TaskGroup::Task {
    explicit Task(asio::any_io_executor e) : executor(std::move(e)) {}

    asio::cancellation_signal signal;
    asio::any_io_executor executor;
    // Touched only on the executor: a cancellation that arrived before the task was spawned.
    bool cancel_requested = false;
};

// The owner of a handle: while one lives (in the group, in the task's completion, in the handler call
// posted to the UI thread), the handle does not expire.
struct TaskGroup::Registration {
    std::shared_ptr<Task> task;
};

struct TaskGroup::State {
    AsyncCondition condition;
    // Guarded by condition: the tasks that have not ended, and the handler calls not yet begun.
    std::unordered_map<const asio::cancellation_signal*, std::shared_ptr<Registration>> tasks;
    std::size_t pending_handlers = 0;

    bool Idle() const { return tasks.empty() && pending_handlers == 0; }
};

namespace {

void RaiseAssertion(int line, const std::string& message)
{
    if (!wxTheAssertHandler) {
        return;
    }
    wxOnAssert(__FILE__, line, "kz::TaskGroup::DefaultHandler", "\"Assert failure\"", message.c_str());
    if (wxTrapInAssert) {
        wxTrapInAssert = false;
        wxTrap();
    }
}

} // namespace

// Takes a task out of its group when the task can no longer end: what would have run it (the spawn, the
// completion) was destroyed with the loop's executors, unrun. Released by the one that runs.
struct TaskGroup::Abandon {
    Abandon(std::shared_ptr<State> s, const asio::cancellation_signal* sig) : state(std::move(s)), signal(sig) {}
    Abandon(Abandon&& other) noexcept : state(std::move(other.state)), signal(other.signal) {}
    Abandon& operator=(Abandon&&) = delete;
    ~Abandon()
    {
        if (state) {
            // The task's registration goes now, while the executors it refers to still exist.
            state->condition.Update([this] { state->tasks.erase(signal); });
        }
    }
    void Release() { state.reset(); }

    std::shared_ptr<State> state;
    const asio::cancellation_signal* signal;
};

// Called on the task's executor when the task has ended.
struct TaskGroup::Completion {
    std::shared_ptr<State> state;
    asio::any_io_executor ui_executor;
    std::shared_ptr<Registration> registration;
    asio::cancellation_signal* signal;
    Handler handler;
    std::source_location where;
    bool on_ui;
    Abandon abandon;

    void operator()(std::exception_ptr error)
    {
        abandon.Release();
        // From here this completion holds no reference: the handler call owns the registration.
        auto reg = std::move(registration);
        state->condition.Update([&] {
            state->tasks.erase(signal);
            ++state->pending_handlers;
        });
        if (on_ui) {
            Finish(std::move(state), std::move(reg), std::move(handler), error, where);
            return;
        }
        asio::post(ui_executor, [s = std::move(state), reg = std::move(reg), h = std::move(handler), error,
                                 w = where]() mutable {
            Finish(std::move(s), std::move(reg), std::move(h), error, w);
        });
        EventLoop::WakeUp();
    }
};

TaskGroup::TaskGroup() : ui_executor_(EventLoop::GetExecutor()), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup()
{
    Stop();
}

TaskGroup::Handle TaskGroup::Start(asio::awaitable<void> task, Handler handler, std::source_location where)
{
    return Launch(ui_executor_, true, std::move(task), std::move(handler), where);
}

TaskGroup::Handle TaskGroup::StartInExecutor(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                             Handler handler, std::source_location where)
{
    return Launch(detail::SerialExecutor(executor), false, std::move(task), std::move(handler), where);
}

TaskGroup::Handle TaskGroup::StartInPool(asio::awaitable<void> task, Handler handler, std::source_location where)
{
    return StartInExecutor(EventLoop::GetPoolExecutor(), std::move(task), std::move(handler), where);
}

TaskGroup::Handle TaskGroup::Launch(asio::any_io_executor executor, bool on_ui, asio::awaitable<void> task,
                                    Handler handler, std::source_location where)
{
    auto state = std::make_shared<Task>(executor);
    auto registration = std::make_shared<Registration>(Registration{state});
    asio::cancellation_signal* signal = &state->signal;
    state_->condition.Update([&] { state_->tasks.emplace(signal, registration); });
    Handle handle(std::shared_ptr<asio::cancellation_signal>(registration, signal));

    // The spawn runs on the task's executor, like every emission, so the signal's slot is never touched
    // from two threads at once.
    detail::DispatchAndWake(executor, [shared = state_, ui = ui_executor_, state, reg = std::move(registration),
                                       body = std::move(task), h = std::move(handler), where, on_ui,
                                       unspawned = Abandon(state_, signal)]() mutable {
        auto& sig = state->signal;
        unspawned.Release();
        asio::co_spawn(state->executor, std::move(body),
                       asio::bind_cancellation_slot(sig.slot(), Completion{shared, std::move(ui), std::move(reg),
                                                                           &sig, std::move(h), where, on_ui,
                                                                           Abandon(shared, &sig)}));
        if (state->cancel_requested) {
            sig.emit(asio::cancellation_type::all);
        }
    });
    return handle;
}

void TaskGroup::RequestCancel(const std::shared_ptr<Task>& task)
{
    detail::DispatchAndWake(task->executor, [task] {
        task->cancel_requested = true;
        task->signal.emit(asio::cancellation_type::all);
    });
}

void TaskGroup::Cancel(Handle handle)
{
    std::shared_ptr<Task> task;
    if (auto signal = handle.lock()) {
        state_->condition.Update([&] {
            if (auto it = state_->tasks.find(signal.get()); it != state_->tasks.end()) {
                task = it->second->task;
            }
        });
        signal.reset();
        // That reference may have been the last one: waiters on the handle must see it go.
        if (handle.expired()) {
            state_->condition.Notify([] {});
        }
    }
    if (task) {
        RequestCancel(task);
    }
}

void TaskGroup::CancelAll()
{
    std::vector<std::shared_ptr<Task>> all;
    state_->condition.Update([&] {
        all.reserve(state_->tasks.size());
        for (const auto& [signal, registration] : state_->tasks) {
            all.push_back(registration->task);
        }
    });
    for (const auto& task : all) {
        RequestCancel(task);
    }
}

void TaskGroup::Finish(std::shared_ptr<State> state, std::shared_ptr<Registration> registration, Handler handler,
                       std::exception_ptr error, std::source_location where)
{
    // Counted as begun before it runs: a Join inside the handler (the owner going away) must not wait for
    // the handler itself. Any other Join runs on this thread too and cannot look in the meantime.
    state->condition.Update([&] { --state->pending_handlers; });
    try {
        handler(error, where);
    } catch (const std::exception& e) {
        spdlog::error("TaskGroup: completion handler failed: {} in {}", e.what(), FormatLocation(where));
    } catch (...) {
        spdlog::error("TaskGroup: completion handler failed: unknown exception in {}", FormatLocation(where));
    }
    // Whatever the handler holds goes first; then the handle expires and the waiters look again.
    handler = nullptr;
    registration.reset();
    state->condition.Notify([] {});
}

bool TaskGroup::Idle() const
{
    AsyncCondition::Guard guard(state_->condition);
    return state_->Idle();
}

asio::awaitable<void> TaskGroup::AsyncJoinAll(std::shared_ptr<const State> state)
{
    // Predicates are named: GCC 12 destroys a lambda temporary of a co_await expression twice.
    auto idle = [state] { return state->Idle(); };
    co_await state->condition.AsyncWait(idle);
}

bool TaskGroup::MayWait(const char* what) const
{
    if (!EventLoop::IsInitialized()) {
        // The loop's shut-down destroyed whatever was left of the tasks; there is nothing to wait on.
        std::size_t left = 0;
        state_->condition.Update([&] { left = state_->tasks.size() + state_->pending_handlers; });
        spdlog::log(left == 0 ? spdlog::level::warn : spdlog::level::err,
                    "TaskGroup: {} without an event loop; {} tasks left are not waited for", what, left);
        return false;
    }
    // Reported whether or not the group has work: a wrong thread is wrong also when it happens to be idle.
    Check(EventLoop::IsUiThread(), "TaskGroup: Join or Stop called off the UI thread");
    return true;
}

std::exception_ptr TaskGroup::Join()
{
    if (!MayWait("Join") || Idle()) {
        return {};
    }
    return EventLoop::Run(AsyncJoinAll(state_));
}

std::exception_ptr TaskGroup::Join(Handle handle)
{
    if (!MayWait("Join") || handle.expired()) {
        return {};
    }
    return EventLoop::Run(AsyncWait(std::move(handle)));
}

void TaskGroup::Stop()
{
    if (!MayWait("Stop")) {
        return;
    }
    CancelAll();
    if (Idle()) {
        return;
    }
    (void)EventLoop::Run(AsyncJoinAll(state_));
}

// The waits keep the group's state alive: they may outlive the group itself.
asio::awaitable<void> TaskGroup::AsyncWait(Handle handle) const
{
    auto state = state_;
    auto expired = [handle = std::move(handle)] { return handle.expired(); };
    co_await state->condition.AsyncWait(std::move(expired));
}

asio::awaitable<void> TaskGroup::AsyncWaitAll(std::vector<Handle> handles) const
{
    auto state = state_;
    auto all_expired = [handles = std::move(handles)]() mutable {
        while (!handles.empty() && handles.back().expired()) {
            handles.pop_back();
        }
        return handles.empty();
    };
    co_await state->condition.AsyncWait(std::move(all_expired));
}

asio::awaitable<void> TaskGroup::AsyncWaitAny(std::vector<Handle> handles) const
{
    auto state = state_;
    auto one_expired = [handles = std::move(handles)] {
        return handles.empty() ||
               std::any_of(handles.begin(), handles.end(), [](const Handle& h) { return h.expired(); });
    };
    co_await state->condition.AsyncWait(std::move(one_expired));
}

void TaskGroup::DefaultHandler(std::exception_ptr error, std::source_location where)
{
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        const std::error_code& c = e.code();
        if (c == make_error_code(Errc::terminal) || c == asio::error::operation_aborted) {
            spdlog::debug("TaskGroup: terminal [{}:{}]: {} in {}", c.category().name(), c.value(), e.what(),
                          FormatLocation(where));
            return;
        }
        spdlog::error("TaskGroup: system error [{}:{}]: {} in {}", c.category().name(), c.value(), e.what(),
                      FormatLocation(where));
        RaiseAssertion(__LINE__, fmt::format("[{}:{}] {} in {}", c.category().name(), c.value(), e.what(),
                                             FormatLocation(where)));
    } catch (const std::exception& e) {
        spdlog::error("TaskGroup: exception: {} in {}", e.what(), FormatLocation(where));
        RaiseAssertion(__LINE__, fmt::format("{} in {}", e.what(), FormatLocation(where)));
    } catch (...) {
        spdlog::error("TaskGroup: unknown exception");
        RaiseAssertion(__LINE__, "TaskGroup: unknown exception occurred");
    }
}

} // namespace kz
