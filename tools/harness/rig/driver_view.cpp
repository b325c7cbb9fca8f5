/*
 * Takes a snapshot of a running driver adapter into plain view structs: its lines with their
 * layers, links and call counters, and its modem processors with their pumps. Each public view_*
 * first resolves the NDIS adapter to the driver's record through driver_of. It answers its empty
 * default when that gives nothing. Otherwise it holds the adapter's spin lock through Locked while
 * the anonymous helpers copy fields out. Every count read from the driver is clamped to its array
 * bound before indexing. A view is a copy and does not follow the driver after it returns.
 */
#include "tools/harness/rig/driver_view.h"

#include <algorithm>

#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/MDM_PUMP.h"
#include "driver/Common/RSS_PKTH.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "driver/signalling/Sgnl.h"
#include "driver/signalling/WorkCount.h"
#include "driver/signalling/isdn/IsdnStack.h"
#include "platform/ndis/ndis_host.h"

namespace rig {

namespace {

const Adapter* driver_of(const plat::ndis::Adapter* na)
{
    // Only an adapter that is initialised, not halted and has a driver context is read; every
    // other case gives nullptr.
    if (na == nullptr || !na->initialised || na->halted || na->context == nullptr) return nullptr;
    return static_cast<const Adapter*>(na->context);
}

// The adapter's spin lock, as the driver's own contexts take it. Only the lock's own
// record changes; the driver's records are read. Inside an upcall the driver makes with
// the lock held (a status indication) the view reads under that hold.
class Locked {
public:
    // The lock is taken only when its Held flag is clear. The const_cast is needed because
    // acquiring writes the lock record of a const Adapter.
    explicit Locked(const Adapter* a)
        : lock_(const_cast<NDIS_SPIN_LOCK*>(&a->AdapterSpinLock)), taken_(lock_->SpinLock.Held == 0)
    {
        if (taken_) NdisAcquireSpinLock(lock_);
    }
    ~Locked()
    {
        // Only a hold this object took is released, so a hold the driver already had stays held
        // after the view.
        if (taken_) NdisReleaseSpinLock(lock_);
    }
    // Copies are deleted so that one acquisition cannot be released twice.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    NDIS_SPIN_LOCK* lock_;
    bool taken_;
};

// IncomingInd becomes offered and ConnectInd becomes connected; other CALL_STATS fields are not
// carried.
DriverCallCounts counts_of(const CALL_STATS& s)
{
    DriverCallCounts c;
    c.dial_requests = s.DialRequests;
    c.answer_requests = s.AnswerRequests;
    c.offered = s.IncomingInd;
    c.connected = s.ConnectInd;
    return c;
}

// Both VOVIZ4EZ owner values map to AsyncPort, and any unlisted owner value maps to Other.
LinkOwner owner_of(ULONG owner)
{
    switch (owner) {
    case OWNER_NONE: return LinkOwner::None;
    case OWNER_TELEPHONY_SUBSYSTEM: return LinkOwner::Telephony;
    case OWNER_VOVIZ4EZ:
    case OWNER_VOVIZ4EZ_ALT: return LinkOwner::AsyncPort;
    case OWNER_DRIVER: return LinkOwner::Driver;
    case OWNER_SIGNALLING_STACK: return LinkOwner::Stack;
    default: return LinkOwner::Other;
    }
}

const char* pump_state_name(ULONG state)
{
    switch (state) {
    case PUMP_NEED_RESET: return "PUMP_NEED_RESET";
    case PUMP_SLEEP: return "PUMP_SLEEP";
    case PUMP_INIT: return "PUMP_INIT";
    case PUMP_IDLE: return "PUMP_IDLE";
    case PUMP_ANSWER: return "PUMP_ANSWER";
    case PUMP_DIAL: return "PUMP_DIAL";
    case PUMP_ON_LINE: return "PUMP_ON_LINE";
    case PUMP_HANGUP: return "PUMP_HANGUP";
    case PUMP_GET_STATISTICS: return "PUMP_GET_STATISTICS";
    case PUMP_OUT_OF_SERVICE: return "PUMP_OUT_OF_SERVICE";
    // A state value outside the list is named "PUMP_UNKNOWN".
    default: return "PUMP_UNKNOWN";
    }
}

// Read under the adapter's lock; each reads what view_line shows of it.
bool has_line(const Adapter* a, unsigned n) { return n < a->NumberOfLines && n < MAX_LINES; }
// Group arrays are indexed by the line's own number, so a line at or beyond NumberOfGroups has no
// group data.
bool has_group(const Adapter* a, unsigned n) { return n < a->NumberOfGroups && n < MAX_GROUPS; }
// Protocols 1 to 5 count as ISDN. The index is not bounds-checked, so callers call it only after
// has_line.
bool isdn_line(const Adapter* a, unsigned n) { return a->SignallingProtocol[n] >= 1 && a->SignallingProtocol[n] <= 5; }
// A LinksPerGroup above MAX_LINKS_PER_GROUP reads only the bound, which keeps NdisWanInfo[n][i] in
// range.
ULONG links_of(const Adapter* a, unsigned n) { return std::min<ULONG>(a->LinksPerGroup[n], MAX_LINKS_PER_GROUP); }

LineLayers layers_of(const Adapter* a, unsigned n)
{
    LineLayers v;
    if (!has_line(a, n)) return v;
    v.layer1_up = a->Framer[n].bL1Up != 0;
    // line_up holds only for exactly 1, not for any nonzero value.
    v.line_up = a->LineUp[n] == 1;
    if (!has_group(a, n)) return v;
    const SGNL_CONTROL control = a->SgnlProtocolOps[n].Control;
    PVOID stack = a->ThisSgnlStack[n];
    // Layer 2 is asked only of an ISDN line with both a control entry and a stack; otherwise
    // layer2 and stack_settled keep their defaults.
    if (isdn_line(a, n) && control != NULL && stack != NULL) {
        const ULONG state = control(CTL_KIND_GET, CTL_L2_STATE, stack, 0);
        // Any state other than established or released maps to None.
        v.layer2 = state == L2_ESTABLISHED ? LineView::Layer2::Established
                   : state == L2_RELEASED  ? LineView::Layer2::Released
                                           : LineView::Layer2::None;
        // The opaque stack pointer is read as an ISDN_STACK only because isdn_line held above.
        v.stack_settled = static_cast<const ISDN_STACK*>(stack)->LinkState == ISDN_LINK_UP;
    }
    return v;
}

// Link i of a line that has a group and that Link.
LinkView link_of(const Adapter* a, unsigned n, ULONG i)
{
    // Precondition: has_line and has_group hold for n, and i < links_of(a, n).
    const SGNL_CONTROL control = a->SgnlProtocolOps[n].Control;
    const Link& l = a->NdisWanInfo[n][i];
    LinkView k;
    k.index = i;
    k.owner = owner_of(l.CurrentOwner);
    k.bound = l.ThisBChannel != NULL;
    // A link counts as active only when bound; loopback is read from the channel state alone.
    k.active = k.bound && l.ChannelState == CHANNEL_STATE_ACTIVE;
    k.loopback = l.ChannelState == CHANNEL_STATE_LOOPBACK;
    k.async_port = l.ThisAsyncPort != NULL;
    k.d_channel = l.IsDChannelLink == 1;
    k.outgoing = l.OutgoingCall != 0;
    k.transfer_terminated = l.TransferTerminated != 0;
    k.pump = l.ThisPump != NULL;
    k.offered = l.LinkCallStats.IncomingInd;
    // The channel is asked only for a bound link. A CONTROL_UNKNOWN answer leaves call_channel at
    // its default.
    if (k.bound && control != NULL) {
        const ULONG channel = control(CTL_KIND_CALL, CTL_CALL_CHANNEL, l.ThisBChannel, 0);
        if (channel != CONTROL_UNKNOWN) k.call_channel = int(channel);
    }
    return k;
}

LineView line_of(const Adapter* a, unsigned n)
{
    LineView v;
    v.line = n;
    if (!has_line(a, n)) return v;
    v.signalling_protocol = a->SignallingProtocol[n];
    v.isdn = isdn_line(a, n);
    const LineLayers layers = layers_of(a, n);
    v.layer1_up = layers.layer1_up;
    v.line_up = layers.line_up;
    // A line without a group keeps its signalling, layer 1 and line_up, but its calls, layer 2 and
    // links stay empty.
    if (!has_group(a, n)) return v;
    v.calls = counts_of(a->GroupCallStats[n]);
    v.layer2 = layers.layer2;
    v.stack_settled = layers.stack_settled;
    const ULONG links = links_of(a, n);
    v.links.reserve(links);
    for (ULONG i = 0; i < links; i++) v.links.push_back(link_of(a, n, i));
    return v;
}

// The line and index of a Link of the adapter; false for anything else.
bool place_of(const Adapter* a, const Link* l, int& line, int& index)
{
    const Link* first = &a->NdisWanInfo[0][0];
    // A pointer outside the adapter's Link table gives false and leaves line and index untouched.
    if (l == NULL || l < first || l >= first + MAX_GROUPS * MAX_LINKS_PER_GROUP) return false;
    const ptrdiff_t at = l - first;
    line = int(at / MAX_LINKS_PER_GROUP);
    index = int(at % MAX_LINKS_PER_GROUP);
    return true;
}

// The processors and pumps the view lists: of sockets and processors the adapter counts.
ULONG sockets_of(const Adapter* a) { return std::min<ULONG>(a->SocketCount, MAX_SOCKETS); }
ULONG processors_of(const DimmSocket& socket) { return std::min<ULONG>(socket.ProcessorCount, MAX_CSMS_PER_SOCKET); }
ULONG pumps_of(const Csm& csm) { return std::min<ULONG>(csm.PumpCount, CSM_MAX_PUMPS); }
bool running(const Csm& csm) { return csm.State == CSM_RUNNING; }
// A pump is free only when it sleeps and no link holds it.
bool free_pump(const Pump& pump) { return pump.PumpState == PUMP_SLEEP && pump.ThisLink == NULL; }

PumpView pump_view(const Adapter* a, const Pump& pump)
{
    PumpView pv;
    pv.number = pump.PumpNumber;
    pv.state = pump_state_name(pump.PumpState);
    pv.free = free_pump(pump);
    // A pump with no link keeps line and link at their defaults, so pump_on never matches it with
    // a real line.
    place_of(a, pump.ThisLink, pv.line, pv.link);
    // The statistics length is clamped to the text buffer, so a bad length cannot read past it.
    const ULONG length = std::min<ULONG>(pump.StatisticsLength, PUMP_STATISTICS_TEXT_SIZE);
    pv.statistics.assign(reinterpret_cast<const char*>(pump.StatisticsText), length);
    pv.good_calls = pump.GoodCalls;
    pv.failed_calls = pump.FailedCalls;
    return pv;
}

}  // namespace

const char* link_owner_name(LinkOwner owner)
{
    switch (owner) {
    case LinkOwner::None: return "none";
    case LinkOwner::Telephony: return "TAPI";
    case LinkOwner::AsyncPort: return "COM port";
    case LinkOwner::Driver: return "driver";
    case LinkOwner::Stack: return "signalling stack";
    case LinkOwner::Other: return "other";
    }
    // Reached only for a value outside the enum.
    return "other";
}

size_t LineView::links_bound() const
{
    // D-channel links are left out, so the count is of bound bearer links.
    return size_t(std::count_if(links.begin(), links.end(), [](const LinkView& l) { return l.bound && !l.d_channel; }));
}

const LinkView* LineView::link_on_channel(unsigned channel) const
{
    // Unbound links never match, and the first bound link on that channel wins.
    for (const LinkView& l : links)
        if (l.bound && l.call_channel == int(channel)) return &l;
    return nullptr;
}

size_t DriverView::links_owned_by(LinkOwner owner) const
{
    size_t n = 0;
    // Every link is counted whether bound or not.
    for (const LineView& l : lines)
        n += size_t(std::count_if(l.links.begin(), l.links.end(), [&](const LinkView& k) { return k.owner == owner; }));
    return n;
}

const PumpView* DriverView::pump_on(unsigned line, unsigned link, const ProcessorView** processor) const
{
    for (const ProcessorView& p : processors)
        for (const PumpView& pump : p.pumps)
            if (pump.line == int(line) && pump.link == int(link)) {
                // The processor out-parameter is optional; nullptr skips it.
                if (processor != nullptr) *processor = &p;
                return &pump;
            }
    return nullptr;
}

unsigned DriverView::processors_running() const
{
    return unsigned(std::count_if(processors.begin(), processors.end(), [](const ProcessorView& p) { return p.running; }));
}

bool DriverView::processors_booting() const
{
    return std::any_of(processors.begin(), processors.end(), [](const ProcessorView& p) { return p.booting; });
}

DriverView view_driver(const plat::ndis::Adapter* na)
{
    DriverView v;
    const Adapter* a = driver_of(na);
    if (a == nullptr) return v;
    Locked locked(a);
    v.present = true;
    v.brought_up = a->BringUpCompleted == 1;
    v.failed = a->AdapterFailed != 0;
    // A failed adapter never shows its data interface up, whatever DataInterfaceUp says.
    v.data_interface_up = a->DataInterfaceUp != 0 && !v.failed;
    v.open_lines = a->OpenLineCount;
    for (ULONG n = 0; n < a->NumberOfLines && n < MAX_LINES; n++) v.lines.push_back(line_of(a, n));
    // Call totals are summed over groups, bounded by MAX_GROUPS, not over lines.
    for (ULONG g = 0; g < a->NumberOfGroups && g < MAX_GROUPS; g++) v.calls.add(counts_of(a->GroupCallStats[g]));
    for (ULONG s = 0; s < sockets_of(a); s++) {
        const DimmSocket& socket = a->Socket[s];
        for (ULONG c = 0; c < processors_of(socket); c++) {
            const Csm& csm = socket.Csms[c];
            ProcessorView p;
            p.socket = s;
            p.processor = c;
            // A processor's line is its socket's Group.
            p.line = socket.Group;
            p.state = CsmStateName(csm.State);
            p.running = running(csm);
            // Booting means the socket is present and the processor is neither running nor dead.
            p.booting = socket.Present == 1 && csm.State != CSM_RUNNING && csm.State != CSM_DEAD;
            // pump_count reports the raw PumpCount, while the pumps list is clamped to
            // CSM_MAX_PUMPS.
            p.pump_count = csm.PumpCount;
            for (ULONG k = 0; k < pumps_of(csm); k++) p.pumps.push_back(pump_view(a, csm.Pumps[k]));
            v.processors.push_back(std::move(p));
        }
    }
    return v;
}

DriverWork view_work(const plat::ndis::Adapter* na)
{
    DriverWork w;
    const Adapter* a = driver_of(na);
    if (a == nullptr) return w;
#ifdef VORNET_WORK_COUNTS
    Locked locked(a);
    w.kept = true;
    w.timer_starts_and_runs = WorkCounts.TimerStartsAndRuns;
    w.ring_entries_examined = WorkCounts.RingEntries;
    w.isdn_event_slots = WorkCounts.IsdnEventSlots;
#endif
    return w;
}

LineView view_line(const plat::ndis::Adapter* na, unsigned n)
{
    const Adapter* a = driver_of(na);
    if (a == nullptr) return LineView{};
    Locked locked(a);
    return line_of(a, n);
}

LineLayers view_line_layers(const plat::ndis::Adapter* na, unsigned n)
{
    const Adapter* a = driver_of(na);
    if (a == nullptr) return LineLayers{};
    Locked locked(a);
    return layers_of(a, n);
}

std::optional<LinkView> view_link(const plat::ndis::Adapter* na, unsigned n, unsigned i)
{
    const Adapter* a = driver_of(na);
    if (a == nullptr) return std::nullopt;
    Locked locked(a);
    // The range checks run under the lock, against the same counts link_of will index by.
    if (!has_line(a, n) || !has_group(a, n) || i >= links_of(a, n)) return std::nullopt;
    return link_of(a, n, i);
}

LinePumps view_line_pumps(const plat::ndis::Adapter* na, unsigned n)
{
    LinePumps r;
    const Adapter* a = driver_of(na);
    if (a == nullptr) return r;
    Locked locked(a);
    for (ULONG s = 0; s < sockets_of(a); s++) {
        const DimmSocket& socket = a->Socket[s];
        if (socket.Group != n) continue;
        for (ULONG c = 0; c < processors_of(socket); c++) {
            const Csm& csm = socket.Csms[c];
            // pumps counts every processor on the line's sockets, running only those of running
            // processors, and free only the free pumps among them. Two processors of 4 pumps, one
            // running with 3 free, give 8, 4 and 3.
            r.pumps += csm.PumpCount;
            if (!running(csm)) continue;
            r.running += csm.PumpCount;
            for (ULONG k = 0; k < pumps_of(csm); k++) r.free += free_pump(csm.Pumps[k]);
        }
    }
    return r;
}

std::optional<PumpPlace> view_pump(const plat::ndis::Adapter* na, unsigned socket, unsigned processor, unsigned number)
{
    const Adapter* a = driver_of(na);
    if (a == nullptr) return std::nullopt;
    Locked locked(a);
    if (socket >= sockets_of(a) || processor >= processors_of(a->Socket[socket])) return std::nullopt;
    const Csm& csm = a->Socket[socket].Csms[processor];
    // The pump is found by its PumpNumber, not by its position in Pumps.
    for (ULONG k = 0; k < pumps_of(csm); k++)
        if (csm.Pumps[k].PumpNumber == number) return PumpPlace{pump_view(a, csm.Pumps[k]), running(csm)};
    return std::nullopt;
}

}  // namespace rig
