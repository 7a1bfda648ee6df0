#include "kz/h5_thread.h"

#include <spdlog/spdlog.h>
#include <system_error>

namespace kz {
namespace {

// The live HDF5 thread, for the error callback and the shut-down (set once its set-up has run).
std::atomic<H5Thread*> g_thread{nullptr};

} // namespace

H5Thread::H5Thread()
{
    // The logger's registry must outlive this object, whose destruction still runs queued items
    // that log: made first, it is destroyed after.
    spdlog::default_logger_raw();
    InitH5Thread(*this);
    g_thread.store(this, std::memory_order_release);
}

H5Thread::~H5Thread()
{
    Shutdown();
    g_thread.store(nullptr, std::memory_order_release);
}

bool H5Thread::IsCurrentThread() noexcept
{
    return pool_.get_executor().running_in_this_thread();
}

void H5Thread::Shutdown()
{
    // join() without stop(): the worker first runs out of queued work, including items queued by
    // items (the error walks), then ends.
    std::call_once(joined_, [this] {
        pool_.join();
        stopped_.store(true, std::memory_order_release);
    });
}

H5Thread& GetH5Thread()
{
    static H5Thread thread;
    return thread;
}

H5Executor GetH5Executor()
{
    return GetH5Thread().GetExecutor();
}

void ShutdownH5Thread()
{
    if (H5Thread* thread = g_thread.load(std::memory_order_acquire)) {
        thread->Shutdown();
    }
}

void InitH5Thread(H5Thread& thread)
{
    std::promise<void> ready;
    std::future<void> done = ready.get_future();
    asio::post(thread.GetExecutor(), [&ready] {
        // Every file is closed by its owner and queued work runs before the thread ends, so the
        // library's own clean-up at exit has nothing left to do; after a failed file close (a full
        // disk) it would crash the process instead. Effective when this is the first HDF5 call.
        H5dont_atexit();
        H5Eset_auto2(H5E_DEFAULT, &OnH5Error, nullptr);
        ready.set_value();
    });
    done.get();
}

herr_t OnH5Error(hid_t /*stack*/, void* client_data) noexcept
{
    // HDF5 clears the stack at the start of the next API call, and the failing item usually makes
    // more calls (its closes) before the walk runs: keep a copy of the stack as it stands now.
    const hid_t copy = H5Eget_current_stack();
    if (copy < 0) {
        return 0;
    }
    H5Thread* thread = g_thread.load(std::memory_order_acquire);
    if (!thread || thread->IsStopped()) {
        H5Ewalk2(copy, H5E_WALK_DOWNWARD, &LogH5Error, client_data);
        H5Eclose_stack(copy);
        return 0;
    }
    try {
        asio::post(thread->GetExecutor(), [copy, client_data] {
            H5Ewalk2(copy, H5E_WALK_DOWNWARD, &LogH5Error, client_data);
            H5Eclose_stack(copy);
        });
    } catch (...) {
        H5Eclose_stack(copy);
    }
    return 0;
}

herr_t LogH5Error(unsigned n, const H5E_error2_t* entry, void* /*client_data*/) noexcept
{
    try {
        spdlog::error("HDF5 error [{}]: {} (func={}, line={})", n, entry->desc ? entry->desc : "",
                      entry->func_name ? entry->func_name : "", entry->line);
    } catch (...) {
        // logging never raises; nothing else to do here
    }
    return 0;
}

void ThrowH5Error()
{
    throw std::system_error(std::make_error_code(std::errc::io_error), "h5");
}

hid_t H5Check(hid_t result)
{
    if (result < 0) {
        ThrowH5Error();
    }
    return result;
}

herr_t H5Check(herr_t result)
{
    if (result < 0) {
        ThrowH5Error();
    }
    return result;
}

namespace detail {

void LogH5WorkFailure(std::exception_ptr error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        spdlog::error("HDF5: work item failed: {}", e.what());
    } catch (...) {
        spdlog::error("HDF5: work item failed: unknown exception");
    }
}

} // namespace detail
} // namespace kz
