// Framer bring-up (identification, the two timed reset steps, the configuration
// sequence, the validity check), the background launch with the interrupt enables and
// the robbed-bit polls, the interrupt side (capture, merge, alarms, counters, the
// transmit alarm after loss of frame), loopbacks and the 50 ms status poll. Owns
// nState, nNumResets, the options, the interrupt copies, trackers and counters of the
// Bt8370 record.
//
// Locking: everything under AdapterSpinLock, except Bt8370IsrHdlr (device level: it
// only accumulates into ForegroundIntInfo and sets IntToServe and the alarm snapshots)
// and Bt8370ISRManagement, which runs under the latch lock (the ISR of either
// interrupt serves the framers, on either processor) and is the only place that takes the capture over and clears it.
#include "driver/Common/Bt837x.h"

#include <cstring>

#include "driver/Common/RSS_SGNL.h"
#include "driver/Common/RSS_init.h"
#include "driver/Common/RSS_shell.h"
#include "driver/signalling/rbs/RbsStack.h"

// Option numbers (1-based as the record names them).
#define OPT_USED 1
#define OPT_MASTER 2
#define OPT_SIGNALLING 3
#define OPT_WORD4 4
#define OPT_TX_ALARM_MODE 5

// Option is indexed by option row, then by line: the 1-based option number is turned into its
// 0-based row, so OPT_USED (1) is row 0 and OPT_TX_ALARM_MODE (5) is row 4.
static ULONG* Bt8370Option(Bt8370* ThisBt8370, ULONG Option) { return &ThisBt8370->Option[Option - 1][ThisBt8370->nLine]; }

// Every framer of the board draws its timers from this one adapter pool, so the line number is
// added to each timer id to keep the lines apart.
static TmrPool* Bt8370Pool(Bt8370* ThisBt8370) { return &ThisBt8370->ThisAdapter->AdapterTimerPool; }

static BOOLEAN Bt8370StartTimer(Bt8370* ThisBt8370, ULONG Id, ULONG Ms, TMR_CALLBACK Callback)
{
    BOOLEAN ok = TmrStart(Bt8370Pool(ThisBt8370), Bt8370TimerOwner(ThisBt8370), Id + ThisBt8370->nLine, Ms, Callback,
                          ThisBt8370);
    if (!ok) RSS_LOG("@@@@ Bt8370[%lu]: no pool timer for id 0x%lx\n", (unsigned long)ThisBt8370->nLine, (unsigned long)Id);
    return ok;
}

// The line's stack answers a framer question with a yes: neither 0 nor "nothing to
// report" (CONTROL_UNKNOWN).
static ULONG Bt8370StackControl(Bt8370* ThisBt8370, ULONG Id, ULONG Argument)
{
    Adapter* a = ThisBt8370->ThisAdapter;
    ULONG line = ThisBt8370->nLine;
    // A line with no Control gives the same answer as a stack with nothing to report, so callers
    // handle both alike.
    if (a->SgnlProtocolOps[line].Control == NULL) return CONTROL_UNKNOWN;
    return a->SgnlProtocolOps[line].Control(CTL_KIND_SET, Id, a->ThisSgnlStack[line], Argument);
}

static BOOLEAN Bt8370StackSaysYes(Bt8370* ThisBt8370, ULONG Id)
{
    // The question is always asked with argument 0. Only an answer that is neither 0 nor
    // CONTROL_UNKNOWN counts as a yes.
    ULONG answer = Bt8370StackControl(ThisBt8370, Id, 0);
    return answer != 0 && answer != CONTROL_UNKNOWN;
}

// ---- identification and reset steps ----

static void Bt8370NextFramer(Bt8370* ThisBt8370)
{
    Adapter* a = ThisBt8370->ThisAdapter;
    ULONG next = ThisBt8370->nLine + 1;
    // Framers are brought up one after another. Every way out of a framer's bring-up (absent, a
    // failed or unstartable reset step, or configured) ends here. The chain stops at NumberOfLines
    // or MAX_LINES, whichever is smaller, and then reports the line interfaces done.
    if (next < a->NumberOfLines && next < MAX_LINES)
        Bt8370Initialize(&a->Framer[next], 0);
    else
        AdapterLineInterfaceInitDone(a);
}

static BOOLEAN Bt8370DidValid(UCHAR Did)
{
    UCHAR code = Did & 0x0F;
    // For example, 0x04 and 0x08 pass, while 0x14 (a high nibble set) and 0x02 (a code not in the
    // list) fail.
    return (Did & 0xF0) == 0 && (code == 3 || code == 4 || code == 7 || code == 8);
}

void Bt8370Initialize(Bt8370* ThisBt8370, ULONG)
{
    Adapter* a = ThisBt8370->ThisAdapter;
    ULONG line = ThisBt8370->nLine;

    *Bt8370Option(ThisBt8370, OPT_USED) = 1;
    *Bt8370Option(ThisBt8370, OPT_MASTER) = a->LineIntfMode[line] == 0 ? 0 : 1;
    *Bt8370Option(ThisBt8370, OPT_SIGNALLING) = 0;
    *Bt8370Option(ThisBt8370, OPT_WORD4) = 1;
    *Bt8370Option(ThisBt8370, OPT_TX_ALARM_MODE) = 1;
    // The options are written afresh on every call, so values from an earlier bring-up never carry
    // over into bUsed, bMaster or bSigOption.
    ThisBt8370->bL1Machine = 0;
    ThisBt8370->bIntSelect = 0;

    ThisBt8370->pRegs = a->FramerBase[line];
    // DID is read before pRegs is tested. Without a register window the read answers 0, and 0
    // fails Bt8370DidValid, so both cases take the no-framer path.
    UCHAR did = Bt8370Read(ThisBt8370, BT_DID);
    // A present framer gets its whole record reset and then enters reset step 1, which goes on to
    // the next framer by itself. An absent one goes to the next framer at once.
    if (ThisBt8370->pRegs != NULL && Bt8370DidValid(did)) {
        ThisBt8370->bUsed = *Bt8370Option(ThisBt8370, OPT_USED) != 0;
        ThisBt8370->bPresent = 1;
        ThisBt8370->nDeviceCode = did & 0x0F;
        ThisBt8370->nState = BT8370_PRESENT_ON;
        ThisBt8370->RegBase = ThisBt8370->pRegs;
        ThisBt8370->bMaster = *Bt8370Option(ThisBt8370, OPT_MASTER);
        ThisBt8370->nNumResets = 0;
        // Robbed-bit mode is chosen when the line's SignallingProtocol is 0.
        ThisBt8370->bRbsMode = a->SignallingProtocol[line] == 0 ? 1 : 0;
        ThisBt8370->bL1Up = ThisBt8370->nL1UpReports = ThisBt8370->nL1DownReports = 0;
        ThisBt8370->nL1UpPolls = ThisBt8370->nL1DownPolls = ThisBt8370->bL1Hold = 0;
        ThisBt8370->StatisticsOn = 1;
        ThisBt8370->nL1Word4 = 4;
        ThisBt8370->bSigOption = *Bt8370Option(ThisBt8370, OPT_SIGNALLING);
        // The interrupt captures and snapshots are cleared so that nothing left from an earlier
        // bring-up is served after this reset.
        std::memset(ThisBt8370->ForegroundIntInfo, 0, sizeof ThisBt8370->ForegroundIntInfo);
        std::memset(ThisBt8370->BackgroundIntInfo, 0, sizeof ThisBt8370->BackgroundIntInfo);
        ThisBt8370->IntToServe = ThisBt8370->InterruptBadIRR = 0;
        ThisBt8370->Alarm2Tracked = ThisBt8370->Alarm2Previous = 0;
        ThisBt8370->IsrHdlrAlarm1Enter = ThisBt8370->IsrHdlrAlarm2Enter = 0;
        ThisBt8370->IsrHdlrAlarm1Exit = ThisBt8370->IsrHdlrAlarm2Exit = 0;
        ThisBt8370->TlofActive = 0;
        ThisBt8370->nOption4 = *Bt8370Option(ThisBt8370, OPT_WORD4);
        ThisBt8370->ActiveLoopback = 0;
        ThisBt8370->bLedHold = 0;
        ThisBt8370->nLedLast = 0;
        RSS_TRACE("~~Bt8370Initialize[%lu]: DID 0x%x\n", (unsigned long)line, did);
        // nNumResets was just set to 0, so this first call takes the beginning branch: it clears
        // PCR0 bit 7 and arms the first poll.
        Bt8370DeviceResetStep1(ThisBt8370);
        return;
    }
    RSS_TRACE("~~Bt8370Initialize[%lu]: no framer (DID 0x%x)\n", (unsigned long)line, did);
    // The state is set to BT8370_PRESENT_OFF, which Bt8370UpdateStatus leaves alone, so a missing
    // framer never reports a line status.
    ThisBt8370->bUsed = ThisBt8370->bPresent = 0;
    ThisBt8370->nState = BT8370_PRESENT_OFF;
    ThisBt8370->bMaster = ThisBt8370->bL1Machine = ThisBt8370->bIntSelect = 0;
    ThisBt8370->TlofActive = 0;
    ThisBt8370->bL1Up = 0;
    Bt8370NextFramer(ThisBt8370);
}

// Both reset steps wait for this same condition: PCR0 bit 7 reading 0.
static BOOLEAN Bt8370ResetDone(Bt8370* ThisBt8370) { return (Bt8370Read(ThisBt8370, BT_PCR0) & 0x80) == 0; }

// The common shape of both reset steps: the first call writes and arms the timer; each
// of the next BT8370_RESET_POLLS expiries passes the step when PCR0 bit 7 reads 0 or
// polls again; the expiry after them fails the step (the state stays RunningState)
// and the chain goes on with the next framer. A timer that cannot be started fails
// the step as well.
static void Bt8370ResetStep(Bt8370* ThisBt8370, ULONG RunningState, TMR_CALLBACK Step, void (*Begin)(Bt8370*),
                            void (*Passed)(Bt8370*))
{
    // With BT8370_RESET_POLLS at 2 as an example: the first call sets the count to 1 and arms the
    // timer. Expiries at counts 1 and 2 pass the step if the reset is done, or else raise the
    // count and rearm. The expiry at count 3 fails the step.
    if (ThisBt8370->nNumResets == 0) {
        ThisBt8370->nNumResets = 1;
        ThisBt8370->nState = RunningState;
        Begin(ThisBt8370);
    } else if (ThisBt8370->nNumResets <= BT8370_RESET_POLLS && Bt8370ResetDone(ThisBt8370)) {
        Passed(ThisBt8370);
        return;
    } else if (ThisBt8370->nNumResets <= BT8370_RESET_POLLS) {
        ThisBt8370->nNumResets++;
    } else {
        RSS_LOG("@@@@ Bt8370[%lu]: reset step failed in state %lu\n", (unsigned long)ThisBt8370->nLine,
                (unsigned long)RunningState);
        ThisBt8370->nState = RunningState;
        Bt8370NextFramer(ThisBt8370);
        return;
    }
    // If the timer cannot be started, the step fails just as an expired one does. Without this,
    // the chain would stall and the board would never report its line interfaces done.
    if (!Bt8370StartTimer(ThisBt8370, BT8370_TMR_RESET, BT8370_RESET_POLL_MS, Step)) {
        ThisBt8370->nState = RunningState;
        Bt8370NextFramer(ThisBt8370);
    }
}

static void Bt8370Step1Begin(Bt8370* ThisBt8370) { Bt8370ClearBits(ThisBt8370, BT_PCR0, 0x80); }

static void Bt8370Step1Passed(Bt8370* ThisBt8370)
{
    ThisBt8370->nState = RESET_STEP1_PASSED_ON;
    // The count is zeroed so that step 2's first call takes its beginning branch.
    ThisBt8370->nNumResets = 0;
    Bt8370DeviceResetStep2(ThisBt8370);
}

// Step 2 sets PCR0 bit 7 and then waits, through the same polls, for it to read 0 again.
static void Bt8370Step2Begin(Bt8370* ThisBt8370) { Bt8370SetBits(ThisBt8370, BT_PCR0, 0x80); }

static void Bt8370Step2Passed(Bt8370* ThisBt8370)
{
    ThisBt8370->nState = RESET_STEP2_PASSED_ON;
    // Configuration runs only after both steps pass. An unused framer is then clamped. The chain
    // moves on either way.
    Bt8370Configure(ThisBt8370);
    if (!ThisBt8370->bUsed) Bt8370Actions(ThisBt8370, CLAMP_DEVICE, 0, 0);
    Bt8370NextFramer(ThisBt8370);
}

BOOLEAN Bt8370DeviceResetStep1(PVOID Context)
{
    // The step passes itself as the timer callback, so each expiry enters the same step with the
    // count as it was left.
    Bt8370ResetStep((Bt8370*)Context, RESET_STEP1_PASSED_OFF, Bt8370DeviceResetStep1, Bt8370Step1Begin, Bt8370Step1Passed);
    return TRUE;
}

BOOLEAN Bt8370DeviceResetStep2(PVOID Context)
{
    Bt8370ResetStep((Bt8370*)Context, RESET_STEP2_PASSED_OFF, Bt8370DeviceResetStep2, Bt8370Step2Begin, Bt8370Step2Passed);
    return TRUE;
}

// ---- configuration ----

BOOLEAN Bt8370Configure(Bt8370* ThisBt8370)
{
    Adapter* a = ThisBt8370->ThisAdapter;
    // Every interrupt enable and IRR is zeroed before the base and mode registers are written. The
    // enables are set again only later, by Bt8370EnableInts.
    Bt8370DisableInts(ThisBt8370);
    Bt8370ClearAuxFlag(ThisBt8370);
    Bt8370ConfigureBase(ThisBt8370);
    Bt8370ConfigureMode(ThisBt8370);
    // The transmit alarm mode is set only when option 5 is 1, and Bt8370Initialize always writes
    // it as 1.
    if (*Bt8370Option(ThisBt8370, OPT_TX_ALARM_MODE) == 1) Bt8370Actions(ThisBt8370, SET_TX_ALARM_MODE, 1, 0);
    Bt8370Actions(ThisBt8370, RESET_LOCAL, 0, 0);
    Bt8370LineIntfAction(ThisBt8370, 0x90);
    Bt8370LineIntfAction(ThisBt8370, 0x91);
    // The third line-interface action is done only for AdapterID 4 through 7.
    if (a->AdapterID >= 4 && a->AdapterID <= 7) Bt8370LineIntfAction(ThisBt8370, 0x92);
    return TRUE;
}

void Bt8370DumpRegisters(Bt8370* ThisBt8370)
{
    // When tracing is off, no register is read at all.
    if (!RssTraceEnabled) return;
    if (ThisBt8370 == NULL) {
        RSS_TRACE("Bt8370 is NULL\n");
        return;
    }
    RSS_TRACE("Bt8370[%lu] Device: ", (unsigned long)ThisBt8370->nLine);
    if (ThisBt8370->pRegs == NULL) {
        RSS_LOG_MORE("NULL\n");
        return;
    }
    UCHAR r[8], e[8];
    // Entry 0 holds ISR7/IER7 and entry 7 holds ISR0/IER0, which matches the 7~0 order of the
    // printed lines.
    for (ULONG n = 0; n < 8; n++) {
        r[n] = Bt8370Read(ThisBt8370, BT_ISR7 + n);
        e[n] = Bt8370Read(ThisBt8370, BT_IER7 + n);
    }
    RSS_LOG_MORE("DID=0x%x; PCR0=0x%x; JAT_CR=0x%x; IRR=0x%x\n", Bt8370Read(ThisBt8370, BT_DID),
             Bt8370Read(ThisBt8370, BT_PCR0), Bt8370Read(ThisBt8370, BT_JAT_CR), Bt8370Read(ThisBt8370, BT_IRR));
    RSS_LOG("  ISR[7~0]=0x%x 0x%x 0x%x 0x%x - 0x%x 0x%x 0x%x 0x%x\n", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    RSS_LOG("  IER[7~0]=0x%x 0x%x 0x%x 0x%x - 0x%x 0x%x 0x%x 0x%x\n", e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]);
    RSS_LOG("  RCR0=0x%x; TLIU_CR=0x%x; TCR0=0x%x TCR1=0x%x\n", Bt8370Read(ThisBt8370, BT_RCR0),
             Bt8370Read(ThisBt8370, BT_TLIU_CR), Bt8370Read(ThisBt8370, BT_TCR0), Bt8370Read(ThisBt8370, BT_TCR1));
    RSS_LOG("  CSEL=0x%x; SBI_CR=0x%x; TSYNC_BIT=0x%x TSYNC_TS=0x%x\n", Bt8370Read(ThisBt8370, BT_CSEL),
             Bt8370Read(ThisBt8370, BT_SBI_CR), Bt8370Read(ThisBt8370, BT_TSYNC_BIT),
             Bt8370Read(ThisBt8370, BT_TSYNC_TS));
}

// A framer is usable when it is present, its line interface is configured and it
// passed both reset steps. The board is valid when at least one framer is usable: a
// board whose framers all fail, in whatever mix of ways, is not.
BOOLEAN Bt8370DevicesCheckValidity(Adapter* ThisAdapter)
{
    for (ULONG n = 0; n < ThisAdapter->NumberOfLines && n < MAX_LINES; n++) {
        Bt8370* f = &ThisAdapter->Framer[n];
        // One usable framer is enough. The test counts on every state reached after step 2,
        // including the status states, being numbered at or above RESET_STEP2_PASSED_ON.
        if (f->bPresent && f->bMaster && f->nState >= RESET_STEP2_PASSED_ON) return TRUE;
    }
    RSS_LOG("@@@@ Bt8370DevicesCheckValidity: no usable framer\n");
    return FALSE;
}

// ---- background ----

void Bt8370StartBackground(Bt8370* ThisBt8370)
{
    // Only a framer whose state is exactly RESET_STEP2_PASSED_ON starts. Bt8370UpdateStatus at the
    // end replaces that state, so a second call does nothing.
    if (ThisBt8370->nState != RESET_STEP2_PASSED_ON) return;
    if (!ThisBt8370->bUsed) {
        Bt8370Actions(ThisBt8370, CLAMP_DEVICE, 0, 0);
        return;
    }
    // Both timers use the same delay and different ids. A start that fails is only logged.
    Bt8370StartTimer(ThisBt8370, BT8370_TMR_ENABLE_INTS, BT8370_BACKGROUND_DELAY_MS, Bt8370EnableInts);
    Bt8370StartTimer(ThisBt8370, BT8370_TMR_LAUNCH, BT8370_BACKGROUND_DELAY_MS, Bt8370LaunchBackground);
    Bt8370UpdateStatus(ThisBt8370);
}

BOOLEAN Bt8370LaunchBackground(PVOID Context)
{
    Bt8370* ThisBt8370 = (Bt8370*)Context;
    // The first status poll rearms itself from then on. The robbed-bit polling is set up after it,
    // once the line status has been read.
    Bt8370StatusPoll(ThisBt8370);
    Bt8370EnablePolls(ThisBt8370);
    return TRUE;
}

BOOLEAN Bt8370EnableInts(PVOID Context)
{
    Bt8370* ThisBt8370 = (Bt8370*)Context;
    Adapter* a = ThisBt8370->ThisAdapter;
    BOOLEAN t1 = Bt8370IsT1(ThisBt8370);
    // 1.
    if (!ThisBt8370->bRbsMode) Bt8370SetBits(ThisBt8370, BT_IER(7), ThisBt8370->bIntSelect ? 0x0E : 0x02);
    // This write replaces all of IER7, including the bits set just above. With the layer-1
    // machine, the network side gets no IER7 sources and the terminal side gets exactly 0x56.
    if (ThisBt8370->bL1Machine)
        Bt8370Write(ThisBt8370, BT_IER(7), Bt8370LineParam(ThisBt8370, a->NetworkSide) != 0 ? 0 : 0x56);
    // 2.
    if (ThisBt8370->bL1Machine) Bt8370SetBits(ThisBt8370, BT_IER(6), 0xC0);
    // Device codes 7 and 8 have IER6 bit 0x04 cleared, even after the layer-1 machine has set its
    // bits.
    if (ThisBt8370->nDeviceCode == 7 || ThisBt8370->nDeviceCode == 8) Bt8370ClearBits(ThisBt8370, BT_IER(6), 0x04);
    // 3.
    if (t1) Bt8370ClearBits(ThisBt8370, BT_IER(5), 0x06);
    // 4.
    Bt8370SetBits(ThisBt8370, BT_IER(4), 0x80);
    if (t1) Bt8370ClearBits(ThisBt8370, BT_IER(4), 0x08);
    // 5.
    if (ThisBt8370->bRbsMode && ThisBt8370->bSigOption) Bt8370SetBits(ThisBt8370, BT_IER(3), 0x08);
    // 6.
    Bt8370Write(ThisBt8370, BT_IER(2), 0);
    Bt8370Write(ThisBt8370, BT_IER(1), 0);
    // 7.
    if (t1) Bt8370ClearBits(ThisBt8370, BT_IER(0), 0x02);
    // 8.
    Bt8370ClearIntInfo(ThisBt8370);
    return TRUE;
}

BOOLEAN Bt8370DisableInts(Bt8370* ThisBt8370)
{
    // IRR is written to 0 before the eight enables are cleared.
    Bt8370Write(ThisBt8370, BT_IRR, 0);
    for (ULONG n = 0; n < 8; n++) Bt8370Write(ThisBt8370, BT_IER(n), 0);
    return TRUE;
}

BOOLEAN Bt8370ClearAuxFlag(Bt8370* ThisBt8370)
{
    // The auxiliary flag is kept when the signalling option is on.
    if (!ThisBt8370->bSigOption) ThisBt8370->bAuxFlag = 0;
    return TRUE;
}

BOOLEAN Bt8370EnablePolls(Bt8370* ThisBt8370)
{
    if (!ThisBt8370->bRbsMode) return TRUE;
    // The stack's three questions are asked in this order, and the first yes wins. A stack that
    // asks to be polled gets one exchange now, and the rest from each status poll.
    if (Bt8370StackSaysYes(ThisBt8370, CTL_POLL_QUESTION)) {
        Bt8370BackgroundForRBS(ThisBt8370);
    } else if (Bt8370StackSaysYes(ThisBt8370, CTL_FRAMER_INT_QUESTION)) {
        Bt8370SetBits(ThisBt8370, BT_IER(3), BT_ISR3_RMF);
        Bt8370ClearBits(ThisBt8370, BT_IER(3), 0x08);
    } else if (Bt8370StackSaysYes(ThisBt8370, CTL_FRAMER_QUESTION)) {
        Bt8370SetBits(ThisBt8370, BT_IER(3), 0x08);
    }
    return TRUE;
}

// ---- interrupt level ----

// The interrupt side reads its registers through the window's address, looked at once:
// without a window every read answers 0 (Bt8370Read), so there is nothing to capture.
static_assert(BT_ISR(0) < BT8370_NUM_REGS && BT_IER(0) < BT8370_NUM_REGS && BT_ALM2 < BT8370_NUM_REGS &&
                  BT_IRR < BT8370_NUM_REGS,
              "the interrupt registers lie in the window");
// Registers lie 4 bytes apart, so register n is at Regs + 4n, the same spacing that
// Bt8370BankRegister uses.
static inline UCHAR Bt8370ReadAt(volatile UCHAR* Regs, ULONG Reg) { return READ_REGISTER_UCHAR(Regs + 4 * Reg); }

// The capture once IRR has shown a source (out of line: most calls find none).
[[gnu::noinline]] static BOOLEAN Bt8370IsrCapture(Bt8370* ThisBt8370, volatile UCHAR* Regs)
{
    ULONG again = 0;
    // ALM1 and ALM2 are snapshot on entry and again on exit. Bt8370ISRManagement uses the ALM2
    // pair to decide which value to track.
    ThisBt8370->IsrHdlrAlarm1Enter = Bt8370ReadAt(Regs, BT_ALM1);
    ThisBt8370->IsrHdlrAlarm2Enter = Bt8370ReadAt(Regs, BT_ALM2);
    for (;;) {
        ThisBt8370->IntToServe = 1;
        // The registers clear on read: accumulate, so that nothing captured by an
        // earlier pass or an earlier interrupt not yet served is lost.
        for (ULONG n = 0; n < 8; n++) ThisBt8370->ForegroundIntInfo[BT_INFO_SLOT(n)] |= Bt8370ReadAt(Regs, BT_ISR(n));
        // The loop goes round again while IRR still shows a source. again goes from 0 to 5, so the
        // registers are read at most six times in one call.
        if (Bt8370ReadAt(Regs, BT_IRR) == 0 || again > 4) break;
        again++;
    }
    ThisBt8370->IsrHdlrAlarm1Exit = Bt8370ReadAt(Regs, BT_ALM1);
    ThisBt8370->IsrHdlrAlarm2Exit = Bt8370ReadAt(Regs, BT_ALM2);
    // A capture that needed more than one pass is counted as a bad IRR, but only while statistics
    // are on.
    if (ThisBt8370->StatisticsOn && again != 0) ThisBt8370->InterruptBadIRR++;
    return TRUE;
}

BOOLEAN Bt8370IsrHdlr(Bt8370* ThisBt8370)
{
    // FALSE means nothing was captured: an unused framer, no register window, or IRR clear. In the
    // last case IntToServe is left as it was.
    if (!ThisBt8370->bUsed) return FALSE;
    volatile UCHAR* const regs = (volatile UCHAR*)ThisBt8370->pRegs;
    if (regs == NULL) return FALSE;
    if (Bt8370ReadAt(regs, BT_IRR) == 0) return FALSE;  // IntToServe stays as the deferred side left it
    return Bt8370IsrCapture(ThisBt8370, regs);
}

// These are the ALM2 bits that the entry/exit tracking compares. Bits 0x21 are outside the mask
// and never decide the tracked value.
#define BT_ALM2_TRACK_MASK 0xDE

BOOLEAN Bt8370ISRManagement(PVOID Context)
{
    Bt8370* ThisBt8370 = (Bt8370*)Context;
    ULONG e = ThisBt8370->IsrHdlrAlarm2Enter, x = ThisBt8370->IsrHdlrAlarm2Exit, t = ThisBt8370->Alarm2Tracked;
    volatile UCHAR* const regs = (volatile UCHAR*)ThisBt8370->pRegs;
    for (ULONG n = 0; n < 8; n++) {
        ULONG slot = BT_INFO_SLOT(n);
        // The capture is masked by the enables as they are now, so a source disabled since the
        // capture is dropped. Without a window the mask is 0 and everything is dropped.
        const UCHAR ier = regs != NULL ? Bt8370ReadAt(regs, BT_IER(n)) : 0;
        ThisBt8370->BackgroundIntInfo[slot] |= ThisBt8370->ForegroundIntInfo[slot] & ier;
        ThisBt8370->ForegroundIntInfo[slot] = 0;
    }
    // The flag is cleared under the latch lock together with Foreground, so a capture made by an
    // ISR after this point sets it again.
    ThisBt8370->IntToServe = 0;  // the capture is served here, and only here
    ThisBt8370->Alarm2Previous = t;
    // Worked example with bit 0x02: t=0x00, e=0x00, x=0x02. Entry and exit differ, but the tracked
    // value matches the entry, so the change happened during the ISR and the exit is taken: t
    // becomes 0x02. When all three disagree, the entry is taken.
    if ((e & BT_ALM2_TRACK_MASK) == (x & BT_ALM2_TRACK_MASK))
        t = e;
    else if ((t & BT_ALM2_TRACK_MASK) == (e & BT_ALM2_TRACK_MASK))
        t = x;
    else
        t = e;
    ThisBt8370->Alarm2Tracked = t;
    // When the tracked ALM2 value is unchanged, ISR6 keeps only its ONESEC and TPDV pulse bits, so
    // no ALM2 level source is served without a tracked change.
    if (ThisBt8370->Alarm2Previous == ThisBt8370->Alarm2Tracked)
        ThisBt8370->BackgroundIntInfo[BT_INFO_SLOT(6)] &= (BT_ALM2_ONESEC | BT_ALM2_TPDV);
    return TRUE;
}

// ---- deferred side: sources ----

static ULONG Bt8370BitSlot(UCHAR Bit)  // 0x80 -> 0 ... 0x01 -> 7
{
    // Only single bits are passed in. For example, 0x10 shifts down four times, giving slot 3.
    ULONG slot = 7;
    while (Bit > 1) {
        Bit >>= 1;
        slot--;
    }
    return slot;
}

static void Bt8370StartTlofTimer(Bt8370* ThisBt8370)
{
    // Clearing first restarts the release delay rather than running a second timer beside the
    // first.
    TmrClear(Bt8370Pool(ThisBt8370), Bt8370TimerOwner(ThisBt8370), BT8370_TMR_TLOF + ThisBt8370->nLine);
    Bt8370StartTimer(ThisBt8370, BT8370_TMR_TLOF, BT8370_TLOF_MS, Bt8370TlofTimerHdlr);
}

static void Bt8370HoldTxAlarm(Bt8370* ThisBt8370)
{
    // While TlofActive is set, the TALM bit 0x02 is written again, so a local reset or a loss of
    // frame cannot leave the transmit alarm dropped.
    if (ThisBt8370->TlofActive) Bt8370SetBits(ThisBt8370, BT_TALM, 0x02);
}

static ULONG Bt8370ErrorCount(Bt8370* ThisBt8370)
{
    // The count has 10 bits: the low byte plus the high register's two low bits. For example, lo
    // 0x34 and hi 0x02 give 0x234, which is 564. Only whether it is zero is used.
    ULONG lo = Bt8370Read(ThisBt8370, BT_ERR_CNT_LO);
    ULONG hi = Bt8370Read(ThisBt8370, BT_ERR_CNT_HI) & 0x03;
    return lo | (hi << 8);
}

static void Bt8370LevelOn(Bt8370* ThisBt8370, ULONG Isr, UCHAR Bit)
{
    // Only ALM1 sources act when they come on. ALM2 onsets are counted by the tracker, and nothing
    // more is done.
    if (Isr == 7) {
        switch (Bit) {
        case BT_ALM1_RLOF:
            Bt8370UpdateStatus(ThisBt8370);
            Bt8370Layer1Event(ThisBt8370, L1_EVT_RLOF);
            Bt8370HoldTxAlarm(ThisBt8370);
            // The release timer is stopped while the frame is lost, so the transmit alarm held at
            // 1032 cannot be released during the loss.
            TmrClear(Bt8370Pool(ThisBt8370), Bt8370TimerOwner(ThisBt8370), BT8370_TMR_TLOF + ThisBt8370->nLine);
            Bt8370Actions(ThisBt8370, RESET_LOCAL, 0, 0);
            break;
        case BT_ALM1_RLOS:
            Bt8370UpdateStatus(ThisBt8370);
            Bt8370Layer1Event(ThisBt8370, L1_EVT_RLOS);
            Bt8370Actions(ThisBt8370, RESET_LOCAL, 0, 0);
            break;
        case BT_ALM1_RALOS:
            Bt8370UpdateStatus(ThisBt8370);
            Bt8370Actions(ThisBt8370, RESET_LOCAL, 0, 0);
            break;
        case BT_ALM1_RAIS: Bt8370Layer1Event(ThisBt8370, L1_EVT_RAIS); break;
        case BT_ALM1_RYEL:
            // A yellow alarm becomes one of two layer-1 events, depending on whether the error
            // counter is zero.
            Bt8370Layer1Event(ThisBt8370, Bt8370ErrorCount(ThisBt8370) == 0 ? L1_EVT_YELLOW : L1_EVT_YELLOW_ERRORS);
            break;
        default: break;
        }
    }
}

static void Bt8370LevelOff(Bt8370* ThisBt8370, ULONG Isr, UCHAR Bit)
{
    if (Isr == 7) {
        if (Bit == BT_ALM1_RLOF) {
            // When frame is regained, the transmit alarm stays held until Bt8370TlofTimerHdlr runs
            // BT8370_TLOF_MS later.
            Bt8370HoldTxAlarm(ThisBt8370);
            Bt8370StartTlofTimer(ThisBt8370);
        } else if (Bit == BT_ALM1_RLOS) {
            Bt8370UpdateStatus(ThisBt8370);
        }
    } else if (ThisBt8370->bL1Machine) {
        // The remote loopback follows the far end's loop codes only when the layer-1 machine is
        // on.
        if (Bit == BT_ALM2_LOOPUP) Bt8370LoopbackAction(ThisBt8370, 0, REMOTE_LOOPBACK, TRUE);
        if (Bit == BT_ALM2_LOOPDN) Bt8370LoopbackAction(ThisBt8370, 0, REMOTE_LOOPBACK, FALSE);
    }
}

static void Bt8370TrackLevel(Bt8370* ThisBt8370, ULONG Isr, UCHAR Bit, BOOLEAN Status)
{
    BT8370_TRACKER* tr = Isr == 7 ? &ThisBt8370->Alarm1[Bt8370BitSlot(Bit)] : &ThisBt8370->Alarm2[Bt8370BitSlot(Bit)];
    BOOLEAN stats = ThisBt8370->StatisticsOn != 0;
    BOOLEAN tlof = Isr == 6 && Bit == BT_ALM2_TLOF;
    // The TLOF tracker is seeded opposite to its first status, so the first report after the
    // counters are cleared is always a transition. The seeding happens only while statistics are
    // on.
    if (tlof && stats && tr->OnCount == 0 && tr->OffCount == 0 && tr->Violations == 0) tr->State = Status ? 0 : 1;
    // A transition is a status different from the stored state. Only a transition counts, and only
    // a transition calls the on or off handler.
    BOOLEAN transition = Status ? tr->State == 0 : tr->State == 1;
    if (transition) {
        if (stats) (Status ? tr->OnCount : tr->OffCount)++;
        tr->State = Status ? 1 : 0;
        if (Status)
            Bt8370LevelOn(ThisBt8370, Isr, Bit);
        else
            Bt8370LevelOff(ThisBt8370, Isr, Bit);
        return;
    }
    // A repeat is a violation for TLOF always, and for other bits only once both an on and an off
    // have been counted.
    if (stats && (tlof || (tr->OnCount != 0 && tr->OffCount != 0))) tr->Violations++;
    tr->State = Status ? 1 : 0;
}

static void Bt8370TrackPulse(Bt8370* ThisBt8370, BT8370_TRACKER* Tracker, BOOLEAN Status)
{
    // Only the pulse's presence matters. Each pulse resets the off count and the violations, so
    // those counters never grow for pulse trackers.
    if (!Status) return;
    if (ThisBt8370->StatisticsOn) {
        Tracker->OnCount++;
        Tracker->OffCount = Tracker->Violations = 0;
    }
    Tracker->State = 1;
}

static ULONG* Bt8370TimerCounter(Bt8370* ThisBt8370, UCHAR Bit)
{
    BT8370_TIMER_COUNTERS* c = &ThisBt8370->CounterTimer;
    // Each timer-interrupt bit has its own counter. 0x80, and any bit not listed, counts as nTSIG.
    switch (Bit) {
    case 0x01: return &c->nRFRAME;
    case 0x02: return &c->nRMF;
    case 0x04: return &c->nRMSYNC;
    case 0x08: return &c->nRSIG;
    case 0x10: return &c->nTFRAME;
    case 0x20: return &c->nTMF;
    case 0x40: return &c->nTMSYNC;
    default: return &c->nTSIG;
    }
}

static void Bt8370Count(Bt8370* ThisBt8370, ULONG* Counter)
{
    if (ThisBt8370->StatisticsOn) (*Counter)++;
}

// The robbed-bit stack itself is asked and stepped directly, as its Control would answer
// and step it (the step runs once a multiframe); any other stack through Control.
static void Bt8370ReceiveMultiframe(Bt8370* ThisBt8370)
{
    Adapter* a = ThisBt8370->ThisAdapter;
    ULONG line = ThisBt8370->nLine;
    // Multiframe work is done only for a used framer in robbed-bit mode.
    if (!ThisBt8370->bUsed || !ThisBt8370->bRbsMode) return;
    SGNL_CONTROL control = a->SgnlProtocolOps[line].Control;
    RBS_STACK* rbs = (RBS_STACK*)a->ThisSgnlStack[line];
    // The stack's bits are exchanged before and after its step. Bits received in this multiframe
    // reach the step, and the bits the step sets go out in the same multiframe.
    if (control == RbsStackQueryParam) {
        if (rbs == NULL || !RbsStackStepsOnMultiframe(rbs)) return;
        Bt8370BackgroundForRBS(ThisBt8370);
        RbsStackTimerHdlr(rbs);
        Bt8370BackgroundForRBS(ThisBt8370);
        return;
    }
    // A line with no Control answers CONTROL_UNKNOWN here and returns, so the NULL control is
    // never called below.
    if (!Bt8370StackSaysYes(ThisBt8370, CTL_FRAMER_INT_QUESTION)) return;
    Bt8370BackgroundForRBS(ThisBt8370);
    control(CTL_KIND_SET, CTL_TICK, a->ThisSgnlStack[line], 0);
    Bt8370BackgroundForRBS(ThisBt8370);
}

static void Bt8370HandleSource(Bt8370* ThisBt8370, ULONG Isr, UCHAR Bit)
{
    switch (Isr) {
    case 7:
        if (Bit == BT_ALM1_RPDV)
            Bt8370TrackPulse(ThisBt8370, &ThisBt8370->Alarm1[Bt8370BitSlot(Bit)], (Bt8370Read(ThisBt8370, BT_ALM1) & Bit) != 0);
        else
            Bt8370TrackLevel(ThisBt8370, 7, Bit, (Bt8370Read(ThisBt8370, BT_ALM1) & Bit) != 0);
        break;
    case 6:
        // ONESEC and RPDV are handled as pulses. Other alarm bits are levels, read from the live
        // ALM registers as they are at serve time. TLOF alone is taken from the tracked value that
        // Bt8370ISRManagement worked out.
        if (Bit == BT_ALM2_ONESEC)
            Bt8370TrackPulse(ThisBt8370, &ThisBt8370->Alarm2[Bt8370BitSlot(Bit)], (Bt8370Read(ThisBt8370, BT_ALM2) & Bit) != 0);
        else if (Bit == BT_ALM2_TLOF)
            Bt8370TrackLevel(ThisBt8370, 6, Bit, (ThisBt8370->Alarm2Tracked & BT_ALM2_TLOF) != 0);
        else
            Bt8370TrackLevel(ThisBt8370, 6, Bit, (Bt8370Read(ThisBt8370, BT_ALM2) & Bit) != 0);
        break;
    case 5: Bt8370Count(ThisBt8370, &ThisBt8370->CounterError[Bt8370BitSlot(Bit)]); break;
    case 4:
        Bt8370Count(ThisBt8370, &ThisBt8370->CounterOverflow[Bt8370BitSlot(Bit)]);
        // A receive loss-of-frame overflow source marks the transmit alarm active and asserts it
        // at once. The alarm is held until the release timer runs.
        if (Bit == BT_ISR4_RLOF) {
            ThisBt8370->TlofActive = 1;
            Bt8370SetBits(ThisBt8370, BT_TALM, 0x02);
        }
        break;
    case 3:
        Bt8370Count(ThisBt8370, Bt8370TimerCounter(ThisBt8370, Bit));
        if (Bit == BT_ISR3_RFRAME) Bt8370Actions(ThisBt8370, DEBUG_RX_CHABT, 0, 0);
        if (Bit == BT_ISR3_RMF) Bt8370ReceiveMultiframe(ThisBt8370);
        break;
    case 0:
        // Bits 0x01 to 0x20 are slots 7 to 2, giving indexes 5 to 0; for example, 0x20 counts in
        // CounterPattern[0]. Bits 0x40 and 0x80 are not counted.
        if (Bit <= 0x20) Bt8370Count(ThisBt8370, &ThisBt8370->CounterPattern[Bt8370BitSlot(Bit) - 2]);
        break;
    default: break;  // data links: the bits are only cleared
    }
}

// The serving once a capture waits (out of line: most calls find none).
[[gnu::noinline]] static void Bt8370ServeInterrupt(Bt8370* ThisBt8370)
{
    // Both interrupts' ISRs serve every framer: the capture is taken over under the
    // latch lock, which both ISRs take.
    AdapterSyncWithInterrupts(ThisBt8370->ThisAdapter, Bt8370ISRManagement, ThisBt8370);
    // Registers are served from ISR7 down to ISR0, and within each register from bit 0x01 up.
    for (LONG n = 7; n >= 0; n--) {
        UCHAR* pending = &ThisBt8370->BackgroundIntInfo[BT_INFO_SLOT(n)];
        // Each bit is cleared from pending before it is handled, and the loop ends as soon as
        // pending is empty.
        for (UCHAR bit = 0x01; *pending != 0; bit = (UCHAR)(bit << 1)) {
            if ((*pending & bit) == 0) continue;
            *pending &= (UCHAR)~bit;
            Bt8370HandleSource(ThisBt8370, (ULONG)n, bit);
            // After 0x80 the scan stops even if pending is not empty, because shifting 0x80 would
            // give 0 and no later test could match.
            if (bit == 0x80) break;
        }
    }
}

void Bt8370HandleInterruptHdlr(Bt8370* ThisBt8370)
{
    // The latch lock is taken only when a capture is waiting and the framer is used.
    if (!ThisBt8370->bUsed || ThisBt8370->IntToServe != 1) return;
    Bt8370ServeInterrupt(ThisBt8370);
}

BOOLEAN Bt8370TlofTimerHdlr(PVOID Context)
{
    Bt8370* ThisBt8370 = (Bt8370*)Context;
    // The transmit alarm is released only if it is still held. The read of BT_TLOF_RELEASE is made
    // in either case.
    if (ThisBt8370->TlofActive == 1) {
        Bt8370ClearBits(ThisBt8370, BT_TALM, 0x02);
        ThisBt8370->TlofActive = 0;
    }
    (void)Bt8370Read(ThisBt8370, BT_TLOF_RELEASE);
    return TRUE;
}

void Bt8370ClearIntInfo(Bt8370* ThisBt8370)
{
    UCHAR ier7 = Bt8370Read(ThisBt8370, BT_IER(7)), alm1 = Bt8370Read(ThisBt8370, BT_ALM1);
    UCHAR ier6 = Bt8370Read(ThisBt8370, BT_IER(6)), alm2 = Bt8370Read(ThisBt8370, BT_ALM2);
    std::memset(ThisBt8370->CounterError, 0, sizeof ThisBt8370->CounterError);
    std::memset(ThisBt8370->CounterOverflow, 0, sizeof ThisBt8370->CounterOverflow);
    std::memset(&ThisBt8370->CounterTimer, 0, sizeof ThisBt8370->CounterTimer);
    std::memset(ThisBt8370->CounterPattern, 0, sizeof ThisBt8370->CounterPattern);
    std::memset(ThisBt8370->nChAbortCount, 0, sizeof ThisBt8370->nChAbortCount);
    // Slot s goes with bit 0x80 >> s, the inverse of Bt8370BitSlot. For example, slot 0 is 0x80.
    for (ULONG slot = 0; slot < 8; slot++) {
        UCHAR bit = (UCHAR)(0x80 >> slot);
        BT8370_TRACKER* t1 = &ThisBt8370->Alarm1[slot];
        BT8370_TRACKER* t2 = &ThisBt8370->Alarm2[slot];
        t1->OnCount = t1->OffCount = t1->Violations = 0;
        t2->OnCount = t2->OffCount = t2->Violations = 0;
        // A tracker starts on only if its bit is both enabled and currently set. Pulse bits (RPDV,
        // ONESEC, TPDV) always start at 0.
        t1->State = bit != BT_ALM1_RPDV && (ier7 & bit) && (alm1 & bit) ? 1 : 0;
        t2->State = bit != BT_ALM2_ONESEC && bit != BT_ALM2_TPDV && (ier6 & bit) && (alm2 & bit) ? 1 : 0;
    }
}

// ---- loopbacks and status ----

void Bt8370LoopbackAction(Bt8370* ThisBt8370, ULONG Channel, ULONG Code, BOOLEAN On)
{
    Adapter* a = ThisBt8370->ThisAdapter;
    // Nothing is done on a line whose SystemBusMode parameter is 0. Codes above ALL_LOOPBACK are
    // also ignored.
    if (Bt8370LineParam(ThisBt8370, a->SystemBusMode) == 0) return;
    if (Code > ALL_LOOPBACK) return;
    // Both ALL_LOOPBACK and any off request are served by a single global reset, whatever the
    // code.
    if (Code == ALL_LOOPBACK || !On) {
        Bt8370Actions(ThisBt8370, RESET_GLOBAL, 0, 0);
        return;
    }
    // Per-channel codes need a channel below 32, so the TPC bank register they touch lies in that
    // bank.
    if ((Code == PERCHANNEL_LOCAL_LOOPBACK || Code == PERCHANNEL_REMOTE_LOOPBACK) && Channel >= BT8370_NUM_CHANNELS) return;
    Bt8370ClearAuxFlag(ThisBt8370);
    Bt8370DisableInts(ThisBt8370);
    // Before a loopback is set, layer 1 is forced down and held there, and the framer's interrupts
    // are disabled.
    Bt8370Layer1Indication(ThisBt8370, L1_FORCE_DOWN);
    if (Code == FRAMER_LOOPBACK) Bt8370Write(ThisBt8370, BT_JAT_CR, 0xE4);
    ThisBt8370->ActiveLoopback = Code;
    switch (Code) {
    case ANALOG_LOOPBACK: Bt8370Write(ThisBt8370, BT_LOOP, 0x01); break;
    case REMOTE_LOOPBACK: Bt8370Write(ThisBt8370, BT_LOOP, 0x04); break;
    case FRAMER_LOOPBACK: Bt8370Write(ThisBt8370, BT_LOOP, 0x02); break;
    case PERCHANNEL_LOCAL_LOOPBACK: Bt8370SetBits(ThisBt8370, BT_BANK(BT_TPC, Channel), 0x10); break;
    // The default case sets TPC bit 0x40. It is reached by PERCHANNEL_REMOTE_LOOPBACK and by any
    // other code up to ALL_LOOPBACK that is not named above.
    default: Bt8370SetBits(ThisBt8370, BT_BANK(BT_TPC, Channel), 0x40); break;
    }
    Bt8370Actions(ThisBt8370, RESET_LOCAL, 0, 0);
}

BOOLEAN Bt8370UpdateStatus(Bt8370* ThisBt8370)
{
    ULONG s = ThisBt8370->nState;
    // An absent framer, or one that failed a reset step, keeps its state and never counts as
    // synchronised.
    if (s == BT8370_PRESENT_OFF || s == RESET_STEP1_PASSED_OFF || s == RESET_STEP2_PASSED_OFF) return FALSE;
    UCHAR alm1 = Bt8370Read(ThisBt8370, BT_ALM1);
    // Either loss of signal means signal off. Otherwise the signal is on, and the RSTAT bits
    // decide synchronisation by device code.
    if ((alm1 & (BT_ALM1_RLOS | BT_ALM1_RALOS)) == 0) {
        UCHAR status = Bt8370Read(ThisBt8370, BT_RSTAT);
        ULONG code = ThisBt8370->nDeviceCode;
        s = RX_ANALOG_SIGNAL_ON;
        // For example, code 3 with RSTAT 0x02 stays RX_ANALOG_SIGNAL_ON because it needs both low
        // bits, while code 4 with 0x02 becomes SYNCHRONIZED_ON.
        if ((code == 2 || code == 3) && (status & 0x03) == 0x03) s = SYNCHRONIZED_ON;
        if ((code == 4 || code == 7 || code == 8) && (status & 0x02) != 0) s = SYNCHRONIZED_ON;
    } else {
        s = RX_ANALOG_SIGNAL_OFF;
    }
    ThisBt8370->nState = s;
    return s == SYNCHRONIZED_ON;
}

BOOLEAN Bt8370StatusPoll(PVOID Context)
{
    Bt8370* ThisBt8370 = (Bt8370*)Context;
    Adapter* a = ThisBt8370->ThisAdapter;
    BOOLEAN synchronised = Bt8370UpdateStatus(ThisBt8370);

    // An unused framer only keeps layer 1 down. No debounce, robbed-bit exchange or LED change is
    // made for it.
    if (!ThisBt8370->bUsed) {
        ThisBt8370->bL1Up = 0;
    } else {
        // Every poll is handed on, also in the state already reported, so that the
        // debounce counts only consecutive polls.
        Bt8370Layer1Indication(ThisBt8370, synchronised ? L1_POLL_ACTIVE : L1_POLL_INACTIVE);
        // A stack that asked to be polled gets its robbed-bit exchange on each poll, after the
        // debounce has been fed.
        if (ThisBt8370->bRbsMode && Bt8370StackSaysYes(ThisBt8370, CTL_POLL_QUESTION)) Bt8370BackgroundForRBS(ThisBt8370);
    }
    if (ThisBt8370->bL1Machine) {
        // The machine is fed its last terminal-side event again on every poll, and also a poll
        // event while the line is synchronised.
        Bt8370Layer1Event(ThisBt8370, ThisBt8370->nL1LastEvent);
        if (synchronised) Bt8370Layer1Event(ThisBt8370, L1_EVT_POLL);
    }
    if (ThisBt8370->bUsed && !ThisBt8370->bLedHold) {
        ULONG led = synchronised ? LED_VALUE_DATA_LINK_UP : LED_VALUE_LINE_DOWN;
        // The LED is written only when its value changes and no hold is set, so a steady line
        // costs no LED write.
        if (led != ThisBt8370->nLedLast) {
            if (synchronised)
                RSS_SetLed(a, ThisBt8370->nLine, LED_MASK_DATA_LINK, 1);
            else
                RSS_SetLed(a, ThisBt8370->nLine, LED_MASK_PHYSICAL, 0);
            ThisBt8370->nLedLast = led;
        }
    }
    // The poll rearms itself on every call, including for an unused framer, which keeps it running
    // at the fixed period.
    Bt8370StartTimer(ThisBt8370, BT8370_TMR_STATUS_POLL, BT8370_STATUS_POLL_MS, Bt8370StatusPoll);
    return TRUE;
}
