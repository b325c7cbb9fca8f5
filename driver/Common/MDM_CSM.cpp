// The modem processors (Csm): mailbox and data FIFO, message counters and trace, the
// inbound dispatcher with its handlers and the per-pump step, and the network-mode host
// events. The firmware image check and the boot chain are in MDM_BOOT.cpp.
//
// Everything runs under AdapterSpinLock (socket timer callbacks of the adapter pool, or
// request handlers that hold it). Nothing from a processor is trusted: pump numbers,
// FIFO byte counts and codes are checked before they index anything.
#include "driver/Common/MDM_CSM.h"

#include <cstring>

#include "driver/Common/Bt847x.h"
#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/RSS_SGNL.h"
#include "driver/Common/RSS_init.h"

// CSMCountMsg reads this switch. Counting goes on when it is FALSE; only the trace lines are
// skipped.
BOOLEAN CsmTraceMessages = FALSE;

// ---- register helpers ----

static ULONG CsmInboundReg(ULONG Word) { return CSM_REG_INBOUND_0 + Word * CSM_REG_STRIDE; }
// A processor with no socket reports socket 0, both here and in every trace and address built from
// it.
ULONG CsmSocketIndex(Csm* ThisCsm) { return ThisCsm->ThisSocket ? ThisCsm->ThisSocket->SocketIndex : 0; }

const char* CsmStateName(ULONG State)
{
    static const char* const names[CSM_NUM_STATES] = {"CSM_DOWNLOAD",   "CSM_DOWNLOADING", "CSM_CODE_LOADED",
                                                      "CSM_RUNNING",    "CSM_NEED_RESET",  "CSM_RESETTING",
                                                      "CSM_DEAD"};
    // The table's order must follow the state values from CSM_DOWNLOAD to CSM_DEAD. Any value
    // outside that range gives CSM_UNKNOWN.
    return State < CSM_NUM_STATES ? names[State] : "CSM_UNKNOWN";
}

// ---- record ----

BOOLEAN BuildCsmGraph(Csm* ThisCsm, DimmSocket* Socket, Adapter* ThisAdapter, ULONG Group, PUCHAR RegisterBase,
                      ULONG FirstTimeslot, ULONG PumpCount, ULONG Index, ULONG DcdFollows, ULONG ResetOffset)
{
    ThisCsm->ThisAdapter = ThisAdapter;
    ThisCsm->ThisSocket = Socket;
    ThisCsm->Group = Group;
    ThisCsm->Index = Index;
    // The cap keeps every loop over Pumps, and the timeslot spacing below, inside the Pumps array.
    ThisCsm->PumpCount = PumpCount > CSM_MAX_PUMPS ? CSM_MAX_PUMPS : PumpCount;
    ThisCsm->Registers = RegisterBase;
    ThisCsm->ResetRegister = (volatile ULONG*)(RegisterBase + ResetOffset);
    ThisCsm->DcdFollowsCallState = DcdFollows;
    ThisCsm->LatchedStatus = 0;
    // A processor starts CSM_DEAD and leaves that state only through the boot and reset path.
    ThisCsm->State = CSM_DEAD;
    ThisCsm->ResetAttempts = 0;
    ThisCsm->DownloadOnly = 0;
    ThisCsm->GoodCalls = 0;
    ThisCsm->FailedCalls = 0;
    ThisCsm->PollsWithoutAck = 0;
    ThisCsm->NextBootStep = NULL;
    ThisCsm->ReadBackMismatches = 0;
    std::memset(&ThisCsm->CallStats, 0, sizeof ThisCsm->CallStats);
    ClearCsmStats(ThisCsm);
    for (ULONG p = 0; p < ThisCsm->PumpCount; p++)
        BuildPumpGraph(&ThisCsm->Pumps[p], ThisCsm, p, FirstTimeslot + Index * ThisCsm->PumpCount * 4 + p * 4);
    return TRUE;
}

ULONG ClearCsmStats(Csm* ThisCsm)
{
    std::memset(ThisCsm->InboundCounters, 0, sizeof ThisCsm->InboundCounters);
    std::memset(ThisCsm->OutboundCounters, 0, sizeof ThisCsm->OutboundCounters);
    // The return value is always 0.
    return 0;
}

// ---- message counters and trace ----

typedef struct _CSM_MSG_ROW {
    UCHAR Code;
    const char* Name;
    // This is the index into the InboundCounters and OutboundCounters blocks.
    ULONG Counter;  // CSM_NOT_COUNTED: named, not counted
} CSM_MSG_ROW;

// Each row gives a code, its trace name and its counter slot. Lookups scan the rows in order and
// take the first matching code.
static const CSM_MSG_ROW CsmMsgTable[] = {
    {MSG_ERRIND, "MSG_ERRIND", 0},
    {MSG_M21READY, "MSG_M21READY", 1},
    {MSG_DATAREQ, "MSG_DATAREQ", 2},
    {MSG_FIFODAT, "MSG_FIFODAT", 3},
    {MSG_SYNCDAT, "MSG_SYNCDAT", 4},
    {MSG_SYNCEOF, "MSG_SYNCEOF", 5},
    {MSG_SYNCERR, "MSG_SYNCERR", 6},
    {MSG_PACKREQ, "MSG_PACKREQ", 7},
    {MSG_DATACNT, "MSG_DATACNT", 8},
    {MSG_DATACHK, "MSG_DATACHK", 9},
    {MSG_PACKCHK, "MSG_PACKCHK", 10},
    {MSG_TXEMPTY, "MSG_TXEMPTY", 11},
    {MSG_ACCMTX, "MSG_ACCMTX", 12},
    {MSG_ACCMRX, "MSG_ACCMRX", 13},
    {MSG_DTEREQ, "MSG_DTEREQ", 14},
    {MSG_DTERPT, "MSG_DTERPT", 15},
    {MSG_DCEREQ, "MSG_DCEREQ", 16},
    {MSG_DCERPT, "MSG_DCERPT", 17},
    {MSG_ENAWIND, "MSG_ENAWIND", 18},
    {MSG_WINDSZE, "MSG_WINDSZE", 19},
    {MSG_HANGUP, "MSG_HANGUP", 20},
    {MSG_DIALDET, "MSG_DIALDET", 21},
    {MSG_ANSDET, "MSG_ANSDET", 22},
    {MSG_HGUPDET, "MSG_HGUPDET", 23},
    {MSG_LINECON, "MSG_LINECON", 24},
    {MSG_LINEERR, "MSG_LINEERR", 25},
    {MSG_RINGIND, "MSG_RINGIND", 26},
    {MSG_SETTSA, "MSG_SETTSA", 27},
    {MSG_CONFIGACK, "MSG_CONFIGACK", 28},
    {MSG_CHSTATUS, "MSG_CHSTATUS", 29},
    {MSG_CHRESET, "MSG_CHRESET", 30},
    {MSG_CHDISABLE, "MSG_CHDISABLE", 31},
    {MSG_CHANQUERY, "MSG_CHANQUERY", 32},
    {MSG_CHECKSUM, "MSG_CHECKSUM", 33},
    {MSG_DEBUG, "MSG_DEBUG", 34},
    {MSG_SETASYN, "MSG_SETASYN", 35},
    {MSG_SETSYNC, "MSG_SETSYNC", 36},
    {MSG_CRCENA, "MSG_CRCENA", 37},
    {MSG_CRCDIS, "MSG_CRCDIS", 38},
    {MSG_NTWKENA, "MSG_NTWKENA", 39},
    {MSG_NTWKDIS, "MSG_NTWKDIS", 40},
    {MSG_DEVREQ, "MSG_DEVREQ", 41},
    {MSG_DEVRPT, "MSG_DEVRPT", 42},
    {MSG_EVENTIND, "MSG_EVENTIND", 43},
    {MSG_CMDDAT, "MSG_CMDDAT", 44},
    {MSG_CMDREQ, "MSG_CMDREQ", 45},
    {MSG_V42CTRL, "MSG_V42CTRL", 46},
    {MSG_V42RESP, "MSG_V42RESP", 47},
    {MSG_FORCECSMCRASH, "MSG_FORCECSMCRASH", 48},
    {MSG_DEBUGINFO, "MSG_DEBUGINFO", 49},
    {MSG_LINEANSWERCALL, "MSG_LINEANSWERCALL", CSM_NOT_COUNTED},
    {MSG_LINEDROP, "MSG_LINEDROP", CSM_NOT_COUNTED},
    {MSG_ABORT, "MSG_ABORT", CSM_NOT_COUNTED},
    {MSG_PREFETCHFAILED, "MSG_PREFETCHFAILED", CSM_NOT_COUNTED},
    {MSG_SOFTWAREINTERRUPT, "MSG_SOFTWAREINTERRUPT", CSM_NOT_COUNTED},
    {MSG_UNDEFINEDINSTRUCTION, "MSG_UNDEFINEDINSTRUCTION", CSM_NOT_COUNTED},
};
#define CSM_MSG_ROWS (sizeof CsmMsgTable / sizeof CsmMsgTable[0])

static const CSM_MSG_ROW* CsmMsgRow(UCHAR Code)
{
    for (ULONG i = 0; i < CSM_MSG_ROWS; i++)
        if (CsmMsgTable[i].Code == Code) return &CsmMsgTable[i];
    return NULL;
}

ULONG CsmMsgCounterIndex(UCHAR Code)
{
    const CSM_MSG_ROW* row = CsmMsgRow(Code);
    // An unknown code is treated like a row marked CSM_NOT_COUNTED.
    return row == NULL ? CSM_NOT_COUNTED : row->Counter;
}

const char* CsmMsgName(UCHAR Code)
{
    const CSM_MSG_ROW* row = CsmMsgRow(Code);
    return row == NULL ? NULL : row->Name;
}

void CSMCountMsg(Csm* ThisCsm, UCHAR Direction)
{
    BOOLEAN out = Direction == CSM_COUNT_OUTBOUND;
    // The direction picks both the message and the counter block, so an outbound message must
    // already be stored in OutboundMsg before this call.
    const USHORT* msg = out ? ThisCsm->OutboundMsg : ThisCsm->InboundMsg;
    PULONG block = out ? ThisCsm->OutboundCounters : ThisCsm->InboundCounters;
    UCHAR code = CSM_MSG_CODE(msg[3]);
    const CSM_MSG_ROW* row = CsmMsgRow(code);
    // The counter index is checked against CSM_MSG_COUNTERS before it is used, so a row with any
    // index outside the block counts nothing.
    if (row != NULL && row->Counter < CSM_MSG_COUNTERS) block[row->Counter]++;
    if (!CsmTraceMessages) return;
    if (row == NULL) {
        RSS_LOG("MSG_%04x: ERROR: Undefined mailbox message (%04x,%04x,%04x)\n", msg[3], msg[2], msg[1], msg[0]);
        return;
    }
    // Line-answer and line-drop messages print a line break between the name and the words; other
    // messages print a blank.
    BOOLEAN newline = code == MSG_LINEANSWERCALL || code == MSG_LINEDROP;
    RSS_LOG("%sCsm%d Pump%d %s%s(%04x,%04x,%04x)\n", out ? "Outbound " : "Inbound  ", (int)ThisCsm->Index,
            (int)CSM_MSG_PUMP(msg[3]), row->Name, newline ? "\n" : " ", msg[2], msg[1], msg[0]);
}

// ---- mailbox ----

BOOLEAN CSMSendOutboundMsg(Csm* ThisCsm, USHORT Word3, USHORT Word2, USHORT Word1, USHORT Word0)
{
    // The words are stored first so that CSMCountMsg counts and traces this message.
    ThisCsm->OutboundMsg[0] = Word0;
    ThisCsm->OutboundMsg[1] = Word1;
    ThisCsm->OutboundMsg[2] = Word2;
    ThisCsm->OutboundMsg[3] = Word3;
    CSMCountMsg(ThisCsm, CSM_COUNT_OUTBOUND);
    // The latched taken bit is cleared before the write, so a later test of CSM_CS_OUTBOUND_TAKEN
    // refers to this message and not the one before.
    ThisCsm->LatchedStatus &= ~(ULONG)CSM_CS_OUTBOUND_TAKEN;
    // WriteMsg takes the words from word 0 up, the reverse of this function's parameters.
    WriteMsg(ThisCsm, Word0, Word1, Word2, Word3);
    return TRUE;
}

void WriteMsg(Csm* ThisCsm, USHORT Word0, USHORT Word1, USHORT Word2, USHORT Word3)
{
    CsmWriteReg(ThisCsm, CSM_REG_CONTROL_STATUS, CSM_CS_DOORBELL);
    CsmWriteReg(ThisCsm, CsmOutboundReg(0), Word0);
    CsmWriteReg(ThisCsm, CsmOutboundReg(1), Word1);
    CsmWriteReg(ThisCsm, CsmOutboundReg(2), Word2);
    CsmWriteReg(ThisCsm, CsmOutboundReg(3), Word3);  // last: completes the message
}

static void CsmCopyInbound(Csm* ThisCsm)
{
    // The boot path also uses this copy, through MsgAcknowledged, to read replies without going
    // through the pending-and-acknowledge path.
    for (ULONG w = 0; w < 4; w++) ThisCsm->InboundMsg[w] = CsmReadReg(ThisCsm, CsmInboundReg(w));
}

BOOLEAN CSMReadInboundMsg(Csm* ThisCsm)
{
    // A message is taken only when the pending bit is set in the status from CsmLatchStatus.
    // Otherwise InboundMsg keeps its old words.
    if ((CsmLatchStatus(ThisCsm) & CSM_CS_INBOUND_PENDING) == 0) return FALSE;
    CsmCopyInbound(ThisCsm);
    CSMCountMsg(ThisCsm, CSM_COUNT_INBOUND);
    return TRUE;
}

void CSMAckInboundMsg(Csm* ThisCsm)
{
    // The latched pending bit is cleared and the processor is told the mailbox was taken, so it
    // can post the next message.
    ThisCsm->LatchedStatus &= ~(ULONG)CSM_CS_INBOUND_PENDING;
    CsmWriteReg(ThisCsm, CSM_REG_CONTROL_STATUS, CSM_CS_INBOUND_TAKEN);
}

BOOLEAN MsgAcknowledged(Csm* ThisCsm)
{
    // This reads the live control register rather than the latch. On success the reply words are
    // copied for the boot steps, which check InboundMsg next.
    if (CsmReadReg(ThisCsm, CSM_REG_CONTROL_STATUS) & CSM_CS_OUTBOUND_TAKEN) {
        CsmCopyInbound(ThisCsm);
        ThisCsm->BootPollCount = 0;
        return TRUE;
    }
    ThisCsm->BootPollCount++;
    return FALSE;
}

void CSMInitInboundMsg(Csm* ThisCsm)
{
    // The latch is replaced with the live status minus the pending bit, so a message posted
    // earlier is never taken as new.
    ThisCsm->LatchedStatus = CsmReadReg(ThisCsm, CSM_REG_CONTROL_STATUS);
    ThisCsm->LatchedStatus &= ~(ULONG)CSM_CS_INBOUND_PENDING;
    CsmWriteReg(ThisCsm, CSM_REG_CONTROL_STATUS, CSM_CS_INBOUND_TAKEN);
}

void CSMInitFIFO(Csm* ThisCsm) { CsmWriteReg(ThisCsm, CSM_REG_FIFO_CONTROL, CSM_FIFO_INIT); }

// Writes a block to the data FIFO as 16-bit words, first byte low; an odd block ends
// with a zero pad byte (nothing past the block is read).
void CsmWriteFifoData(Csm* ThisCsm, const UCHAR* Data, ULONG Length)
{
    // Each write carries bytes i and i+1, the first in the low half. Bytes 41 42 43 go out as
    // 0x4241, then 0x0043.
    for (ULONG i = 0; i < Length; i += 2) CsmWriteReg(ThisCsm, CSM_REG_DATA_WRITE, BlockWord(Data, Length, i));
}

// Reads the pump's FifoCount bytes into Buffer (FIFO_DATA_BLOCK_SIZE + 1 bytes) and
// ends them with a zero byte. A count above the block size is the processor's error:
// the first 128 bytes are kept (FifoCount becomes 128), the rest of the block is read
// and dropped while the FIFO still holds words, so the next block starts in step.
BOOLEAN TransferReceiveDataToRxBuffer(Csm* ThisCsm, Pump* ThisPump, PUCHAR Buffer)
{
    // FifoCount comes from the message, and Buffer must hold FIFO_DATA_BLOCK_SIZE + 1 bytes.
    ULONG n = ThisPump->FifoCount, extra = 0, i = 0;
    if (n > FIFO_DATA_BLOCK_SIZE) {
        RSS_LOG("@@@@BytesinFifo > FIFO_DATA_BLOCK_SIZE\n");
        // For example, a count of 200 keeps 128 bytes and leaves WordsFor(200) - WordsFor(128) =
        // 100 - 64 = 36 words to drain.
        extra = WordsFor(n) - WordsFor(FIFO_DATA_BLOCK_SIZE);
        n = FIFO_DATA_BLOCK_SIZE;
        ThisPump->FifoCount = n;
    }
    for (; i + 2 <= n; i += 2) {
        USHORT w = CsmReadReg(ThisCsm, CSM_REG_FIFO_READ);
        Buffer[i] = (UCHAR)w;
        Buffer[i + 1] = (UCHAR)(w >> 8);
    }
    // An odd count takes its last byte from the low half of one more FIFO word. The terminating
    // zero then goes at Buffer[n].
    if (i < n) Buffer[i++] = (UCHAR)CsmReadReg(ThisCsm, CSM_REG_FIFO_READ);
    Buffer[i] = 0;
    while (extra-- > 0 && CsmReadReg(ThisCsm, CSM_REG_FIFO_NOT_EMPTY) != 0) (void)CsmReadReg(ThisCsm, CSM_REG_FIFO_READ);
    return TRUE;
}

// ---- text helpers for modem answers (bounded; the data may hold zero bytes) ----

static LONG CsmFindText(const UCHAR* Data, ULONG Length, ULONG From, const char* Text)
{
    // Checking t <= Length first keeps Length - t from wrapping. A From past Length - t finds
    // nothing.
    ULONG t = (ULONG)std::strlen(Text);
    for (ULONG i = From; t <= Length && i <= Length - t; i++)
        if (std::memcmp(Data + i, Text, t) == 0) return (LONG)i;
    return -1;
}

static BOOLEAN CsmHasText(const UCHAR* Data, ULONG Length, const char* Text)
{
    return CsmFindText(Data, Length, 0, Text) >= 0;
}

// The decimal number at Data[At..Length) like atoi reads it (blanks, then digits),
// saturating instead of overflowing.
static ULONG CsmParseDecimal(const UCHAR* Data, ULONG Length, ULONG At)
{
    ULONG v = 0;
    while (At < Length && (Data[At] == ' ' || Data[At] == '\t')) At++;
    for (; At < Length && Data[At] >= '0' && Data[At] <= '9'; At++) {
        ULONG d = (ULONG)(Data[At] - '0');
        // v * 10 + d would pass 0xFFFFFFFF exactly when v > (0xFFFFFFFF - d) / 10. For v 429496729
        // and d 6 the bound is 429496728, so the result saturates.
        v = v > (0xFFFFFFFFu - d) / 10 ? 0xFFFFFFFFu : v * 10 + d;
    }
    return v;
}

// This converts ASCII capitals only; every other byte is left as it is.
static UCHAR LowerCase(UCHAR c) { return c >= 'A' && c <= 'Z' ? (UCHAR)(c - 'A' + 'a') : c; }

// ---- inbound handlers ----

static BOOLEAN PumpComOwned(Pump* ThisPump)
{
    // Only pumps whose Link is held by one of these two owners take the port paths (network FIFO
    // data, dial and answer detection).
    return ThisPump->ThisLink != NULL &&
           (ThisPump->ThisLink->CurrentOwner == OWNER_VOVIZ4EZ || ThisPump->ThisLink->CurrentOwner == OWNER_VOVIZ4EZ_ALT);
}

static ULONG PumpAddress(Csm* ThisCsm, Pump* ThisPump)
{
    // The result is socket << 16, processor << 8 and pump. Socket 1, processor 2, pump 3 give
    // 0x10203.
    return CsmSocketIndex(ThisCsm) << 16 | ThisCsm->Index << 8 | ThisPump->PumpNumber;
}

static TmrPool* LinkPool(Link* ThisLink) { return &ThisLink->ThisAdapter->AdapterTimerPool; }

void csm_InboundDataReqHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    // The request words are kept for PumpSendStep, which sends DataReqWord2 with the next outbound
    // data message.
    ThisPump->PumpReadyForReceiveData = 1;
    ThisPump->DataReqWord1 = ThisCsm->InboundMsg[1];
    ThisPump->DataReqWord2 = ThisCsm->InboundMsg[2];
}

void csm_InboundCmdReqHdlr(Csm*, Pump* ThisPump) { ThisPump->CmdAccepted = 1; }

static void csm_InboundStatisticsText(Pump* ThisPump, const UCHAR* Data, ULONG Count)
{
    ULONG room = PUMP_STATISTICS_TEXT_SIZE - 1 - ThisPump->StatisticsLength;  // keep the terminating zero
    // Without this test, a text already at its limit would make the room computed above wrap
    // around.
    if (ThisPump->StatisticsLength >= PUMP_STATISTICS_TEXT_SIZE - 1) room = 0;
    if (Count > room) Count = room;
    std::memcpy(ThisPump->StatisticsText + ThisPump->StatisticsLength, Data, Count);
    ThisPump->StatisticsLength += Count;
    ThisPump->StatisticsText[ThisPump->StatisticsLength] = 0;
    // The search for OK starts at STATISTICS_COMPLETE_AFTER, so only text past that offset can end
    // the statistics.
    if (ThisPump->StatisticsLength > STATISTICS_COMPLETE_AFTER &&
        CsmFindText(ThisPump->StatisticsText, ThisPump->StatisticsLength, STATISTICS_COMPLETE_AFTER, "\r\nOK") >= 0)
        ThisPump->PumpEvent = Pump_Ev_End_Statistics;
}

static void csm_InboundAtResponse(Csm* ThisCsm, Pump* ThisPump, const UCHAR* Data, ULONG Count)
{
    // Count is at most FIFO_DATA_BLOCK_SIZE after the FIFO transfer, and AtResponse must hold that
    // much.
    std::memcpy(ThisPump->AtResponse, Data, Count);
    ThisPump->AtResponseLength = Count;
    if (ThisPump->PumpEventsEnabled == 1) {
        PumpIndicateStatus(ThisPump, DEVSPECIFIC_PUMP_MESSAGE, 0, PumpAddress(ThisCsm, ThisPump));
        if (CsmHasText(Data, Count, "\r\nOK") || CsmHasText(Data, Count, "\r\nERROR") || CsmHasText(Data, Count, "quit"))
            ThisPump->PumpEvent = Pump_Ev_None;
        ThisPump->DataRequested = 1;
        return;
    }
    // Without pump events, the answer is compared with the command as its echo, ignoring case. The
    // first byte that differs ends the command state.
    for (ULONG i = 0; i < Count; i++)
        if (LowerCase(Data[i]) != LowerCase(ThisPump->AtCommand[i])) {
            ThisPump->PumpEvent = Pump_Ev_None;
            return;
        }
}

static void csm_InboundModemAnswer(Pump* ThisPump, const UCHAR* Data, ULONG Count)
{
    ULONG state = ThisPump->PumpState;
    LONG at;
    // Only the first of OK, ERROR, NO CARRIER and CARRIER found is acted on. CONNECT is checked on
    // its own afterwards.
    if (CsmHasText(Data, Count, "\r\nOK")) {
        if (state == PUMP_INIT)
            ThisPump->PumpEvent = Pump_Ev_Init_Done;
        else
            RSS_LOG("@@@@OK Response in a wrong state, current state= %d \n", (int)state);
    } else if (CsmHasText(Data, Count, "\r\nERROR")) {
        if (state == PUMP_INIT)
            ThisPump->PumpEvent = Pump_Ev_Init_Failed;
        else if (state == PUMP_ANSWER || state == PUMP_DIAL)
            ThisPump->PumpEvent = Pump_Ev_Action_Failed;
        else
            RSS_LOG("@@@@ERROR Response in a wrong state, current state= %d \n", (int)state);
    } else if (CsmHasText(Data, Count, "\r\nNO CARRIER")) {
        if (state == PUMP_NEED_RESET) {
            ThisPump->PumpEvent = Host_Ev_Reset_Requested;
        } else if (state == PUMP_ANSWER || state == PUMP_DIAL) {
            ThisPump->PumpEvent = Pump_Ev_No_Carrier;
        } else if (state == PUMP_ON_LINE) {
            ThisPump->StepsWithoutSending = 0;
            ThisPump->PumpEvent = Pump_Ev_No_Carrier;
        } else if (state == PUMP_OUT_OF_SERVICE && ThisPump->Withdrawn != PUMP_WITHDRAWN_NO) {
            RSS_LOG("@@@@NO CARRIER from a pump taken out of service: it stays so\n");
        } else if (state == PUMP_OUT_OF_SERVICE) {
            ThisPump->PumpState = PUMP_NEED_RESET;
            ThisPump->PumpEvent = Host_Ev_Reset_Requested;
        } else {
            RSS_LOG("@@@@NO CARRIER Response in a wrong state, current state= %d\n", (int)state);
        }
    } else if (CsmHasText(Data, Count, "\r\nCARRIER")) {
        if (state == PUMP_ANSWER || state == PUMP_DIAL) {
            // The +4 skips "TX:" and one more byte. CsmParseDecimal then skips blanks and reads
            // the rate as the Link's speed.
            at = CsmFindText(Data, Count, 0, "TX:");
            if (at >= 0 && ThisPump->ThisLink != NULL)
                ThisPump->ThisLink->LinkSpeed = CsmParseDecimal(Data, Count, (ULONG)at + 4);
        } else {
            RSS_LOG("@@@@CARRIER Response in a wrong state, current state= %d \n", (int)state);
        }
    } else {
        // TransferReceiveDataToRxBuffer ended the block with a zero, so %s stops inside the
        // buffer.
        RSS_LOG("@@@@Receive Buffer = %s\n", (const char*)Data);
    }
    // CONNECT overrides whatever event the branches above set.
    if (CsmHasText(Data, Count, "\r\nCONNECT")) ThisPump->PumpEvent = Pump_Ev_Connect;
}

static void csm_InboundFifoDatHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    UCHAR buffer[FIFO_DATA_BLOCK_SIZE + 1];
    if (PumpComOwned(ThisPump)) {
        NTWRK_FifoDatHdlr(ThisCsm, ThisPump);
        return;
    }
    ThisPump->DataRequested = 0;
    // The transfer may lower FifoCount to the block size, so the length used below is read after
    // it.
    ThisPump->FifoCount = ThisCsm->InboundMsg[2];
    TransferReceiveDataToRxBuffer(ThisCsm, ThisPump, buffer);
    ULONG n = ThisPump->FifoCount;
    if (ThisPump->PumpState == PUMP_GET_STATISTICS) {
        // The modem's hang-up comes before the statistics are asked for: it is the answer
        // the state waits for, not statistics text.
        if (ThisPump->PumpEvent != Host_Ev_Cmd && CsmHasText(buffer, n, "\r\nNO CARRIER")) {
            ThisPump->PumpEvent = Pump_Ev_No_Carrier;
            return;
        }
        csm_InboundStatisticsText(ThisPump, buffer, n);
        return;
    }
    // Host_Ev_Cmd marks an AT command in progress, so the text is that command's answer.
    if (ThisPump->PumpEvent == Host_Ev_Cmd) {
        csm_InboundAtResponse(ThisCsm, ThisPump, buffer, n);
        return;
    }
    csm_InboundModemAnswer(ThisPump, buffer, n);
}

static void csm_InboundCmdDatHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    UCHAR buffer[FIFO_DATA_BLOCK_SIZE + 1];
    CMD_CHAN* chan = &ThisPump->CmdChan;
    ThisPump->CmdRequested = 0;
    // Only the low byte of word 2 is the count; its high byte is the command index taken at 993.
    ThisPump->FifoCount = ThisCsm->InboundMsg[2] & 0xFF;
    TransferReceiveDataToRxBuffer(ThisCsm, ThisPump, buffer);
    chan->InCount = (USHORT)ThisPump->FifoCount;
    chan->InFcnCode = ThisCsm->InboundMsg[0];
    chan->InCmdType = (UCHAR)(ThisCsm->InboundMsg[1] & 0xFF);
    chan->InCmdClass = (USHORT)(ThisCsm->InboundMsg[1] & 0xFF00);
    chan->InCmdIndex = (UCHAR)(ThisCsm->InboundMsg[2] >> 8);
    // The transfer has capped InCount at FIFO_DATA_BLOCK_SIZE, and InData must hold that many
    // bytes.
    std::memcpy(chan->InData, buffer, chan->InCount);
}

static void csm_InboundDceRptHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    USHORT word2 = ThisCsm->InboundMsg[2];
    USHORT old = ThisPump->ModemStatus;
    BOOLEAN oldDcd = (old & MODEM_STATUS_DCD) != 0, newDcd = (word2 & MODEM_STATUS_DCD) != 0;
    ThisPump->ModemStatus = word2;
    // The high nibble takes the four line bits of word 2.
    ULONG n = (ULONG)(word2 & 0x0F) << 4;
    // The low nibble gains a change bit for each line that differs from the previous high nibble.
    // For word 2 bits 0xB with a previous value of 0x30, n goes 0xB0, then 0xB8.
    n += ((n ^ ThisPump->ModemStatusRegister) >> 4) & 0x0F;
    if ((word2 & MODEM_STATUS_RI) == 0) n &= ~0x04u;
    // Change bits already set stay set, ORed in from the previous low nibble.
    n |= ThisPump->ModemStatusRegister & 0x0F;
    ThisPump->ModemStatusRegister = (UCHAR)n;

    Link* l = ThisPump->ThisLink;
    if (l == NULL) return;
    if (l->CurrentOwner == OWNER_VOVIZ4EZ && l->ThisAsyncPort != NULL)
        ThisPump->ModemStatusRegister &= (UCHAR)(ser_HandleModemUpdate(l->ThisAsyncPort) | 0xF0);
    // DCD drives the call state only for channel protocols other than 1, only when the processor
    // is set to follow it, and only on a change of DCD.
    if (ThisPump->ChannelProtocol != 1 && ThisCsm->DcdFollowsCallState == 1 && oldDcd != newDcd) {
        if (newDcd) {
            if (ThisPump->PumpState == PUMP_ANSWER || ThisPump->PumpState == PUMP_DIAL) {
                ThisPump->PumpState = PUMP_ON_LINE;
                RSS_LOG("@@@@DCD high , New state= PUMP_ON_LINE \n");
            }
        } else if (ThisPump->PumpState >= PUMP_ANSWER && ThisPump->PumpState <= PUMP_ON_LINE) {
            ThisPump->PumpEvent = Pump_Ev_No_Carrier;
        } else if (ThisPump->PumpState != PUMP_GET_STATISTICS) {
            RSS_LOG("@@@@DCD low received in a wrong state, current state= %d \n", (int)ThisPump->PumpState);
        }
    }
    // Only a change in the status word is reported, with the Link index in the top byte above the
    // pump address.
    if (ThisCsm->ThisAdapter->StatusEventIndication == 1 && old != word2)
        PumpIndicateStatus(ThisPump, DEVSPECIFIC_PUMP_STATE, word2, l->Index << 24 | PumpAddress(ThisCsm, ThisPump));
}

static void csm_InboundHangupHdlr(Csm*, Pump* ThisPump) { ThisPump->PumpEvent = Pump_Ev_No_Carrier; }

static void csm_InboundDialDetHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    UCHAR buffer[FIFO_DATA_BLOCK_SIZE + 1];
    // The text is read whatever follows, so the FIFO stays in step with the messages.
    ThisPump->FifoCount = ThisCsm->InboundMsg[2] & 0x7F;
    TransferReceiveDataToRxBuffer(ThisCsm, ThisPump, buffer);
    Link* l = ThisPump->ThisLink;
    if (l == NULL) {
        ThisPump->PumpEvent = Host_Ev_ChannelDisconnected;
        return;
    }
    if (!PumpComOwned(ThisPump)) return;
    // The Link still holds the port's call (connected and left for command state, a dial
    // not yet answered, or one offered): this dial is refused and that call, its pump
    // state, number, bearer and dial time-out stay as they are. Telling the pump the
    // channel is gone would end its side of the call while the network keeps it; ATH,
    // ATO, ATA or the time-out go on from here. The application hears ERROR at once, as
    // from a modem that cannot carry out a command, so the held call's CONNECT or NO
    // CARRIER is never taken for this dial's result.
    if (l->ThisBChannel != NULL && l->ThisBChannel != l->ClearedBChannel) {
        RSS_LOG("csm_InboundDialDetHdlr: Link%d still holds a call, dial refused\n", (int)l->Index);
        if (l->ThisAsyncPort != NULL) ser_ModemAnswers(l->ThisAsyncPort, "\r\nERROR\r\n");
        return;
    }
    // A call the port's side has cleared and the stack has yet to let go of: the port
    // has heard NO CARRIER, so this dial fails as one the line cannot place, and the
    // Link's record of that call stays for its release.
    if (l->ThisBChannel != NULL) {
        RSS_LOG("csm_InboundDialDetHdlr: Link%d still releasing its call, dial failed\n", (int)l->Index);
        ThisPump->PumpEvent = Host_Ev_ChannelDisconnected;
        return;
    }
    ThisPump->PumpState = PUMP_DIAL;
    ULONG digits = 0;
    // Only decimal digits are kept, up to CALL_NUMBER_MAX_DIGITS, from CalledNumber[1] on.
    // "555-12" gives 5 5 5 1 2 with a count of 5.
    for (ULONG i = 0; i < ThisPump->FifoCount && digits < CALL_NUMBER_MAX_DIGITS; i++)
        if (buffer[i] >= '0' && buffer[i] <= '9') l->CalledNumber[1 + digits++] = (CHAR)buffer[i];
    l->CalledNumber[0] = (CHAR)digits;
    l->TransferCaps = 0;
    l->ChannelProtocol = 0;
    // A dial with no digits, or one the stack refuses, goes back to the pump as a lost channel.
    if (digits == 0 || !RSS_MakeCall(l)) {
        ThisPump->PumpEvent = Host_Ev_ChannelDisconnected;
        return;
    }
    // The dial timer is owned by the Link. csm_InboundEventIndHdlr clears it for event codes 1 to
    // 4.
    TmrStart(LinkPool(l), (ULONG_PTR)l, LINK_TMR_ASYNC_DIAL, ASYNC_DIAL_TIMEOUT_MS, AsyncDialTimeout, l);
}

BOOLEAN AsyncDialTimeout(PVOID Context)
{
    Link* l = (Link*)Context;
    Pump* p = l->ThisPump;
    // A timer that fires after the dial has ended, or after the channel was let go, does nothing.
    if (p == NULL || p->PumpState != PUMP_DIAL || l->ThisBChannel == NULL || l->GroupID >= MAX_GROUPS) return TRUE;
    RSS_LOG("AsyncDialTimeout Csm%d Pump%d Link%d: dialing timeout => No Answer\n", (int)p->ThisCsm->Index,
            (int)p->PumpNumber, (int)l->Index);
    RSS_LOG("REQUEST_DISCONNECT : NOANSWER\n");
    SGNL_CALL_REQUEST request = l->ThisAdapter->SgnlProtocolOps[l->GroupID].CallRequest;
    if (request != NULL) request(REQUEST_DISCONNECT, l->ThisBChannel, NULL, NOANSWER, l->DisconnectFlag);
    // A stack without a clearing exchange (robbed bit) lets go of the call at once and
    // reports nothing: the port hears NO CARRIER from here.
    if (l->ThisBChannel == NULL) DisconnectHdlr(l);
    return TRUE;
}

static void csm_InboundAnsDetHdlr(Csm*, Pump* ThisPump)
{
    Link* l = ThisPump->ThisLink;
    if (l == NULL) {
        ThisPump->PumpEvent = Host_Ev_ChannelDisconnected;
        return;
    }
    if (!PumpComOwned(ThisPump) || l->ThisBChannel == NULL) return;
    // The timeslot is assigned before the call is answered, and the pump is marked as answering
    // after that.
    Bt847xAssignTimeslot(l, TIMESLOT_KIND_B_TO_PUMP, 0);
    RSS_AnswerCall(l);
    ThisPump->PumpState = PUMP_ANSWER;
}

static void csm_InboundHgupDetHdlr(Csm*, Pump* ThisPump)
{
    if (PumpComOwned(ThisPump) && (ThisPump->PumpState == PUMP_DIAL || ThisPump->PumpState == PUMP_ANSWER))
        DisconnectLinkChannel(ThisPump->ThisLink);
}

static void csm_InboundEventIndHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    Link* l = ThisPump->ThisLink;
    USHORT code = ThisCsm->InboundMsg[2];
    if (l == NULL) return;
    // For the alternate owner, only event code 1 is acted on, putting the pump on line.
    if (l->CurrentOwner == OWNER_VOVIZ4EZ_ALT) {
        if (code == 1) ThisPump->PumpState = PUMP_ON_LINE;
        return;
    }
    if (l->CurrentOwner != OWNER_VOVIZ4EZ || code > 4) return;
    switch (code) {
    case 0:
        ThisPump->OnLineData = 0;
        return;
    case 1:
    case 3:
        ThisPump->PumpState = PUMP_ON_LINE;
        ThisPump->OnLineData = 1;
        ThisPump->PumpFaxConnection = code == 3;
        break;
    case 2:
        ThisPump->OnLineData = 0;
        break;
    case 4:
        ThisPump->PumpFaxConnection = 0;
        ThisPump->OnLineData = 0;
        DisconnectHdlr(l);
        break;
    }
    // Codes 1 to 4 clear the dial timer. Code 0 returned above and leaves it running.
    TmrClear(LinkPool(l), (ULONG_PTR)l, LINK_TMR_ASYNC_DIAL);
}

void csm_InboundChStatusHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    USHORT word2 = ThisCsm->InboundMsg[2];
    if (ThisPump->PumpState == PUMP_NEED_RESET) {
        if (word2 == 1) {
            ThisPump->PumpEvent = Pump_Ev_Reset_Done;
        } else {
            // The failure count stops at 0xFFFFFFFF instead of wrapping.
            if (ThisPump->ResetFailures != 0xFFFFFFFF) ThisPump->ResetFailures++;
            ThisPump->PumpEvent = Host_Ev_Reset_Requested;
        }
    } else if (ThisPump->PumpState == PUMP_HANGUP) {
        ThisPump->PumpEvent = word2 != 0 ? Pump_Ev_Hangup_Done : Pump_Ev_Hangup_Failed;
    }
}

// The processor is marked for reset. The socket service resets it, which ends every pump on it.
static void csm_InboundChResetHdlr(Csm* ThisCsm, Pump*) { ThisCsm->State = CSM_NEED_RESET; }

static void csm_InboundV42RespHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    const USHORT* m = ThisCsm->InboundMsg;
    ThisPump->ModemStatus = m[2];
    if (ThisPump->ThisLink == NULL) return;
    ThisPump->DataReqWord1 = m[1];
    ThisPump->DataReqWord2 = m[2];
    // Only word 2 values 0 and 1 are reported, as two separate indications.
    if (m[2] == 0) PumpIndicateStatus(ThisPump, DEVSPECIFIC_V42_RESPONSE, m[1], m[0]);
    if (m[2] == 1) PumpIndicateStatus(ThisPump, DEVSPECIFIC_V42_RESPONSE_2, m[1], m[0]);
}

static void csm_InboundFatalErrorHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    // The fatal code is passed in the indication's first value.
    PumpIndicateStatus(ThisPump, DEVSPECIFIC_CSM_FATAL, ThisCsm->InboundMsg[3], 0);
    ThisCsm->State = CSM_NEED_RESET;
}

typedef void (*CSM_INBOUND_HANDLER)(Csm* ThisCsm, Pump* ThisPump);
typedef struct _CSM_INBOUND_ROW {
    UCHAR Code;
    CSM_INBOUND_HANDLER Handler;
} CSM_INBOUND_ROW;

// Inbound codes with a handler; every other code is ignored.
static const CSM_INBOUND_ROW CsmInboundTable[] = {
    {MSG_DATAREQ, csm_InboundDataReqHdlr},
    {MSG_FIFODAT, csm_InboundFifoDatHdlr},
    {MSG_CMDDAT, csm_InboundCmdDatHdlr},
    {MSG_CMDREQ, csm_InboundCmdReqHdlr},
    {MSG_DCERPT, csm_InboundDceRptHdlr},
    {MSG_HANGUP, csm_InboundHangupHdlr},
    {MSG_DIALDET, csm_InboundDialDetHdlr},
    {MSG_ANSDET, csm_InboundAnsDetHdlr},
    {MSG_HGUPDET, csm_InboundHgupDetHdlr},
    {MSG_EVENTIND, csm_InboundEventIndHdlr},
    {MSG_CHSTATUS, csm_InboundChStatusHdlr},
    {MSG_CHRESET, csm_InboundChResetHdlr},
    {MSG_V42RESP, csm_InboundV42RespHdlr},
    {MSG_ABORT, csm_InboundFatalErrorHdlr},
    {MSG_PREFETCHFAILED, csm_InboundFatalErrorHdlr},
    {MSG_SOFTWAREINTERRUPT, csm_InboundFatalErrorHdlr},
    {MSG_UNDEFINEDINSTRUCTION, csm_InboundFatalErrorHdlr},
};

static CSM_INBOUND_HANDLER CsmInboundHandler(UCHAR Code)
{
    for (ULONG i = 0; i < sizeof CsmInboundTable / sizeof CsmInboundTable[0]; i++)
        if (CsmInboundTable[i].Code == Code) return CsmInboundTable[i].Handler;
    return NULL;
}

// This relies on the four exception codes, from MSG_ABORT to MSG_UNDEFINEDINSTRUCTION, being
// numbered in sequence.
static BOOLEAN CsmFatalCode(UCHAR Code) { return Code >= MSG_ABORT && Code <= MSG_UNDEFINEDINSTRUCTION; }


// The FIFO bytes that come with an inbound message, by its code and word 2.
static ULONG CsmFifoBytesOf(UCHAR Code, USHORT Word2)
{
    // The masks match those the handlers apply to word 2, so draining a dropped message reads what
    // its handler would have read.
    switch (Code) {
    case MSG_FIFODAT: return Word2;
    case MSG_CMDDAT: return Word2 & 0xFF;
    case MSG_DIALDET: return Word2 & 0x7F;
    default: return 0;
    }
}

// Reads and drops a message's FIFO bytes, so the next message starts at its own data.
static void CsmDrainFifo(Csm* ThisCsm, ULONG Bytes)
{
    // The drain stops early if the FIFO runs empty.
    for (ULONG w = 0; w < WordsFor(Bytes) && CsmReadReg(ThisCsm, CSM_REG_FIFO_NOT_EMPTY) != 0; w++)
        (void)CsmReadReg(ThisCsm, CSM_REG_FIFO_READ);
}

// Takes at most one inbound message. A message that names no pump of this processor is
// traced, acknowledged and dropped with its FIFO bytes (it would otherwise stay pending
// and block every later message); a processor exception among them still resets the
// processor.
BOOLEAN csm_InboundMsgHdlr(Csm* ThisCsm)
{
    // TRUE also when no message is pending.
    if (!CSMReadInboundMsg(ThisCsm)) return TRUE;
    USHORT word3 = ThisCsm->InboundMsg[3];
    ULONG p = CSM_MSG_PUMP(word3);
    UCHAR code = CSM_MSG_CODE(word3);
    if (!CsmPumpValid(ThisCsm, p)) {
        RSS_LOG("@@@@Wrong Pump Nbr %d\n", (int)p);
        if (CsmFatalCode(code)) ThisCsm->State = CSM_NEED_RESET;
        CsmDrainFifo(ThisCsm, CsmFifoBytesOf(code, ThisCsm->InboundMsg[2]));
        CSMAckInboundMsg(ThisCsm);
        return FALSE;
    }
    CSM_INBOUND_HANDLER handler = CsmInboundHandler(code);
    // A code with no handler is acknowledged without any other effect.
    if (handler != NULL) handler(ThisCsm, &ThisCsm->Pumps[p]);
    // The message is acknowledged after its handler has read the FIFO and the message words.
    CSMAckInboundMsg(ThisCsm);
    return TRUE;
}

// ---- per-pump step ----

static const PUMP_STATE_HANDLER PumpStateHandlers[PUMP_GET_STATISTICS + 1] = {
    Pump_NeedResetState, Pump_SleepState,    Pump_InitState,   Pump_IdleState,         Pump_DialAnswerState,
    Pump_DialAnswerState, Pump_OnLineState, Pump_HangupState, Pump_GetStatisticsState,
};

// The rest of PumpStateMachine: the pump's state handler and what it has to send.
BOOLEAN PumpSendStep(Csm* ThisCsm, Pump* p)
{
    USHORT pump = (USHORT)p->PumpNumber;
    // The state is checked before it indexes the handler table, whose order must follow the pump
    // states, with dial and answer sharing one handler.
    if (p->PumpState > PUMP_GET_STATISTICS) {
        RSS_LOG("@@@@Unkown state= %d\n", (int)p->PumpState);
        RSS_LOG("@@@@Group%d, Socket%d, Csm%d, Pump%d\n", (int)ThisCsm->Group, (int)CsmSocketIndex(ThisCsm),
                (int)ThisCsm->Index, (int)pump);
        return TRUE;
    }
    PUCHAR data = NULL;
    ULONG length = 0;
    // The handler returns FALSE when there is nothing to send, and otherwise may point data at a
    // block.
    if (!PumpStateHandlers[p->PumpState](p, &data, &length)) return TRUE;
    if (length > FIFO_DATA_BLOCK_SIZE) length = FIFO_DATA_BLOCK_SIZE;
    p->StepsWithoutSending = 0;
    if (data != NULL) CsmWriteFifoData(ThisCsm, data, length);
    // A command message is built from CmdChan: word 2 carries index << 8 plus the low byte of the
    // count, word 1 the class ORed with the type, word 0 the function code.
    if (p->OutboundCode == CSM_MSG_WORD3(MSG_CMDDAT, 0)) {
        CMD_CHAN* c = &p->CmdChan;
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_CMDDAT, pump), (USHORT)(c->OutCmdIndex << 8 | (c->OutCount & 0xFF)),
                           (USHORT)(c->OutCmdClass | c->OutCmdType), c->OutFcnCode);
        c->OutCount = 0;
        p->CmdAccepted = 0;
        c->OutCmdClass = 0;
    } else {
        // Any other code goes out with the pump number ORed in and DataReqWord2. The request that
        // DataReqWord2 came from counts as answered.
        CSMSendOutboundMsg(ThisCsm, (USHORT)(p->OutboundCode | pump), (USHORT)p->DataReqWord2, 0, 0);
        p->PumpReadyForReceiveData = 0;
    }
    return TRUE;
}

// ---- network-mode host events ----

static ULONG CsmLineIsE1(Link* ThisLink)
{
    Adapter* a = ThisLink->ThisAdapter;
    // 0 (not E1) when the group is out of range or the stack has no control call.
    if (ThisLink->GroupID >= MAX_GROUPS || a->SgnlProtocolOps[ThisLink->GroupID].Control == NULL) return 0;
    return a->SgnlProtocolOps[ThisLink->GroupID].Control(CTL_KIND_GET, CTL_IS_E1, a->ThisSgnlStack[ThisLink->GroupID], 0);
}

// One network-mode event: its message, then the event or state that follows.
static void csm_NtwrkEvent(Csm* ThisCsm, Pump* ThisPump)
{
    // Each call sends one message and sets the next event. EnterNtwrk leads to SetASync, then
    // EnableCRC, then none; EnableTimeSlot leads to ChannelConnected; ChannelDisconnected leads to
    // DisableTimeSlot.
    USHORT pump = (USHORT)ThisPump->PumpNumber;
    Link* l = ThisPump->ThisLink;
    switch (ThisPump->PumpEvent) {
    case Host_Ev_EnterNtwrkMdmMode:
        RSS_TRACE("Host_Ev_EnterNtwrkMdmMode\n");
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_NTWKENA, pump), 0, 0, 0);
        ThisPump->NetworkMode = 1;
        ThisPump->PumpEvent = Host_Ev_SetASync;
        break;
    case Host_Ev_EnterNormalMdmMode:
        RSS_TRACE("Host_Ev_EnterNormalMdmMode\n");
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_NTWKDIS, pump), 0, 0, 0);
        ThisPump->NetworkMode = 0;
        ThisPump->PumpEvent = Pump_Ev_None;
        break;
    case Host_Ev_ChannelDisconnected:
        RSS_TRACE("Host_Ev_ChannelDisconnected\n");
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_LINEERR, pump), 0, 0, 0);
        ThisPump->PumpEvent = Host_Ev_DisableTimeSlot;
        ThisPump->PumpState = PUMP_IDLE;
        break;
    case Host_Ev_ChannelConnected:
        RSS_TRACE("Host_Ev_ChannelConnected\n");
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_LINECON, pump), 0, 0, 0);
        ThisPump->PumpEvent = Pump_Ev_None;
        if (l != NULL) Bt847xAssignTimeslot(l, TIMESLOT_KIND_PUMP, 1);
        break;
    case Host_Ev_IncomingCall:
        RSS_TRACE("Host_Ev_IncomingCall\n");
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_RINGIND, pump), 0, 0, 0);
        ThisPump->PumpEvent = Pump_Ev_None;
        break;
    case Host_Ev_EnableTimeSlot:
        RSS_TRACE("Host_Ev_EnableTimeSlot\n");
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_SETTSA, pump), (USHORT)ThisPump->TimeSlot, 1, 0);
        ThisPump->PumpEvent = Host_Ev_ChannelConnected;
        break;
    case Host_Ev_DisableTimeSlot:
        RSS_TRACE("Host_Ev_DisableTimeSlot\n");
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_SETTSA, pump), (USHORT)ThisPump->TimeSlot, 0, 0);
        ThisPump->PumpEvent = Pump_Ev_None;
        ThisPump->PumpState = PUMP_IDLE;
        break;
    case Host_Ev_SetSync:
        // Raised by nothing today: synchronous framing, then CRC as after asynchronous.
        RSS_TRACE("Host_Ev_SetSync\n");
        // Word 0 carries the line's E1 flag, or 0 when the pump has no Link.
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_SETSYNC, pump), 0, 0, (USHORT)(l ? CsmLineIsE1(l) : 0));
        ThisPump->SyncMode = 1;
        ThisPump->PumpEvent = Host_Ev_EnableCRC;
        break;
    case Host_Ev_SetASync:
        RSS_TRACE("Host_Ev_SetASync\n");
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_SETASYN, pump), 0, 0, (USHORT)(l ? CsmLineIsE1(l) : 0));
        ThisPump->SyncMode = 0;
        ThisPump->PumpEvent = Host_Ev_EnableCRC;
        break;
    case Host_Ev_EnableCRC:
        RSS_TRACE("Host_Ev_EnableCRC\n");
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_CRCENA, pump), 0, 0, 0);
        ThisPump->PumpEvent = Pump_Ev_None;
        break;
    }
}

BOOLEAN csm_NtwrkModeHdlr(Csm* ThisCsm, ULONG PumpIndex, UCHAR CountFlag)
{
    // A pump number this processor does not have is ignored.
    if (!CsmPumpValid(ThisCsm, PumpIndex)) return TRUE;
    Pump* p = &ThisCsm->Pumps[PumpIndex];
    Link* l = p->ThisLink;
    if (l != NULL) {
        NTWRK_RxBackGround(l);
        NTWRK_TxBackGround(l);
    }
    // While no data request is marked outstanding, one for a full block is sent, and that step
    // sends nothing else.
    if (!p->DataRequested) {
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_DATAREQ, p->PumpNumber), FIFO_DATA_BLOCK_SIZE, 0x0A, 0);
        p->DataRequested = 1;
        return TRUE;
    }
    if (p->PumpState == PUMP_OUT_OF_SERVICE) return FALSE;
    if (CountFlag) p->StepsWithoutSending++;
    // This range test relies on the host events from Host_Ev_EnterNtwrkMdmMode to
    // Host_Ev_EnableCRC being numbered in sequence.
    if (p->PumpEvent >= Host_Ev_EnterNtwrkMdmMode && p->PumpEvent <= Host_Ev_EnableCRC) {
        csm_NtwrkEvent(ThisCsm, p);
        return TRUE;
    }
    if (p->DteSignalsChanged) {
        // Only the low two DTE signal bits are reported.
        CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_DTERPT, p->PumpNumber), (USHORT)(p->DteSignals & 3), 0, 0);
        p->DteSignalsChanged = 0;
        return TRUE;
    }
    if (l == NULL || l->ThisAsyncPort == NULL) return TRUE;
    // CTS is dropped on every step and raised again only when the pump can take data from the
    // port.
    ser_DropCts(l->ThisAsyncPort);
    if (p->OnLineData == 0) {
        // Off line, the port waits until the FIFO status reads 0 and the processor has asked for
        // data.
        if (CsmReadReg(ThisCsm, CSM_REG_FIFO_STATUS) != 0 || p->PumpReadyForReceiveData == 0) return TRUE;
    } else if (NTWRK_TxBlocked(l) || (p->ModemStatus & MODEM_STATUS_CTS) == 0) {
        return TRUE;
    }
    ser_RaiseCts(l->ThisAsyncPort);
    WriteIrpWorker(l->ThisAsyncPort);
    return TRUE;
}

// A modem data block into the port's receive ring, with flow control. Without a port
// the block is read and dropped, so the FIFO stays in step with the messages.
void NTWRK_FifoDatHdlr(Csm* ThisCsm, Pump* ThisPump)
{
    UCHAR buffer[FIFO_DATA_BLOCK_SIZE + 1];
    Link* l = ThisPump->ThisLink;
    ThisPump->FifoCount = ThisCsm->InboundMsg[2];
    // The block is read before the port is checked, so the FIFO stays in step even when the data
    // is dropped.
    TransferReceiveDataToRxBuffer(ThisCsm, ThisPump, buffer);
    if (l == NULL || l->ThisAsyncPort == NULL) return;
    RSS_TRACE("ser:NTWRK_FifoDatHdlr %d bytes \n", (int)ThisPump->FifoCount);
    // FifoCount has been capped by the transfer, so at most FIFO_DATA_BLOCK_SIZE bytes reach the
    // port.
    ser_ReceiveModemData(l->ThisAsyncPort, ThisPump, buffer, ThisPump->FifoCount);
}
