/*
 * Shares the TAPI providers of running NDIS adapters among several applications, or lets an
 * application drive one adapter's TapiClient directly when it is built with one. The service makes
 * one TapiClient per running adapter when its first application starts, and numbers all their
 * lines into one device ID range. It opens each device once at the provider and records every
 * application handle that holds it. Provider indications arrive through indicated, which rewrites
 * the line and call handles to each receiver's own and queues the event on that application. When
 * any adapter stops running, drop_halted detaches every application and stops all providers, which
 * is why application methods check live first.
 */
#include "tools/harness/serve/telephony.h"

#include <algorithm>

namespace rig {

using plat::ndis::TapiEvent;

namespace {

// An adapter counts as running only once initialised and while neither halted nor halting;
// providers are made only for these adapters and shut down only while this still holds.
bool adapter_runs(const plat::ndis::Adapter& a) { return a.initialised && !a.halted && !a.halting; }

}  // namespace

// ---- the service ----

Telephony::Telephony(plat::ndis::NdisState& ndis) : ndis_(ndis) {}

// Detaching the applications first clears their started flag, so their own later shutdown returns
// at once without reaching back into this service.
Telephony::~Telephony()
{
    let_go_all();
    stop_providers();
}

bool Telephony::running(size_t provider) const
{
    // An out-of-range index counts as not running rather than failing.
    return provider < providers_.size() && adapter_runs(*providers_[provider].adapter);
}

bool Telephony::drop_halted()
{
    bool halted = false;
    // One provider whose adapter stopped is enough to tear down the whole service; its
    // applications lose their lines and calls and must initialize again.
    for (size_t p = 0; p < providers_.size(); p++) halted = halted || !running(p);
    if (!halted) return false;
    let_go_all();
    stop_providers();
    return true;
}

ULONG Telephony::device_count() const
{
    ULONG n = 0;
    for (const auto& p : providers_) n += p.count;
    return n;
}

bool Telephony::has_device(ULONG device_id) const
{
    // The first test keeps the subtraction from wrapping, and comparing the difference avoids
    // overflow in base + count.
    for (const auto& p : providers_)
        if (device_id >= p.base && device_id - p.base < p.count) return true;
    return false;
}

Telephony::Provider* Telephony::provider_of(ULONG device_id, size_t* index)
{
    for (size_t i = 0; i < providers_.size(); i++) {
        Provider& p = providers_[i];
        if (device_id < p.base || device_id - p.base >= p.count) continue;
        if (index != nullptr) *index = i;
        return &p;
    }
    return nullptr;
}

void Telephony::start_providers()
{
    ULONG base = 0;
    for (auto& a : ndis_.adapters()) {
        if (!adapter_runs(*a)) continue;
        const size_t index = providers_.size();
        Provider p;
        p.adapter = a.get();
        p.client = std::make_unique<plat::ndis::TapiClient>(ndis_, a.get());
        // The handler keeps the provider's position in providers_, which stays valid because
        // providers are only appended here and removed all together.
        p.client->on_event = [this, index](const TapiEvent& e) { indicated(index, e); };
        p.base = base;
        // A provider whose initialize fails keeps count 0 and takes no device IDs, yet still gets
        // an entry.
        if (p.client->initialize(base) == NDIS_STATUS_SUCCESS) p.count = p.client->num_lines();
        base += p.count;
        providers_.push_back(std::move(p));
    }
}

void Telephony::stop_providers()
{
    // Each client leaves the status chain as it found it: the last made goes first.
    while (!providers_.empty()) {
        Provider& p = providers_.back();
        // Only a client that initialised with lines and whose adapter still runs is shut down; its
        // entry is dropped either way.
        if (adapter_runs(*p.adapter) && p.count > 0) p.client->shutdown();
        providers_.pop_back();
    }
}

void Telephony::start(TapiApplication& app)
{
    // A halted adapter first empties the service, so the provider list is rebuilt from the
    // adapters running now.
    drop_halted();
    if (providers_.empty()) start_providers();
    apps_.push_back(&app);
}

void Telephony::leave(TapiApplication& app)
{
    apps_.erase(std::remove(apps_.begin(), apps_.end(), &app), apps_.end());
    if (apps_.empty()) stop_providers();
}

// Resets each application to not started and forgets all lines and calls without telling the
// providers; both callers follow it with stop_providers.
void Telephony::let_go_all()
{
    for (TapiApplication* app : apps_) {
        app->started_ = false;
        app->lines_.clear();
        app->calls_.clear();
        app->offered_.clear();
    }
    apps_.clear();
    open_.clear();
    by_ht_line_.clear();
    calls_.clear();
}

void Telephony::indicated(size_t provider, const TapiEvent& e)
{
    plat::ndis::TapiClient& client = *providers_[provider].client;
    client.clear_events();  // each event is handed on as it comes
    // The application keeps its own record of the offer, so the client's record is taken and
    // discarded.
    if (e.msg == LINE_NEWCALL) client.take_offered(e.htLine);
    OpenLine* line = nullptr;
    ULONG device = 0;
    // Events carry the service's line handle, which by_ht_line_ maps back to the device; a line no
    // longer open leaves line null.
    if (auto d = by_ht_line_.find(e.htLine); d != by_ht_line_.end()) {
        line = &open_.at(d->second);
        device = d->second;
    }
    // Gives the application's own line handle for this line, or 0 when it holds none.
    auto holder_of = [&](const TapiApplication* app) -> HTAPI_LINE {
        if (line != nullptr)
            for (const Holder& h : line->holders)
                if (h.app == app) return h.ht_line;
        return 0;
    };
    switch (e.msg) {
    case LINE_NEWCALL: {
        if (line == nullptr) return;
        // A new call goes only to the first holder, in open order, that opened as owner; param2
        // keys later call-state events and param1 becomes that application's call handle.
        for (const Holder& h : line->holders) {
            if (!h.owner) continue;
            TapiApplication& app = *h.app;
            app.forget_call(e.param1);  // a handle the provider gives again names the new call
            calls_[{provider, e.param2}] = CallOwner{&app, e.param2};
            app.calls_[e.param1] = TapiApplication::Call{provider, e.param2, device};
            app.offered_.push_back({h.ht_line, e.param1, e.param2});
            TapiEvent told = e;
            told.htLine = h.ht_line;
            app.told(told);
            return;
        }
        return;  // no owner: the provider clears the call unanswered
    }
    case LINE_CALLSTATE: {
        // Call states go by the provider's call handle to the one owning application, with htCall
        // rewritten to the handle that application knows.
        auto c = calls_.find({provider, e.htCall});
        if (c == calls_.end()) return;
        TapiEvent told = e;
        told.htCall = c->second.ht_call;
        told.htLine = holder_of(c->second.app);
        c->second.app->told(told);
        return;
    }
    default: {
        if (line == nullptr) return;
        // Every holder gets the event with its own line handle; iterating a copy keeps the loop
        // independent of changes to holders.
        for (const Holder& h : std::vector<Holder>(line->holders)) {
            TapiEvent told = e;
            told.htLine = h.ht_line;
            h.app->told(told);
        }
        return;
    }
    }
}

// ---- an application ----

TapiApplication::TapiApplication(Telephony& service) : service_(&service) {}

// Built this way the application bypasses the service, and each TAPI call is passed to its own
// client.
TapiApplication::TapiApplication(plat::ndis::NdisState& ndis, plat::ndis::Adapter* adapter)
    : alone_(std::make_unique<plat::ndis::TapiClient>(ndis, adapter))
{
}

TapiApplication::~TapiApplication() { shutdown(); }

bool TapiApplication::current() const { return started_; }

bool TapiApplication::live()
{
    if (!started_) return false;
    // drop_halted may detach this application, so started_ is read again afterwards.
    service_->drop_halted();
    return started_;
}

NDIS_STATUS TapiApplication::initialize(ULONG device_id_base, ULONG* lines)
{
    if (alone_) {
        const NDIS_STATUS s = alone_->initialize(device_id_base);
        // Once started, a later failed initialize does not clear the flag.
        started_ = started_ || s == NDIS_STATUS_SUCCESS;
        if (lines != nullptr) *lines = alone_->num_lines();
        return s;
    }
    if (!live()) {
        service_->start(*this);
        started_ = true;
    }
    // Reports the whole service's device count, not one adapter's.
    if (lines != nullptr) *lines = service_->device_count();
    return NDIS_STATUS_SUCCESS;
}

void TapiApplication::shutdown()
{
    if (alone_ || !started_) {
        started_ = false;
        return;
    }
    while (live() && !lines_.empty()) close(lines_.begin()->first);
    // Closing lines may meet a halted adapter and detach this application, which then has already
    // left the service.
    if (!started_) return;
    // Any call still recorded is dropped and closed before leaving.
    end_calls([](const Call&) { return true; });
    started_ = false;
    service_->leave(*this);
}

void TapiApplication::told(const TapiEvent& e) { events_.push_back(e); }

const std::vector<TapiEvent>& TapiApplication::events() const { return alone_ ? alone_->events() : events_; }

void TapiApplication::clear_events()
{
    if (alone_) alone_->clear_events();
    events_.clear();
}

std::optional<plat::ndis::TapiOfferedCall> TapiApplication::take_offered(HTAPI_LINE htLine)
{
    if (alone_) return alone_->take_offered(htLine);
    // Takes the oldest offer on that line handle; a second offer on the same handle waits for the
    // next take.
    for (auto it = offered_.begin(); it != offered_.end(); ++it) {
        if (it->htLine != htLine) continue;
        plat::ndis::TapiOfferedCall c = *it;
        offered_.erase(it);
        return c;
    }
    return std::nullopt;
}

NDIS_STATUS TapiApplication::open(ULONG device_id, HTAPI_LINE htLine, HDRV_LINE* hdLine, bool owner)
{
    if (alone_) return alone_->open(device_id, htLine, hdLine);
    if (!live()) return NDIS_STATUS_TAPI_NODRIVER;
    size_t index = 0;
    Telephony::Provider* p = service_->provider_of(device_id, &index);
    if (p == nullptr) return NDIS_STATUS_TAPI_NODRIVER;
    auto o = service_->open_.find(device_id);
    // The first opener of a device opens it at the provider under a fresh service line handle;
    // later openers share that open line.
    if (o == service_->open_.end()) {
        const HTAPI_LINE ht = service_->next_ht_line_++;
        HDRV_LINE hd = 0;
        const NDIS_STATUS s = p->client->open(device_id, ht, &hd);
        // On failure nothing is recorded and no handle is given out.
        if (s != NDIS_STATUS_SUCCESS) return s;
        o = service_->open_.emplace(device_id, Telephony::OpenLine{index, hd, ht, {}}).first;
        service_->by_ht_line_[ht] = device_id;
    }
    // Handles are numbered per application, so two applications may hold the same value for
    // different lines.
    const HDRV_LINE mine = next_line_++;
    o->second.holders.push_back({this, mine, htLine, owner});
    lines_[mine] = Line{device_id, htLine};
    if (hdLine != nullptr) *hdLine = mine;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiApplication::close(HDRV_LINE hdLine)
{
    if (alone_) return alone_->close(hdLine);
    if (!live()) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    auto l = lines_.find(hdLine);
    if (l == lines_.end()) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    const ULONG device = l->second.device;
    lines_.erase(l);
    // Its calls on the line end with its last hold of the line.
    const bool still_held = std::any_of(lines_.begin(), lines_.end(), [&](const auto& x) { return x.second.device == device; });
    // If the application opened device 4 twice, closing one handle keeps its calls there; closing
    // the second ends them.
    if (!still_held) end_calls([&](const Call& c) { return c.device == device; });
    auto o = service_->open_.find(device);
    if (o == service_->open_.end()) return NDIS_STATUS_SUCCESS;
    auto& holders = o->second.holders;
    holders.erase(std::remove_if(holders.begin(), holders.end(),
                                 [&](const Telephony::Holder& h) { return h.app == this && h.handle == hdLine; }),
                  holders.end());
    // The provider line closes only when the last holder of any application lets go, and only
    // while its adapter runs.
    if (!holders.empty()) return NDIS_STATUS_SUCCESS;
    // Copied because erasing invalidates o.
    const Telephony::OpenLine line = o->second;
    service_->open_.erase(o);
    service_->by_ht_line_.erase(line.ht_line);
    return service_->running(line.provider) ? service_->providers_[line.provider].client->close(line.hd_line)
                                            : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiApplication::dev_caps_raw(ULONG device_id, ULONG total_size, std::vector<uint8_t>* caps)
{
    if (alone_) return alone_->dev_caps_raw(device_id, total_size, caps);
    if (!live()) return NDIS_STATUS_TAPI_NODRIVER;
    Telephony::Provider* p = service_->provider_of(device_id);
    return p == nullptr ? NDIS_STATUS_TAPI_NODRIVER : p->client->dev_caps_raw(device_id, total_size, caps);
}

NDIS_STATUS TapiApplication::make_call(HDRV_LINE hdLine, HTAPI_CALL htCall, const std::string& destination,
                                       const plat::ndis::TapiCallParams* params, HDRV_CALL* hdCall)
{
    if (alone_) return alone_->make_call(hdLine, htCall, destination, params, hdCall);
    if (!live()) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    auto l = lines_.find(hdLine);
    if (l == lines_.end()) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    const ULONG device = l->second.device;
    auto o = service_->open_.find(device);
    if (o == service_->open_.end()) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    const size_t provider = o->second.provider;
    const HDRV_LINE provider_line = o->second.hd_line;
    // The call is its placer's from the first state the provider indicates.
    const HTAPI_CALL ht = service_->next_ht_call_++;
    service_->calls_[{provider, ht}] = Telephony::CallOwner{this, htCall};
    HDRV_CALL hd = 0;
    const NDIS_STATUS s = service_->providers_[provider].client->make_call(provider_line, ht, destination, params, &hd);
    if (s != NDIS_STATUS_SUCCESS) {
        // The registration is undone so no owner remains for a call that was never made.
        service_->calls_.erase({provider, ht});
        return s;
    }
    // A handle the provider gives again replaces whatever call this application had under it.
    forget_call(hd);
    calls_[hd] = Call{provider, ht, device};
    if (hdCall != nullptr) *hdCall = hd;
    return s;
}

plat::ndis::TapiClient* TapiApplication::client_of(HDRV_CALL hdCall)
{
    // Null, read by callers as an invalid call handle, when the service is gone or the handle is
    // not one of this application's calls.
    if (!live()) return nullptr;
    auto c = calls_.find(hdCall);
    return c == calls_.end() ? nullptr : service_->providers_[c->second.provider].client.get();
}

NDIS_STATUS TapiApplication::answer(HDRV_CALL hdCall)
{
    if (alone_) return alone_->answer(hdCall);
    plat::ndis::TapiClient* c = client_of(hdCall);
    return c == nullptr ? NDIS_STATUS_TAPI_INVALCALLHANDLE : c->answer(hdCall);
}

NDIS_STATUS TapiApplication::drop(HDRV_CALL hdCall)
{
    if (alone_) return alone_->drop(hdCall);
    plat::ndis::TapiClient* c = client_of(hdCall);
    return c == nullptr ? NDIS_STATUS_TAPI_INVALCALLHANDLE : c->drop(hdCall);
}

NDIS_STATUS TapiApplication::close_call(HDRV_CALL hdCall)
{
    if (alone_) return alone_->close_call(hdCall);
    plat::ndis::TapiClient* c = client_of(hdCall);
    if (c == nullptr) return NDIS_STATUS_TAPI_INVALCALLHANDLE;
    const NDIS_STATUS s = c->close_call(hdCall);
    // The call is forgotten whatever the provider returns.
    forget_call(hdCall);
    return s;
}

NDIS_STATUS TapiApplication::ndis_link(HDRV_CALL hdCall, NDIS_WAN_LINK_HANDLE* link)
{
    if (alone_) return alone_->ndis_link(hdCall, link);
    plat::ndis::TapiClient* c = client_of(hdCall);
    return c == nullptr ? NDIS_STATUS_TAPI_INVALCALLHANDLE : c->ndis_link(hdCall, link);
}

void TapiApplication::forget_call(HDRV_CALL hdCall)
{
    // Removes the call from both this application's table and the service's routing table, so
    // later states for it are no longer routed.
    auto c = calls_.find(hdCall);
    if (c == calls_.end()) return;
    service_->calls_.erase({c->second.provider, c->second.service_ht});
    calls_.erase(c);
}

// Drops and closes the calls it owns that `which` picks, as TAPI does for an owner that
// lets go of them.
void TapiApplication::end_calls(const std::function<bool(const Call&)>& which)
{
    // Handles are gathered first because forget_call erases from calls_ during the loop.
    std::vector<HDRV_CALL> ending;
    for (const auto& [hd, c] : calls_)
        if (which(c)) ending.push_back(hd);
    for (HDRV_CALL hd : ending) {
        auto c = calls_.find(hd);
        if (c == calls_.end()) continue;
        const size_t provider = c->second.provider;
        // With the adapter no longer running, only the records are removed.
        if (service_->running(provider)) {
            service_->providers_[provider].client->drop(hd);
            service_->providers_[provider].client->close_call(hd);
        }
        forget_call(hd);
    }
}

}  // namespace rig
