// The driver transport: a reply's copy stays inside the record, a failed send tells the
// user and frees the record; the bounded reader of a reply's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QLCommon/IOCTLMethod.h"
#include "QLCommon/objects_fixture.h"

namespace {

TEST(IOCTLTransport, TheReplyCopyStaysInsideTheRecord)
{
    Root root;
    BackdoorSegment answer{};
    std::mutex answerLock;
    FakeDevice device(root.dir, "VORNET0", [&](BackdoorRequest& r) {
        std::lock_guard<std::mutex> g(answerLock);
        EXPECT_EQ(r.Signature, kBackdoorSignature);
        EXPECT_EQ(r.BufferLength, kBackdoorRequestSize);
        r.Segment[0] = answer;
        std::memset(r.Data, 0x5A, sizeof r.Data);
    });
    CIOCTLMethod t("\\\\.\\VORNET0");
    EXPECT_EQ(t.GetDeviceName(), "VORNET0");
    EXPECT_EQ(t.GetKindName(), "IOCTL");
    struct Case {
        const char* name;
        BackdoorSegment segment;
        size_t bytes;
    } cases[] = {
        {"in the data area", {16, 84}, 16},
        {"running past the record", {4096, 16400}, 68},
        {"longer than the data area", {0xFFFFFFFF, 84}, 16384},
        {"inside the header", {4096, 0}, 0},
        {"beyond the record", {16, 0xFFFFFFF0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(answerLock);
            answer = c.segment;
        }
        ASSERT_TRUE(t.Lock());
        ASSERT_TRUE(t.SendIoctlRequest());
        CReplyData* reply = t.GetReplyData();
        t.Unlock();
        EXPECT_EQ(reply->Bytes.size(), c.bytes);
        EXPECT_TRUE(std::all_of(reply->Bytes.begin(), reply->Bytes.end(), [](uint8_t b) { return b == 0x5A; }));
        t.FreeReplyData(reply);
    }
}

TEST(IOCTLTransport, AFailedSendTellsTheUserAndFreesTheRecord)
{
    Root root;
    Boxes boxes;
    CIOCTLMethod t("\\\\.\\VORNET7");  // nothing answers
    ASSERT_TRUE(t.Lock());
    EXPECT_FALSE(t.SendIoctlRequest());
    EXPECT_EQ(boxes.taken(), std::vector<std::string>{"GetLastErrors returns 6"});
    std::atomic<bool> locked{false};
    std::thread other([&] {
        t.Lock();
        locked = true;
        t.Unlock();
    });
    other.join();
    EXPECT_TRUE(locked);
}

// A device that goes is told once, however many requests follow, and each of them fails
// as the first did and frees the record; a device that never opened is told every time.
// Reopen finds the device once it is back, and requests reach it again.
TEST(IOCTLTransport, AGoneDeviceIsToldOnceUntilItIsOpenedAgain)
{
    Root root;
    Boxes boxes;
    auto device = std::make_unique<FakeDevice>(root.dir, "VORNET0", [](BackdoorRequest&) {});
    CIOCTLMethod t("\\\\.\\VORNET0");
    CIOCTLMethod never("\\\\.\\VORNET7");
    auto send = [](CIOCTLMethod& m) {
        m.Lock();
        if (!m.SendIoctlRequest())
            return GetLastError();
        m.Unlock();
        return DWORD(ERROR_SUCCESS);
    };
    EXPECT_EQ(send(t), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(t.IsDeviceGone());
    EXPECT_TRUE(t.Reopen()) << "a device that is there is kept";

    device.reset();  // the device's socket and its connections close
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(send(t), DWORD(ERROR_DEVICE_NOT_CONNECTED));
        EXPECT_EQ(send(never), DWORD(ERROR_INVALID_HANDLE));
    }
    EXPECT_TRUE(t.IsDeviceGone());
    EXPECT_FALSE(never.IsDeviceGone());
    std::vector<std::string> expected{"GetLastErrors returns 1167"};
    for (int i = 0; i < 5; i++) expected.push_back("GetLastErrors returns 6");
    std::vector<std::string> taken = boxes.taken();
    std::stable_partition(taken.begin(), taken.end(), [](const std::string& b) { return b.find("1167") != std::string::npos; });
    EXPECT_EQ(taken, expected);
    EXPECT_FALSE(t.Reopen()) << "nothing serves the device yet";
    EXPECT_EQ(send(t), DWORD(ERROR_DEVICE_NOT_CONNECTED));

    std::filesystem::remove(root.dir / "VORNET0");
    std::atomic<int> served{0};
    device = std::make_unique<FakeDevice>(root.dir, "VORNET0", [&](BackdoorRequest&) { served++; });
    EXPECT_TRUE(t.Reopen());
    EXPECT_FALSE(t.IsDeviceGone());
    EXPECT_EQ(send(t), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(served.load(), 1);
    EXPECT_TRUE(boxes.taken().empty());
}

TEST(BoundedReader, AReadPastTheEndFailsAndStaysThere)
{
    std::vector<uint8_t> b = Bytes({1, 2});
    b.push_back(7);  // a stray byte is no word
    CReplyReader r(b.data(), b.size());
    uint32_t w = 0;
    EXPECT_TRUE(r.Word(&w));
    EXPECT_EQ(w, 1u);
    EXPECT_FALSE(r.Skip(2));
    EXPECT_FALSE(r.Word(&w));
    EXPECT_TRUE(r.AtEnd());
}

}  // namespace
