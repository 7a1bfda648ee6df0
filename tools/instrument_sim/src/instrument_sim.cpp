/*
 * Serves register requests that arrive on a pseudo-terminal, from one thread that owns the line.
 * Received bytes run through a packet reader and a parser; a valid request is carried out on the
 * register memory, recorded, and answered by queuing timed chunks, which the poll loop writes out
 * when they fall due. Callers on other threads inject faults, set the pacing and read counters
 * under one mutex, while register and axis state have locks of their own. An eventfd wakes the
 * loop for a stop or a hang-up. Construction opens the line before it starts the thread;
 * destruction joins the thread before it closes the descriptors.
 */
#include "kz/instrument_sim.h"

#include "kz/sim_codec.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kz {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::size_t kTransactionHistory = 4096;
// Gap between the single-byte writes of a reply sent byte by byte, so that they arrive apart.
constexpr nanoseconds kByteByByteGap = std::chrono::microseconds(200);

// Reads errno on entry, so call it straight after the failing call, before anything else can
// change the value.
[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// openpty takes no flag for this, so it is set afterwards. A child process that inherited the
// master would keep the line open after the serving thread closes its own copy.
void SetCloseOnExec(int fd)
{
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        ThrowErrno("fcntl");
    }
}

// A piece of output that is due from `start` on, paced at `byte_time` per byte.
struct Chunk {
    std::vector<uint8_t> bytes;
    // Bytes already written. The pty may take only part of a chunk, and the next Flush resumes
    // from here.
    std::size_t sent = 0;
    Clock::time_point start;
    // Copied when the chunk is queued, so a later SetByteTime leaves replies already waiting at
    // their old pace.
    nanoseconds byte_time{0};
};

// A fault of one kind, waiting for replies to spoil. The delay matters only to late_reply, the one
// kind for which Serve asks for it.
struct PendingFault {
    int replies = 0;
    nanoseconds delay{0};
};

// A packet on channel 1 that would upset a read or a write if the host took it for its reply.
std::vector<uint8_t> NoisePacket()
{
    const uint8_t payload[] = {0x00, 0x7B, 0x7A, 0x11, 0x22};
    std::vector<uint8_t> line;
    SimFramePacket(line, payload, 1);
    return line;
}

} // namespace

struct InstrumentSim::Impl {
    int master = -1;
    int slave = -1;
    // An eventfd polled beside the master, so that another thread can interrupt a wait that has no
    // timeout.
    int wake = -1;
    std::string port;
    // Has its own lock. Serve finishes its register accesses before it takes the mutex below, so
    // the two are not held together there.
    SimRegisterMemory registers;
    std::shared_ptr<SimControlRegisters> control = std::make_shared<SimControlRegisters>();
    SimMotors motors;

    mutable std::mutex mutex; // everything below up to the serving thread's own state
    mutable std::condition_variable served;
    std::map<SimFault, PendingFault> faults;
    nanoseconds byte_time{0};
    bool stop = false;
    bool hang_up = false;
    uint64_t requests = 0;
    uint64_t bytes_received = 0;
    uint64_t overlapping = 0;
    std::vector<std::string> violations;
    std::deque<SimTransaction> transactions;

    // Serving thread only.
    SimPacketReader reader;
    std::size_t request_bytes = 0; // line bytes of the request being received
    std::deque<Chunk> out;
    std::thread thread;

    void Wake() const
    {
        const uint64_t one = 1;
        // The result can be ignored: the write could only be refused for a full counter, and then
        // the descriptor is readable already and the loop wakes anyway.
        [[maybe_unused]] auto n = write(wake, &one, sizeof one);
    }
    void Run();
    void Receive(const uint8_t* data, std::size_t size);
    void Violation(std::string text);
    void Serve(const SimRequest& request);
    bool TakeFault(SimFault fault, nanoseconds* delay = nullptr);
    // Writes what is due; returns the time of the next due byte (max when nothing waits) and sets
    // `blocked` when the pty takes no more for now.
    Clock::time_point Flush(bool& blocked);
};

InstrumentSim::InstrumentSim() : impl_(std::make_unique<Impl>())
{
    Impl& d = *impl_;
    // The destructor does not run when the constructor throws, so the descriptors opened so far
    // are closed here; -1 marks those not opened yet.
    auto cleanup = [&d] {
        for (int fd : {d.master, d.slave, d.wake}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    // The control block is wrapped so that the axes see the enable bits in each word written to
    // the control register. This can stay outside the try block because no descriptor is open yet.
    d.registers.Map(kSimControlFirst, kSimControlLast, d.motors.ObserveControl(d.control));
    try {
        // The slave is kept open as well, though nothing is read from it: with no slave open, the
        // master would report a hang-up whenever the host closes the port.
        if (openpty(&d.master, &d.slave, nullptr, nullptr, nullptr) < 0) {
            ThrowErrno("openpty");
        }
        SetCloseOnExec(d.master);
        SetCloseOnExec(d.slave);
        termios tio{};
        if (tcgetattr(d.slave, &tio) < 0) {
            ThrowErrno("tcgetattr");
        }
        // Without raw mode the terminal layer would echo bytes, translate line ends and act on
        // control characters, which corrupts binary packets.
        cfmakeraw(&tio);
        if (tcsetattr(d.slave, TCSANOW, &tio) < 0) {
            ThrowErrno("tcsetattr");
        }
        // A full pty must give EAGAIN in Flush rather than block the thread, which would then miss
        // stop and hang-up wakes.
        if (fcntl(d.master, F_SETFL, fcntl(d.master, F_GETFL) | O_NONBLOCK) < 0) {
            ThrowErrno("fcntl");
        }
        char name[256];
        if (int e = ttyname_r(d.slave, name, sizeof name); e != 0) {
            // ttyname_r returns its error number, whereas ThrowErrno looks in errno.
            errno = e;
            ThrowErrno("ttyname_r");
        }
        d.port = name;
        d.motors.Install(d.registers);
        d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (d.wake < 0) {
            ThrowErrno("eventfd");
        }
        // Comes last: Run uses the descriptors without a lock, so they must be set before it
        // starts, and a later exception would destroy a joinable thread, which terminates the
        // program.
        d.thread = std::thread([&d] { d.Run(); });
    } catch (...) {
        cleanup();
        throw;
    }
}

InstrumentSim::~InstrumentSim()
{
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        d.stop = true;
    }
    d.Wake();
    // Join before closing, or the thread could poll or write a descriptor number that has since
    // been reused.
    d.thread.join();
    for (int fd : {d.master, d.slave, d.wake}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

const std::string& InstrumentSim::PortName() const
{
    return impl_->port;
}

SimRegisterMemory& InstrumentSim::Registers()
{
    return impl_->registers;
}

SimOutputs InstrumentSim::Outputs() const
{
    // The serving thread changes the outputs under this lock, so the copy returned is a consistent
    // snapshot.
    auto lock = impl_->registers.Lock();
    return impl_->control->Outputs();
}

SimMotors& InstrumentSim::Motors()
{
    return impl_->motors;
}

void InstrumentSim::InjectFault(SimFault fault, int replies, nanoseconds delay)
{
    std::lock_guard lock(impl_->mutex);
    // Replaces what is left of an earlier fault of the same kind; different kinds wait side by
    // side. A count of 0 still spoils one reply, because TakeFault decrements after it has
    // matched.
    impl_->faults[fault] = PendingFault{replies, delay};
}

void InstrumentSim::SetByteTime(nanoseconds per_byte)
{
    std::lock_guard lock(impl_->mutex);
    impl_->byte_time = per_byte;
}

nanoseconds InstrumentSim::ByteTime(int baud)
{
    // Ten bit times per byte, in nanoseconds, rounded down: 9600 baud gives 1,041,666 ns. A baud
    // of 0 or less gives 0, which turns pacing off.
    return baud > 0 ? nanoseconds(10'000'000'000LL / baud) : nanoseconds(0);
}

void InstrumentSim::HangUp()
{
    {
        std::lock_guard lock(impl_->mutex);
        // Only a request: the serving thread closes the master itself, so this may return while
        // the line is still up.
        impl_->hang_up = true;
    }
    impl_->Wake();
}

uint64_t InstrumentSim::Requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

uint64_t InstrumentSim::BytesReceived() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->bytes_received;
}

uint64_t InstrumentSim::Overlapping() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->overlapping;
}

uint64_t InstrumentSim::Violations() const
{
    // Asked before the mutex is taken, so the axes' lock is never acquired while this one is held.
    const uint64_t models = impl_->motors.Violations();
    std::lock_guard lock(impl_->mutex);
    return impl_->violations.size() + models;
}

std::vector<std::string> InstrumentSim::ViolationLog() const
{
    std::vector<std::string> log = impl_->motors.ViolationLog();
    std::lock_guard lock(impl_->mutex);
    // Line violations come first, then those of the axes, so the order across the two groups is
    // not chronological.
    log.insert(log.begin(), impl_->violations.begin(), impl_->violations.end());
    return log;
}

std::vector<SimTransaction> InstrumentSim::Transactions() const
{
    std::lock_guard lock(impl_->mutex);
    return {impl_->transactions.begin(), impl_->transactions.end()};
}

bool InstrumentSim::WaitForRequests(uint64_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->mutex);
    // A request counts once its register accesses are done but before its reply is sent, so
    // success shows the effect on the registers, not that the host has an answer. Returns false if
    // the count is not reached in time.
    return impl_->served.wait_for(lock, limit, [&] { return impl_->requests >= count; });
}

void InstrumentSim::Impl::Run()
{
    uint8_t buffer[4096];
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stop) {
                return;
            }
            // After a hang-up the loop keeps running on the eventfd alone, so that the destructor
            // can still stop it.
            if (hang_up && master >= 0) {
                close(master);
                master = -1;
                out.clear();
                spdlog::info("InstrumentSim: line hung up");
            }
        }
        bool blocked = false;
        const Clock::time_point next = master >= 0 ? Flush(blocked) : Clock::time_point::max();
        pollfd fds[2] = {{wake, POLLIN, 0}, {master, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}};
        timespec ts{};
        const timespec* timeout = nullptr;
        // With output waiting, sleep until the next byte is due; when the pty is full, POLLOUT
        // ends the wait instead. ppoll is used for its nanosecond timeout, since a byte at 115200
        // baud lasts only about 87 microseconds.
        if (next != Clock::time_point::max() && !blocked) {
            // The due time may have passed since Flush looked, and ppoll rejects a negative
            // timeout.
            const auto wait = std::max(nanoseconds(0), next - Clock::now());
            ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
            timeout = &ts;
        }
        if (ppoll(fds, master >= 0 ? 2 : 1, timeout, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            spdlog::error("InstrumentSim: poll failed: {}", std::strerror(errno));
            return;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Reading resets the counter; left alone, it would make each later poll return at
            // once.
            [[maybe_unused]] auto n = read(wake, &count, sizeof count);
        }
        if (master >= 0 && (fds[1].revents & POLLIN)) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                Receive(buffer, static_cast<std::size_t>(n));
            }
        }
    }
}

void InstrumentSim::Impl::Receive(const uint8_t* data, std::size_t size)
{
    {
        std::lock_guard lock(mutex);
        bytes_received += size;
    }
    // A read may end inside a packet or hold several, so the reader and request_bytes carry over
    // between calls.
    for (std::size_t i = 0; i < size; ++i) {
        ++request_bytes;
        switch (reader.Push(data[i])) {
        case SimPacketReader::Event::none:
            break;
        case SimPacketReader::Event::violation:
            Violation(reader.violation());
            break;
        case SimPacketReader::Event::packet: {
            const SimParsed parsed = SimParseRequest(reader.channel(), reader.payload());
            if (parsed.request) {
                Serve(*parsed.request);
            } else {
                Violation(parsed.violation);
            }
            // Reset only after Serve, which needs the count to time the reply. Bytes of a
            // violation are not reset, so they add to the next packet's line time.
            request_bytes = 0;
            break;
        }
        }
    }
}

void InstrumentSim::Impl::Violation(std::string text)
{
    spdlog::error("InstrumentSim: protocol violation: {}", text);
    // The mutex is not recursive, so callers must not hold it.
    std::lock_guard lock(mutex);
    violations.push_back(std::move(text));
}

// Uses up one reply of a pending fault and tells whether there was one. Call with the mutex held;
// `delay` is left unchanged when nothing is pending.
bool InstrumentSim::Impl::TakeFault(SimFault fault, nanoseconds* delay)
{
    auto it = faults.find(fault);
    if (it == faults.end()) {
        return false;
    }
    if (delay) {
        *delay = it->second.delay;
    }
    if (--it->second.replies <= 0) {
        faults.erase(it);
    }
    return true;
}

void InstrumentSim::Impl::Serve(const SimRequest& request)
{
    SimTransaction record{request.code, request.address, {}};
    const auto code = static_cast<SimCode>(request.code);
    const bool fifo = code == SimCode::read_fifo || code == SimCode::write_fifo;
    auto address_of = [&](std::size_t k) {
        // FIFO codes repeat one address, the others step by word: 12 bytes at 0x200 touch 0x200,
        // 0x204 and 0x208, or 0x200 three times.
        return fifo ? request.address : static_cast<uint32_t>(request.address + 4 * k);
    };
    std::vector<uint8_t> payload;
    if (code == SimCode::read || code == SimCode::read_fifo) {
        for (std::size_t k = 0; k < request.size / 4u; ++k) {
            record.words.push_back(registers.Read(address_of(k)));
        }
        payload = SimReadReply(record.words);
    } else {
        for (std::size_t k = 0; k < request.data.size(); ++k) {
            registers.Write(address_of(k), request.data[k]);
        }
        record.words = request.data;
        payload = SimAckReply(request.code, request.size);
    }
    const bool is_read = code == SimCode::read || code == SimCode::read_fifo;

    std::lock_guard lock(mutex);
    ++requests;
    // Output still queued means the host sent this request before it had the whole of an earlier
    // reply.
    overlapping += out.empty() ? 0 : 1;
    transactions.push_back(std::move(record));
    if (transactions.size() > kTransactionHistory) {
        transactions.pop_front();
    }
    served.notify_all();

    // The registers have already been accessed, so a write takes effect although its answer is
    // lost. Other pending faults are not used up by a dropped reply.
    if (TakeFault(SimFault::drop_reply)) {
        return;
    }
    // TakeFault stands last in the condition, so a write or a one-word read leaves the fault
    // pending for a longer read. A payload of 12 bytes becomes 8.
    if (is_read && payload.size() >= 8 && TakeFault(SimFault::short_reply)) {
        payload.resize(payload.size() - 4);
    }
    if (!is_read && TakeFault(SimFault::wrong_ack)) {
        payload[0] ^= 0x04;
    }
    // The reply starts once the request has crossed the line, plus any injected delay.
    nanoseconds delay{0};
    TakeFault(SimFault::late_reply, &delay);
    // The pty delivers a request at once, so its line time is added here: 12 bytes at 9600 baud
    // hold the reply back about 12.5 ms.
    Clock::time_point start = Clock::now() + byte_time * static_cast<long>(request_bytes) + delay;
    auto queue = [&](std::vector<uint8_t> bytes) {
        out.push_back(Chunk{std::move(bytes), 0, start, byte_time});
    };
    if (TakeFault(SimFault::garbage)) {
        queue({0x00, 0x55, 0xAA, 0xFF, 0x13, 0x37});
    }
    if (TakeFault(SimFault::channel_noise)) {
        queue(NoisePacket());
    }
    std::vector<uint8_t> line;
    const bool coalesced = TakeFault(SimFault::coalesced);
    // Noise goes before and after the reply within one chunk, so that an unpaced write can deliver
    // all three packets together.
    if (coalesced) {
        line = NoisePacket();
    }
    SimFramePacket(line, payload);
    if (coalesced) {
        const auto noise = NoisePacket();
        line.insert(line.end(), noise.begin(), noise.end());
    }
    if (TakeFault(SimFault::byte_by_byte)) {
        for (uint8_t b : line) {
            queue({b});
            // `queue` captures `start` by reference, so each byte gets its own later due time. At
            // 115200 baud the 200 microsecond gap wins; at 9600 the byte time does.
            start += std::max(byte_time, kByteByByteGap);
        }
    } else {
        queue(std::move(line));
    }
}

Clock::time_point InstrumentSim::Impl::Flush(bool& blocked)
{
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    while (!out.empty()) {
        Chunk& c = out.front();
        // Only the front chunk is looked at, which keeps the output in order: a late reply also
        // holds back what is queued behind it.
        if (now < c.start) {
            return c.start;
        }
        std::size_t due = c.bytes.size();
        if (c.byte_time.count() > 0) {
            // The first byte is due at `start` itself, hence the + 1. At 100 microseconds per
            // byte, 250 after the start, 2 + 1 = 3 bytes are due and the next one at 300.
            due = std::min<std::size_t>(due, static_cast<std::size_t>((now - c.start) / c.byte_time) + 1);
        }
        if (due > c.sent) {
            const ssize_t n = write(master, c.bytes.data() + c.sent, due - c.sent);
            if (n < 0) {
                if (errno == EAGAIN) {
                    blocked = true;
                } else {
                    spdlog::error("InstrumentSim: write failed: {}", std::strerror(errno));
                    out.clear();
                }
                return Clock::time_point::max();
            }
            c.sent += static_cast<std::size_t>(n);
            // A short write means the pty is full, so wait for room rather than for the clock.
            if (c.sent < due) {
                blocked = true;
                return Clock::time_point::max();
            }
        }
        if (c.sent < c.bytes.size()) {
            return c.start + c.byte_time * static_cast<long>(c.sent);
        }
        out.pop_front();
    }
    return Clock::time_point::max();
}

} // namespace kz
