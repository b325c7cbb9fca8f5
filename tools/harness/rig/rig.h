// A host with boards on its bus and the vornet driver loaded: what the main job and
// the scenario tests drive.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/ndis/ndis_host.h"
#include "sim/board/card.h"
#include "sim/far/isdn_network.h"
#include "sim/far/robbed_bit.h"
#include "sim/far/socket_peer.h"

typedef struct _Adapter Adapter;

namespace rig {

// What is at the far end of each line.
struct FarEnds {
    std::array<sim::IsdnNetworkSide*, sim::kMaxLines> isdn{};
    std::array<sim::RobbedBitFarEnd*, sim::kMaxLines> robbed_bit{};
    // An outside program on the D channel; the B channels' far end echoes what it hears.
    std::array<sim::SocketPeer*, sim::kMaxLines> peer{};
};

// The embedded default configuration (a .reg text).
extern const char* const kDefaultConfig;

class Rig {
public:
    Rig();
    ~Rig();

    plat::Host host;
    std::vector<std::unique_ptr<sim::Card>> boards;
    // What is at the far end of the boards' lines; destroyed before the boards.
    std::vector<std::unique_ptr<sim::IsdnNetworkSide>> isdn_networks;
    std::vector<std::unique_ptr<sim::RobbedBitFarEnd>> robbed_bit_far_ends;

    // Loads a .reg text into the registry; false with the reason.
    bool load_config(const std::string& text, std::string* error);
    // Writes the firmware image file the driver opens.
    void set_firmware(const std::vector<uint8_t>& image);

    sim::Card& add_board(const sim::BoardConfig& config);
    // A board as the configuration of that instance describes it.
    sim::Card& add_board_for(unsigned instance, uint32_t slot);

    // Puts a far end on line n of a board and returns it (owned by the rig).
    sim::IsdnNetworkSide& attach_isdn_network(sim::Card& card, unsigned line, sim::SwitchVariant variant, bool e1);
    sim::IsdnNetworkSide& attach_isdn_network(sim::Card& card, unsigned line, const sim::IsdnNetworkConfig& config);
    sim::RobbedBitFarEnd& attach_robbed_bit(sim::Card& card, unsigned line, sim::RobbedBitFarEnd::Protocol protocol);
    // What is at the far end of a line: as its configuration says (Default), nothing
    // (None: no signal, layer 1 stays down), an ISDN network side, a robbed-bit far end,
    // a leased-line peer (signal only), or an outside program through a socket (Peer).
    enum class FarKind { Default, None, Isdn, RobbedBit, Leased, Peer };
    // A far end on every line of the board: the ISDN network side of the configured
    // switch variant (keeping its link up), or a robbed-bit far end of the configured
    // start protocol; leased lines get none. `kinds` overrides it line by line (lines
    // beyond it keep the default; Peer lines are left for the caller).
    FarEnds attach_far_ends(sim::Card& card, unsigned instance, const std::vector<FarKind>& kinds = {});

    NTSTATUS load_driver();
    plat::ndis::Adapter* initialize(unsigned instance);
    void halt(plat::ndis::Adapter* adapter);
    static Adapter* driver_adapter(plat::ndis::Adapter* adapter);

    size_t leaked_allocations() const { return host.allocations.size(); }
    size_t leaked_mappings() const { return host.io.mapped(); }
    size_t leaked_shared_memory() const { return host.phys.blocks(); }

    std::string parameters_key(unsigned instance) const;

private:
    std::string files_dir_;
};

// The five ISDN switch variants as the scenario tests run them (Euro ISDN on E1).
struct IsdnVariantCase {
    const char* name;
    sim::SwitchVariant variant;
    bool e1;
};
extern const IsdnVariantCase kIsdnVariants[5];

// Runs fn under the adapter's spin lock, as the driver's own contexts run.
void with_adapter_lock(Adapter* adapter, const std::function<void()>& fn);
// Advances the clock in 5 ms steps until done() holds or limit has passed; answers done().
bool run_until(plat::Host& host, const std::function<bool()>& done, plat::VTime limit);

// The driver's image as installed (its file's bytes: the version resource those who read
// its version look at).
std::string driver_file_image();
// The driver's trace lines (RSS_TRACE) on or off, as a checked build's debug switch.
void set_driver_trace(bool on);

// The name of a SignallingProtocol value.
std::string signalling_name(uint32_t protocol);

}  // namespace rig
