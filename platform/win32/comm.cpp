// Serial ports of the zelCOM port driver, on the simulator's modem adapter: one socket
// per port in the run's root (serial_wire.h). A reader thread per open port takes the
// adapter's datagrams: line data into the input queue, the modem's lines into the
// modem status and comm events, control answers into their requests. Every request's
// state, and every write into what a caller handed an overlapped request, happens under
// the handle table's lock, so a request that CancelIo or completion has ended is never
// touched again.
// Freeing: a port goes with its last reference (objects.h); its destructor shuts the
// socket, joins the reader thread and then cancels what is still pending, so no
// datagram reaches a freed port.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/win32/hive.h"
#include "platform/win32/objects.h"
#include "platform/win32/serial_wire.h"

namespace sw = vornet::serial_wire;

namespace plat::win32 {

namespace {

// Status values kept in OVERLAPPED::Internal while a request runs and after it ends. 0 is success,
// and status_error turns the rest into Win32 error codes.
constexpr ULONG_PTR kStatusPending = 0x00000103;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusNotConnected = 0xC000009D;
constexpr size_t kInputQueue = 4096;        // the port driver's receive buffer
constexpr time_t kOpenLimitSeconds = 5;     // for the adapter's first datagram
// How long a request without an OVERLAPPED waits for the adapter's control answer before it is
// cancelled. Reads and waits without an OVERLAPPED wait without a limit.
constexpr DWORD kSyncControlLimitMs = 30000;

const char* const kPortsKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters";

enum class OpKind { Read, Wait, Control };

// A pending request, listed in its port's ops until finish_at ends it. buffer and mask point into
// the caller's memory and are written only under the table's lock while the request is listed.
// thread is the issuer, whose CancelIo may end it; want and got count the bytes asked for and
// delivered.
struct Op {
    OpKind kind;
    DWORD thread;
    LPOVERLAPPED ov;
    std::shared_ptr<Event> event;
    uint8_t* buffer = nullptr;  // read: the caller's buffer; control: its output
    DWORD want = 0;
    DWORD got = 0;
    LPDWORD mask = nullptr;  // wait: the caller's mask word
    uint32_t tag = 0;        // control: request number
};

// Statuses not listed here, from the adapter or elsewhere, become ERROR_GEN_FAILURE.
DWORD status_error(ULONG_PTR status)
{
    switch (status) {
    case 0: return ERROR_SUCCESS;
    case kStatusCancelled: return ERROR_OPERATION_ABORTED;
    case kStatusNotConnected: return ERROR_DEVICE_NOT_CONNECTED;
    case sw::kStatusInvalidRequest: return ERROR_INVALID_FUNCTION;
    case sw::kStatusInvalidParameter: return ERROR_INVALID_PARAMETER;
    case sw::kStatusBufferTooSmall: return ERROR_INSUFFICIENT_BUFFER;
    default: return ERROR_GEN_FAILURE;
    }
}

// Maps the adapter's line bits onto the MS_ bits GetCommModemStatus reports; any other line bits
// are dropped.
DWORD modem_status_of(uint32_t lines)
{
    return ((lines & sw::kCts) ? MS_CTS_ON : 0) | ((lines & sw::kDsr) ? MS_DSR_ON : 0) |
           ((lines & sw::kRi) ? MS_RING_ON : 0) | ((lines & sw::kDcd) ? MS_RLSD_ON : 0);
}

bool send_frame(int fd, uint32_t kind, uint32_t tag, uint32_t value, const void* payload, uint32_t length)
{
    // Header and payload go out as one datagram, and the sequenced-packet socket keeps its bounds,
    // so the reader sees exactly one frame. length must not exceed kMaxPayload, which comm_write
    // and comm_control see to.
    sw::Header h{sw::kMagic, kind, tag, value, length};
    uint8_t datagram[sizeof h + sw::kMaxPayload];
    std::memcpy(datagram, &h, sizeof h);
    if (length > 0) std::memcpy(datagram + sizeof h, payload, length);
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed adapter into an error return instead of SIGPIPE.
        // Only EINTR is retried; a short or failed send returns false.
        ssize_t n = ::send(fd, datagram, sizeof h + length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof h + length);
    }
}

}  // namespace

struct Comm : Object {
    explicit Comm(int fd) : Object(Kind::Comm), fd(fd)
    {
        // The port's settings until SetCommState replaces them. These calls only store and hand
        // them back; none sends them to the adapter.
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = 1200;
        dcb.fBinary = 1;
        dcb.ByteSize = 7;
        dcb.Parity = 2;
        dcb.StopBits = ONESTOPBIT;
    }
    ~Comm() override
    {
        ::shutdown(fd, SHUT_RDWR);
        // shutdown makes the reader's recv return, so the join ends. The join comes before taking
        // the table's lock because read_loop takes that lock on its way out.
        if (reader.joinable()) reader.join();
        std::lock_guard<std::mutex> l(table().lock);
        while (!ops.empty()) finish_at(0, kStatusCancelled);
        ::close(fd);
    }

    // All below under the table's lock. Ends the request made with ov; an OVERLAPPED
    // has at most one request pending.
    void finish(LPOVERLAPPED ov, ULONG_PTR status)
    {
        for (size_t i = 0; i < ops.size(); i++)
            if (ops[i].ov == ov) {
                finish_at(i, status);
                return;
            }
    }
    void finish_at(size_t i, ULONG_PTR status)
    {
        // Copied before the erase, which would leave a reference into ops dangling.
        Op op = ops[i];
        ops.erase(ops.begin() + static_cast<ptrdiff_t>(i));
        op.ov->InternalHigh = op.got;
        op.ov->Internal = status;
        if (op.event) op.event->signalled = true;
        // Wakes every thread waiting in outcome or GetOverlappedResult; each rechecks its own
        // OVERLAPPED's status.
        table().changed.notify_all();
    }

    // Moves waiting input into the pending reads, oldest first.
    void serve_reads()
    {
        // A read completes only when filled to its full count, so a read of 0 bytes completes at
        // once. The loop stops at the first read still short, so bytes go to reads in the order
        // they were made. With reads of 4 and 2 pending and 5 bytes queued, the first completes,
        // and the second holds 1 byte and stays pending. finish_at removes the entry, so i then
        // names the next one.
        for (size_t i = 0; i < ops.size();) {
            Op& op = ops[i];
            if (op.kind != OpKind::Read) {
                i++;
                continue;
            }
            while (op.got < op.want && !input.empty()) {
                op.buffer[op.got++] = input.front();
                input.pop_front();
            }
            if (op.got < op.want) return;
            finish_at(i, 0);
        }
    }

    void raise(DWORD events)
    {
        // Events outside the mask are dropped: with mask EV_RXCHAR | EV_CTS, EV_CTS | EV_DSR
        // raises EV_CTS only. A pending wait takes them all and ends. With none pending, they
        // gather in history for the next WaitCommEvent.
        events &= mask;
        if (events == 0) return;
        for (size_t i = 0; i < ops.size(); i++)
            if (ops[i].kind == OpKind::Wait) {
                *ops[i].mask = events;
                finish_at(i, 0);
                return;
            }
        history |= events;
    }

    void take(const sw::Header& h, const uint8_t* payload)
    {
        switch (h.kind) {
        case sw::kData:
            for (uint32_t i = 0; i < h.length; i++) {
                // Bytes past the queue's room are dropped, with the rest of this datagram, and
                // flagged as CE_RXOVER for ClearCommError.
                if (input.size() >= kInputQueue) {
                    errors |= CE_RXOVER;
                    break;
                }
                input.push_back(payload[i]);
            }
            serve_reads();
            // EV_RXCHAR is raised for any datagram carrying data, even when the queue dropped all
            // of it.
            if (h.length > 0) raise(EV_RXCHAR);
            break;
        case sw::kModemLines: {
            // changed holds each line that flipped. RING is raised only when RI goes from off to
            // on: lines CTS then CTS | RI raises EV_RING alone, and RI going off raises nothing.
            uint32_t changed = lines ^ h.value;
            bool ring = (h.value & sw::kRi) != 0 && (lines & sw::kRi) == 0;
            lines = h.value;
            raise(((changed & sw::kCts) ? EV_CTS : 0) | ((changed & sw::kDsr) ? EV_DSR : 0) |
                  ((changed & sw::kDcd) ? EV_RLSD : 0) | (ring ? EV_RING : 0));
            break;
        }
        case sw::kControlDone:
            for (size_t i = 0; i < ops.size(); i++)
                if (ops[i].kind == OpKind::Control && ops[i].tag == h.tag) {
                    Op& op = ops[i];
                    // An answer longer than the caller's output room is cut to it, and the
                    // adapter's status in value becomes the request's status. An answer whose tag
                    // matches no pending control, as after a cancel or timeout, is dropped.
                    op.got = std::min<DWORD>(op.want, h.length);
                    if (op.got > 0) std::memcpy(op.buffer, payload, op.got);
                    finish_at(i, h.value);
                    break;
                }
            break;
        default: break;  // not ours to answer: ignored
        }
    }

    void read_loop()
    {
        std::vector<uint8_t> datagram(sizeof(sw::Header) + sw::kMaxPayload);
        for (;;) {
            ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            // recv returns 0 when the adapter closes or the destructor shuts the socket, and an
            // error otherwise; either ends the loop.
            if (n <= 0) break;
            sw::Header h{};
            // Datagrams shorter than a header, with the wrong magic, or whose length field
            // disagrees with the bytes received are skipped. The payload is therefore never read
            // beyond what arrived.
            if (static_cast<size_t>(n) < sizeof h) continue;
            std::memcpy(&h, datagram.data(), sizeof h);
            if (h.magic != sw::kMagic || h.length != static_cast<size_t>(n) - sizeof h) continue;
            std::lock_guard<std::mutex> l(table().lock);
            take(h, datagram.data() + sizeof h);
        }
        std::lock_guard<std::mutex> l(table().lock);
        // ended stops new reads, waits and controls; everything still pending fails as not
        // connected.
        ended = true;
        while (!ops.empty()) finish_at(0, kStatusNotConnected);
    }

    int fd;
    std::thread reader;
    DCB dcb{};
    // EV_ bits chosen by SetCommMask; 0 makes WaitCommEvent refuse.
    DWORD mask = 0;
    DWORD history = 0;  // events seen while no wait was pending
    // The adapter's last reported line bits, first set from open_comm's first datagram.
    uint32_t lines = 0;
    // CE_ bits gathered since the last ClearCommError.
    DWORD errors = 0;
    std::deque<uint8_t> input;
    std::vector<Op> ops;
    // Numbers control requests so kControlDone answers can be matched; it starts at 1 and grows by
    // one per request.
    uint32_t next_tag = 1;
    bool ended = false;
};

bool comm_port_listed(const std::string& name)
{
    // A missing root, an empty name or an unreadable hive makes every name unlisted. Otherwise
    // each port subkey's two device names are compared with same_text.
    auto r = root();
    if (!r || name.empty()) return false;
    // The hive this process parsed last, when the file still holds it: a caller that opens
    // device after device (the management layer counting adapters) parses it once.
    const std::shared_ptr<const reg::Registry> hive = read_hive(*r, nullptr);
    if (!hive) return false;
    const std::string ports = canonical_key(*hive, kPortsKey);
    for (const auto& port : hive->subkeys(ports)) {
        std::string key = ports + "\\" + port;
        for (const char* value : {"DOSDeviceName", "ShadowDeviceName"})
            if (auto listed = hive->get_sz(key, value); listed && same_text(*listed, name)) return true;
    }
    return false;
}

HANDLE open_comm(const std::string& name)
{
    auto r = root();
    // A name with a slash or backslash is refused before find_in sees it, so only a plain name is
    // looked up in the run root.
    if (!r || name.find_first_of("\\/") != std::string::npos) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    auto path = find_in(*r, name);
    if (!path) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::string p = path->string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path needs room for the path and its terminating zero.
    if (p.size() >= sizeof a.sun_path) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    // The adapter answers with the modem's lines, or closes a port that is already open.
    timeval limit{kOpenLimitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t first[sizeof(sw::Header) + sw::kMaxPayload];
    ssize_t n;
    // SO_RCVTIMEO bounds this first recv; a timeout comes back as an error, not a datagram.
    do n = ::recv(fd, first, sizeof first, 0);
    while (n < 0 && errno == EINTR);
    sw::Header h{};
    if (n >= static_cast<ssize_t>(sizeof h)) std::memcpy(&h, first, sizeof h);
    if (n < static_cast<ssize_t>(sizeof h) || h.magic != sw::kMagic || h.kind != sw::kModemLines) {
        ::close(fd);
        // n of 0 means the adapter closed the socket, its sign of a port already open, so access
        // is denied. A timeout, an error or any other first datagram reports the port not ready.
        return fail(n == 0 ? ERROR_ACCESS_DENIED : ERROR_NOT_READY, INVALID_HANDLE_VALUE);
    }
    // A zero timeout means no limit, so the reader thread's recv blocks until a datagram arrives
    // or the socket is shut down.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    auto c = std::make_shared<Comm>(fd);
    // Set before the reader starts and before the port is in the handle table, so no lock is
    // needed yet.
    c->lines = h.value;
    Comm* raw = c.get();
    try {
        // The thread holds a raw pointer; the destructor joins it before the Comm is freed, so the
        // pointer outlives every use. If the thread cannot start, c is released on return, and its
        // destructor closes the socket, the reader not being joinable.
        c->reader = std::thread([raw] { raw->read_loop(); });
    } catch (const std::system_error&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
    SetLastError(ERROR_SUCCESS);
    return add(std::move(c));
}

namespace {

// Starts a request: the caller's event reset and its OVERLAPPED pending. A request
// without an OVERLAPPED runs on one of ours and is waited for here.
struct Start {
    OVERLAPPED local{};
    LPOVERLAPPED ov;
    std::shared_ptr<Event> event;
    bool ok = true;
    // Without a caller OVERLAPPED the request uses local, inside this Start on the caller's stack.
    // That path waits in outcome until the request has ended or been taken off the list, so the
    // request is gone before local is.
    explicit Start(LPOVERLAPPED given) : ov(given != nullptr ? given : &local)
    {
        if (given == nullptr) {
            event = std::make_shared<Event>(true, false);
        } else if (given->hEvent != nullptr) {
            event = lookup_as<Event>(given->hEvent, Kind::Event);
            // An hEvent that is not an event handle fails the request with ERROR_INVALID_HANDLE
            // before anything is queued.
            ok = event != nullptr;
        }
    }
};

// Under the lock: the result of a request that was just queued or has completed.
BOOL outcome(Comm& c, Start& s, bool sync, DWORD limit_ms, LPDWORD done,
             std::unique_lock<std::mutex>& l)
{
    if (sync) {
        // A request made without an OVERLAPPED blocks here. On timeout it is taken off the list as
        // cancelled, so a late answer finds no request and the call fails with
        // ERROR_OPERATION_ABORTED.
        auto pending = [&] { return s.ov->Internal == kStatusPending; };
        if (limit_ms == INFINITE) {
            table().changed.wait(l, [&] { return !pending(); });
        } else if (!table().changed.wait_for(l, std::chrono::milliseconds(limit_ms), [&] { return !pending(); })) {
            c.finish(s.ov, kStatusCancelled);
        }
    }
    // An overlapped request still pending reports ERROR_IO_PENDING. One that completed while being
    // queued, such as a read served from queued input, returns TRUE with its count at once.
    if (s.ov->Internal == kStatusPending) return fail(ERROR_IO_PENDING, FALSE);
    if (done != nullptr) *done = static_cast<DWORD>(s.ov->InternalHigh);
    if (s.ov->Internal != 0) return fail(status_error(s.ov->Internal), FALSE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

BOOL comm_read(const std::shared_ptr<Object>& port, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED given)
{
    auto& c = static_cast<Comm&>(*port);
    if (buffer == nullptr && count > 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
    Start s(given);
    if (!s.ok) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::unique_lock<std::mutex> l(table().lock);
    // Once the reader has ended, nothing new is queued.
    if (c.ended) return fail(ERROR_DEVICE_NOT_CONNECTED, FALSE);
    // The event is reset and the status set to pending under the lock, before the request is
    // listed, so no completion can slip in between.
    if (s.event) s.event->signalled = false;
    s.ov->Internal = kStatusPending;
    s.ov->InternalHigh = 0;
    Op op{OpKind::Read, GetCurrentThreadId(), s.ov, s.event, static_cast<uint8_t*>(buffer), count};
    c.ops.push_back(op);
    // Input already queued serves the new read at once and may complete it before outcome.
    c.serve_reads();
    return outcome(c, s, given == nullptr, INFINITE, done, l);
}

BOOL comm_write(const std::shared_ptr<Object>& port, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED given)
{
    auto& c = static_cast<Comm&>(*port);
    if (buffer == nullptr && count > 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
    Start s(given);
    if (!s.ok) return fail(ERROR_INVALID_HANDLE, FALSE);
    DWORD sent = 0;
    // Sent in frames of at most kMaxPayload bytes, stopping at the first failed send. Count = 2 *
    // kMaxPayload + 1 takes three frames, and if the last fails, done reports 2 * kMaxPayload.
    while (sent < count) {
        uint32_t piece = std::min<uint32_t>(count - sent, sw::kMaxPayload);
        if (!send_frame(c.fd, sw::kData, 0, 0, static_cast<const uint8_t*>(buffer) + sent, piece)) break;
        sent += piece;
    }
    // The socket takes the bytes at once: the request completes here.
    std::lock_guard<std::mutex> l(table().lock);
    // No request is listed for a write, so CancelIo never affects one. Its OVERLAPPED is still
    // filled and its event set, so GetOverlappedResult works on it as on the others.
    s.ov->InternalHigh = sent;
    s.ov->Internal = sent == count ? 0 : kStatusNotConnected;
    if (s.event) s.event->signalled = true;
    table().changed.notify_all();
    if (done != nullptr) *done = sent;
    if (sent != count) return fail(ERROR_DEVICE_NOT_CONNECTED, FALSE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL comm_control(const std::shared_ptr<Object>& port, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                  DWORD out_size, LPDWORD returned, LPOVERLAPPED given)
{
    auto& c = static_cast<Comm&>(*port);
    // The input must fit one datagram after the 4-byte output size that leads the request payload.
    if ((in == nullptr && in_size > 0) || (out == nullptr && out_size > 0) || in_size > sw::kMaxPayload - sizeof(uint32_t))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    Start s(given);
    if (!s.ok) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::unique_lock<std::mutex> l(table().lock);
    if (c.ended) return fail(ERROR_DEVICE_NOT_CONNECTED, FALSE);
    if (s.event) s.event->signalled = false;
    s.ov->Internal = kStatusPending;
    s.ov->InternalHigh = 0;
    Op op{OpKind::Control, GetCurrentThreadId(), s.ov, s.event, static_cast<uint8_t*>(out), out_size};
    // The tag is how the reader finds this request when its kControlDone answer comes back.
    op.tag = c.next_tag++;
    c.ops.push_back(op);
    // The answer can only be taken under the lock, after the request is listed.
    uint8_t request[sizeof(uint32_t) + sw::kMaxPayload];
    uint32_t out_limit = out_size;
    std::memcpy(request, &out_limit, sizeof out_limit);
    if (in_size > 0) std::memcpy(request + sizeof out_limit, in, in_size);
    // Sent while the lock is held, after the request is listed. If the send fails, the request is
    // ended at once and the caller gets ERROR_DEVICE_NOT_CONNECTED.
    if (!send_frame(c.fd, sw::kControl, op.tag, code, request, static_cast<uint32_t>(sizeof out_limit + in_size))) {
        c.finish(s.ov, kStatusNotConnected);
        return fail(ERROR_DEVICE_NOT_CONNECTED, FALSE);
    }
    return outcome(c, s, given == nullptr, kSyncControlLimitMs, returned, l);
}

}  // namespace plat::win32

using namespace plat::win32;

namespace {

// Null for any handle that is not an open Comm port, so each call below fails with
// ERROR_INVALID_HANDLE for it.
std::shared_ptr<Comm> comm_of(HANDLE h) { return lookup_as<Comm>(h, Kind::Comm); }

}  // namespace

BOOL GetCommState(HANDLE File, LPDCB Dcb)
{
    auto c = comm_of(File);
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (Dcb == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> l(table().lock);
    *Dcb = c->dcb;
    return TRUE;
}

BOOL SetCommState(HANDLE File, LPDCB Dcb)
{
    auto c = comm_of(File);
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    // Only rough ranges are checked. The block is stored whole, with DCBlength set to the real
    // size whatever the caller passed.
    if (Dcb == nullptr || Dcb->BaudRate == 0 || Dcb->ByteSize < 5 || Dcb->ByteSize > 8 || Dcb->Parity > 4 ||
        Dcb->StopBits > 2)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> l(table().lock);
    c->dcb = *Dcb;
    c->dcb.DCBlength = sizeof(DCB);
    return TRUE;
}

BOOL SetCommMask(HANDLE File, DWORD EventMask)
{
    auto c = comm_of(File);
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> l(table().lock);
    // A new mask also drops events gathered under the old one.
    c->mask = EventMask;
    c->history = 0;
    // A pending wait ends with no event.
    for (size_t i = 0; i < c->ops.size(); i++)
        if (c->ops[i].kind == OpKind::Wait) {
            *c->ops[i].mask = 0;
            c->finish_at(i, 0);
            break;
        }
    return TRUE;
}

BOOL GetCommMask(HANDLE File, LPDWORD EventMask)
{
    auto c = comm_of(File);
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (EventMask == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> l(table().lock);
    *EventMask = c->mask;
    return TRUE;
}

BOOL WaitCommEvent(HANDLE File, LPDWORD EventMask, LPOVERLAPPED Overlapped)
{
    auto c = comm_of(File);
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (EventMask == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    Start s(Overlapped);
    if (!s.ok) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::unique_lock<std::mutex> l(table().lock);
    if (c->ended) return fail(ERROR_DEVICE_NOT_CONNECTED, FALSE);
    // With a mask of 0 no event could ever end the wait.
    if (c->mask == 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
    for (auto& op : c->ops)
        if (op.kind == OpKind::Wait) return fail(ERROR_INVALID_PARAMETER, FALSE);  // one wait at a time
    if (s.event) s.event->signalled = false;
    s.ov->Internal = kStatusPending;
    s.ov->InternalHigh = 0;
    Op op{OpKind::Wait, GetCurrentThreadId(), s.ov, s.event};
    // The mask word is written later, by the reader thread under the lock, so for an overlapped
    // wait it must stay valid until the wait ends.
    op.mask = EventMask;
    c->ops.push_back(op);
    // Events seen while no wait was pending end this wait at once. They are cleared, so each is
    // reported only once.
    if (DWORD seen = c->history & c->mask) {
        c->history = 0;
        *EventMask = seen;
        c->finish(s.ov, 0);
    }
    return outcome(*c, s, Overlapped == nullptr, INFINITE, nullptr, l);
}

BOOL GetCommModemStatus(HANDLE File, LPDWORD ModemStat)
{
    auto c = comm_of(File);
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (ModemStat == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> l(table().lock);
    *ModemStat = modem_status_of(c->lines);
    return TRUE;
}

BOOL ClearCommError(HANDLE File, LPDWORD Errors, LPCOMSTAT Stat)
{
    auto c = comm_of(File);
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> l(table().lock);
    if (Errors != nullptr) *Errors = c->errors;
    // Errors are read and cleared in one step under the lock, so an overrun flagged by the reader
    // is reported once.
    c->errors = 0;
    if (Stat != nullptr) *Stat = {0, static_cast<DWORD>(c->input.size()), 0};
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE File, LPOVERLAPPED Overlapped, LPDWORD Transferred, BOOL Wait)
{
    // The handle only has to be valid; the status comes from the OVERLAPPED itself, which
    // finish_at or comm_write fill under the lock.
    if (!lookup(File)) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (Overlapped == nullptr || Transferred == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::unique_lock<std::mutex> l(table().lock);
    if (Overlapped->Internal == kStatusPending) {
        if (!Wait) return fail(ERROR_IO_INCOMPLETE, FALSE);
        // Wakes on each notify from finish_at or comm_write and rechecks this OVERLAPPED only.
        table().changed.wait(l, [&] { return Overlapped->Internal != kStatusPending; });
    }
    *Transferred = static_cast<DWORD>(Overlapped->InternalHigh);
    if (Overlapped->Internal != 0) return fail(status_error(Overlapped->Internal), FALSE);
    return TRUE;
}

BOOL CancelIo(HANDLE File)
{
    auto o = lookup(File);
    if (!o) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (o->kind != Kind::Comm) return TRUE;  // nothing else runs overlapped
    auto& c = static_cast<Comm&>(*o);
    DWORD me = GetCurrentThreadId();
    std::lock_guard<std::mutex> l(table().lock);
    // Only requests made by the calling thread are cancelled; those of other threads on the same
    // port stay pending. finish_at removes the entry, so i advances only when one is skipped.
    for (size_t i = 0; i < c.ops.size();)
        if (c.ops[i].thread == me) c.finish_at(i, kStatusCancelled);
        else i++;
    return TRUE;
}
