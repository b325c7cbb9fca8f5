// The pump record operations the socket service needs and the pump accessors of call
// control. The state machine is in MDM_PUMP.cpp, the serial-port side in
// driver/Wmp_nt40/ser_*.cpp. Runs under AdapterSpinLock.
#include "driver/Common/MDM_PUMP_ext.h"

#include <cstring>

#include "driver/Common/MDM_CSM.h"
#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/RSS_SGNL.h"
#include "driver/Common/RSS_init.h"
#include "driver/Common/RSS_link.h"
#include "driver/Common/RSS_shell.h"

// ---- record operations ----

BOOLEAN BuildPumpGraph(Pump* ThisPump, Csm* ThisCsm, ULONG PumpNumber, ULONG TimeslotBase)
{
    std::memset(ThisPump, 0, sizeof *ThisPump);
    ThisPump->ThisCsm = ThisCsm;
    ThisPump->PumpNumber = PumpNumber;
    ThisPump->PumpDataTS = TimeslotBase + 1;
    ThisPump->DataReqWord1 = 0x3FFF;
    ThisPump->PumpState = PUMP_OUT_OF_SERVICE;
    ThisPump->PumpEvent = Pump_Ev_None;
    RSS_TRACE("@@@@BuildPumpGraph, Pump#%d, PumpDataTS#%d \n", (int)PumpNumber, (int)ThisPump->PumpDataTS);
    return TRUE;
}

// The modem an open port sees goes with its processor: every signal it showed drops, as
// when a modem is switched off, and the port's application is told of each change (the
// carrier's loss under a call first of all). The deltas it does not take stay in the
// pump's image, which the port leaves with the pump.
static void PumpSignalsDropped(Pump* ThisPump, Link* ThisLink)
{
    const UCHAR up = (UCHAR)(ThisPump->ModemStatusRegister & 0xF0);
    if (up == 0 || ThisLink->CurrentOwner != OWNER_VOVIZ4EZ || ThisLink->ThisAsyncPort == NULL) return;
    ThisPump->ModemStatus = 0;
    // Deltas of earlier changes leave the image first: the port raises these as new ones.
    ThisPump->ModemStatusRegister = 0;
    ser_HandleModemUpdate(ThisLink->ThisAsyncPort);
    ThisPump->ModemStatusRegister = (UCHAR)(up >> 4);
    ThisPump->ModemStatusRegister &= (UCHAR)(ser_HandleModemUpdate(ThisLink->ThisAsyncPort) | 0xF0);
}

BOOLEAN PumpHoldsCall(const Pump* ThisPump)
{
    return ThisPump->PumpState == PUMP_ANSWER || ThisPump->PumpState == PUMP_DIAL || ThisPump->PumpState == PUMP_ON_LINE;
}

// A pump taken from its call by a processor reset or reload, or by the management
// service taking the pump or its processor out of service. While pump and Link still
// point at each other the call is reported cleared to call control (the pump is out of
// service meanwhile, so the clearing leaves it alone); then both sides are unbound, so
// a Link never keeps a pump that goes on to serve another call. The modem that ends
// with its processor cannot say NO CARRIER itself: an open serial port whose call or
// dial it held says it for it, and takes a new pump, as after an adapter reset, once
// one is free.
void PumpDropCall(Pump* ThisPump)
{
    Link* l = ThisPump->ThisLink;
    if (l == NULL) return;
    if (l->ThisPump == ThisPump) {
        RSS_LOG("@@@@Pump%d of Csm%d taken from its call\n", (int)ThisPump->PumpNumber, (int)ThisPump->ThisCsm->Index);
        const BOOLEAN held = PumpHoldsCall(ThisPump);
        ThisPump->PumpState = PUMP_OUT_OF_SERVICE;
        PumpSignalsDropped(ThisPump, l);
        if (held && l->ThisAsyncPort != NULL && l->CurrentOwner == OWNER_VOVIZ4EZ) ser_ResetEndsCall(l->ThisAsyncPort);
        PumpDisconnectHdlr(l);
        if (l->ThisPump == ThisPump) l->ThisPump = NULL;
        ThisPump->ThisLink = NULL;
        if (l->ThisPump == NULL && l->ThisAsyncPort != NULL && l->CurrentOwner == OWNER_VOVIZ4EZ)
            ser_LinkReset(l->ThisAsyncPort);
    }
    ThisPump->ThisLink = NULL;
}

// Its modem channel still runs and may still hold the call on the call's time slot,
// where the Link's next call may come: a pump that served a Link resets the channel on
// its next poll (MDM_CSM.h, PumpPollAt), quietly (the answer of a channel reset says
// nothing to the port that left). A processor taken out of service is stopped whole
// instead (RSS_DVSP.cpp).
void PumpWithdraw(Pump* ThisPump)
{
    const BOOLEAN served = ThisPump->ThisLink != NULL;
    PumpDropCall(ThisPump);
    ThisPump->PumpState = PUMP_OUT_OF_SERVICE;
    ThisPump->PumpEvent = Pump_Ev_None;
    if (served || ThisPump->Withdrawn == PUMP_WITHDRAWN_RESET_DUE)
        ThisPump->Withdrawn = PUMP_WITHDRAWN_RESET_DUE;
    else
        ThisPump->Withdrawn = PUMP_WITHDRAWN;
}

BOOLEAN PumpInitialize(Pump* ThisPump)
{
    RSS_TRACE("@@@@PumpInitialize, Pump#%d \n", (int)ThisPump->PumpNumber);
    PumpDropCall(ThisPump);
    ThisPump->ResetAttempts = 0;
    ThisPump->FifoCount = 0;
    ThisPump->DataReqWord2 = 0;
    ThisPump->DataRequested = 0;
    ThisPump->PumpReadyForReceiveData = 0;
    ThisPump->CmdRequested = 0;
    ThisPump->CmdAccepted = 0;
    ThisPump->TimeSlot = 0;
    ThisPump->OutgoingCall = 0;
    ThisPump->StepsWithoutSending = 0;
    ThisPump->GoodCalls = 0;
    ThisPump->FailedCalls = 0;
    std::memset(&ThisPump->CmdChan, 0, sizeof ThisPump->CmdChan);
    ThisPump->NetworkMode = 0;
    ThisPump->DteSignalsChanged = 0;
    ThisPump->ChannelProtocol = 0;
    ThisPump->DataRefusals = 0;
    ThisPump->CmdRefusals = 0;
    ThisPump->PumpFaxConnection = 0;
    ThisPump->DataReqWord1 = 0x3FFF;
    ThisPump->SyncMode = 1;
    ThisPump->OnLineData = 1;
    ThisPump->DteSignals = DTE_SIGNAL_DTR | DTE_SIGNAL_RTS;
    ThisPump->Withdrawn = PUMP_WITHDRAWN_NO;
    ThisPump->PumpState = PUMP_NEED_RESET;
    ThisPump->PumpEvent = Host_Ev_Reset_Requested;
    return TRUE;
}

// Small accessors call control uses (declared in RSS_CallCtl_ext.h).
void PumpSetPendingEvent(Pump* ThisPump, ULONG Event)
{
    if (ThisPump != NULL) ThisPump->PumpEvent = Event;
}

void PumpSetBChannelTimeslot(Pump* ThisPump, ULONG Timeslot)
{
    if (ThisPump != NULL) ThisPump->TimeSlot = Timeslot;
}

BOOLEAN PumpIsFaxConnection(Pump* ThisPump) { return ThisPump != NULL && ThisPump->PumpFaxConnection != 0; }

// ---- serial-port side: driver/Wmp_nt40/ser_shel.cpp and ser_io.cpp ----
