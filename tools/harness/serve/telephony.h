// The machine's telephony service, as TAPI runs over the NDIS TAPI wrapper: one for all
// the applications of TAPI on the machine, in this process (the main job's traffic) or
// in another (through the "tapi" socket, tapi_service.h). It initialises each running
// adapter's TAPI provider when the first application starts (device IDs numbered on
// across the adapters in their order) and shuts them down when the last has gone. A line
// that several applications open is opened once, under a line handle of the service's,
// and closed with the last of them; each application names it by a handle of its own.
// The calls an application places get TAPI call handles of the service's. What a
// provider indicates goes to whom it concerns, under that application's own handles: a
// call's states to the application that owns the call; a new call to the first
// application that opened the line as an owner, which then owns it (with none, the call
// is left to the provider, which clears it unanswered); a line's states to every
// application that has the line open. An application that closes a line drops and closes
// its calls on it; the provider's line stays open while another application has it.
//
// An adapter that halts takes the providers with it: every application is let go of (its
// lines and calls are forgotten, current() turns false) and starts again if it wants.
// Everything runs on the simulator's thread; nothing blocks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ndis/ndis_host.h"
#include "platform/ndis/ndistapi.h"
#include "platform/ndis/tapi_client.h"

namespace rig {

class TapiApplication;

class Telephony {
public:
    explicit Telephony(plat::ndis::NdisState& ndis);
    // Lets every application go and shuts the providers of running adapters down.
    ~Telephony();
    Telephony(const Telephony&) = delete;
    Telephony& operator=(const Telephony&) = delete;

    // When an adapter the providers were started on no longer runs: lets every
    // application go and forgets the providers; true when it did.
    bool drop_halted();
    size_t applications() const { return apps_.size(); }
    // The line devices of the providers started (0 before the first application).
    ULONG device_count() const;
    bool has_device(ULONG device_id) const;
    // Lines the service holds open at a provider.
    size_t lines_open() const { return open_.size(); }

private:
    friend class TapiApplication;
    struct Provider {
        plat::ndis::Adapter* adapter = nullptr;
        std::unique_ptr<plat::ndis::TapiClient> client;
        ULONG base = 0;
        ULONG count = 0;
    };
    // An application's open of a line the service has open.
    struct Holder {
        TapiApplication* app = nullptr;
        HDRV_LINE handle = 0;    // the application's handle of the line
        HTAPI_LINE ht_line = 0;  // the application's own name for it
        bool owner = false;      // offered calls come to it
    };
    struct OpenLine {
        size_t provider = 0;
        HDRV_LINE hd_line = 0;   // the provider's handle
        HTAPI_LINE ht_line = 0;  // the service's
        std::vector<Holder> holders;  // in the order they opened it
    };
    // A call an application owns, by the provider and the service's handle of it.
    struct CallOwner {
        TapiApplication* app = nullptr;
        HTAPI_CALL ht_call = 0;  // the application's handle of the call
    };
    using CallKey = std::pair<size_t, HTAPI_CALL>;

    void start(TapiApplication& app);
    void leave(TapiApplication& app);
    void start_providers();
    void stop_providers();
    void let_go_all();
    Provider* provider_of(ULONG device_id, size_t* index = nullptr);
    bool running(size_t provider) const;
    void indicated(size_t provider, const plat::ndis::TapiEvent& e);

    plat::ndis::NdisState& ndis_;
    std::vector<Provider> providers_;
    std::map<ULONG, OpenLine> open_;          // by device ID
    std::map<HTAPI_LINE, ULONG> by_ht_line_;  // the device IDs of open_, by the service's line handle
    std::map<CallKey, CallOwner> calls_;
    std::vector<TapiApplication*> apps_;       // started, in order
    HTAPI_LINE next_ht_line_ = 0x7A710001;
    HTAPI_CALL next_ht_call_ = 0x7A720001;
};

// One application of TAPI: the line requests it makes and what it is told. Its requests
// and events mirror plat::ndis::TapiClient's, so an owner written for one adapter's
// provider runs over the machine's service unchanged.
class TapiApplication {
public:
    // An application of the machine's telephony service.
    explicit TapiApplication(Telephony& service);
    // An application alone with one adapter's provider, as on a machine without the
    // service: every request goes to the provider as made (no handle of its own, no
    // provider shutdown) and every indication of the adapter comes to it.
    TapiApplication(plat::ndis::NdisState& ndis, plat::ndis::Adapter* adapter);
    // Shuts the application down.
    ~TapiApplication();
    TapiApplication(const TapiApplication&) = delete;
    TapiApplication& operator=(const TapiApplication&) = delete;

    // Starts the application; *lines gets the number of line devices. Alone, the provider
    // is initialised with device IDs from device_id_base; the service numbers them itself.
    NDIS_STATUS initialize(ULONG device_id_base, ULONG* lines = nullptr);
    // Closes the lines it has open, dropping and closing its calls, and leaves the service.
    void shutdown();
    // Started, and not let go of since by a halt.
    bool current() const;

    // Lines, by device ID and by the handle open() gave. `owner`: calls offered on the line
    // come to this application (to the first such one), to answer or drop and close.
    NDIS_STATUS open(ULONG device_id, HTAPI_LINE htLine, HDRV_LINE* hdLine, bool owner = true);
    NDIS_STATUS close(HDRV_LINE hdLine);
    NDIS_STATUS dev_caps_raw(ULONG device_id, ULONG total_size, std::vector<uint8_t>* caps);

    // Calls, by the provider's handle of them.
    NDIS_STATUS make_call(HDRV_LINE hdLine, HTAPI_CALL htCall, const std::string& destination,
                          const plat::ndis::TapiCallParams* params, HDRV_CALL* hdCall);
    NDIS_STATUS answer(HDRV_CALL hdCall);
    NDIS_STATUS drop(HDRV_CALL hdCall);
    // Ends the application's hold of the call (after this its events are not told).
    NDIS_STATUS close_call(HDRV_CALL hdCall);
    NDIS_STATUS ndis_link(HDRV_CALL hdCall, NDIS_WAN_LINK_HANDLE* link);

    // What it was told, in order, under its own handles (LINE_NEWCALL: param1 the
    // provider's handle of the call, param2 TAPI's).
    const std::vector<plat::ndis::TapiEvent>& events() const;
    void clear_events();
    // Calls offered to it not yet taken, oldest first.
    std::optional<plat::ndis::TapiOfferedCall> take_offered(HTAPI_LINE htLine);

private:
    friend class Telephony;
    struct Line {
        ULONG device = 0;
        HTAPI_LINE ht_line = 0;
    };
    struct Call {
        size_t provider = 0;
        HTAPI_CALL service_ht = 0;
        ULONG device = 0;
    };
    plat::ndis::TapiClient* client_of(HDRV_CALL hdCall);
    void told(const plat::ndis::TapiEvent& e);
    void end_calls(const std::function<bool(const Call&)>& which);
    void forget_call(HDRV_CALL hdCall);
    bool live();

    Telephony* service_ = nullptr;
    std::unique_ptr<plat::ndis::TapiClient> alone_;
    bool started_ = false;
    std::map<HDRV_LINE, Line> lines_;  // by the handle it was given
    std::map<HDRV_CALL, Call> calls_;  // those it owns
    HDRV_LINE next_line_ = 1;
    std::vector<plat::ndis::TapiEvent> events_;
    std::vector<plat::ndis::TapiOfferedCall> offered_;
};

}  // namespace rig
