#pragma once

// The simulated instrument: the far end of the serial bus bridge on a pseudo-terminal. It serves the
// host's reads, writes and pings from its register memory, counts protocol violations, and injects
// faults on request. It runs on its own thread, which it owns and joins.

#include "kz/sim_control_registers.h"
#include "kz/sim_motors.h"
#include "kz/sim_registers.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kz {

// Faults that change the next replies (InjectFault gives how many).
enum class SimFault {
    drop_reply,    // no reply is sent
    late_reply,    // the reply goes out after the given delay
    short_reply,   // a read reply of two words or more leaves out its last word
    wrong_ack,     // a write or ping reply carries a wrong acknowledgement byte
    garbage,       // bytes that belong to no packet are sent before the reply
    channel_noise, // a packet on channel 1 is sent before the reply
    byte_by_byte,  // the reply goes out one byte per write
    coalesced,     // the reply goes out in one write between two channel-1 packets
};

// One served transaction: the words written, or the words read back.
struct SimTransaction {
    uint8_t code = 0;
    uint32_t address = 0;
    std::vector<uint32_t> words;
};

class InstrumentSim {
public:
    // Opens the pseudo-terminal pair (the slave raw, kept open for the simulator's lifetime, so the host
    // may close and reopen the port) and starts serving. Throws std::system_error when it cannot.
    InstrumentSim();
    ~InstrumentSim();
    InstrumentSim(const InstrumentSim&) = delete;
    InstrumentSim& operator=(const InstrumentSim&) = delete;

    // The device path the host opens ("/dev/pts/N").
    const std::string& PortName() const;
    SimRegisterMemory& Registers();
    // The strobe, PWM, valve, axis-enable and DAC outputs as the words written so far set them.
    SimOutputs Outputs() const;
    // The motor axes and the control register (real-time unless a test makes them deterministic).
    SimMotors& Motors();

    // The next `replies` replies to which the fault applies get it; `delay` is the late reply's delay.
    void InjectFault(SimFault fault, int replies = 1, std::chrono::nanoseconds delay = {});
    // Paces the line: every request and reply byte takes this long (0: as fast as the pty goes).
    void SetByteTime(std::chrono::nanoseconds per_byte);
    // Time of one byte (start, 8 data bits, stop) at the baud rate.
    static std::chrono::nanoseconds ByteTime(int baud);
    // Unplugs the line: the master side closes, so the host's port fails.
    void HangUp();

    uint64_t Requests() const;
    uint64_t BytesReceived() const;
    // Protocol violations and those of the register models (the motor axes).
    uint64_t Violations() const;
    // Requests that arrived while an earlier reply was still being sent or held back: a host that waits
    // for each reply (and for nothing after a time-out) never causes one.
    uint64_t Overlapping() const;
    std::vector<std::string> ViolationLog() const;
    // The most recent served transactions, oldest first (a bounded history).
    std::vector<SimTransaction> Transactions() const;
    // Waits until at least `count` requests have been served; false when the limit passed first.
    bool WaitForRequests(uint64_t count, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kz
