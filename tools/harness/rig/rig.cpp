/*
 * Builds and tears down a simulated machine for the tests: a temporary directory serves as the
 * host's file root, a .reg text fills the registry, and the rig owns the boards and the far ends
 * attached to their lines. The driver is then loaded, and adapters are initialized and halted
 * through the host's NDIS. attach_far_ends reads each line's values under the instance's
 * Parameters key to pick and set up its far end. Boards must be added before far ends are attached
 * to their lines. The free helpers run code under the adapter lock, step the clock and name
 * protocols.
 */
#include "tools/harness/rig/rig.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "driver/Common/RSS_init.h"
#include "driver/Common/RSS_tmrs.h"
#include "driver/Wmp_nt40/Wmp_shel.h"
#include "driver/signalling/isdn/IsdnStack.h"
#include "driver/signalling/rbs/RbsStack.h"

namespace rig {

Rig::Rig()
{
    // mkdtemp fills in the XXXXXX in place; if it fails, files_dir_ stays empty and the destructor
    // removes nothing.
    char tmpl[] = "/tmp/vornet-files-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) files_dir_ = tmpl;
    host.files_root = files_dir_;
}

Rig::~Rig()
{
    // The far ends were built on the boards' lines, so they are cleared before the boards that own
    // those lines.
    isdn_networks.clear();
    robbed_bit_far_ends.clear();
    boards.clear();
    if (!files_dir_.empty()) {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(files_dir_, ec);
    }
}

bool Rig::load_config(const std::string& text, std::string* error)
{
    auto r = host.registry.load_reg(text);
    // error is written only on failure and only when a pointer was given; the line number comes
    // from the registry's parser.
    if (!r.ok && error != nullptr) *error = "line " + std::to_string(r.line) + ": " + r.message;
    return r.ok;
}

void Rig::set_firmware(const std::vector<uint8_t>& image)
{
    std::ofstream out(std::filesystem::path(files_dir_) / "armcsm", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

sim::Card& Rig::add_board(const sim::BoardConfig& config)
{
    boards.push_back(std::make_unique<sim::Card>(host, config));
    return *boards.back();
}

sim::Card& Rig::add_board_for(unsigned instance, uint32_t slot)
{
    sim::Card& card = add_board(sim::board_config_from_registry(host.registry, instance, slot));
    // The far end of each line sends what the configuration says the line is.
    for (unsigned n = 0; n < card.line_count(); n++) {
        auto mode = host.registry.get_dword(parameters_key(instance), "LineMode_" + std::to_string(n));
        card.line(n).set_format({mode.value_or(0) != 1, 0});
    }
    return card;
}

sim::IsdnNetworkSide& Rig::attach_isdn_network(sim::Card& card, unsigned line, sim::SwitchVariant variant, bool e1)
{
    sim::IsdnNetworkConfig config;
    config.variant = variant;
    config.e1 = e1;
    return attach_isdn_network(card, line, config);
}

sim::IsdnNetworkSide& Rig::attach_isdn_network(sim::Card& card, unsigned line, const sim::IsdnNetworkConfig& config)
{
    isdn_networks.push_back(std::make_unique<sim::IsdnNetworkSide>(host, card.line(line), config));
    return *isdn_networks.back();
}

sim::RobbedBitFarEnd& Rig::attach_robbed_bit(sim::Card& card, unsigned line, sim::RobbedBitFarEnd::Protocol protocol)
{
    robbed_bit_far_ends.push_back(std::make_unique<sim::RobbedBitFarEnd>(host.sched, card.line(line), protocol));
    return *robbed_bit_far_ends.back();
}

FarEnds Rig::attach_far_ends(sim::Card& card, unsigned instance, const std::vector<FarKind>& kinds)
{
    const std::string key = parameters_key(instance);
    auto value = [&](const std::string& name, unsigned n, uint32_t otherwise) {
        return host.registry.get_dword(key, name + "_" + std::to_string(n)).value_or(otherwise);
    };
    FarEnds far;
    for (unsigned n = 0; n < card.line_count(); n++) {
        // A line with no SignallingProtocol value is taken as 1.
        uint32_t protocol = value("SignallingProtocol", n, 1);
        FarKind kind = n < kinds.size() ? kinds[n] : FarKind::Default;
        if (kind == FarKind::Default)
            kind = protocol >= 1 && protocol <= 5 ? FarKind::Isdn : protocol == 0 ? FarKind::RobbedBit : FarKind::Leased;
        switch (kind) {
        case FarKind::Isdn: {
            sim::IsdnNetworkConfig config;
            // Isdn forced by `kinds` on a line whose protocol is outside 1..5 falls back to Ess5.
            config.variant = protocol >= 1 && protocol <= 5 ? sim::SwitchVariant(protocol) : sim::SwitchVariant::Ess5;
            config.e1 = value("LineMode", n, 0) == 1;
            config.keep_link_up = plat::ms(1000);
            // The line's directory numbers: a call to one is routed back to the adapter.
            for (unsigned k = 0; k < 32; k++) {
                char name[40];
                std::snprintf(name, sizeof name, "Line_%u.DirectoryNumber_%02u", n, k);
                auto number = host.registry.get_value(key, name);
                if (number && !number->sz.empty()) config.adapter_numbers.push_back(number->sz);
            }
            far.isdn[n] = &attach_isdn_network(card, n, config);
            break;
        }
        case FarKind::RobbedBit: {
            using P = sim::RobbedBitFarEnd::Protocol;
            // With no RBSProtocol value the far end uses ear-and-mouth; any value other than wink
            // or ear-and-mouth becomes Immediate.
            uint32_t start = value("RBSProtocol", n, RBS_SETTING_EAR_MOUTH);
            far.robbed_bit[n] = &attach_robbed_bit(
                card, n, start == RBS_SETTING_WINK ? P::Wink : start == RBS_SETTING_EAR_MOUTH ? P::EarAndMouth : P::Immediate);
            break;
        }
        // Default cannot reach the switch here, since it was replaced above.
        case FarKind::None: card.line(n).take_down(); break;
        case FarKind::Leased:
        case FarKind::Peer:
        case FarKind::Default: break;
        }
    }
    return far;
}

NTSTATUS Rig::load_driver() { return host.ndis().load_driver(DriverEntry); }

plat::ndis::Adapter* Rig::initialize(unsigned instance) { return host.ndis().initialize(instance); }

void Rig::halt(plat::ndis::Adapter* adapter) { host.ndis().halt(adapter); }

Adapter* Rig::driver_adapter(plat::ndis::Adapter* adapter)
{
    // A null adapter gives null; otherwise the NDIS adapter's context is read as the driver's own
    // Adapter.
    return adapter == nullptr ? nullptr : static_cast<Adapter*>(adapter->context);
}

std::string Rig::parameters_key(unsigned instance) const
{
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VORNET" + std::to_string(instance) + "\\Parameters";
}

void with_adapter_lock(Adapter* a, const std::function<void()>& fn)
{
    // fn must return normally: nothing here releases the lock if it throws.
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    fn();
    NdisReleaseSpinLock(&a->AdapterSpinLock);
}

bool run_until(plat::Host& host, const std::function<bool()>& done, plat::VTime limit)
{
    // done() is checked before each 5 ms step. With a 12 ms limit, steps run at t=0, 5 and 10, so
    // 15 ms pass before the final check.
    for (plat::VTime t = 0; t < limit; t += plat::ms(5)) {
        if (done()) return true;
        host.run_for(plat::ms(5));
    }
    return done();
}

const IsdnVariantCase kIsdnVariants[5] = {
    {"ESS5", sim::SwitchVariant::Ess5, false},     {"NI1", sim::SwitchVariant::Ni1, false},
    {"DMS100", sim::SwitchVariant::Dms100, false}, {"EuroIsdn", sim::SwitchVariant::EuroIsdn, true},
    {"VN4", sim::SwitchVariant::Vn4, false},
};

std::string driver_file_image()
{
    // The bytes of the driver's VornetDriverVersion object, copied as they lie in memory.
    return std::string(reinterpret_cast<const char*>(&VornetDriverVersion), sizeof VornetDriverVersion);
}

void set_driver_trace(bool on) { RssTraceEnabled = on ? TRUE : FALSE; }

std::string signalling_name(uint32_t protocol)
{
    switch (protocol) {
    // The same numbering that attach_far_ends uses to choose a far end.
    case 0: return "robbed-bit";
    case 1: return "5ESS";
    case 2: return "NI-1";
    case 3: return "DMS100";
    case 4: return "Euro ISDN";
    case 5: return "VN4";
    case 6: return "leased line";
    default: return "unknown";
    }
}

}  // namespace rig
