#pragma once

#include "kz/rpc.h"
#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <zmq.hpp>

namespace kz {

// The remote-control server: a ROUTER socket served on a thread of its own. Each request is a five-frame
// message [peer identity][delimiter][header][header][JSON request]; the request is dispatched on the UI
// executor, one at a time in arrival order, and the reply goes back in the same envelope with an empty
// delimiter. Messages of another frame count are dropped silently; a request that cannot be read (not
// JSON, too large, nested too deeply, refused by the dispatcher) is logged and gets no reply.
//
// Created and destroyed on the UI thread while the event loop runs. The application registers its methods
// on `rpc` right after construction; no request is dispatched before the UI thread serves its executor.
class ZmqServer {
public:
    // A request message (its kept frames together) larger than this is refused with a log line.
    static constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
    // A frame larger than this makes the library drop the peer's connection: what memory one peer can take.
    static constexpr std::int64_t kMaxFrameBytes = std::int64_t{4} << 20;
    // Arrays and objects nested deeper than this are refused before parsing.
    static constexpr int kMaxJsonDepth = 64;
    // Logged requests and replies are cut to this many bytes.
    static constexpr std::size_t kMaxLoggedBytes = 2048;

    // Starts serving on the endpoint; a bind failure is logged and leaves the server idle.
    // Raises the library's error when the context cannot be created.
    explicit ZmqServer(const std::string& endpoint);
    // Stops serving: a dispatch still running is cancelled and its reply dropped; returns once the server
    // thread has ended.
    ~ZmqServer();
    ZmqServer(const ZmqServer&) = delete;
    ZmqServer& operator=(const ZmqServer&) = delete;

private:
    using DispatchDone = std::function<void(std::exception_ptr, nlohmann::json)>;

    asio::awaitable<void> AsyncServe(std::string endpoint);
    // Dispatches on the UI executor and completes on the server thread with the reply or the error.
    asio::awaitable<nlohmann::json> AsyncDispatchOnUi(nlohmann::json request);
    // UI thread: starts the dispatch as a task of the server, or refuses it once stopping.
    void StartDispatch(nlohmann::json request, DispatchDone done);

    zmq::context_t ctx;
    asio::thread_pool pool{1};

public:
    RPC rpc;

private:
    // Owns the serve coroutine and the running dispatch.
    TaskGroup tasks_;
    // Set on the UI thread by the destructor; read by the server thread to drop what is in flight.
    std::atomic<bool> stopping_{false};
    // The running dispatch; UI thread only.
    TaskGroup::Handle dispatch_;
};

} // namespace kz
