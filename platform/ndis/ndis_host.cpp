/*
 * Hosts an NDIS WAN miniport driver and drives it the way NDIS and NDISWAN would. NdisState loads
 * the driver, then keeps each adapter from initialisation through halt. Requests, sends, interrupt
 * service and the deferred handler each reach the miniport through its registered characteristics,
 * at the IRQL each needs. Indications coming back are recorded on the Adapter and passed to the
 * owner's hooks. Test hooks can refuse, hold, swallow or fault sends, sets, receives and calls.
 * Held sends and the link map are keyed by adapter and link, and halt clears both before the
 * miniport's halt handler runs.
 */
#include "platform/ndis/ndis_host.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/host/host.h"
#include "platform/ndis/ndis_device.h"
#include "platform/ndis/ndistapi.h"

// Called when an ISR on the second processor is given up after SecondProcessorSpins, so the locks
// taken for it are released.
void plat_ndis_give_up_second_processor_locks();  // platform/ndis/ndis.cpp

int plat_ndis_open_configs();
int plat_ndis_open_files();
void plat_ndis_reset_counters();

namespace plat::ndis {

// Each byte becomes one UTF-16 unit of the same value, with no multi-byte decoding: "ab" becomes
// u"ab".
std::u16string widen(const std::string& s)
{
    std::u16string w;
    for (unsigned char c : s) w.push_back(c);
    return w;
}

// Length is in bytes, so Length 6 yields 3 characters, each cut to its low 8 bits. A null Buffer
// gives an empty string.
std::string narrow(const UNICODE_STRING& s)
{
    std::string n;
    if (s.Buffer == nullptr) return n;
    for (USHORT i = 0; i < s.Length / 2; ++i) n.push_back(static_cast<char>(s.Buffer[i] & 0xFF));
    return n;
}

NdisState::NdisState(Host& host) : host_(host)
{
    plat_ndis_reset_counters();
    // The default write-back runs before NDISWAN or TAPI see the indication. It edits the
    // miniport's buffer in place.
    on_status = [this](Adapter&, NDIS_STATUS status, void* buffer, UINT size) {
        if (status == NDIS_STATUS_WAN_LINE_UP && size >= sizeof(NDIS_MAC_LINE_UP)) {
            auto* up = static_cast<NDIS_MAC_LINE_UP*>(buffer);
            // Only a zero context is replaced, so the contexts 0x1000, 0x1001 and so on go out in
            // order of line-up.
            if (up->NdisLinkContext == 0) up->NdisLinkContext = next_link_context++;
        }
        if (status == NDIS_STATUS_TAPI_INDICATION && size >= sizeof(NDIS_TAPI_EVENT)) {
            auto* event = static_cast<NDIS_TAPI_EVENT*>(buffer);
            if (event->ulMsg == LINE_NEWCALL) event->ulParam2 = next_tapi_call_handle++;
        }
    };
}

NdisState::~NdisState() = default;

// The path lives in a member so Buffer stays valid after entry returns. For "vornet" the path is
// 58 units, giving Length 116 bytes.
NTSTATUS NdisState::load_driver(DriverEntryFn entry, const std::string& service)
{
    std::memset(&driver_object_, 0, sizeof driver_object_);
    fill_driver_object(driver_object_);
    registry_path_ = widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service);
    registry_path_string_.Buffer = registry_path_.data();
    registry_path_string_.Length = static_cast<USHORT>(registry_path_.size() * 2);
    registry_path_string_.MaximumLength = registry_path_string_.Length;
    return entry(&driver_object_, &registry_path_string_);
}

// A linear search, because the handle is the Adapter's address. Halted adapters stay in adapters_
// and are still found; only a failed initialise removes one.
Adapter* NdisState::from_handle(NDIS_HANDLE h)
{
    for (auto& a : adapters_)
        if (a.get() == h) return a.get();
    return nullptr;
}

Adapter* NdisState::initialize(unsigned instance, std::vector<NDIS_MEDIUM> media)
{
    if (!registered_) {
        host_.violation("initialising an adapter with no miniport registered");
        return nullptr;
    }
    // The adapter is added, and the config key set, before InitializeHandler runs, so platform
    // calls made during initialisation can resolve the handle and read Parameters.
    auto a = std::make_unique<Adapter>();
    a->instance = instance;
    a->service = "VORNET" + std::to_string(instance);
    Adapter* raw = a.get();
    adapters_.push_back(std::move(a));
    current_config_key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + raw->service + "\\Parameters";
    NDIS_STATUS open_error = 0;
    // An out-of-range sentinel, so a miniport that never writes a selection fails the check below.
    UINT selected = 0xFFFFFFFF;
    NDIS_STATUS s = chars_.InitializeHandler(&open_error, &selected, media.data(), static_cast<UINT>(media.size()),
                                             raw, &current_config_key);
    last_init_status_ = s;
    raw->init_status = s;
    if (s != NDIS_STATUS_SUCCESS) {
        if (!raw->interrupts.empty()) host_.violation("failed initialisation left an interrupt registered");
        if (raw->shutdown_handler != nullptr) host_.violation("failed initialisation left a shutdown handler");
        if (raw->map_registers) host_.violation("failed initialisation left map registers allocated");
        // The adapter was the last one pushed, so pop_back removes it and its handle stops
        // resolving.
        adapters_.pop_back();
        return nullptr;
    }
    // These two violations are reported but do not fail initialisation; the adapter still runs.
    if (selected >= media.size() || media[selected] != NdisMediumWan)
        host_.violation("initialisation selected a medium other than WAN");
    raw->initialised = true;
    if (!create_adapter_device(driver_object_, *raw)) host_.violation("NDIS could not create the adapter's device");
    schedule_hang_check(raw);
    return raw;
}

void NdisState::schedule_hang_check(Adapter* a)
{
    // Each firing clears the event id and re-arms unless the adapter halted, so halt can cancel
    // whichever check is pending. A reset does not stop the cycle.
    a->hang_check_event = host_.sched.after(hang_check_period, [this, a] {
        a->hang_check_event = 0;
        if (!a->initialised || a->halted) return;
        if (check_for_hang(a)) reset(a);
        if (!a->halted) schedule_hang_check(a);
    });
}

bool NdisState::check_for_hang(Adapter* a)
{
    // With no handler, the adapter is never judged hung.
    if (chars_.CheckForHangHandler == nullptr) return false;
    uint8_t old = host_.raise_irql(kDispatchLevel);
    bool hung = chars_.CheckForHangHandler(a->context) != 0;
    host_.lower_irql(old);
    return hung;
}

NDIS_STATUS NdisState::reset(Adapter* a)
{
    BOOLEAN addressing = FALSE;
    uint8_t old = host_.raise_irql(kDispatchLevel);
    // The addressing-reset flag is not used. resets counts every call, whatever the status.
    NDIS_STATUS s = chars_.ResetHandler(&addressing, a->context);
    host_.lower_irql(old);
    ++a->resets;
    return s;
}

void NdisState::halt(Adapter* a)
{
    if (a == nullptr || !a->initialised || a->halted) {
        host_.violation("halting an adapter that is not running");
        return;
    }
    // The hang check is cancelled first, so none fires into a halting adapter.
    if (a->hang_check_event != 0) host_.sched.cancel(a->hang_check_event);
    a->hang_check_event = 0;
    delete_adapter_device(*a);
    // A halt completes what is held, as a miniport completes its pending sends at its halt.
    for (auto it = held_sends_.begin(); it != held_sends_.end();) {
        // The keys are (adapter, link) pairs, so only this adapter's held sends are completed.
        if (it->first.first != a) {
            ++it;
            continue;
        }
        const PNDIS_WAN_PACKET p = it->second;
        // The entry is erased before completion, so a completion hook that sends again on this
        // link finds nothing held.
        it = held_sends_.erase(it);
        complete_held(*a, p, NDIS_STATUS_SUCCESS);
    }
    std::erase_if(link_by_context_, [a](const auto& h) { return h.first.first == a; });
    // halting is set only around HaltHandler, so drop_connected_call ignores the adapter while it
    // halts.
    a->halting = true;
    chars_.HaltHandler(a->context);
    a->halting = false;
    a->halted = true;
    if (!a->interrupts.empty()) host_.violation("halt left an interrupt registered");
    if (a->shutdown_handler != nullptr) host_.violation("halt left a shutdown handler registered");
    if (a->map_registers) host_.violation("halt left map registers allocated");
}

void NdisState::shutdown(Adapter* a)
{
    // A no-op when no shutdown handler is registered, including for a null adapter.
    if (a == nullptr || a->shutdown_handler == nullptr) return;
    uint8_t old = host_.raise_irql(kDispatchLevel);
    a->shutdown_handler(a->shutdown_context);
    host_.lower_irql(old);
}

NDIS_STATUS NdisState::query(Adapter* a, NDIS_OID oid, void* buffer, ULONG length, ULONG* written, ULONG* needed)
{
    uint8_t old = host_.raise_irql(kDispatchLevel);
    // Counts as one driver entry, and register accesses made inside it are counted.
    DriverEntryScope entry(*this);
    NDIS_STATUS s = chars_.QueryInformationHandler(a->context, oid, buffer, length, written, needed);
    host_.lower_irql(old);
    return s;
}

NDIS_STATUS NdisState::set(Adapter* a, NDIS_OID oid, void* buffer, ULONG length, ULONG* read, ULONG* needed)
{
    // A swallowed set leaves read and needed unwritten.
    if (test_swallow_set && test_swallow_set(oid, buffer, length)) return NDIS_STATUS_SUCCESS;
    uint8_t old = host_.raise_irql(kDispatchLevel);
    DriverEntryScope entry(*this);
    NDIS_STATUS s = chars_.SetInformationHandler(a->context, oid, buffer, length, read, needed);
    host_.lower_irql(old);
    return s;
}

NDIS_STATUS NdisState::send(Adapter* a, NDIS_WAN_LINK_HANDLE link, PNDIS_WAN_PACKET packet)
{
    // The refusal is checked first, so a refused send leaves any held send still held.
    if (test_refuse_send && packet != nullptr && test_refuse_send(link, *packet)) return NDIS_STATUS_FAILURE;
    // Example: A is held on link L and answered PENDING; a later send of B on L gives A to the
    // miniport first, then B. Unless the miniport pends A, it is completed with its status.
    if (auto held = held_sends_.find({a, link}); held != held_sends_.end()) {
        // The send held before goes first; its owner was told it is pending.
        const PNDIS_WAN_PACKET p = held->second;
        held_sends_.erase(held);
        if (const NDIS_STATUS s = send_on(a, link, p); s != NDIS_STATUS_PENDING) complete_held(*a, p, s);
    }
    if (test_hold_send && packet != nullptr && test_hold_send(link, *packet)) {
        held_sends_[{a, link}] = packet;
        return NDIS_STATUS_PENDING;
    }
    return send_on(a, link, packet);
}

void NdisState::wan_line_status(Adapter& a, NDIS_STATUS status, const void* buffer, UINT size)
{
    // Runs after the write-back, so the context recorded is the one NDISWAN assigned.
    if (status == NDIS_STATUS_WAN_LINE_UP && size >= sizeof(NDIS_MAC_LINE_UP)) {
        const auto* up = static_cast<const NDIS_MAC_LINE_UP*>(buffer);
        link_by_context_[{&a, up->NdisLinkContext}] = up->NdisLinkHandle;
    }
    if (status != NDIS_STATUS_WAN_LINE_DOWN || size < sizeof(NDIS_MAC_LINE_DOWN)) return;
    auto link = link_by_context_.find({&a, static_cast<const NDIS_MAC_LINE_DOWN*>(buffer)->NdisLinkContext});
    if (link == link_by_context_.end()) return;
    // The held send on a dropped link is completed SUCCESS unsent, and the link's mapping is
    // forgotten.
    if (auto held = held_sends_.find({&a, link->second}); held != held_sends_.end()) {
        const PNDIS_WAN_PACKET p = held->second;
        held_sends_.erase(held);
        complete_held(a, p, NDIS_STATUS_SUCCESS);
    }
    link_by_context_.erase(link);
}

void NdisState::test_drop_connected_call(VTime at, unsigned nth)
{
    // A new request replaces any earlier one. With nth 0 the drop is scheduled now; otherwise
    // tapi_indicated schedules it.
    call_drop_ = std::make_unique<CallDrop>();
    call_drop_->at = at;
    call_drop_->nth = nth;
    if (nth == 0) {
        call_drop_->scheduled = true;
        host_.sched.at(at, [this] { drop_connected_call(); });
    }
}

void NdisState::tapi_indicated(Adapter& a, const void* buffer, UINT size)
{
    if (!call_drop_ || size < sizeof(NDIS_TAPI_EVENT)) return;
    NDIS_TAPI_EVENT e;
    std::memcpy(&e, buffer, sizeof e);
    if (e.ulMsg != LINE_CALLSTATE) return;
    auto& calls = call_drop_->connected;
    // Any call-state message removes the call first, so a call that leaves connected is no longer
    // a candidate. A call that reconnects takes a new number.
    std::erase_if(calls, [&](const ConnectedCall& c) { return c.adapter == &a && c.line == e.htLine && c.call == e.htCall; });
    if (e.ulParam1 != LINECALLSTATE_CONNECTED) return;
    calls.push_back({&a, e.htLine, e.htCall, ++call_drop_->seen});
    // Example nth 2: the first connect gets seen 1 and the second gets seen 2, which schedules the
    // drop at `at`, or now if `at` has passed.
    if (call_drop_->nth != 0 && call_drop_->seen == call_drop_->nth && !call_drop_->scheduled) {
        call_drop_->scheduled = true;
        host_.sched.at(std::max(call_drop_->at, host_.now()), [this] { drop_connected_call(); });
    }
}

void NdisState::drop_connected_call()
{
    if (!call_drop_) return;
    // Moving the request out makes the drop run once. A hook can also set a new request without
    // disturbing this one.
    const std::unique_ptr<CallDrop> drop = std::move(call_drop_);
    for (const ConnectedCall& c : drop->connected) {
        // nth 0 takes the earliest-connected call whose adapter still runs. Otherwise only the
        // call with that number is taken.
        if (drop->nth != 0 && c.nth != drop->nth) continue;
        Adapter* a = nullptr;
        for (auto& held : adapters_)
            if (held.get() == c.adapter && held->initialised && !held->halted && !held->halting) a = held.get();
        if (a == nullptr) continue;  // its adapter halted since (a halt tells TAPI nothing)
        NDIS_TAPI_EVENT e{c.line, c.call, LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL, 0};
        // It is recorded and handed to on_status like a miniport's own indication, and only one
        // call is dropped.
        if (a->recording)
            a->indications.push_back({NDIS_STATUS_TAPI_INDICATION, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&e),
                                                                                          reinterpret_cast<uint8_t*>(&e) + sizeof e)});
        if (on_status) on_status(*a, NDIS_STATUS_TAPI_INDICATION, &e, sizeof e);
        return;
    }
}

void NdisState::complete_held(Adapter& a, PNDIS_WAN_PACKET p, NDIS_STATUS status)
{
    // The record comes before the hook, the same order used for receives.
    if (a.recording) a.send_completions.push_back({p, status});
    if (on_send_complete) on_send_complete(a, {p, status});
}

NDIS_STATUS NdisState::send_on(Adapter* a, NDIS_WAN_LINK_HANDLE link, PNDIS_WAN_PACKET packet)
{
    uint8_t old = host_.raise_irql(kDispatchLevel);
    DriverEntryScope entry(*this);
    NDIS_STATUS s = chars_.WanSendHandler(a->context, link, packet);
    host_.lower_irql(old);
    return s;
}

void NdisState::wan_receive(Adapter& a, NDIS_WAN_LINK_HANDLE context, const uint8_t* data, size_t size)
{
    // The replacement frames are re-indicated with the hook cleared, so they are not faulted
    // again. The hook is then restored for later frames.
    if (test_receive_fault) {
        const std::vector<Receive> frames = test_receive_fault(Receive{context, std::vector<uint8_t>(data, data + size)});
        const auto fault = std::exchange(test_receive_fault, nullptr);
        for (const Receive& r : frames) wan_receive(a, r.link_context, r.data.data(), r.data.size());
        test_receive_fault = fault;
        return;
    }
    if (a.recording) a.receives.push_back({context, std::vector<uint8_t>(data, data + size)});
    if (!on_receive) return;
    // A receive nested in the hook gets its own Receive, so the reused receive_ the outer hook is
    // reading is not overwritten.
    if (receiving_) {
        on_receive(a, Receive{context, std::vector<uint8_t>(data, data + size)});
        return;
    }
    // The guard clears receiving_ even when the hook throws.
    struct Inside {
        bool& on;
        explicit Inside(bool& b) : on(b) { on = true; }
        ~Inside() { on = false; }
    } inside(receiving_);
    receive_.link_context = context;
    receive_.data.assign(data, data + size);
    on_receive(a, receive_);
}

bool NdisState::range_has_armed_timer(const void* p, size_t len) const
{
    // It checks the range [p, p+len): p 0x1000 with len 0x40 covers a timer at 0x1020. Only events
    // still pending count, since entries can outlive their firing.
    auto lo = reinterpret_cast<uintptr_t>(p);
    for (auto& [t, ev] : armed_timers_) {
        auto a = reinterpret_cast<uintptr_t>(t);
        if (a >= lo && a < lo + len && host_.sched.pending(ev)) return true;
    }
    return false;
}

void NdisState::cancel_timers_in(const void* p, size_t len)
{
    auto lo = reinterpret_cast<uintptr_t>(p);
    // Every timer whose address falls in the range is cancelled and forgotten.
    for (auto it = armed_timers_.begin(); it != armed_timers_.end();) {
        auto a = reinterpret_cast<uintptr_t>(it->first);
        if (a >= lo && a < lo + len) {
            host_.sched.cancel(it->second);
            it = armed_timers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool NdisState::run_isr(PNDIS_MINIPORT_INTERRUPT interrupt)
{
    Adapter* a = from_handle(interrupt->MiniportAdapterHandle);
    if (a == nullptr || chars_.ISRHandler == nullptr) return false;
    BOOLEAN recognized = FALSE, queue = FALSE;
    // It raises only when below the interrupt's IRQL, and lowers afterwards only if it raised.
    uint8_t old = host_.irql() < interrupt->Irql ? host_.raise_irql(interrupt->Irql) : host_.irql();
    {
        // An ISR holds its interrupt's synchronisation while it runs (also when it is
        // given up on the second processor).
        struct Held {
            PNDIS_MINIPORT_INTERRUPT i;
            unsigned& depth;
            BOOLEAN was;
            Held(PNDIS_MINIPORT_INTERRUPT x, unsigned& d) : i(x), depth(d), was(x->SyncHeld)
            {
                i->SyncHeld = TRUE;
                ++depth;
            }
            ~Held()
            {
                i->SyncHeld = was;
                --depth;
            }
        } held(interrupt, isr_depth_);
        DriverEntryScope entry(*this);
        chars_.ISRHandler(&recognized, &queue, a->context);
    }
    if (old < host_.irql()) host_.lower_irql(old);
    // DpcQueued allows only one pending deferred handler per interrupt, however many ISRs ask.
    if (queue && !interrupt->DpcQueued) {
        interrupt->DpcQueued = TRUE;
        host_.sched.after(0, [this, interrupt, a] {
            // The adapter may be gone, or the interrupt deregistered, meanwhile.
            if (from_handle(a) == nullptr) return;
            if (std::find(a->interrupts.begin(), a->interrupts.end(), interrupt) == a->interrupts.end()) return;
            run_interrupt_dpc(interrupt);
        });
    }
    return recognized != 0;
}

void NdisState::let_second_processor_in()
{
    // It does not run while disabled, while already on the second processor, or inside an ISR.
    if (!second_processor || on_second_ || isr_depth_ > 0) return;
    for (auto& a : adapters_) {
        // The list is copied because an ISR can deregister interrupts while it is walked.
        std::vector<PNDIS_MINIPORT_INTERRUPT> interrupts = a->interrupts;
        for (PNDIS_MINIPORT_INTERRUPT i : interrupts) {
            ++second_processor_tries;
            // An interrupt whose synchronisation this processor holds counts as a try but is
            // skipped.
            if (i->SyncHeld) continue;
            uint8_t here = host_.switch_processor_irql(kDeviceLevel);
            on_second_ = true;
            bool ran = true;
            try {
                run_isr(i);
            } catch (const SecondProcessorSpins&) {
                ran = false;
                plat_ndis_give_up_second_processor_locks();
            }
            on_second_ = false;
            host_.switch_processor_irql(here);
            // An ISR given up by SecondProcessorSpins is not counted in second_processor_isrs.
            if (ran) ++second_processor_isrs;
        }
    }
}

void NdisState::run_interrupt_dpc(PNDIS_MINIPORT_INTERRUPT interrupt)
{
    // It is cleared before the handler runs, so an ISR during it can queue another.
    interrupt->DpcQueued = FALSE;
    Adapter* a = from_handle(interrupt->MiniportAdapterHandle);
    if (a == nullptr || a->halted) return;
    DriverEntryScope entry(*this);
    uint8_t old = host_.raise_irql(kDispatchLevel);
    if (chars_.HandleInterruptHandler) chars_.HandleInterruptHandler(a->context);
    if (chars_.EnableInterruptHandler) {
        uint8_t d = host_.raise_irql(kDeviceLevel);
        chars_.EnableInterruptHandler(a->context);
        host_.lower_irql(d);
    }
    host_.lower_irql(old);
}

// These counts come from the host's I/O mappings and physical memory, for leak checks.
size_t NdisState::mapped_windows() const { return host_.io.mapped(); }
size_t NdisState::shared_memory_blocks() const { return host_.phys.blocks(); }

}  // namespace plat::ndis
