// The driver's view on the default board with its firmware booted and the ISDN network
// side on line 0: what it shows of the lines, the modem processors and a Link TAPI
// places a call on, against what the far end and TAPI see; and that taking it changes
// nothing: a run that takes it every step ends exactly as one that never does.
#include "tools/harness/rig/driver_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/RSS_init.h"
#include "platform/ndis/tapi_client.h"
#include "sim/board/hdlc.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"

namespace {

constexpr ULONG kBase = 100;
constexpr ULONG kLinkIndex = 9;
constexpr HTAPI_LINE kHtLine = 0x11;
constexpr HTAPI_CALL kHtCall = 0xCA11;

// A brought-up board: layer 2 established on line 0, the modem processors running.
struct UpBoard : rig::Board {
    sim::IsdnNetworkSide* net = nullptr;
    std::unique_ptr<plat::ndis::TapiClient> tapi;
    HDRV_LINE line = 0;
    HDRV_CALL call = 0;
    // Called after every 5 ms step of the clock.
    std::function<void()> each_step;

    bool run_until(const std::function<bool()>& done, plat::VTime limit)
    {
        for (plat::VTime t = 0; t < limit; t += plat::ms(5)) {
            if (done()) return true;
            step();
        }
        return done();
    }
    void run_for(plat::VTime span)
    {
        for (plat::VTime t = 0; t < span; t += plat::ms(5)) step();
    }
    void step()
    {
        r.host.run_for(plat::ms(5));
        if (each_step) each_step();
    }

    void bring_up()
    {
        std::string e;
        ASSERT_TRUE(load(&e)) << e;
        firmware();
        net = &r.attach_isdn_network(fit(), 0, sim::SwitchVariant::Ess5, false);
        ASSERT_NE(start(), nullptr);
        tapi = std::make_unique<plat::ndis::TapiClient>(r.host.ndis(), na);
        if (!run_until([&] { return net->link_up(); }, plat::ms(3000))) net->establish();
        ASSERT_TRUE(run_until([&] { return net->link_up(); }, plat::ms(3000)));
        // The processors' start wait.
        ASSERT_TRUE(run_until([&] { return rig::view_driver(na).processors_running() > 0; }, plat::ms(15000)));
        run_for(plat::ms(1000));
    }
    // TAPI opens Link 9 of line 0 and places a call the network answers.
    void place_call()
    {
        ASSERT_EQ(tapi->initialize(kBase), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(tapi->open(kBase + kLinkIndex, kHtLine, &line), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(tapi->make_call(line, kHtCall, "5552000", nullptr, &call), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(run_until([&] { return tapi->call_states(kHtCall).back() == LINECALLSTATE_CONNECTED; }, plat::ms(3000)));
    }
    void drop_call()
    {
        ASSERT_EQ(tapi->drop(call), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(run_until([&] { return net->calls().empty() || net->calls()[0].state == sim::NetState::Null; },
                              plat::ms(3000)));
        ASSERT_EQ(tapi->close_call(call), NDIS_STATUS_SUCCESS);
    }
    ~UpBoard() override
    {
        tapi.reset();
        finish();
    }
};

// A line's layers as its whole view has them.
rig::LineLayers layers_in(const rig::LineView& l) { return {l.layer1_up, l.line_up, l.stack_settled, l.layer2}; }

// The narrower reads (a line's layers and pumps, one Link, one pump) show what the whole
// view shows.
void expect_narrow_reads_agree(const plat::ndis::Adapter* na, const char* when)
{
    const rig::DriverView v = rig::view_driver(na);
    for (unsigned n = 0; n <= v.lines.size(); n++) {
        const rig::LineView line = n < v.lines.size() ? v.lines[n] : rig::LineView{};
        EXPECT_EQ(rig::view_line_layers(na, n), layers_in(line)) << when << ": line " << n;
        for (unsigned i = 0; i <= line.links.size(); i++)
            EXPECT_EQ(rig::view_link(na, n, i), i < line.links.size() ? std::optional(line.links[i]) : std::nullopt)
                << when << ": line " << n << " Link " << i;
        rig::LinePumps pumps;
        for (const rig::ProcessorView& p : v.processors) {
            if (p.line != n) continue;
            pumps.pumps += p.pump_count;
            if (!p.running) continue;
            pumps.running += p.pump_count;
            for (const rig::PumpView& q : p.pumps) pumps.free += q.free;
        }
        EXPECT_EQ(rig::view_line_pumps(na, n), pumps) << when << ": line " << n;
    }
    for (const rig::ProcessorView& p : v.processors)
        for (const rig::PumpView& q : p.pumps)
            EXPECT_EQ(rig::view_pump(na, p.socket, p.processor, q.number), (rig::PumpPlace{q, p.running}))
                << when << ": pump " << p.socket << "/" << p.processor << "/" << q.number;
    EXPECT_EQ(rig::view_pump(na, 99, 0, 0), std::nullopt);
}

TEST(DriverView, ShowsTheLinesProcessorsAndACallsLinkAsTheDriverHasThem)
{
    UpBoard b;
    ASSERT_NO_FATAL_FAILURE(b.bring_up());
    const rig::DriverView up = rig::view_driver(b.na);
    ASSERT_EQ(up.lines.size(), 1u);
    const rig::LineView& line = up.lines[0];
    ASSERT_FALSE(up.processors.empty());
    const rig::ProcessorView& csm = up.processors[0];
    ASSERT_FALSE(csm.pumps.empty());

    struct Row {
        const char* field;
        std::string shown, expected;
    };
    auto yes = [](bool v) { return std::string(v ? "yes" : "no"); };
    const Row brought_up[] = {
        {"adapter present", yes(up.present), "yes"},
        {"brought up", yes(up.brought_up), "yes"},
        {"data interface up", yes(up.data_interface_up), "yes"},
        {"failed", yes(up.failed), "no"},
        {"line 0 signalling", std::to_string(line.signalling_protocol), "1"},
        {"line 0 ISDN", yes(line.isdn), "yes"},
        {"line 0 layer 1", yes(line.layer1_up), "yes"},
        {"line 0 stack settled", yes(line.stack_settled), "yes"},
        {"line 0 layer 2 established", yes(line.layer2 == rig::LineView::Layer2::Established), "yes"},
        {"line 0 Links", std::to_string(line.links.size()), "23"},
        {"line 0 Links bound", std::to_string(line.links_bound()), "0"},
        {"processor 0/0 state", csm.state, "CSM_RUNNING"},
        {"processor 0/0 booting", yes(csm.booting), "no"},
        {"processor 0/0 line", std::to_string(csm.line), "0"},
        {"processor 0/0 pumps", std::to_string(csm.pumps.size()), std::to_string(csm.pump_count)},
        {"pump 0 state", csm.pumps[0].state, "PUMP_SLEEP"},
        {"pump 0 free", yes(csm.pumps[0].free), "yes"},
        {"pump 0 bound to", std::to_string(csm.pumps[0].line), "-1"},
        {"TAPI lines open", std::to_string(up.open_lines), "0"},
    };
    for (const Row& row : brought_up) EXPECT_EQ(row.shown, row.expected) << row.field;
    EXPECT_EQ(up.processors_booting(), false);
    expect_narrow_reads_agree(b.na, "brought up");

    // A call TAPI placed: its Link is TAPI's, bound to the network's channel, and active.
    ASSERT_NO_FATAL_FAILURE(b.place_call());
    const auto calls = b.net->calls();
    ASSERT_EQ(calls.size(), 1u);
    const rig::DriverView during = rig::view_driver(b.na);
    const rig::LinkView& link = during.lines[0].links.at(kLinkIndex);
    const rig::LinkView* on_channel = during.lines[0].link_on_channel(calls[0].channel);
    const Row in_call[] = {
        {"Link 9 owner", rig::link_owner_name(link.owner), "TAPI"},
        {"Link 9 bound", yes(link.bound), "yes"},
        {"Link 9 active", yes(link.active), "yes"},
        {"Link 9 placed by the driver", yes(link.outgoing), "yes"},
        {"Link 9 call's channel", std::to_string(link.call_channel), std::to_string(calls[0].channel)},
        {"Link on the network's channel", std::to_string(on_channel != nullptr ? int(on_channel->index) : -1), "9"},
        {"line 0 Links bound", std::to_string(during.lines[0].links_bound()), "1"},
        {"line 0 connections", std::to_string(during.lines[0].calls.connected), "1"},
        {"adapter connections", std::to_string(during.calls.connected), "1"},
        {"TAPI lines open", std::to_string(during.open_lines), "1"},
        {"Links TAPI holds", std::to_string(during.links_owned_by(rig::LinkOwner::Telephony)), "1"},
    };
    for (const Row& row : in_call) EXPECT_EQ(row.shown, row.expected) << row.field;
    expect_narrow_reads_agree(b.na, "in a call");

    // Dropped: the Link lets go of its channel and stays TAPI's while its line is open.
    // TAPI's indications of it (made under the driver's lock) may take the view too.
    std::vector<bool> bound_when_told;
    b.tapi->on_event = [&](const plat::ndis::TapiEvent&) {
        bound_when_told.push_back(rig::view_line(b.na, 0).links.at(kLinkIndex).bound);
    };
    ASSERT_NO_FATAL_FAILURE(b.drop_call());
    b.tapi->on_event = nullptr;
    EXPECT_FALSE(bound_when_told.empty());
    EXPECT_TRUE(b.r.host.violations().empty()) << b.r.host.violations().front();
    const rig::LinkView after = rig::view_line(b.na, 0).links.at(kLinkIndex);
    EXPECT_FALSE(after.bound);
    EXPECT_EQ(after.call_channel, -1);
    EXPECT_EQ(after.owner, rig::LinkOwner::Telephony);

    // Signal lost: layer 1 down, layer 2 released, as the framer and the stack report them.
    b.card->line(0).take_down();
    b.run_for(plat::ms(500));
    const rig::LineView lost = rig::view_line(b.na, 0);
    EXPECT_FALSE(lost.layer1_up);
    EXPECT_FALSE(lost.stack_settled);
    EXPECT_EQ(lost.layer2, rig::LineView::Layer2::Released);
    expect_narrow_reads_agree(b.na, "signal lost");
}

TEST(DriverView, OfNoAdapterIsEmpty)
{
    EXPECT_EQ(rig::view_driver(nullptr), rig::DriverView{});
    EXPECT_EQ(rig::view_line(nullptr, 0), rig::LineView{});
    EXPECT_EQ(rig::view_line_layers(nullptr, 0), rig::LineLayers{});
    EXPECT_EQ(rig::view_link(nullptr, 0, 0), std::nullopt);
    EXPECT_EQ(rig::view_line_pumps(nullptr, 0), rig::LinePumps{});
    EXPECT_EQ(rig::view_pump(nullptr, 0, 0, 0), std::nullopt);
    plat::ndis::Adapter halted;
    halted.initialised = true;
    halted.halted = true;
    EXPECT_FALSE(rig::view_driver(&halted).present);
}

// Two runs of the same board and call; one takes the view after every 5 ms step. The
// driver, the far end and TAPI end the same in both.
TEST(DriverView, TakingItChangesNothing)
{
    struct End {
        rig::DriverView view;
        std::vector<ULONG> call_states;
        size_t indications = 0, network_events = 0;
        uint64_t hdlc_entries = 0;
        plat::VTime now = 0;
    };
    auto run = [](bool viewed) {
        End end;
        UpBoard b;
        uint64_t views = 0;
        if (viewed)
            b.each_step = [&] {
                views += rig::view_driver(b.na).present ? 1 : 0;
                for (unsigned n = 0; n < 2; n++) (void)rig::view_line(b.na, n);
            };
        b.bring_up();
        b.place_call();
        b.run_for(plat::ms(500));
        b.drop_call();
        b.run_for(plat::ms(500));
        EXPECT_EQ(views > 1000, viewed);
        end.view = rig::view_driver(b.na);
        end.call_states = b.tapi->call_states(kHtCall);
        end.indications = b.na->indications.size();
        end.network_events = b.net->log().size();
        end.hdlc_entries = b.card->hdlc().stats().entries_written;
        end.now = b.r.host.now();
        return end;
    };
    const End plain = run(false);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const End viewed = run(true);
    EXPECT_TRUE(plain.view == viewed.view) << "the driver's records differ";
    EXPECT_EQ(plain.call_states, viewed.call_states);
    EXPECT_EQ(plain.indications, viewed.indications);
    EXPECT_EQ(plain.network_events, viewed.network_events);
    EXPECT_EQ(plain.hdlc_entries, viewed.hdlc_entries);
    EXPECT_EQ(plain.now, viewed.now);
}

// The driver loaded afresh in the same process (a test after another, the served root's
// restart) starts from the values of a fresh load: a modem call placed the same way
// takes the same pump, whatever an earlier load chose.
TEST(DriverLoad, StartsFromTheDriverWideValuesOfAFreshLoad)
{
    auto first_pump = [](int rounds) {
        UpBoard b;
        b.bring_up();
        EXPECT_EQ(b.tapi->initialize(kBase), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(b.tapi->open(kBase + 6, kHtLine, &b.line), NDIS_STATUS_SUCCESS);
        std::vector<std::string> chosen;
        for (int k = 0; k < rounds; k++) {
            plat::ndis::TapiCallParams p;
            p.bearer_mode = LINEBEARERMODE_VOICE;
            p.media_mode = LINEMEDIAMODE_UNKNOWN;
            HDRV_CALL call = 0;
            EXPECT_EQ(b.tapi->make_call(b.line, kHtCall + k, "5554000", &p, &call), NDIS_STATUS_SUCCESS);
            expect_narrow_reads_agree(b.na, "a pump taken");
            const rig::DriverView v = rig::view_driver(b.na);
            const rig::ProcessorView* c = nullptr;
            if (const rig::PumpView* pump = v.pump_on(0, 6, &c)) {
                EXPECT_TRUE(v.lines[0].links.at(6).pump);
                chosen.push_back(std::to_string(c->socket) + "/" + std::to_string(c->processor) + "/" +
                                 std::to_string(pump->number));
            }
            EXPECT_EQ(b.tapi->drop(call), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(b.tapi->close_call(call), NDIS_STATUS_SUCCESS);
            b.run_for(plat::ms(3000));
        }
        EXPECT_EQ(chosen.size(), size_t(rounds)) << "each call took a pump at once";
        return chosen;
    };
    const std::vector<std::string> once = first_pump(3);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_NE(once[0], once[1]) << "the next call takes another pump";
    EXPECT_EQ(first_pump(1).front(), once.front());
}

// A call the network clears leaves its Link refusing sends until TAPI drops the call;
// taking the view meanwhile leaves that as it is.
TEST(DriverView, TakingItLeavesALinkTheNetworkClearedAsItWas)
{
    auto run = [](bool viewed) {
        UpBoard b;
        if (viewed)
            b.each_step = [&] {
                (void)rig::view_driver(b.na);
                (void)rig::view_line(b.na, 0);
            };
        b.bring_up();
        b.place_call();
        b.run_for(plat::ms(500));
        const auto calls = b.net->calls();
        EXPECT_EQ(calls.size(), 1u);
        if (!calls.empty()) {
            EXPECT_TRUE(b.net->clear_channel(calls[0].channel));
        }
        b.run_for(plat::ms(1000));
        return rig::view_driver(b.na);
    };
    const rig::DriverView plain = run(false);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_TRUE(plain.lines.at(0).links.at(kLinkIndex).transfer_terminated) << "the cleared call's Link refuses sends";
    const rig::DriverView viewed = run(true);
    EXPECT_EQ(viewed.lines.at(0).links.at(kLinkIndex).transfer_terminated, true);
    EXPECT_TRUE(plain == viewed) << "the driver's records differ";
}

// The view reads the driver's records under the adapter's spin lock: a stack question it
// asks finds the lock held.
const NDIS_SPIN_LOCK* g_adapter_lock = nullptr;
SGNL_CONTROL g_control = nullptr;
std::vector<bool> g_held_when_asked;
ULONG SpyControl(ULONG Kind, ULONG Id, PVOID Object, ULONG Argument)
{
    g_held_when_asked.push_back(g_adapter_lock->SpinLock.Held != 0);
    return g_control(Kind, Id, Object, Argument);
}

TEST(DriverView, ReadsUnderTheAdaptersLock)
{
    UpBoard b;
    ASSERT_NO_FATAL_FAILURE(b.bring_up());
    ASSERT_NO_FATAL_FAILURE(b.place_call());  // a bound Link: its call's channel is asked too
    Adapter* a = rig::Rig::driver_adapter(b.na);
    g_adapter_lock = &a->AdapterSpinLock;
    g_control = a->SgnlProtocolOps[0].Control;
    a->SgnlProtocolOps[0].Control = SpyControl;
    g_held_when_asked.clear();
    (void)rig::view_driver(b.na);
    (void)rig::view_line(b.na, 0);
    const size_t whole = g_held_when_asked.size();
    (void)rig::view_line_layers(b.na, 0);
    (void)rig::view_link(b.na, 0, kLinkIndex);
    a->SgnlProtocolOps[0].Control = g_control;
    ASSERT_FALSE(g_held_when_asked.empty());
    EXPECT_EQ(g_held_when_asked.size(), whole + 2) << "the narrower reads ask the stack too";
    for (bool held : g_held_when_asked) EXPECT_TRUE(held);
    EXPECT_FALSE(a->AdapterSpinLock.SpinLock.Held) << "given back";
}

}  // namespace
