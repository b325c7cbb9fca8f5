// The ISDN network side put together: its data link and call side on the line, the
// line's frames split between them (the D channel to the link, B-channel frames to the
// call side's bridge), and the event log's words for what it holds.
#include "sim/far/isdn_network.h"

#include <cstdio>

namespace sim {

namespace {

IsdnNetworkConfig checked(IsdnNetworkConfig cfg)
{
    if (cfg.k == 0 || cfg.k > 127) cfg.k = 7;
    return cfg;
}

}  // namespace

std::string hex_bytes(const std::vector<uint8_t>& b, size_t max)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        if (i) s += ' ';
        s += t;
    }
    if (b.size() > max) s += " ...";
    return s;
}

std::string IsdnEvent::describe() const
{
    if (text.empty() && message && (kind == Kind::MessageIn || kind == Kind::MessageOut)) return q931::dump(*message);
    if (frame.empty()) return text;
    auto f = lapd::parse(frame);
    return f ? lapd::describe(*f) + ": " + hex_bytes(frame) : hex_bytes(frame);
}

IsdnNetworkSide::IsdnNetworkSide(plat::Host& host, Line& line, IsdnNetworkConfig config)
    : line_(line),
      cfg_(checked(config)),
      log_(host),
      link_(host, line, cfg_, counters_, log_),
      calls_(host, line, cfg_, link_, counters_, log_),
      self_(std::make_shared<IsdnNetworkSide*>(this))
{
    link_.set_user(&calls_);
    std::weak_ptr<IsdnNetworkSide*> weak = self_;
    line_.on_frame_from_adapter([weak, this](uint32_t channels, const std::vector<uint8_t>& f) {
        if (!weak.expired()) from_line(channels, f);
    });
    line_.on_condition([weak] {
        if (auto s = weak.lock()) (*s)->link_.line_condition();
    });
}

IsdnNetworkSide::~IsdnNetworkSide() { self_.reset(); }

void IsdnNetworkSide::from_line(uint32_t channels, const std::vector<uint8_t>& frame)
{
    const uint32_t d = link_.d_channel_mask();
    if ((channels & ~d) != 0) calls_.bridge(channels & ~d, frame);
    if ((channels & d) != 0) link_.receive(frame);
}

}  // namespace sim
