// The D-channel capture: frames written as a pcap file of link type LINUX_LAPD, or as
// pcapng with one interface per line, for tshark and Wireshark to decode.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/scheduler.h"

namespace sim {

// Writes D-channel frames as a pcap file of link type LINUX_LAPD (177): every record
// starts with the 16-octet LAPD header (packet type 0 received / 4 sent by us, the
// first link-layer address octet 1 = we are the network side, protocol 0x0030).
// Opened with interface names it writes pcapng instead, one interface per name (a
// board's lines), and each frame on the interface its writer gives.
class LapdPcapWriter {
public:
    static constexpr uint32_t kLinkType = 177;
    bool open(const std::string& path);
    bool open(const std::string& path, const std::vector<std::string>& interfaces);
    void close() { out_.close(); }
    bool is_open() const { return out_.is_open(); }
    void write(plat::VTime t, bool sent_by_network, const std::vector<uint8_t>& frame, uint32_t interface = 0);
    static std::vector<uint8_t> file_header();
    static std::vector<uint8_t> record(plat::VTime t, bool sent_by_network, const std::vector<uint8_t>& frame);
    // pcapng: the section header, an interface description, an enhanced packet block.
    static std::vector<uint8_t> section_header();
    static std::vector<uint8_t> interface_block(const std::string& name);
    static std::vector<uint8_t> packet_block(plat::VTime t, bool sent_by_network, const std::vector<uint8_t>& frame,
                                             uint32_t interface);

private:
    std::ofstream out_;
    bool ng_ = false;
    size_t interfaces_ = 0;
};

}  // namespace sim
