// A modem processor is reset while one of its pumps serves an open COM port whose Link
// holds no call: the port lets go of its pump without touching the HDLC channel its
// Link's index names, which carries another Link's ISDN data call. On the four-line
// board's ISDN line: TAPI answers a data call on B channel 1 (Link 0); the COM port of
// Link 1 is open with a pump and no call; the pump's processor stops answering until
// the driver resets it. Every frame of the data call goes through both ways, once, in
// order and whole, and no send is refused. Driven only through the owners' edges:
// OID_TAPI_* requests, NDIS WAN sends, the COM port as an application opens it.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/MDM_CSM.h"
#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/ser_init.h"
#include "platform/ndis/tapi_client.h"
#include "platform/nt/win32.h"
#include "sim/far/isdn_network.h"
#include "tests/port_reads.h"
#include "tests/shipped_config.h"
#include "tests/wan_sends.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/rig.h"

namespace {

using Frame = std::vector<uint8_t>;
using plat::nt::HANDLE;
using plat::nt::INVALID_HANDLE_VALUE;
constexpr ULONG kBase = 200;
constexpr unsigned kLine = 0;       // the board's ISDN line
constexpr unsigned kChannel = 1;    // the data call's B channel
constexpr unsigned kPortLink = 1;   // the idle port's Link: its index is the call's channel
constexpr unsigned kCallLink = 0;   // the data call's Link
constexpr size_t kFrameBytes = 80;
constexpr plat::VTime kPace = plat::ms(50);  // a frame each way every 50 ms: no ring fills

class IdlePortReset : public rig::BoardTest<> {
protected:
    rig::FarEnds far;
    std::unique_ptr<plat::ndis::TapiClient> tapi;
    plat::nt::Win32Client client;
    std::vector<Frame> at_far_end;
    WanSends sends;

    void SetUp() override
    {
        std::string e;
        ASSERT_TRUE(load(&e, read_config("four-line.reg"))) << e;
        firmware();
        far = r.attach_far_ends(fit(), 1);
        ASSERT_NE(far.isdn[kLine], nullptr);
        card->line(kLine).on_frame_from_adapter([this](uint32_t mask, const Frame& f) {
            if (mask == 1u << kChannel) at_far_end.push_back(f);
        });
        ASSERT_NE(start(), nullptr);
        tapi = std::make_unique<plat::ndis::TapiClient>(r.host.ndis(), na);
        r.host.run_for(plat::ms(15000));
        ASSERT_TRUE(rig::run_until(r.host, [&] { return net().link_up(); }, plat::ms(5000)));
        ASSERT_EQ(tapi->initialize(kBase), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        tapi.reset();
        r.host.run_for(plat::ms(100));
        halt();
        finish();
    }
    sim::IsdnNetworkSide& net() { return *far.isdn[kLine]; }
    Link& link(unsigned index) { return a()->NdisWanInfo[kLine][index]; }

    static Frame frame(int seq) { return numbered_frame(seq, kFrameBytes); }
    void send(NDIS_WAN_LINK_HANDLE link, const Frame& f) { sends.send(r.host.ndis(), na, link, f); }
    std::string read_until(HANDLE h, const std::string& want, plat::VTime limit)
    {
        return read_port_until(r.host, client, h, want, limit);
    }
};

TEST_F(IdlePortReset, TheDataCallOnTheChannelOfThePortLinksIndexCarriesEveryFrameThroughTheReset)
{
    // The data call: the network offers it on channel 1 with Link 0's number; TAPI answers.
    HDRV_LINE hd_line = 0;
    const HTAPI_LINE ht_line = 0x100;
    ASSERT_EQ(tapi->open(kBase + kCallLink, ht_line, &hd_line), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(net().offer_call(kChannel, "5500000", "4165550199", sim::q931::Bearer::unrestricted64()));
    std::optional<plat::ndis::TapiOfferedCall> offered;
    ASSERT_TRUE(rig::run_until(r.host, [&] { return (offered = tapi->take_offered(ht_line)).has_value(); },
                               plat::ms(15000)));
    ASSERT_EQ(tapi->answer(offered->hdCall), NDIS_STATUS_SUCCESS);
    auto connected = [&] {
        auto states = tapi->call_states(offered->htCall);
        return !states.empty() && states.back() == LINECALLSTATE_CONNECTED;
    };
    ASSERT_TRUE(rig::run_until(r.host, connected, plat::ms(3000)));
    NDIS_WAN_LINK_HANDLE wan = 0;
    ASSERT_EQ(tapi->ndis_link(offered->hdCall, &wan), NDIS_STATUS_SUCCESS);
    std::optional<rig::LinkView> call = rig::view_link(na, kLine, kCallLink);
    ASSERT_TRUE(call && call->bound);
    ASSERT_EQ(call->call_channel, int(kChannel));

    // The port of Link 1, opened as a terminal program opens it: its AT is answered by a pump.
    ASSERT_NE(link(kPortLink).ThisAsyncPort, nullptr);
    HANDLE h = client.CreateFile("\\\\.\\COM" + std::to_string(ser_PortOf(link(kPortLink).ThisAsyncPort)->ComNumber));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SERIAL_TIMEOUTS t = {0xFFFFFFFF, 0xFFFFFFFF, 20, 0, 0};
    uint32_t n = 0;
    ASSERT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &n));
    ASSERT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, &n));
    ASSERT_TRUE(client.WriteFile(h, "AT\r", 3, &n));
    ASSERT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "AT\r\r\nOK\r\n");
    Pump* pump = link(kPortLink).ThisPump;
    ASSERT_NE(pump, nullptr);
    EXPECT_FALSE(rig::view_link(na, kLine, kPortLink)->bound) << "the port's Link holds no call";
    sim::ModemSocket& model = *card->modem(pump->ThisCsm->ThisSocket->SocketIndex);
    const unsigned processor = pump->ThisCsm->Index;
    const uint32_t resets = model.resets(processor);

    // The call streams both ways; its pump's processor stops answering and is reset.
    na->receives.clear();
    int seq = 0;
    auto stream = [&](plat::VTime span) {
        for (plat::VTime end = r.host.now() + span; r.host.now() < end;) {
            seq++;
            send(wan, frame(seq));
            card->line(kLine).frame_to_adapter(1u << kChannel, frame(seq));
            r.host.run_for(kPace);
        }
    };
    stream(plat::ms(1000));
    model.stall_at(processor, 1);
    ASSERT_TRUE(client.WriteFile(h, "AT\r", 3, &n));  // the next message to the processor is never taken
    for (plat::VTime end = r.host.now() + plat::ms(20000); model.resets(processor) == resets && r.host.now() < end;)
        stream(plat::ms(500));
    ASSERT_NE(model.resets(processor), resets) << "the silent processor was reset";
    stream(plat::ms(2000));
    const int frames = seq;
    rig::run_until(r.host, [&] { return at_far_end.size() >= size_t(frames); }, plat::ms(2000));
    r.host.run_for(plat::ms(100));

    // Each frame's sequence number as it arrived; 0 for one not whole. A frame's first
    // byte wraps at 256: the test sends fewer.
    ASSERT_LT(frames, 256);
    std::vector<int> got, heard, want;
    for (const Frame& f : at_far_end) got.push_back(f.size() == kFrameBytes && f == frame(f[0]) ? f[0] : 0);
    for (const auto& rx : na->receives)
        heard.push_back(rx.data.size() == kFrameBytes && rx.data == frame(rx.data[0]) ? rx.data[0] : 0);
    for (int i = 1; i <= frames; i++) want.push_back(i);
    EXPECT_EQ(got, want) << "the call's frames to the far end, once, in order, whole";
    EXPECT_EQ(heard, want) << "the far end's frames to the call, once, in order, whole";
    sends.expect_each_taken_and_completed_once(na);
    EXPECT_TRUE(connected());

    EXPECT_TRUE(client.CloseHandle(h));
    EXPECT_EQ(tapi->drop(offered->hdCall), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tapi->close_call(offered->hdCall), NDIS_STATUS_SUCCESS);
}

}  // namespace
