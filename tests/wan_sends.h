// Frames a test sends on a WAN link as NDISWAN sends them: each packet and its data stay
// where they are until the driver has completed them.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ndis/ndis_host.h"

struct WanSends {
    std::deque<NDIS_WAN_PACKET> packets;  // in the order sent
    std::deque<std::vector<uint8_t>> payloads;
    std::vector<NDIS_STATUS> answers;  // the driver's answer to each send

    NDIS_STATUS send(plat::ndis::NdisState& ndis, plat::ndis::Adapter* na, NDIS_WAN_LINK_HANDLE link,
                     const std::vector<uint8_t>& f)
    {
        payloads.push_back(f);
        packets.emplace_back();
        NDIS_WAN_PACKET& p = packets.back();
        std::memset(&p, 0, sizeof p);
        p.CurrentBuffer = payloads.back().data();
        p.CurrentLength = ULONG(f.size());
        answers.push_back(ndis.send(na, link, &p));
        return answers.back();
    }

    // How often each packet came back from the driver, and with which statuses.
    static std::map<PNDIS_WAN_PACKET, std::vector<NDIS_STATUS>> completions(const plat::ndis::Adapter* na)
    {
        std::map<PNDIS_WAN_PACKET, std::vector<NDIS_STATUS>> m;
        for (const auto& c : na->send_completions) m[c.packet].push_back(c.status);
        return m;
    }
    // Every send from the `first` on was taken and came back once, successfully.
    void expect_each_taken_and_completed_once(const plat::ndis::Adapter* na, size_t first = 0)
    {
        auto done = completions(na);
        for (size_t i = first; i < packets.size(); i++) {
            EXPECT_EQ(answers[i], NDIS_STATUS_PENDING) << "send " << i + 1 << " refused";
            EXPECT_EQ(done[&packets[i]], std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}) << "send " << i + 1;
        }
    }
};

// A frame of `bytes` whose first byte is its number `seq`, each of the others set by it and its place.
inline std::vector<uint8_t> numbered_frame(int seq, size_t bytes)
{
    std::vector<uint8_t> f(bytes);
    for (size_t i = 0; i < f.size(); i++) f[i] = uint8_t(seq * 31 + i);
    f[0] = uint8_t(seq);
    return f;
}
