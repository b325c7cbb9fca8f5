// The framer driver against the framer model on the simulated board: operational
// mode, register programming, bring-up and its validity, layer-1 debounce and
// machines, actions, interrupts, robbed bits, loopbacks.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_shel.h"
#include "driver/signalling/rbs/RbsStack.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"

namespace {

// ---- recorders swapped into a line's operations table ----

std::string g_reports;  // 'U' / 'D' per Layer1Indication, in order
// Any state other than LAYER1_ACTIVATED is recorded as 'D'. Tests install this as a line's
// Layer1Indication, clear g_reports and compare it with the expected string of reports.
void RecordLayer1(Adapter*, PVOID, ULONG, ULONG State) { g_reports += State == LAYER1_ACTIVATED ? 'U' : 'D'; }

// Holds only set-kind calls, in the order the driver made them. SetUp clears it, and tests clear
// it again just before the stretch they count.
std::vector<std::pair<ULONG, ULONG>> g_controls;  // (id, argument) of framer-side questions
// The answers RecordingControl gives to the poll, framer-interrupt and framer questions. SetUp
// resets all three to 0, so a test that wants a different answer sets it before the bring-up.
ULONG g_answer_1b, g_answer_1c, g_answer_1d;
// Installed as a line's Control. It logs each set-kind call and answers the three questions from
// the globals above. Any other set id gets 0.
ULONG RecordingControl(ULONG Kind, ULONG Id, PVOID, ULONG Argument)
{
    // Calls of any other kind are neither logged nor answered from the globals.
    if (Kind != CTL_KIND_SET) return CONTROL_UNKNOWN;
    g_controls.push_back({Id, Argument});
    switch (Id) {
    case CTL_POLL_QUESTION: return g_answer_1b;
    case CTL_FRAMER_INT_QUESTION: return g_answer_1c;
    case CTL_FRAMER_QUESTION: return g_answer_1d;
    // Worked number: an argument of 0x09 returns 0xF0 | 0x09 = 0xF9. The robbed-bit test then
    // expects only 0x09 to arrive on the line.
    case CTL_TX_SIGNALLING_BITS: return 0xF0 | (Argument & 0x0F);  // high bits must not reach the register
    default: return 0;
    }
}

// ---- operational mode ----

TEST(Bt8370Mode, FollowsLineModeAndFramingAlone)
{
    struct Case {
        ULONG lineMode, framing, mode, expect;
    };
    // Line modes 2 and 7, and framing 7, all expect the same value as line mode 0 with framing 3.
    // In the last row a nonzero mode is passed in and comes back unchanged, where mode 0 with the
    // same line mode and framing gives 0x08.
    const Case cases[] = {
        {0, 3, 0, 0x9B}, {0, 1, 0, 0x89}, {0, 0, 0, 0x81}, {0, 6, 0, 0x81}, {0, 2, 0, 0x93}, {0, 5, 0, 0x99},
        {1, 4, 0, 0x08}, {1, 3, 0, 0x1A}, {1, 0, 0, 0x00}, {1, 2, 0, 0x12}, {1, 5, 0, 0x18}, {2, 0, 0, 0x9B},
        {2, 1, 0, 0x9B}, {7, 2, 0, 0x9B}, {0, 7, 0, 0x9B}, {1, 7, 0, 0x9B}, {1, 4, 0x9B, 0x9B},
    };
    auto a = std::make_unique<Adapter>();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "LineMode " << c.lineMode << " FramingFormat " << c.framing);
        a->LineMode[2] = c.lineMode;
        a->FramingFormat[2] = c.framing;
        Bt8370* f = &a->Framer[2];
        // Points the framer back at the adapter whose per-line LineMode and FramingFormat the
        // result is expected to follow.
        f->ThisAdapter = a.get();
        Bt8370DefineOperationalMode(f, 2, c.mode);
        EXPECT_EQ(f->nMode, c.expect);
        // The line number comes from the second argument.
        EXPECT_EQ(f->nLine, 2u);
    }
}

// ---- the board with the driver ----

class FramerTest : public rig::BoardTest<> {
public:
    // Set by up(). It is nullptr until the first start.
    Adapter* a = nullptr;

    // Each test begins with the driver loaded and with the recorders' globals emptied. Reports,
    // controls and answers left by an earlier test therefore never leak into this one.
    void SetUp() override
    {
        std::string e;
        ASSERT_TRUE(load(&e)) << e;
        g_reports.clear();
        g_controls.clear();
        g_answer_1b = g_answer_1c = g_answer_1d = 0;
    }
    // The line number becomes a suffix on the parameter name. For example, set("LineMode", 0, 1)
    // sets "LineMode_0" to 1.
    void set(const std::string& name, ULONG line, ULONG value) { parameter(name + "_" + std::to_string(line), value); }
    // The board of that type, its framers' writes logged.
    sim::Card& board(uint32_t adapterId = 4)
    {
        // The adapter id has to be set before fit(), which builds the board of that type. The
        // default is 4.
        parameter("AdapterID", adapterId);
        sim::Card& c = fit();
        // Write logging is switched on for every framer slot that exists. writes_since and
        // first_write can then see everything from the first register write of the bring-up
        // onwards.
        for (unsigned n = 0; n < sim::kMaxLines; n++)
            if (c.framer(n) != nullptr) c.framer(n)->log_writes(true);
        return c;
    }
    // The framer model n on the first board. at() throws if no board has been fitted yet.
    sim::Framer& model(unsigned n = 0) { return *r.boards.at(0)->framer(n); }
    // If no board has been fitted yet, the default board is fitted first. The started adapter is
    // kept in a, and a is nullptr if the start failed.
    Adapter* up()
    {
        if (r.boards.empty()) board();
        return a = start();
    }
    // Tests that call driver functions directly pass them through this, so the calls run under the
    // adapter's lock.
    void locked(const std::function<void()>& fn) { rig::with_adapter_lock(a, fn); }
    // mark is normally the size of the write log taken just before the call under test. The pairs
    // returned are then exactly what that call wrote, in order.
    std::vector<std::pair<unsigned, unsigned>> writes_since(size_t mark, unsigned n = 0)
    {
        std::vector<std::pair<unsigned, unsigned>> w;
        const auto& log = model(n).writes();
        for (size_t i = mark; i < log.size(); i++) w.push_back({log[i].reg, log[i].value});
        return w;
    }
    // The value of the first write to reg at or after mark (-1: none).
    int first_write(size_t mark, unsigned reg, unsigned n = 0)
    {
        // The log is scanned in write order, so a register written twice reports its first value.
        // When the register was never written, -1 is returned.
        for (auto [r_, v] : writes_since(mark, n))
            if (r_ == reg) return int(v);
        return -1;
    }
};

// With the trace on, every line the bring-up and its first seconds write (the framers'
// register dumps among them, which are built in pieces) begins with the trace's prefix
// and carries it once.
TEST_F(FramerTest, EveryTraceLineOfTheBringUpBeginsWithItsPrefixOnce)
{
    // The global trace setting is kept so it can be restored afterwards, including when the start
    // fails.
    const bool tracing = RssTraceEnabled != 0;
    rig::set_driver_trace(true);
    r.host.trace.clear();
    const bool started = up() != nullptr;
    // Three seconds of simulated time after the bring-up, so the periodic lines of the first
    // seconds are checked as well.
    if (started) r.host.run_for(plat::ms(3000));
    // The setting is restored before the assertion, so a failed start does not leave tracing on
    // for later tests.
    rig::set_driver_trace(tracing);
    ASSERT_TRUE(started);
    const std::regex prefix(R"(\[\d+\]<[A-Za-z0-9_]+\.cpp:\d+>)");
    size_t dumps = 0;
    for (const std::string& line : r.host.trace.lines()) {
        SCOPED_TRACE(line);
        // Lines containing "DID=0x" are counted as a framer's register dump.
        if (line.find("DID=0x") != std::string::npos) dumps++;
        // match_continuous makes the prefix match only at the very first character of the line.
        ASSERT_TRUE(std::regex_search(line, prefix, std::regex_constants::match_continuous)) << "no prefix first";
        // All matches in the line are counted, so a prefix repeated inside one line fails the
        // check. This can happen when a dump built in pieces prefixes each piece.
        ASSERT_EQ(std::distance(std::sregex_iterator(line.begin(), line.end(), prefix), std::sregex_iterator()), 1);
    }
    EXPECT_GE(dumps, 1u) << "a framer's registers were dumped";
}

// Register programming by device code, T1/E1, line code, system-bus mode and pulse
// template, as the framer holds it after the configuration sequence (base set, mode
// programming, transmit alarm mode, local reset, line-interface actions 0x90, 0x91,
// 0x92 of board type 4).
TEST_F(FramerTest, ConfigurationProgramsTheRegistersOfEveryMode)
{
    // For each row: the five line-0 parameters, the device code given to the model, the registers'
    // values at the end, and the first value written to four registers during the base set.
    struct Case {
        const char* name;
        uint8_t did;
        ULONG lineMode, framing, lineCode, busMode, pulse;
        uint8_t pcr0, tcr0, tcr1, rcr0, csel, sbi, tsyncTs, tsyncBit, preEq, tfrm, tliu, rliu;
        uint8_t baseVgaMax, baseDslice, baseCslice, baseLiu;
    };
    const Case cases[] = {
        {"code 8, T1 ESF, bus 2", 0x08, 0, 3, 0, 2, 0, 0x1B, 0x0D, 0x45, 0x03, 3, 0x50, 0, 0, 0xA6, 0x1F, 0x40, 0x31, 0x1F, 0xBA, 0xCA, 0x40},
        {"code 3, T1 x=4, line code 1, bus 8, template 7", 0x03, 0, 1, 1, 8, 7, 0x09, 0x04, 0x45, 0x03, 2, 0x54, 0x1F, 4, 0x80, 0x3F, 0x4E, 0x30, 0x3F, 0xDA, 0x4A, 0x00},
        {"code 4, T1 x=0, line code 4, bus 7, template 7", 0x04, 0, 0, 4, 7, 7, 0x01, 0x00, 0x46, 0x03, 5, 0x57, 0x1F, 4, 0xE6, 0x1B, 0x4E, 0x31, 0x1F, 0xBA, 0xCA, 0x40},
        {"code 7, T1, line code 3, bus 0", 0x07, 0, 3, 3, 0, 0, 0x1B, 0x0D, 0x44, 0x03, 5, 0x57, 0, 0, 0xA6, 0x1B, 0x40, 0x31, 0x1F, 0xBA, 0xCA, 0x40},
        {"code 8, E1 x=13, bus 12", 0x08, 1, 3, 0, 12, 2, 0x1A, 0x0D, 0x51, 0x09, 3, 0x50, 0x1F, 4, 0xA6, 0x1F, 0x44, 0x31, 0x1F, 0xBA, 0xCA, 0x40},
        {"code 8, E1 x=0, line code 3, bus 10", 0x08, 1, 0, 3, 10, 0, 0x00, 0x00, 0x50, 0x09, 1, 0x56, 0x1F, 4, 0xA6, 0x1F, 0x40, 0x31, 0x1F, 0xBA, 0xCA, 0x40},
        {"code 8, E1, bus 4", 0x08, 1, 3, 0, 4, 0, 0x1A, 0x0D, 0x51, 0x09, 2, 0x54, 0, 0, 0xA6, 0x1F, 0x40, 0x31, 0x1F, 0xBA, 0xCA, 0x40},
    };
    // Parameters are read when the board is fitted and the driver starts. So the previous adapter
    // is halted and the boards dropped before this row's parameters are set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (na) r.halt(na);
        na = nullptr;
        r.boards.clear();
        set("LineMode", 0, c.lineMode);
        set("FramingFormat", 0, c.framing);
        set("LineCode", 0, c.lineCode);
        set("SystemBusMode", 0, c.busMode);
        set("TxPulseTemplate", 0, c.pulse);
        board();
        // The device code is set on the model before the driver is loaded, so the bring-up reads
        // this code.
        model().set_did(c.did);
        ASSERT_EQ(r.load_driver(), 0);
        ASSERT_NE(up(), nullptr);
        r.host.run_for(plat::ms(300));
        // The registers are checked only once the framer has passed reset step 2.
        ASSERT_GE(a->Framer[0].nState, (ULONG)RESET_STEP2_PASSED_ON);
        // The bus modes a line cannot carry are refused when the parameters are read;
        // their programming is reached by configuring the framer again with the mode.
        if (a->SystemBusMode[0] != c.busMode)
            locked([&] {
                a->SystemBusMode[0] = c.busMode;
                // Configuring again under the lock reprograms every register with the requested
                // bus mode, which the parameter reading had refused.
                Bt8370Configure(&a->Framer[0]);
            });
        sim::Framer& m = model();
        // Only line mode 0 counts as T1 here. Every other line mode is checked as E1.
        bool t1 = c.lineMode == 0;
        EXPECT_EQ(m.peek(BT_PCR0), c.pcr0);
        EXPECT_EQ(m.peek(BT_TCR0), c.tcr0);
        EXPECT_EQ(m.peek(BT_TCR1), c.tcr1);
        EXPECT_EQ(m.peek(BT_RCR0), c.rcr0);
        EXPECT_EQ(m.peek(BT_CSEL), c.csel);
        EXPECT_EQ(m.peek(BT_SBI_CR), c.sbi);
        EXPECT_EQ(m.peek(BT_TSYNC_TS), c.tsyncTs);
        EXPECT_EQ(m.peek(BT_TSYNC_BIT), c.tsyncBit);
        EXPECT_EQ(m.peek(BT_PRE_EQ), c.preEq);
        EXPECT_EQ(m.peek(BT_TFRM), c.tfrm);
        EXPECT_EQ(m.peek(BT_TLIU_CR), c.tliu);
        EXPECT_EQ(m.peek(BT_RLIU_CR), c.rliu);
        // These five registers hold the same value in every row, whatever the code, mode or
        // template.
        EXPECT_EQ(m.peek(BT_TALM), 0x10);
        EXPECT_EQ(m.peek(BT_LPF), 0x33);
        EXPECT_EQ(m.peek(BT_CLAD_CR), 0x08);
        EXPECT_EQ(m.peek(BT_JAT_CR), 0x84);
        EXPECT_EQ(m.peek(BT_POE), 0x35);
        // Interrupts wait for the background; only the transmit alarm mode enables RYEL.
        for (unsigned n = 0; n < 8; n++) EXPECT_EQ(m.peek(BT_IER(n)), n == 7 ? 0x40 : 0) << "IER" << n;
        // The base set by device code, from the write log.
        EXPECT_EQ(first_write(0, BT_VGA_MAX), c.baseVgaMax);
        // first_write is read from mark 0, so it returns the base-set value even where later
        // programming overwrote the register.
        EXPECT_EQ(first_write(0, BT_DSLICE), c.baseDslice);
        EXPECT_EQ(first_write(0, BT_CSLICE), c.baseCslice);
        EXPECT_EQ(first_write(0, BT_LIU_CR), c.baseLiu);
        // Channel map: T1 carries channels 1-24 on bus slots 1-24, E1 all 32 slots.
        for (unsigned k = 0; k < 32; k++) {
            SCOPED_TRACE(k);
            // Worked example on T1: slots 0 and 25-31 are unused and slots 1-24 are used. On E1
            // all 32 slots are used.
            bool inUse = !t1 || (k >= 1 && k <= 24);
            EXPECT_EQ(m.peek(BT_SBC + k) & 1, inUse ? 1 : 0);
            // bus_slot_channel gives -1 for a slot that carries no channel.
            EXPECT_EQ(r.boards[0]->bus_slot_channel(0, k), inUse ? int(k) : -1);
            // Bit 0x80 is expected only on T1 with line code 1, and then only in the channels in
            // use.
            EXPECT_EQ(m.peek(BT_TPC + k), (t1 && c.lineCode == 1 && inUse) ? 0x80 : 0x00);
        }
        // Slot 0 is checked whole here, because the loop above looked only at its bit 0.
        EXPECT_EQ(m.peek(BT_SBC), t1 ? 0x08 : 0x09) << "line-interface action 0x92";
    }
}

// A robbed-bit T1 line with superframe framing marks its channels for signalling.
TEST_F(FramerTest, RobbedBitLineInsertsSignallingOnItsChannels)
{
    set("SignallingProtocol", 0, 0);
    set("FramingFormat", 0, 1);
    // The two parameters are set before up(), because up() fits the board that reads them.
    ASSERT_NE(up(), nullptr);
    r.host.run_for(plat::ms(300));
    for (unsigned k = 0; k < 32; k++) {
        SCOPED_TRACE(k);
        bool inUse = k >= 1 && k <= 24;
        EXPECT_EQ(model().peek(BT_TPC + k), inUse ? 0x10 : 0x00);
        // Expected on T1 with superframe framing: channels 1-24 get TPC 0x10 and SBC 0x03, slot 0
        // keeps the 0x08 from action 0x92, and slots 25-31 stay 0.
        EXPECT_EQ(model().peek(BT_SBC + k), inUse ? 0x03 : (k == 0 ? 0x08 : 0x00));
    }
}

// Which boards the line-interface check lets through: at least one framer present,
// with its line interface configured and through both reset steps.
TEST_F(FramerTest, ValidityNeedsOneUsableFramer)
{
    // How each of the four framers is made to behave. Good means left as the model starts.
    enum Fit { Good, Absent, NeverResets, NoLineIntf };
    struct Case {
        const char* name;
        std::vector<Fit> fits;
        bool valid;
        std::vector<ULONG> states;  // after bring-up; 9 = synchronised
    };
    // The expected validity is true only in the rows with at least one Good framer. A framer
    // without a line interface reaches state 5 but does not make the board valid.
    const Case cases[] = {
        {"framer 2 absent", {Good, Good, Absent, Good}, true, {9, 9, 0, 9}},
        {"all absent", {Absent, Absent, Absent, Absent}, false, {0, 0, 0, 0}},
        {"all fail step 2", {NeverResets, NeverResets, NeverResets, NeverResets}, false, {4, 4, 4, 4}},
        {"no line interface anywhere", {NoLineIntf, NoLineIntf, NoLineIntf, NoLineIntf}, false, {5, 5, 5, 5}},
        {"absent and failing mixed", {Absent, Absent, NeverResets, NeverResets}, false, {0, 0, 4, 4}},
        {"absent, failing, unconfigured mixed", {Absent, NeverResets, NoLineIntf, NeverResets}, false, {0, 4, 5, 4}},
        {"one usable among failures", {Good, NeverResets, Absent, NoLineIntf}, true, {9, 4, 0, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (na) r.halt(na);
        na = nullptr;
        r.boards.clear();
        // Only the NoLineIntf framers get line-interface mode 0.
        for (unsigned n = 0; n < 4; n++) set("LineIntfMode", n, c.fits[n] == NoLineIntf ? 0 : 1);
        // Board type 7, whose first four framer slots are used in every row.
        board(7);
        for (unsigned n = 0; n < 4; n++) {
            // An absent framer is made by giving its model a device code the driver does not
            // accept. Framer 1 gets a different code from the others.
            if (c.fits[n] == Absent) model(n).set_did(n == 1 ? 0x13 : 0x05);
            // With no soft-reset time, the model's reset never completes.
            if (c.fits[n] == NeverResets) model(n).set_soft_reset_time(std::nullopt);
        }
        ASSERT_EQ(r.load_driver(), 0);
        ASSERT_NE(up(), nullptr);
        // 1.5 s covers both reset steps and synchronisation on the usable framers.
        r.host.run_for(plat::ms(1500));
        // The validity check, called again after the bring-up, has to agree with AdapterFailed and
        // BringUpCompleted.
        EXPECT_EQ(Bt8370DevicesCheckValidity(a), c.valid);
        EXPECT_EQ(a->AdapterFailed, c.valid ? 0 : 1);
        EXPECT_EQ(a->BringUpCompleted, c.valid ? 1 : 0);
        for (unsigned n = 0; n < 4; n++) EXPECT_EQ(a->Framer[n].nState, c.states[n]) << "framer " << n;
    }
}

// The timeline this test pins down: step 1 passes at 50 ms, step 2 is still polling at 260 ms, and
// by 310 ms the adapter has failed.
TEST_F(FramerTest, OneLineBoardWhoseResetNeverEndsFailsAfter250ms)
{
    board();
    model().set_soft_reset_time(std::nullopt);
    ASSERT_NE(up(), nullptr);
    r.host.run_for(plat::ms(250 + 10));  // step 1 passes at its first poll, 50 ms
    EXPECT_EQ(a->Framer[0].nState, (ULONG)RESET_STEP2_PASSED_OFF);
    EXPECT_EQ(a->AdapterFailed, 0) << "step 2 still polls";
    // One more 50 ms period takes the clock past the point where step 2 gives up.
    r.host.run_for(plat::ms(50));
    EXPECT_EQ(a->AdapterFailed, 1);
    // A zero SBI_CR shows that the configuration sequence never ran on this framer.
    EXPECT_EQ(model().peek(BT_SBI_CR), 0) << "a failed framer is not configured";
}

// ---- layer-1 debounce ----

// Polls: '0' not active, '1' active; forced: 'D' down, 'U' up; 'R' release, 'H' hold.
std::string Feed(Bt8370* f, const std::string& input)
{
    // Each call reports only what its own input caused, because the string is cleared first. An
    // unknown character maps to kind 99.
    g_reports.clear();
    for (char ch : input) {
        ULONG kind = ch == '0' ? L1_POLL_INACTIVE : ch == '1' ? L1_POLL_ACTIVE : ch == 'D' ? L1_FORCE_DOWN
                   : ch == 'U' ? L1_FORCE_UP : ch == 'R' ? L1_RELEASE_HOLD : ch == 'H' ? L1_SET_HOLD : 99;
        Bt8370Layer1Indication(f, kind);
    }
    return g_reports;
}

// For example, Times("10", 3) gives "101010".
std::string Times(const std::string& s, int n)
{
    std::string o;
    for (int i = 0; i < n; i++) o += s;
    return o;
}

// The thresholds are taken from the rows below. ISDN reports after 7 consecutive polls in either
// direction. Robbed bit needs 101 active polls to report up and 6 inactive polls to report down.
TEST(Bt8370Debounce, ReportsAfterConsecutivePollsOnly)
{
    struct Case {
        const char* name;
        bool rbs, used;
        std::string input, reports;
    };
    // Worked example: "000001" is five inactive polls broken by one active poll, so the inactive
    // run never reaches 7. Likewise "111110" never reaches 7 active polls, so the flapping line
    // stays silent.
    const Case cases[] = {
        {"ISDN: 6 active polls are not enough", false, true, Times("1", 6), ""},
        {"ISDN: the 7th reports up", false, true, Times("1", 7), "U"},
        {"ISDN: the 7th inactive poll reports down", false, true, Times("1", 7) + Times("0", 6), "U"},
        {"ISDN: ... and 7 do", false, true, Times("1", 7) + Times("0", 7), "UD"},
        {"robbed bit: 100 active polls are not enough", true, true, Times("1", 100), ""},
        {"robbed bit: the 101st reports up", true, true, Times("1", 101), "U"},
        {"robbed bit: 5 inactive polls are not enough", true, true, Times("1", 101) + Times("0", 5), "U"},
        {"robbed bit: the 6th reports down", true, true, Times("1", 101) + Times("0", 6), "UD"},
        {"isolated bad polls do not add up", false, true, Times("1", 7) + Times("000001", 20), "U"},
        {"a flapping line never comes up", false, true, Times("111110", 30), ""},
        {"a forced report holds against polls", false, true, std::string("D").append(Times("1", 200)), "D"},
        {"released, the polls count from zero", false, true, std::string("D").append(Times("1", 200)).append("R").append(Times("1", 6)), "D"},
        {"... and report after the threshold", false, true, std::string("D").append(Times("1", 200)).append("R").append(Times("1", 7)), "DU"},
        {"a forced report repeats", false, true, "DDU", "DDU"},
        {"hold without report", false, true, std::string("H").append(Times("1", 20)), ""},
        {"unknown kinds do nothing", false, true, "x", ""},
        {"a framer not in use tells the stack nothing", false, false, std::string("UD").append(Times("1", 20)), ""},
    };
    auto a = std::make_unique<Adapter>();
    a->SgnlProtocolOps[1].Layer1Indication = RecordLayer1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bt8370* f = &a->Framer[1];
        *f = Bt8370{};
        f->ThisAdapter = a.get();
        f->nLine = 1;
        f->bUsed = c.used;
        f->bRbsMode = c.rbs;
        EXPECT_EQ(Feed(f, c.input), c.reports);
        // A framer not in use must not even note layer 1 as up after a forced up.
        if (!c.used) {
            EXPECT_EQ(f->bL1Up, 0u);
        }
    }
}

// ---- layer-1 machines ----

// Cells: "A-" / "A+" / "N" then "D" / "U" then ">XX" (new state, hex); "" nothing.
const char* const kTerminal[8][8] = {
    {"", "A- D >F0", "A- >F0", "A+ >F0", "A+ >F0", "A- >F0", ">F0", ""},
    {">F6", "", "", "", "", "", "", ""},
    {"", "A-", "A- U >F1", "A+ U >F1", "A+ U >F1", "A- U >F1", "", ">F1"},
    {"", "A- D >F2", "A-", "A+ >F2", "A+ >F2", "A- >F2", ">F2", ">F2"},
    {"", "A- D >F3", "A- >F3", "A+", "A+ >F3", "A- >F3", ">F3", ">F3"},
    {"", "A- D >F3", "A- >F3", "A+", "A+ >F3", "A- >F3", ">F3", ">F3"},
    {"", "A- D >F4", "A- >F4", "A+ >F4", "A+", "A- >F4", ">F4", ">F4"},
    {"", "A- D >F5", "A- >F5", "A+ >F5", "A+ >F5", "A-", ">F5", ">F5"},
};
// Both tables use the same cell notation. In kTerminal, rows are events 0-7 and columns are states
// 0xF0-0xF6, with state 0 in the last column. In kNetwork, rows are events and columns are states
// 0-6. An empty cell expects no report, no transmit-alarm write and no change of state.
const char* const kNetwork[8][7] = {
    {"", "A- D >0", "A+ >0", "A- >0", "N >0", "A+ >0", ">0"},
    {">6", "A-", "A+", "A-", "N", "A+", ""},
    {"", "A-", "A+ U >1", "A- U >1", "N U >1", "A+ U >1", "U >1"},
    {"", "A-", "A+ U >1", "A- U >1", "N U >1", "A+ U >1", "U >1"},
    {"", "A- D >2", "A+", "A-", "N >2", "A+ >2", ">2"},
    {"", "A- D >3", "A+ >3", "A-", "N >3", "A+ >3", ">3"},
    {"", "A- D >4", "A+", "A-", "N", "A+", ">4"},
    {"", "A- D >5", "A+", "A-", "N >5", "A+", ">5"},
};

TEST_F(FramerTest, LayerOneMachinesEveryCell)
{
    board();
    // Device code 4 makes the alarm column checkable, since codes other than 4 and 7 write nothing
    // to the transmit frame register.
    model().set_did(0x04);  // the transmit alarm bits act on codes 4 and 7
    ASSERT_NE(up(), nullptr);
    Bt8370* f = &a->Framer[0];
    a->SgnlProtocolOps[0].Layer1Indication = RecordLayer1;
    for (int side = 0; side < 2; side++) {
        a->NetworkSide[0] = side;
        // The terminal side has one more column, the eighth, which holds state 0.
        int columns = side ? 7 : 8;
        for (ULONG event = 0; event < 8; event++) {
            for (int col = 0; col < columns; col++) {
                // Worked example: terminal column 3 is state 0xF3 and column 7 is state 0. On the
                // network side the column is the state itself.
                ULONG state = side ? ULONG(col) : (col < 7 ? 0xF0 + ULONG(col) : 0);
                const char* cell = side ? kNetwork[event][col] : kTerminal[event][col];
                SCOPED_TRACE(testing::Message() << (side ? "network" : "terminal") << " state 0x" << std::hex << state
                                                << " event " << event << ": " << cell);
                // Every cell starts from the same footing: the machine on and not held. The last
                // event is set to 99, so recording the event shows up as a change.
                f->bUsed = 1;
                f->bL1Machine = 1;
                f->bL1Hold = 0;
                f->nL1State = state;
                f->nL1LastEvent = 99;
                g_reports.clear();
                // Writes from earlier cells are excluded by marking the log size first.
                size_t mark = model().writes().size();
                locked([&] { Bt8370Layer1Event(f, event); });

                std::string alarm, report;
                ULONG next = state;
                std::istringstream in(cell);
                // Reading a cell: ">F1" sets the expected state to 0xF1, "U" or "D" is the report,
                // and anything else is the alarm token.
                for (std::string tok; in >> tok;) {
                    if (tok[0] == '>')
                        next = std::stoul(tok.substr(1), nullptr, 16);
                    else if (tok == "D" || tok == "U")
                        report = tok;
                    else
                        alarm = tok;
                }
                EXPECT_EQ(f->nL1State, next);
                EXPECT_EQ(g_reports, report);
                int tfrm = first_write(mark, BT_TFRM);
                // A+ means the first TFRM write has bit 0x10 set, and A- means it has the bit
                // clear. N expects no TFRM write at all.
                EXPECT_EQ(tfrm >= 0 ? ((tfrm & 0x10) ? "A+" : "A-") : "", alarm == "N" ? "" : alarm);
                // Only N cells write TLIU_CR.
                EXPECT_EQ(first_write(mark, BT_TLIU_CR) >= 0, alarm == "N");
                // The last event is checked only on the terminal side.
                if (!side) {
                    EXPECT_EQ(f->nL1LastEvent, event);
                }
            }
        }
    }
    // Codes other than 4 and 7 keep their transmit alarm bits; a switched-off machine does nothing.
    f->nDeviceCode = 8;
    a->NetworkSide[0] = 0;
    f->nL1State = 0xF1;
    size_t mark = model().writes().size();
    Bt8370Layer1Event(f, L1_EVT_YELLOW);
    EXPECT_TRUE(writes_since(mark).empty());
    EXPECT_EQ(f->nL1State, 0xF2u);
    // With the machine switched off, a poll event leaves the state where it was.
    f->bL1Machine = 0;
    Bt8370Layer1Event(f, L1_EVT_POLL);
    EXPECT_EQ(f->nL1State, 0xF2u);
}

// ---- actions ----

using Writes = std::vector<std::pair<unsigned, unsigned>>;
// A local reset on T1. Each register is written twice, with one bit set in the first write and
// cleared in the second. Several actions below end with this sequence.
const Writes kResetLocalT1 = {{BT_LIU_CR, 0x81}, {BT_LIU_CR, 0x01}, {BT_JAT_CR, 0x8C}, {BT_JAT_CR, 0x84},
                              {BT_RSB_CR, 0xCC}, {BT_RSB_CR, 0xC8}, {BT_TSB_CR, 0x84}, {BT_TSB_CR, 0x80}};

// Appends more after w and returns the joined copy. Neither argument is changed.
Writes Then(Writes w, const Writes& more)
{
    w.insert(w.end(), more.begin(), more.end());
    return w;
}

// Each row compares the exact sequence of register writes one action makes, against a framer
// configured afresh before the row.
TEST_F(FramerTest, ActionsWriteWhatTheirCodeSays)
{
    board();
    model().set_did(0x08);  // the transmit frame register as code 8 leaves it
    ASSERT_NE(up(), nullptr);
    r.host.run_for(plat::ms(300));
    Bt8370* f = &a->Framer[0];
    ASSERT_EQ(f->nDeviceCode, 8u);
    // The equaliser RAM load: a pointer and a data write for each of eight entries, followed by
    // four closing writes.
    Writes eq;
    for (unsigned i = 0; i < 8; i++) {
        static const unsigned ram[8] = {0xEC, 0x63, 0x3B, 0xF5, 0xE7, 0xFF, 0x00, 0xFF};
        eq.push_back({BT_EQ_PTR, i});
        eq.push_back({BT_EQ_DAT, ram[i]});
    }
    eq = Then(eq, {{BT_RLIU_CR, 0x38}, {BT_EQ_DAT, 0x80}, {BT_LIU_CR, 0x80}, {BT_LIU_CR, 0}});
    // The start of a clamp: IRR, and then every interrupt enable, cleared.
    Writes disable = {{BT_IRR, 0}};
    for (unsigned n = 0; n < 8; n++) disable.push_back({BT_IER(n), 0});

    struct Case {
        const char* name;
        std::function<void()> setup;
        bool lineIntf;
        ULONG code, arg;
        Writes expect;
    };
    // A row's setup changes the mode, the device code or the board type only for that row. The
    // loop puts them back afterwards.
    const Case cases[] = {
        {"RESET_LOCAL on T1", [] {}, false, RESET_LOCAL, 0, kResetLocalT1},
        {"RESET_LOCAL on E1 writes nothing", [f] { f->nMode = 0x1A; }, false, RESET_LOCAL, 0, {}},
        {"pulse template 3", [] {}, false, SET_TX_PULSE_TEMPLATE, 3, Then({{BT_TLIU_CR, 0x40}, {BT_TLIU_CR, 0x46}}, kResetLocalT1)},
        {"pulse template 9 leaves the field 0", [] {}, false, SET_TX_PULSE_TEMPLATE, 9, Then({{BT_TLIU_CR, 0x40}}, kResetLocalT1)},
        {"build-out 2", [] {}, false, SET_LBO_OPTION, 2, Then({{BT_TLIU_CR, 0x40}, {BT_TLIU_CR, 0x60}}, kResetLocalT1)},
        {"build-out 4", [] {}, false, SET_LBO_OPTION, 4, Then({{BT_TLIU_CR, 0x40}}, kResetLocalT1)},
        {"clamp", [] {}, false, CLAMP_DEVICE, 0, Then(disable, {{BT_PIO, 0}, {BT_POE, 0x3F}, {BT_CMUX, 0}, {BT_SBI_CR, 0x10}})},
        {"sensitivity 4", [] {}, false, SET_RX_SENSITIVITY, 4, Then({{BT_VGA_MAX, 0x34}, {BT_PRE_EQ, 0xA6}}, kResetLocalT1)},
        {"sensitivity 5", [] {}, false, SET_RX_SENSITIVITY, 5, Then({{BT_VGA_MAX, 0x3F}, {BT_PRE_EQ, 0xE6}}, kResetLocalT1)},
        {"sensitivity default on T1", [] {}, false, SET_RX_SENSITIVITY, 0, Then({{BT_VGA_MAX, 0x21}, {BT_PRE_EQ, 0xA6}}, kResetLocalT1)},
        {"sensitivity default on E1", [f] { f->nMode = 0x1A; }, false, SET_RX_SENSITIVITY, 9, {{BT_VGA_MAX, 0x1D}, {BT_PRE_EQ, 0xA6}}},
        {"transmit alarm mode off", [] {}, false, SET_TX_ALARM_MODE, 0, {{BT_TFRM, 0x0F}, {BT_TALM, 0x00}}},
        {"transmit alarm mode on", [] {}, false, SET_TX_ALARM_MODE, 1,
         {{BT_TFRM, 0x1F}, {BT_TALM, 0x10}, {BT_TALM, 0x10}, {BT_IER(7), 0x40}}},
        {"there is no code 0x208", [] {}, false, 0x208, 1, {}},
        {"unknown code", [] {}, false, 0x1234, 1, {}},
        {"equaliser RAM on code 4", [f] { f->nDeviceCode = 4; }, true, 0x83, 0, eq},
        {"equaliser RAM on code 7 writes nothing", [f] { f->nDeviceCode = 7; }, true, 0x88, 0, {}},
        {"0x8E on board type 1 only resets", [this] { a->AdapterID = 1; }, true, 0x8E, 0, kResetLocalT1},
        {"0x8C does nothing", [] {}, true, 0x8C, 0, {}},
        {"line-interface codes outside 0x81-0x92", [] {}, true, 0x93, 0, {}},
        {"0x92", [] {}, true, 0x92, 0, {{BT_PIO, 0xF8}, {BT_POE, 0x35}, {BT_SBI_CR, 0x50}, {BT_RSB_CR, 0xC8}, {BT_SBC, 0x08}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saves what a row's setup may change, so it can be restored below.
        ULONG mode = f->nMode, code = f->nDeviceCode, id = a->AdapterID;
        c.setup();
        size_t mark = model().writes().size();
        locked([&] {
            if (c.lineIntf)
                Bt8370LineIntfAction(f, c.code);
            else
                Bt8370Actions(f, c.code, c.arg, 0);
        });
        // The whole sequence is compared, so an extra, missing or reordered write fails the row.
        EXPECT_EQ(writes_since(mark), c.expect);
        f->nMode = mode;
        f->nDeviceCode = code;
        a->AdapterID = id;
        // Configuring again returns the registers to their configured values. Because these writes
        // come before the next row's mark, they are not counted against it.
        locked([&] { Bt8370Configure(f); });
    }
}

// Action 0x81 overwrites CSEL, TSYNC_TS and the low bits of SBI_CR. Action 0x82 puts back the
// values saved by 0x81.
TEST_F(FramerTest, SaveAndRestoreOfTheBusRegistersOnCode3)
{
    board();
    model().set_did(0x03);
    ASSERT_NE(up(), nullptr);
    r.host.run_for(plat::ms(300));
    Bt8370* f = &a->Framer[0];
    // The configured values are captured before action 0x81 overwrites them.
    uint8_t csel = model().peek(BT_CSEL), sbi = model().peek(BT_SBI_CR);
    locked([&] { Bt8370LineIntfAction(f, 0x81); });
    EXPECT_EQ(model().peek(BT_CSEL), 5);
    EXPECT_EQ(model().peek(BT_SBI_CR), sbi | 0x07);
    EXPECT_EQ(model().peek(BT_TSYNC_TS), 4);
    // An LED action between save and restore must not disturb the saved words.
    locked([&] { Bt8370Actions(f, TOGGLE_LINE_LED, 0, 0); });  // must not disturb the saved words
    locked([&] { Bt8370LineIntfAction(f, 0x82); });
    EXPECT_EQ(model().peek(BT_CSEL), csel);
    EXPECT_EQ(model().peek(BT_SBI_CR), sbi);
    EXPECT_EQ(model().peek(BT_TSYNC_TS), 0);
}

TEST_F(FramerTest, ConfigurationAppliesLineInterfaceActionsInOrder)
{
    ASSERT_NE(up(), nullptr);
    r.host.run_for(plat::ms(300));
    auto w = writes_since(0);
    // Returns the index of the first write equal to x at or after from, or -1 if there is none.
    auto at = [&](std::pair<unsigned, unsigned> x, long from) {
        for (size_t i = size_t(from); i < w.size(); i++)
            if (w[i] == x) return long(i);
        return -1L;
    };
    // The zero written to the last RSLIP_HI register marks the end of the base set. Every later
    // search starts there, so matching writes inside the base set are not counted.
    long lastBank = at({BT_RSLIP_HI + 31, 0}, 0);  // end of the base set
    long mode = at({BT_SBC + 31, 1}, lastBank);     // mode programming
    long a90 = at({BT_PIO, 0xF8}, lastBank), a91 = at({BT_CLAD_CR, 0x08}, lastBank), a92 = at({BT_SBC, 0x08}, lastBank);
    // A missing write gives -1, and the comparisons then fail. For example, with mode at -1,
    // lastBank < -1 is false.
    EXPECT_LT(lastBank, mode);
    EXPECT_LT(mode, a90);
    EXPECT_LT(a90, a91);
    EXPECT_LT(a91, a92);
}

TEST_F(FramerTest, LedToggleForcedReportsAndGlobalReset)
{
    ASSERT_NE(up(), nullptr);
    r.host.run_for(plat::ms(300));
    Bt8370* f = &a->Framer[0];
    a->SgnlProtocolOps[0].Layer1Indication = RecordLayer1;
    std::vector<int> leds;
    // Argument 0x100 toggles the LED each time, which reads 2, 1, 2 over three calls.
    for (int i = 0; i < 3; i++) {
        locked([&] { Bt8370Actions(f, TOGGLE_LINE_LED, 0x100, 0); });
        leds.push_back(r.boards[0]->led(0));
    }
    EXPECT_EQ(leds, (std::vector<int>{2, 1, 2}));
    f->nState = SYNCHRONIZED_ON;
    locked([&] { Bt8370Actions(f, TOGGLE_LINE_LED, 10, 0); });
    locked([&] { Bt8370Actions(f, TOGGLE_LINE_LED, 0, 0); });
    // With the framer synchronised, the calls with arguments 10 and 0 leave the LED at 1.
    EXPECT_EQ(r.boards[0]->led(0), 1);

    g_reports.clear();
    locked([&] {
        Bt8370Actions(f, FORCE_LAYER2, QSTACK_FORCE_ON, 0);
        Bt8370Actions(f, FORCE_LAYER2, 0x33, 0);
        Bt8370Actions(f, FORCE_LAYER2, QSTACK_FORCE_OFF, 0);
    });
    // ON reports up and OFF reports down. The unrecognised argument 0x33 reports nothing.
    EXPECT_EQ(g_reports, "UD");
    // The forced reports leave layer 1 held.
    EXPECT_EQ(f->bL1Hold, 1u);

    // Switching a test pattern off rebuilds the whole board.
    locked([&] { Bt8370Actions(f, TX_ALL_ONES, 1, 0); });
    EXPECT_EQ(model().peek(BT_TSLIP_LO + 5), 0xFF);
    EXPECT_EQ(model().peek(BT_TPC + 5) & 0x20, 0x20);
    // The all-ones pattern touches only the T1 channels in use. Channel 5 is set and channel 25 is
    // left alone.
    EXPECT_EQ(model().peek(BT_TSLIP_LO + 25), 0x00) << "only channels in use";
    // The latch log's size marks where the writes of the coming reset begin.
    size_t latches = r.boards[0]->latch_writes().size();
    locked([&] { Bt8370Actions(f, TX_ALL_ONES, 0, 0); });
    // Switching the pattern off drops the framer back to the first reset state at once.
    EXPECT_EQ(f->nState, (ULONG)RESET_STEP1_PASSED_OFF) << "the bring-up starts again";
    EXPECT_GT(r.boards[0]->latch_writes().size(), latches);
    EXPECT_EQ(r.boards[0]->latch_writes()[latches].value, 0u) << "the reset clears the latches first";
    // Once the board has been brought up again, the pattern is gone.
    r.host.run_for(plat::ms(300));
    EXPECT_EQ(model().peek(BT_TSLIP_LO + 5), 0x00);
}

// ---- interrupts ----

class RunningFramerTest : public FramerTest {
public:
    // Set by start once the line is synchronised.
    Bt8370* f = nullptr;
    // Brings the default line to its running background (interrupts enabled, polls on).
    void start(const std::function<void()>& before = [] {})
    {
        ASSERT_NE(up(), nullptr);
        // before runs after the start but before any simulated time passes. An operation replaced
        // here is therefore in place when the background first calls it.
        before();
        // Two seconds bring the default line to synchronisation, with interrupts enabled.
        r.host.run_for(plat::ms(2000));
        f = &a->Framer[0];
        ASSERT_EQ(a->AdapterFailed, 0);
        ASSERT_EQ(a->BringUpCompleted, 1);
        ASSERT_EQ(f->nState, (ULONG)SYNCHRONIZED_ON);
    }
};

// A second pass of the interrupt service routine before the deferred handler runs
// keeps what the first captured (the status registers cleared on the first read),
// and one that finds nothing pending does not cancel the service.
TEST_F(RunningFramerTest, CaptureAccumulatesUntilServed)
{
    start();
    ASSERT_EQ(model().peek(BT_IER(7)), 0x42);  // RLOF, and RYEL from the transmit alarm mode
    ASSERT_EQ(model().peek(BT_IER(4)), 0x80);
    // The rig no longer services the interrupt. The test calls the service routine itself, at
    // device level.
    locked([&] { AdapterSetLatchIRQ_OFF(a); });  // this test plays the interrupt controller
    ASSERT_FALSE(r.boards[0]->irq_line(1));

    // Returns whether the framer claimed the interrupt. IRQL is lowered again after each call.
    auto isr = [&] {
        uint8_t old = r.host.raise_irql(plat::kDeviceLevel);
        BOOLEAN mine = Bt8370IsrHdlr(f);
        r.host.lower_irql(old);
        return mine;
    };
    // The first pass reads ISR7 and ISR4, which clears both.
    r.boards[0]->line(0).take_down();  // ISR7 RLOF, RLOS, RALOS and ISR4 RLOF counter
    EXPECT_TRUE(isr());
    EXPECT_EQ(model().peek(BT_ISR(7)), 0) << "read and so cleared";
    EXPECT_EQ(model().peek(BT_ISR(4)), 0);
    r.boards[0]->line(0).bring_up();  // ISR7 again, ISR4 not
    EXPECT_TRUE(isr());
    // A pass that finds nothing is not claimed, yet IntToServe stays 1 from the earlier passes.
    EXPECT_FALSE(isr()) << "nothing pending";
    EXPECT_EQ(f->IntToServe, 1u);
    // ISR4's 0x80 from the first pass is kept, even though the second pass saw no ISR4 event.
    EXPECT_EQ(f->ForegroundIntInfo[BT_INFO_SLOT(4)], 0x80);

    // The deferred handler serves both passes at once and then clears its captured and background
    // info.
    locked([&] { Bt8370HandleInterruptHdlr(f); });
    EXPECT_EQ(f->IntToServe, 0u);
    EXPECT_EQ(f->TlofActive, 1u) << "the ISR4 event of the first pass was served";
    EXPECT_EQ(f->CounterOverflow[0], 1u);
    EXPECT_EQ(model().peek(BT_TALM) & 0x02, 0x02);
    for (int n = 0; n < 8; n++) EXPECT_EQ(f->BackgroundIntInfo[n], 0);
    // RLOS and RALOS were captured but are not enabled: dropped in the merge.
    EXPECT_EQ(f->Alarm1[7 - 2].OnCount + f->Alarm1[7 - 2].OffCount, 0u);
}

// A framer marked not in use must neither claim nor read its status, nor be served.
TEST_F(RunningFramerTest, FramerNotInUseNeverClaims)
{
    start();
    locked([&] { AdapterSetLatchIRQ_OFF(a); });
    r.boards[0]->line(0).take_down();
    f->bUsed = 0;
    uint8_t old = r.host.raise_irql(plat::kDeviceLevel);
    EXPECT_FALSE(Bt8370IsrHdlr(f));
    r.host.lower_irql(old);
    // ISR7 still set shows that the service routine never read it.
    EXPECT_NE(model().peek(BT_ISR(7)), 0) << "not even read";
    // IntToServe is forced to 1 to show that the handler leaves an unused framer's request alone.
    f->IntToServe = 1;
    locked([&] { Bt8370HandleInterruptHdlr(f); });
    EXPECT_EQ(f->IntToServe, 1u);
}

// Loss of frame on the real interrupt path: RLOF on, the RLOF counter sets the
// transmit alarm, which stays for 20 ms after the framing came back.
TEST_F(RunningFramerTest, TransmitAlarmOutlastsLossOfFrameBy20ms)
{
    start();
    ULONG locals = 0;
    r.boards[0]->line(0).take_down();
    // One millisecond is enough for the interrupt to be served.
    r.host.run_for(plat::ms(1));
    EXPECT_EQ(f->Alarm1[7 - 1].State, 1u);  // RLOF
    EXPECT_EQ(f->Alarm1[7 - 1].OnCount, 1u);
    EXPECT_EQ(f->TlofActive, 1u);
    EXPECT_EQ(model().peek(BT_TALM) & 0x02, 0x02);
    EXPECT_EQ(f->nState, (ULONG)RX_ANALOG_SIGNAL_OFF);
    (void)locals;
    // The loss lasts about 100 ms before the line comes back.
    r.host.run_for(plat::ms(100));
    r.boards[0]->line(0).bring_up();
    r.host.run_for(plat::ms(1));
    EXPECT_EQ(f->Alarm1[7 - 1].OffCount, 1u);
    EXPECT_EQ(model().peek(BT_TALM) & 0x02, 0x02);
    // Worked timeline: the alarm is still there 16 ms after recovery and gone by 26 ms, so the
    // hold ends between the two.
    r.host.run_for(plat::ms(15));
    EXPECT_EQ(model().peek(BT_TALM) & 0x02, 0x02);
    r.host.run_for(plat::ms(10));
    EXPECT_EQ(model().peek(BT_TALM) & 0x02, 0);
    EXPECT_EQ(f->TlofActive, 0u);
    // A second loss of frame counts a second ON transition, no violation.
    r.boards[0]->line(0).take_down();
    r.host.run_for(plat::ms(1));
    EXPECT_EQ(f->Alarm1[7 - 1].OnCount, 2u);
    EXPECT_EQ(f->Alarm1[7 - 1].Violations, 0u);
}

// A robbed-bit line whose stack asks for the multiframe interrupt exchanges the
// signalling bits with the far end on every receive multiframe.
TEST_F(RunningFramerTest, RobbedBitsFollowTheMultiframes)
{
    set("SignallingProtocol", 0, 0);
    // The framer-interrupt question is answered 1, and the multiframe enable in IER3 is checked
    // below.
    g_answer_1c = 1;
    SGNL_CONTROL real = nullptr;
    // The real Control is saved so it can be put back at the end, and the recorder takes over
    // before the first background call.
    start([&] {
        real = a->SgnlProtocolOps[0].Control;
        a->SgnlProtocolOps[0].Control = RecordingControl;
    });
    EXPECT_EQ(model().peek(BT_IER(3)) & 0x02, 0x02);
    sim::Line& line = r.boards[0]->line(0);
    // Channel 5 receives bits 0x0A. The expected argument 0x50A carries the channel 5 above those
    // bits.
    line.rx_robbed[5] = 0x0A;
    g_controls.clear();
    uint64_t before = model().multiframes();
    // 30 ms at one multiframe every 3 ms gives 10 multiframes, so 10 ticks.
    r.host.run_for(plat::ms(30));  // ESF T1: a multiframe every 3 ms
    EXPECT_EQ(model().multiframes() - before, 10u);
    size_t rx5 = 0, ticks = 0;
    for (auto [id, arg] : g_controls) {
        if (id == CTL_RX_SIGNALLING_BITS && arg == 0x50A) rx5++;
        if (id == CTL_TICK) ticks++;
    }
    EXPECT_EQ(ticks, 10u);
    // 20 is two exchanges for each of the 10 multiframes.
    EXPECT_EQ(rx5, 20u) << "two exchanges per multiframe";
    // For channel 9 the recorder returns 0xF9. Only 0x09 reaches the line, and TPC keeps its 0x10
    // bit with the bits below it.
    EXPECT_EQ(line.tx_robbed[9], 0x09) << "the stack's bits, without its high bits";
    EXPECT_EQ(model().peek(BT_TPC + 9), 0x19);
    // The stack's real Control is restored before teardown.
    a->SgnlProtocolOps[0].Control = real;
}

// The robbed-bit stack's own Control, reached through another address: the framer then
// exchanges the bits through Control, channel by channel.
ULONG ForwardToRbsStack(ULONG Kind, ULONG Id, PVOID Object, ULONG Argument)
{
    return RbsStackQueryParam(Kind, Id, Object, Argument);
}

// The exchange with the robbed-bit stack itself writes the registers and takes the
// received bits exactly as the exchange through Control does: layer 1 up (each enabled
// channel sends its bits, only the A-D bits reaching the register) and down (nothing
// sent, nothing taken), on T1 (channels 1 to 24 enabled) and E1 (all 32).
class RobbedBitExchangeTest : public RunningFramerTest {
public:
    void check(bool e1)
    {
        set("SignallingProtocol", 0, 0);
        if (e1) {
            set("LineMode", 0, 1);
            set("FramingFormat", 0, 4);
        }
        start();
        auto* stack = static_cast<RBS_STACK*>(a->ThisSgnlStack[0]);
        ASSERT_NE(stack, nullptr);
        // A precondition: the robbed-bit stack's own Control is installed after the bring-up.
        ASSERT_EQ(a->SgnlProtocolOps[0].Control, RbsStackQueryParam);
        sim::Line& line = r.boards[0]->line(0);
        // Worked example: channel 9 receives (9 * 5) & 0x0F = 45 & 15 = 13.
        for (unsigned k = 0; k < 32; k++) line.rx_robbed[k] = uint8_t((k * 5) & 0x0F);
        struct Pass {
            std::vector<std::pair<unsigned, unsigned>> writes;
            std::vector<ULONG> taken;
        };
        auto exchange = [&](SGNL_CONTROL control) {
            Pass p;
            locked([&] {
                a->SgnlProtocolOps[0].Control = control;
                for (ULONG k = 0; k < RBS_CHANNELS; k++) {
                    // 0xEE in the received slot marks a channel that took nothing, since any real
                    // received value fits in four bits.
                    stack->TxBits[k].Latest = 0xE0 | (k & 0x0F);  // high bits must not reach the register
                    stack->RxBits[k].Latest = 0xEE;
                    // Both passes start from the same TPC values, so their write logs can be
                    // compared directly.
                    Bt8370Write(f, BT_BANK(BT_TPC, k), 0x10);  // TPC reads back: each pass starts alike
                }
                const size_t mark = model().writes().size();
                Bt8370BackgroundForRBS(f);
                p.writes = writes_since(mark);
                for (ULONG k = 0; k < RBS_CHANNELS; k++) p.taken.push_back(stack->RxBits[k].Latest);
                a->SgnlProtocolOps[0].Control = RbsStackQueryParam;
            });
            return p;
        };
        for (ULONG layer1 : {(ULONG)RBS_L1_UP, (ULONG)RBS_L1_DOWN}) {
            SCOPED_TRACE(testing::Message() << "layer-1 state " << layer1);
            locked([&] { stack->Layer1State = layer1; });
            const Pass direct = exchange(RbsStackQueryParam);
            const Pass control = exchange(ForwardToRbsStack);
            // 96 writes are three for each of the 32 channels, whether layer 1 is up or down.
            ASSERT_EQ(direct.writes.size(), 3u * 32u);
            EXPECT_EQ(direct.writes, control.writes);
            EXPECT_EQ(direct.taken, control.taken);
            const bool up = layer1 == RBS_L1_UP;
            // Channels at the edges of the T1 range (0, 24, 25, 31) and one inside it (9).
            for (ULONG k : {0u, 9u, 24u, 25u, 31u}) {
                SCOPED_TRACE(k);
                // Worked example: on T1, channel 25 is not enabled and keeps 0xEE, while on E1 it
                // is enabled.
                const bool enabled = up && (e1 || (k >= 1 && k <= 24));
                EXPECT_EQ(model().peek(BT_TPC + k) & 0x0F, enabled ? (k & 0x0F) : 0u) << "a channel sends its own A-D bits";
                EXPECT_EQ(direct.taken[k], enabled ? (k * 5) & 0x0F : 0xEEu) << "a channel takes what it received";
            }
        }
    }
};

TEST_F(RobbedBitExchangeTest, OnT1) { check(false); }
TEST_F(RobbedBitExchangeTest, OnE1) { check(true); }

TEST_F(RunningFramerTest, EnablePollsAsksAnIsdnStackNothing)
{
    start([&] { a->SgnlProtocolOps[0].Control = RecordingControl; });
    for (auto [id, arg] : g_controls) {
        (void)arg;
        EXPECT_NE(id, (ULONG)CTL_POLL_QUESTION);
        EXPECT_NE(id, (ULONG)CTL_FRAMER_INT_QUESTION);
    }
    // The ISDN operations are put back in place of the recorder.
    IsdnStackGetOps(&a->SgnlProtocolOps[0]);
}

// ---- loopbacks ----

TEST_F(RunningFramerTest, LoopbacksHoldLayerOneDownAndOffResetsTheBoard)
{
    set("SystemBusMode", 0, 0);
    // Bus mode 0 is set before the start. The recorder is installed before the first background
    // call.
    start([&] { a->SgnlProtocolOps[0].Layer1Indication = RecordLayer1; });
    size_t mark = model().writes().size();
    locked([&] { Bt8370LoopbackAction(f, 0, REMOTE_LOOPBACK, TRUE); });
    EXPECT_TRUE(writes_since(mark).empty()) << "bus mode 0 ignores loopbacks";

    // Bus mode 2 lets the loopback actions take effect.
    a->SystemBusMode[0] = 2;
    g_reports.clear();
    // A local loopback on channel 7 forces layer 1 down, sets that channel's TPC bit 0x10 and
    // clears IER7.
    locked([&] { Bt8370LoopbackAction(f, 7, PERCHANNEL_LOCAL_LOOPBACK, TRUE); });
    EXPECT_EQ(g_reports, "D");
    EXPECT_EQ(f->ActiveLoopback, (ULONG)PERCHANNEL_LOCAL_LOOPBACK);
    EXPECT_EQ(model().peek(BT_TPC + 7) & 0x10, 0x10);
    EXPECT_EQ(model().peek(BT_IER(7)), 0);
    locked([&] { Bt8370LoopbackAction(f, 0, FRAMER_LOOPBACK, TRUE); });
    EXPECT_EQ(model().peek(BT_LOOP), 0x02);
    EXPECT_EQ(model().peek(BT_JAT_CR), 0xE4);
    r.host.run_for(plat::ms(1000));
    // One second of polls while looped adds no up report. Both D reports come from the two
    // loopbacks.
    EXPECT_EQ(g_reports, "DD") << "held down while looped";

    mark = model().writes().size();
    // Code 9 is above 5, so it writes nothing.
    locked([&] { Bt8370LoopbackAction(f, 7, 9, TRUE); });
    EXPECT_TRUE(writes_since(mark).empty()) << "codes above 5 are ignored";
    locked([&] { Bt8370LoopbackAction(f, 7, PERCHANNEL_LOCAL_LOOPBACK, FALSE); });
    EXPECT_EQ(f->nState, (ULONG)RESET_STEP1_PASSED_OFF) << "off is a global reset";
    // Three seconds for the board to rebuild and synchronise again after the global reset.
    r.host.run_for(plat::ms(3000));
    EXPECT_EQ(model().peek(BT_LOOP), 0);
    EXPECT_EQ(model().peek(BT_TPC + 7) & 0x10, 0);
    EXPECT_EQ(f->bL1Up, 1u) << "the line came back";
}

TEST_F(FramerTest, StatusPollLeavesAFailedFramerAlone)
{
    board();
    model().set_soft_reset_time(std::nullopt);
    ASSERT_NE(up(), nullptr);
    // 400 ms is past the 310 ms by which the one-line test saw the failure.
    r.host.run_for(plat::ms(400));
    Bt8370* f = &a->Framer[0];
    ASSERT_EQ(f->nState, (ULONG)RESET_STEP2_PASSED_OFF);
    for (int i = 0; i < 5; i++) locked([&] { Bt8370StatusPoll(f); });
    EXPECT_EQ(f->nState, (ULONG)RESET_STEP2_PASSED_OFF);
    // Starting the background on a failed framer starts no interrupt-enable timer and does not
    // clamp the framer.
    locked([&] { Bt8370StartBackground(f); });
    EXPECT_FALSE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)f, BT8370_TMR_ENABLE_INTS));
    EXPECT_NE(model().peek(BT_POE), 0x3F) << "not clamped either";
}

}  // namespace

namespace {

// The interrupt enables by line kind, signalling and device code, each read back from
// the framer model: once from cleared enables (what is set) and once from all-ones
// (what is cleared).
TEST_F(FramerTest, EnableIntsProgramsTheEnablesForTheLineAndTheDevice)
{
    // preset is written to all eight enables before the call. ier lists the expected result, with
    // IER7 first.
    struct Case {
        const char* name;
        ULONG line_mode, protocol;
        uint8_t did;
        UCHAR sig_option;
        uint8_t preset;
        std::array<uint8_t, 8> ier;  // IER7 .. IER0
    };
    // Starting from 0x00 shows the bits the call sets, and starting from 0xFF shows the bits it
    // clears. For example, T1 ISDN turns IER5 into 0xF9, so bits 0x06 are cleared. IER2 and IER1
    // become 0 from 0xFF, so they are written whole.
    const Case cases[] = {
        {"T1 ISDN, set", 0, 1, 3, 0, 0x00, {0x02, 0, 0, 0x80, 0, 0, 0, 0}},
        {"T1 ISDN, cleared", 0, 1, 3, 0, 0xFF, {0xFF, 0xFF, 0xF9, 0xF7, 0xFF, 0, 0, 0xFD}},
        {"E1 ISDN, set", 1, 1, 3, 0, 0x00, {0x02, 0, 0, 0x80, 0, 0, 0, 0}},
        {"E1 ISDN, cleared", 1, 1, 3, 0, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF}},
        {"robbed bit with the signalling option", 0, 0, 3, 1, 0x00, {0, 0, 0, 0x80, 0x08, 0, 0, 0}},
        {"robbed bit without it", 0, 0, 3, 0, 0x00, {0, 0, 0, 0x80, 0, 0, 0, 0}},
        {"device code 7", 0, 1, 7, 0, 0xFF, {0xFF, 0xFB, 0xF9, 0xF7, 0xFF, 0, 0, 0xFD}},
        {"device code 8", 0, 1, 8, 0, 0xFF, {0xFF, 0xFB, 0xF9, 0xF7, 0xFF, 0, 0, 0xFD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (na != nullptr) r.halt(na);
        na = nullptr;
        r.boards.clear();
        ASSERT_EQ(r.load_driver(), 0);
        set("LineMode", 0, c.line_mode);
        set("FramingFormat", 0, c.line_mode == 1 ? 4 : 3);
        set("SignallingProtocol", 0, c.protocol);
        board().framer(0)->set_did(c.did);
        ASSERT_NE(up(), nullptr);
        r.host.run_for(plat::ms(200));
        Bt8370* f = &a->Framer[0];
        ASSERT_EQ(f->nDeviceCode, c.did);
        locked([&] {
            // The signalling option is set under the lock just before the call that reads it.
            f->bSigOption = c.sig_option;
            // The preset is written into the model directly, without the driver's write path.
            for (unsigned n = 0; n < 8; n++) model().poke(sim::Framer::kIer7 + n, c.preset);
            Bt8370EnableInts(f);
        });
        for (unsigned n = 0; n < 8; n++) EXPECT_EQ(model().peek(sim::Framer::kIer7 + n), c.ier[n]) << "IER" << 7 - n;
    }
}

}  // namespace

namespace {

// RYEL from the far end feeds layer-1 event 3 with a clean error count and event 7
// when the far end's errors are in the 10-bit count.
TEST_F(RunningFramerTest, YellowAlarmWithFarEndErrorsIsLayerOneEvent7)
{
    start();
    locked([&] { f->bL1Machine = 1; });
    sim::Line& line = r.boards[0]->line(0);
    sim::LineCondition yellow{};
    yellow.yellow = true;
    // The far-end errors are sent before the yellow condition, so they are in the count when RYEL
    // is served.
    line.send_errors(1, 3);
    line.set_condition(yellow);
    r.host.run_for(plat::ms(1));
    EXPECT_EQ(f->nL1LastEvent, ULONG(L1_EVT_YELLOW_ERRORS));
    // Bringing the line up ends the yellow condition, so the next yellow is a fresh event.
    line.bring_up();
    r.host.run_for(plat::ms(1));
    line.set_condition(yellow);  // the count was cleared by its reading
    r.host.run_for(plat::ms(1));
    EXPECT_EQ(f->nL1LastEvent, ULONG(L1_EVT_YELLOW));
}

// ALM2 interrupts from the far end's loop codes: a change of the ALM2 state is served;
// a loop code that came and went before the service routine ran leaves ALM2 as it was,
// and its ISR6 bits are dropped in the merge.
TEST_F(RunningFramerTest, Alarm2BitsAreDroppedWhenTheAlarm2StateDidNotChange)
{
    start();
    locked([&] {
        f->bL1Machine = 1;
        // Enabling again with the machine on is what sets the top two bits of IER6, as the
        // assertion shows.
        Bt8370EnableInts(f);
    });
    ASSERT_EQ(model().peek(BT_IER(6)) & 0xC0, 0xC0);
    sim::Line& line = r.boards[0]->line(0);
    sim::LineCondition loop{};
    loop.loop_code = 1;
    line.set_condition(loop);
    r.host.run_for(plat::ms(1));
    EXPECT_EQ(f->Alarm2[7 - 6].OnCount, 1u) << "LOOPUP served";
    EXPECT_EQ(f->Alarm2Tracked & 0x40, 0x40u);
    line.bring_up();
    r.host.run_for(plat::ms(1));
    EXPECT_EQ(f->Alarm2[7 - 6].OffCount, 1u);

    // The counts are captured before the flap that the service routine must not see.
    ULONG on = f->Alarm2[7 - 6].OnCount, off = f->Alarm2[7 - 6].OffCount, viol = f->Alarm2[7 - 6].Violations;
    // With the latch off, the loop code comes and goes unserved. When the latch is back on, the
    // ISR6 bits are pending but ALM2 is as it was.
    locked([&] { AdapterSetLatchIRQ_OFF(a); });
    line.set_condition(loop);
    line.bring_up();
    locked([&] { AdapterSetLatchIRQ_ON(a); });
    r.host.run_for(plat::ms(1));
    EXPECT_EQ(f->Alarm2[7 - 6].OnCount, on);
    EXPECT_EQ(f->Alarm2[7 - 6].OffCount, off);
    EXPECT_EQ(f->Alarm2[7 - 6].Violations, viol) << "dropped, not served";
    // The tracked ALM2 bit stays clear, since the off transition had already been served.
    EXPECT_EQ(f->Alarm2Tracked & 0x40, 0u);
}

}  // namespace
