// The WAN links' NDIS side and the NDIS TAPI provider on the default board: request
// lengths and answers, handle and device-ID lookups, lines opened and closed, calls
// offered, answered, placed, timed out, dropped, and the adapter reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/RSS_SGNL.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "driver/Wmp_nt40/Wmp_tspi.h"
#include "driver/Wmp_nt40/Wmp_wspi.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The three results NDIS returns for one query or set: the status, the bytes written or read, and
// the bytes the handler says it needs.
struct Answer {
    NDIS_STATUS status;
    ULONG done;
    ULONG needed;
};

// Each test starts from a loaded driver and one adapter brought up by SetUp. Requests go through
// the host's NDIS model on na, so the driver's dispatch by OID decides which handler answers.
// Call-control events are the exception: the tests call the TAPI handlers directly, under the
// adapter lock.
class TapiTest : public rig::BoardTest<> {
public:
    // The driver's adapter record returned by up(); tests reach its Links, counters and failure
    // mark through it.
    Adapter* a = nullptr;

    void SetUp() override
    {
        std::string e;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // half-loaded driver.
        ASSERT_TRUE(load(&e)) << e;
        a = up();
        ASSERT_NE(a, nullptr);
        // The expected device IDs, line counts and handle ranges below assume 23 Links in use in
        // group 0, which makes device IDs 0 to 22 while the base is 0.
        ASSERT_EQ(a->LinksPerGroup[0], 23u);
    }

    Answer query(NDIS_OID oid, void* buf, ULONG len)
    {
        // Zero-initialised, so a handler that leaves done or needed alone is seen as having
        // written 0; several cases expect exactly that.
        Answer x{};
        // Passing through the host model rather than calling QueryInformationHdlr directly means
        // the OID dispatch and its length checks are exercised too.
        x.status = r.host.ndis().query(na, oid, buf, len, &x.done, &x.needed);
        return x;
    }
    Answer set(NDIS_OID oid, void* buf, ULONG len)
    {
        Answer x{};
        x.status = r.host.ndis().set(na, oid, buf, len, &x.done, &x.needed);
        return x;
    }
    // Passes the whole object with its sizeof as the length and keeps only the status; a query is
    // answered in place, so the caller reads its results back from req.
    template <class T>
    NDIS_STATUS query(NDIS_OID oid, T& req)
    {
        return query(oid, &req, sizeof req).status;
    }
    template <class T>
    NDIS_STATUS set(NDIS_OID oid, T& req)
    {
        return set(oid, &req, sizeof req).status;
    }

    // Locked entries, as call control and the adapter timer make them.
    template <class F>
    void locked(F f)
    {
        // If a fatal assertion fails inside f, only the lambda returns, so the release below still
        // runs and the lock is never left held.
        NdisAcquireSpinLock(&a->AdapterSpinLock);
        f();
        NdisReleaseSpinLock(&a->AdapterSpinLock);
    }

    // Group 0 only. While the provider's device-ID base is 0, index i is also TAPI device ID i,
    // which is what open_line(i) relies on.
    Link* link(ULONG i) { return &a->NdisWanInfo[0][i]; }

    // OPEN goes as a query: the driver writes the line handle back into hdLine, and htLine is
    // TAPI's own handle, which later events carry in their htLine.
    ULONG open_line(ULONG device, ULONG htLine = 0x600)
    {
        NDIS_TAPI_OPEN o{};
        o.ulDeviceID = device;
        o.htLine = htLine;
        // An EXPECT failure does not stop the caller, so a refused open returns the zero hdLine of
        // the zero-initialised request, and handle lookups with it then fail.
        EXPECT_EQ(query(OID_TAPI_OPEN, o), NDIS_STATUS_SUCCESS);
        return o.hdLine;
    }

    // Every indication made since the mark, decoded.
    size_t mark() { return na->indications.size(); }
    // A far-end call on Link l that rang, connected and was cleared, which TAPI has not
    // closed: its handle.
    ULONG disconnected_call(Link* l)
    {
        // The mark is taken before the three state changes, so only their indications are decoded.
        const size_t m = mark();
        // Ringing, connected and disconnected in one locked section leave the Link in the
        // disconnected state, where it stays until TAPI sends a close-call.
        locked([&] {
            TapiLineDevStateHandler(a, l, LINEDEVSTATE_RINGING);
            TapiLineDevStateHandler(a, l, LINEDEVSTATE_CONNECTED);
            TapiLineDevStateHandler(a, l, LINEDEVSTATE_DISCONNECTED);
        });
        // The first event of a ring is LINE_NEWCALL, and its ulParam1 is the provider's call
        // handle.
        const auto events = tapi_events(m);
        EXPECT_FALSE(events.empty());
        // Returns 0 when nothing was indicated, so the caller gets a handle that names no call
        // instead of an index past the end of the vector.
        return events.empty() ? 0 : events[0].ulParam1;
    }
    // Decodes each TAPI indication from index from on; WAN line-up, line-down and fragment
    // indications are skipped.
    std::vector<NDIS_TAPI_EVENT> tapi_events(size_t from = 0)
    {
        std::vector<NDIS_TAPI_EVENT> out;
        for (size_t i = from; i < na->indications.size(); i++) {
            const auto& ind = na->indications[i];
            if (ind.status != NDIS_STATUS_TAPI_INDICATION) continue;
            // Every TAPI indication must be exactly one NDIS_TAPI_EVENT; a different size would
            // make the memcpy below read the wrong bytes.
            EXPECT_EQ(ind.buffer.size(), sizeof(NDIS_TAPI_EVENT));
            NDIS_TAPI_EVENT e;
            // Copied out rather than cast, because the recorded buffer's bytes need not be aligned
            // for the structure.
            std::memcpy(&e, ind.buffer.data(), sizeof e);
            out.push_back(e);
        }
        return out;
    }
    // For LINE_CALLSTATE the new call state is ulParam1, so the result is the sequence of states
    // TAPI was told, for example just DISCONNECTED after a time-out.
    std::vector<ULONG> call_states(size_t from)
    {
        std::vector<ULONG> s;
        for (const auto& e : tapi_events(from))
            if (e.ulMsg == LINE_CALLSTATE) s.push_back(e.ulParam1);
        return s;
    }
    size_t count_status(NDIS_STATUS st, size_t from = 0)
    {
        size_t n = 0;
        // The comparison adds 0 or 1 per indication.
        for (size_t i = from; i < na->indications.size(); i++) n += na->indications[i].status == st;
        return n;
    }
};

// ---- request lengths ----

TEST_F(TapiTest, EveryTapiRequestChecksItsLengthAndAnswersItsOwnCode)
{
    struct Case {
        NDIS_OID oid;
        bool is_set;
        // The shortest length the handler accepts. Both 0 and min - 1 must be refused with needed
        // set to min.
        ULONG min;
        NDIS_STATUS zeroed;  // answer to a zero-filled request of the minimum length
    };
    // A zero code is NDIS_STATUS_SUCCESS. The other codes are what each handler answers for a zero
    // handle or device ID, which shows the request got past the length check into its own handler.
    // The smallest min is 4, so min - 1 never wraps.
    const Case cases[] = {
        {OID_TAPI_DEV_SPECIFIC, false, 21, 0xC0012011},      {OID_TAPI_GET_ADDRESS_CAPS, false, 192, 0},
        {OID_TAPI_GET_ADDRESS_ID, false, 21, 0xC0012011},    {OID_TAPI_GET_ADDRESS_STATUS, false, 76, 0xC0012011},
        {OID_TAPI_GET_CALL_ADDRESS_ID, false, 12, 0xC001200D}, {OID_TAPI_GET_CALL_INFO, false, 304, 0xC001200D},
        {OID_TAPI_GET_CALL_STATUS, false, 44, 0xC001200D},   {OID_TAPI_GET_DEV_CAPS, false, 248, 0},
        {OID_TAPI_GET_EXTENSION_ID, false, 24, 0},           {OID_TAPI_GET_ID, false, 52, 0xC0012010},
        {OID_TAPI_GET_LINE_DEV_STATUS, false, 84, 0xC0012011}, {OID_TAPI_MAKE_CALL, false, 140, 0xC0012011},
        {OID_TAPI_PROVIDER_INITIALIZE, false, 16, 0},        {OID_TAPI_ACCEPT, true, 13, 0xC001200D},
        {OID_TAPI_ANSWER, true, 13, 0xC001200D},             {OID_TAPI_CLOSE, true, 8, 0xC0012011},
        {OID_TAPI_CLOSE_CALL, true, 8, 0xC001200D},          {OID_TAPI_CONDITIONAL_MEDIA_DETECTION, true, 124, 0xC0012011},
        {OID_TAPI_DROP, true, 13, 0xC001200D},               {OID_TAPI_PROVIDER_SHUTDOWN, true, 4, 0},
        {OID_TAPI_SET_APP_SPECIFIC, true, 12, 0xC001200D},   {OID_TAPI_SET_CALL_PARAMS, true, 40, 0xC001200D},
        {OID_TAPI_SET_DEFAULT_MEDIA_DETECTION, true, 12, 0xC0012011}, {OID_TAPI_SET_MEDIA_MODE, true, 12, 0xC001200D},
        {OID_TAPI_SET_STATUS_MESSAGES, true, 16, 0xC0012011}, {OID_TAPI_OPEN, false, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "oid 0x" << c.oid);
        // Eight bytes beyond the minimum, all zero, so no handler reads past the buffer at any
        // tested length.
        Bytes b(c.min + 8, 0);
        for (ULONG len : {0u, c.min - 1}) {
            Answer x = c.is_set ? set(c.oid, b.data(), len) : query(c.oid, b.data(), len);
            EXPECT_EQ(x.status, NDIS_STATUS_INVALID_LENGTH) << len;
            // A refused length reports the minimum as needed and counts nothing as written or
            // read.
            EXPECT_EQ(x.needed, c.min) << len;
            EXPECT_EQ(x.done, 0u) << len;
        }
        Answer x{};
        // A null buffer with a length that would otherwise do must be refused before anything is
        // read from it.
        x = c.is_set ? set(c.oid, nullptr, c.min) : query(c.oid, nullptr, c.min);
        EXPECT_EQ(x.status, NDIS_STATUS_INVALID_LENGTH) << "no buffer at all";
        x = c.is_set ? set(c.oid, b.data(), c.min) : query(c.oid, b.data(), c.min);
        EXPECT_EQ(x.status, c.zeroed);
        // At exactly the minimum, done is the minimum for queries and sets alike.
        EXPECT_EQ(x.done, c.min);
        // needed differs by direction on success: sets report the minimum, TAPI queries report 0.
        EXPECT_EQ(x.needed, c.is_set ? c.min : 0u);
    }
    // The other direction of a TAPI OID, a TAPI OID nobody serves, and OIDs beyond the set.
    Bytes b(400, 0);
    struct Other {
        NDIS_OID oid;
        bool is_set;
        NDIS_STATUS status;
    };
    // A TAPI OID sent in the wrong direction (ANSWER as a query, OPEN as a set) and TAPI OIDs with
    // no handler share one code. OIDs outside the TAPI set get INVALID_OID instead. The 400-byte
    // buffer rules out any length check as the cause.
    const Other others[] = {
        {OID_TAPI_ANSWER, false, 0xC0012016}, {OID_TAPI_OPEN, true, 0xC0012016}, {OID_TAPI_DIAL, true, 0xC0012016},
        {OID_TAPI_NEGOTIATE_EXT_VERSION, false, 0xC0012016}, {0x07030123, false, NDIS_STATUS_INVALID_OID},
        {0x07030100, true, NDIS_STATUS_INVALID_OID},
    };
    for (const Other& o : others) {
        SCOPED_TRACE(testing::Message() << std::hex << "oid 0x" << o.oid);
        Answer x = o.is_set ? set(o.oid, b.data(), 400) : query(o.oid, b.data(), 400);
        EXPECT_EQ(x.status, o.status);
        // A refusal of this kind reports neither bytes done nor bytes needed.
        EXPECT_EQ(x.done, 0u);
        EXPECT_EQ(x.needed, 0u);
    }
}

// ---- general and WAN OIDs ----

TEST_F(TapiTest, GeneralAndWanQueriesAnswerTheirValueOrTheLengthTheyNeed)
{
    struct Case {
        NDIS_OID oid;
        Bytes value;  // empty: answered INVALID_OID
    };
    // Least significant byte first, matching how a ULONG lies in the little-endian buffer the
    // driver writes.
    auto word = [](ULONG v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    // The description answer is a fixed 50-byte field: 35 characters of text followed by zero
    // padding, not just the string and its NUL.
    Bytes description(50, 0);
    std::memcpy(description.data(), "Quorlane Systems Dravenport Adapter", 35);
    // The expected WAN info is the adapter's own 40-byte record, so the loop checks only the copy;
    // the values it holds are pinned after the loop.
    Bytes wanInfo(40);
    std::memcpy(wanInfo.data(), &a->WanInfo, 40);
    // Each value's length is also the exact answer size: 4-byte words, one 2-byte value, a
    // 3-character code with its NUL, the 50-byte description, two 6-byte addresses and the 40-byte
    // record. The last three OIDs are expected to answer INVALID_OID.
    const Case cases[] = {
        {0x00010102, word(0)},      {0x00010103, word(3)},    {0x00010104, word(3)},    {0x00010105, word(2046)},
        {0x00010106, word(2014)},   {0x00010107, word(64000)}, {0x0001010A, word(2046)}, {0x0001010F, word(2046)},
        {0x00010111, word(2046)},   {0x00010113, word(14)},   {0x04010105, word(2)},    {0x00010110, Bytes{0x00, 0x04}},
        {0x0001010C, Bytes{'Q', 'L', 'S', 0}}, {0x0001010D, description},
        {0x04010101, Bytes{'Q', 'L', 'S', 'I', 'D', '1'}}, {0x04010102, Bytes{'Q', 'L', 'S', 'I', 'D', '1'}},
        {0x04010107, wanInfo},      {0x0001010E, {}},         {0x00010112, {}},         {0x04010103, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "oid 0x" << c.oid);
        // Filled with 0xEE, so a byte written on a refused request shows up.
        Bytes b(64, 0xEE);
        if (c.value.empty()) {
            Answer x = query(c.oid, b.data(), 64);
            EXPECT_EQ(x.status, NDIS_STATUS_INVALID_OID);
            EXPECT_EQ(x.done, 0u);
            continue;
        }
        ULONG n = ULONG(c.value.size());
        // For the 2-byte value this tries lengths 0 and 1, and for a word 0 and 3. Both must be
        // refused with the exact size as needed.
        for (ULONG len : {0u, n - 1}) {
            Answer x = query(c.oid, b.data(), len);
            EXPECT_EQ(x.status, NDIS_STATUS_INVALID_LENGTH) << len;
            EXPECT_EQ(x.needed, n) << len;
            EXPECT_EQ(b[0], 0xEE) << "nothing written on a short buffer";
        }
        // A buffer of exactly n bytes, also pre-filled: success there, with every byte equal to
        // the expected value, shows the handler writes no more than n.
        Bytes exact(n, 0xEE);
        Answer e = query(c.oid, exact.data(), n);
        EXPECT_EQ(e.status, NDIS_STATUS_SUCCESS) << "a buffer of exactly the length";
        EXPECT_EQ(exact, c.value);
        Answer x = query(c.oid, b.data(), 64);
        EXPECT_EQ(x.status, NDIS_STATUS_SUCCESS);
        // On a successful general or WAN query, needed also reports the answer's size, unlike the
        // TAPI queries, which report 0.
        EXPECT_EQ(x.done, n);
        EXPECT_EQ(x.needed, n);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + n), c.value);
    }
    // Pinned after the loop because the expected record was copied from the adapter itself.
    EXPECT_EQ(a->WanInfo.MaxFrameSize, 2014u);
    EXPECT_EQ(a->WanInfo.FramingBits, 0x80000F00u);

    // The supported list: 59 OIDs, the last the vendor OID.
    Bytes list(236);
    // 236 bytes holds 59 OIDs of 4 bytes each; the last entry starts at 58 × 4 = 232.
    Answer x = query(0x00010101, list.data(), 236);
    ASSERT_EQ(x.status, NDIS_STATUS_SUCCESS);
    ULONG last;
    std::memcpy(&last, &list[232], 4);
    EXPECT_EQ(last, 0xFF000000u);

    // The hardware status follows the adapter's failure mark.
    a->AdapterFailed = 1;
    ULONG hw = 0;
    EXPECT_EQ(query(0x00010102, hw), NDIS_STATUS_SUCCESS);
    // The same OID that answered 0 at the top of the table now answers 4.
    EXPECT_EQ(hw, 4u);
    a->AdapterFailed = 0;
}

// The packet filter takes any length; the lookahead is a word, and a buffer too short
// for one is refused rather than reported as read.
TEST_F(TapiTest, GeneralSetsReadNoMoreThanTheBufferHolds)
{
    struct Case {
        NDIS_OID oid;
        ULONG length;
        NDIS_STATUS status;
        ULONG read, needed;
    };
    // The first OID reads exactly the length it is given, even 0, and reports that length as
    // needed. The second needs a 4-byte word: 0 or 3 bytes are refused with nothing read, and 8
    // bytes read only 4.
    const Case cases[] = {
        {0x0001010E, 0, NDIS_STATUS_SUCCESS, 0, 0},           {0x0001010E, 7, NDIS_STATUS_SUCCESS, 7, 7},
        {0x0001010F, 0, NDIS_STATUS_INVALID_LENGTH, 0, 4},    {0x0001010F, 3, NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {0x0001010F, 4, NDIS_STATUS_SUCCESS, 4, 4},           {0x0001010F, 8, NDIS_STATUS_SUCCESS, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "oid 0x" << c.oid << std::dec << " length " << c.length);
        // Eight bytes, so the longest length in the table fits.
        Bytes b(8, 0);
        Answer x = set(c.oid, b.data(), c.length);
        EXPECT_EQ(x.status, c.status);
        EXPECT_EQ(x.done, c.read);
        EXPECT_EQ(x.needed, c.needed);
    }
}

TEST_F(TapiTest, VendorOidHandsTheRecordToTheManagementServiceWhateverItsLength)
{
    // Lengths 0, 3, 84 and 200: too short for any header, a full record and a long one. Each is
    // answered with success, and both done and needed equal the length given.
    for (ULONG len : {0u, 3u, 84u, 200u}) {
        SCOPED_TRACE(len);
        Bytes b(len + 4, 0);
        // The record's Status field lies at offset 20; the sentinel is written only when the
        // record is long enough to hold it.
        if (len >= 24) std::memcpy(&b[20], "\xEF\xBE\xAD\xDE", 4);  // Status sentinel
        // A zero length goes with a null buffer, which must not be touched.
        Answer x = query(0xFF000000, len ? b.data() : nullptr, len);
        EXPECT_EQ(x.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(x.done, len);
        EXPECT_EQ(x.needed, len);
        // Only records long enough to hold Status are read back. The sentinel must have been
        // replaced by one of the two codes named below.
        if (len >= 24) {
            ULONG status;
            std::memcpy(&status, &b[20], 4);
            EXPECT_TRUE(status == 0xF0000001u || status == 0xF0000003u) << std::hex << status;  // bad signature / not served
        }
    }
    Bytes b(100);
    // The vendor OID is served only as a query; as a set it is an unknown OID.
    EXPECT_EQ(set(0xFF000000, b.data(), 100).status, NDIS_STATUS_INVALID_OID);
}

TEST_F(TapiTest, SetLinkInfoStoresTheRecordOnlyForALinkInUseOfThisAdapter)
{
    NDIS_WAN_SET_LINK_INFO info{};
    info.MaxSendFrameSize = 1500;
    info.SendACCM = 0x000A0000;
    info.RecvACCM = 0xFFFFFFFF;
    // 40 bytes is 4 short of the 44-byte record, so the set is refused with 44 as needed.
    Answer x = set(0x04010108, &info, 40);
    EXPECT_EQ(x.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(x.needed, 44u);

    // A zero handle, the handle of Link 23 (past the 23 in use), Link 3's handle with 0x100 added,
    // a value that matches no handle, and a bare index 3.
    const ULONG refused[] = {0, link(23)->LinkHandle /* not in use */, link(3)->LinkHandle + 0x100, 0xDEADBEEF, 3};
    for (ULONG h : refused) {
        SCOPED_TRACE(h);
        info.NdisLinkHandle = h;
        // The length is right, so the set and the query both refuse these handles as invalid data,
        // not as a bad length.
        EXPECT_EQ(set(0x04010108, &info, 44).status, NDIS_STATUS_INVALID_DATA);
        EXPECT_EQ(query(0x04010109, &info, 44).status, NDIS_STATUS_INVALID_DATA);
    }
    // Link 3's handle with 0x100 added was refused without writing anything into Link 3.
    EXPECT_EQ(link(3)->WanLinkInfo.SendACCM, 0u) << "nothing stored on a failure";

    info.NdisLinkHandle = link(3)->LinkHandle;
    // With Link 3's own handle the whole 44-byte record counts as read, and both ACCM words are
    // stored.
    x = set(0x04010108, &info, 44);
    EXPECT_EQ(x.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(x.done, 44u);
    EXPECT_EQ(link(3)->WanLinkInfo.SendACCM, 0x000A0000u);
    EXPECT_EQ(link(3)->WanLinkInfo.RecvACCM, 0xFFFFFFFFu);

    NDIS_WAN_SET_LINK_INFO got{};
    got.NdisLinkHandle = link(3)->LinkHandle;
    // The query checks its length first: 3 bytes is refused before the handle is even looked at.
    EXPECT_EQ(query(0x04010109, &got, 3).status, NDIS_STATUS_INVALID_LENGTH);
    x = query(0x04010109, &got, 44);
    EXPECT_EQ(x.status, NDIS_STATUS_SUCCESS);
    // The record read back equals the 44 bytes that were set, its handle included.
    EXPECT_EQ(0, std::memcmp(&got, &info, 44));
}

// ---- lookups ----

TEST_F(TapiTest, DeviceIdsMapAcrossGroupsAndRefuseEverythingOutside)
{
    // A record of its own: two groups of 23 and 30 Links in use, device IDs from 100.
    auto* b = static_cast<Adapter*>(calloc(1, sizeof(Adapter)));
    // calloc gives a record that is all zero except the fields set below, so only the lookup
    // arithmetic is tested, with no driver initialisation.
    ASSERT_NE(b, nullptr);
    b->NumberOfGroups = 2;
    b->LinksPerGroup[0] = 23;
    b->LinksPerGroup[1] = 30;
    b->DeviceIDBase = 100;
    struct Case {
        ULONG id;
        int group, index;  // -1: none
    };
    // With base 100, group 0 covers IDs 100 to 122 (23 Links) and group 1 covers 123 to 152 (30
    // Links). 99 and 153 lie just outside. 0 and 0xFFFFFFFF check the subtraction of the base at
    // both ends of the range.
    const Case cases[] = {{99, -1, -1},  {100, 0, 0},  {122, 0, 22},   {123, 1, 0},
                          {152, 1, 29},  {153, -1, -1}, {0, -1, -1}, {0xFFFFFFFF, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Link* l = LinkFromDeviceId(b, c.id);
        if (c.group < 0) {
            EXPECT_EQ(l, nullptr);
            continue;
        }
        ASSERT_EQ(l, &b->NdisWanInfo[c.group][c.index]);
        // GroupID and Index are set by hand because calloc left them zero. LinkDeviceIndex then
        // maps back: group 1, index 29 gives 23 + 29 = 52, and 100 + 52 = 152.
        l->GroupID = c.group;
        l->Index = c.index;
        EXPECT_EQ(b->DeviceIDBase + LinkDeviceIndex(b, l), c.id);
    }
    // The record was never registered with the driver, so it can be freed directly.
    free(b);
}

TEST_F(TapiTest, LineHandlesNameOnlyLinksInUseOfTheirOwnAdapter)
{
    EXPECT_EQ(LinkFromLineHandle(a, link(0)->LinkHandle), link(0));
    // Link 22 is the last of the 23 in use.
    EXPECT_EQ(LinkFromLineHandle(a, link(22)->LinkHandle), link(22));
    // Link 23 has a handle field but is not in use, so its handle resolves to nothing.
    EXPECT_EQ(LinkFromLineHandle(a, link(23)->LinkHandle), nullptr);
    EXPECT_EQ(LinkFromLineHandle(a, 0), nullptr);
    // A Link's address cut to 32 bits must not resolve either; only handles the driver issued do.
    EXPECT_EQ(LinkFromLineHandle(a, ULONG(uintptr_t(link(0)))), nullptr) << "a truncated pointer is no handle";

    // Another adapter registered in the driver refuses this one's handles.
    auto* b = static_cast<Adapter*>(calloc(1, sizeof(Adapter)));
    b->NumberOfGroups = 1;
    b->LinksPerGroup[0] = 23;
    LinkHandlesRegister(b);
    EXPECT_EQ(LinkFromLineHandle(b, link(0)->LinkHandle), nullptr);
    // Unregistered before the free, so the driver's registration is not left naming the freed
    // record.
    LinkHandlesUnregister(b);
    free(b);
}

// ---- WAN indications ----

TEST_F(TapiTest, LineUpStoresTheContextNdisGivesAndLineDownIsIndicatedOnce)
{
    Link* l = link(4);
    size_t m = mark();
    // Line-down on a Link that never went up indicates nothing.
    locked([&] { LinkLineDown(l); });
    EXPECT_EQ(mark(), m) << "no line-down for a Link that never went up";

    l->LinkSpeed = 56000;
    // Set beforehand so the test can show that line-up clears it.
    l->TransferTerminated = 1;
    locked([&] { LinkLineUp(l); });
    ASSERT_EQ(mark(), m + 1);
    const auto& up = na->indications[m];
    ASSERT_EQ(up.status, NDIS_STATUS_WAN_LINE_UP);
    ASSERT_EQ(up.buffer.size(), sizeof(NDIS_MAC_LINE_UP));
    NDIS_MAC_LINE_UP rec;
    std::memcpy(&rec, up.buffer.data(), sizeof rec);
    // The line-up record gives the speed in units of 100 bit/s, so 56000 becomes 560.
    EXPECT_EQ(rec.LinkSpeed, 560u);
    EXPECT_EQ(rec.Quality, 1u);
    EXPECT_EQ(rec.NdisLinkHandle, l->LinkHandle);
    // The connection wrapper ID is the Link's own handle, the same value as the link handle.
    EXPECT_EQ(rec.ConnectionWrapperID, l->LinkHandle);
    EXPECT_EQ(rec.NdisLinkContext, 0u) << "recorded as sent, before NDISWAN wrote its context";
    // The host's NDISWAN model writes its context into the record after the indication is
    // recorded; the Link then keeps that nonzero context and uses it for every later fragment and
    // line-down.
    EXPECT_NE(l->NdisLinkContext, 0u);
    EXPECT_EQ(l->TransferTerminated, 0);
    NDIS_WAN_LINK_HANDLE context = l->NdisLinkContext;

    locked([&] { LinkFragment(l, WAN_ERROR_TIMEOUT); });
    locked([&] { LinkLineDown(l); });
    locked([&] { LinkLineDown(l); });
    locked([&] { LinkFragment(l, WAN_ERROR_TIMEOUT); });
    // Fragment, down, down, fragment: only the first two are indicated. After the first line-down
    // the context is zero, so the second down and the last fragment indicate nothing.
    ASSERT_EQ(mark(), m + 3) << "one fragment, one line-down, nothing after";
    EXPECT_EQ(na->indications[m + 1].status, NDIS_STATUS_WAN_FRAGMENT);
    // Eight bytes: the saved context, least significant byte first, with its two upper bytes
    // expected zero, then the error code passed in, 0x10.
    EXPECT_EQ(na->indications[m + 1].buffer, (Bytes{uint8_t(context), uint8_t(context >> 8), 0, 0, 0x10, 0, 0, 0}));
    EXPECT_EQ(na->indications[m + 2].status, NDIS_STATUS_WAN_LINE_DOWN);
    // Line-down clears the context, and that is what keeps the later down and fragment silent.
    EXPECT_EQ(l->NdisLinkContext, 0u);

    // A Link in a raw receive test tells NDISWAN nothing.
    l->InboundBackToBack = 1;
    // With InboundBackToBack set, line-up indicates nothing; the flag is cleared again at once.
    locked([&] { LinkLineUp(l); });
    EXPECT_EQ(mark(), m + 3);
    l->InboundBackToBack = 0;
}

// ---- lines ----

TEST_F(TapiTest, ProviderInitialiseAndDevCapsNameEveryLine)
{
    NDIS_TAPI_PROVIDER_INITIALIZE init{};
    init.ulDeviceIDBase = 0;
    ASSERT_EQ(query(OID_TAPI_PROVIDER_INITIALIZE, init), NDIS_STATUS_SUCCESS);
    // Provider initialise writes back one line device per Link in use: 23.
    EXPECT_EQ(init.ulNumLineDevs, 23u);

    // Room for everything: provider info, then the name.
    Bytes b(400, 0xEE);
    auto* caps = reinterpret_cast<NDIS_TAPI_GET_DEV_CAPS*>(b.data());
    caps->ulDeviceID = 5;
    caps->LineDevCaps.ulTotalSize = 400 - 12;
    ASSERT_EQ(query(OID_TAPI_GET_DEV_CAPS, b.data(), 400).status, NDIS_STATUS_SUCCESS);
    const LINE_DEV_CAPS& c = caps->LineDevCaps;
    // 236 bytes of fixed structure, plus 13 bytes of provider info, plus 17 bytes of line name (16
    // characters and the NUL), gives 266.
    EXPECT_EQ(c.ulNeededSize, 236u + 13 + 17);
    EXPECT_EQ(c.ulUsedSize, c.ulNeededSize);
    EXPECT_EQ(c.ulProviderInfoSize, 13u);
    // Offsets count from LineDevCaps, which is why 12 is added when reading from b. The provider
    // info starts right after the fixed 236 bytes.
    EXPECT_EQ(c.ulProviderInfoOffset, 236u);
    EXPECT_EQ(0, std::memcmp(b.data() + 12 + 236, "ISDN\0VORNET\0\0", 13));
    EXPECT_EQ(c.ulLineNameSize, 17u);
    // The line name ends with the device ID, 5 here.
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 12 + c.ulLineNameOffset), "RIROVE Channel:5");
    // The permanent line ID is the device ID.
    EXPECT_EQ(c.ulPermanentLineID, 5u);
    EXPECT_EQ(c.ulMediaModes, 0x102u);
    EXPECT_EQ(c.ulLineStates, 0x40ECEu);

    // A 248-byte request whose structure says 236: the sizes, nothing copied.
    Bytes small(248, 0);
    caps = reinterpret_cast<NDIS_TAPI_GET_DEV_CAPS*>(small.data());
    caps->LineDevCaps.ulTotalSize = 236;
    ASSERT_EQ(query(OID_TAPI_GET_DEV_CAPS, small.data(), 248).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(caps->LineDevCaps.ulNeededSize, 236u + 13 + 17);
    // Only the fixed part is used: the needed size still reports all 266 bytes, but no name is
    // copied, so its size stays 0.
    EXPECT_EQ(caps->LineDevCaps.ulUsedSize, 236u);
    EXPECT_EQ(caps->LineDevCaps.ulLineNameSize, 0u);

    // A structure claiming more room than the buffer has gets only what the buffer holds.
    caps->LineDevCaps.ulTotalSize = 4096;
    ASSERT_EQ(query(OID_TAPI_GET_DEV_CAPS, small.data(), 248).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(caps->LineDevCaps.ulUsedSize, 236u);

    // Device IDs outside the provider's range.
    init.ulDeviceIDBase = 10;
    ASSERT_EQ(query(OID_TAPI_PROVIDER_INITIALIZE, init), NDIS_STATUS_SUCCESS);
    for (ULONG id : {9u, 33u, 0xFFFFFFFFu}) {
        caps->ulDeviceID = id;
        EXPECT_EQ(query(OID_TAPI_GET_DEV_CAPS, small.data(), 248).status, 0xC0012015u) << id;
    }
}

TEST_F(TapiTest, LongDeviceNamesAreShortenedAndKeepTheChannel)
{
    CHAR name[TAPI_LINE_NAME_MAX + 1];
    // Every byte of DeviceName is 'X' and there is no terminator, so the name routine must bound
    // its own read.
    std::memset(a->DeviceName, 'X', DEVICE_NAME_SIZE);  // no NUL at all
    ULONG n = TapiLineName(a, 4000000000u, name);
    // The device name is cut to 20 characters, then " Channel:" (9 characters) and the 10 digits
    // of 4000000000: 20 + 9 + 10 = 39.
    EXPECT_EQ(n, 39u);
    EXPECT_EQ(std::string(name), std::string(20, 'X') + " Channel:4000000000");
}

TEST_F(TapiTest, OpenTakesTheLinkForTapiAndCloseGivesItBack)
{
    size_t m = mark();
    ULONG hd = open_line(2, 0x777);
    // The line handle TAPI gets is the Link's own handle.
    EXPECT_EQ(hd, link(2)->LinkHandle);
    EXPECT_EQ(link(2)->CurrentOwner, ULONG(OWNER_TELEPHONY_SUBSYSTEM));
    // The owner context holds TAPI's htLine, 0x777, and the open event carries it back in htLine.
    EXPECT_EQ(link(2)->OwnerContext, 0x777u);
    EXPECT_EQ(a->OpenLineCount, 1u);
    auto ev = tapi_events(m);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].htLine, 0x777u);
    EXPECT_EQ(ev[0].ulMsg, ULONG(LINE_LINEDEVSTATE));
    EXPECT_EQ(ev[0].ulParam1, ULONG(LINEDEVSTATE_OPEN));

    NDIS_TAPI_OPEN again{};
    again.ulDeviceID = 2;
    // A second open of an open device is refused, and the first open's context is kept.
    EXPECT_EQ(query(OID_TAPI_OPEN, again), 0xC001201Bu);
    EXPECT_EQ(link(2)->OwnerContext, 0x777u);

    m = mark();
    // NDIS_TAPI_CLOSE is brace-initialised with the request ID 0 and then hdLine.
    NDIS_TAPI_CLOSE close{0, hd};
    EXPECT_EQ(set(OID_TAPI_CLOSE, close), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(tapi_events(m).empty()) << "no LINEDEVSTATE for close, the call was idle";
    EXPECT_EQ(link(2)->CurrentOwner, ULONG(OWNER_NONE));
    EXPECT_EQ(a->OpenLineCount, 0u);
    // A second close of the same handle is refused, and the open-line count stays at 0 instead of
    // going below.
    EXPECT_EQ(set(OID_TAPI_CLOSE, close), 0xC0012011u) << "a closed line's handle is gone";
    EXPECT_EQ(a->OpenLineCount, 0u);
    // Reopening gives the same handle: a line handle belongs to the Link, not to one open.
    EXPECT_EQ(open_line(2), hd);

    // A Link a serial port owns can neither be opened nor closed by TAPI.
    ASSERT_NE(LinkAcquire(a, 0, 0, 7, OWNER_VOVIZ4EZ), nullptr);
    NDIS_TAPI_OPEN o{};
    o.ulDeviceID = 7;
    // The open is refused with the same code as a double open.
    EXPECT_EQ(query(OID_TAPI_OPEN, o), 0xC001201Bu);
    NDIS_TAPI_CLOSE c7{0, link(7)->LinkHandle};
    // TAPI cannot close a Link it does not own: the handle is refused as if it were unknown, and
    // the owner is kept.
    EXPECT_EQ(set(OID_TAPI_CLOSE, c7), 0xC0012011u);
    EXPECT_EQ(link(7)->CurrentOwner, ULONG(OWNER_VOVIZ4EZ));
}

TEST_F(TapiTest, GetIdAnswersTheLinkHandleOrTheDeviceId)
{
    NDIS_TAPI_PROVIDER_INITIALIZE init{};
    // With base 40, device 46 is Link 6, and the line ID answered below is 46.
    init.ulDeviceIDBase = 40;
    query(OID_TAPI_PROVIDER_INITIALIZE, init);
    ULONG hd = open_line(40 + 6);
    const size_t m = mark();
    locked([&] { TapiLineDevStateHandler(a, link(6), LINEDEVSTATE_RINGING); });
    ASSERT_FALSE(tapi_events(m).empty());
    // The first event of the ring is NEWCALL, so ulParam1 is the call handle the call select
    // needs.
    const ULONG hdCall = tapi_events(m)[0].ulParam1;  // the call the call's select names
    struct Case {
        const char* cls;
        ULONG select;
        ULONG total;
        NDIS_STATUS status;
        ULONG needed, used;
    };
    // "NDIS" and "ndis" both match, so class names are compared without regard to case. The ndis
    // class needs 24 bytes of header + 4 for the handle + "isdn" and its NUL = 33. The tapi/line
    // class needs 24 + 4 for the device ID = 28. A total of 24 gets only the header. Unknown
    // classes share one code, and select 3 gets another.
    const Case cases[] = {
        {"NDIS", 1, 100, 0, 33, 33},      {"tapi/LINE", 2, 100, 0, 28, 28}, {"ndis", 4, 24, 0, 33, 24},
        {"ndisx", 1, 100, 0xC0012010, 0, 0}, {"comm", 1, 100, 0xC0012010, 0, 0}, {"ndis", 3, 100, 0xC0000001, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        Bytes b(200, 0);
        auto* r = reinterpret_cast<NDIS_TAPI_GET_ID*>(b.data());
        r->hdLine = hd;
        // LINECALLSELECT_CALL (4) needs the call's handle in hdCall; the other selects get the
        // line handle there.
        r->hdCall = c.select == LINECALLSELECT_CALL ? hdCall : hd;
        r->ulSelect = c.select;
        // The class string sits at offset 160 inside the 200-byte request, and its size counts the
        // NUL.
        r->ulDeviceClassOffset = 160;
        r->ulDeviceClassSize = ULONG(std::strlen(c.cls) + 1);
        std::memcpy(b.data() + 160, c.cls, r->ulDeviceClassSize);
        r->DeviceID.ulTotalSize = c.total;
        ASSERT_EQ(query(OID_TAPI_GET_ID, b.data(), 200).status, c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(r->DeviceID.ulNeededSize, c.needed);
        EXPECT_EQ(r->DeviceID.ulUsedSize, c.used);
        // A 24-byte total leaves no room for the string, so only the sizes were checked.
        if (c.used == 24) continue;
        EXPECT_EQ(r->DeviceID.ulStringOffset, 24u);
        EXPECT_EQ(r->DeviceID.ulStringFormat, 4u);
        ULONG v;
        // DeviceID starts at offset 28 of the request; its string follows its 24-byte header.
        std::memcpy(&v, b.data() + 28 + 24, 4);
        if (c.needed == 33) {
            // For the ndis class, the 4 bytes are the line handle, followed by "isdn".
            EXPECT_EQ(v, hd);
            EXPECT_STREQ(reinterpret_cast<char*>(b.data() + 28 + 28), "isdn");
        } else {
            // For the tapi/line class, the 4 bytes are the device ID: base 40 + Link 6 = 46.
            EXPECT_EQ(v, 46u);
        }
    }
    // A class that lies outside the request is no class.
    Bytes b(60, 0);
    auto* r = reinterpret_cast<NDIS_TAPI_GET_ID*>(b.data());
    r->hdLine = hd;
    r->ulSelect = 1;
    // Offset 56 with a size of 0xFFFFFFF0 runs far past the 60-byte request, and in 32-bit
    // arithmetic the sum wraps to 40. It is answered with the unknown-class code.
    r->ulDeviceClassOffset = 56;
    r->ulDeviceClassSize = 0xFFFFFFF0;
    EXPECT_EQ(query(OID_TAPI_GET_ID, b.data(), 60).status, 0xC0012010u);
}

TEST_F(TapiTest, StatusMessagesAcceptOnlySupportedStatesAndStoreNothingOnFailure)
{
    ULONG hd = open_line(0);
    struct Case {
        ULONG line, address;
        NDIS_STATUS status;
    };
    // 0x10 alone is refused. 0x4 is accepted for the line, but address 0x2 then gets a different
    // code. 0x10 with 0x2 gets the line's code, so line states are checked before address states.
    // Only 0x204 with 0x5 succeeds.
    const Case cases[] = {{0x10, 0, 0xC0012012}, {0x4, 0x2, 0xC001201C}, {0x10, 0x2, 0xC0012012}, {0x204, 0x5, 0}};
    for (const Case& c : cases) {
        NDIS_TAPI_SET_STATUS_MESSAGES s{0, hd, c.line, c.address};
        EXPECT_EQ(set(OID_TAPI_SET_STATUS_MESSAGES, s), c.status) << c.line;
    }
    // Only the successful request was stored; the refused ones left no partial value.
    EXPECT_EQ(link(0)->LineStatesEnabled, 0x204u);
    EXPECT_EQ(link(0)->AddressStatesEnabled, 0x5u);
}

TEST_F(TapiTest, AddressRequestsCheckTheirArguments)
{
    ULONG hd = open_line(1);
    NDIS_TAPI_GET_ADDRESS_CAPS caps{};
    caps.ulDeviceID = 1;
    caps.LineAddressCaps.ulTotalSize = 176;
    struct Case {
        ULONG addressId, ext, device;
        NDIS_STATUS status;
    };
    // Address 1 is refused because only address 0 exists. Extension version 0x20000 is refused,
    // device 99 is out of range, and the last case succeeds. One code per check.
    const Case cases[] = {{1, 0, 1, 0xC001200A}, {0, 0x20000, 1, 0xC0012007}, {0, 0x10000, 99, 0xC0012015},
                          {0, 0x10000, 1, 0}};
    for (const Case& c : cases) {
        caps.ulAddressID = c.addressId;
        caps.ulExtVersion = c.ext;
        caps.ulDeviceID = c.device;
        EXPECT_EQ(query(OID_TAPI_GET_ADDRESS_CAPS, caps), c.status);
    }
    // With a total of 176 the fixed part fills the structure, so the 8-byte address is counted as
    // needed but not copied.
    EXPECT_EQ(caps.LineAddressCaps.ulNeededSize, 176u + 8);  // "5551001" and its NUL do not fit
    EXPECT_EQ(caps.LineAddressCaps.ulUsedSize, 176u);
    EXPECT_EQ(caps.LineAddressCaps.ulCallFeatures, 0xC4u);

    Bytes b(300, 0);
    auto* big = reinterpret_cast<NDIS_TAPI_GET_ADDRESS_CAPS*>(b.data());
    big->ulDeviceID = 1;
    // LineAddressCaps starts 16 bytes into the request, which leaves 284 bytes for it.
    big->LineAddressCaps.ulTotalSize = 300 - 16;
    ASSERT_EQ(query(OID_TAPI_GET_ADDRESS_CAPS, b.data(), 300).status, 0u);
    // The address follows the fixed 176 bytes directly.
    EXPECT_EQ(big->LineAddressCaps.ulAddressOffset, 176u);
    EXPECT_STREQ(reinterpret_cast<char*>(b.data() + 16 + 176), "5551001");

    NDIS_TAPI_GET_ADDRESS_ID id{};
    id.hdLine = hd;
    id.ulAddressMode = 1;
    // Address mode 1 gets a plain failure, not a TAPI code.
    EXPECT_EQ(query(OID_TAPI_GET_ADDRESS_ID, id), NDIS_STATUS_FAILURE);
    id.ulAddressMode = 2;
    id.ulAddressSize = 32;
    // In mode 2 an address size of 32 is refused and a size of 8 is accepted.
    EXPECT_EQ(query(OID_TAPI_GET_ADDRESS_ID, id), 0xC0012018u);
    id.ulAddressSize = 8;
    EXPECT_EQ(query(OID_TAPI_GET_ADDRESS_ID, id), 0u);

    NDIS_TAPI_GET_ADDRESS_STATUS st{};
    st.hdLine = hd;
    st.ulAddressID = 1;
    // Address IDs other than 0 are refused here too, with the same code as in the caps request.
    EXPECT_EQ(query(OID_TAPI_GET_ADDRESS_STATUS, st), 0xC001200Au);
    st.ulAddressID = 0;
    EXPECT_EQ(query(OID_TAPI_GET_ADDRESS_STATUS, st), 0u);
    EXPECT_EQ(st.LineAddressStatus.ulAddressFeatures, 2u);
    // 999 is the provider's answer for rings before no-answer.
    EXPECT_EQ(st.LineAddressStatus.ulNumRingsNoAnswer, 999u);
}

// ---- calls ----

TEST_F(TapiTest, OfferedCallRingsOnceAsNewCallAndTimesOutWithoutAnswer)
{
    ULONG hd = open_line(3, 0x333);
    Link* l = link(3);
    size_t m = mark();
    locked([&] { TapiLineDevStateHandler(a, l, LINEDEVSTATE_RINGING); });
    auto ev = tapi_events(m);
    // One ring of a new call gives three events, in order: NEWCALL, LINEDEVSTATE and CALLSTATE.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].ulMsg, ULONG(LINE_NEWCALL));
    EXPECT_EQ(ev[0].htLine, 0x333u);
    const ULONG hdCall = ev[0].ulParam1;  // the provider's handle of the call
    EXPECT_EQ(LinkFromCallHandle(a, hdCall), l);
    // The call handle differs from the line handle, and it leads back to the same Link.
    EXPECT_NE(hdCall, hd);
    ULONG htCall = l->htCall;
    EXPECT_NE(htCall, 0u) << "TAPI's call handle is written back into ulParam2";
    EXPECT_EQ(ev[1].ulMsg, ULONG(LINE_LINEDEVSTATE));
    // ulParam3 of the LINEDEVSTATE event is the ring count, 1 for the first ring.
    EXPECT_EQ(ev[1].ulParam2, 1u);
    EXPECT_EQ(ev[1].ulParam3, 1u);
    EXPECT_EQ(ev[2].ulMsg, ULONG(LINE_CALLSTATE));
    EXPECT_EQ(ev[2].htCall, htCall);
    EXPECT_EQ(ev[2].ulParam1, ULONG(LINECALLSTATE_OFFERING));
    // The offering state's ulParam3, 0x100, is what the call-state event carries for an offered
    // call.
    EXPECT_EQ(ev[2].ulParam3, 0x100u);

    m = mark();
    locked([&] { TapiLineDevStateHandler(a, l, LINEDEVSTATE_RINGING); });
    ev = tapi_events(m);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].ulMsg, ULONG(LINE_LINEDEVSTATE));
    // A further ring only raises the ring count to 2; no new call and no new call state are
    // indicated.
    EXPECT_EQ(ev[0].ulParam3, 2u);

    // The NDIS link of an earlier call still up: the time-out is a WAN fragment too.
    l->NdisLinkContext = 0x4321;
    m = mark();
    // The timer was armed when the call was offered. It has not fired at 69.9 seconds and has
    // fired by 70.1 seconds.
    r.host.run_for(plat::ms(69900));
    EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_OFFERING));
    r.host.run_for(plat::ms(200));
    EXPECT_EQ(call_states(m), std::vector<ULONG>{LINECALLSTATE_DISCONNECTED});
    EXPECT_EQ(tapi_events(m).back().ulParam2, ULONG(LINEDISCONNECTMODE_NOANSWER));
    // The nonzero context adds exactly one WAN fragment and one line-down to the time-out.
    EXPECT_EQ(count_status(NDIS_STATUS_WAN_FRAGMENT, m), 1u);
    EXPECT_EQ(count_status(NDIS_STATUS_WAN_LINE_DOWN, m), 1u) << "the call is cleared";

    NDIS_TAPI_GET_CALL_STATUS cs{};
    cs.hdCall = hdCall;
    // The call handle still answers after the time-out, because the call stays disconnected until
    // TAPI closes it.
    ASSERT_EQ(query(OID_TAPI_GET_CALL_STATUS, cs), 0u);
    EXPECT_EQ(cs.LineCallStatus.ulCallState, ULONG(LINECALLSTATE_DISCONNECTED));
    // The call state mode is the disconnect mode the time-out set.
    EXPECT_EQ(cs.LineCallStatus.ulCallStateMode, 0x40u);
    EXPECT_EQ(cs.LineCallStatus.ulCallPrivilege, 4u);
}

TEST_F(TapiTest, AnswerRestartsTheWindowAndConnectedCancelsItAndBringsTheLinkUp)
{
    ULONG hd = open_line(5);
    Link* l = link(5);
    size_t m = mark();
    locked([&] { TapiLineDevStateHandler(a, l, LINEDEVSTATE_RINGING); });
    ASSERT_FALSE(tapi_events(m).empty());
    const ULONG hdCall = tapi_events(m)[0].ulParam1;
    // 60 seconds into the 70-second window.
    r.host.run_for(plat::ms(60000));
    NDIS_TAPI_ANSWER ans{0, hdCall, 0, {0}};
    ASSERT_EQ(set(OID_TAPI_ANSWER, ans), 0u);
    EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_ACCEPTED));
    r.host.run_for(plat::ms(60000));
    // 120 seconds after the offer but only 60 after the answer: the call is still accepted, so the
    // answer re-armed the timer.
    EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_ACCEPTED)) << "answering restarted the 70 s";

    m = mark();
    locked([&] { TapiLineDevStateHandler(a, l, LINEDEVSTATE_CONNECTED); });
    EXPECT_EQ(call_states(m), std::vector<ULONG>{LINECALLSTATE_CONNECTED});
    // Connecting indicates CONNECTED to TAPI and a WAN line-up to NDISWAN, which leaves a nonzero
    // context on the Link.
    EXPECT_EQ(count_status(NDIS_STATUS_WAN_LINE_UP, m), 1u);
    EXPECT_NE(l->NdisLinkContext, 0u);
    // 80 seconds is past any 70-second window, and the call stays connected, so connecting
    // cancelled the timer.
    r.host.run_for(plat::ms(80000));
    EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_CONNECTED));

    NDIS_TAPI_GET_CALL_INFO info{};
    info.hdCall = hdCall;
    ASSERT_EQ(query(OID_TAPI_GET_CALL_INFO, info), 0u);
    // Call info names the line handle and the device ID, 5.
    EXPECT_EQ(info.LineCallInfo.hLine, hd);
    EXPECT_EQ(info.LineCallInfo.ulLineDeviceID, 5u);
    EXPECT_EQ(info.LineCallInfo.ulNeededSize, 296u);

    // The far end clears: disconnected (normal), the NDIS link goes down once.
    m = mark();
    locked([&] { TapiLineDevStateHandler(a, l, LINEDEVSTATE_DISCONNECTED); });
    // The second disconnect changes nothing, so TAPI sees one DISCONNECTED and NDISWAN one
    // line-down.
    locked([&] { TapiLineDevStateHandler(a, l, LINEDEVSTATE_DISCONNECTED); });
    EXPECT_EQ(call_states(m), std::vector<ULONG>{LINECALLSTATE_DISCONNECTED});
    EXPECT_EQ(count_status(NDIS_STATUS_WAN_LINE_DOWN, m), 1u);

    NDIS_TAPI_CLOSE_CALL cc{0, hdCall};
    m = mark();
    // Closing the disconnected call takes it to IDLE.
    ASSERT_EQ(set(OID_TAPI_CLOSE_CALL, cc), 0u);
    EXPECT_EQ(call_states(m), std::vector<ULONG>{LINECALLSTATE_IDLE});
}

TEST_F(TapiTest, MakeCallChecksTheLineTheStateAndTheAddress)
{
    ULONG hd = open_line(0);
    Bytes b(200, 0);
    auto* mc = reinterpret_cast<NDIS_TAPI_MAKE_CALL*>(b.data());
    // Each call of make zeroes and refills the whole 200-byte request. The address is copied only
    // if it fits, and uint64_t keeps offset + size from wrapping at 150 + 0xFFFFFFFF.
    auto make = [&](const char* dest, ULONG size, ULONG offset = 140) {
        std::fill(b.begin(), b.end(), 0);
        mc->hdLine = hd;
        mc->htCall = 0x9001;
        mc->bUseDefaultLineCallParams = 1;
        mc->ulDestAddressOffset = offset;
        mc->ulDestAddressSize = size;
        if (uint64_t(offset) + size <= b.size()) std::memcpy(b.data() + offset, dest, size);
        return query(OID_TAPI_MAKE_CALL, b.data(), 200).status;
    };
    // With the D channel of group 0 marked down, a make call is refused before the call state
    // changes.
    a->LineUp[0] = 0;
    EXPECT_EQ(make("555", 4), 0xC0012002u) << "D channel down";
    EXPECT_EQ(link(0)->CallState, ULONG(LINECALLSTATE_IDLE));
    a->LineUp[0] = 1;
    EXPECT_EQ(make("", 0), 0xC0012009u);
    // "RV" with its NUL has no digit, so it is refused with the same code as an empty address.
    EXPECT_EQ(make("RV", 3), 0xC0012009u) << "no digit";
    // Offset 198 plus 4 bytes passes the end of the 200-byte request.
    EXPECT_EQ(make("555", 4, 198), 0xC0012009u) << "address beyond the request";
    // A size of 0xFFFFFFFF at offset 150 wraps in 32-bit arithmetic and gets the same address
    // refusal.
    EXPECT_EQ(make("555", 0xFFFFFFFF, 150), 0xC0012009u);
    EXPECT_EQ(link(0)->CallState, ULONG(LINECALLSTATE_IDLE));

    link(0)->CallState = LINECALLSTATE_CONNECTED;
    // A line whose call is connected refuses a new call with a separate code.
    EXPECT_EQ(make("555", 4), 0xC0012008u);
    link(0)->CallState = LINECALLSTATE_IDLE;
    // The buffer still holds the last valid request from make; only the line handle is changed, to
    // one TAPI never opened.
    mc->hdLine = link(1)->LinkHandle;  // a line TAPI has not opened
    EXPECT_EQ(query(OID_TAPI_MAKE_CALL, b.data(), 200).status, 0xC0012011u);
}

TEST_F(TapiTest, ADialledCallReportsDialToneThenDiallingAndOneCallPerLine)
{
    // Three simulated seconds bring the line and its D channel up, which a placed call needs.
    r.host.run_for(plat::ms(3000));  // the line and its D channel come up
    ASSERT_EQ(a->LineUp[0], 1);
    ULONG hd = open_line(0, 0x111);
    Bytes b(160, 0);
    auto* mc = reinterpret_cast<NDIS_TAPI_MAKE_CALL*>(b.data());
    mc->hdLine = hd;
    mc->htCall = 0x9001;
    mc->bUseDefaultLineCallParams = 1;
    mc->ulDestAddressOffset = 140;
    mc->ulDestAddressSize = 5;
    // Five bytes: "555R" and its NUL.
    std::memcpy(b.data() + 140, "555R", 5);
    size_t m = mark();
    ASSERT_EQ(query(OID_TAPI_MAKE_CALL, b.data(), 160).status, 0u);
    // A successful make call writes the provider's call handle back into the request.
    const ULONG hdCall = mc->hdCall;
    Link* l = link(0);
    EXPECT_EQ(LinkFromCallHandle(a, hdCall), l);
    EXPECT_EQ(l->TransferCaps, 2u);
    EXPECT_EQ(l->LinkSpeed, 56000u);
    // The called number is stored behind a length byte; only the three digits, "555", are kept.
    EXPECT_EQ(std::string(l->CalledNumber + 1, l->CalledNumber[0]), "555");
    auto ev = tapi_events(m);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].ulParam1, ULONG(LINECALLSTATE_DIALTONE));
    EXPECT_EQ(ev[0].ulParam2, 1u);
    // TAPI's own call handle, htCall 0x9001, comes back in the events of the placed call.
    EXPECT_EQ(ev[0].htCall, 0x9001u);
    EXPECT_EQ(ev[1].ulParam1, ULONG(LINECALLSTATE_DIALING));

    // The same request again, while the first call is still dialling, gets the state refusal.
    EXPECT_EQ(query(OID_TAPI_MAKE_CALL, b.data(), 160).status, 0xC0012008u) << "one call per line";

    NDIS_TAPI_DROP d{0, hdCall, 0, {0}};
    EXPECT_EQ(set(OID_TAPI_DROP, d), 0u);
    // Dropping a dialling call leaves it disconnected, not idle; a close-call is still needed to
    // make it idle.
    EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_DISCONNECTED));
}

// TAPI may let go of a call late: the far end cleared it and the next call already
// rings the Link when the drop and close come. Every request that names a call answers
// the handle of the earlier call, and one never given, as unknown and leaves the new
// call as it was; the new call's handle serves them all.
TEST_F(TapiTest, ACallRequestNamingAnEarlierCallOfTheLinkIsRefusedAndTouchesNothing)
{
    open_line(6, 0x666);
    Link* l = link(6);
    // Returns the new call's handle when the ring produced NEWCALL, and 0 otherwise, so a ring
    // that does not start a new call fails the ASSERTs below.
    auto ring = [&] {
        size_t m = mark();
        locked([&] { TapiLineDevStateHandler(a, l, LINEDEVSTATE_RINGING); });
        auto ev = tapi_events(m);
        return !ev.empty() && ev[0].ulMsg == LINE_NEWCALL ? ev[0].ulParam1 : 0u;
    };
    const ULONG earlier = ring();
    ASSERT_NE(earlier, 0u);
    locked([&] {
        TapiLineDevStateHandler(a, l, LINEDEVSTATE_CONNECTED);
        // After the far end clears, the earlier call stays disconnected, because TAPI has not
        // closed it yet.
        TapiLineDevStateHandler(a, l, LINEDEVSTATE_DISCONNECTED);  // the far end clears
    });
    ASSERT_EQ(l->CallState, ULONG(LINECALLSTATE_DISCONNECTED));
    // A ring on a disconnected Link still starts a new call with its own handle.
    const ULONG current = ring();
    ASSERT_NE(current, 0u) << "the next call is offered as new";
    ASSERT_NE(current, earlier);
    ASSERT_EQ(l->CallState, ULONG(LINECALLSTATE_OFFERING));
    // A handle built for the next generation, so it names a call that was never given out.
    const ULONG never = LinkCallHandle(l, l->CallGeneration + 1u);

    struct Case {
        const char* name;
        NDIS_OID oid;
        bool is_set;
        ULONG length;
        // Offset of the hdCall field inside each request structure.
        size_t at;  // where hdCall lies
    };
    // Harmless requests first: with the current handle the last ones answer, drop and close.
    const Case cases[] = {
        {"get call status", OID_TAPI_GET_CALL_STATUS, false,
         sizeof(NDIS_TAPI_GET_CALL_STATUS), offsetof(NDIS_TAPI_GET_CALL_STATUS, hdCall)},
        {"get call info", OID_TAPI_GET_CALL_INFO, false,
         sizeof(NDIS_TAPI_GET_CALL_INFO), offsetof(NDIS_TAPI_GET_CALL_INFO, hdCall)},
        {"get call address id", OID_TAPI_GET_CALL_ADDRESS_ID, false,
         sizeof(NDIS_TAPI_GET_CALL_ADDRESS_ID), offsetof(NDIS_TAPI_GET_CALL_ADDRESS_ID, hdCall)},
        {"get id of the call", OID_TAPI_GET_ID, false, 100, offsetof(NDIS_TAPI_GET_ID, hdCall)},
        {"set media mode", OID_TAPI_SET_MEDIA_MODE, true,
         sizeof(NDIS_TAPI_SET_MEDIA_MODE), offsetof(NDIS_TAPI_SET_MEDIA_MODE, hdCall)},
        {"accept", OID_TAPI_ACCEPT, true, sizeof(NDIS_TAPI_ANSWER), offsetof(NDIS_TAPI_ANSWER, hdCall)},
        {"answer", OID_TAPI_ANSWER, true, sizeof(NDIS_TAPI_ANSWER), offsetof(NDIS_TAPI_ANSWER, hdCall)},
        {"drop", OID_TAPI_DROP, true, sizeof(NDIS_TAPI_DROP), offsetof(NDIS_TAPI_DROP, hdCall)},
        {"close call", OID_TAPI_CLOSE_CALL, true, sizeof(NDIS_TAPI_CLOSE_CALL), offsetof(NDIS_TAPI_CLOSE_CALL, hdCall)},
    };
    // Builds a zeroed request with only hdCall set. GET_ID also gets the call select, the "ndis"
    // class at offset 90 and a 40-byte DeviceID. SET_MEDIA_MODE also gets mode 0x4, so a success
    // shows as a changed field.
    auto request = [&](const Case& c, ULONG hdCall) {
        Bytes b(c.length, 0);
        std::memcpy(b.data() + c.at, &hdCall, sizeof hdCall);
        if (c.oid == OID_TAPI_GET_ID) {
            auto* r = reinterpret_cast<NDIS_TAPI_GET_ID*>(b.data());
            r->ulSelect = LINECALLSELECT_CALL;
            r->ulDeviceClassOffset = 90;
            r->ulDeviceClassSize = 5;
            std::memcpy(b.data() + 90, "ndis", 5);
            r->DeviceID.ulTotalSize = 40;
        }
        if (c.oid == OID_TAPI_SET_MEDIA_MODE) reinterpret_cast<NDIS_TAPI_SET_MEDIA_MODE*>(b.data())->ulMediaMode = 0x4;
        return c.is_set ? set(c.oid, b.data(), c.length).status : query(c.oid, b.data(), c.length).status;
    };
    // The two fields that a successful media-mode change or drop would change.
    const ULONG media = l->MediaModesMonitored, cause = l->DisconnectCause;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the retired handle and the never-issued handle must get the same refusal, with no
        // side effect.
        for (ULONG stale : {earlier, never}) {
            size_t m = mark();
            EXPECT_EQ(request(c, stale), NDIS_STATUS_TAPI_INVALCALLHANDLE);
            EXPECT_EQ(na->indications.size(), m) << "nothing indicated";
            EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_OFFERING));
            // The refusal leaves the new call's timer armed.
            EXPECT_EQ(l->CallTimerArmed, 1) << "the new call's 70 s still run";
            EXPECT_EQ(l->MediaModesMonitored, media);
            EXPECT_EQ(l->DisconnectCause, cause);
        }
    }
    // In table order, each request with the current handle succeeds, including answer, then drop,
    // then close. That order ends the new call in IDLE.
    for (const Case& c : cases) EXPECT_EQ(request(c, current), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(l->MediaModesMonitored, 0x4u);
    EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_IDLE)) << "the new call was answered, dropped and closed";
}

// Call handles stay distinct far beyond 256 calls of a Link: none is ever the Link's own
// line handle nor names a line, and after 257 calls the handle of the first names
// nothing, so TAPI's late drop of it is refused and leaves the call then on the Link
// ringing.
TEST_F(TapiTest, ACallHandleNeverNamesTheLineOrALaterCallOfTheLink)
{
    const ULONG hd = open_line(7, 0x777);
    Link* l = link(7);
    auto ring = [&] {
        size_t m = mark();
        locked([&] { TapiLineDevStateHandler(a, l, LINEDEVSTATE_RINGING); });
        auto ev = tapi_events(m);
        return !ev.empty() && ev[0].ulMsg == LINE_NEWCALL ? ev[0].ulParam1 : 0u;
    };
    // The far end clears first, so the close-call finds a disconnected call and the next ring
    // starts a new call.
    auto close = [&](ULONG hdCall) {
        locked([&] { TapiLineDevStateHandler(a, l, LINEDEVSTATE_DISCONNECTED); });
        NDIS_TAPI_CLOSE_CALL cc{0, hdCall};
        return set(OID_TAPI_CLOSE_CALL, cc);
    };
    {
        // Before its first call the Link's own handle names no call either.
        const size_t m = mark();
        // The line handle names no call before any call exists.
        EXPECT_EQ(LinkFromCallHandle(a, hd), nullptr);
        NDIS_TAPI_CLOSE_CALL cc{0, hd};
        // A close-call naming the line handle is refused, indicates nothing, and sets no
        // disconnect cause.
        EXPECT_EQ(set(OID_TAPI_CLOSE_CALL, cc), NDIS_STATUS_TAPI_INVALCALLHANDLE);
        EXPECT_EQ(na->indications.size(), m) << "nothing indicated";
        EXPECT_EQ(l->DisconnectCause, ULONG(DISCONNECT_CAUSE_NONE));
    }
    std::vector<ULONG> handles;
    // 2100 calls, each rung and then closed, one after the other on the same Link.
    for (int call = 1; call <= 2100; call++) {  // past every width a generation field could wrap at
        const ULONG h = ring();
        ASSERT_NE(h, 0u) << "call " << call;
        ASSERT_NE(h, hd) << "call " << call << " took the line's own handle";
        ASSERT_EQ(LinkFromCallHandle(a, hd), nullptr) << "the line handle names no call";
        // If the generation wrapped at 8 bits, call 257 would reuse call 1's handle. At calls 257
        // and 300 the handles of calls 1, 2 and 256 must all be refused.
        if (call == 257 || call == 300) {
            SCOPED_TRACE(call);
            ASSERT_EQ(LinkFromCallHandle(a, h), l);
            for (ULONG earlier : {handles[0], handles[1], handles[255]}) {
                NDIS_TAPI_DROP late{0, earlier, 0, {0}};
                const size_t m = mark();
                const ULONG cause = l->DisconnectCause;
                EXPECT_EQ(set(OID_TAPI_DROP, late), NDIS_STATUS_TAPI_INVALCALLHANDLE);
                EXPECT_EQ(na->indications.size(), m) << "nothing indicated";
                // The late drop leaves the call now ringing untouched, with its state, cause and
                // timer as they were.
                EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_OFFERING)) << "the ringing call goes on";
                EXPECT_EQ(l->DisconnectCause, cause);
                EXPECT_TRUE(l->CallTimerArmed) << "its 70 s still run";
            }
        }
        if (call == 257 || call == 1024) {
            // The call's handle (its generation in the bits above the slot, or in the one
            // above the group) names no line.
            NDIS_TAPI_GET_LINE_DEV_STATUS status{};
            status.hdLine = h;
            // At calls 257 and 1024, the call's handle is given as a line handle and must be
            // refused as one.
            EXPECT_EQ(query(OID_TAPI_GET_LINE_DEV_STATUS, status), NDIS_STATUS_TAPI_INVALLINEHANDLE) << "call " << call;
        }
        handles.push_back(h);
        ASSERT_EQ(close(h), NDIS_STATUS_SUCCESS) << "call " << call;
        // Stops at the first failure, so a broken handle scheme does not repeat the same failure
        // for every remaining call.
        if (testing::Test::HasFailure()) return;
    }
    // Within one cycle of the generations no two calls share a handle.
    std::vector<ULONG> first(handles.begin(), handles.begin() + 1000);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end());
}

// A placed call takes its new handle only once call control has taken it: a make call
// that is refused leaves the disconnected call TAPI has not closed with its handle.
TEST_F(TapiTest, APlacedCallRetiresTheHandleOfTheCallBeforeItOnlyOnceItIsPlaced)
{
    r.host.run_for(plat::ms(3000));  // the line and its D channel come up
    ASSERT_EQ(a->LineUp[0], 1);
    const ULONG hd = open_line(0, 0x111);
    Link* l = link(0);
    ULONG offered = 0;
    // disconnected_call leaves Link 0 disconnected and returns the call's handle.
    ASSERT_NO_FATAL_FAILURE(offered = disconnected_call(l));
    ASSERT_EQ(l->CallState, ULONG(LINECALLSTATE_DISCONNECTED));

    Bytes b(160, 0);
    auto* mc = reinterpret_cast<NDIS_TAPI_MAKE_CALL*>(b.data());
    // Each make zeroes and refills the request. The address size counts the NUL, so "" is 1 byte
    // with no digit in it.
    auto make = [&](const char* dest) {
        std::fill(b.begin(), b.end(), 0);
        mc->hdLine = hd;
        mc->htCall = 0x9002;
        mc->bUseDefaultLineCallParams = 1;
        mc->ulDestAddressOffset = 140;
        mc->ulDestAddressSize = ULONG(std::strlen(dest) + 1);
        std::memcpy(b.data() + 140, dest, mc->ulDestAddressSize);
        return query(OID_TAPI_MAKE_CALL, b.data(), 160).status;
    };
    NDIS_TAPI_GET_CALL_STATUS cs{};
    cs.hdCall = offered;
    ASSERT_EQ(make(""), 0xC0012009u) << "no digit";
    // After the refused make call, the earlier handle still names the disconnected call, so the
    // refusal issued no new handle.
    ASSERT_EQ(query(OID_TAPI_GET_CALL_STATUS, cs), NDIS_STATUS_SUCCESS) << "the refused call took no handle";
    EXPECT_EQ(cs.LineCallStatus.ulCallState, ULONG(LINECALLSTATE_DISCONNECTED));

    ASSERT_EQ(make("555"), NDIS_STATUS_SUCCESS);
    const ULONG placed = mc->hdCall;
    // The placed call got a new handle, different from the earlier call's.
    EXPECT_NE(placed, offered);
    ASSERT_EQ(l->CallState, ULONG(LINECALLSTATE_DIALING));
    NDIS_TAPI_DROP late{0, offered, 0, {0}};
    // Once the new call is placed, the earlier handle is retired: a late drop naming it is refused
    // and the dialling goes on.
    EXPECT_EQ(set(OID_TAPI_DROP, late), NDIS_STATUS_TAPI_INVALCALLHANDLE);
    EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_DIALING)) << "the placed call still dials";
    NDIS_TAPI_DROP d{0, placed, 0, {0}};
    EXPECT_EQ(set(OID_TAPI_DROP, d), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->CallState, ULONG(LINECALLSTATE_DISCONNECTED));
}

// A make call refused (no digit) while TAPI still holds a disconnected call must
// leave that call as it was, TAPI's own handle of it (htCall) included: the close that
// follows reports the earlier call idle, not the call that was never placed.
TEST_F(TapiTest, ARefusedMakeCallLeavesTheDisconnectedCallAsItWas)
{
    r.host.run_for(plat::ms(3000));  // the line and its D channel come up
    ASSERT_EQ(a->LineUp[0], 1);
    const ULONG hd = open_line(0, 0x111);
    Link* l = link(0);
    ULONG offered = 0;
    ASSERT_NO_FATAL_FAILURE(offered = disconnected_call(l));
    const ULONG htOffered = l->htCall;
    ASSERT_NE(htOffered, 0u);
    // The whole called-number array is kept, length byte and unused bytes included, so any byte
    // written by the refused request shows.
    const std::string number(l->CalledNumber, sizeof l->CalledNumber);
    const ULONG speed = l->LinkSpeed, caps = l->TransferCaps, protocol = l->ChannelProtocol;

    Bytes b(160, 0);
    auto* mc = reinterpret_cast<NDIS_TAPI_MAKE_CALL*>(b.data());
    mc->hdLine = hd;
    mc->htCall = 0x9002;
    mc->bUseDefaultLineCallParams = 1;
    mc->ulDestAddressOffset = 140;
    // A 1-byte address is only the NUL, so the request is refused before it reaches call control.
    mc->ulDestAddressSize = 1;  // no digit: refused
    ASSERT_EQ(query(OID_TAPI_MAKE_CALL, b.data(), 160).status, 0xC0012009u);
    // htCall in particular must not become 0x9002, the value the refused request carried.
    EXPECT_EQ(l->htCall, htOffered) << "the refused call took the earlier call's TAPI handle";
    EXPECT_EQ(std::string(l->CalledNumber, sizeof l->CalledNumber), number);
    EXPECT_EQ(l->LinkSpeed, speed);
    EXPECT_EQ(l->TransferCaps, caps);
    EXPECT_EQ(l->ChannelProtocol, protocol);

    const size_t m = mark();
    NDIS_TAPI_CLOSE_CALL cc{0, offered};
    // The close names the earlier call's handle, which is still valid because the refusal retired
    // nothing.
    ASSERT_EQ(set(OID_TAPI_CLOSE_CALL, cc), NDIS_STATUS_SUCCESS);
    bool idle = false;
    for (const auto& e : tapi_events(m))
        if (e.ulMsg == LINE_CALLSTATE && e.ulParam1 == LINECALLSTATE_IDLE) {
            idle = true;
            EXPECT_EQ(e.htCall, htOffered) << "IDLE is told of the call TAPI closed, not of 0x9002";
        }
    EXPECT_TRUE(idle);
}

// Every way a make call is refused while TAPI still holds a disconnected call (a voice
// call the network cleared) leaves every field of that call as it was: refused for its
// address by the provider, by call control for want of a channel or of a pump (a modem
// call: none free, or one reserved and let go of for want of a channel), or by the stack
// that cannot send the number. The make call asks for a 56K data call, so that a bearer
// or a number not put back shows. Only the Link's dial-request count moves, for each refusal
// that reached call control. The close then reports the network's cause.
TEST_F(TapiTest, EveryRefusedMakeCallLeavesEveryFieldOfTheDisconnectedCallAsItWas)
{
    r.host.run_for(plat::ms(3000));  // the line and its D channel come up
    ASSERT_EQ(a->LineUp[0], 1);
    const ULONG hd = open_line(0, 0x111);
    Link* l = link(0);
    ULONG offered = 0;
    ASSERT_NO_FATAL_FAILURE(offered = disconnected_call(l));
    const ULONG htOffered = l->htCall;
    // The lock is held while fields that the driver's timer and call-control paths also touch are
    // rewritten.
    locked([&] {
        // What the earlier call left: a voice call from 4441000 to 5551212, cleared by the network.
        l->OutgoingCall = 1;
        l->DisconnectCause = DISCONNECT_CAUSE_NETWORK;
        l->DisconnectFlag = 1;
        l->TransferCaps = INFO_TRANSFER_CAPS_SPEECH;
        l->ChannelProtocol = CHANNEL_PROTOCOL_RTP;
        l->LinkSpeed = 64000;
        std::memcpy(l->CalledNumber, "\x07" "5551212", 8);
        std::memcpy(l->CallingNumber, "\x07" "4441000", 8);
        // Called after the bearer fields are set, so the packet-size fields in the snapshots
        // follow from them.
        SetLinkBufferGeometry(l);
        l->PumpAllocateAttempts = 2;  // its modem call moved pumps twice
    });

    struct Field {
        const char* name;
        size_t at, size;
    };
// sizeof does not evaluate its operand, so taking a member's size through a null Link pointer
// reads nothing.
#define LINK_FIELD(f) Field{#f, offsetof(Link, f), sizeof(((Link*)nullptr)->f)}
    const Field fields[] = {
        LINK_FIELD(htCall),          LINK_FIELD(CallState),      LINK_FIELD(DisconnectMode),
        LINK_FIELD(BearerMode),      LINK_FIELD(CallingNumber),  LINK_FIELD(CalledNumber),
        LINK_FIELD(LinkSpeed),       LINK_FIELD(TransferCaps),   LINK_FIELD(ChannelProtocol),
        LINK_FIELD(CallGeneration),  LINK_FIELD(CallTimerArmed), LINK_FIELD(ThisBChannel),
        LINK_FIELD(ClearedBChannel), LINK_FIELD(ChannelState),   LINK_FIELD(TxPacketSize),
        LINK_FIELD(NumTxPackets),    LINK_FIELD(RxPacketSize),   LINK_FIELD(RxMsgPerCh),
        LINK_FIELD(OutgoingCall),    LINK_FIELD(DisconnectCause), LINK_FIELD(DisconnectFlag),
        LINK_FIELD(ThisPump),        LINK_FIELD(LinkCallStats),   LINK_FIELD(PumpAllocateAttempts),
    };
#undef LINK_FIELD
    // Copies the Link's raw bytes, padding included, so the comparison covers every byte.
    auto image = [](const Link* x) {
        Bytes b(sizeof *x);
        std::memcpy(b.data(), x, sizeof *x);
        return b;
    };
    // The fields (or, outside them, the bytes) in which two images of the Link differ.
    auto differences = [&](const Bytes& was, const Bytes& is) {
        std::string out;
        for (size_t i = 0; i < was.size(); i++) {
            if (was[i] == is[i]) continue;
            const Field* f = nullptr;
            for (const Field& k : fields)
                if (i >= k.at && i < k.at + k.size) f = &k;
            out += f != nullptr ? std::string(f->name) : "byte " + std::to_string(i);
            out += " ";
            if (f != nullptr) i = f->at + f->size - 1;
        }
        return out;
    };

    // A lambda with no captures converts to the SGNL_ALLOC_CALL pointer type. Returning nullptr
    // makes call control find no free channel.
    static const auto no_channel = [](PVOID, Link*, ULONG) -> PVOID { return nullptr; };
    struct Case {
        const char* what;
        std::string dest;
        bool all_channels_busy;
        bool reaches_call_control;  // which counts a dial request
        bool all_pumps_busy = false;
        bool one_pump_free = false;  // the board's modem processors are not loaded: one pump made ready
    };
    // The empty address and the 40 digits are refused by the provider, so no dial request is
    // counted. The other four reach call control and each counts one.
    const Case cases[] = {
        {"no digit", "", false, false},
        {"40 digits at 56K", "R" + std::string(40, '7'), false, false},
        {"19 digits, more than the stack's SETUP holds beside a 56K bearer", std::string(19, '9'), false, true},
        {"no free channel", "5550000", true, true},
        {"a modem call, no free pump", "M5550000", false, true, true},
        {"a modem call, its pump reserved, no free channel", "M5550000", true, true, false, true},
    };
    Bytes b(200, 0);
    auto* mc = reinterpret_cast<NDIS_TAPI_MAKE_CALL*>(b.data());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(b.begin(), b.end(), 0);
        mc->hdLine = hd;
        mc->htCall = 0x9002;
        // Explicit call parameters: a data bearer at 56000 minimum and maximum, so a bearer or
        // rate left behind would differ from the earlier call's 64000 speech call.
        mc->bUseDefaultLineCallParams = 0;
        mc->LineCallParams.ulBearerMode = LINEBEARERMODE_DATA;
        mc->LineCallParams.ulMinRate = mc->LineCallParams.ulMaxRate = 56000;
        mc->ulDestAddressOffset = 140;
        mc->ulDestAddressSize = ULONG(c.dest.size() + 1);
        std::memcpy(b.data() + 140, c.dest.c_str(), c.dest.size() + 1);
        // The operation and the socket count are saved so they can be put back after the request.
        SGNL_ALLOC_CALL alloc = a->SgnlProtocolOps[0].AllocCall;
        const ULONG sockets = a->SocketCount;
        if (c.all_channels_busy) locked([&] { a->SgnlProtocolOps[0].AllocCall = no_channel; });
        // With no sockets, a modem call finds no pump.
        if (c.all_pumps_busy) locked([&] { a->SocketCount = 0; });
        Csm& csm = a->Socket[0].Csms[0];
        const ULONG csm_state = csm.State;
        const Pump pump_was = csm.Pumps[0];
        // The first modem processor is forced to running, with pump 0 asleep and unowned, so the
        // make call can reserve that pump before it fails for want of a channel.
        if (c.one_pump_free) locked([&] {
            csm.State = CSM_RUNNING;
            csm.Pumps[0].PumpState = PUMP_SLEEP;
            csm.Pumps[0].ThisLink = nullptr;
            csm.Pumps[0].PumpEvent = Pump_Ev_None;
        });
        // The image and the group's counters are taken last, just before the request, so only the
        // request's own changes show.
        const Bytes was = image(l);
        const CALL_STATS group = a->GroupCallStats[0];
        const size_t m = mark();
        const NDIS_STATUS status = query(OID_TAPI_MAKE_CALL, b.data(), ULONG(b.size())).status;
        // Everything is restored under the lock before the checks, so a failing EXPECT leaves no
        // replaced operation behind for the next case.
        locked([&] {
            a->SgnlProtocolOps[0].AllocCall = alloc;
            a->SocketCount = sockets;
            if (c.one_pump_free) {
                EXPECT_EQ(csm.Pumps[0].ThisLink, nullptr) << "the pump is let go of";
                // The reserved pump was released and its event set to Host_Ev_Sleep before the
                // saved pump is copied back.
                EXPECT_EQ(csm.Pumps[0].PumpEvent, ULONG(Host_Ev_Sleep)) << "reserved and put back to sleep";
                csm.State = csm_state;
                csm.Pumps[0] = pump_was;
            }
        });
        EXPECT_EQ(status, NDIS_STATUS_TAPI_INVALADDRESS);
        EXPECT_EQ(na->indications.size(), m) << "TAPI is told nothing";
        const ULONG counted = c.reaches_call_control ? 1 : 0;
        // The before image holds the dial count as it was, so each case adds 0 or 1 to that value.
        EXPECT_EQ(l->LinkCallStats.DialRequests, reinterpret_cast<const Link*>(was.data())->LinkCallStats.DialRequests + counted);
        EXPECT_EQ(a->GroupCallStats[0].DialRequests, group.DialRequests + counted);
        Bytes is = image(l);
        // The stats block is copied from the before image, so a dial count that moved is not
        // reported; every other byte must match.
        std::memcpy(is.data() + offsetof(Link, LinkCallStats), was.data() + offsetof(Link, LinkCallStats), sizeof(CALL_STATS));
        EXPECT_EQ(differences(was, is), "") << "fields of the disconnected call changed";
    }

    const size_t m = mark();
    NDIS_TAPI_CLOSE_CALL cc{0, offered};
    ASSERT_EQ(set(OID_TAPI_CLOSE_CALL, cc), NDIS_STATUS_SUCCESS);
    // Closing keeps the network cause that the test wrote, rather than setting a cause of its own.
    EXPECT_EQ(l->DisconnectCause, ULONG(DISCONNECT_CAUSE_NETWORK)) << "the close keeps the network's cause";
    bool idle = false;
    for (const auto& e : tapi_events(m))
        if (e.ulMsg == LINE_CALLSTATE && e.ulParam1 == LINECALLSTATE_IDLE) {
            idle = true;
            EXPECT_EQ(e.htCall, htOffered) << "IDLE is told of the call TAPI closed";
        }
    EXPECT_TRUE(idle);
}

// The 70-second timer ends offering and accepted with "no answer" (and a WAN fragment
// when an NDIS link is up), dialling with "unreachable", and leaves every other state.
TEST_F(TapiTest, TheCallTimerActsOnlyInOfferingAcceptedAndDialling)
{
    struct Case {
        ULONG state;
        ULONG after;     // call state 70 s later
        ULONG mode;      // DisconnectMode then
        size_t fragments;
    };
    // Dialling times out with mode 0x100 and no fragment. Offering and accepted time out with 0x40
    // and one fragment, because a context is set. DIALTONE and CONNECTED keep their state and a
    // DisconnectMode of 2.
    const Case cases[] = {
        {LINECALLSTATE_OFFERING, LINECALLSTATE_DISCONNECTED, 0x40, 1},
        {LINECALLSTATE_ACCEPTED, LINECALLSTATE_DISCONNECTED, 0x40, 1},
        {LINECALLSTATE_DIALING, LINECALLSTATE_DISCONNECTED, 0x100, 0},
        {LINECALLSTATE_DIALTONE, LINECALLSTATE_DIALTONE, 2, 0},  // a modem call waiting for its pump
        {LINECALLSTATE_CONNECTED, LINECALLSTATE_CONNECTED, 2, 0},
    };
    // Each case takes a fresh device, 12 to 16, so no call or timer carries over from the case
    // before.
    ULONG device = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "state 0x" << c.state);
        open_line(device);
        Link* l = link(device++);
        // device has already been incremented, so for Link 12 the context is 0x700 + 13 = 0x70D.
        // Any nonzero context means an NDIS link is up.
        l->NdisLinkContext = 0x700 + device;  // an NDIS link up
        locked([&] {
            // The call state is set directly, and the timer is armed afterwards.
            TapiCallStateHandler(a, l, c.state, 0);
            TapiArmCallTimer(l);  // as make call arms it
        });
        size_t m = mark();
        // 69.99 seconds leaves the state as set; 20 ms more passes the 70 seconds.
        r.host.run_for(plat::ms(69990));
        EXPECT_EQ(l->CallState, c.state);
        r.host.run_for(plat::ms(20));
        EXPECT_EQ(l->CallState, c.after);
        EXPECT_EQ(l->DisconnectMode, c.mode);
        EXPECT_EQ(count_status(NDIS_STATUS_WAN_FRAGMENT, m), c.fragments);
        if (c.after == LINECALLSTATE_DISCONNECTED) {
            // The last TAPI event is the CALLSTATE event, and its ulParam2 is the disconnect mode.
            EXPECT_EQ(tapi_events(m).back().ulParam2, c.mode);
        }
    }
}

TEST_F(TapiTest, ClosingALineWithACallClearsItAndTakesTheNdisLinkDown)
{
    ULONG hd = open_line(9);
    Link* l = link(9);
    locked([&] {
        TapiLineDevStateHandler(a, l, LINEDEVSTATE_RINGING);
        TapiLineDevStateHandler(a, l, LINEDEVSTATE_CONNECTED);
    });
    ASSERT_NE(l->NdisLinkContext, 0u);
    size_t m = mark();
    NDIS_TAPI_CLOSE c{0, hd};
    // Closing the line while a call is connected reports the call IDLE directly and takes its NDIS
    // link down once.
    ASSERT_EQ(set(OID_TAPI_CLOSE, c), 0u);
    EXPECT_EQ(call_states(m), std::vector<ULONG>{LINECALLSTATE_IDLE}) << "the call is reported idle";
    EXPECT_EQ(count_status(NDIS_STATUS_WAN_LINE_DOWN, m), 1u);
    EXPECT_EQ(l->CurrentOwner, ULONG(OWNER_NONE));
    // The context is cleared, so no later line-down or fragment names the Link.
    EXPECT_EQ(l->NdisLinkContext, 0u);
}

TEST_F(TapiTest, DevSpecificFillsTheLineAddressAndRefusesPumpRequestsWithoutAPump)
{
    ULONG hd = open_line(11);
    // 20 bytes of request header, then an 84-byte record whose length ulParamsSize gives.
    Bytes b(20 + 84, 0);
    auto* ds = reinterpret_cast<NDIS_TAPI_DEV_SPECIFIC*>(b.data());
    auto* rec = reinterpret_cast<BACKDOOR_REQUEST_HEADER*>(b.data() + 20);
    ds->hdLine = hd;
    ds->ulParamsSize = 84;
    rec->Class = 7;
    // A recognisable Status value, which class 7 must leave as it is.
    rec->Status = 0x1234;
    ASSERT_EQ(query(OID_TAPI_DEV_SPECIFIC, b.data(), ULONG(b.size())).status, 0u);
    EXPECT_EQ(rec->Arg[0], 0u);
    // Class 7 fills Arg[1] with 11, the device ID of the line opened above, and Arg[0] with 0.
    EXPECT_EQ(rec->Arg[1], 11u);
    EXPECT_EQ(rec->Status, 0x1234u);

    rec->Class = 10;
    ASSERT_EQ(query(OID_TAPI_DEV_SPECIFIC, b.data(), ULONG(b.size())).status, 0u);
    // Class 10 needs a pump. With none assigned to the line, the request still succeeds, but the
    // record's Status carries a code.
    EXPECT_EQ(rec->Status, 0xF0000003u);

    ds->ulParamsSize = 85;  // one byte more than NDIS gave
    Answer x = query(OID_TAPI_DEV_SPECIFIC, b.data(), ULONG(b.size()));
    EXPECT_EQ(x.status, NDIS_STATUS_INVALID_LENGTH);
    // 20 bytes of header + 85 bytes of record = 105 needed, one more than the 104-byte buffer.
    EXPECT_EQ(x.needed, 105u);
    ds->ulParamsSize = 8;  // too short to be a record, in a buffer long enough: no length would do
    // Eight bytes cannot hold a record, so the request is refused as invalid data, not as a bad
    // length.
    EXPECT_EQ(query(OID_TAPI_DEV_SPECIFIC, b.data(), ULONG(b.size())).status, NDIS_STATUS_INVALID_DATA);
    ds->ulParamsSize = 0xFFFFFFFF;  // more than any buffer: the need does not wrap round to a small one
    x = query(OID_TAPI_DEV_SPECIFIC, b.data(), ULONG(b.size()));
    EXPECT_EQ(x.status, NDIS_STATUS_INVALID_LENGTH);
    // 20 + 0xFFFFFFFF would wrap to 19 in 32 bits. The need is reported as 0xFFFFFFFF instead, and
    // the request is refused.
    EXPECT_EQ(x.needed, 0xFFFFFFFFu);
}

TEST_F(TapiTest, ProviderShutdownReleasesEveryTapiLinkAndClearsTheirCalls)
{
    open_line(0);
    open_line(1);
    Link* l = link(1);
    locked([&] {
        TapiLineDevStateHandler(a, l, LINEDEVSTATE_RINGING);
        TapiLineDevStateHandler(a, l, LINEDEVSTATE_CONNECTED);
    });
    // Link 2 is taken by another owner, outside TAPI.
    ASSERT_EQ(LinkAcquire(a, 0, 0, 2, OWNER_VOVIZ4EZ), link(2));
    size_t m = mark();
    NDIS_TAPI_PROVIDER_SHUTDOWN s{};
    ASSERT_EQ(set(OID_TAPI_PROVIDER_SHUTDOWN, s), 0u);
    EXPECT_EQ(link(0)->CurrentOwner, ULONG(OWNER_NONE));
    EXPECT_EQ(link(1)->CurrentOwner, ULONG(OWNER_NONE));
    EXPECT_EQ(link(2)->CurrentOwner, ULONG(OWNER_VOVIZ4EZ)) << "a serial port's Link is not TAPI's";
    // The connected call on Link 1 is cleared with disconnect cause 1.
    EXPECT_EQ(link(1)->DisconnectCause, 1u);
    EXPECT_EQ(a->OpenLineCount, 0u);
    // Only Link 1 had an NDIS link up, so there is exactly one line-down.
    EXPECT_EQ(count_status(NDIS_STATUS_WAN_LINE_DOWN, m), 1u);
    r.host.run_for(plat::ms(80000));  // no call timer is left to fire
    // No TAPI event at all follows the mark: shutdown indicates nothing to TAPI, and no timer
    // fires in the 80 seconds after it.
    EXPECT_EQ(tapi_events(m).size(), 0u);
}

// A reset ends every call and tells TAPI so, but the lines stay open: TAPI's handles
// keep naming them, a call offered later rings them, and TAPI closes them itself.
TEST_F(TapiTest, ResetReportsEveryOpenLineDisconnectedAndKeepsTheLinesOpen)
{
    const ULONG hd0 = open_line(0, 0x100);
    const ULONG hd4 = open_line(4, 0x104);
    Link* l = link(4);
    size_t m = mark();
    locked([&] {
        TapiLineDevStateHandler(a, l, LINEDEVSTATE_RINGING);
        TapiLineDevStateHandler(a, l, LINEDEVSTATE_CONNECTED);
    });
    ASSERT_FALSE(tapi_events(m).empty());
    const ULONG hdCall = tapi_events(m)[0].ulParam1;
    const ULONG htCall = l->htCall;
    NDIS_TAPI_SET_STATUS_MESSAGES sm{};
    sm.hdLine = hd0;
    sm.ulLineStates = LINEDEVSTATE_RINGING | LINEDEVSTATE_DISCONNECTED;
    ASSERT_EQ(set(OID_TAPI_SET_STATUS_MESSAGES, sm), NDIS_STATUS_SUCCESS);
    m = mark();
    // The failure mark is set before the reset through NDIS, which then resets the adapter.
    a->AdapterFailed = 1;
    r.host.ndis().reset(na);
    auto ev = tapi_events(m);
    std::vector<std::pair<ULONG, ULONG>> got;  // (htLine, what)
    // 0x10000 is added to call states so they cannot be confused with line-device states in the
    // comparison.
    for (const auto& e : ev) got.push_back({e.htLine, e.ulMsg == LINE_CALLSTATE ? 0x10000 | e.ulParam1 : e.ulParam1});
    const std::vector<std::pair<ULONG, ULONG>> want = {
        {0x100, LINEDEVSTATE_DISCONNECTED}, {0x104, LINEDEVSTATE_DISCONNECTED}, {0x104, 0x10000 | LINECALLSTATE_DISCONNECTED}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(count_status(NDIS_STATUS_WAN_LINE_DOWN, m), 1u);

    // Only the two open Links are still TAPI's after the reset; the rest stay unowned.
    for (ULONG i = 0; i < 23; i++)
        EXPECT_EQ(link(i)->CurrentOwner, ULONG(i == 0 || i == 4 ? OWNER_TELEPHONY_SUBSYSTEM : OWNER_NONE)) << i;
    EXPECT_EQ(link(0)->OwnerContext, 0x100u);
    EXPECT_EQ(link(4)->OwnerContext, 0x104u);
    EXPECT_EQ(link(0)->LineStatesEnabled, ULONG(LINEDEVSTATE_RINGING | LINEDEVSTATE_DISCONNECTED)) << "what TAPI asked for";
    EXPECT_EQ(a->OpenLineCount, 2u);
    // The reset took the B channel and the NDIS context from the call on Link 4.
    EXPECT_EQ(l->ThisBChannel, nullptr);
    EXPECT_EQ(l->NdisLinkContext, 0u);

    // The disconnected call is TAPI's until it closes it; the line's status says so.
    NDIS_TAPI_GET_CALL_STATUS cs{};
    cs.hdCall = hdCall;  // kept across the reset
    cs.LineCallStatus.ulTotalSize = sizeof cs.LineCallStatus;
    // The call handle from before the reset still answers, with the call disconnected.
    ASSERT_EQ(query(OID_TAPI_GET_CALL_STATUS, cs), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(cs.LineCallStatus.ulCallState, ULONG(LINECALLSTATE_DISCONNECTED));
    m = mark();
    NDIS_TAPI_CLOSE_CALL cc{0, hdCall};
    ASSERT_EQ(set(OID_TAPI_CLOSE_CALL, cc), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call_states(m), std::vector<ULONG>{LINECALLSTATE_IDLE});
    ASSERT_FALSE(tapi_events(m).empty());
    // The IDLE event carries TAPI's call handle from before the reset.
    EXPECT_EQ(tapi_events(m)[0].htCall, htCall);

    // A call offered after the reset rings the open line.
    m = mark();
    locked([&] { TapiLineDevStateHandler(a, link(0), LINEDEVSTATE_RINGING); });
    ev = tapi_events(m);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].ulMsg, ULONG(LINE_NEWCALL));
    EXPECT_EQ(ev[0].htLine, 0x100u);
    EXPECT_EQ(ev[1].ulMsg, ULONG(LINE_LINEDEVSTATE));
    EXPECT_EQ(ev[2].ulParam1, ULONG(LINECALLSTATE_OFFERING));

    // TAPI closes both lines with the handles it kept.
    for (ULONG hd : {hd0, hd4}) {
        NDIS_TAPI_CLOSE c{0, hd};
        // TAPI's line handles from before the reset still close their lines.
        EXPECT_EQ(set(OID_TAPI_CLOSE, c), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(link(0)->CurrentOwner, ULONG(OWNER_NONE));
    EXPECT_EQ(link(4)->CurrentOwner, ULONG(OWNER_NONE));
    EXPECT_EQ(a->OpenLineCount, 0u);
}

// ---- ownership, line addresses and the second adapter ----

TEST_F(TapiTest, AReleaseByAnyoneButTheOwnerChangesNothing)
{
    Link* l = nullptr;
    // Taken for TAPI with context 0x1234; htCall is set by hand to show that it survives.
    locked([&] { l = LinkAcquire(a, 0x1234, 0, 3, OWNER_TELEPHONY_SUBSYSTEM); });
    ASSERT_NE(l, nullptr);
    l->htCall = 0x77;
    for (ULONG other : {ULONG(OWNER_VOVIZ4EZ), ULONG(OWNER_DRIVER), ULONG(OWNER_NONE)}) {
        // A release naming any other owner changes nothing: the owner, the context and htCall all
        // stay.
        locked([&] { LinkRelease(l, other); });
        EXPECT_EQ(l->CurrentOwner, ULONG(OWNER_TELEPHONY_SUBSYSTEM));
        EXPECT_EQ(l->OwnerContext, 0x1234u);
        EXPECT_EQ(l->htCall, 0x77u);
    }
    Link* again = nullptr;
    // A second acquire by another owner fails while the Link is taken, and the first owner's
    // context is not overwritten.
    locked([&] { again = LinkAcquire(a, 0x9999, 0, 3, OWNER_VOVIZ4EZ); });
    EXPECT_EQ(again, nullptr) << "still taken";
    EXPECT_EQ(l->OwnerContext, 0x1234u);
    locked([&] { LinkRelease(l, OWNER_TELEPHONY_SUBSYSTEM); });
    // Only a release by the owner itself clears the owner and the context.
    EXPECT_EQ(l->CurrentOwner, ULONG(OWNER_NONE));
    EXPECT_EQ(l->OwnerContext, 0u);
}

// The default board with its own AddressList, or a second adapter beside it.
class LinkSetupTest : public rig::BoardTest<> {
public:
    // The host's adapters, one per instance in order, halted in TearDown.
    std::vector<plat::ndis::Adapter*> adapters;

    void start(const std::vector<std::string>& addresses, unsigned instances)
    {
        std::string e;
        ASSERT_TRUE(r.load_config(rig::kDefaultConfig, &e)) << e;
        // The AddressList value is written only when addresses are given; otherwise the default
        // configuration's value stays.
        if (!addresses.empty())
            r.host.registry.set_value(r.parameters_key(1), "AddressList", plat::reg::Value::MultiSz(addresses));
        for (unsigned i = 2; i <= instances; i++) {
            // Each extra instance gets its own device name and one address under its parameters
            // key before the driver loads.
            r.host.registry.set_sz(r.parameters_key(i), "DeviceName", "SECOND");
            r.host.registry.set_value(r.parameters_key(i), "AddressList", plat::reg::Value::MultiSz({"5552000"}));
        }
        // The driver is loaded once; each instance then gets a board and is initialised on it.
        ASSERT_EQ(r.load_driver(), 0);
        for (unsigned i = 1; i <= instances; i++) {
            r.add_board_for(i, 3 + i);
            adapters.push_back(r.initialize(i));
            ASSERT_NE(adapters.back(), nullptr);
        }
    }
    void TearDown() override
    {
        // Every adapter is halted before finish() runs.
        for (auto* x : adapters) r.halt(x);
        finish();
    }
    std::string address_caps(plat::ndis::Adapter* na, ULONG device, ULONG* size)
    {
        Bytes b(300, 0);
        auto* q = reinterpret_cast<NDIS_TAPI_GET_ADDRESS_CAPS*>(b.data());
        q->ulDeviceID = device;
        // The total size is what is left of 300 bytes after the offset of LineAddressCaps.
        q->LineAddressCaps.ulTotalSize = 300 - offsetof(NDIS_TAPI_GET_ADDRESS_CAPS, LineAddressCaps);
        ULONG w = 0, n = 0;
        EXPECT_EQ(r.host.ndis().query(na, OID_TAPI_GET_ADDRESS_CAPS, b.data(), 300, &w, &n), NDIS_STATUS_SUCCESS);
        *size = q->LineAddressCaps.ulAddressSize;
        const char* at = reinterpret_cast<const char*>(b.data() + offsetof(NDIS_TAPI_GET_ADDRESS_CAPS, LineAddressCaps) +
                                                       q->LineAddressCaps.ulAddressOffset);
        // An address size of 0 means nothing was copied, so an empty string is returned rather
        // than reading the buffer.
        return q->LineAddressCaps.ulAddressSize == 0 ? std::string() : std::string(at);
    }
};

TEST_F(LinkSetupTest, TwoAddressesGoToTheFirstTwoLinksAndALongOneIsCutTo31Characters)
{
    const std::string longer(40, 'x');
    start({"5551000", longer}, 1);
    Adapter* a = rig::Rig::driver_adapter(adapters[0]);
    EXPECT_STREQ(a->NdisWanInfo[0][0].LineAddress, "5551000");
    // The 40-character address is cut to 31 characters, with room left for its NUL.
    EXPECT_EQ(std::string(a->NdisWanInfo[0][1].LineAddress), std::string(31, 'x'));
    // Every Link from 2 to 31 has an empty address; only the first two received one.
    for (ULONG l = 2; l < 32; l++) EXPECT_EQ(a->NdisWanInfo[0][l].LineAddress[0], 0) << l;

    NDIS_TAPI_PROVIDER_INITIALIZE init{};
    // With base 10, device 11 is Link 1 and device 12 is Link 2.
    init.ulDeviceIDBase = 10;
    ULONG w = 0, n = 0;
    ASSERT_EQ(r.host.ndis().query(adapters[0], OID_TAPI_PROVIDER_INITIALIZE, &init, sizeof init, &w, &n), 0u);
    ULONG size = 0;
    EXPECT_EQ(address_caps(adapters[0], 11, &size), std::string(31, 'x'));
    EXPECT_EQ(size, 32u) << "31 characters and the NUL";
    EXPECT_EQ(address_caps(adapters[0], 12, &size), "");
    // The empty address of Link 2 is answered as its single NUL byte.
    EXPECT_EQ(size, 1u) << "an empty address is its NUL";
}

TEST_F(LinkSetupTest, TheSecondAdapterAnswersItsOwnWanAddress)
{
    start({}, 2);
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        Bytes b(6, 0);
        ULONG w = 0, n = 0;
        ASSERT_EQ(r.host.ndis().query(adapters[i], 0x04010101, b.data(), 6, &w, &n), NDIS_STATUS_SUCCESS);
        // Each adapter answers a 6-byte address: the same five characters, then its instance
        // number, 1 or 2.
        EXPECT_EQ(std::string(b.begin(), b.end()), "QLSID" + std::to_string(i + 1));
    }
    // The second adapter's record holds instance number 2.
    EXPECT_EQ(rig::Rig::driver_adapter(adapters[1])->InstanceNumber, 2);
}

}  // namespace
