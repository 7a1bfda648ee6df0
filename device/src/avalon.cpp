#include "kz/avalon.h"

#include "kz/async.h"
#include "kz/async_seq.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/task_group.h"

#include <algorithm>
#include <array>
#include <asio/redirect_error.hpp>
#include <asio/serial_port.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/ioctl.h>

namespace kz {

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<EventLoop::PoolExecutor>;

constexpr int64_t kNoLimit = INT64_MAX;
constexpr std::size_t kReceiveBuffer = 1024;
// After a lost reply, the line must stay this quiet before the next request goes out.
constexpr std::chrono::milliseconds kSettle{20};

// The strand and the port live on the worker pool's execution context.
struct Io {
    Strand strand;
    asio::serial_port port;

    Io() : strand(asio::make_strand(EventLoop::GetPoolExecutor())), port(strand) {}
};

bool IsWindowsPortName(const std::string& name)
{
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0) {
        return false;
    }
    return std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); });
}

[[noreturn]] void ThrowNotConnected(std::source_location where = std::source_location::current())
{
    ThrowError(std::make_error_code(std::errc::not_connected), "the bus link is not open", where);
}

} // namespace

struct Avalon::Impl {
    bool closed = false;
    std::unique_ptr<Io> io = std::make_unique<Io>();
    int64_t timeout = kNoLimit; // nanoseconds
    std::vector<std::unique_ptr<Channel>> channels;
    std::atomic<bool> open{false};
    // Complete packets received, stale ones included.
    std::atomic<uint64_t> packets{0};
    AsyncSeq seq;
    TaskGroup tasks;
    // Strand only: a request went out and its reply has not been taken (it may still come).
    bool dirty = false;
    // Strand only: pings of resynchronisations that have gone out and whose replies have not come back.
    int unanswered_pings = 0;
    Clock::time_point last_receive;

    ~Impl()
    {
        tasks.Stop();
        if (!EventLoop::IsInitialized()) {
            // The pool's context is gone, and with it what the strand and the port would unregister from:
            // they are kept as they are until the process ends.
            spdlog::critical("Avalon: destroyed after the event loop; its port stays as it is");
            static auto* abandoned = new std::vector<std::unique_ptr<Io>>();
            abandoned->push_back(std::move(io));
        }
    }

    Strand& strand() { return io->strand; }
    asio::serial_port& port() { return io->port; }
};

namespace {

using Impl = Avalon::Impl;
using Channel = Avalon::Channel;

// Attaches a response vector to a channel for the lifetime of the scope.
class Attach {
public:
    Attach(Channel& channel, std::vector<uint32_t>& response) : channel_(channel)
    {
        channel_.done = false;
        channel_.response = &response;
    }
    // Tells the receive loop, which waits for the reply to be taken, that it has been.
    ~Attach()
    {
        Channel& channel = channel_;
        channel.notifier.Notify([&channel] {
            channel.done = false;
            channel.response = nullptr;
        });
    }
    Attach(const Attach&) = delete;
    Attach& operator=(const Attach&) = delete;

private:
    Channel& channel_;
};

// Waits until the channel has a complete packet, within the link's time limit. Strand only.
asio::awaitable<void> AsyncWaitReply(Impl& d, Channel& channel)
{
    auto ready = [&d, &channel] { return channel.done || !d.open; };
    if (d.timeout == kNoLimit) {
        co_await channel.notifier.AsyncWait(ready);
    } else {
        co_await channel.notifier.AsyncWait(ready, std::chrono::nanoseconds(d.timeout));
    }
    if (!channel.done) {
        ThrowNotConnected();
    }
}

// Waits up to `limit` for a complete packet on the channel; false when none came in time. Strand only.
asio::awaitable<bool> AsyncWaitReplyFor(Impl& d, Channel& channel, std::chrono::nanoseconds limit)
{
    auto ready = [&d, &channel] { return channel.done || !d.open; };
    bool expired = false;
    try {
        co_await channel.notifier.AsyncWait(ready, limit);
    } catch (const std::system_error& e) {
        if (e.code() != make_error_code(Errc::timeout)) {
            throw;
        }
        expired = true;
    }
    if (!expired && !channel.done) {
        ThrowNotConnected();
    }
    co_return !expired;
}

// Brings the line back to a known state after a reply was lost. The bridge answers in order, so every
// packet before the reply to a ping is stale. Pings of earlier attempts that timed out may still be
// answered: their acknowledgements are waited for (each within the reply limit, counted as lost after it)
// so that none is taken for the reply to the next request; the line must then stay quiet for a moment.
// Strand only.
asio::awaitable<void> AsyncResync(Impl& d)
{
    const std::vector<uint8_t> ping = AvalonMakeRequest(kAvalonPing, 0, 0);
    std::vector<uint32_t> reply;
    Channel& channel = *d.channels[0];
    int stale = 0;
    {
        Attach attach(channel, reply);
        ++d.unanswered_pings;
        co_await asio::async_write(d.port(), asio::buffer(ping), asio::use_awaitable);
        bool answered = false;
        const std::chrono::nanoseconds late_limit =
            d.timeout == kNoLimit ? std::chrono::nanoseconds(std::chrono::seconds(1))
                                  : std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(d.timeout), kSettle);
        for (;;) {
            if (!answered) {
                co_await AsyncWaitReply(d, channel);
            } else if (!co_await AsyncWaitReplyFor(d, channel, late_limit)) {
                // The remaining acknowledgements were lost on the line.
                d.unanswered_pings = 0;
                break;
            }
            if (reply.size() == 1 && reply[0] == kAvalonPingAck) {
                answered = true;
                if (--d.unanswered_pings == 0) {
                    break;
                }
            } else {
                ++stale;
            }
            channel.notifier.Notify([&channel] { channel.done = false; });
        }
    }
    for (;;) {
        const Clock::time_point quiet = d.last_receive + kSettle;
        if (Clock::now() >= quiet) {
            break;
        }
        co_await AsyncSleep(quiet);
    }
    d.dirty = false;
    spdlog::info("Avalon: line resynchronised after a lost reply, {} stale replies discarded", stale);
}

// One request and its reply, on the strand. The caller keeps the link alive.
asio::awaitable<void> AsyncExchange(Impl& d, const std::vector<uint8_t>& request, std::vector<uint32_t>& response)
{
    if (!d.open) {
        ThrowNotConnected();
    }
    if (d.dirty) {
        co_await AsyncResync(d);
    }
    Channel& channel = *d.channels[0];
    Attach attach(channel, response);
    d.dirty = true;
    co_await asio::async_write(d.port(), asio::buffer(request), asio::use_awaitable);
    co_await AsyncWaitReply(d, channel);
    d.dirty = false;
}

// The receive loop, on the strand, owned by the link's task group.
asio::awaitable<void> AsyncReceive(Impl* impl)
{
    Impl& d = *impl;
    AvalonDecoder<Channel> link;
    std::array<uint8_t, kReceiveBuffer> buffer{};
    for (;;) {
        std::error_code ec;
        const std::size_t n =
            co_await d.port().async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // Close cancels a pending read; a loop that was between reads finds the port closed.
        if (ec == asio::error::operation_aborted || !d.port().is_open()) {
            spdlog::debug("Avalon: receive loop ended");
            co_return;
        }
        if (ec) {
            // Unplugged: nothing more will come, so nobody may wait for it.
            spdlog::error("Avalon: receive failed, the link is down: {}", ec.message());
            d.open = false;
            d.channels[0]->notifier.Notify([] {});
            co_return;
        }
        d.last_receive = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            if (Channel* channel = AvalonDecodeByte(link, d.channels, buffer[i])) {
                d.packets.fetch_add(1, std::memory_order_relaxed);
                const bool taken = channel->response != nullptr;
                channel->notifier.Notify([] {});
                if (taken) {
                    // No further byte may touch the reply before its transaction has taken it.
                    co_await channel->notifier.AsyncWait([channel] { return !channel->done || !channel->response; });
                } else {
                    co_await AsyncYield();
                }
            }
        }
    }
}

void ThrowOnError(const std::error_code& ec, const char* what)
{
    if (ec) {
        throw std::system_error(ec, what);
    }
}

asio::awaitable<void> AsyncOpen(Impl* impl, std::string name, int baud_rate, int timeout)
{
    Impl& d = *impl;
    asio::serial_port& port = d.port();
    std::error_code ec;
    port.open(name, ec);
    ThrowOnError(ec, "open");
    // Other processes (and other links) must not share the line.
    const int fd = port.native_handle();
    if (flock(fd, LOCK_EX | LOCK_NB) < 0 || ioctl(fd, TIOCEXCL) < 0) {
        ec.assign(errno == EWOULDBLOCK ? EBUSY : errno, std::system_category());
        std::error_code ignored;
        port.close(ignored);
        ThrowOnError(ec, "open");
    }
    using Port = asio::serial_port;
    port.set_option(Port::baud_rate(static_cast<unsigned>(baud_rate)), ec);
    if (!ec) {
        port.set_option(Port::flow_control(Port::flow_control::none), ec);
    }
    if (!ec) {
        port.set_option(Port::parity(Port::parity::none), ec);
    }
    if (!ec) {
        port.set_option(Port::stop_bits(Port::stop_bits::one), ec);
    }
    if (!ec) {
        port.set_option(Port::character_size(8), ec);
    }
    if (ec) {
        std::error_code ignored;
        port.close(ignored);
        ThrowOnError(ec, "set_option");
    }
    // The limit is given in milliseconds (the configuration key says "_us", but stored settings count
    // milliseconds); a negative value sets none.
    d.timeout = timeout < 0 ? kNoLimit : int64_t{timeout} * 1'000'000;
    d.channels.clear();
    d.channels.push_back(std::make_unique<Channel>());
    d.dirty = false;
    d.unanswered_pings = 0;
    d.open = true;
    d.tasks.StartInExecutor(d.strand(), AsyncReceive(impl), TaskGroup::DefaultHandler);
    co_return;
}

asio::awaitable<void> AsyncClose(Impl* impl)
{
    Impl& d = *impl;
    asio::serial_port& port = d.port();
    if (port.is_open()) {
        ioctl(port.native_handle(), TIOCNXCL);
        std::error_code ec;
        port.cancel(ec);
        ThrowOnError(ec, "cancel");
        port.close(ec);
        ThrowOnError(ec, "close");
    }
    d.open = false;
    if (!d.channels.empty()) {
        d.channels[0]->notifier.Notify([] {});
    }
    co_return;
}

} // namespace

Avalon::Avalon() : impl_(std::make_shared<Impl>()) {}

Avalon::~Avalon()
{
    Close();
}

std::exception_ptr Avalon::Open(const std::string& port, int baud_rate, int timeout)
{
    Impl& d = *impl_;
    if (d.open) {
        return {};
    }
    std::exception_ptr error;
    if (d.closed) {
        error = std::make_exception_ptr(
            std::system_error(std::make_error_code(std::errc::not_connected), "open: the link was closed"));
    } else {
        error = EventLoop::RunInExecutor(d.strand(), AsyncOpen(&d, port, baud_rate, timeout));
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            spdlog::error("Avalon: opening '{}' failed: {}", port, e.what());
        }
        if (IsWindowsPortName(port)) {
            spdlog::error("Avalon: '{}' is a Windows port name; set \"/device/avalon/port\" to the serial device, "
                          "such as /dev/ttyUSB0",
                          port);
        }
    }
    return error;
}

void Avalon::Close()
{
    Impl& d = *impl_;
    if (d.closed) {
        return;
    }
    d.closed = true;
    if (!EventLoop::IsInitialized()) {
        return;
    }
    if (std::exception_ptr error = EventLoop::RunInExecutor(d.strand(), AsyncClose(&d))) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            spdlog::debug("Avalon: close: {}", e.what());
        }
    }
}

bool Avalon::IsOpen() const
{
    return impl_->open;
}

uint64_t Avalon::PacketsReceived() const
{
    return impl_->packets.load(std::memory_order_relaxed);
}

asio::awaitable<void> Avalon::AsyncTransaction(const std::vector<uint8_t>& request, std::vector<uint32_t>& response)
{
    std::shared_ptr<Impl> impl = impl_;
    if (!impl->open) {
        ThrowNotConnected();
    }
    const uint64_t ticket = impl->seq.Next();
    AsyncSeqGuard guard(&impl->seq, ticket);
    co_await impl->seq.AsyncWait(ticket);
    co_await AsyncRunOn(impl->strand(), AsyncExchange(*impl, request, response));
}

asio::awaitable<std::vector<uint32_t>> Avalon::AsyncReadWords(uint8_t code, uint32_t address, uint64_t count,
                                                              std::source_location where)
{
    if (count > kAvalonMaxWords) {
        ThrowError(make_error_code(Errc::invalid_argument), fmt::format("read of {} words", count), where);
    }
    std::vector<uint32_t> response;
    if (count == 0) {
        co_return response;
    }
    const std::vector<uint8_t> request = AvalonMakeRequest(code, address, count);
    response.reserve(count);
    co_await AsyncTransaction(request, response);
    if (response.size() != count) {
        ThrowError(make_error_code(Errc::invalid_response),
                   fmt::format("{} words in reply to a read of {}", response.size(), count), where);
    }
    co_return response;
}

asio::awaitable<void> Avalon::AsyncAcknowledged(uint8_t code, uint8_t ack, uint32_t address,
                                              std::vector<uint32_t> data, std::source_location where)
{
    if (data.size() > kAvalonMaxWords) {
        ThrowError(make_error_code(Errc::invalid_argument), fmt::format("write of {} words", data.size()), where);
    }
    const std::vector<uint8_t> request = code == kAvalonPing ? AvalonMakeRequest(code, address, 0)
                                                             : AvalonMakeWriteRequest(code, address, data);
    std::vector<uint32_t> response;
    response.reserve(2);
    co_await AsyncTransaction(request, response);
    if (response.empty() || (response[0] & 0xFF) != ack) {
        ThrowError(make_error_code(Errc::invalid_response),
                   response.empty() ? std::string("empty reply")
                                    : fmt::format("reply byte 0x{:02X}, expected 0x{:02X}", response[0] & 0xFF, ack),
                   where);
    }
}

asio::awaitable<std::vector<uint32_t>> Avalon::AsyncRead(uint32_t address, uint64_t count)
{
    return AsyncReadWords(kAvalonRead, address, count, std::source_location::current());
}

asio::awaitable<std::vector<uint32_t>> Avalon::AsyncReadFifo(uint32_t address, uint64_t count)
{
    return AsyncReadWords(kAvalonReadFifo, address, count, std::source_location::current());
}

asio::awaitable<void> Avalon::AsyncWrite(uint32_t address, std::vector<uint32_t> data)
{
    return AsyncAcknowledged(kAvalonWrite, kAvalonWriteAck, address, std::move(data), std::source_location::current());
}

asio::awaitable<void> Avalon::AsyncWriteFifo(uint32_t address, std::vector<uint32_t> data)
{
    return AsyncAcknowledged(kAvalonWriteFifo, kAvalonWriteFifoAck, address, std::move(data),
                           std::source_location::current());
}

asio::awaitable<void> Avalon::AsyncPing()
{
    return AsyncAcknowledged(kAvalonPing, kAvalonPingAck, 0, {}, std::source_location::current());
}

} // namespace kz
