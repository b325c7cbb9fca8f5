/*
 * Carries frames between the controller's time slots, the lines' channels and the modem slots.
 * Each entry point first takes a View of the group: port mode, whether the framer bus matches the
 * port rate, and the bus map generation. bus_slot and bus_channel turn a controller slot into a
 * line channel, asking the card's framer. Answers are cached in kept_ per bus map generation, and
 * from_hdlc's results are cached in routes_ while the controller's map generation also holds.
 * Every outcome bumps one of the Stats counters.
 */
#include "sim/board/tsswitch.h"

#include <bit>
#include <cstring>

#include "sim/board/card.h"
#include "sim/board/hdlc.h"

namespace sim {

namespace {
// Bit 7 of a map byte marks the slot enabled; bits 0-4 hold its channel.
constexpr uint8_t kEnabled = 0x80;
}  // namespace

TimeSlotSwitch::TimeSlotSwitch(Card& card, HdlcController& hdlc) : card_(card), hdlc_(hdlc) {}

TimeSlotSwitch::View TimeSlotSwitch::view(unsigned group) const
{
    View v;
    v.group = group;
    v.mode = hdlc_.port_mode(group);
    // Rate is in kbit/s; any other mode gives 0, so nothing in that group is ever at rate. Without
    // a bus_rate hook the framer counts as matching any rate.
    unsigned rate = v.mode == 0 ? 1544 : v.mode == 1 ? 2048 : v.mode == 3 ? 8192 : 0;
    unsigned framer = rate == 0 ? 0 : card_.bus_rate ? card_.bus_rate(group) : Card::kAnyBusRate;
    v.at_rate = rate != 0 && (framer == rate || framer == Card::kAnyBusRate);
    // Generation 0 (no hook, or a group past the four kept entries) turns off every cache below.
    v.generation = card_.bus_map_generation && group < kept_.size() ? card_.bus_map_generation(group) : 0;
    return v;
}

// Examples: mode 1 slot 5 gives bus slot 6; mode 3 slot 8 gives bus slot 2, while slot 9 gives
// kModemSlot even when the bus is not at rate.
int TimeSlotSwitch::bus_slot(const View& v, unsigned slot)
{
    switch (v.mode) {
    case 0:
        if (slot >= 24) return kNoSlot;
        return v.at_rate ? int(slot + 1) : kNoSlot;
    case 1:
        if (slot >= 31) return kNoSlot;
        return v.at_rate ? int(slot + 1) : kNoSlot;
    case 3:
        if (slot % 4 != 0) return kModemSlot;
        return v.at_rate ? int(slot / 4) : kNoSlot;
    default: return kNoSlot;
    }
}

int TimeSlotSwitch::bus_slot(unsigned group, unsigned slot) const { return bus_slot(view(group), slot); }

int TimeSlotSwitch::bus_channel(const View& v, unsigned bus) const
{
    if (!card_.bus_slot_channel) return -1;
    // Bus slots of 32 or more have no cache entry, and neither does generation 0, so the framer is
    // asked every time.
    if (bus >= 32 || v.generation == 0) {
        int ch = card_.bus_slot_channel(v.group, bus);
        return ch >= 0 && ch < 32 ? ch : -1;
    }
    Kept& k = kept_[v.group];
    // Kept entries start at generation 0, which never equals a live generation, so the first use
    // also resets the cache to kUnknown.
    if (k.generation != v.generation) {
        k.generation = v.generation;
        for (int8_t& c : k.channel) c = Kept::kUnknown;
    }
    int8_t& known = k.channel[bus];
    if (known == Kept::kUnknown) {
        int ch = card_.bus_slot_channel(v.group, bus);
        // Answers are normalised to -1..31, which keeps them distinct from kUnknown (-2).
        known = int8_t(ch >= 0 && ch < 32 ? ch : -1);
    }
    return known;
}

int TimeSlotSwitch::line_channel(const View& v, unsigned slot) const
{
    int bus = bus_slot(v, slot);
    return bus < 0 ? -1 : bus_channel(v, unsigned(bus));
}

// The maps are read a word (four slots) at a time; a word with no enabled slot is passed over.
void TimeSlotSwitch::from_hdlc(unsigned group, unsigned channel, const std::vector<uint8_t>& frame)
{
    View v = view(group);
    uint32_t mask = 0;
    bool modem = false;
    Route* route = v.generation != 0 && group < routes_.size() && channel < 32 ? &routes_[group][channel] : nullptr;
    // The cached route is reused only while the controller maps, bus map, port mode and rate all
    // match what it was built from.
    if (route != nullptr && route->map_generation == hdlc_.map_generation() && route->bus_generation == v.generation &&
        route->mode == v.mode && route->at_rate == v.at_rate) {
        if (route->modem_slot >= 0 && modem_sink_) {
            modem_sink_(group, unsigned(route->modem_slot), frame);
            ++stats_.to_modem;
        }
        to_line(group, route->mask, route->modem_slot >= 0, frame);
        return;
    }
    int modem_slot = -1;
    // Bytes of a map word enabled for the channel (bit 7 set, bits 0-4 the channel; bits
    // 5-6 do not count): zero bytes of `diff`, found exactly (no borrow between bytes).
    const uint32_t want = (kEnabled | (channel & 0x1F)) * 0x01010101u;
    for (unsigned w = 0; w < HdlcController::kSlots / 4; w++) {
        const uint32_t diff = (hdlc_.map_word(true, group, w) & 0x9F9F9F9Fu) ^ want;
        // Exact zero-byte test: bit 7 of each byte is set only when that byte of diff is 0. Diff
        // byte 0x00 gives ~(0x7F) and so 0x80; byte 0x80 gives ~(0xFF) and so 0.
        uint32_t zero = ~(((diff & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | diff | 0x7F7F7F7Fu);
        if (channel >= 32) zero = 0;  // no map byte names a channel beyond 31
        for (; zero != 0; zero &= zero - 1) {
            // countr_zero / 8 is the byte index, which the code takes as slot 4w + index.
            const unsigned s = 4 * w + unsigned(std::countr_zero(zero)) / 8;
            if (bus_slot(v, s) == kModemSlot) {
                // A modem channel's slots carry one stream: hand the frame over once, on its first slot.
                if (!modem && modem_sink_) {
                    modem_sink_(group, s, frame);
                    ++stats_.to_modem;
                }
                // Only the first modem slot is remembered, for the cached route to replay.
                if (!modem) modem_slot = int(s);
                modem = true;
                continue;
            }
            int ch = line_channel(v, s);
            if (ch >= 0) mask |= 1u << ch;
        }
    }
    // Replaying this route repeats both the modem hand-over and the line mask without scanning the
    // maps.
    if (route != nullptr) *route = {hdlc_.map_generation(), v.generation, v.mode, v.at_rate, mask, modem_slot};
    to_line(group, mask, modem, frame);
}

void TimeSlotSwitch::to_line(unsigned group, uint32_t mask, bool modem, const std::vector<uint8_t>& frame)
{
    // A frame is counted dropped only when it reached neither a line nor a modem.
    if (mask != 0 && group < card_.line_count() && card_.framer_clock && card_.framer_clock(group)) {
        card_.line(group).frame_from_adapter(mask, frame);
        ++stats_.to_line;
    } else if (!modem) {
        ++stats_.dropped;
    }
}

void TimeSlotSwitch::from_line(unsigned line, uint32_t channels, const std::vector<uint8_t>& frame)
{
    if (!card_.framer_clock || !card_.framer_clock(line)) {
        ++stats_.dropped;
        return;
    }
    View v = view(line);
    // Only slots on the framer's bus carry a line channel (none when the bus is at another
    // rate): slots 0-23 (T1) or 0-30 (E1) carry bus slot + 1, every fourth slot (128 slots)
    // slot / 4. `hits`: the bus slots carrying one of the frame's channels.
    uint32_t hits = 0;
    // With first 1 and last 0 the loop is empty, so a bus not at rate yields no hits.
    unsigned first = 1, last = 0, step = 1;
    if (v.at_rate) {
        if (v.mode == 3)
            first = 0, last = 31, step = 4;
        else
            last = v.mode == 0 ? 24 : 31;
        Kept* k = v.generation != 0 && line < kept_.size() ? &kept_[line] : nullptr;
        if (k != nullptr && k->slots_generation == v.generation && k->slots_mode == v.mode) {
            // Cached path: OR together the slot sets of each channel in the frame.
            for (uint32_t c = channels; c != 0; c &= c - 1) hits |= k->slots_of[std::countr_zero(c)];
        } else {
            uint32_t slots_of[32] = {};
            for (unsigned bus = first; bus <= last; bus++) {
                int ch = bus_channel(v, bus);
                if (ch >= 0) slots_of[ch] |= 1u << bus;
                if (ch >= 0 && (channels >> ch & 1)) hits |= 1u << bus;
            }
            if (k != nullptr) {
                k->slots_generation = v.generation;
                k->slots_mode = v.mode;
                std::memcpy(k->slots_of, slots_of, sizeof slots_of);
            }
        }
    }
    uint32_t delivered = 0;  // controller channels the frame went to
    bool to_modem = false;
    if (modem_listener_)
        for (uint32_t h = hits; h != 0; h &= h - 1) {
            // Back from bus slot to controller slot. T1 bus 6 gives slot 5; mode 3 bus 2 gives
            // slot 8.
            const unsigned s = (unsigned(std::countr_zero(h)) - first) * step;
            if (modem_listener_(line, s, frame)) to_modem = true;
        }
    if (to_modem) ++stats_.to_modem;
    for (uint32_t h = hits; h != 0; h &= h - 1) {
        const unsigned s = (unsigned(std::countr_zero(h)) - first) * step;
        uint8_t byte = hdlc_.map_byte(false, line, s);
        if (!(byte & kEnabled)) continue;
        unsigned channel = byte & 0x1F;
        // A channel mapped on several slots receives the frame once.
        if (delivered >> channel & 1) continue;
        delivered |= 1u << channel;
        hdlc_.receive(line, channel, frame);
        ++stats_.to_hdlc;
    }
    if (delivered == 0 && !to_modem) ++stats_.dropped;
}

bool TimeSlotSwitch::reaches_controller(unsigned line, uint32_t channels) const
{
    if (!card_.framer_clock || !card_.framer_clock(line)) return false;
    View v = view(line);
    // Unlike from_line, every slot is scanned, and the receive channel must also be active.
    for (unsigned s = 0; s < HdlcController::kSlots; s++) {
        uint8_t byte = hdlc_.map_byte(false, line, s);
        int ch = line_channel(v, s);
        if ((byte & kEnabled) && ch >= 0 && (channels >> ch & 1) && hdlc_.channel_active(false, line, byte & 0x1F)) return true;
    }
    return false;
}

void TimeSlotSwitch::modem_to_line(unsigned group, unsigned slot, const std::vector<uint8_t>& frame)
{
    View v = view(group);
    int ch = line_channel(v, slot);
    if (ch < 0 || group >= card_.line_count() || !card_.framer_clock || !card_.framer_clock(group)) {
        ++stats_.dropped;
        return;
    }
    // A modem slot feeds exactly one line channel.
    card_.line(group).frame_from_adapter(1u << ch, frame);
    ++stats_.to_line;
}

void TimeSlotSwitch::frame_from_modem(unsigned group, unsigned slot, const std::vector<uint8_t>& frame)
{
    uint8_t byte = hdlc_.map_byte(false, group, slot);
    // Only modem slots whose receive map byte is enabled are accepted.
    if (bus_slot(group, slot) != kModemSlot || !(byte & kEnabled)) {
        ++stats_.dropped;
        return;
    }
    hdlc_.receive(group, byte & 0x1F, frame);
    ++stats_.to_hdlc;
}

}  // namespace sim
