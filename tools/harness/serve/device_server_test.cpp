// The adapter's device reached from another process: "\\.\VORNET1" opened with
// CreateFileA, management requests sent with DeviceIoControl through the simulator's
// socket, served between two events of the virtual clock through NDIS's device and the
// serial ports' dispatch hook; absent adapters, a simulator that dies mid-request, an
// adapter that halts, and the machine's restart.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/ndis/ndis_device.h"
#include "platform/tapi32/tapi.h"
#include "platform/win32/windows.h"
#include "platform/win32/wire.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/management.h"
#include "tools/harness/serve/device_server.h"
#include "tools/harness/serve/served_board.h"
#include "platform/win32/test_root.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kIoctl = 0x00170002;  // IOCTL_NDIS_QUERY_GLOBAL_STATS
constexpr DWORD kOid = 0xFF000000;

std::vector<uint8_t> record(ULONG cls, ULONG action)
{
    rig::ManagementRequest r;
    r.cls = cls;
    r.action = action;
    return rig::management_record(r);
}

ULONG status_of(const std::vector<uint8_t>& rec) { return rig::management_status(rec); }

class DeviceServerTest : public rig::BoardTest<> {
public:
    TempRoot root;
    std::unique_ptr<rig::DeviceServer> server;

    void SetUp() override
    {
        // The hive as vornet-sim --serve keeps it: the default configuration with two
        // serial ports on line 0, so the ports' dispatch hook is in the driver object.
        std::ofstream(root.dir / "registry.reg")
            << rig::kDefaultConfig
            << "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VORNET1\\Parameters]\n"
               "\"AsyncPorts_0\"=dword:00000002\n";
        std::string error;
        ASSERT_TRUE(rig::DeviceServer::load_root(r, root.dir, &error)) << error;
        r.attach_far_ends(fit(), 1);
        ASSERT_EQ(r.load_driver(), 0);
        ASSERT_NE(start(), nullptr);
        ASSERT_TRUE(rig::run_until(r.host, [&] { return rig::view_driver(na).brought_up; }, plat::ms(2000)));
        r.host.run_for(plat::ms(100));
        server = std::make_unique<rig::DeviceServer>(r, root.dir);
    }
    void TearDown() override
    {
        server.reset();
        finish();
    }

    // Runs a client on a thread of its own while this thread serves, as the simulator's
    // thread does between two events of its clock (the clock stands meanwhile).
    void with_client(const std::function<void()>& client) { rig::on_client(r, *server, client, rig::Pace{0}); }

    std::vector<uint8_t> in_process(ULONG cls, ULONG action)
    {
        std::vector<uint8_t> rec = record(cls, action);
        ULONG written = 0, needed = 0;
        EXPECT_EQ(r.host.ndis().query(na, kOid, rec.data(), rig::kManagementRecordSize, &written, &needed), NDIS_STATUS_SUCCESS);
        return rec;
    }
};

TEST_F(DeviceServerTest, RequestFromAnotherProcessGetsTheInProcessReplyAtTheSameTime)
{
    DRIVER_OBJECT& drv = r.host.ndis().driver_object();
    ASSERT_NE(drv.MajorFunction[IRP_MJ_DEVICE_CONTROL], plat::ndis::ndis_dispatch_entry(IRP_MJ_DEVICE_CONTROL))
        << "the request must pass the serial ports' hook";
    server->service();
    ASSERT_TRUE(fs::exists(root.dir / "VORNET1"));
    const plat::VTime at = r.host.now();
    std::vector<uint8_t> expected = in_process(0, 17);
    ASSERT_EQ(status_of(expected), 0u);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process: only Win32 from here on.
        std::vector<uint8_t> rec = record(0, 17);
        DWORD oid = kOid, returned = 0;
        HANDLE h = CreateFileA("\\\\.\\VORNET1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        BOOL ok = h != INVALID_HANDLE_VALUE &&
                  DeviceIoControl(h, kIoctl, &oid, 4, rec.data(), rig::kManagementRecordSize, &returned, nullptr);
        DWORD error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        uint32_t head[3] = {static_cast<uint32_t>(ok), error, returned};
        bool sent = write(out[1], head, sizeof head) == sizeof head && write(out[1], rec.data(), rec.size()) == (ssize_t)rec.size();
        _exit(sent ? 0 : 1);
    }
    close(out[1]);
    // Served, the clock standing, until the other process has written its answer and ended.
    std::vector<uint8_t> got;
    const bool ended = rig::serve_until(
        r, *server,
        [&] {
            pollfd p{out[0], POLLIN, 0};
            while (::poll(&p, 1, 0) > 0) {
                uint8_t buf[4096];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) return true;
                got.insert(got.end(), buf, buf + n);
            }
            return false;
        },
        rig::Pace{0});
    ASSERT_TRUE(ended) << "the other process did not finish";
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got.size(), 12 + rig::kManagementRecordSize);
    uint32_t head[3];
    std::memcpy(head, got.data(), sizeof head);
    EXPECT_EQ(head[0], 1u) << "Win32 error " << head[1];
    EXPECT_EQ(head[2], (uint32_t)rig::kManagementRecordSize);
    std::vector<uint8_t> rec(got.begin() + 12, got.end());
    EXPECT_EQ(status_of(rec), 0u);
    EXPECT_TRUE(rec == expected) << "the reply differs from the one given in-process";
    EXPECT_EQ(r.host.now(), at);
    EXPECT_GE(server->requests_served(), 2u);  // the create and the request
}

TEST_F(DeviceServerTest, OpenAndRequestRefusals)
{
    struct Open {
        const char* name;
        DWORD error;  // 0: opens
    } opens[] = {
        {"\\\\.\\VORNET1", 0},
        {"\\\\.\\vornet1", 0},
        {"\\\\.\\VORNET2", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\VORNET0", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\machine", ERROR_FILE_NOT_FOUND},  // the restart socket is no device
        {"\\\\.\\TAPI", ERROR_FILE_NOT_FOUND},     // nor the telephony service's
        {"\\\\.\\registry.reg", ERROR_FILE_NOT_FOUND},
    };
    for (auto& o : opens) {
        SCOPED_TRACE(o.name);
        HANDLE h = nullptr;
        DWORD error = 0;
        with_client([&] {
            h = CreateFileA(o.name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            error = GetLastError();
        });
        if (o.error == 0) {
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << error;
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(error, o.error);
        }
    }

    HANDLE h = INVALID_HANDLE_VALUE;
    with_client([&] { h = CreateFileA("\\\\.\\VORNET1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr); });
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Control {
        const char* name;
        DWORD code, oid, out_length;
        DWORD error;
        ULONG record_status;  // when the call succeeds
    } controls[] = {
        {"another control code", 0x00170006, kOid, rig::kManagementRecordSize, ERROR_INVALID_FUNCTION, 0},
        {"record without its header", kIoctl, kOid, 64, 0, rig::kManagementBadParameter},
        {"unknown OID", kIoctl, 0xFF00FFFF, rig::kManagementRecordSize, ERROR_NOT_SUPPORTED, 0},
        {"output beyond one transfer", kIoctl, kOid, vornet::wire::kMaxTransfer + 1, ERROR_INVALID_PARAMETER, 0},
        {"still served after refusals", kIoctl, kOid, rig::kManagementRecordSize, 0, 0},
    };
    for (auto& c : controls) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rec = record(0, 17);
        rec.resize(std::max<size_t>(rec.size(), c.out_length));
        BOOL ok = FALSE;
        DWORD error = 0, oid = c.oid, returned = 0;
        with_client([&] {
            ok = DeviceIoControl(h, c.code, &oid, 4, rec.data(), c.out_length, &returned, nullptr);
            error = GetLastError();
        });
        EXPECT_EQ(ok != FALSE, c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_EQ(status_of(rec), c.record_status);
        }
    }
    EXPECT_TRUE(CloseHandle(h));
}

// A create the device completes on a later event opens the connection as one
// completed at once: the requests after it are served.
PIRP g_held_create = nullptr;
NTSTATUS HoldCreate(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    g_held_create = irp;
    return STATUS_PENDING;
}

TEST_F(DeviceServerTest, ACreateCompletedLaterOpensTheConnection)
{
    DRIVER_OBJECT& drv = r.host.ndis().driver_object();
    PDRIVER_DISPATCH create = drv.MajorFunction[IRP_MJ_CREATE];
    drv.MajorFunction[IRP_MJ_CREATE] = HoldCreate;
    g_held_create = nullptr;
    server->service();
    std::vector<uint8_t> rec = record(0, 17);
    HANDLE h = INVALID_HANDLE_VALUE;
    BOOL ok = FALSE;
    DWORD error = 0;
    rig::on_client(
        r, *server,
        [&] {
            h = CreateFileA("\\\\.\\VORNET1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            DWORD oid = kOid, returned = 0;
            ok = h != INVALID_HANDLE_VALUE &&
                 DeviceIoControl(h, kIoctl, &oid, 4, rec.data(), rig::kManagementRecordSize, &returned, nullptr);
            error = GetLastError();
        },
        rig::Pace{0},
        [&] {  // the driver completes the create it held, on its own time
            if (g_held_create == nullptr) return;
            g_held_create->IoStatus.Status = STATUS_SUCCESS;
            g_held_create->IoStatus.Information = 0;
            IoCompleteRequest(g_held_create, 0);
            g_held_create = nullptr;
        });
    drv.MajorFunction[IRP_MJ_CREATE] = create;
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ok) << "Win32 error " << error;
    EXPECT_EQ(status_of(rec), 0u);
    with_client([&] { CloseHandle(h); });
}

// A stand-in simulator in a process of its own: it answers the open, takes the next
// request and dies before replying.
TEST(DeviceClient, ASimulatorKilledMidRequestFailsTheCallAndFreesTheCaller)
{
    TempRoot root;
    std::string path = (root.dir / "VORNET1").string();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        int c = accept(l, nullptr, nullptr);
        std::vector<uint8_t> buf(70000);
        if (recv(c, buf.data(), buf.size(), 0) <= 0) _exit(1);
        vornet::wire::ReplyHeader opened{vornet::wire::kReplyMagic, 0, 0};
        send(c, &opened, sizeof opened, 0);
        recv(c, buf.data(), buf.size(), 0);
        kill(getpid(), SIGKILL);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    HANDLE h = CreateFileA("\\\\.\\VORNET1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> rec = record(0, 17);
    DWORD oid = kOid, returned = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DeviceIoControl(h, kIoctl, &oid, 4, rec.data(), rig::kManagementRecordSize, &returned, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(DeviceIoControl(h, kIoctl, &oid, 4, rec.data(), rig::kManagementRecordSize, &returned, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(CloseHandle(h));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Its socket is left behind, with nobody listening: the device is not there.
    EXPECT_EQ(CreateFileA("\\\\.\\VORNET1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(DeviceServerTest, AHaltedAdapterTakesItsSocketAndConnectionsAway)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    with_client([&] { h = CreateFileA("\\\\.\\VORNET1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr); });
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    r.halt(na);
    server->service();
    EXPECT_FALSE(fs::exists(root.dir / "VORNET1"));
    std::vector<uint8_t> rec = record(0, 17);
    DWORD oid = kOid, returned = 0;
    BOOL ok = TRUE;
    DWORD error = 0;
    with_client([&] {
        ok = DeviceIoControl(h, kIoctl, &oid, 4, rec.data(), rig::kManagementRecordSize, &returned, nullptr);
        error = GetLastError();
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, (DWORD)ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(h);
}

TEST_F(DeviceServerTest, RestartReloadsTheHiveAndTheFirmwareAndInitialisesAgain)
{
    const std::vector<uint8_t> image = {'A', 'I', 'F', 0, 1, 2, 3};
    std::ofstream(root.dir / "C" / "WINNT" / "system32" / "drivers" / "ARMCSM", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    BOOL restarted = FALSE;
    LONG written = -1;
    with_client([&] {
        HKEY k = nullptr;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VORNET1\\Parameters", &k) == ERROR_SUCCESS) {
            DWORD nine = 9;
            written = RegSetValueExA(k, "AsyncPortNumbersStartAt", 0, REG_DWORD, reinterpret_cast<BYTE*>(&nine), 4);
            RegCloseKey(k);
        }
        HANDLE token = nullptr;
        TOKEN_PRIVILEGES tp{};
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
        LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid);
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
        if (GetLastError() == ERROR_SUCCESS) restarted = ExitWindowsEx(EWX_REBOOT, 0);
        CloseHandle(token);
    });
    EXPECT_EQ(written, ERROR_SUCCESS);
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(na->halted);
    plat::ndis::Adapter* again = r.host.ndis().adapters().back().get();
    ASSERT_NE(again, na);
    na = again;
    ASSERT_TRUE(na->initialised && !na->halted);
    EXPECT_EQ(r.host.registry.get_dword(r.parameters_key(1), "AsyncPortNumbersStartAt"), 9u);
    // The driver took the new value: its first COM port is COM9.
    std::vector<std::string> ports;
    const char* const serial_comm = "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    for (const auto& name : r.host.registry.value_names(serial_comm))
        if (auto value = r.host.registry.get_value(serial_comm, name)) ports.push_back(value->sz);
    EXPECT_NE(std::find(ports.begin(), ports.end(), "COM9"), ports.end());
    std::ifstream in(r.host.files_root / "armcsm", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), image);

    ASSERT_TRUE(rig::run_until(r.host, [&] { return rig::view_driver(na).brought_up; }, plat::ms(2000)));
    r.host.run_for(plat::ms(100));
    std::vector<uint8_t> rec = record(0, 17);
    BOOL ok = FALSE;
    with_client([&] {
        HANDLE h = CreateFileA("\\\\.\\VORNET1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD oid = kOid, returned = 0;
        ok = DeviceIoControl(h, kIoctl, &oid, 4, rec.data(), rig::kManagementRecordSize, &returned, nullptr);
        CloseHandle(h);
    });
    EXPECT_TRUE(ok) << "the restarted adapter serves requests";
    EXPECT_EQ(status_of(rec), 0u);
}

}  // namespace

namespace {

// Datagrams as a faulty or hostile client might send them: each is refused with its
// own reply, and the connection goes on serving.
TEST_F(DeviceServerTest, MalformedRequestsAreRefusedAndTheConnectionServesOn)
{
    namespace wire = vornet::wire;
    auto datagram = [](uint32_t magic, uint32_t kind, uint32_t in_length, uint32_t out_length, size_t body) {
        wire::RequestHeader h{magic, kind, kIoctl, in_length, out_length};
        std::vector<uint8_t> d(sizeof h + body, 0);
        std::memcpy(d.data(), &h, sizeof h);
        if (body >= 4 && in_length >= 4) std::memcpy(d.data() + sizeof h, &kOid, 4);
        return d;
    };
    const uint32_t R = rig::kManagementRecordSize;
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        int32_t status;
    } cases[] = {
        {"shorter than a header", std::vector<uint8_t>(7, 0), (int32_t)STATUS_INVALID_PARAMETER},
        {"wrong magic", datagram(0x12345678, wire::kCreate, 0, 0, 0), (int32_t)STATUS_INVALID_PARAMETER},
        {"control before the create", datagram(wire::kRequestMagic, wire::kDeviceControl, 4, R, 4 + R),
         (int32_t)STATUS_INVALID_PARAMETER},
        {"create", datagram(wire::kRequestMagic, wire::kCreate, 0, 0, 0), (int32_t)STATUS_SUCCESS},
        {"second create", datagram(wire::kRequestMagic, wire::kCreate, 0, 0, 0), (int32_t)STATUS_INVALID_PARAMETER},
        {"unknown kind", datagram(wire::kRequestMagic, 0x03, 0, 0, 0), (int32_t)STATUS_INVALID_PARAMETER},
        {"lengths beyond the datagram", datagram(wire::kRequestMagic, wire::kDeviceControl, 4, R, 4),
         (int32_t)STATUS_INVALID_PARAMETER},
        {"lengths short of the datagram", datagram(wire::kRequestMagic, wire::kDeviceControl, 4, 0, 4 + R),
         (int32_t)STATUS_INVALID_PARAMETER},
        {"output beyond one transfer", datagram(wire::kRequestMagic, wire::kDeviceControl, 4, wire::kMaxTransfer + 4, 4),
         (int32_t)STATUS_INVALID_PARAMETER},
        {"no OID", datagram(wire::kRequestMagic, wire::kDeviceControl, 0, R, R), (int32_t)STATUS_INVALID_PARAMETER},
        {"a sound request", datagram(wire::kRequestMagic, wire::kDeviceControl, 4, R, 4 + R), (int32_t)STATUS_SUCCESS},
    };
    server->service();
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (root.dir / "VORNET1").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(send(fd, c.datagram.data(), c.datagram.size(), 0), (ssize_t)c.datagram.size());
        server->service();
        std::vector<uint8_t> reply(sizeof(wire::ReplyHeader) + R);
        ssize_t n = recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
        ASSERT_GE(n, (ssize_t)sizeof(wire::ReplyHeader));
        wire::ReplyHeader h{};
        std::memcpy(&h, reply.data(), sizeof h);
        EXPECT_EQ(h.magic, wire::kReplyMagic);
        EXPECT_EQ(h.status, c.status);
        EXPECT_EQ((size_t)n, sizeof h + h.information);
    }
    close(fd);
    server->service();  // the connection's end: clean-up and close reach the device
}

}  // namespace

namespace {

// Runs f, which never waits for a client and so returns; one that does not within a
// generous bound ends the program (its thread cannot be joined).
void returns(const std::function<void()>& f, const char* what)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        f();
        done = true;
    });
    for (int i = 0; i < 2000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
        std::fprintf(stderr, "%s: did not return\n", what);
        std::_Exit(1);
    }
    t.join();
}

int connect_to(const fs::path& path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    return fd;
}

// Clients of the machine socket that connect and say nothing, or say it late: the
// simulator's thread never waits for them, other clients are served meanwhile, a late
// request still gets its answer, and silent ones do not pile up without bound.
TEST_F(DeviceServerTest, SilentMachineClientsStallNoOne)
{
    namespace wire = vornet::wire;
    auto connect_machine = [&] { return connect_to(root.dir / wire::kMachineSocket); };
    std::vector<int> silent;
    for (int i = 0; i < 8; i++) silent.push_back(connect_machine());
    returns([&] { server->service(); }, "a round with clients that send nothing");

    std::vector<uint8_t> rec = record(0, 17);
    BOOL ok = FALSE;
    with_client([&] {
        HANDLE h = CreateFileA("\\\\.\\VORNET1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD oid = kOid, returned = 0;
        ok = DeviceIoControl(h, kIoctl, &oid, 4, rec.data(), rig::kManagementRecordSize, &returned, nullptr);
        CloseHandle(h);
    });
    EXPECT_TRUE(ok) << "served while the silent clients wait";

    // One speaks at last (not a restart): it gets its answer and the connection ends.
    wire::RequestHeader q{wire::kRequestMagic, wire::kCreate, 0, 0, 0};
    ASSERT_EQ(send(silent[0], &q, sizeof q, 0), (ssize_t)sizeof q);
    server->service();
    wire::ReplyHeader h{};
    ASSERT_EQ(recv(silent[0], &h, sizeof h, MSG_DONTWAIT), (ssize_t)sizeof h);
    EXPECT_EQ(h.status, (int32_t)STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(recv(silent[0], &h, sizeof h, MSG_DONTWAIT), 0) << "closed after its answer";
    EXPECT_FALSE(na->halted);

    // Many more silent ones: the oldest are let go, the newest still wait.
    for (int round = 0; round < 10; round++) {
        for (int i = 0; i < 10; i++) silent.push_back(connect_machine());  // within the listen backlog
        returns([&] { server->service(); }, "a round with many silent clients");
    }
    char byte;
    EXPECT_EQ(recv(silent[1], &byte, 1, MSG_DONTWAIT), 0) << "the oldest silent client was let go";
    EXPECT_EQ(recv(silent.back(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    for (int fd : silent) close(fd);
    server->service();
}

// Clients that keep requests queued are served one request each per round: a good
// client's request waits for at most one request of each other client, however many
// they have queued, and theirs are all served in the end.
TEST_F(DeviceServerTest, ClientsFloodingTheDeviceDelayAnotherByOneRequestEachAtMost)
{
    namespace wire = vornet::wire;
    constexpr int kFlooders = 4;
    server->service();
    auto request = [](uint32_t kind) {
        const uint32_t in = kind == wire::kCreate ? 0 : 4, out = kind == wire::kCreate ? 0 : rig::kManagementRecordSize;
        wire::RequestHeader h{wire::kRequestMagic, kind, kIoctl, in, out};
        std::vector<uint8_t> d(sizeof h + in + out, 0);
        std::memcpy(d.data(), &h, sizeof h);
        if (in == 4) {
            std::memcpy(d.data() + sizeof h, &kOid, 4);
            std::vector<uint8_t> rec = record(0, 17);
            std::memcpy(d.data() + sizeof h + 4, rec.data(), rec.size());
        }
        return d;
    };
    // Replies waiting on fd, each checked.
    auto replies = [](int fd) {
        int n = 0;
        std::vector<uint8_t> buf(sizeof(wire::ReplyHeader) + rig::kManagementRecordSize + 1);
        for (ssize_t got; (got = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0; n++) {
            wire::ReplyHeader h{};
            std::memcpy(&h, buf.data(), sizeof h);
            EXPECT_EQ(h.status, (int32_t)STATUS_SUCCESS);
        }
        return n;
    };
    std::vector<int> fds;  // the good client last
    for (int i = 0; i <= kFlooders; i++) {
        fds.push_back(connect_to(root.dir / "VORNET1"));
        std::vector<uint8_t> create = request(wire::kCreate);
        ASSERT_EQ(send(fds.back(), create.data(), create.size(), 0), (ssize_t)create.size());
    }
    server->service();
    for (int fd : fds) ASSERT_EQ(replies(fd), 1) << "opened";

    std::vector<int> queued(kFlooders, 0);
    std::vector<uint8_t> control = request(wire::kDeviceControl);
    for (int i = 0; i < kFlooders; i++) {
        while (queued[i] < 8 && send(fds[i], control.data(), control.size(), MSG_DONTWAIT) == (ssize_t)control.size())
            queued[i]++;
        ASSERT_GE(queued[i], 2) << "a flooder's requests wait queued";
    }
    ASSERT_EQ(send(fds[kFlooders], control.data(), control.size(), 0), (ssize_t)control.size());
    const uint64_t before = server->requests_served();
    int rounds = 0;
    while (replies(fds[kFlooders]) == 0 && rounds < 100) {
        server->service();
        rounds++;
    }
    ASSERT_LT(rounds, 100) << "the good client was answered";
    EXPECT_LE(server->requests_served() - before, (uint64_t)rounds * (kFlooders + 1))
        << "served by the time the good client was answered, in " << rounds << " round(s)";

    std::vector<int> got(kFlooders, 0);
    for (int round = 0; round < 100 && got != queued; round++) {
        for (int i = 0; i < kFlooders; i++) got[i] += replies(fds[i]);
        server->service();
    }
    EXPECT_EQ(got, queued) << "every flooder's request answered";
    for (int fd : fds) close(fd);
    server->service();
}

// Each socket holds at most kMaxConnectionsPerSocket connections. One more lets go of
// the oldest that has sent nothing; with every one having spoken, the newcomer gets a
// refusal of its own and is closed, and the others serve on.
TEST_F(DeviceServerTest, ConnectionsPerSocketAreCappedWithAClearRefusal)
{
    namespace wire = vornet::wire;
    static_assert(rig::DeviceServer::kMaxConnectionsPerSocket == rig::TapiService::kMaxApplications);
    constexpr size_t kCap = rig::DeviceServer::kMaxConnectionsPerSocket;
    struct Socket {
        const char* name;
        uint32_t first;  // what a client sends first
        int32_t refusal;
        std::function<size_t()> count;
    } sockets[] = {
        {"VORNET1", wire::kCreate, (int32_t)STATUS_INSUFFICIENT_RESOURCES, [&] { return server->connections(); }},
        {wire::kTapiSocket, wire::kTapiInitialize, (int32_t)LINEERR_RESOURCEUNAVAIL,
         [&] { return server->tapi().applications(); }},
    };
    auto status_of_reply = [](int fd) {
        std::vector<uint8_t> buf(4096);
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < (ssize_t)sizeof(wire::ReplyHeader)) return std::optional<int32_t>();
        wire::ReplyHeader h{};
        std::memcpy(&h, buf.data(), sizeof h);
        return std::optional<int32_t>(h.status);
    };
    server->service();
    for (const Socket& s : sockets) {
        for (bool spoken : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (spoken ? ": every one has spoken" : ": silent ones at the cap"));
            wire::RequestHeader first{wire::kRequestMagic, s.first, 0, 0, 0};
            std::vector<int> held;
            while (held.size() < kCap) {
                for (int i = 0; i < 8 && held.size() < kCap; i++) {  // within the listen backlog
                    held.push_back(connect_to(root.dir / s.name));
                    if (spoken) {
                        ASSERT_EQ(send(held.back(), &first, sizeof first, 0), (ssize_t)sizeof first);
                    }
                }
                server->service();
            }
            if (spoken) {
                for (int fd : held) ASSERT_EQ(status_of_reply(fd), std::optional<int32_t>(0));
            }
            ASSERT_EQ(s.count(), kCap);

            int late = connect_to(root.dir / s.name);
            ASSERT_EQ(send(late, &first, sizeof first, 0), (ssize_t)sizeof first);
            server->service();
            char byte;
            if (!spoken) {
                EXPECT_EQ(status_of_reply(late), std::optional<int32_t>(0)) << "the newcomer served";
                EXPECT_EQ(recv(held[0], &byte, 1, MSG_DONTWAIT), 0) << "the oldest silent one let go";
                EXPECT_EQ(recv(held[1], &byte, 1, MSG_DONTWAIT), -1) << "the next one kept";
                EXPECT_EQ(errno, EAGAIN);
            } else {
                EXPECT_EQ(status_of_reply(late), std::optional<int32_t>(s.refusal));
                EXPECT_EQ(recv(late, &byte, 1, MSG_DONTWAIT), 0) << "closed after its refusal";
                // The others serve on: the oldest asks again (a second create or
                // initialisation is refused as out of turn, but answered).
                ASSERT_EQ(send(held[0], &first, sizeof first, 0), (ssize_t)sizeof first);
                server->service();
                EXPECT_TRUE(status_of_reply(held[0]).has_value());
            }
            EXPECT_EQ(s.count(), kCap);
            close(late);
            for (int fd : held) close(fd);
            server->service();
            EXPECT_EQ(s.count(), 0u);
        }
    }
    // An application's own call reads the refusal: the device's cap reaches CreateFileA.
    std::vector<int> held;
    while (held.size() < kCap) {
        for (int i = 0; i < 8 && held.size() < kCap; i++) {
            held.push_back(connect_to(root.dir / "VORNET1"));
            wire::RequestHeader create{wire::kRequestMagic, wire::kCreate, 0, 0, 0};
            ASSERT_EQ(send(held.back(), &create, sizeof create, 0), (ssize_t)sizeof create);
        }
        server->service();
    }
    HANDLE h = nullptr;
    DWORD error = 0;
    with_client([&] {
        h = CreateFileA("\\\\.\\VORNET1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        error = GetLastError();
    });
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, (DWORD)ERROR_NO_SYSTEM_RESOURCES);
    for (int fd : held) close(fd);
    server->service();
}

// The whole road from another process: vornet-control loads a control-panel library
// whose applet reads the hive and sends a management request to "\\.\VORNET1".
TEST_F(DeviceServerTest, AnAppletInTheControlPanelHostReachesTheDriverAndTheHive)
{
    std::string out;
    int status = -1;
    with_client([&] {
        FILE* p = popen(VORNET_CONTROL " --open " CPL_DEVICE_LIB " 2>&1", "r");
        if (p == nullptr) return;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        status = pclose(p);
    });
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("applet 0: Device probe"), std::string::npos) << out;
    EXPECT_NE(out.find("DeviceName RIROVE\n"), std::string::npos) << out;
    EXPECT_NE(out.find("request status 0 returned 16468\n"), std::string::npos) << out;
}

}  // namespace

namespace {

// Clients that keep connecting and say nothing, past the cap: each is taken on in place of
// the oldest silent one, but one round of serving must not go on taking them for as long
// as they keep coming. A client that spoke before is answered in the first round, while
// the flood has most of its connections still to make. The device's socket and TAPI's.
TEST_F(DeviceServerTest, AFloodOfNewConnectionsDoesNotHoldUpARound)
{
    namespace wire = vornet::wire;
    constexpr size_t kCap = rig::DeviceServer::kMaxConnectionsPerSocket;
    constexpr int kFlooders = 4, kEach = 1000;
    struct Socket {
        const char* name;
        uint32_t first;  // what a client sends first (sent again: refused as out of turn, but answered)
    } sockets[] = {{"VORNET1", wire::kCreate}, {wire::kTapiSocket, wire::kTapiInitialize}};
    server->service();
    for (const Socket& sock : sockets) {
        SCOPED_TRACE(sock.name);
        const fs::path path = root.dir / sock.name;
        std::vector<int> silent;
        while (silent.size() < kCap) {
            for (int i = 0; i < 8 && silent.size() < kCap; i++) silent.push_back(connect_to(path));
            server->service();
        }
        int good = connect_to(path);
        wire::RequestHeader first{wire::kRequestMagic, sock.first, 0, 0, 0};
        ASSERT_EQ(send(good, &first, sizeof first, 0), (ssize_t)sizeof first);
        server->service();
        std::vector<uint8_t> reply(4096);
        ASSERT_GE(recv(good, reply.data(), reply.size(), MSG_DONTWAIT), (ssize_t)sizeof(wire::ReplyHeader));

        std::atomic<int> made{0};
        std::atomic<bool> stop{false};
        std::vector<std::vector<int>> flood(kFlooders);
        std::vector<std::thread> flooders;
        for (int t = 0; t < kFlooders; t++)
            flooders.emplace_back([&, t] {
                for (int i = 0; i < kEach && !stop; i++) {
                    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                    sockaddr_un a{};
                    a.sun_family = AF_UNIX;
                    std::strcpy(a.sun_path, path.c_str());
                    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                        close(fd);
                        continue;
                    }
                    flood[t].push_back(fd);
                    made++;
                }
            });
        // The listen backlog fills (16 waiting), and the flooders wait in connect.
        for (int i = 0; i < 1000 && made < 16; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(send(good, &first, sizeof first, 0), (ssize_t)sizeof first);
        returns([&] { server->service(); }, "a round under a flood of connections");
        const int by_then = made;
        EXPECT_GE(recv(good, reply.data(), reply.size(), MSG_DONTWAIT), (ssize_t)sizeof(wire::ReplyHeader))
            << "answered in that round";
        EXPECT_LT(by_then, kFlooders * kEach / 2) << "one round took " << by_then << " of the flood's connections";

        // The flooders stop; those blocked in connect are let through first.
        stop = true;
        std::atomic<bool> joined{false};
        std::thread serve([&] {
            while (!joined) server->service();
        });
        for (auto& t : flooders) t.join();
        joined = true;
        serve.join();
        for (auto& f : flood)
            for (int fd : f) close(fd);
        for (int fd : silent) close(fd);
        close(good);
        server->service();
    }
}

}  // namespace
