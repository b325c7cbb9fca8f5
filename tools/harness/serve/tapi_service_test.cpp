// TAPI 2 from another process: the TAPI32 library, loaded by name as the applet loads
// it, reaches the adapter's TAPI provider through the simulator's telephony service.
// The applet's scan opens every line (the driver then holds each link for TAPI, so a
// serial port of the same link cannot open), reads each line's name, closes and shuts
// down; the links are free again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/nt/win32.h"
#include "platform/tapi32/tapi.h"
#include "platform/win32/wire.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/serve/device_server.h"
#include "tools/harness/serve/served_board.h"
#include "tools/harness/serve/telephony.h"
#include "tools/harness/main_job/main_job.h"

namespace fs = std::filesystem;

namespace {

constexpr plat::nt::HANDLE kNoFile = -1;  // the serial client's failed open

// Gives each test its own root. A fresh directory made by mkdtemp is published in VORNET_ROOT, and
// VORNET_LIBRARY_PATH is set to TAPI32_DIR so that LoadLibraryA finds the library. The destructor
// unsets only VORNET_ROOT, and it removes the directory while ignoring errors through the
// error_code.
struct Root {
    fs::path dir;
    Root()
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char t[] = "/tmp/vornet-tapi-XXXXXX";
        dir = mkdtemp(t);
        setenv("VORNET_ROOT", dir.c_str(), 1);
        setenv("VORNET_LIBRARY_PATH", TAPI32_DIR, 1);
    }
    ~Root()
    {
        unsetenv("VORNET_ROOT");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The library's entries, taken as the applet takes them.
struct Tapi {
    // lib is declared first, so it is loaded before the entry members below are initialised in
    // declaration order and look up their names.
    HMODULE lib = LoadLibraryA("TAPI32.DLL");
    template <class T>
    T entry(const char* name)
    {
        // If the library did not load, every entry is null. The cast through void* turns
        // GetProcAddress's result into the typed function pointer.
        return lib != nullptr ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(lib, name))) : nullptr;
    }
    LINEINITIALIZEEXA_PROC initialize = entry<LINEINITIALIZEEXA_PROC>("lineInitializeExA");
    LINENEGOTIATEAPIVERSION_PROC negotiate = entry<LINENEGOTIATEAPIVERSION_PROC>("lineNegotiateAPIVersion");
    LINEOPENA_PROC open = entry<LINEOPENA_PROC>("lineOpenA");
    LINEGETDEVCAPSA_PROC caps = entry<LINEGETDEVCAPSA_PROC>("lineGetDevCapsA");
    LINECLOSE_PROC close = entry<LINECLOSE_PROC>("lineClose");
    LINESHUTDOWN_PROC shutdown = entry<LINESHUTDOWN_PROC>("lineShutdown");
    ~Tapi()
    {
        if (lib != nullptr) FreeLibrary(lib);
    }
    // Tests assert whole() before calling any entry, since a name that is not found leaves a null
    // pointer.
    bool whole() const { return initialize && negotiate && open && caps && close && shutdown; }

    // lineInitializeExA as the applet's sheet calls it.
    LONG init(HLINEAPP* app, DWORD* count, LINEINITIALIZEEXPARAMS* params)
    {
        // TAPI_CURRENT_VERSION is offered and, on success, expected back unchanged. A 24-byte
        // dwTotalSize is accepted where the refusals test shows 16 is too small, and
        // LINEINITIALIZEEXOPTION_USEEVENT asks for the event handle that the first test expects to
        // be non-null.
        DWORD version = TAPI_CURRENT_VERSION;
        *params = {};
        params->dwTotalSize = 24;
        params->dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
        LONG e = initialize(app, nullptr, nullptr, "Quorlane Systems", count, &version, params);
        if (e == 0) {
            EXPECT_EQ(version, TAPI_CURRENT_VERSION);
        }
        return e;
    }
};

// Returns the line name, or an empty string when the name is absent or would run past dwUsedSize.
// The fixed part is copied out first, so caps must hold at least sizeof(LINEDEVCAPS) bytes;
// strnlen stops at the terminator or at dwLineNameSize, whichever comes first.
std::string line_name(const std::vector<uint8_t>& caps)
{
    LINEDEVCAPS c;
    std::memcpy(&c, caps.data(), sizeof c);
    // Example: an offset of 240 with a size of 7 needs dwUsedSize of at least 247, while a name at
    // 4000 in a 263-byte structure is treated as absent.
    if (c.dwLineNameSize == 0 || c.dwLineNameOffset + c.dwLineNameSize > c.dwUsedSize) return {};
    const char* s = reinterpret_cast<const char*>(caps.data() + c.dwLineNameOffset);
    return std::string(s, strnlen(s, c.dwLineNameSize));
}

// Each test gets a started board with its far ends attached and a DeviceServer on its own root.
// Its serial client opens COM ports for the checks on link ownership.
class TapiServiceTest : public rig::BoardTest<> {
public:
    Root root;
    std::unique_ptr<rig::DeviceServer> server;
    plat::nt::Win32Client serial;

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(load(&error)) << error;
        parameter("AsyncPorts_0", 2);
        parameter("AsyncPortNumbersStartAt", 3);
        firmware();
        r.attach_far_ends(fit(), 1);
        ASSERT_NE(start(), nullptr);
        r.host.run_for(plat::ms(14000));  // the modem processors are up: serial ports open
        // The server is created only after the ports are up, and on root.dir, so the tapi socket
        // lives in the test's root.
        server = std::make_unique<rig::DeviceServer>(r, root.dir);
    }
    void TearDown() override
    {
        // The server goes first, so its sockets and applications end before finish() winds the
        // board down.
        server.reset();
        finish();
    }

    // The client runs on a thread of its own; this thread serves, as the simulator's
    // does, and runs `between` (on the simulator's side) whenever the client asks.
    std::atomic<bool> ask{false};
    void with_client(const std::function<void()>& client, const std::function<void()>& between = {})
    {
        // on_client runs the client on its own thread while this thread keeps serving. The
        // callback is polled between rounds; it runs between only once the client has set ask,
        // then clears ask to release the client.
        rig::on_client(r, *server, client, rig::Pace{0}, [&] {
            if (!ask) return;
            if (between) between();
            ask = false;
        });
        // One more round after the client returns deals with whatever it left behind, such as
        // closed connections.
        server->service();
    }
    // From the client's thread: has `between` run and waits for it.
    void run_between()
    {
        // The client spins on ask until the serving thread has run between and cleared it, so
        // between always sees the client stopped at a known point.
        ask = true;
        while (ask) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ULONG lines_in_use() const
    {
        ULONG n = 0;
        // There is one TAPI line device per link, and the first test expects the library's device
        // count to equal this sum.
        for (const rig::LineView& l : rig::view_driver(na).lines) n += ULONG(l.links.size());
        return n;
    }
};

TEST_F(TapiServiceTest, TheScanOpensEveryLineAndASerialOpenOfTheLinkWaitsForTheClose)
{
    // lines is counted before the client starts, while no line is open yet.
    const ULONG lines = lines_in_use();
    ASSERT_GT(lines, 0u);
    plat::nt::HANDLE com = kNoFile;
    NTSTATUS refused = 0;
    std::vector<std::string> names;
    ULONG owned_by_tapi = 0;

    with_client(
        [&] {
            Tapi tapi;
            ASSERT_TRUE(tapi.whole());
            HLINEAPP app = 0;
            DWORD count = 0;
            LINEINITIALIZEEXPARAMS params;
            ASSERT_EQ(tapi.init(&app, &count, &params), 0);
            // The event handle requested with LINEINITIALIZEEXOPTION_USEEVENT must come back.
            EXPECT_NE(params.Handles.hEvent, nullptr);
            ASSERT_EQ(count, lines) << "one line device per link in use";
            std::vector<HLINE> kept;
            // Each device is negotiated, opened without call privileges and read. The lines stay
            // open until between has checked who owns the links.
            for (DWORD i = 0; i < count; i++) {
                DWORD version = 0;
                LINEEXTENSIONID ext;
                ASSERT_EQ(tapi.negotiate(app, i, 0, TAPI_CURRENT_VERSION, &version, &ext), 0);
                EXPECT_EQ(version, TAPI_CURRENT_VERSION);
                HLINE line = 0;
                ASSERT_EQ(tapi.open(app, i, &line, version, 0, 0, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_UNKNOWN, nullptr),
                          0)
                    << "device " << i;
                // dwTotalSize tells the library how much room the 4032-byte buffer offers.
                std::vector<uint8_t> caps(4032, 0);
                reinterpret_cast<LINEDEVCAPS*>(caps.data())->dwTotalSize = 4032;
                ASSERT_EQ(tapi.caps(app, i, version, 0, reinterpret_cast<LINEDEVCAPS*>(caps.data())), 0);
                names.push_back(line_name(caps));
                kept.push_back(line);
            }
            run_between();  // every line is open: a serial port tries its link
            for (HLINE line : kept) EXPECT_EQ(tapi.close(line), 0);
            // kept is not empty, because count equals lines and lines was asserted to be above
            // zero. A second close of the same handle must fail.
            EXPECT_EQ(tapi.close(kept[0]), LONG(LINEERR_INVALLINEHANDLE)) << "closed already";
            EXPECT_EQ(tapi.shutdown(app), 0);
            // After the first shutdown the application handle is gone, so a second one is refused.
            EXPECT_EQ(tapi.shutdown(app), LONG(LINEERR_INVALAPPHANDLE));
        },
        [&] {
            // This runs once on the serving thread while every line is open. It counts the links
            // owned by telephony, tries COM3 and keeps the refusal's status for the checks below.
            owned_by_tapi += rig::view_driver(na).links_owned_by(rig::LinkOwner::Telephony);
            com = serial.CreateFile("\\\\.\\COM3");
            refused = serial.last_status();
        });

    EXPECT_EQ(owned_by_tapi, lines) << "each open takes its link for TAPI";
    EXPECT_EQ(com, kNoFile) << "the serial port's link is TAPI's while the line is open";
    // STATUS_ALREADY_COMMITTED is what the serial open reports while TAPI holds its link.
    EXPECT_EQ(refused, NTSTATUS(STATUS_ALREADY_COMMITTED));
    ASSERT_EQ(names.size(), lines);
    // rfind at position 0 is a prefix test: the name must start with RIROVE.
    EXPECT_EQ(names[0].rfind("RIROVE", 0), 0u) << names[0];
    const rig::DriverView after = rig::view_driver(na);
    EXPECT_EQ(after.open_lines, 0u);
    for (const rig::LineView& l : after.lines)
        for (const rig::LinkView& k : l.links) EXPECT_EQ(k.owner, rig::LinkOwner::None) << l.line << "/" << k.index;

    // With every line closed and TAPI shut down, the same serial open now succeeds and its handle
    // is closed again.
    com = serial.CreateFile("\\\\.\\COM3");
    EXPECT_NE(com, kNoFile) << std::hex << serial.last_status();
    if (com != kNoFile) {
        EXPECT_TRUE(serial.CloseHandle(com));
    }
}

// A serial port holding its link keeps TAPI off that line; the other lines open; two
// applications share an open line, which the provider sees opened once.
TEST_F(TapiServiceTest, ALineHeldByASerialPortIsAllocatedAndTwoApplicationsShareALine)
{
    // COM3 is opened before any application, so its link belongs to the serial port from the
    // start.
    plat::nt::HANDLE com = serial.CreateFile("\\\\.\\COM3");
    ASSERT_NE(com, kNoFile) << std::hex << serial.last_status();
    ULONG serial_device = 0xFFFFFFFF;  // the TAPI device of the port's link
    for (const rig::LinkView& k : rig::view_line(na, 0).links)
        if (k.owner == rig::LinkOwner::AsyncPort) serial_device = k.index;
    ASSERT_NE(serial_device, 0xFFFFFFFFu);
    ULONG opens_while_two = 0;

    with_client(
        [&] {
            Tapi tapi;
            ASSERT_TRUE(tapi.whole());
            HLINEAPP one = 0, two = 0;
            DWORD count = 0;
            LINEINITIALIZEEXPARAMS params;
            ASSERT_EQ(tapi.init(&one, &count, &params), 0);
            // Both applications live in one process; the second initialisation reuses count and
            // params.
            ASSERT_EQ(tapi.init(&two, &count, &params), 0);
            HLINE line = 0;
            EXPECT_EQ(tapi.open(one, serial_device, &line, TAPI_CURRENT_VERSION, 0, 0, LINECALLPRIVILEGE_NONE,
                                LINEMEDIAMODE_UNKNOWN, nullptr),
                      LONG(LINEERR_ALLOCATED));
            // other is any device besides the serial one: 1 when the serial device is 0, else 0.
            const DWORD other = serial_device == 0 ? 1 : 0;
            HLINE l1 = 0, l2 = 0;
            ASSERT_EQ(tapi.open(one, other, &l1, TAPI_CURRENT_VERSION, 0, 0, LINECALLPRIVILEGE_NONE,
                                LINEMEDIAMODE_UNKNOWN, nullptr),
                      0);
            ASSERT_EQ(tapi.open(two, other, &l2, TAPI_CURRENT_VERSION, 0, 0, LINECALLPRIVILEGE_NONE,
                                LINEMEDIAMODE_UNKNOWN, nullptr),
                      0);
            // Each application gets its own line handle even though they share one provider line.
            EXPECT_NE(l1, l2);
            run_between();
            EXPECT_EQ(tapi.close(l1), 0);
            run_between();
            // The second application leaves without closing: its shutdown closes the line.
            EXPECT_EQ(tapi.shutdown(two), 0);
            EXPECT_EQ(tapi.shutdown(one), 0);
        },
        [&] {
            if (opens_while_two == 0) {
                // The first between stores open_lines plus 100, so that 0 still means between has
                // not run and one provider open gives 101. The second between, after the first
                // application's close, expects the line to be open still, once.
                opens_while_two = rig::view_driver(na).open_lines + 100;
            } else {
                EXPECT_EQ(rig::view_driver(na).open_lines, 1u) << "open while the second application holds it";
            }
        });
    EXPECT_EQ(opens_while_two, 101u) << "one provider open for two applications";
    EXPECT_EQ(rig::view_driver(na).open_lines, 0u);
    // The two shutdowns end both connections, leaving no application on the service.
    EXPECT_EQ(server->tapi().applications(), 0u);
    EXPECT_TRUE(serial.CloseHandle(com));
}

// What an application gives wrong is refused before anything reaches the provider.
TEST_F(TapiServiceTest, RefusalsOfBadHandlesDevicesVersionsAndSizes)
{
    with_client([&] {
        Tapi tapi;
        ASSERT_TRUE(tapi.whole());
        HLINEAPP app = 0;
        DWORD count = 0, version = 0x00010004;
        // params is built by hand rather than through init, so each refusal can vary one field.
        LINEINITIALIZEEXPARAMS params{};
        params.dwTotalSize = 24;
        params.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
        // An API version of 0x00010004 is refused at initialisation even with a correct structure.
        // After that, a 16-byte structure is too small, and no structure at all is an invalid
        // pointer.
        EXPECT_EQ(tapi.initialize(&app, nullptr, nullptr, "x", &count, &version, &params),
                  LONG(LINEERR_INCOMPATIBLEAPIVERSION));
        params.dwTotalSize = 16;
        version = TAPI_CURRENT_VERSION;
        EXPECT_EQ(tapi.initialize(&app, nullptr, nullptr, "x", &count, &version, &params),
                  LONG(LINEERR_STRUCTURETOOSMALL));
        EXPECT_EQ(tapi.initialize(&app, nullptr, nullptr, "x", &count, &version, nullptr), LONG(LINEERR_INVALPOINTER))
            << "a hidden window wants a callback";
        // A correct initialisation follows, for the checks below.
        ASSERT_EQ(tapi.init(&app, &count, &params), 0);

        DWORD v = 0;
        LINEEXTENSIONID ext;
        // app + 1 is not a handle the library gave out, and count is one past the last device ID.
        EXPECT_EQ(tapi.negotiate(app + 1, 0, 0, TAPI_CURRENT_VERSION, &v, &ext), LONG(LINEERR_INVALAPPHANDLE));
        EXPECT_EQ(tapi.negotiate(app, count, 0, TAPI_CURRENT_VERSION, &v, &ext), LONG(LINEERR_BADDEVICEID));
        // Version ranges the library cannot meet are refused. A range that includes
        // TAPI_CURRENT_VERSION negotiates to it.
        EXPECT_EQ(tapi.negotiate(app, 0, 0, 0x00010000, &v, &ext), LONG(LINEERR_INCOMPATIBLEAPIVERSION));
        EXPECT_EQ(tapi.negotiate(app, 0, 0x00030000, 0x00040000, &v, &ext), LONG(LINEERR_INCOMPATIBLEAPIVERSION));
        EXPECT_EQ(tapi.negotiate(app, 0, 0, 0x00030000, &v, &ext), 0);
        EXPECT_EQ(v, TAPI_CURRENT_VERSION) << "the highest both know";

        HLINE line = 0;
        // open varies one argument per check. Elsewhere a device of 0, TAPI_CURRENT_VERSION, an
        // extension version of 0, privileges of 1 and a media mode of 2 open a line.
        auto open = [&](DWORD device, DWORD api, DWORD ext_version, DWORD privileges, DWORD media) {
            return tapi.open(app, device, &line, api, ext_version, 0, privileges, media, nullptr);
        };
        // count and 0xFFFFFFFF both lie past the last device.
        EXPECT_EQ(open(count, TAPI_CURRENT_VERSION, 0, 1, 2), LONG(LINEERR_BADDEVICEID)) << "no such line";
        EXPECT_EQ(open(0xFFFFFFFF, TAPI_CURRENT_VERSION, 0, 1, 2), LONG(LINEERR_BADDEVICEID));
        EXPECT_EQ(open(0, 0x00030000, 0, 1, 2), LONG(LINEERR_INCOMPATIBLEAPIVERSION));
        EXPECT_EQ(open(0, TAPI_CURRENT_VERSION, 1, 1, 2), LONG(LINEERR_INCOMPATIBLEEXTVERSION));
        // A privileges value of 8 is refused, and so are owner privileges with a media mode of 0.
        EXPECT_EQ(open(0, TAPI_CURRENT_VERSION, 0, 8, 2), LONG(LINEERR_INVALPRIVSELECT));
        EXPECT_EQ(open(0, TAPI_CURRENT_VERSION, 0, LINECALLPRIVILEGE_OWNER, 0), LONG(LINEERR_INVALMEDIAMODE));
        // 0x1234 was never returned by an open.
        EXPECT_EQ(tapi.close(0x1234), LONG(LINEERR_INVALLINEHANDLE));

        // Capabilities: a structure shorter than the fixed part of the version is
        // refused; one without room for the name says how much it needs.
        std::vector<uint8_t> caps(4032, 0);
        auto* c = reinterpret_cast<LINEDEVCAPS*>(caps.data());
        // A structure four bytes short of the fixed part is refused. One of exactly the fixed part
        // is accepted with no name; its dwNeededSize exceeds it to report the room the name needs.
        c->dwTotalSize = sizeof(LINEDEVCAPS) - 4;
        EXPECT_EQ(tapi.caps(app, 0, TAPI_CURRENT_VERSION, 0, c), LONG(LINEERR_STRUCTURETOOSMALL));
        c->dwTotalSize = sizeof(LINEDEVCAPS);
        ASSERT_EQ(tapi.caps(app, 0, TAPI_CURRENT_VERSION, 0, c), 0);
        EXPECT_EQ(c->dwTotalSize, sizeof(LINEDEVCAPS));
        EXPECT_GT(c->dwNeededSize, sizeof(LINEDEVCAPS));
        EXPECT_LE(c->dwUsedSize, sizeof(LINEDEVCAPS));
        EXPECT_EQ(c->dwLineNameSize, 0u) << "no name where there is no room";
        // TAPI 2.0's fields come between the fixed part a TAPI 1.4 application knows
        // and the variable part, which moves behind them.
        std::vector<uint8_t> old_caps(4032, 0);
        auto* o = reinterpret_cast<LINEDEVCAPS*>(old_caps.data());
        o->dwTotalSize = 4032;
        // The same device is read with API version 0x00010004 into a second buffer, for
        // comparison.
        ASSERT_EQ(tapi.caps(app, 0, 0x00010004, 0, o), 0);
        std::fill(caps.begin(), caps.end(), 0);
        c->dwTotalSize = 4032;
        ASSERT_EQ(tapi.caps(app, 0, TAPI_CURRENT_VERSION, 0, c), 0);
        EXPECT_EQ(line_name(caps).rfind("RIROVE", 0), 0u);
        EXPECT_EQ(line_name(old_caps), line_name(caps));
        // moved is the size of the fields from dwLineFeatures to the end of the fixed part.
        // Because the older version's structure ends where dwLineFeatures starts, the current
        // version's name offset, needed size and used size each exceed the older ones by exactly
        // moved.
        const DWORD moved = sizeof(LINEDEVCAPS) - offsetof(LINEDEVCAPS, dwLineFeatures);
        EXPECT_GE(o->dwLineNameOffset, offsetof(LINEDEVCAPS, dwLineFeatures));
        EXPECT_EQ(c->dwLineNameOffset, o->dwLineNameOffset + moved);
        EXPECT_EQ(c->dwNeededSize, o->dwNeededSize + moved);
        EXPECT_EQ(c->dwUsedSize, o->dwUsedSize + moved);
        // A device past the last is refused for capabilities too.
        EXPECT_EQ(tapi.caps(app, count, TAPI_CURRENT_VERSION, 0, c), LONG(LINEERR_BADDEVICEID));
        EXPECT_EQ(tapi.shutdown(app), 0);
    });
}

// The service checks what arrives on its socket: requests out of order, malformed or
// naming what does not exist are refused and the connection serves on; a connection
// that ends with a line open has the line closed for it.
TEST_F(TapiServiceTest, TheServiceRefusesMalformedRequestsAndClosesWhatAGoneApplicationLeftOpen)
{
    namespace wire = vornet::wire;
    ULONG opened_then = 0;
    with_client(
        [&] {
            // This is a raw SOCK_SEQPACKET client on the service's socket, so each send is one
            // request datagram and each recv is one reply.
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::string path = (root.dir / wire::kTapiSocket).string();
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            // ask sends one datagram and waits for the reply, checking that its length is the
            // header plus the header's information count. It returns 0xDEAD for a reply shorter
            // than a header, a value none of the checks expects.
            auto ask = [&](const std::vector<uint8_t>& datagram, std::vector<uint8_t>* data = nullptr) {
                ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
                std::vector<uint8_t> r(sizeof(wire::ReplyHeader) + wire::kMaxTransfer);
                ssize_t n = ::recv(fd, r.data(), r.size(), 0);
                wire::ReplyHeader h{};
                EXPECT_GE(n, ssize_t(sizeof h));
                if (n < ssize_t(sizeof h)) return uint32_t(0xDEAD);
                std::memcpy(&h, r.data(), sizeof h);
                EXPECT_EQ(size_t(n), sizeof h + h.information);
                if (data != nullptr) data->assign(r.begin() + sizeof h, r.begin() + n);
                return uint32_t(h.status);
            };
            auto request = [&](uint32_t kind, uint32_t code, uint32_t out_length) {
                // The header declares no input and out_length bytes of output, and out_length zero
                // bytes follow it in the datagram; that is the shape the service accepts. Example:
                // request(kTapiOpen, 0, 4) is a header plus 4 bytes.
                wire::RequestHeader q{wire::kRequestMagic, kind, code, 0, out_length};
                std::vector<uint8_t> d(sizeof q + out_length, 0);
                std::memcpy(d.data(), &q, sizeof q);
                return d;
            };
            // An Open sent before Initialize is out of order.
            EXPECT_EQ(ask(request(wire::kTapiOpen, 0, 4)), LINEERR_INVALPARAM) << "before the initialisation";
            EXPECT_EQ(ask({1, 2, 3}), LINEERR_INVALPARAM) << "shorter than a header";
            auto bad_magic = request(wire::kTapiInitialize, 0, 4);
            // Flipping the first byte spoils the magic, which is the header's first field.
            bad_magic[0] ^= 0xFF;
            EXPECT_EQ(ask(bad_magic), LINEERR_INVALPARAM);
            auto lying = request(wire::kTapiInitialize, 0, 4);
            // Three extra bytes make the datagram longer than its header declares.
            lying.resize(lying.size() + 3);
            EXPECT_EQ(ask(lying), LINEERR_INVALPARAM) << "a length that is not the datagram's";
            std::vector<uint8_t> count;
            // The initialisation's reply carries the device count in 4 bytes.
            ASSERT_EQ(ask(request(wire::kTapiInitialize, 0, 4), &count), 0u);
            ASSERT_EQ(count.size(), 4u);
            uint32_t devices = 0;
            std::memcpy(&devices, count.data(), 4);
            EXPECT_EQ(ask(request(wire::kTapiInitialize, 0, 4)), LINEERR_INVALPARAM) << "initialised once";
            // devices is one past the last device ID.
            EXPECT_EQ(ask(request(wire::kTapiOpen, devices, 4)), LINEERR_BADDEVICEID);
            EXPECT_EQ(ask(request(wire::kTapiDevCaps, devices, 400)), LINEERR_BADDEVICEID);
            // 100 bytes are fewer than the service's capabilities structure needs; 300 bytes are
            // enough and come back as exactly 300.
            EXPECT_EQ(ask(request(wire::kTapiDevCaps, 0, 100)), LINEERR_STRUCTURETOOSMALL);
            // 77 is not a line handle this connection holds, and 0x2FF is not a request kind the
            // service knows.
            EXPECT_EQ(ask(request(wire::kTapiClose, 77, 0)), LINEERR_INVALLINEHANDLE);
            EXPECT_EQ(ask(request(0x2FF, 0, 0)), LINEERR_OPERATIONUNAVAIL);
            std::vector<uint8_t> caps;
            ASSERT_EQ(ask(request(wire::kTapiDevCaps, 0, 300), &caps), 0u);
            EXPECT_EQ(caps.size(), 300u);
            ASSERT_EQ(ask(request(wire::kTapiOpen, 0, 4)), 0u);
            run_between();
            ::close(fd);  // gone without closing its line
        },
        [&] { opened_then = rig::view_driver(na).open_lines; });
    EXPECT_EQ(opened_then, 1u);
    EXPECT_EQ(rig::view_driver(na).open_lines, 0u) << "the line the application left open";
    EXPECT_EQ(rig::view_line(na, 0).links.at(0).owner, rig::LinkOwner::None);
    EXPECT_EQ(server->tapi().applications(), 0u);
}

// Applications of other processes that vanish, one after opening the line another
// application's call is on, one in the middle of a request: each takes only its own
// open with it; the provider's line stays open and the call stays up for its owner.
TEST_F(TapiServiceTest, ApplicationsThatVanishLeaveAnotherApplicationsCallAndLineAlone)
{
    namespace wire = vornet::wire;
    // The test's own Telephony is handed to the server, so an in-process application shares lines
    // with the served ones.
    auto telephony = std::make_unique<rig::Telephony>(r.host.ndis());
    server.reset();  // its sockets go before the new server's are made
    server = std::make_unique<rig::DeviceServer>(r, root.dir, telephony.get());
    // Stop is declared after telephony, so it is destroyed first and removes the server, which
    // uses telephony, while telephony still exists.
    struct Stop {
        std::unique_ptr<rig::DeviceServer>& server;
        ~Stop() { server.reset(); }
    } stop{server};
    constexpr ULONG kDevice = 4;
    rig::TapiApplication owner(*telephony);
    ASSERT_EQ(owner.initialize(0), NDIS_STATUS_SUCCESS);
    HDRV_LINE line = 0;
    ASSERT_EQ(owner.open(kDevice, 0xA1, &line), NDIS_STATUS_SUCCESS);
    HDRV_CALL call = 0;
    // 0xCA11 is the htCall the owner passes, and the events of this call carry it back.
    ASSERT_EQ(owner.make_call(line, 0xCA11, "5552000", nullptr, &call), NDIS_STATUS_SUCCESS);
    // last_state scans every event the owner has received and returns param1 of this call's latest
    // call state, or 0 if there is none.
    auto last_state = [&] {
        ULONG s = 0;
        for (const plat::ndis::TapiEvent& e : owner.events())
            if (e.msg == LINE_CALLSTATE && e.htCall == 0xCA11) s = e.param1;
        return s;
    };
    // The call must reach the connected state within 3000 ms of virtual time, before the served
    // applications arrive.
    ASSERT_TRUE(rig::run_until(r.host, [&] { return last_state() == LINECALLSTATE_CONNECTED; }, plat::ms(3000)));

    auto connect = [&] {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (root.dir / wire::kTapiSocket).string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };
    // request sends without waiting for a reply. ask sends and returns the reply's status, or
    // 0xDEAD when the reply is shorter than a header.
    auto request = [&](int fd, uint32_t kind, uint32_t code) {
        wire::RequestHeader q{wire::kRequestMagic, kind, code, 0, 4};
        std::vector<uint8_t> d(sizeof q + 4, 0);
        std::memcpy(d.data(), &q, sizeof q);
        ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    };
    auto ask = [&](int fd, uint32_t kind, uint32_t code) {
        request(fd, kind, code);
        std::vector<uint8_t> reply(sizeof(wire::ReplyHeader) + wire::kMaxTransfer);
        wire::ReplyHeader h{};
        if (::recv(fd, reply.data(), reply.size(), 0) < ssize_t(sizeof h)) return uint32_t(0xDEAD);
        std::memcpy(&h, reply.data(), sizeof h);
        return uint32_t(h.status);
    };
    size_t applications_then = 0;
    with_client(
        [&] {
            int a = connect(), b = connect();
            ASSERT_EQ(ask(a, wire::kTapiInitialize, 0), 0u);
            ASSERT_EQ(ask(b, wire::kTapiInitialize, 0), 0u);
            // Both served applications open the line the owner's call is on.
            ASSERT_EQ(ask(a, wire::kTapiOpen, kDevice), 0u);
            ASSERT_EQ(ask(b, wire::kTapiOpen, kDevice), 0u);
            // Between counts three Telephony applications: the owner and the two served ones.
            run_between();
            ::close(a);                          // gone with the line open
            // b's open is sent and b is closed before the service answers, so the reply goes to a
            // peer that has gone.
            request(b, wire::kTapiOpen, kDevice);  // gone before the answer
            ::close(b);
        },
        [&] { applications_then = telephony->applications(); });
    // Ten rounds of 100 ms give the service time to see both connections end and to end their
    // applications.
    for (int i = 0; i < 10; i++) {
        r.host.run_for(plat::ms(100));
        server->service();
    }
    EXPECT_EQ(applications_then, 3u);
    EXPECT_EQ(telephony->applications(), 1u) << "the vanished applications are gone";
    EXPECT_EQ(telephony->lines_open(), 1u);
    // The provider line stays open once, for the owner, and the call keeps its channel.
    EXPECT_EQ(rig::view_driver(na).open_lines, 1u) << "the provider's line stays open for the call's owner";
    EXPECT_EQ(last_state(), ULONG(LINECALLSTATE_CONNECTED));
    EXPECT_TRUE(rig::view_line(na, 0).links.at(kDevice).bound) << "the call keeps its channel";
    // The owner drops and closes the call, then the line; after that no provider line is open.
    EXPECT_EQ(owner.drop(call), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(owner.close_call(call), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(owner.close(line), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rig::view_driver(na).open_lines, 0u);
    owner.shutdown();
}

// The machine's restart ends TAPI's applications with their providers: a line handle
// of before fails, the application shuts down, and a new one finds the lines again.
// Applications past the service's cap: lineInitializeExA hears the refusal as
// LINEERR_RESOURCEUNAVAIL, and once one application has gone the next is taken on.
TEST_F(TapiServiceTest, AnApplicationPastTheCapIsRefusedAndTakenOnOnceOneHasGone)
{
    namespace wire = vornet::wire;
    Tapi tapi;
    ASSERT_TRUE(tapi.whole());
    server->service();
    std::vector<int> apps;
    while (apps.size() < rig::TapiService::kMaxApplications) {
        // Eight connections per round, each with its Initialize already sent, stay within the
        // listener's backlog. Each round accepts and serves them, so every connection has spoken
        // by the time the cap is reached.
        for (int i = 0; i < 8 && apps.size() < rig::TapiService::kMaxApplications; i++) {  // within the backlog
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // strcpy assumes the path fits in sun_path.
            std::strcpy(addr.sun_path, (root.dir / wire::kTapiSocket).c_str());
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            wire::RequestHeader q{wire::kRequestMagic, wire::kTapiInitialize, 0, 0, 4};
            std::vector<uint8_t> d(sizeof q + 4, 0);
            std::memcpy(d.data(), &q, sizeof q);
            ASSERT_EQ(send(fd, d.data(), d.size(), 0), (ssize_t)d.size());
            apps.push_back(fd);
        }
        server->service();
    }
    ASSERT_EQ(server->tapi().applications(), rig::TapiService::kMaxApplications);
    HLINEAPP app = 0;
    DWORD count = 0;
    LINEINITIALIZEEXPARAMS params;
    LONG e = 0;
    // Every connection has spoken, so none can be let go: the library's connection is refused, and
    // lineInitializeExA returns LINEERR_RESOURCEUNAVAIL.
    with_client([&] { e = tapi.init(&app, &count, &params); });
    EXPECT_EQ(e, (LONG)LINEERR_RESOURCEUNAVAIL);
    EXPECT_EQ(server->tapi().applications(), rig::TapiService::kMaxApplications);

    // Closing one connection frees a place once a round has seen it close.
    close(apps.back());
    apps.pop_back();
    server->service();
    with_client([&] { e = tapi.init(&app, &count, &params); });
    ASSERT_EQ(e, 0);
    EXPECT_GT(count, 0u);
    with_client([&] { EXPECT_EQ(tapi.shutdown(app), 0); });
    // Closing the rest, followed by one more round, leaves no application.
    for (int fd : apps) close(fd);
    server->service();
    EXPECT_EQ(server->tapi().applications(), 0u);
}

TEST_F(TapiServiceTest, ARestartEndsTheApplicationsAndTheLinesOpenAgainAfter)
{
    with_client(
        [&] {
            Tapi tapi;
            ASSERT_TRUE(tapi.whole());
            HLINEAPP app = 0;
            DWORD count = 0;
            LINEINITIALIZEEXPARAMS params;
            ASSERT_EQ(tapi.init(&app, &count, &params), 0);
            HLINE line = 0;
            ASSERT_EQ(tapi.open(app, 0, &line, TAPI_CURRENT_VERSION, 0, 0, 1, 2, nullptr), 0);
            run_between();  // the restart
            // A handle from before the restart fails with LINEERR_OPERATIONFAILED, yet the
            // application can still shut down.
            EXPECT_EQ(tapi.close(line), LONG(LINEERR_OPERATIONFAILED));
            EXPECT_EQ(tapi.shutdown(app), 0);
            DWORD again = 0;
            ASSERT_EQ(tapi.init(&app, &again, &params), 0);
            EXPECT_EQ(again, count);
            EXPECT_EQ(tapi.open(app, 0, &line, TAPI_CURRENT_VERSION, 0, 0, 1, 2, nullptr), 0);
            EXPECT_EQ(tapi.close(line), 0);
            EXPECT_EQ(tapi.shutdown(app), 0);
        },
        [&] {
            // The restart runs on the serving thread, followed by 500 ms of virtual time.
            server->restart();
            r.host.run_for(plat::ms(500));
        });
    EXPECT_EQ(server->tapi().applications(), 0u);
}

// A telephony service that answers each request of one application with the next of
// its scripted replies (status, data), then ends the connection.
class ScriptedService {
public:
    // Binds the tapi socket in root itself, with a backlog of one, and answers from a thread.
    ScriptedService(const fs::path& root, std::vector<std::pair<int32_t, std::vector<uint8_t>>> replies)
    {
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (root / vornet::wire::kTapiSocket).string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        // The thread accepts one connection and answers each datagram, whatever it asks, with the
        // next scripted status and data. A recv of 0 or less ends the script early; the connection
        // is closed once the script is done.
        thread_ = std::thread([this, replies = std::move(replies)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            for (const auto& [status, data] : replies) {
                std::vector<uint8_t> in(sizeof(vornet::wire::RequestHeader) + vornet::wire::kMaxTransfer);
                if (::recv(fd, in.data(), in.size(), 0) <= 0) break;
                vornet::wire::ReplyHeader h{vornet::wire::kReplyMagic, status, uint32_t(data.size())};
                std::vector<uint8_t> out(sizeof h + data.size());
                std::memcpy(out.data(), &h, sizeof h);
                if (!data.empty()) std::memcpy(out.data() + sizeof h, data.data(), data.size());
                ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        });
    }
    ~ScriptedService()
    {
        // join waits until the thread has accepted a connection and finished its script, so every
        // ScriptedService needs a client that connects.
        thread_.join();
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::thread thread_;
};

// Gives the value's 4 bytes in host byte order, the form in which counts and handles travel.
std::vector<uint8_t> word(uint32_t v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// A provider's LINE_DEV_CAPS of 236 fixed bytes: provider information "ABC" and a line
// name placed where the test says.
std::vector<uint8_t> provider_caps(uint32_t name_offset, uint32_t name_size, uint32_t used)
{
    // The buffer is used bytes long. The first 236 bytes of a zeroed LINEDEVCAPS become the
    // provider's fixed part, with dwTotalSize, dwNeededSize and dwUsedSize all set to used.
    std::vector<uint8_t> b(used, 0);
    LINEDEVCAPS c{};
    c.dwTotalSize = used;
    c.dwNeededSize = used;
    c.dwUsedSize = used;
    c.dwProviderInfoOffset = 236;
    c.dwProviderInfoSize = 4;
    c.dwLineNameOffset = name_offset;
    c.dwLineNameSize = name_size;
    c.dwNumAddresses = 1;
    std::memcpy(b.data(), &c, 236);
    // ABC plus its terminator is the 4 bytes at 236 that dwProviderInfoSize declares.
    std::memcpy(b.data() + 236, "ABC", 4);
    // The 7-byte name is written only where it lies past the fixed part and within used; elsewhere
    // the offset and size still claim it. Example: (240, 7, 247) writes it at bytes 240 to 246.
    if (name_offset >= 236 && name_offset + name_size <= used) std::memcpy(b.data() + name_offset, "RIROVE", 7);
    return b;
}

// What the service answers is checked: a reply of the wrong size fails the call, and a
// part of the capabilities that lies outside what the provider filled is dropped.
TEST(TapiLibrary, MalformedRepliesOfTheServiceAreRefusedOrTrimmed)
{
    Root root;
    Tapi tapi;
    ASSERT_TRUE(tapi.whole());
    HLINEAPP app = 0;
    DWORD count = 0;
    LINEINITIALIZEEXPARAMS params;
    {
        // A count reply of 2 bytes instead of 4 fails the initialisation.
        ScriptedService s(root.dir, {{0, {1, 2}}});
        EXPECT_EQ(tapi.init(&app, &count, &params), LONG(LINEERR_OPERATIONFAILED)) << "a count of two bytes";
    }
    // The socket file is still there after the scripted service ends, and it must be removed
    // before the next service binds the same path.
    fs::remove(root.dir / vornet::wire::kTapiSocket);
    std::vector<uint8_t> huge_need = provider_caps(240, 7, 247);
    const uint32_t need = 0xFFFFFFF0;
    // The needed size is overwritten with a value larger than any request can carry.
    std::memcpy(huge_need.data() + offsetof(LINEDEVCAPS, dwNeededSize), &need, 4);
    {
        // The calls below use these replies in order: an initialisation with two devices, five
        // capability reads, then two opens. The first open is answered with handle 9 and the
        // second with LINEERR_ALLOCATED.
        ScriptedService s(root.dir, {{0, word(2)},
                                     {0, provider_caps(240, 7, 247)},
                                     {0, provider_caps(4000, 7, 247)},
                                     {0, provider_caps(100, 7, 247)},
                                     {0, std::vector<uint8_t>(100, 0)},
                                     {0, huge_need},
                                     {0, word(9)},
                                     {int32_t(LINEERR_ALLOCATED), {}}});
        ASSERT_EQ(tapi.init(&app, &count, &params), 0);
        std::vector<uint8_t> caps(600, 0);
        auto* c = reinterpret_cast<LINEDEVCAPS*>(caps.data());
        auto get = [&] {
            std::fill(caps.begin(), caps.end(), 0);
            c->dwTotalSize = 600;
            return tapi.caps(app, 1, TAPI_CURRENT_VERSION, 0, c);
        };
        ASSERT_EQ(get(), 0);
        EXPECT_EQ(c->dwTotalSize, 600u);
        // The library moves the provider's variable part 16 bytes further on: a used size of 247
        // becomes 263, and the provider information at 236 appears at 252.
        EXPECT_EQ(c->dwUsedSize, 247u + 16);
        EXPECT_EQ(c->dwNumAddresses, 1u);
        EXPECT_EQ(c->dwProviderInfoOffset, 252u);
        EXPECT_STREQ(reinterpret_cast<const char*>(caps.data() + c->dwProviderInfoOffset), "ABC");
        EXPECT_EQ(line_name(caps), "RIROVE");
        // In the second reply the name at 4000 lies beyond the 247 bytes filled, so its size and
        // offset are zeroed while the provider information stays.
        ASSERT_EQ(get(), 0);
        EXPECT_EQ(c->dwLineNameSize, 0u) << "a name beyond what was filled";
        EXPECT_EQ(c->dwLineNameOffset, 0u);
        EXPECT_EQ(c->dwProviderInfoSize, 4u);
        // In the third reply the name at 100 falls inside the 236 fixed bytes and is dropped as
        // well.
        ASSERT_EQ(get(), 0);
        EXPECT_EQ(c->dwLineNameSize, 0u) << "a name inside the fixed part";
        // The fourth reply's 100 zero bytes are shorter than the fixed part, so the call fails.
        EXPECT_EQ(get(), LONG(LINEERR_OPERATIONFAILED)) << "shorter than the fixed part";
        ASSERT_EQ(get(), 0);
        // In the fifth reply the needed size is capped at kMaxTransfer plus the 16 bytes the
        // library adds, while the name inside the filled part is still read.
        EXPECT_EQ(c->dwNeededSize, vornet::wire::kMaxTransfer + 16) << "no more than a request can carry";
        EXPECT_EQ(line_name(caps), "RIROVE");
        HLINE line = 0;
        EXPECT_EQ(tapi.open(app, 0, &line, TAPI_CURRENT_VERSION, 0, 0, 1, 2, nullptr), 0);
        // The service's LINEERR_ALLOCATED reaches the application unchanged.
        EXPECT_EQ(tapi.open(app, 1, &line, TAPI_CURRENT_VERSION, 0, 0, 1, 2, nullptr), LONG(LINEERR_ALLOCATED));
        EXPECT_EQ(tapi.shutdown(app), 0);
    }
}

// No telephony service on the machine (no simulator serving the root), or the
// simulator gone while an application runs: errors, never a hang.
TEST(TapiLibrary, NoServiceIsOperationUnavailableAndAServiceThatWentAwayFailsTheCalls)
{
    Root root;
    Tapi tapi;
    ASSERT_TRUE(tapi.whole()) << "libtapi32.so through VORNET_LIBRARY_PATH";
    HLINEAPP app = 0;
    DWORD count = 0;
    LINEINITIALIZEEXPARAMS params;
    // With no socket in the root, initialisation returns LINEERR_OPERATIONUNAVAIL instead of
    // waiting.
    EXPECT_EQ(tapi.init(&app, &count, &params), LONG(LINEERR_OPERATIONUNAVAIL));

    // A service that answers the initialisation and then ends.
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (root.dir / vornet::wire::kTapiSocket).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The thread answers a single request with a count of 3, then closes the connection.
    std::thread service([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        uint8_t b[64];
        ASSERT_GT(::recv(fd, b, sizeof b, 0), 0);
        vornet::wire::ReplyHeader h{vornet::wire::kReplyMagic, 0, 4};
        uint8_t reply[sizeof h + 4];
        std::memcpy(reply, &h, sizeof h);
        uint32_t devices = 3;
        std::memcpy(reply + sizeof h, &devices, 4);
        ::send(fd, reply, sizeof reply, 0);
        ::close(fd);
    });
    ASSERT_EQ(tapi.init(&app, &count, &params), 0);
    // The join comes after the initialisation, because the thread's accept returns only once the
    // library has connected.
    service.join();
    ::close(listener);
    EXPECT_EQ(count, 3u);
    HLINE line = 0;
    // With the connection closed, the next request fails with LINEERR_OPERATIONFAILED, yet
    // shutdown still succeeds.
    EXPECT_EQ(tapi.open(app, 0, &line, TAPI_CURRENT_VERSION, 0, 0, 1, 2, nullptr), LONG(LINEERR_OPERATIONFAILED));
    EXPECT_EQ(tapi.shutdown(app), 0);
}

// The simulator's main job serving a root, as vornet-sim --serve runs it: the applet's
// scan opens every line, whether the run places no calls or its calls hold every Link (the
// run's own traffic and the applet share the provider's lines), and the scan's closes
// leave open what the run holds.
TEST(TapiServedRun, TheScanOpensEveryLineOfARunWithOrWithoutCallsAndLeavesTheRunsLinesOpen)
{
    Root root;
    const struct {
        const char* name;
        unsigned calls;
    } cases[] = {{"no calls", 0}, {"four calls per line", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::RunOptions o;
        o.root = root.dir.string();
        o.firmware = sim::fw::default_image();
        o.plan.calls_per_line = c.calls;
        rig::MainJob job;
        std::string error;
        ASSERT_TRUE(job.start(o, &error)) << error;
        job.rig().host.run_for(plat::ms(3000));
        // The server shares the job's Telephony, so the run's traffic and the scan are
        // applications of one service.
        auto server = std::make_unique<rig::DeviceServer>(job.rig(), root.dir, job.telephony());
        // held counts the lines the run's traffic has open, which must be non-zero exactly when
        // calls are placed.
        const size_t held = job.traffic()->lines_open();
        EXPECT_EQ(held > 0, c.calls > 0);

        DWORD count = 0;
        std::vector<LONG> opens;
        std::vector<std::string> names;
        rig::on_client(job.rig(), *server, [&] {
            Tapi tapi;
            HLINEAPP app = 0;
            LINEINITIALIZEEXPARAMS params;
            if (tapi.whole() && tapi.init(&app, &count, &params) == 0) {
                for (DWORD i = 0; i < count; i++) {
                    DWORD version = 0;
                    LINEEXTENSIONID ext;
                    HLINE line = 0;
                    LONG e = tapi.negotiate(app, i, 0, TAPI_CURRENT_VERSION, &version, &ext);
                    // Each result of negotiate or open is recorded, and a device that fails is
                    // skipped without reading its capabilities.
                    if (e == 0) e = tapi.open(app, i, &line, version, 0, 0, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_UNKNOWN, nullptr);
                    opens.push_back(e);
                    if (e != 0) continue;
                    std::vector<uint8_t> caps(4032, 0);
                    reinterpret_cast<LINEDEVCAPS*>(caps.data())->dwTotalSize = 4032;
                    if (tapi.caps(app, i, version, 0, reinterpret_cast<LINEDEVCAPS*>(caps.data())) == 0)
                        names.push_back(line_name(caps));
                    tapi.close(line);
                }
                tapi.shutdown(app);
            }
        }, rig::Pace{0});
        // After one more round, the adapter's open lines must equal held: each of the scan's
        // closes released only its own open.
        server->service();
        EXPECT_EQ(rig::view_driver(job.rig().host.ndis().adapters().front().get()).open_lines, held)
            << "the scan leaves open what the run holds, and nothing more";
        EXPECT_EQ(job.traffic()->lines_open(), held);
        // The server is removed before the job finishes.
        server.reset();
        const rig::Summary s = job.finish();
        EXPECT_TRUE(s.halted_clean) << rig::to_table(s);
        EXPECT_EQ(s.calls.failed, 0u) << rig::to_table(s);

        EXPECT_GT(count, 0u);
        // Every device opened, even while the run's calls held the lines.
        EXPECT_EQ(opens, std::vector<LONG>(count, 0));
        ASSERT_EQ(names.size(), count);
        for (const auto& n : names) EXPECT_EQ(n.rfind("RIROVE", 0), 0u) << n;
    }
}

}  // namespace

namespace {

// What the applet's property sheet does with TAPI while it runs: at its start every line
// is opened and its name read, the lines of the adapter's own provider ("RIROVE...") kept
// open and the others closed (a line that will not open is passed over); at its end the
// kept lines are closed and TAPI shut down.
struct AppletSheet {
    explicit AppletSheet(Tapi& t) : tapi(t) {}
    Tapi& tapi;
    HLINEAPP app = 0;
    std::vector<HLINE> kept;
    LONG opened = -1;                // TAPI's start for the sheet
    std::map<DWORD, LONG> passed;  // the lines passed over, by device ID, and why

    // Opens TAPI and every line. A line that fails negotiation, open or the capabilities read goes
    // into passed with its error; a line whose name does not start with RIROVE is closed; the rest
    // are kept.
    void open()
    {
        DWORD count = 0;
        LINEINITIALIZEEXPARAMS params;
        opened = tapi.init(&app, &count, &params);
        if (opened != 0) return;
        for (DWORD i = 0; i < count; i++) {
            DWORD version = 0;
            LINEEXTENSIONID ext;
            HLINE line = 0;
            LONG e = tapi.negotiate(app, i, 0, TAPI_CURRENT_VERSION, &version, &ext);
            if (e == 0) e = tapi.open(app, i, &line, version, 0, 0, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_UNKNOWN, nullptr);
            std::vector<uint8_t> caps(4032, 0);
            reinterpret_cast<LINEDEVCAPS*>(caps.data())->dwTotalSize = 4032;
            // e takes the result of the capabilities read, and a line that opened but could not be
            // read is closed before it is passed over.
            if (e == 0 && (e = tapi.caps(app, i, version, 0, reinterpret_cast<LINEDEVCAPS*>(caps.data()))) != 0)
                tapi.close(line);
            if (e != 0) {
                passed[i] = e;
                continue;
            }
            if (line_name(caps).rfind("RIROVE", 0) == 0) kept.push_back(line);
            else tapi.close(line);
        }
    }
    // Closes every kept line and shuts TAPI down, returning the first non-zero result or 0. kept
    // is cleared, so a second call closes no handle twice.
    LONG close()
    {
        LONG e = 0;
        for (HLINE line : kept)
            if (LONG c = tapi.close(line); c != 0 && e == 0) e = c;
        kept.clear();
        if (LONG s = tapi.shutdown(app); s != 0 && e == 0) e = s;
        return e;
    }
};

}  // namespace

// A served run placing its calls while two applet sheets come and go: the sheets and the
// run's own calls share the provider's lines, so every call the run makes or is offered
// connects and clears as planned, during the sheets' minute and after they have gone.
TEST(TapiServedRun, TwoAppletSheetsOpenForAMinuteLeaveEveryCallOfTheRunWhole)
{
    Root root;
    rig::RunOptions o;
    o.root = root.dir.string();
    o.firmware = sim::fw::default_image();
    o.plan.calls_per_line = 200;
    rig::MainJob job;
    std::string error;
    ASSERT_TRUE(job.start(o, &error)) << error;
    // Lets the lines come up; calls must already have connected before the sheets start.
    job.run_for(20000);  // the lines are up and the calls under way
    ASSERT_NE(job.traffic(), nullptr);
    const uint64_t connected_before = job.traffic()->total_calls().connected;
    ASSERT_GT(connected_before, 0u);
    auto server = std::make_unique<rig::DeviceServer>(job.rig(), root.dir, job.telephony());

    // The sheets' times, in the run's virtual time: the serving thread moves the clock
    // and says where it stands; the sheets wait for it.
    std::atomic<int64_t> now_ms{int64_t(job.rig().host.now() / 1000)};
    // t0 is the virtual time at which the sheets start.
    const int64_t t0 = now_ms;
    // at holds the client until the serving thread has moved now_ms to t0 + ms, because the client
    // cannot move the clock itself.
    auto at = [&](int64_t ms) {
        while (now_ms.load() < t0 + ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    LONG first_open = -1, second_open = -1, first_close = -1, second_close = -1;
    size_t first_kept = 0, second_kept = 0;
    std::map<DWORD, LONG> first_passed, second_passed;
    uint64_t connected_with_sheets = 0;
    rig::on_client(
        job.rig(), *server,
        [&] {
            Tapi tapi;
            if (!tapi.whole()) return;
            AppletSheet first(tapi), second(tapi);
            // The first sheet opens at t0 and the second at 15 s; the first closes at 45 s and the
            // second at 60 s, so both are open together from 15 s to 45 s.
            first.open();
            first_open = first.opened;
            first_kept = first.kept.size();
            first_passed = first.passed;
            at(15000);
            second.open();
            second_open = second.opened;
            second_kept = second.kept.size();
            second_passed = second.passed;
            at(45000);
            first_close = first.close();
            at(60000);
            second_close = second.close();
        },
        rig::Pace{0, std::chrono::seconds(240)},
        [&] {
            // Each round, the serving thread advances the run by 20 ms, then publishes the clock
            // in milliseconds and the calls connected so far.
            job.run_for(20);
            now_ms = int64_t(job.rig().host.now() / 1000);
            connected_with_sheets = job.traffic()->total_calls().connected;
        });
    server->service();
    server.reset();
    // With the sheets gone, the adapter's open lines must be the run's alone.
    const size_t held = job.traffic()->lines_open();
    EXPECT_GT(held, 0u);
    EXPECT_EQ(rig::view_driver(job.adapter()).open_lines, held) << "the sheets' closes leave the run's lines open";
    EXPECT_GE(now_ms.load(), t0 + 60000) << "the sheets' minute ran";
    EXPECT_EQ(first_open, 0);
    EXPECT_EQ(second_open, 0);
    // The only lines passed over are those of the Links the run's COM ports hold.
    std::map<DWORD, LONG> held_by_ports;
    // Device IDs count links across lines in order, so each link held by a COM port maps to a
    // device ID the sheets must have passed over with LINEERR_ALLOCATED.
    DWORD device = 0;
    for (const rig::LineView& l : rig::view_driver(job.adapter()).lines)
        for (const rig::LinkView& k : l.links) {
            if (k.owner == rig::LinkOwner::AsyncPort) held_by_ports[device] = LONG(LINEERR_ALLOCATED);
            device++;
        }
    EXPECT_EQ(first_passed, held_by_ports);
    EXPECT_EQ(second_passed, held_by_ports);
    EXPECT_GT(first_kept, 0u);
    // Because lines are shared, the second sheet keeps as many lines as the first.
    EXPECT_EQ(second_kept, first_kept);
    EXPECT_EQ(first_close, 0);
    EXPECT_EQ(second_close, 0);
    // More than 20 calls must have connected while the sheets were running.
    EXPECT_GT(connected_with_sheets, connected_before + 20) << "calls connected while the sheets were open";

    job.run_for(20000);  // and once they have gone
    EXPECT_GT(job.traffic()->total_calls().connected, connected_with_sheets + 5) << "calls connected after the sheets";
    const rig::Summary s = job.finish();
    EXPECT_EQ(s.calls.failed, 0u) << rig::to_table(s);
    EXPECT_EQ(s.calls.dropped, 0u);
    EXPECT_TRUE(s.port_call_failures.empty()) << rig::to_table(s);
    // More calls must have cleared by the end than had connected before the sheets started.
    EXPECT_GT(s.calls.cleared, connected_before);
    EXPECT_TRUE(s.halted_clean);
}
