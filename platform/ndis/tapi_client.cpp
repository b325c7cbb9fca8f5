/*
 * Sends TAPI provider requests to one adapter's miniport and records the TAPI indications that
 * miniport raises. Each request method fills a fixed or variable-length NDIS_TAPI_* block and
 * stamps it with the next value of a per-client request counter. It then hands the block to
 * NdisState::query or set through the private query and set helpers, and returns the provider's
 * status unchanged. Variable-length requests lay out a byte vector with the fixed structure first
 * and the trailing string or data after it, then read results back out of that same buffer. The
 * constructor splices a StatusHook into NdisState::on_status so indicated sees every status;
 * indicated fills events_ and offered_, which the const helpers and take_offered later search.
 */
#include "platform/ndis/tapi_client.h"

#include <cstring>

namespace plat::ndis {

namespace {

// A client's link in NdisState::on_status: what it followed, then the client while it lives.
struct StatusHook {
    // The weak reference lets the hook outlive its client: once the client resets self_, lock
    // fails and the hook only forwards to what it followed.
    std::weak_ptr<TapiClient*> client;
    std::function<void(Adapter&, NDIS_STATUS, void*, UINT)> previous;
    // Earlier links run first, so in a chain of clients the oldest sees each status before newer
    // ones do.
    void operator()(Adapter& a, NDIS_STATUS status, void* buffer, UINT size) const
    {
        if (previous) previous(a, status, buffer, size);
        if (auto c = client.lock()) (*c)->indicated(a, status, buffer, size);
    }
};

}  // namespace

// self_ holds nothing but a pointer back to this client; hooks keep only weak copies of it.
TapiClient::TapiClient(NdisState& ndis, Adapter* adapter)
    : ndis_(ndis), adapter_(adapter), self_(std::make_shared<TapiClient*>(this))
{
    // The current handler is saved both inside the new hook and in the client, so the destructor
    // can restore it while this hook is still the last in the chain.
    previous_on_status_ = ndis_.on_status;
    ndis_.on_status = StatusHook{self_, previous_on_status_};
}

// A client still last in the chain leaves it as it found it; one that others have
// chained behind stays in it, passing the events on to what it followed.
TapiClient::~TapiClient()
{
    // target gives null when on_status holds anything other than a StatusHook, such as a plain
    // handler installed after this client, and then the chain is left as it is.
    const StatusHook* last = ndis_.on_status.target<StatusHook>();
    if (last != nullptr && last->client.lock() == self_) ndis_.on_status = previous_on_status_;
    // From here on, a hook of this client left in the chain can no longer lock and reaches this
    // client no more.
    self_.reset();
}

// The written and needed counts are dropped; callers only get the status.
NDIS_STATUS TapiClient::query(NDIS_OID oid, void* buffer, ULONG length)
{
    ULONG written = 0, needed = 0;
    return ndis_.query(adapter_, oid, buffer, length, &written, &needed);
}

NDIS_STATUS TapiClient::set(NDIS_OID oid, void* buffer, ULONG length)
{
    ULONG read = 0, needed = 0;
    return ndis_.set(adapter_, oid, buffer, length, &read, &needed);
}

void TapiClient::indicated(Adapter& a, NDIS_STATUS status, void* buffer, UINT size)
{
    // Statuses of other adapters, other kinds, or buffers shorter than one event are passed over
    // without being recorded.
    if (&a != adapter_) return;
    if (status != NDIS_STATUS_TAPI_INDICATION || size < sizeof(NDIS_TAPI_EVENT)) return;
    auto* e = static_cast<NDIS_TAPI_EVENT*>(buffer);
    if (e->ulMsg == LINE_NEWCALL) {
        // TAPI answers a new call with its own handle of it.
        e->ulParam2 = next_call_handle++;
        // offered_ keeps the line, the provider's call handle from ulParam1 and the handle just
        // given, in arrival order, for take_offered.
        offered_.push_back({e->htLine, e->ulParam1, e->ulParam2});
    }
    // The event is copied after the write above, so a LINE_NEWCALL event carries the handle just
    // given as param2.
    TapiEvent ev{e->htLine, e->htCall, e->ulMsg, e->ulParam1, e->ulParam2, e->ulParam3};
    events_.push_back(ev);
    if (on_event) on_event(ev);
}

// ---- provider ----

NDIS_STATUS TapiClient::initialize(ULONG device_id_base)
{
    NDIS_TAPI_PROVIDER_INITIALIZE r{};
    r.ulRequestID = request_id_++;
    r.ulDeviceIDBase = device_id_base;
    // The device ID base and line count are kept only on success; after a failure the accessors
    // return their earlier values.
    NDIS_STATUS s = query(OID_TAPI_PROVIDER_INITIALIZE, &r, sizeof r);
    if (s == NDIS_STATUS_SUCCESS) {
        device_id_base_ = device_id_base;
        num_lines_ = r.ulNumLineDevs;
    }
    return s;
}

NDIS_STATUS TapiClient::shutdown()
{
    NDIS_TAPI_PROVIDER_SHUTDOWN r{};
    r.ulRequestID = request_id_++;
    return set(OID_TAPI_PROVIDER_SHUTDOWN, &r, sizeof r);
}

// ---- lines ----

NDIS_STATUS TapiClient::dev_caps_raw(ULONG device_id, ULONG total_size, std::vector<uint8_t>* caps)
{
    // kAt is where LINE_DEV_CAPS starts inside the request; the zeroed buffer is that header plus
    // total_size bytes, and only the bytes from kAt on are returned.
    constexpr size_t kAt = offsetof(NDIS_TAPI_GET_DEV_CAPS, LineDevCaps);
    if (total_size < sizeof(LINE_DEV_CAPS)) return NDIS_STATUS_INVALID_LENGTH;
    std::vector<uint8_t> b(kAt + total_size, 0);
    auto* r = reinterpret_cast<NDIS_TAPI_GET_DEV_CAPS*>(b.data());
    r->ulRequestID = request_id_++;
    r->ulDeviceID = device_id;
    r->LineDevCaps.ulTotalSize = total_size;
    NDIS_STATUS s = query(OID_TAPI_GET_DEV_CAPS, b.data(), ULONG(b.size()));
    // caps is left untouched on failure.
    if (s == NDIS_STATUS_SUCCESS) caps->assign(b.begin() + long(kAt), b.end());
    return s;
}

NDIS_STATUS TapiClient::dev_caps(ULONG device_id, LINE_DEV_CAPS* caps, std::string* name)
{
    std::vector<uint8_t> b;
    // This makes the whole request buffer kAt + (400 - kAt) = 400 bytes.
    NDIS_STATUS s = dev_caps_raw(device_id, 400 - offsetof(NDIS_TAPI_GET_DEV_CAPS, LineDevCaps), &b);
    if (s != NDIS_STATUS_SUCCESS) return s;
    LINE_DEV_CAPS c;
    // The fixed part is copied out of the byte buffer, which is freed on return.
    std::memcpy(&c, b.data(), sizeof c);
    if (caps != nullptr) *caps = c;
    if (name == nullptr) return s;
    name->clear();
    size_t at = size_t(c.ulLineNameOffset);
    // Offsets count from the start of LINE_DEV_CAPS, which is where b starts; an absent,
    // zero-offset or out-of-range name leaves name empty while the call still returns success.
    if (c.ulLineNameSize == 0 || c.ulLineNameOffset == 0 || at + c.ulLineNameSize > b.size()) return s;
    const char* text = reinterpret_cast<const char*>(b.data() + at);
    // strnlen stops at the first NUL, so a name padded with NULs inside ulLineNameSize comes back
    // without them.
    name->assign(text, strnlen(text, c.ulLineNameSize));
    return s;
}

NDIS_STATUS TapiClient::line_dev_status(HDRV_LINE hdLine, LINE_DEV_STATUS* status)
{
    NDIS_TAPI_GET_LINE_DEV_STATUS r{};
    r.ulRequestID = request_id_++;
    r.hdLine = hdLine;
    // ulTotalSize tells the provider how much it may fill; the struct is copied back whatever the
    // status.
    r.LineDevStatus.ulTotalSize = sizeof(LINE_DEV_STATUS);
    NDIS_STATUS s = query(OID_TAPI_GET_LINE_DEV_STATUS, &r, sizeof r);
    if (status != nullptr) *status = r.LineDevStatus;
    return s;
}

// The buffer is the fixed NDIS_TAPI_GET_ID, then value_size bytes reserved for the answer, then
// the NUL-terminated class name; for line_device_id, "tapi/line" gives class_size 10 and
// sizeof(NDIS_TAPI_GET_ID) + 4 + 10 bytes.
NDIS_STATUS TapiClient::get_id(HDRV_LINE hdLine, HDRV_CALL hdCall, ULONG select, const char* device_class,
                               ULONG value_size, std::vector<uint8_t>* value)
{
    const size_t class_size = std::strlen(device_class) + 1;
    std::vector<uint8_t> b(sizeof(NDIS_TAPI_GET_ID) + value_size + class_size, 0);
    auto* r = reinterpret_cast<NDIS_TAPI_GET_ID*>(b.data());
    r->ulRequestID = request_id_++;
    r->hdLine = hdLine;
    r->hdCall = hdCall;
    r->ulSelect = select;
    r->ulDeviceClassSize = ULONG(class_size);
    r->ulDeviceClassOffset = ULONG(sizeof(NDIS_TAPI_GET_ID) + value_size);
    std::memcpy(b.data() + r->ulDeviceClassOffset, device_class, class_size);
    // The total size covers the VAR_STRING header and the value_size bytes reserved for the
    // answer.
    r->DeviceID.ulTotalSize = ULONG(sizeof(VAR_STRING) + value_size);
    NDIS_STATUS s = query(OID_TAPI_GET_ID, b.data(), ULONG(b.size()));
    if (s != NDIS_STATUS_SUCCESS) return s;
    const VAR_STRING& v = r->DeviceID;
    // ulStringOffset counts from the VAR_STRING, not from the start of the buffer.
    const size_t at = offsetof(NDIS_TAPI_GET_ID, DeviceID) + size_t(v.ulStringOffset);
    // An empty answer, one longer than asked for, or one that would run past the buffer counts as
    // failure even though the provider reported success.
    if (v.ulStringSize == 0 || v.ulStringSize > value_size || at + v.ulStringSize > b.size()) return NDIS_STATUS_FAILURE;
    value->assign(b.begin() + long(at), b.begin() + long(at + v.ulStringSize));
    return s;
}

NDIS_STATUS TapiClient::line_device_id(HDRV_LINE hdLine, ULONG* device_id)
{
    std::vector<uint8_t> v;
    NDIS_STATUS s = get_id(hdLine, 0, LINECALLSELECT_LINE, "tapi/line", 4, &v);
    if (s != NDIS_STATUS_SUCCESS) return s;
    // The device ID is the first four bytes of the answer.
    if (v.size() < 4) return NDIS_STATUS_FAILURE;
    std::memcpy(device_id, v.data(), 4);
    return s;
}

NDIS_STATUS TapiClient::open(ULONG device_id, HTAPI_LINE htLine, HDRV_LINE* hdLine)
{
    NDIS_TAPI_OPEN r{};
    r.ulRequestID = request_id_++;
    r.ulDeviceID = device_id;
    r.htLine = htLine;
    NDIS_STATUS s = query(OID_TAPI_OPEN, &r, sizeof r);
    // hdLine may be null when only the status is wanted.
    if (s == NDIS_STATUS_SUCCESS && hdLine != nullptr) *hdLine = r.hdLine;
    return s;
}

NDIS_STATUS TapiClient::close(HDRV_LINE hdLine)
{
    NDIS_TAPI_CLOSE r{};
    r.ulRequestID = request_id_++;
    r.hdLine = hdLine;
    return set(OID_TAPI_CLOSE, &r, sizeof r);
}

NDIS_STATUS TapiClient::set_status_messages(HDRV_LINE hdLine, ULONG line_states, ULONG address_states)
{
    NDIS_TAPI_SET_STATUS_MESSAGES r{};
    r.ulRequestID = request_id_++;
    r.hdLine = hdLine;
    r.ulLineStates = line_states;
    r.ulAddressStates = address_states;
    return set(OID_TAPI_SET_STATUS_MESSAGES, &r, sizeof r);
}

NDIS_STATUS TapiClient::dev_specific(HDRV_LINE hdLine, void* params, ULONG size)
{
    // The params go in after the fixed header and are copied back over the caller's buffer after
    // the query, whatever the status, so the provider's changes reach the caller; size 0 sends
    // only the header.
    std::vector<uint8_t> b(offsetof(NDIS_TAPI_DEV_SPECIFIC, Params) + size, 0);
    auto* r = reinterpret_cast<NDIS_TAPI_DEV_SPECIFIC*>(b.data());
    r->ulRequestID = request_id_++;
    r->hdLine = hdLine;
    r->ulParamsSize = size;
    if (size != 0) std::memcpy(b.data() + offsetof(NDIS_TAPI_DEV_SPECIFIC, Params), params, size);
    NDIS_STATUS s = query(OID_TAPI_DEV_SPECIFIC, b.data(), ULONG(b.size()));
    if (size != 0) std::memcpy(params, b.data() + offsetof(NDIS_TAPI_DEV_SPECIFIC, Params), size);
    return s;
}

// ---- calls ----

NDIS_STATUS TapiClient::make_call(HDRV_LINE hdLine, HTAPI_CALL htCall, const std::string& destination,
                                  const TapiCallParams* params, HDRV_CALL* hdCall)
{
    // The buffer is the fixed NDIS_TAPI_MAKE_CALL followed by the destination and its NUL; "123"
    // adds 4 bytes, and ulDestAddressSize is 4.
    std::vector<uint8_t> b(sizeof(NDIS_TAPI_MAKE_CALL) + destination.size() + 1, 0);
    auto* r = reinterpret_cast<NDIS_TAPI_MAKE_CALL*>(b.data());
    r->ulRequestID = request_id_++;
    r->hdLine = hdLine;
    r->htCall = htCall;
    r->ulDestAddressSize = ULONG(destination.size() + 1);
    r->ulDestAddressOffset = sizeof(NDIS_TAPI_MAKE_CALL);
    std::memcpy(b.data() + sizeof(NDIS_TAPI_MAKE_CALL), destination.c_str(), destination.size() + 1);
    // Total size and dialable address mode are set in both cases; with no params only the default
    // flag is added, otherwise the four chosen fields replace the zeroes.
    r->LineCallParams.ulTotalSize = sizeof(LINE_CALL_PARAMS);
    r->LineCallParams.ulAddressMode = LINEADDRESSMODE_DIALABLEADDR;
    if (params == nullptr) {
        r->bUseDefaultLineCallParams = 1;
    } else {
        r->LineCallParams.ulBearerMode = params->bearer_mode;
        r->LineCallParams.ulMediaMode = params->media_mode;
        r->LineCallParams.ulMinRate = params->min_rate;
        r->LineCallParams.ulMaxRate = params->max_rate;
    }
    NDIS_STATUS s = query(OID_TAPI_MAKE_CALL, b.data(), ULONG(b.size()));
    if (s == NDIS_STATUS_SUCCESS && hdCall != nullptr) *hdCall = r->hdCall;
    return s;
}

NDIS_STATUS TapiClient::answer(HDRV_CALL hdCall)
{
    NDIS_TAPI_ANSWER r{};
    r.ulRequestID = request_id_++;
    r.hdCall = hdCall;
    return set(OID_TAPI_ANSWER, &r, sizeof r);
}

NDIS_STATUS TapiClient::drop(HDRV_CALL hdCall)
{
    NDIS_TAPI_DROP r{};
    r.ulRequestID = request_id_++;
    r.hdCall = hdCall;
    return set(OID_TAPI_DROP, &r, sizeof r);
}

NDIS_STATUS TapiClient::close_call(HDRV_CALL hdCall)
{
    NDIS_TAPI_CLOSE_CALL r{};
    r.ulRequestID = request_id_++;
    r.hdCall = hdCall;
    return set(OID_TAPI_CLOSE_CALL, &r, sizeof r);
}

NDIS_STATUS TapiClient::call_status(HDRV_CALL hdCall, LINE_CALL_STATUS* status)
{
    NDIS_TAPI_GET_CALL_STATUS r{};
    r.ulRequestID = request_id_++;
    r.hdCall = hdCall;
    // As in line_dev_status, the provider fills up to ulTotalSize and the result is copied back
    // whatever the status.
    r.LineCallStatus.ulTotalSize = sizeof(LINE_CALL_STATUS);
    NDIS_STATUS s = query(OID_TAPI_GET_CALL_STATUS, &r, sizeof r);
    if (status != nullptr) *status = r.LineCallStatus;
    return s;
}

NDIS_STATUS TapiClient::call_info(HDRV_CALL hdCall, LINE_CALL_INFO* info)
{
    NDIS_TAPI_GET_CALL_INFO r{};
    r.ulRequestID = request_id_++;
    r.hdCall = hdCall;
    r.LineCallInfo.ulTotalSize = sizeof(LINE_CALL_INFO);
    NDIS_STATUS s = query(OID_TAPI_GET_CALL_INFO, &r, sizeof r);
    if (info != nullptr) *info = r.LineCallInfo;
    return s;
}

NDIS_STATUS TapiClient::ndis_link(HDRV_CALL hdCall, NDIS_WAN_LINK_HANDLE* link)
{
    std::vector<uint8_t> v;  // the link handle, then "isdn" and NUL
    NDIS_STATUS s = get_id(0, hdCall, LINECALLSELECT_CALL, "ndis", 9, &v);
    if (s != NDIS_STATUS_SUCCESS) return s;
    if (v.size() < sizeof(ULONG)) return NDIS_STATUS_FAILURE;
    ULONG handle = 0;
    std::memcpy(&handle, v.data(), sizeof handle);
    if (link != nullptr) *link = handle;
    return s;
}

// ---- indications ----

std::vector<ULONG> TapiClient::call_states(HTAPI_CALL htCall) const
{
    // events_ is in indication order, so states come oldest first; after clear_events this and the
    // other searches find nothing until new indications arrive.
    std::vector<ULONG> s;
    for (const auto& e : events_)
        if (e.msg == LINE_CALLSTATE && e.htCall == htCall) s.push_back(e.param1);
    return s;
}

ULONG TapiClient::last_call_state_mode(HTAPI_CALL htCall) const
{
    // Later matches overwrite earlier ones, so the last LINE_CALLSTATE wins.
    ULONG mode = 0;
    for (const auto& e : events_)
        if (e.msg == LINE_CALLSTATE && e.htCall == htCall) mode = e.param2;
    return mode;
}

std::vector<ULONG> TapiClient::line_states(HTAPI_LINE htLine) const
{
    std::vector<ULONG> s;
    for (const auto& e : events_)
        if (e.msg == LINE_LINEDEVSTATE && e.htLine == htLine) s.push_back(e.param1);
    return s;
}

std::optional<TapiOfferedCall> TapiClient::take_offered(HTAPI_LINE htLine)
{
    // The first match is the oldest, since offered_ is appended in arrival order; calls of other
    // lines stay queued.
    for (auto it = offered_.begin(); it != offered_.end(); ++it) {
        if (it->htLine != htLine) continue;
        TapiOfferedCall c = *it;
        offered_.erase(it);
        return c;
    }
    return std::nullopt;
}

}  // namespace plat::ndis
