// The adapter's management request as the applet and the engineering pages send it: one
// record (a header of words and a data area) carried by the management OID, through NDIS
// or through the adapter's device. What tools need of it to ask the driver something or
// to have it act, without reaching into its records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::ndis {
struct Adapter;
class NdisState;
}  // namespace plat::ndis

namespace rig {

constexpr uint32_t kManagementOid = 0xFF000000;
constexpr uint32_t kManagementIoctl = 0x00170002;  // IOCTL_NDIS_QUERY_GLOBAL_STATS
constexpr uint32_t kManagementRecordSize = 16468;  // header and data area

// Classes and actions used by the tools.
constexpr uint32_t kManagementClassRead = 0;
constexpr uint32_t kManagementClassInit = 1;
constexpr uint32_t kManagementClassWrite = 5;
constexpr uint32_t kManagementInitAdapter = 0;        // class Init: the adapter reset and brought up again
constexpr uint32_t kManagementInitDataInterface = 1;  // class Init: the HDLC controller's bring-up again
constexpr uint32_t kManagementWriteCsmCommand = 8;    // class Write: a command to a pump

// The record's status word.
constexpr uint32_t kManagementOk = 0;
constexpr uint32_t kManagementPending = 1;
constexpr uint32_t kManagementBadParameter = 0xF0000002;

struct ManagementRequest {
    uint32_t cls = 0, action = 0;
    std::array<uint32_t, 6> args{};
    std::string data;  // the first segment, placed just after the header
};

// The whole record, signed, as the driver takes it.
std::vector<uint8_t> management_record(const ManagementRequest& request);
// The status word of a record the driver has answered (0xFFFFFFFF for one too short).
uint32_t management_status(const std::vector<uint8_t>& record);
// Sends the request as a query of the management OID through NDIS, as NDIS's device does
// for the applet. The driver's status word; none when NDIS or the driver refused the query.
// `reply` (optional) gets the answered record.
std::optional<uint32_t> send_management(plat::ndis::NdisState& ndis, plat::ndis::Adapter* adapter,
                                        const ManagementRequest& request, std::vector<uint8_t>* reply = nullptr);

}  // namespace rig
