// What the adapter's owner knows of the adapter from the configuration it was installed
// with: the values of the adapter's Parameters key, read with the driver's defaults and
// bounds, and the board and module types they name. The owner steers its calls by this
// and by what TAPI, NDIS and the COM ports tell it, never by the driver's records.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/registry/registry.h"

namespace rig {

struct InstalledLine {
    // The line's B channels: its Links, which the TAPI provider reports as line devices,
    // the lines' one after another.
    unsigned links = 0;
    // The COM ports' Links: the line's first AsyncPorts_<n>, bounded by its Links as the
    // driver bounds it; ports_asked: the value as installed.
    unsigned port_links = 0;
    uint32_t ports_asked = 0;
    // The modem pumps of the modules in the sockets that serve the line: its modem calls
    // and its COM ports share them.
    unsigned pumps = 0;
    // A robbed-bit line whose start protocol places calls: immediate start seizes the
    // trunk (off-hook) at once and the far end's off-hook answers. Wink start and E&M
    // have no outgoing seizure of their own: only the far end calls there.
    bool places_robbed_bit_calls = false;
};

// The lines of adapter `instance`'s board type, as installed.
std::vector<InstalledLine> installed_lines(const plat::reg::Registry& registry, unsigned instance);
// Whether the modem processors' firmware file is installed in the drivers folder the driver
// loads it from: without it the processors never run and no pump takes a call.
bool firmware_installed(const std::filesystem::path& drivers_folder);

}  // namespace rig
