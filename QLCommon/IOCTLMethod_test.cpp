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
