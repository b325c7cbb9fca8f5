// For tests and fuzz targets of the status snapshot: the objects a snapshot is spread
// over (a line interface, the line's channels, the modems of the board's modules) and
// the targets that name them, as an adapter builds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QLCommon/Adapter.h"

// Modules of one line, each of `processors` processors of `pumps` pumps.
inline CModemShape SnapshotShape(uint32_t modules, uint32_t processors, uint32_t pumps)
{
    CModemShape shape;
    for (uint32_t m = 0; m < modules; m++) shape.Modules.push_back(CModuleShape{0, std::vector<uint32_t>(processors, pumps)});
    return shape;
}

struct SnapshotTree {
    CRockyLineInterface li{nullptr, nullptr, 2};
    std::vector<std::unique_ptr<CRockyChannel>> channels;
    std::vector<std::unique_ptr<CRockyModem>> modems;
    uint32_t wordA[CVX2430Adapter::kModuleWords] = {}, wordB[CVX2430Adapter::kModuleWords] = {};
    CModemShape shape;
    CSnapshotTargets targets;

    // Channels 1 to channelCount, of which dChannel is the line's D channel (24 on T1, 16
    // on E1); every modem of the shape; the snapshot lists every module, in order.
    SnapshotTree(uint32_t channelCount, uint32_t dChannel, CModemShape boardShape) : shape(std::move(boardShape))
    {
        for (uint32_t n = 1; n <= channelCount; n++)
            channels.push_back(std::make_unique<CRockyChannel>(nullptr, n, n == dChannel ? 1 : 0));
        for (uint32_t n = 1; n <= shape.ModemCount(); n++) {
            ModemAddress a{};
            shape.AddressOf(n, &a);
            modems.push_back(std::make_unique<CRockyModem>(nullptr, n, nullptr, a));
        }
        targets.LineInterface = &li;
        for (auto& c : channels) targets.Channels.push_back(c.get());
        for (auto& m : modems) targets.Modems.push_back(m.get());
        targets.Shape = &shape;
        for (uint32_t m = 0; m < shape.Modules.size(); m++) targets.Modules.push_back(m);
        targets.ModuleWordA = wordA;
        targets.ModuleWordB = wordB;
    }
    SnapshotTree(const SnapshotTree&) = delete;
    SnapshotTree& operator=(const SnapshotTree&) = delete;

    // What channel or modem n (from 1) shows.
    std::string channel(uint32_t n) { return channels[n - 1]->GetViewText(); }
    std::string modem(uint32_t n) { return modems[n - 1]->GetViewText(); }
};
