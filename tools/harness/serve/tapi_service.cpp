/*
 * Serves the telephony socket: it accepts connections from other processes, reads at most one
 * request datagram per ready connection in each round, and answers each with a reply header plus
 * optional data. Each connection is an App whose TapiApplication is created by the Initialize
 * request, and every other kind of request needs it to exist first. end() destroys the
 * TapiApplication, closes the descriptor and drops the connection from silent_, while the caller
 * erases it from apps_. Each service() round first ends applications whose providers halted or
 * were let go, then serves ready and newly accepted connections, then discards the lines' events.
 * Every App added to apps_ sits in silent_ until its first datagram, which is what lets accept_all
 * evict it.
 */
#include "tools/harness/serve/tapi_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/tapi32/tapi.h"
#include "platform/win32/wire.h"
#include "tools/harness/serve/clients.h"

namespace rig {

namespace wire = vornet::wire;

namespace {

// What an application sees of the provider's answer.
uint32_t line_error_of(NDIS_STATUS s)
{
    // Any status the switch does not name reaches the application as LINEERR_OPERATIONFAILED, and
    // NDIS_STATUS_INVALID_LENGTH reaches it as a structure that is too small.
    switch (s) {
    case NDIS_STATUS_SUCCESS: return 0;
    case NDIS_STATUS_TAPI_ALLOCATED: return LINEERR_ALLOCATED;
    case NDIS_STATUS_TAPI_INUSE: return LINEERR_INUSE;
    case NDIS_STATUS_TAPI_CALLUNAVAIL: return LINEERR_CALLUNAVAIL;
    case NDIS_STATUS_TAPI_INCOMPATIBLEEXTVERSION: return LINEERR_INCOMPATIBLEEXTVERSION;
    case NDIS_STATUS_TAPI_INVALADDRESS: return LINEERR_INVALADDRESS;
    case NDIS_STATUS_TAPI_INVALADDRESSID: return LINEERR_INVALADDRESSID;
    case NDIS_STATUS_TAPI_INVALCALLHANDLE: return LINEERR_INVALCALLHANDLE;
    case NDIS_STATUS_TAPI_INVALDEVICECLASS: return LINEERR_INVALDEVICECLASS;
    case NDIS_STATUS_TAPI_INVALLINEHANDLE: return LINEERR_INVALLINEHANDLE;
    case NDIS_STATUS_TAPI_INVALLINESTATE: return LINEERR_INVALLINESTATE;
    case NDIS_STATUS_TAPI_NODRIVER: return LINEERR_NODRIVER;
    case NDIS_STATUS_TAPI_OPERATIONUNAVAIL: return LINEERR_OPERATIONUNAVAIL;
    case NDIS_STATUS_TAPI_RESOURCEUNAVAIL: return LINEERR_RESOURCEUNAVAIL;
    case NDIS_STATUS_INVALID_LENGTH: return LINEERR_STRUCTURETOOSMALL;
    default: return LINEERR_OPERATIONFAILED;
    }
}

}  // namespace

TapiService::TapiService(Telephony& telephony, int listener, std::function<void(int)> watch)
    : telephony_(telephony), watch_(std::move(watch)), listener_(listener)
{
    // The listener is registered at once so that connections arriving before the first round are
    // noticed; accepted descriptors are registered later, in accept_all.
    if (listener_ >= 0 && watch_) watch_(listener_);
}

TapiService::~TapiService()
{
    // Every connection is ended first, which resets its TapiApplication and closes its descriptor;
    // the listener, which the service owns, is closed last.
    drop_all();
    if (listener_ >= 0) ::close(listener_);
}

void TapiService::reply(int fd, uint32_t status, const std::vector<uint8_t>& data)
{
    // One reply is one datagram: the magic, the status reinterpreted as a signed 32-bit value and
    // the data length, followed directly by the data. Example: a device count reply is the header
    // plus 4 bytes, with information set to 4.
    wire::ReplyHeader h{wire::kReplyMagic, static_cast<int32_t>(status), static_cast<uint32_t>(data.size())};
    std::vector<uint8_t> d(sizeof h + data.size());
    std::memcpy(d.data(), &h, sizeof h);
    // On the send that follows, MSG_DONTWAIT keeps the simulator's thread from blocking on a full
    // peer and MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE; its result is not
    // looked at.
    if (!data.empty()) std::memcpy(d.data() + sizeof h, data.data(), data.size());
    ::send(fd, d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// end leaves the App in apps_, so each caller erases it afterwards; an App that never initialised
// has a null tapi, which reset leaves alone.
void TapiService::end(App& app)
{
    // The lines an application leaves open are closed for it, as at its shutdown.
    app.tapi.reset();
    silent_.erase(app.order);
    if (app.fd >= 0) ::close(app.fd);
    // fd is set to -1 so that a second end on the same App closes nothing, rather than closing a
    // descriptor number that may since have been reused.
    app.fd = -1;
}

void TapiService::drop_all()
{
    // Calling end while iterating is fine because end does not touch apps_; the map is cleared
    // once afterwards.
    for (auto& [fd, app] : apps_) end(*app);
    apps_.clear();
}

bool TapiService::serve(App& app)
{
    wire::RequestHeader h{};
    // Nothing means no datagram was waiting and Closed means the peer has gone; any other result
    // has filled h and buffer_ from one datagram.
    const Received got = receive_request(app.fd, buffer_, &h);
    if (got == Received::Nothing) return true;
    if (got == Received::Closed) return false;
    // Any datagram, a malformed one included, counts as speaking, so from here on the connection
    // can no longer be let go to make room for a newcomer.
    if (!app.spoke) {
        app.spoke = true;
        silent_.erase(app.order);
    }
    // The last test is true exactly when the request is out of order: Initialize on an application
    // already initialised, or any other kind before Initialize. None of these refusals ends the
    // connection.
    if (got == Received::Malformed || h.input_length != 0 || (h.kind == wire::kTapiInitialize) == (app.tapi != nullptr)) {
        reply(app.fd, LINEERR_INVALPARAM, {});
        return true;
    }
    switch (h.kind) {
    case wire::kTapiInitialize: {
        app.tapi = std::make_unique<TapiApplication>(telephony_);
        ULONG lines = 0;
        app.tapi->initialize(0, &lines);
        uint32_t count = lines;
        std::vector<uint8_t> out(4);
        std::memcpy(out.data(), &count, 4);
        reply(app.fd, 0, out);
        break;
    }
    case wire::kTapiOpen: {
        if (!telephony_.has_device(h.code)) {
            reply(app.fd, LINEERR_BADDEVICEID, {});
            break;
        }
        HDRV_LINE handle = 0;
        // The line handle goes back as 4 bytes only on success; a failure carries no data.
        uint32_t e = line_error_of(app.tapi->open(h.code, h.code, &handle, false));
        std::vector<uint8_t> out;
        if (e == 0) {
            out.resize(4);
            std::memcpy(out.data(), &handle, 4);
        }
        reply(app.fd, e, out);
        break;
    }
    case wire::kTapiClose:
        // For Close, code carries the line handle that Open returned, not a device ID.
        reply(app.fd, line_error_of(app.tapi->close(h.code)), {});
        break;
    case wire::kTapiDevCaps: {
        if (!telephony_.has_device(h.code)) {
            reply(app.fd, LINEERR_BADDEVICEID, {});
            break;
        }
        // output_length is the size of the caller's structure. Example: 100 bytes gets
        // LINEERR_STRUCTURETOOSMALL, while 300 bytes gets 300 bytes of capabilities.
        if (h.output_length < sizeof(LINE_DEV_CAPS)) {
            reply(app.fd, LINEERR_STRUCTURETOOSMALL, {});
            break;
        }
        std::vector<uint8_t> caps;
        uint32_t e = line_error_of(app.tapi->dev_caps_raw(h.code, h.output_length, &caps));
        reply(app.fd, e, e == 0 ? caps : std::vector<uint8_t>{});
        break;
    }
    default: reply(app.fd, LINEERR_OPERATIONUNAVAIL, {}); break;
    }
    return true;
}

void TapiService::accept_all(std::vector<int>* taken)
{
    // At most kAcceptsPerRound connections are taken per call; the rest stay in the listener's
    // backlog for a later round.
    for (size_t n = 0; n < kAcceptsPerRound; n++) {
        int fd = listener_ >= 0 ? accept_client(listener_) : -1;
        if (fd < 0) break;
        if (apps_.size() >= kMaxApplications) {
            // Room is made by the oldest connection that has said nothing, as an
            // application initialising does at once; else the newcomer is refused.
            int oldest = -1;
            // silent_ is ordered by accept order, so the walk meets the oldest connection that is
            // still silent first.
            for (auto& [order, afd] : silent_) {
                char byte;
                // A peek that returns 0 or more means data is queued or the peer has closed, and
                // that connection is passed over. Only one whose peek fails, as when nothing is
                // queued, is chosen.
                if (::recv(afd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) continue;
                oldest = afd;
                break;
            }
            if (oldest < 0) {
                refuse_client(fd, static_cast<int32_t>(LINEERR_RESOURCEUNAVAIL));
                continue;
            }
            // The chosen connection is ended and erased before the newcomer is added, so apps_
            // never exceeds kMaxApplications.
            end(*apps_.at(oldest));
            apps_.erase(oldest);
        }
        if (watch_) watch_(fd);
        auto app = std::make_unique<App>();
        app->fd = fd;
        app->order = accepted_++;
        silent_[app->order] = fd;
        apps_[fd] = std::move(app);
        // New descriptors go onto the caller's list so that they are served in this same round.
        taken->push_back(fd);
    }
}

void TapiService::service(const std::vector<int>& ready)
{
    // binary_search is only correct because ready arrives sorted in ascending order.
    auto is_ready = [&](int fd) { return std::binary_search(ready.begin(), ready.end(), fd); };
    // An adapter that halted took the providers with it: the applications start again.
    if (telephony_.drop_halted()) drop_all();
    // Those let go of meanwhile (an application of the main job started again) too.
    for (auto it = apps_.begin(); it != apps_.end();) {
        // current() false means Telephony has let go of this application; erase returns the next
        // iterator, so the walk stays valid.
        if (it->second->tapi && !it->second->tapi->current()) {
            end(*it->second);
            it = apps_.erase(it);
        } else {
            ++it;
        }
    }
    // One request from each application that has one waiting, and from those connected
    // now (an application initialises at once).
    std::vector<int> serving;
    for (auto& [fd, app] : apps_)
        if (is_ready(fd)) serving.push_back(fd);
    // Accepting comes after the ready list is built, so serving holds the already connected
    // descriptors first and then the new ones.
    if (listener_ >= 0 && is_ready(listener_)) accept_all(&serving);
    for (int fd : serving) {
        auto it = apps_.find(fd);
        // The lookup skips a descriptor in serving that is no longer in apps_.
        if (it == apps_.end()) continue;
        // False means the peer has gone; end closes what its lines left open.
        if (!serve(*it->second)) {
            end(*it->second);
            apps_.erase(it);
        }
    }
    // What the lines indicate is not passed on to the applications here.
    for (auto& [fd, app] : apps_)
        if (app->tapi) app->tapi->clear_events();
}

}  // namespace rig
