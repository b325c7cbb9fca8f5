/*
 * Builds a fixed-size management record (a header plus an optional data segment), passes it to the
 * driver as an NDIS query on the management OID, and reads the status back from the same buffer
 * once the driver has written into it. The static_asserts tie the rig's constants to the driver's
 * own header.
 */
#include "tools/harness/rig/management.h"

#include <algorithm>
#include <cstring>

#include "driver/Wmp_nt40/RSS_DVSP.h"
#include "platform/ndis/ndis_host.h"

namespace rig {

// If the driver's record layout or codes change, the build stops here instead of sending
// mismatched records.
static_assert(kManagementRecordSize == BACKDOOR_REQUEST_SIZE);

static_assert(kManagementClassRead == BACKDOOR_CLASS_READ);
static_assert(kManagementClassInit == BACKDOOR_CLASS_INIT);
static_assert(kManagementClassWrite == BACKDOOR_CLASS_WRITE);
static_assert(kManagementInitAdapter == BACKDOOR_INIT_ADAPTER);
static_assert(kManagementInitDataInterface == BACKDOOR_INIT_DATA_INTERFACE);
static_assert(kManagementWriteCsmCommand == BACKDOOR_WRITE_CSM_COMMAND);
static_assert(kManagementOk == BACKDOOR_STATUS_OK);
static_assert(kManagementPending == BACKDOOR_STATUS_PENDING);
static_assert(kManagementBadParameter == BACKDOOR_STATUS_BAD_PARAMETER);

std::vector<uint8_t> management_record(const ManagementRequest& request)
{
    // The record is zero-filled to its full size, so bytes past the header and the data stay zero.
    std::vector<uint8_t> record(BACKDOOR_REQUEST_SIZE, 0);
    BACKDOOR_REQUEST_HEADER h{};
    h.Signature = BACKDOOR_SIGNATURE;
    h.Class = request.cls;
    h.Action = request.action;
    h.BufferLength = BACKDOOR_REQUEST_SIZE;
    for (size_t k = 0; k < request.args.size(); k++) h.Arg[k] = request.args[k];
    if (!request.data.empty()) {
        // Data longer than BACKDOOR_DATA_SIZE is cut short: only its first BACKDOOR_DATA_SIZE
        // bytes are copied.
        const size_t length = std::min<size_t>(request.data.size(), BACKDOOR_DATA_SIZE);
        h.Segment[0].Offset = BACKDOOR_HEADER_SIZE;
        h.Segment[0].Length = ULONG(length);
        std::memcpy(record.data() + BACKDOOR_HEADER_SIZE, request.data.data(), length);
    }
    std::memcpy(record.data(), &h, sizeof h);
    return record;
}

uint32_t management_status(const std::vector<uint8_t>& record)
{
    // A record shorter than a header yields all-ones instead of reading past its end.
    if (record.size() < sizeof(BACKDOOR_REQUEST_HEADER)) return 0xFFFFFFFF;
    BACKDOOR_REQUEST_HEADER h{};
    std::memcpy(&h, record.data(), sizeof h);
    return h.Status;
}

std::optional<uint32_t> send_management(plat::ndis::NdisState& ndis, plat::ndis::Adapter* adapter,
                                        const ManagementRequest& request, std::vector<uint8_t>* reply)
{
    if (adapter == nullptr) return std::nullopt;
    std::vector<uint8_t> record = management_record(request);
    ULONG written = 0, needed = 0;
    // On a failed query the caller gets nullopt and `reply` is left unchanged.
    if (ndis.query(adapter, kManagementOid, record.data(), ULONG(record.size()), &written, &needed) != NDIS_STATUS_SUCCESS)
        return std::nullopt;
    // The status comes from the record the query filled in place.
    const uint32_t status = management_status(record);
    if (reply != nullptr) *reply = std::move(record);
    return status;
}

}  // namespace rig
