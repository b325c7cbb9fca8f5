// The pump state machine, its AT dialect and call statistics, and the modem manager, on
// a booted default board: the handlers are called directly on a pump of processor 0 of
// socket 0 (the socket's own polls are not run meanwhile), and what they post is read
// from the modem-processor model's message log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "driver/Common/MDM_CSM.h"
#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/MDM_MGR.h"
#include "driver/Common/MDM_PUMP.h"
#include "driver/Common/RSS_SGNL.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"

namespace {

// The answer LineControl gives when the line is asked whether it is E1; cases set it to pick E1
// (1) or T1 (0) behaviour, and SetUp resets it to 0 for each test.
ULONG g_is_e1;
// The line's own control entry, saved in SetUp and put back in TearDown; every query except the E1
// question is passed through to it.
SGNL_CONTROL g_real_control;
// Answers only the get of CTL_IS_E1 from g_is_e1, so a test can choose the line's kind without
// reconfiguring the board; any other kind, id or argument goes unchanged to the saved entry.
ULONG LineControl(ULONG Kind, ULONG Id, PVOID Object, ULONG Argument)
{
    if (Kind == CTL_KIND_GET && Id == CTL_IS_E1) return g_is_e1;
    return g_real_control(Kind, Id, Object, Argument);
}

// Boots a default board and then holds AdapterSpinLock for the whole test body, because the
// handlers under test run under it. A test that lets the host run must release the lock first and
// take it again before touching pump fields, since TearDown releases it.
class PumpMachine : public rig::BoardTest<> {
protected:
    void SetUp() override
    {
        std::string error;
        // load, firmware, up and boot must all succeed before the Link and the control entry are
        // taken. The hook is installed after boot, so boot itself sees the real control.
        ASSERT_TRUE(load(&error)) << error;
        firmware();
        ASSERT_NE(a = up(), nullptr);
        ASSERT_TRUE(boot());
        // The single Link the tests bind to the pump. The last test reaches for a second Link at
        // entry [0][5].
        link = &a->NdisWanInfo[0][2];
        g_real_control = a->SgnlProtocolOps[0].Control;
        a->SgnlProtocolOps[0].Control = LineControl;
        g_is_e1 = 0;
        // The lock is taken last here and released first in TearDown, so finish runs without it.
        NdisAcquireSpinLock(&a->AdapterSpinLock);  // as in the socket timer
    }
    void TearDown() override
    {
        NdisReleaseSpinLock(&a->AdapterSpinLock);
        a->SgnlProtocolOps[0].Control = g_real_control;
        finish();
    }
    Csm& csm() { return a->Socket[0].Csms[0]; }
    // Pump 1 of processor 0 of socket 0. posted() matches messages against this pump's PumpNumber.
    Pump& pump() { return csm().Pumps[1]; }
    // Binds the pump to the Link in state S with event E.
    void bind(ULONG state, ULONG event)
    {
        pump().ThisLink = link;
        link->ThisPump = &pump();
        pump().PumpState = state;
        pump().PumpEvent = event;
    }
    // Codes posted to the pump since mark, and the first one's words.
    size_t mark() { return card->modem(0)->messages().size(); }
    // Keeps only messages for processor 0 whose word 3 carries this pump's number in its low byte,
    // so traffic for the processor's other pumps is ignored.
    std::vector<sim::ModemSocket::Message> posted(size_t since)
    {
        std::vector<sim::ModemSocket::Message> out;
        const auto& log = card->modem(0)->messages();
        for (size_t i = since; i < log.size(); i++)
            if (log[i].processor == 0 && (log[i].words[3] & 0xFF) == pump().PumpNumber) out.push_back(log[i]);
        return out;
    }
    // Runs the current state's handler once, as a socket poll would, with the lock already held.
    BOOLEAN step(std::string* block = nullptr)
    {
        // Indexed by PumpState from PUMP_NEED_RESET (0) to PUMP_GET_STATISTICS (8). PUMP_ANSWER
        // and PUMP_DIAL share Pump_DialAnswerState, which is why that handler appears twice.
        static const PUMP_STATE_HANDLER handlers[] = {
            Pump_NeedResetState, Pump_SleepState,  Pump_InitState,   Pump_IdleState,         Pump_DialAnswerState,
            Pump_DialAnswerState, Pump_OnLineState, Pump_HangupState, Pump_GetStatisticsState,
        };
        PUCHAR data = nullptr;
        // 99 is a sentinel. Each handler must clear *Length first, so a FALSE return that leaves
        // 99 behind fails the check below.
        ULONG length = 99;
        BOOLEAN sent = handlers[pump().PumpState](&pump(), &data, &length);
        // The block is copied only when the handler sent one and gave data; otherwise the caller
        // sees an empty string.
        if (block) *block = sent && data ? std::string((const char*)data, length) : std::string();
        if (!sent) {
            EXPECT_EQ(length, 0u);
        }
        return sent;
    }

    Adapter* a = nullptr;
    Link* link = nullptr;
};

// PumpBuildCommand writes exactly PUMP_COMMAND_LENGTH characters plus a terminator. A slot below
// 100 is left-aligned and padded with spaces to three characters, 7 giving "7  ". For 0x105 the
// low byte 5 is written as "005". The answer template ends in A and the dial template in D.
TEST_F(PumpMachine, AnswerAndDialCommandsCarryTheTimeSlotAndTheSamplingDigit)
{
    struct Case {
        ULONG sampling, e1, slot;
        const char* tmpl;
        const char* text;
    };
    const Case cases[] = {
        {2, 1, 5, PumpAnswerTemplate, "AT+TSA=5  ,1;%U1A\r"},    // E1, sampling by line
        {2, 0, 7, PumpDialTemplate, "AT+TSA=7  ,1;%U0D\r"},      // T1, sampling by line
        {2, 0, 23, PumpDialTemplate, "AT+TSA=23 ,1;%U0D\r"},
        {2, 0, 100, PumpDialTemplate, "AT+TSA=100,1;%U0D\r"},
        {1, 0, 9, PumpAnswerTemplate, "AT+TSA=9  ,1;%U1A\r"},    // SamplingType 1 on T1
        {0, 1, 10, PumpAnswerTemplate, "AT+TSA=10 ,1;%U0A\r"},   // SamplingType 0 on E1
        {2, 0, 0x105, PumpAnswerTemplate, "AT+TSA=005,1;%U0A\r"}, // >= 100: digits of the low byte (5)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The sampling type and the line kind together choose the digit after %U. Type 2 gives 1
        // on E1 and 0 on T1, type 1 on T1 gives 1, and type 0 on E1 gives 0.
        a->SamplingType[0] = c.sampling;
        g_is_e1 = c.e1;
        bind(PUMP_IDLE, Pump_Ev_None);
        pump().TimeSlot = c.slot;
        UCHAR out[PUMP_COMMAND_LENGTH + 1];
        PumpBuildCommand(&pump(), c.tmpl, out);
        EXPECT_EQ(std::string((const char*)out, PUMP_COMMAND_LENGTH), c.text);
        // The byte after the fixed-length text must be the terminator.
        EXPECT_EQ(out[PUMP_COMMAND_LENGTH], 0);
    }
}

// Kind 0 is a good call, 1 a failed one, and 3 neither. Only a good call picks a speed counter:
// caps 1 and 2 go to the 64k and 56k classes, caps 7 to none, and caps 0 by LinkSpeed. For
// example, 31200 counts as 33600 and 1200 counts with 14400.
TEST_F(PumpMachine, GoodCallsCountTheirSpeedClassFailedCallsOnlyTheFailure)
{
    struct Case {
        USHORT kind;
        ULONG caps, speed;
        size_t counter;  // index in CALL_STATS, or 99 for none
    };
    // Indices into CALL_STATS read as an array of ULONG; kNone matches no index, so no counter may
    // move.
    const size_t k64 = 4, k56 = 5, kAbove = 6, k33 = 7, k14 = 8, k300 = 9, kNone = 99;
    const Case cases[] = {
        {0, 0, 33600, k33}, {0, 0, 31200, k33}, {0, 0, 14400, k14}, {0, 0, 300, k300}, {0, 0, 1200, k14},
        {0, 0, 48000, kAbove}, {0, 1, 64000, k64}, {0, 2, 56000, k56}, {0, 7, 33600, kNone},
        {1, 0, 33600, kNone}, {3, 0, 33600, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " caps " + std::to_string(c.caps) + " speed " +
                     std::to_string(c.speed));
        bind(PUMP_ANSWER, Pump_Ev_None);
        link->TransferCaps = c.caps;
        link->LinkSpeed = c.speed;
        // Starting at 3 shows that a good call clears ResetAttempts and that the other kinds leave
        // it alone.
        pump().ResetAttempts = 3;
        std::memset(&pump().PumpCallStats, 0, sizeof(CALL_STATS));
        // Both the pump's and the processor's statistics are zeroed, so each case sees exactly its
        // own increment in both copies.
        std::memset(&csm().CallStats, 0, sizeof(CALL_STATS));
        ULONG good = pump().GoodCalls, failed = pump().FailedCalls, csmGood = csm().GoodCalls, csmFailed = csm().FailedCalls;
        IncrementStats(&pump(), c.kind);
        EXPECT_EQ(pump().GoodCalls, good + (c.kind == 0));
        EXPECT_EQ(csm().GoodCalls, csmGood + (c.kind == 0));
        EXPECT_EQ(pump().FailedCalls, failed + (c.kind == 1));
        EXPECT_EQ(csm().FailedCalls, csmFailed + (c.kind == 1));
        EXPECT_EQ(pump().ResetAttempts, c.kind == 0 ? 0u : 3u);
        // Walks every ULONG of both records. Only the expected counter may be 1, so a
        // misclassified speed also shows up as a stray 1 at another index.
        const PULONG ps = (PULONG)&pump().PumpCallStats, cs = (PULONG)&csm().CallStats;
        for (size_t i = 0; i < sizeof(CALL_STATS) / sizeof(ULONG); i++) {
            EXPECT_EQ(ps[i], i == c.counter ? 1u : 0u) << "pump counter " << i;
            EXPECT_EQ(cs[i], i == c.counter ? 1u : 0u) << "processor counter " << i;
        }
    }
}

// One row per (state, event): what the handler posts or sends, and where the pump goes.
TEST_F(PumpMachine, StateHandlersPostTheirMessagesAndMoveOn)
{
    struct Case {
        const char* name;
        ULONG state, event;
        bool linked;
        ULONG steps;
        ULONG state_after, event_after;
        int code;           // message posted, -1 none
        USHORT word2;
        const char* block;  // FIFO block sent, nullptr none
        bool linked_after;
    };
    // StepsWithoutSending drives the time-outs. An answer at 12000 polls still waits while 12001
    // fails with no carrier; a reset or hang-up at 3501 gives up, an initialisation at 501 fails,
    // and statistics at 1001 hang up even with a request pending.
    const Case cases[] = {
        {"reset done: sleep, ask modem status", PUMP_NEED_RESET, Pump_Ev_Reset_Done, false, 0, PUMP_SLEEP, Pump_Ev_None,
         MSG_DCEREQ, 15, nullptr, false},
        {"reset asked: channel reset", PUMP_NEED_RESET, Host_Ev_Reset_Requested, false, 9, PUMP_NEED_RESET, Pump_Ev_None,
         MSG_CHRESET, 0, nullptr, false},
        {"time slot disabled, then reset", PUMP_NEED_RESET, Host_Ev_DisableTimeSlot, false, 9, PUMP_NEED_RESET,
         Host_Ev_Reset_Requested, MSG_SETTSA, 12, nullptr, false},
        {"no answer to a reset", PUMP_NEED_RESET, Pump_Ev_None, false, 3501, PUMP_NEED_RESET, Host_Ev_Reset_Requested, -1,
         0, nullptr, false},
        {"a Link in need of reset: nothing", PUMP_NEED_RESET, Host_Ev_Reset_Requested, true, 0, PUMP_NEED_RESET,
         Host_Ev_Reset_Requested, -1, 0, nullptr, true},
        {"init: the line's init string", PUMP_SLEEP, Host_Ev_Init, true, 0, PUMP_INIT, Host_Ev_Raise_DTR, -1, 0,
         "ATS95=4\\N3%C3\r", true},
        {"init: DTR and RTS", PUMP_INIT, Host_Ev_Raise_DTR, true, 0, PUMP_INIT, Pump_Ev_None, MSG_DTERPT, 3, nullptr, true},
        {"init: no answer", PUMP_INIT, Pump_Ev_None, true, 501, PUMP_INIT, Pump_Ev_Init_Failed, -1, 0, nullptr, true},
        {"init: no Link, nothing", PUMP_INIT, Host_Ev_Raise_DTR, false, 0, PUMP_INIT, Host_Ev_Raise_DTR, -1, 0, nullptr,
         false},
        {"init: cleared before ready", PUMP_INIT, Host_Ev_Sleep, true, 0, PUMP_SLEEP, Pump_Ev_None, -1, 0, nullptr, false},
        {"answer: the command", PUMP_IDLE, Host_Ev_Answer, true, 7, PUMP_ANSWER, Host_Ev_Answer, -1, 0,
         "AT+TSA=12 ,1;%U0A\r", true},
        {"dial: the command", PUMP_IDLE, Host_Ev_Dial, true, 7, PUMP_DIAL, Host_Ev_Dial, -1, 0, "AT+TSA=12 ,1;%U0D\r", true},
        {"idle cleared: sleep", PUMP_IDLE, Host_Ev_Sleep, true, 0, PUMP_SLEEP, Pump_Ev_None, -1, 0, nullptr, false},
        {"answer refused by the modem: reset, slot away next", PUMP_ANSWER, Pump_Ev_Action_Failed, true, 5,
         PUMP_NEED_RESET, Host_Ev_DisableTimeSlot, -1, 0, nullptr, false},
        {"answer cleared by the host", PUMP_ANSWER, Host_Ev_Disc, true, 5, PUMP_GET_STATISTICS, Host_Ev_Drop_DTR,
         MSG_SETTSA, 12, nullptr, true},
        {"answer without response: no carrier", PUMP_ANSWER, Pump_Ev_None, true, 12001, PUMP_GET_STATISTICS,
         Host_Ev_SetASync, MSG_SETTSA, 12, nullptr, true},
        {"dial without response: no carrier", PUMP_DIAL, Pump_Ev_None, true, 12001, PUMP_GET_STATISTICS, Host_Ev_SetASync,
         MSG_SETTSA, 12, nullptr, true},
        {"answer: still waiting", PUMP_ANSWER, Pump_Ev_None, true, 12000, PUMP_ANSWER, Pump_Ev_None, -1, 0, nullptr, true},
        {"on line cleared by the host", PUMP_ON_LINE, Host_Ev_Disc, true, 5, PUMP_GET_STATISTICS, Host_Ev_Drop_DTR,
         MSG_SETTSA, 12, nullptr, true},
        {"on line: no timer", PUMP_ON_LINE, Pump_Ev_None, true, 50000, PUMP_ON_LINE, Pump_Ev_None, -1, 0, nullptr, true},
        {"ACCM transmit", PUMP_ON_LINE, Host_Ev_Set_ACCM_Tx, true, 0, PUMP_ON_LINE, Host_Ev_Set_ACCM_Rx, MSG_ACCMTX, 0x5678,
         nullptr, true},
        {"ACCM receive", PUMP_ON_LINE, Host_Ev_Set_ACCM_Rx, true, 0, PUMP_ON_LINE, Pump_Ev_None, MSG_ACCMRX, 0x4321,
         nullptr, true},
        {"statistics: drop DTR", PUMP_GET_STATISTICS, Host_Ev_Drop_DTR, true, 0, PUMP_GET_STATISTICS, Pump_Ev_None,
         MSG_DTERPT, 2, nullptr, true},
        {"statistics: hung up, ask", PUMP_GET_STATISTICS, Pump_Ev_No_Carrier, true, 40, PUMP_GET_STATISTICS,
         Host_Ev_GetAmperVStats, -1, 0, nullptr, true},
        {"statistics: the request", PUMP_GET_STATISTICS, Host_Ev_GetAmperVStats, true, 0, PUMP_GET_STATISTICS, Host_Ev_Cmd,
         -1, 0, "AT&V1&V2\r ", true},
        {"statistics: the time-out beats a pending request", PUMP_GET_STATISTICS, Host_Ev_GetAmperVStats, true, 1001,
         PUMP_HANGUP, Pump_Ev_None, MSG_CHRESET, 0, nullptr, true},
        {"statistics complete: hang up", PUMP_GET_STATISTICS, Pump_Ev_End_Statistics, true, 0, PUMP_HANGUP,
         Host_Ev_Reset_Requested, -1, 0, nullptr, true},
        {"hang-up: reset the channel", PUMP_HANGUP, Host_Ev_Reset_Requested, true, 0, PUMP_HANGUP, Pump_Ev_None,
         MSG_CHRESET, 0, nullptr, true},
        {"hang-up: asynchronous mode, T1", PUMP_HANGUP, Host_Ev_SetASync, true, 0, PUMP_HANGUP, Pump_Ev_None, MSG_SETASYN,
         0, nullptr, true},
        {"hang-up done: sleep", PUMP_HANGUP, Pump_Ev_Hangup_Done, true, 0, PUMP_SLEEP, Pump_Ev_None, MSG_DCEREQ, 15, nullptr,
         false},
        {"hang-up failed: reset", PUMP_HANGUP, Pump_Ev_Hangup_Failed, true, 0, PUMP_NEED_RESET, Host_Ev_Reset_Requested, -1,
         0, nullptr, false},
        {"hang-up: no answer", PUMP_HANGUP, Pump_Ev_None, true, 3501, PUMP_HANGUP, Pump_Ev_Hangup_Failed, -1, 0, nullptr,
         true},
    };
    // The ACCM rows expect the low 16 bits of these values in word 2: 0x5678 for transmit and
    // 0x4321 for receive.
    link->WanLinkInfo.SendACCM = 0x12345678;
    link->WanLinkInfo.RecvACCM = 0x87654321;
    // With g_is_e1 at 0, type 2 puts the digit 0 in the answer and dial blocks, as in "AT+TSA=12
    // ,1;%U0A\r".
    a->SamplingType[0] = 2;
    const BOOLEAN tracing = RssTraceEnabled;
    // Tracing is forced on so the prefix check below has lines to examine; the previous setting is
    // restored after the loop.
    RssTraceEnabled = TRUE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so only the lines traced by this step are checked.
        r.host.trace.clear();
        bind(c.state, c.event);
        if (!c.linked) {
            pump().ThisLink = nullptr;
            link->ThisPump = nullptr;
        }
        // Slot 12 appears in the answer and dial text and as word 2 of the MSG_SETTSA rows.
        pump().TimeSlot = 12;
        // Zeroed so the reset rows never reach the limit of six failed resets that puts a pump out
        // of service.
        pump().ResetAttempts = 0;
        pump().StepsWithoutSending = c.steps;
        size_t since = mark();
        std::string block;
        BOOLEAN sent = step(&block);
        EXPECT_EQ(pump().PumpState, c.state_after);
        EXPECT_EQ(pump().PumpEvent, c.event_after);
        auto msgs = posted(since);
        if (c.code < 0) {
            EXPECT_TRUE(msgs.empty()) << "posted code " << (msgs.empty() ? 0 : int(msgs[0].code()));
        } else {
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_EQ(msgs[0].code(), c.code);
            EXPECT_EQ(msgs[0].words[2], c.word2);
        }
        EXPECT_EQ(bool(sent), c.block != nullptr);
        if (c.block) {
            EXPECT_EQ(block, c.block);
            // DataReqWord2 must hold the length of the block just handed to the FIFO.
            EXPECT_EQ(pump().DataReqWord2, block.size());
        }
        EXPECT_EQ(pump().ThisLink != nullptr, c.linked_after);
        // Every line the step traces begins with the trace's prefix and carries it once.
        const std::regex prefix(R"(\[\d+\]<[A-Za-z0-9_]+\.cpp:\d+>)");
        for (const std::string& line : r.host.trace.lines()) {
            SCOPED_TRACE(line);
            EXPECT_TRUE(std::regex_search(line, prefix, std::regex_constants::match_continuous)) << "no prefix first";
            EXPECT_EQ(std::distance(std::sregex_iterator(line.begin(), line.end(), prefix), std::sregex_iterator()), 1);
        }
    }
    RssTraceEnabled = tracing;
    // Only the Link side is cleared here; the pump may still point at the Link.
    link->ThisPump = nullptr;
}

// The statistics row's asynchronous framing carries the line's E1 flag in word 0.
TEST_F(PumpMachine, HangupSetsAsynchronousFramingForTheLinesKind)
{
    // SETASYN's word 0 must equal the line's E1 flag, and its word 2 must be 0, for both line
    // kinds.
    for (ULONG e1 : {0u, 1u}) {
        SCOPED_TRACE(e1);
        g_is_e1 = e1;
        bind(PUMP_HANGUP, Host_Ev_SetASync);
        size_t since = mark();
        step();
        auto msgs = posted(since);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].code(), MSG_SETASYN);
        EXPECT_EQ(msgs[0].words[0], e1);
        EXPECT_EQ(msgs[0].words[2], 0u);
    }
    link->ThisPump = nullptr;
    pump().ThisLink = nullptr;
}

// Initialisation: DTR is raised before the pump goes idle, even when the modem's OK
// overtakes it; then call control hears the pump is ready (here a call without a B
// channel, so it gives the pump back at once).
TEST_F(PumpMachine, APumpIsReadyOnlyAfterItsDtrIsUp)
{
    // With DtrRaised at 0, an Init_Done that overtook the DTR raise must not make the pump ready
    // yet.
    bind(PUMP_INIT, Pump_Ev_Init_Done);
    pump().DtrRaised = 0;
    link->OutgoingCall = 0;
    link->ThisBChannel = nullptr;
    size_t since = mark();
    step();
    ASSERT_EQ(posted(since).size(), 1u);
    EXPECT_EQ(posted(since)[0].code(), MSG_DTERPT);
    // 3 is DTE_SIGNAL_DTR | DTE_SIGNAL_RTS, so DTR is raised together with RTS.
    EXPECT_EQ(posted(since)[0].words[2], 3u);
    EXPECT_EQ(pump().PumpState, ULONG(PUMP_INIT));
    // The second step finds DTR up and goes idle. Call control, seeing no B channel, releases the
    // pump with Host_Ev_Sleep and clears the Link's side.
    step();
    EXPECT_EQ(pump().PumpState, ULONG(PUMP_IDLE));
    EXPECT_EQ(pump().PumpEvent, ULONG(Host_Ev_Sleep)) << "ready: call control released the pump of a vanished call";
    EXPECT_EQ(link->ThisPump, nullptr);
    // The third step, idle with Host_Ev_Sleep, puts the pump to sleep and drops its own pointer to
    // the Link.
    step();
    EXPECT_EQ(pump().PumpState, ULONG(PUMP_SLEEP));
    EXPECT_EQ(pump().ThisLink, nullptr);
}

// A management command pending with Host_Ev_Cmd is sent as a FIFO block, the AT text
// before a command-channel block, and only in the states that take it.
TEST_F(PumpMachine, PendingHostCommandsAreSentInTheirStates)
{
    struct Case {
        const char* name;
        ULONG state;
        bool at, cmdchan;
        const char* block;
        USHORT code;
    };
    const Case cases[] = {
        {"asleep: AT text", PUMP_SLEEP, true, true, "ATI3\r", 0x0900},
        {"asleep: command channel", PUMP_SLEEP, false, true, "\x01\x02\x03", 0x1400},
        {"idle: AT text", PUMP_IDLE, true, false, "ATI3\r", 0x0900},
        {"idle: no command channel", PUMP_IDLE, false, true, nullptr, 0x0900},
        {"on line: command channel", PUMP_ON_LINE, false, true, "\x01\x02\x03", 0x1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bind(c.state, Host_Ev_Cmd);
        // A sleeping pump has no Link, and bind always links, so that binding is undone here.
        if (c.state == PUMP_SLEEP) {
            pump().ThisLink = nullptr;
            link->ThisPump = nullptr;
        }
        std::memcpy(pump().AtCommand, "ATI3\r", 5);
        pump().AtCommandLength = c.at ? 5 : 0;
        std::memset(&pump().CmdChan, 0, sizeof(CMD_CHAN));
        if (c.cmdchan) {
            // A non-zero high byte in OutCmdClass marks a command as pending.
            pump().CmdChan.OutCmdClass = 0x0200;
            pump().CmdChan.OutCount = 3;
            std::memcpy(pump().CmdChan.OutData, "\x01\x02\x03", 3);
        }
        pump().OutboundCode = 0x0900;
        std::string block;
        BOOLEAN sent = step(&block);
        EXPECT_EQ(bool(sent), c.block != nullptr);
        if (c.block) {
            EXPECT_EQ(block, c.block);
        }
        EXPECT_EQ(pump().OutboundCode, c.code);
        EXPECT_EQ(pump().AtCommandLength, 0u);
        // Sending does not end the command. The event stays Host_Ev_Cmd until the modem answers.
        EXPECT_EQ(pump().PumpEvent, ULONG(Host_Ev_Cmd)) << "the answer ends the command, not the sending";
    }
    std::memset(&pump().CmdChan, 0, sizeof(CMD_CHAN));
    pump().ThisLink = nullptr;
    link->ThisPump = nullptr;
}

TEST_F(PumpMachine, SixFailedResetsPutThePumpOutOfService)
{
    // Unbound, since a Link needing a reset makes the handler do nothing, as in the table row for
    // that case.
    bind(PUMP_NEED_RESET, Host_Ev_Reset_Requested);
    pump().ThisLink = nullptr;
    link->ThisPump = nullptr;
    pump().ResetAttempts = 0;
    size_t since = mark();
    for (int i = 0; i < 7; i++) {
        // The event is re-armed on each pass because a sent reset leaves Pump_Ev_None. The six
        // resets sent raise ResetAttempts to 6, and the seventh request posts nothing and leaves
        // the pump out of service.
        pump().PumpEvent = Host_Ev_Reset_Requested;
        step();
    }
    EXPECT_EQ(pump().PumpState, ULONG(PUMP_OUT_OF_SERVICE));
    EXPECT_EQ(posted(since).size(), 6u) << "the seventh request sends no reset";
    EXPECT_EQ(pump().ResetAttempts, 6u);
}

// Either an explicit no carrier or a dial or answer with no response past PUMP_DIAL_ANSWER_POLLS
// fails the call. The failure counter moves, call control is told through DisconnectCause, the
// time slot is released with MSG_SETTSA, and the pump keeps its Link while it goes on to read
// statistics.
TEST_F(PumpMachine, NoCarrierFailsTheCallReportsItAndStillReadsStatistics)
{
    struct Case {
        ULONG state, event, steps;
    };
    const Case cases[] = {
        {PUMP_DIAL, Pump_Ev_No_Carrier, 0},
        {PUMP_ON_LINE, Pump_Ev_No_Carrier, 0},
        {PUMP_ANSWER, Pump_Ev_None, PUMP_DIAL_ANSWER_POLLS + 1},  // the modem never answered
        {PUMP_DIAL, Pump_Ev_None, PUMP_DIAL_ANSWER_POLLS + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.event));
        bind(c.state, c.event);
        pump().StepsWithoutSending = c.steps;
        link->DisconnectCause = 0;
        ULONG failed = pump().FailedCalls;
        size_t since = mark();
        step();
        EXPECT_EQ(pump().PumpState, ULONG(PUMP_GET_STATISTICS));
        EXPECT_EQ(pump().PumpEvent, ULONG(Host_Ev_SetASync));
        EXPECT_EQ(pump().FailedCalls, failed + 1);
        EXPECT_EQ(link->DisconnectCause, ULONG(DISCONNECT_CAUSE_PUMP_FAILURE)) << "told to call control";
        EXPECT_EQ(pump().ThisLink, link) << "the pump keeps it until it has cleared";
        ASSERT_EQ(posted(since).size(), 1u);
        EXPECT_EQ(posted(since)[0].code(), MSG_SETTSA);
        // A second step turns Host_Ev_SetASync into the statistics request.
        step();  // SetASync -> ask for the statistics
        EXPECT_EQ(pump().PumpEvent, ULONG(Host_Ev_GetAmperVStats));
    }
}

TEST_F(PumpMachine, StatisticsAnswerCompletesOnlyAfter512BytesAndOk)
{
    bind(PUMP_GET_STATISTICS, Host_Ev_GetAmperVStats);
    step();
    ASSERT_EQ(pump().PumpEvent, ULONG(Host_Ev_Cmd));
    // Released so that the host's timers and the modem model's deliveries can run; the handlers
    // take the lock themselves.
    NdisReleaseSpinLock(&a->AdapterSpinLock);
    // 396 'x' plus "\r\nOK" makes 400 bytes. That is sent as FIFO data blocks of 128, 128, 128 and
    // 16 bytes, each with the count in word 2 and 1 in the low byte of word 3.
    std::string text(396, 'x');
    text += "\r\nOK";
    for (size_t at = 0; at < text.size(); at += 128) {
        size_t n = std::min<size_t>(128, text.size() - at);
        card->modem(0)->send_to_host(0, {0, 0, USHORT(n), USHORT(MSG_FIFODAT << 8 | 1)},
                                     std::vector<uint8_t>(text.begin() + long(at), text.begin() + long(at + n)));
    }
    // Starting from zero keeps the roughly six polls of 60 ms far from the statistics time-out.
    pump().StepsWithoutSending = 0;
    r.host.run_for(plat::ms(60));
    EXPECT_EQ(std::string((const char*)pump().StatisticsText, pump().StatisticsLength), text);
    // The text is stored as it arrives, but fewer than 512 bytes do not complete the answer even
    // when OK has come.
    EXPECT_EQ(pump().PumpState, ULONG(PUMP_GET_STATISTICS)) << "400 bytes with OK are not complete";
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    pump().ThisLink = nullptr;
    link->ThisPump = nullptr;
}

// A modem that answers the statistics request without figures, or not at all, keeps
// asking for data; the socket's polls count on, and at the time-out the pump resets its
// channel, lets go of its Link and sleeps, with what text came kept.
TEST_F(PumpMachine, StatisticsWithoutFiguresEndAtTheTimeOut)
{
    struct Case {
        const char* name;
        std::string answer;  // empty: none
    };
    const Case cases[] = {
        {"OK alone", "\r\nOK\r\n"},
        {"no answer", ""},
    };
    // One counted poll every 10 ms, so the time-out falls PUMP_STATISTICS_POLLS × 10 ms after the
    // request.
    const plat::VTime wait = plat::ms(PUMP_STATISTICS_POLLS * 10);  // counted polls of the 10 ms socket
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bind(PUMP_GET_STATISTICS, Host_Ev_GetAmperVStats);
        // Counting starts from zero here, so the time-out is a full PUMP_STATISTICS_POLLS polls
        // away.
        pump().StepsWithoutSending = 0;
        step();
        ASSERT_EQ(pump().PumpEvent, ULONG(Host_Ev_Cmd));
        const plat::VTime since = r.host.now();
        NdisReleaseSpinLock(&a->AdapterSpinLock);
        if (!c.answer.empty())
            card->modem(0)->send_to_host(0, {0, 0, USHORT(c.answer.size()), USHORT(MSG_FIFODAT << 8 | 1)},
                                         std::vector<uint8_t>(c.answer.begin(), c.answer.end()));
        // Runs to one second before the time-out: the pump must still be reading and still hold
        // its Link.
        r.host.run_for(wait - plat::ms(1000));
        EXPECT_EQ(pump().PumpState, ULONG(PUMP_GET_STATISTICS)) << "still waiting before the time-out";
        EXPECT_EQ(pump().ThisLink, link);
        // Allows up to three more seconds for the time-out to reset the channel and bring the pump
        // to PUMP_SLEEP.
        EXPECT_TRUE(rig::run_until(r.host, [&] { return pump().PumpState == PUMP_SLEEP; }, plat::ms(3000)))
            << "state " << pump().PumpState << ", event " << pump().PumpEvent;
        NdisAcquireSpinLock(&a->AdapterSpinLock);
        EXPECT_EQ(pump().ThisLink, nullptr);
        const auto& log = card->modem(0)->messages();
        // The channel reset is searched by message time rather than log index, counting only
        // messages from `since` onward for this pump.
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const sim::ModemSocket::Message& m) {
            return m.time >= since && m.processor == 0 && (m.words[3] & 0xFF) == pump().PumpNumber &&
                   m.code() == MSG_CHRESET;
        }));
        // Whatever text arrived is kept, and it stays empty when the modem never answered.
        EXPECT_EQ(std::string((const char*)pump().StatisticsText, pump().StatisticsLength), c.answer);
        pump().ThisLink = nullptr;
        link->ThisPump = nullptr;
    }
}

TEST_F(PumpMachine, ModemManagerBindsConnectsAndClearsByPumpState)
{
    // Reserve: the pump leaves its sleep with the Link's call.
    link->OutgoingCall = 0;
    link->ChannelProtocol = 0;
    link->LinkCallStats.IncomingInd = 4;
    // Binds a sleeping pump to the incoming call: slot 17 is recorded, Host_Ev_Init is pending,
    // and the call number comes from IncomingInd (4).
    ASSERT_TRUE(MDM_Mgr_IncomingCallHdlr(link, 17));
    Pump* p = link->ThisPump;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ThisLink, link);
    EXPECT_EQ(p->PumpEvent, ULONG(Host_Ev_Init));
    EXPECT_EQ(p->TimeSlot, 17u);
    EXPECT_EQ(p->CallNumber, 4u);
    EXPECT_EQ(link->PumpAllocateAttempts, 0u);
    // A connect while the pump initialises is refused, nothing touched.
    p->PumpState = PUMP_INIT;
    // A refused connect must change neither the slot nor the pending event.
    EXPECT_FALSE(MDM_Mgr_ConnectHdlr(link, 21));
    EXPECT_EQ(p->TimeSlot, 17u);
    EXPECT_EQ(p->PumpEvent, ULONG(Host_Ev_Init));
    p->PumpState = PUMP_IDLE;
    EXPECT_TRUE(MDM_Mgr_ConnectHdlr(link, 21));
    EXPECT_EQ(p->TimeSlot, 21u);
    EXPECT_EQ(p->PumpEvent, ULONG(Host_Ev_Answer));
    // The direction comes from the pump's OutgoingCall, not the Link's, which stays 0.
    p->OutgoingCall = 1;
    EXPECT_TRUE(MDM_Mgr_ConnectHdlr(link, 21));
    EXPECT_EQ(p->PumpEvent, ULONG(Host_Ev_Dial));

    struct Case {
        ULONG state, event_after;
    };
    // A call in hand is cleared with Host_Ev_Disc, and a pump idle or initialising is sent to
    // sleep. Hang-up, statistics and reset states are left to finish on their own. In every case
    // the Link's pointer is cleared while the pump keeps its own.
    const Case cases[] = {
        {PUMP_ON_LINE, Host_Ev_Disc}, {PUMP_ANSWER, Host_Ev_Disc},          {PUMP_DIAL, Host_Ev_Disc},
        {PUMP_IDLE, Host_Ev_Sleep},   {PUMP_INIT, Host_Ev_Sleep},           {PUMP_HANGUP, Pump_Ev_None},
        {PUMP_GET_STATISTICS, Pump_Ev_None}, {PUMP_NEED_RESET, Pump_Ev_None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        link->ThisPump = p;
        p->ThisLink = link;
        p->PumpState = c.state;
        p->PumpEvent = Pump_Ev_None;
        EXPECT_TRUE(MDM_Mgr_DisconnectHdlr(link));
        EXPECT_EQ(p->PumpEvent, c.event_after);
        EXPECT_EQ(link->ThisPump, nullptr);
        EXPECT_EQ(p->ThisLink, link) << "the pump unbinds itself when it has cleared";
    }
    // Once the Link has no pump, both the disconnect and the connect fail.
    EXPECT_FALSE(MDM_Mgr_DisconnectHdlr(link)) << "no pump";
    EXPECT_FALSE(MDM_Mgr_ConnectHdlr(link, 3)) << "no pump";
    p->ThisLink = nullptr;
    // Leaves the pump free and asleep for the following tests.
    p->PumpState = PUMP_SLEEP;
}

// A call cleared before its reserved pump woke up: the pump is unbound and its wake-up
// dropped, so it neither stays bound for ever nor initialises (and sends a SETUP) for a
// call that is gone.
TEST_F(PumpMachine, ACallClearedBeforeItsPumpWokeLeavesThePumpFree)
{
    for (UCHAR outgoing : {UCHAR(0), UCHAR(1)}) {
        SCOPED_TRACE(int(outgoing));
        link->OutgoingCall = outgoing;
        // Routing 1 takes the line's first free pump, so the same pump is expected both times.
        a->ModemRouting[0] = 1;  // always the line's first free pump
        ASSERT_TRUE(outgoing ? MDM_Mgr_MakeCallHdlr(link) : MDM_Mgr_IncomingCallHdlr(link, 9));
        Pump* p = link->ThisPump;
        ASSERT_EQ(p->PumpState, ULONG(PUMP_SLEEP));
        ASSERT_EQ(p->PumpEvent, ULONG(Host_Ev_Init));
        // The clearing comes while the pump still sleeps with Host_Ev_Init pending. Both pointers
        // are cleared and the wake-up is dropped, so it never initialises.
        ASSERT_TRUE(MDM_Mgr_DisconnectHdlr(link));
        EXPECT_EQ(link->ThisPump, nullptr);
        EXPECT_EQ(p->ThisLink, nullptr);
        EXPECT_EQ(p->PumpEvent, ULONG(Pump_Ev_None));
        EXPECT_EQ(p->PumpState, ULONG(PUMP_SLEEP));
        Link* other = &a->NdisWanInfo[0][5];
        // A different Link getting the same pump proves that the pump was left free.
        ASSERT_TRUE(MDM_Mgr_IncomingCallHdlr(other, 9));
        EXPECT_EQ(other->ThisPump, p) << "the pump is free again";
        ASSERT_TRUE(MDM_Mgr_DisconnectHdlr(other));
        a->ModemRouting[0] = 0;
    }
    link->OutgoingCall = 0;
}

// A failed initialisation resets the pump and unbinds it. The Link then takes another pump that
// carries the call's direction and protocol, and the count of attempts rises by one.
TEST_F(PumpMachine, FailedInitialisationMovesTheCallToAnotherPumpAtMostNineTimes)
{
    link->OutgoingCall = 1;
    link->ChannelProtocol = 2;
    link->PumpAllocateAttempts = 0;
    bind(PUMP_INIT, Pump_Ev_Init_Failed);
    step();
    EXPECT_EQ(pump().PumpState, ULONG(PUMP_NEED_RESET));
    EXPECT_EQ(pump().PumpEvent, ULONG(Host_Ev_Reset_Requested));
    EXPECT_EQ(pump().ThisLink, nullptr);
    Pump* next = link->ThisPump;
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, &pump());
    EXPECT_EQ(next->ThisLink, link);
    EXPECT_EQ(next->PumpEvent, ULONG(Host_Ev_Init));
    EXPECT_EQ(next->OutgoingCall, 1);
    EXPECT_EQ(next->ChannelProtocol, 2u);
    EXPECT_EQ(link->PumpAllocateAttempts, 1u);
    // Freed by clearing its Link so later choices can take it.
    next->ThisLink = nullptr;  // give the replacement back

    // The ninth failure for one call: no further pump, the owner is told (cause 3).
    link->PumpAllocateAttempts = 8;
    link->DisconnectCause = 0;
    bind(PUMP_INIT, Pump_Ev_Init_Failed);
    step();
    EXPECT_EQ(link->ThisPump, nullptr);
    EXPECT_EQ(pump().ThisLink, nullptr);
    EXPECT_EQ(link->DisconnectCause, ULONG(DISCONNECT_CAUSE_PUMP_FAILURE));
    link->OutgoingCall = 0;
}

// Offered calls raise 0x1002 and every clearing 0x1001 on a TAPI-owned Link while the
// management service has the indications on; outgoing calls raise no 0x1002.
TEST_F(PumpMachine, ModemManagerRaisesDeviceSpecificEventsForTapiLinks)
{
    struct Case {
        const char* name;
        UCHAR enabled;
        ULONG owner;
        bool outgoing;
        std::vector<ULONG> codes;
    };
    // A code is raised only when StatusEventIndication is on and the Link is owned by the
    // telephony subsystem. Offered calls raise 0x1002 before 0x1001, while outgoing calls raise
    // only 0x1001.
    const Case cases[] = {
        {"offered, TAPI, enabled", 1, OWNER_TELEPHONY_SUBSYSTEM, false, {0x1002, 0x1001}},
        {"outgoing, TAPI, enabled", 1, OWNER_TELEPHONY_SUBSYSTEM, true, {0x1001}},
        {"offered, TAPI, disabled", 0, OWNER_TELEPHONY_SUBSYSTEM, false, {}},
        {"offered, driver-owned", 1, OWNER_DRIVER, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a->StatusEventIndication = c.enabled;
        link->CurrentOwner = c.owner;
        link->OwnerContext = 0x51;
        link->htCall = 0x62;
        link->OutgoingCall = c.outgoing;
        size_t before = na->indications.size();
        ASSERT_TRUE(c.outgoing ? MDM_Mgr_MakeCallHdlr(link) : MDM_Mgr_IncomingCallHdlr(link, 9));
        Pump* p = link->ThisPump;
        // In INIT the disconnect sends the pump to sleep, as
        // ModemManagerBindsConnectsAndClearsByPumpState shows, so no statistics are read first.
        p->PumpState = PUMP_INIT;
        ASSERT_TRUE(MDM_Mgr_DisconnectHdlr(link));
        std::vector<ULONG> codes;
        for (size_t i = before; i < na->indications.size(); i++) {
            const auto& ind = na->indications[i];
            ASSERT_EQ(ind.status, NDIS_STATUS_TAPI_INDICATION);
            // Six ULONGs: the owner context, htCall, 4, the code, a parameter that is 1 only for
            // 0x1002, and 0.
            ASSERT_EQ(ind.buffer.size(), 24u);
            ULONG w[6];
            std::memcpy(w, ind.buffer.data(), sizeof w);
            EXPECT_EQ(w[0], 0x51u);
            EXPECT_EQ(w[1], 0x62u);
            EXPECT_EQ(w[2], 4u) << "LINE_DEVSPECIFIC";
            EXPECT_EQ(w[4], w[3] == 0x1002 ? 1u : 0u);
            EXPECT_EQ(w[5], 0u);
            codes.push_back(w[3]);
        }
        EXPECT_EQ(codes, c.codes);
        p->ThisLink = nullptr;
        p->PumpState = PUMP_SLEEP;
    }
    link->CurrentOwner = OWNER_NONE;
    a->StatusEventIndication = 0;
}

// ModemRouting 0 rotates over the line's free pumps; 1 always takes the first free one.
TEST_F(PumpMachine, ModemManagerTakesPumpsByTheLinesRouting)
{
    for (UCHAR routing : {UCHAR(0), UCHAR(1)}) {
        SCOPED_TRACE(int(routing));
        // With routing 0, consecutive choices must differ; with routing 1, all three must be
        // processor 0's pump 0.
        a->ModemRouting[0] = routing;
        std::vector<Pump*> chosen;
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(MDM_Mgr_IncomingCallHdlr(link, 9));
            Pump* p = link->ThisPump;
            EXPECT_EQ(p->ThisCsm->State, ULONG(CSM_RUNNING));
            EXPECT_EQ(p->ThisCsm->ThisSocket->Group, 0u);
            chosen.push_back(p);
            // Idle so that the disconnect takes the sleep path. The pump is then put back unbound
            // and asleep by hand instead of by stepping.
            p->PumpState = PUMP_IDLE;
            ASSERT_TRUE(MDM_Mgr_DisconnectHdlr(link));  // given back at once: sleeps again
            p->ThisLink = nullptr;
            p->PumpState = PUMP_SLEEP;
        }
        if (routing == 0) {
            EXPECT_NE(chosen[0], chosen[1]);
            EXPECT_NE(chosen[1], chosen[2]);
        } else {
            EXPECT_EQ(chosen[0], chosen[1]);
            EXPECT_EQ(chosen[1], chosen[2]);
            EXPECT_EQ(chosen[0], &a->Socket[0].Csms[0].Pumps[0]) << "the first free pump of the line";
        }
    }
    a->ModemRouting[0] = 0;
}

TEST_F(PumpMachine, AccmEventOnlyForAPumpOnLine)
{
    // Only PUMP_ON_LINE gets Host_Ev_Set_ACCM_Tx. Idle, answering and statistics states keep
    // Pump_Ev_None.
    for (ULONG state : {ULONG(PUMP_IDLE), ULONG(PUMP_ANSWER), ULONG(PUMP_GET_STATISTICS), ULONG(PUMP_ON_LINE)}) {
        bind(state, Pump_Ev_None);
        PumpSetAccmEvent(&pump());
        EXPECT_EQ(pump().PumpEvent, state == PUMP_ON_LINE ? ULONG(Host_Ev_Set_ACCM_Tx) : ULONG(Pump_Ev_None)) << state;
    }
    pump().ThisLink = nullptr;
    // Without a Link, and with a null pump, the call must simply return.
    PumpSetAccmEvent(&pump());  // no Link: nothing
    PumpSetAccmEvent(nullptr);
    link->ThisPump = nullptr;
}

// The socket poll passes over an on-line pump PumpOnLineQuiet calls quiet: for every
// event, with and without its Link, the on-line handler then sends nothing and changes
// neither the pump nor its Link, and posts nothing.
TEST_F(PumpMachine, AnOnLinePumpCalledQuietIsLeftAsItIsByItsHandler)
{
    int quiet = 0;
    // Covers events 0 to 23, each with and without the Link, and steps only the pumps
    // PumpOnLineQuiet calls quiet.
    for (ULONG event = 0; event <= Host_Ev_EnableTimeSlot; event++)
        for (bool linked : {true, false}) {
            SCOPED_TRACE(testing::Message() << "event " << event << (linked ? " with" : " without") << " its Link");
            bind(PUMP_ON_LINE, event);
            if (!linked) pump().ThisLink = nullptr;
            if (!PumpOnLineQuiet(&pump())) continue;
            quiet++;
            // Raw bytes of the whole Pump and Link, so any field the handler touched shows up.
            std::vector<UCHAR> before((UCHAR*)&pump(), (UCHAR*)(&pump() + 1));
            std::vector<UCHAR> link_before((UCHAR*)link, (UCHAR*)(link + 1));
            const size_t since = mark();
            EXPECT_FALSE(step());
            EXPECT_EQ(before, std::vector<UCHAR>((UCHAR*)&pump(), (UCHAR*)(&pump() + 1)));
            EXPECT_EQ(link_before, std::vector<UCHAR>((UCHAR*)link, (UCHAR*)(link + 1)));
            EXPECT_TRUE(posted(since).empty());
        }
    // Without the Link no event is quiet, and with it all but the five acted on are: 24 − 5 = 19.
    EXPECT_EQ(quiet, Host_Ev_EnableTimeSlot + 1 - 5) << "every event but the five acted on, with the Link only";
    link->ThisPump = nullptr;
    pump().ThisLink = nullptr;
    pump().PumpState = PUMP_SLEEP;
    pump().PumpEvent = Pump_Ev_None;
}

}  // namespace

namespace {

// Rotation compares keys socket x 100 + processor x 10 + pump, which collide on
// processors of twelve pumps: after processor 0's pump 11 (key 11) the next choice is
// processor 1's pump 2 (key 12), and after the highest key the first candidate again.
TEST(FreePump, RotationFollowsTheKeysOrder)
{
    auto a = std::make_unique<Adapter>();
    a->SocketCount = 1;
    a->ModemRouting[0] = 0;
    // Together with LineMode 0 from the zeroed Adapter, this is one of the two combinations that
    // OnlyALineOnTheEightMegabitBusHasFreePumps finds pumps on.
    a->SystemBusMode[0] = 2;  // T1 on the 8.192 bus
    DimmSocket& socket = a->Socket[0];
    socket.Present = 1;
    socket.Group = 0;
    socket.ProcessorCount = 2;
    for (ULONG c = 0; c < 2; c++) {
        socket.Csms[c].State = CSM_RUNNING;
        socket.Csms[c].PumpCount = 12;
        for (ULONG p = 0; p < 12; p++) socket.Csms[c].Pumps[p].PumpState = PUMP_SLEEP;
    }
    // Called before the first choice and again at the end, so the state it resets does not carry
    // from one test to another.
    DimmResetGlobals();
    Link link{};
    std::vector<std::pair<ULONG, ULONG>> chosen;
    for (int i = 0; i < 23; i++) {
        ASSERT_TRUE(FindFreePump(a.get(), &link, 0));
        Pump* p = link.ThisPump;
        // {99, 99} remains if the chosen pump lies in neither processor's array.
        chosen.push_back({99, 99});
        for (ULONG c = 0; c < 2; c++)
            if (p >= socket.Csms[c].Pumps && p < socket.Csms[c].Pumps + 12) chosen.back() = {c, ULONG(p - socket.Csms[c].Pumps)};
    }
    std::vector<std::pair<ULONG, ULONG>> expected;
    for (ULONG p = 0; p < 12; p++) expected.push_back({0, p});
    for (ULONG p = 2; p < 12; p++) expected.push_back({1, p});
    expected.push_back({0, 0});  // past the highest key: the first candidate
    EXPECT_EQ(chosen, expected);
    DimmResetGlobals();
}

// Only a port that runs the 8.192 bus has slots between the channels for a pump: on any
// other bus a pump's data slots would be other calls' line channels, so none is free.
TEST(FreePump, OnlyALineOnTheEightMegabitBusHasFreePumps)
{
    auto a = std::make_unique<Adapter>();
    a->SocketCount = 1;
    DimmSocket& socket = a->Socket[0];
    socket.Present = 1;
    socket.Group = 0;
    socket.ProcessorCount = 1;
    socket.Csms[0].State = CSM_RUNNING;
    socket.Csms[0].PumpCount = 1;
    socket.Csms[0].Pumps[0].PumpState = PUMP_SLEEP;
    const struct {
        ULONG line_mode, bus_mode;
        bool free;
    } cases[] = {{0, 2, true}, {1, 5, true}, {0, 0, false}, {0, 3, false}, {0, 5, false},
                 {1, 2, false}, {1, 6, false}, {1, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "line mode " << c.line_mode << " bus mode " << c.bus_mode);
        a->LineMode[0] = c.line_mode;
        a->SystemBusMode[0] = c.bus_mode;
        DimmResetGlobals();
        Link link{};
        int other;
        // A non-null dummy, so a failed search must visibly set the Link's pump to nullptr.
        link.ThisPump = (Pump*)&other;
        EXPECT_EQ(FindFreePump(a.get(), &link, 0), c.free ? TRUE : FALSE);
        EXPECT_EQ(link.ThisPump, c.free ? &socket.Csms[0].Pumps[0] : nullptr);
    }
    DimmResetGlobals();
}

}  // namespace
