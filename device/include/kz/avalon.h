#pragma once

// The host side of the serial bus bridge: 32-bit registers of the instrument read and written by byte
// address. One receive loop decodes every incoming byte; transactions run one at a time, in the order in
// which they were started, with every port operation on one strand of the worker pool.

#include "kz/async_condition.h"
#include "kz/avalon_framing.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

namespace kz {

class Avalon {
public:
    // A receive channel: the decoder's assembly state and the notifier its waiting transaction parks on.
    struct Channel : AvalonChannel {
        AsyncCondition notifier;
    };
    struct Impl;

    // Needs the event loop (the strand lives on its worker pool).
    Avalon();
    // Closes the link.
    ~Avalon();
    Avalon(const Avalon&) = delete;
    Avalon& operator=(const Avalon&) = delete;

    // Opens the serial device exclusively (8 data bits, no parity, one stop bit, no flow control) and
    // starts the receive loop; blocks the calling (UI) thread while UI handlers keep running. `timeout` is
    // the reply time limit in milliseconds; a negative value sets none. Returns the error that stopped it
    // ("open" or "set_option" in its text), or an empty pointer on success and when already open.
    std::exception_ptr Open(const std::string& port, int baud_rate, int timeout);
    // Closes the link for good; a transaction waiting for its reply fails at once. Reports nothing.
    void Close();
    bool IsOpen() const;
    // Complete packets received from the instrument so far (replies, stale ones included): whether it is
    // still answering. Any thread.
    uint64_t PacketsReceived() const;

    // Registers at consecutive byte addresses (4 apart), at most 1024 words.
    asio::awaitable<std::vector<uint32_t>> AsyncRead(uint32_t address, uint64_t count);
    asio::awaitable<void> AsyncWrite(uint32_t address, std::vector<uint32_t> data);
    // The one register at the address, read or written `count` or `data.size()` times.
    asio::awaitable<std::vector<uint32_t>> AsyncReadFifo(uint32_t address, uint64_t count);
    asio::awaitable<void> AsyncWriteFifo(uint32_t address, std::vector<uint32_t> data);
    // A request and reply that carry no bus transaction.
    asio::awaitable<void> AsyncPing();

    // Sends one request packet in its turn and fills `response` with the words of the reply packet. Both
    // vectors must outlive the await.
    asio::awaitable<void> AsyncTransaction(const std::vector<uint8_t>& request, std::vector<uint32_t>& response);

private:
    asio::awaitable<std::vector<uint32_t>> AsyncReadWords(uint8_t code, uint32_t address, uint64_t count,
                                                          std::source_location where);
    // A write or ping, answered by an acknowledgement byte.
    asio::awaitable<void> AsyncAcknowledged(uint8_t code, uint8_t ack, uint32_t address, std::vector<uint32_t> data,
                                            std::source_location where);

    std::shared_ptr<Impl> impl_;
};

} // namespace kz
