// The bench the ISDN network side's tests share: a network side on a line, with the
// user side played by the test as raw frames, and octet helpers for writing frames and
// messages as hex.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/far/isdn_network.h"

namespace isdn_bench {

using Bytes = std::vector<uint8_t>;
using sim::IsdnNetworkSide;
namespace q931 = sim::q931;
namespace lapd = sim::lapd;

// "08 02 80 01 0F" -> bytes; '...' quotes IA5 text.
inline Bytes hex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            i++;
        } else if (s[i] == '\'') {
            size_t e = s.find('\'', i + 1);
            b.insert(b.end(), s.begin() + long(i) + 1, s.begin() + long(e));
            i = e + 1;
        } else {
            b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return b;
}

inline std::string show(const Bytes& b)
{
    std::string s;
    char t[4];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02X ", v);
        s += t;
    }
    return s;
}

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Bench {
    plat::Host host;
    sim::Line line{0};
    IsdnNetworkSide net;
    std::vector<Bytes> sent;  // frames to the adapter, oldest first
    std::vector<std::pair<uint32_t, Bytes>> bearer;  // frames to the adapter on B channels
    uint8_t ns = 0, nr = 0;   // the user side's V(S) and V(R)
    bool answer_enquiries = true;  // as a live user side: RR response, F = 1, to a poll

    explicit Bench(sim::IsdnNetworkConfig cfg = {}) : net(host, line, cfg)
    {
        line.on_frame_to_adapter([this](uint32_t mask, const Bytes& f) {
            if ((mask & net.d_channel_mask()) == 0) {
                bearer.push_back({mask, f});
                return;
            }
            EXPECT_EQ(mask, net.d_channel_mask());
            auto p = lapd::parse(f);
            if (answer_enquiries && p && p->kind == lapd::Frame::Kind::S && p->cr && p->pf) {
                host.sched.after(100, [this] {
                    line.frame_from_adapter(net.d_channel_mask(), lapd::build_s(0, true, 0, lapd::SType::Rr, nr, true));
                });
                return;
            }
            sent.push_back(f);
        });
    }
    void user(const Bytes& frame, plat::VTime settle = plat::ms(1))
    {
        line.frame_from_adapter(net.d_channel_mask(), frame);
        host.run_for(settle);
    }
    void user(const std::string& frame) { user(hex(frame)); }
    std::vector<std::string> take()
    {
        std::vector<std::string> v;
        for (auto& f : sent) v.push_back(show(f));
        sent.clear();
        return v;
    }
    void up()
    {
        user("00 01 7F");
        ASSERT_EQ(take(), std::vector<std::string>{"00 01 73 "});
        ns = nr = 0;
    }
    // The user sends a Q.931 message in sequence, acknowledging what it has.
    void send(const std::string& message)
    {
        Bytes f = cat({0x00, 0x01, uint8_t(ns << 1), uint8_t(nr << 1)}, hex(message));
        ns = uint8_t((ns + 1) % 128);
        user(f);
    }
    // The messages the network sent since the last look; I-frames are acknowledged.
    std::vector<q931::Message> messages(bool ack = true)
    {
        host.run_for(plat::ms(1));
        std::vector<q931::Message> out;
        auto frames = std::move(sent);
        sent.clear();
        for (const Bytes& f : frames) {
            auto p = lapd::parse(f);
            if (!p || p->kind != lapd::Frame::Kind::I) continue;
            EXPECT_EQ(p->ns, nr) << "in sequence";
            nr = uint8_t((p->ns + 1) % 128);
            q931::Decoded d = q931::decode(p->info);
            EXPECT_TRUE(d.ok() && d.invalid.empty() && d.missing.empty()) << show(p->info);
            out.push_back(d.msg);
        }
        if (ack && !out.empty()) user(lapd::build_s(0, true, 0, lapd::SType::Rr, nr, false));
        sent.clear();
        return out;
    }
};

inline std::vector<std::string> names(const std::vector<q931::Message>& ms)
{
    std::vector<std::string> v;
    for (auto& m : ms) v.push_back(q931::message_name(m.type));
    return v;
}

}  // namespace isdn_bench
