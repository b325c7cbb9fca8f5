// The Win32-side client against a driver of the test's own: time-outs, requests the
// driver keeps after the client gave up, close after clean-up, CancelIo.
#include "platform/nt/win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/host/host.h"
#include "platform/ndis/ndis_host.h"
#include "tools/harness/rig/nothing_left.h"

namespace plat::nt {
namespace {

// A driver whose reads of one byte time out at once and whose other reads wait until
// the test completes them or (when `cancellable`) they are cancelled.
struct FakeDriver {
    // Requests the fake has pended and not yet completed, in arrival order. Static so the cancel
    // routine and the test bodies reach them without an instance; the constructor empties them for
    // each test.
    static inline std::vector<PIRP> held;
    // The major function of every request dispatched, in order, create, clean-up and close
    // included.
    static inline std::vector<UCHAR> majors;
    static inline bool cancellable = true;
    // Set when the close request arrives: true if any request was still held then.
    static inline bool held_at_close = false;

    DRIVER_OBJECT drv{};
    PDEVICE_OBJECT dev = nullptr;

    // Resets the statics left by earlier tests, sends every major function to dispatch, and
    // creates \Device\FAKE0 with a \DosDevices\FAKE0 link so the client's "\\.\FAKE0" names it.
    FakeDriver()
    {
        held.clear();
        majors.clear();
        cancellable = true;
        held_at_close = false;
        for (auto& m : drv.MajorFunction) m = dispatch;
        UNICODE_STRING name, link;
        RtlInitUnicodeString(&name, u"\\Device\\FAKE0");
        RtlInitUnicodeString(&link, u"\\DosDevices\\FAKE0");
        EXPECT_EQ(IoCreateDevice(&drv, 0, &name, 0x22, 0, FALSE, &dev), STATUS_SUCCESS);
        EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    }
    static void complete(PIRP irp, NTSTATUS status)
    {
        // Removed before completing, so held never points at a request the client may already have
        // freed.
        held.erase(std::remove(held.begin(), held.end(), irp), held.end());
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    static void cancel(PDEVICE_OBJECT, PIRP irp)
    {
        // Entered with the cancel spin lock held; releases it at the level stored in the request's
        // CancelIrql, then completes the request as cancelled.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        complete(irp, STATUS_CANCELLED);
    }
    static NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp)
    {
        UCHAR major = irp->Stack.MajorFunction;
        majors.push_back(major);
        if (major == IRP_MJ_CLOSE) held_at_close = !held.empty();
        // Every request but a read whose length is not 1 completes at once: a one-byte read with
        // STATUS_TIMEOUT and no bytes, the rest with success. Longer reads are marked pending and
        // held, and get a cancel routine, set under the cancel spin lock, only when cancellable.
        if (major != IRP_MJ_READ || irp->Stack.Parameters.Read.Length == 1) {
            NTSTATUS status = major == IRP_MJ_READ ? STATUS_TIMEOUT : STATUS_SUCCESS;
            irp->IoStatus.Status = status;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        IoMarkIrpPending(irp);
        if (cancellable) {
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            IoSetCancelRoutine(irp, cancel);
            IoReleaseCancelSpinLock(irql);
        }
        held.push_back(irp);
        return STATUS_PENDING;
    }
};

class Win32ClientTest : public ::testing::Test {
protected:
    void TearDown() override { rig::expect_nothing_left(host); }
    Host host;
    FakeDriver fake;
    Win32Client client;
};

TEST_F(Win32ClientTest, AReadThatTimedOutAnswersTrueWithTheBytesItGot)
{
    HANDLE h = client.CreateFile("\\\\.\\FAKE0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char c = 'x';
    uint32_t n = 99;
    // STATUS_TIMEOUT, 0x102, is not negative, so NT_SUCCESS holds: ReadFile answers true and
    // overwrites n, 99 before, with the 0 bytes reported.
    EXPECT_TRUE(client.ReadFile(h, &c, 1, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(client.last_status(), STATUS_TIMEOUT);
    EXPECT_TRUE(client.CloseHandle(h));
}

TEST_F(Win32ClientTest, ARequestTheDriverStillHoldsIsNotFreedWhenTheClientGivesUp)
{
    FakeDriver::cancellable = false;
    client.wait_limit = ms(50);
    HANDLE h = client.CreateFile("\\\\.\\FAKE0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[8];
    uint32_t n = 0;
    // With no cancel routine nothing can cancel it: after the 50 ms wait limit ReadFile answers
    // false, yet the request stays counted against the handle until the driver completes it.
    EXPECT_FALSE(client.ReadFile(h, buf, sizeof buf, &n));
    EXPECT_EQ(client.last_status(), STATUS_TIMEOUT);
    ASSERT_EQ(FakeDriver::held.size(), 1u);
    EXPECT_EQ(client.outstanding(h), 1u);
    // The driver completes it late: the request is still there to complete.
    FakeDriver::complete(FakeDriver::held[0], STATUS_SUCCESS);
    EXPECT_EQ(client.outstanding(h), 0u);
    EXPECT_TRUE(client.CloseHandle(h));
}

TEST_F(Win32ClientTest, CloseIsSentOnlyOnceEveryRequestOfTheHandleCompleted)
{
    FakeDriver::cancellable = false;
    HANDLE h = client.CreateFile("\\\\.\\FAKE0");
    auto read = client.start_read(h, 8);
    ASSERT_FALSE(read->done());
    PIRP irp = &read->irp;
    host.sched.after(ms(200), [irp] { FakeDriver::complete(irp, STATUS_SUCCESS); });
    VTime t0 = host.now();
    // Waits on the host's clock for the read completed at 200 ms and only then sends the close, so
    // nothing is held when it arrives.
    EXPECT_TRUE(client.CloseHandle(h));
    EXPECT_TRUE(read->done());
    EXPECT_GE(host.now() - t0, ms(200));
    EXPECT_FALSE(FakeDriver::held_at_close);
    EXPECT_EQ(FakeDriver::majors.back(), IRP_MJ_CLOSE);
}

TEST_F(Win32ClientTest, CancelIoCancelsTheRequestsOfThatHandleOnly)
{
    HANDLE h1 = client.CreateFile("\\\\.\\FAKE0");
    HANDLE h2 = client.CreateFile("\\\\.\\FAKE0");
    auto a = client.start_read(h1, 8);
    auto b = client.start_read(h1, 8);
    auto c = client.start_read(h2, 8);
    // Completes h1's two reads as cancelled and leaves h2's read pending.
    EXPECT_TRUE(client.CancelIo(h1));
    for (auto* r : {a.get(), b.get()}) {
        ASSERT_TRUE(r->done());
        EXPECT_EQ(r->status(), STATUS_CANCELLED);
    }
    EXPECT_FALSE(c->done());
    EXPECT_EQ(client.outstanding(h2), 1u);
    EXPECT_TRUE(client.CloseHandle(h1));
    EXPECT_TRUE(client.CancelIo(h2));
    EXPECT_TRUE(client.CloseHandle(h2));
    EXPECT_FALSE(client.CancelIo(h2)) << "a closed handle";
}

// The driver's dispatch entries and its cancel routines are its entry points: they are
// counted with the rest of the driver's.
TEST_F(Win32ClientTest, DispatchAndCancelRoutinesAreCountedAsTheDriversEntries)
{
    ndis::NdisState& n = host.ndis();
    // Counted from zero here so only this test's calls into the driver count.
    n.driver_entries = 0;
    HANDLE h = client.CreateFile("\\\\.\\FAKE0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(n.driver_entries, 1u) << "create";
    auto r = client.start_read(h, 8);
    EXPECT_EQ(n.driver_entries, 2u) << "read";
    EXPECT_TRUE(client.CancelIo(h));
    ASSERT_TRUE(r->done());
    EXPECT_EQ(n.driver_entries, 3u) << "cancel routine";
    EXPECT_TRUE(client.CloseHandle(h));
    EXPECT_EQ(n.driver_entries, 5u) << "clean-up and close";
}

TEST_F(Win32ClientTest, FreeingARequestTheDriverHoldsIsAViolation)
{
    HANDLE h = client.CreateFile("\\\\.\\FAKE0");
    auto r = client.start_read(h, 8);
    PIRP irp = &r->irp;
    // Complete it from the driver's list first so the fake never touches freed memory.
    FakeDriver::held.erase(std::remove(FakeDriver::held.begin(), FakeDriver::held.end(), irp), FakeDriver::held.end());
    // Frees a request still pending with a cancel routine: the host records one violation, cleared
    // so the TearDown check does not meet it, and the handle no longer counts the request.
    r.reset();
    ASSERT_EQ(host.violations().size(), 1u);
    EXPECT_NE(host.violations()[0].find("freed while the driver holds it"), std::string::npos);
    host.clear_violations();
    EXPECT_EQ(client.outstanding(h), 0u);
}

}  // namespace
}  // namespace plat::nt
