// NDIS as the host runs it around a miniport: the loaded driver's registration, each
// adapter's life (initialise, requests, sends, interrupts and their deferred handler,
// hang check and reset, halt), and recorders of what the miniport indicated.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/scheduler.h"
#include "platform/ndis/ndis.h"

namespace plat {
class Host;
}

namespace plat::ndis {

using DriverEntryFn = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

struct StatusIndication {
    NDIS_STATUS status = 0;
    std::vector<uint8_t> buffer;
};

struct Receive {
    NDIS_WAN_LINK_HANDLE link_context = 0;
    std::vector<uint8_t> data;
};

struct SendCompletion {
    PNDIS_WAN_PACKET packet = nullptr;
    NDIS_STATUS status = 0;
};

// One miniport adapter as NDIS keeps it; its address is the miniport adapter handle.
struct Adapter {
    unsigned instance = 0;
    std::string service;  // VORNET<instance>
    NDIS_HANDLE context = nullptr;  // from NdisMSetAttributes
    bool initialised = false;
    bool halted = false;
    bool halting = false;
    bool bus_master = false;
    bool map_registers = false;
    ADAPTER_SHUTDOWN_HANDLER shutdown_handler = nullptr;
    PVOID shutdown_context = nullptr;
    std::vector<PNDIS_MINIPORT_INTERRUPT> interrupts;
    std::vector<std::unique_ptr<uint8_t[]>> resource_lists;
    uint64_t hang_check_event = 0;
    uint64_t resets = 0;
    NDIS_STATUS init_status = 0;
    struct _DEVICE_OBJECT* device = nullptr;  // NDIS's device for the adapter while it runs

    // What the miniport indicated, kept for tests to read while `recording` is set. An
    // owner that handles each as its hook is called (NdisState::on_status, on_receive,
    // on_send_complete) may stop the records: the hooks are called all the same.
    bool recording = true;
    std::vector<StatusIndication> indications;
    std::vector<Receive> receives;
    uint64_t receive_completes = 0;
    std::vector<SendCompletion> send_completions;
};

class NdisState {
public:
    explicit NdisState(Host& host);
    ~NdisState();

    // Loads the driver: builds its driver object and calls its entry with the service path.
    NTSTATUS load_driver(DriverEntryFn entry, const std::string& service = "vornet");
    DRIVER_OBJECT& driver_object() { return driver_object_; }
    bool miniport_registered() const { return registered_; }
    const NDIS_MINIPORT_CHARACTERISTICS& characteristics() const { return chars_; }
    bool wrapper_open() const { return wrapper_open_; }
    int wrapper_terminations() const { return wrapper_terminations_; }

    // Adapter life. initialize() offers the media (default: 802.3 then WAN) and reads
    // the configuration under SYSTEM\CurrentControlSet\Services\VORNET<instance>\Parameters.
    Adapter* initialize(unsigned instance, std::vector<NDIS_MEDIUM> media = {NdisMedium802_3, NdisMediumWan});
    NDIS_STATUS last_init_status() const { return last_init_status_; }
    void halt(Adapter* a);
    void shutdown(Adapter* a);
    NDIS_STATUS query(Adapter* a, NDIS_OID oid, void* buffer, ULONG length, ULONG* written, ULONG* needed);
    NDIS_STATUS set(Adapter* a, NDIS_OID oid, void* buffer, ULONG length, ULONG* read, ULONG* needed);
    NDIS_STATUS send(Adapter* a, NDIS_WAN_LINK_HANDLE link, PNDIS_WAN_PACKET packet);
    bool check_for_hang(Adapter* a);
    NDIS_STATUS reset(Adapter* a);

    std::vector<std::unique_ptr<Adapter>>& adapters() { return adapters_; }
    Adapter* from_handle(NDIS_HANDLE h);  // nullptr when not an adapter handle

    // NDIS runs the hang check on this period and resets the adapter when it answers TRUE.
    VTime hang_check_period = 2'000'000;

    // Write-back of NDISWAN and TAPI to a status indication; the default gives every
    // line-up a fresh link context and every TAPI new-call message a fresh TAPI call
    // handle (in the event's ulParam2).
    std::function<void(Adapter&, NDIS_STATUS, void*, UINT)> on_status;
    // Called from inside NdisMWanIndicateReceive and NdisMWanSendComplete after the
    // recording, as NDISWAN would act from inside the upcall.
    std::function<void(Adapter&, const Receive&)> on_receive;
    std::function<void(Adapter&, const SendCompletion&)> on_send_complete;
    NDIS_WAN_LINK_HANDLE next_link_context = 0x1000;

    // Test only: faults on the WAN edge between the miniport and NDISWAN. While set,
    // `test_receive_fault` is given each frame the miniport indicates and answers the
    // frames NDISWAN gets in its place (none: dropped; it twice: duplicated; a frame held
    // back from before: reordered); `test_refuse_send` answers whether a send is refused
    // (NDIS_STATUS_FAILURE) without reaching the miniport; `test_swallow_set` answers
    // whether a set request is answered NDIS_STATUS_SUCCESS without reaching it;
    // `test_hide_status` whether a status indication is kept from NDISWAN (and TAPI);
    // `test_hold_send` whether a send is held back, answered pending without reaching the
    // miniport: it goes on to the miniport ahead of the next send on its link, or, when
    // its link goes down (or the adapter halts) first, is completed NDIS_STATUS_SUCCESS
    // unsent (as a miniport that empties its send ring at the drop would).
    std::function<std::vector<Receive>(const Receive&)> test_receive_fault;
    std::function<bool(NDIS_WAN_LINK_HANDLE link, const NDIS_WAN_PACKET& packet)> test_refuse_send;
    std::function<bool(NDIS_WAN_LINK_HANDLE link, const NDIS_WAN_PACKET& packet)> test_hold_send;
    std::function<bool(NDIS_OID oid, const void* buffer, ULONG length)> test_swallow_set;
    std::function<bool(NDIS_STATUS status, const void* buffer, UINT size)> test_hide_status;
    // Test only: the owner's edge is told a connected call disconnected as though the
    // miniport had indicated it (LINE_CALLSTATE DISCONNECTED, as it indicates a call its
    // line lost), the miniport knowing nothing of it: the `nth` call (from 1) the miniport
    // indicates connected from now on, at `at` or as it connects if later; nth 0: the first
    // of them still connected at `at`. What follows is the owner's (it drops and closes
    // the call), as after a real indication. Once.
    void test_drop_connected_call(VTime at, unsigned nth = 0);
    ULONG next_tapi_call_handle = 0x7C000001;

    // The next NdisMCancelTimer of an armed timer misses: its callback is already
    // due and runs as the next event; the cancel reports FALSE.
    bool cancel_misses_next = false;
    // The same, aimed at one timer: its next cancel while armed misses.
    const void* cancel_misses_timer = nullptr;

    // A second processor. While set, each section this processor runs synchronised with
    // an interrupt (NdisMSynchronizeWithInterrupt, or a spin lock taken above device
    // level) outside an ISR lets the other processor take every interrupt of every
    // adapter at its start. An ISR gets in unless this processor holds what it needs:
    // that interrupt's own synchronisation, or a spin lock the ISR takes (it would spin
    // there; it is given up and its line served later). `tries` counts the takes,
    // `isrs` those whose ISR ran inside the section.
    bool second_processor = false;
    uint64_t second_processor_tries = 0;
    uint64_t second_processor_isrs = 0;
    struct SecondProcessorSpins {};  // thrown by a lock the second processor finds held
    bool on_second_processor() const { return on_second_; }
    void let_second_processor_in();

    // Exact counts of the driver's work, always kept (a counter each, no clock read):
    // entries are calls into the driver's entry points (interrupt service, deferred
    // handler, timer functions, send, query and set, I/O dispatch and cancel routines;
    // nested entries count once), register accesses those the driver makes inside them.
    uint64_t driver_entries = 0;
    uint64_t register_accesses = 0;
    class DriverEntryScope {
    public:
        explicit DriverEntryScope(NdisState& s) : s_(s) { ++s_.driver_depth_; }
        ~DriverEntryScope()
        {
            if (--s_.driver_depth_ == 0) ++s_.driver_entries;
        }
        DriverEntryScope(const DriverEntryScope&) = delete;
        DriverEntryScope& operator=(const DriverEntryScope&) = delete;

    private:
        NdisState& s_;
    };
    // One register access: counted when the driver makes it.
    void count_register_access()
    {
        if (driver_depth_ > 0) ++register_accesses;
    }

    // Outstanding counts for leak checks.
    size_t mapped_windows() const;
    size_t shared_memory_blocks() const;

    // Internal: used by the platform calls.
    Host& host() { return host_; }
    void timer_armed(const void* timer, uint64_t event) { armed_timers_[timer] = event; }
    void timer_disarmed(const void* timer) { armed_timers_.erase(timer); }
    bool range_has_armed_timer(const void* p, size_t len) const;
    // A frame the miniport indicated on a link (NdisMWanIndicateReceive): recorded, then
    // handed to on_receive.
    void wan_receive(Adapter& a, NDIS_WAN_LINK_HANDLE context, const uint8_t* data, size_t size);
    void cancel_timers_in(const void* p, size_t len);
    // A WAN line-up or line-down the miniport indicated (after NDISWAN's write-back): the
    // sends test_hold_send holds on a link that goes down are completed.
    void wan_line_status(Adapter& a, NDIS_STATUS status, const void* buffer, UINT size);
    // A TAPI indication the miniport made (after TAPI's write-back): the calls it indicated
    // connected, followed for test_drop_connected_call.
    void tapi_indicated(Adapter& a, const void* buffer, UINT size);
    void run_interrupt_dpc(PNDIS_MINIPORT_INTERRUPT interrupt);
    bool run_isr(PNDIS_MINIPORT_INTERRUPT interrupt);
    void set_registered(const NDIS_MINIPORT_CHARACTERISTICS& c) { chars_ = c; registered_ = true; }
    void set_wrapper_open(bool open) { wrapper_open_ = open; if (!open) ++wrapper_terminations_; }
    std::string current_config_key;  // the Parameters key of the adapter being initialised

private:
    void schedule_hang_check(Adapter* a);
    Host& host_;
    DRIVER_OBJECT driver_object_{};
    std::u16string registry_path_;
    UNICODE_STRING registry_path_string_{};
    NDIS_MINIPORT_CHARACTERISTICS chars_{};
    bool registered_ = false;
    bool wrapper_open_ = false;
    int wrapper_terminations_ = 0;
    NDIS_STATUS last_init_status_ = 0;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    bool on_second_ = false;
    unsigned isr_depth_ = 0;
    std::map<const void*, uint64_t> armed_timers_;
    // The Receive on_receive is handed: one buffer, reused; a receive indicated from
    // inside the hook gets its own.
    Receive receive_;
    bool receiving_ = false;
    int driver_depth_ = 0;
    // test_hold_send's: the send held on each link, and each link's handle by its context.
    std::map<std::pair<const Adapter*, NDIS_WAN_LINK_HANDLE>, PNDIS_WAN_PACKET> held_sends_;
    std::map<std::pair<const Adapter*, NDIS_WAN_LINK_HANDLE>, NDIS_WAN_LINK_HANDLE> link_by_context_;
    NDIS_STATUS send_on(Adapter* a, NDIS_WAN_LINK_HANDLE link, PNDIS_WAN_PACKET packet);
    // test_drop_connected_call's: when, which, and the calls indicated connected since it was set.
    struct ConnectedCall {
        const Adapter* adapter;
        uint32_t line, call;  // TAPI's handles of the call's line and the call
        unsigned nth;
    };
    struct CallDrop {
        VTime at = 0;
        unsigned nth = 0, seen = 0;
        bool scheduled = false;
        std::vector<ConnectedCall> connected;
    };
    std::unique_ptr<CallDrop> call_drop_;
    void drop_connected_call();
    void complete_held(Adapter& a, PNDIS_WAN_PACKET p, NDIS_STATUS status);
};

// Helpers for tests and tools.
std::u16string widen(const std::string& s);
std::string narrow(const UNICODE_STRING& s);

}  // namespace plat::ndis
