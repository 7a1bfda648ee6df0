#include "kz/zmq_server.h"

#include "kz/event_loop.h"

#include <array>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace kz {

namespace {

// [identity][delimiter][header][header][request]
constexpr std::size_t kFrames = 5;
// How long closing the socket may wait for replies still queued for a peer.
constexpr int kLingerMs = 1000;

// The depth of the deepest array or object in a JSON text (brackets inside strings do not count); stops
// looking once the limit is passed. Malformed text gives some depth; the parser refuses it afterwards.
int NestingDepth(std::string_view text, int limit)
{
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) {
                    break;
                }
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The text cut to the logging limit at a character boundary, marked when cut.
std::string ForLog(std::string_view text)
{
    if (text.size() <= ZmqServer::kMaxLoggedBytes) {
        return std::string(text);
    }
    std::size_t cut = ZmqServer::kMaxLoggedBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

// Receives one message, keeping its first kFrames frames; returns how many frames it had. A receive that
// finds nothing (EAGAIN) ends the message early; an interrupted receive is repeated. Other failures (the
// context shut down) raise the library's error.
std::size_t ReceiveMessage(zmq::socket_t& socket, std::vector<zmq::message_t>& frames)
{
    frames.clear();
    std::size_t count = 0;
    zmq::message_t frame;
    for (;;) {
        zmq::recv_result_t received;
        try {
            received = socket.recv(frame, zmq::recv_flags::none);
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) {
                continue;
            }
            throw;
        }
        if (!received) {
            return count;
        }
        ++count;
        const bool more = frame.more();
        if (frames.size() < kFrames) {
            frames.push_back(std::move(frame));
        }
        if (!more) {
            return count;
        }
    }
}

// Checks the limits and parses the request frame; raises what makes the message unreadable.
nlohmann::json ReadRequest(const std::vector<zmq::message_t>& frames)
{
    std::size_t size = 0;
    for (const auto& f : frames) {
        size += f.size();
    }
    if (size > ZmqServer::kMaxMessageBytes) {
        throw std::length_error(
            fmt::format("message of {} bytes is larger than the limit of {} bytes", size, ZmqServer::kMaxMessageBytes));
    }
    const std::string_view text = frames[4].to_string_view();
    if (NestingDepth(text, ZmqServer::kMaxJsonDepth) > ZmqServer::kMaxJsonDepth) {
        throw std::length_error(fmt::format("JSON nested deeper than {} levels", ZmqServer::kMaxJsonDepth));
    }
    return nlohmann::json::parse(text);
}

// Sends [identity][empty][header][header][reply]; a send that would block (EAGAIN) drops the rest.
void SendReply(zmq::socket_t& socket, std::vector<zmq::message_t>& frames, const std::string& text)
{
    zmq::message_t delimiter;
    zmq::message_t body(text.data(), text.size());
    const std::array<zmq::message_t*, kFrames> parts{&frames[0], &delimiter, &frames[2], &frames[3], &body};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto flags = i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!socket.send(*parts[i], flags)) {
            return;
        }
    }
}

asio::awaitable<void> RunDispatch(RPC* rpc, nlohmann::json request, std::shared_ptr<nlohmann::json> reply)
{
    *reply = co_await rpc->AsyncDispatch(std::move(request));
}

} // namespace

ZmqServer::ZmqServer(const std::string& endpoint) : ctx(1, 1023)
{
    tasks_.StartInExecutor(pool.get_executor(), AsyncServe(endpoint), TaskGroup::DefaultHandler);
}

ZmqServer::~ZmqServer()
{
    stopping_ = true;
    // Every blocking call on the server's socket now fails: the serve coroutine leaves its receive.
    ctx.shutdown();
    // The dispatch it may be waiting for needs the UI thread, which is this one: cancel it, and keep
    // running UI handlers until the serve coroutine has ended.
    tasks_.Cancel(dispatch_);
    (void)tasks_.Join();
    pool.join();
}

asio::awaitable<void> ZmqServer::AsyncServe(std::string endpoint)
{
    std::optional<zmq::socket_t> socket;
    try {
        socket.emplace(ctx, zmq::socket_type::router);
        socket->set(zmq::sockopt::maxmsgsize, kMaxFrameBytes);
        socket->set(zmq::sockopt::linger, kLingerMs);
        socket->bind(endpoint);
    } catch (const zmq::error_t& e) {
        if (!stopping_) {
            spdlog::error("ZMQ Server: bind {} failed: {}", endpoint, e.what());
        }
        co_return;
    }
    spdlog::info("ZMQ Server started on {}", endpoint);

    std::vector<zmq::message_t> frames;
    frames.reserve(kFrames);
    for (;;) {
        std::size_t count = 0;
        try {
            count = ReceiveMessage(*socket, frames);
        } catch (const zmq::error_t& e) {
            if (e.num() != ETERM) {
                spdlog::error("ZMQ Server: receive failed: {}", e.what());
            }
            break;
        }
        if (count != kFrames) {
            continue;
        }

        std::optional<std::string> failure;
        try {
            nlohmann::json request = ReadRequest(frames);
            const nlohmann::json reply = co_await AsyncDispatchOnUi(std::move(request));
            if (!stopping_) {
                const std::string text = reply.dump();
                spdlog::info("Response: {}", ForLog(text));
                SendReply(*socket, frames, text);
            }
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure && !stopping_) {
            spdlog::error("Error processing message: {}", ForLog(*failure));
        }
    }
    spdlog::info("ZMQ Server stopped");
    socket->close();
}

asio::awaitable<nlohmann::json> ZmqServer::AsyncDispatchOnUi(nlohmann::json request)
{
    auto initiate = [this](auto handler, nlohmann::json req) {
        // Resumes the serve coroutine on its own executor, whatever thread the dispatch ends on.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        DispatchDone done = [resume](std::exception_ptr error, nlohmann::json reply) {
            const auto executor = asio::get_associated_executor(*resume);
            asio::post(executor, [resume, error, reply = std::move(reply)]() mutable {
                (*resume)(error, std::move(reply));
            });
        };
        asio::post(EventLoop::GetExecutor(), [this, req = std::move(req), done = std::move(done)]() mutable {
            StartDispatch(std::move(req), std::move(done));
        });
        EventLoop::WakeUp();
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, nlohmann::json)>(
        std::move(initiate), asio::use_awaitable, std::move(request));
}

void ZmqServer::StartDispatch(nlohmann::json request, DispatchDone done)
{
    if (stopping_) {
        done(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), nlohmann::json());
        return;
    }
    auto reply = std::make_shared<nlohmann::json>();
    auto finished = [reply, done = std::move(done)](std::exception_ptr error, std::source_location) {
        done(error, error ? nlohmann::json() : std::move(*reply));
    };
    dispatch_ = tasks_.Start(RunDispatch(&rpc, std::move(request), reply), std::move(finished));
}

} // namespace kz
