#include "tools/harness/main_job/installed.h"

#include <algorithm>
#include <string>

#include "sim/board/board.h"

namespace rig {

namespace {

constexpr uint32_t kImmediateStart = 0;  // RBSProtocol_<n>: 0 immediate, 1 wink, 2 E&M

// A line's B channels by its signalling: the ISDN stack's 23 (T1) or 30 (E1), the
// robbed-bit stack's 24 or 32; a leased line has no stack to count them and offers all 32.
unsigned b_channels(uint32_t protocol, bool e1)
{
    if (protocol == 0) return e1 ? 32 : 24;
    if (protocol <= 5) return e1 ? 30 : 23;
    return 32;
}

}  // namespace

std::vector<InstalledLine> installed_lines(const plat::reg::Registry& registry, unsigned instance)
{
    const std::string key =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VORNET" + std::to_string(instance) + "\\Parameters";
    // The board type and its modules, as the board is fitted from the same values.
    const sim::BoardConfig board = sim::board_config_from_registry(registry, instance, 0);
    const sim::BoardType& type = sim::board_type(board.adapter_id);
    std::vector<InstalledLine> lines(type.lines);
    for (unsigned n = 0; n < lines.size(); n++) {
        const std::string line = std::to_string(n);
        const uint32_t protocol = sim::read_parameter(registry, key, "SignallingProtocol_" + line, 1, 6);
        const bool e1 = sim::read_parameter(registry, key, "LineMode_" + line, 0, 1) == 1;
        lines[n].links = b_channels(protocol, e1);
        lines[n].ports_asked = sim::read_parameter(registry, key, "AsyncPorts_" + line, 0, ~0u);
        lines[n].port_links = std::min(lines[n].ports_asked, lines[n].links);
        lines[n].places_robbed_bit_calls =
            protocol == 0 && sim::read_parameter(registry, key, "RBSProtocol_" + line, 2, 2) == kImmediateStart;
    }
    // Socket k = j + g x (sockets of group g) for the j-th socket of line g; its pumps
    // serve the line the board type gives the socket.
    for (unsigned g = 0; g < lines.size(); g++)
        for (unsigned j = 0; j < type.sockets_per_group[g]; j++) {
            const unsigned k = j + g * type.sockets_per_group[g];
            if (k >= type.socket_group.size() || k >= board.module_id.size()) continue;
            const unsigned line = type.socket_group[k];
            const sim::ModuleType& module = sim::module_type(board.module_id[k]);
            if (line < lines.size()) lines[line].pumps += module.processors * module.pumps;
        }
    return lines;
}

bool firmware_installed(const std::filesystem::path& drivers_folder)
{
    std::error_code ec;
    return !drivers_folder.empty() && std::filesystem::is_regular_file(drivers_folder / "armcsm", ec);
}

}  // namespace rig
