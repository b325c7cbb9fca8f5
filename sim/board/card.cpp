#include "sim/board/card.h"

#include "sim/board/hdlc.h"
#include "sim/board/tsswitch.h"

namespace sim {

// The models are built first, each knowing only its own configuration; connect() then
// ties them together.
Card::Card(plat::Host& host, const BoardConfig& config) : Board(host, config)
{
    for (unsigned n = 0; n < kMaxLines; n++) lines_[n] = std::make_unique<Line>(n);
    fit_framers();

    // HDLC controller and time-slot switch.
    hdlc_model_ = std::make_unique<HdlcController>(host, *this);
    set_hdlc(hdlc_model_.get());
    tsswitch_ = std::make_unique<TimeSlotSwitch>(*this, *hdlc_model_);

    // Modem processors, one model per fitted socket.
    for (unsigned s = 0; s < kMaxSockets; s++) {
        if (!socket_fitted(int(s))) continue;
        modems_[s] = std::make_unique<ModemSocket>(host.sched, module_type(config.module_id[s]));
        set_socket(int(s), modems_[s].get());
    }
    number_modem_slots();
    connect();
}

// One framer per line, in the board's window, in or out of reset as its latch says.
void Card::fit_framers()
{
    for (unsigned n = 0; n < line_count(); n++) {
        framers_[n] = std::make_unique<Framer>(host().sched, *lines_[n]);
        framers_[n]->hw_reset(framers_in_hw_reset());
        set_framer(int(n), framers_[n].get());
    }
}

// Socket j of a group's sockets starts its TDM numbering at j x the board's step; the
// six-pump modules without a variant are told their slots by the TDM set-up message.
void Card::number_modem_slots()
{
    const BoardType& t = type();
    for (unsigned g = 0; g < 4; g++)
        for (unsigned j = 0; j < t.sockets_per_group[g]; j++) {
            unsigned k = j + g * t.sockets_per_group[g];
            if (k >= kMaxSockets || !modems_[k]) continue;
            uint32_t id = config().module_id[k];
            modems_[k]->wire(k < 8 ? t.socket_group[k] : 0, j * t.timeslot_step, id == 2 || id == 5 || id == 14 || id == 17);
        }
}

// Every way one model reaches another, made here and nowhere else:
//
//   from            to                what
//   framer n        board             its interrupt, on function 1
//   line n          framer n          the far end's line condition and error counts
//   line n          time-slot switch  the far end's frames towards the adapter
//   HDLC controller time-slot switch  the frames it sends
//   board latch     every framer      hardware reset in and out
//   framers         HDLC controller,  framer_clock, bus_rate, bus_slot_channel and
//                   time-slot switch  bus_map_generation: each line's system bus
//   modem sockets   time-slot switch  a pump's frames to the line and to the controller
//   time-slot sw.   modem sockets     frames from the controller's slots and the line's
//
// The HDLC controller and the switch hold the card itself and ask it the four system-bus
// questions on each use, so a test may answer them instead of the framers by assigning
// those members.
void Card::connect()
{
    for (unsigned n = 0; n < line_count(); n++) {
        Framer* f = framers_[n].get();
        f->on_irq([this, f](bool on) { request_irq(1, f, on); });
        lines_[n]->on_condition([f] { f->condition_changed(); });
        lines_[n]->on_errors([f](unsigned pair, unsigned count) { f->count_errors(pair, count); });
        lines_[n]->on_frame_to_adapter(
            [this, n](uint32_t channels, const std::vector<uint8_t>& f) { tsswitch_->from_line(n, channels, f); });
    }
    hdlc_model_->on_transmit(
        [this](unsigned g, unsigned c, const std::vector<uint8_t>& f) { tsswitch_->from_hdlc(g, c, f); });
    on_hw_reset([this](bool in_reset) {
        for (auto& f : framers_)
            if (f) f->hw_reset(in_reset);
    });

    framer_clock = [this](unsigned line) { return line < line_count() && framers_[line] && framers_[line]->clocking(); };
    bus_slot_channel = [this](unsigned line, unsigned slot) {
        return line < line_count() && framers_[line] ? framers_[line]->bus_slot_channel(slot) : -1;
    };
    bus_rate = [this](unsigned line) { return line < line_count() && framers_[line] ? framers_[line]->bus_rate() : 0u; };
    bus_map_generation = [this](unsigned line) {
        return line < line_count() && framers_[line] ? framers_[line]->bus_map_generation() : uint64_t(0);
    };

    for (auto& m : modems_) {
        if (!m) continue;
        m->on_to_line([this](unsigned g, unsigned slot, const std::vector<uint8_t>& f) { tsswitch_->modem_to_line(g, slot, f); });
        m->on_to_controller(
            [this](unsigned g, unsigned slot, const std::vector<uint8_t>& f) { tsswitch_->frame_from_modem(g, slot, f); });
    }
    tsswitch_->on_modem_slot([this](unsigned g, unsigned slot, const std::vector<uint8_t>& f) {
        for (auto& m : modems_)
            if (m && m->group() == g && m->from_controller(slot, f)) return;
    });
    tsswitch_->on_line_to_modem([this](unsigned g, unsigned slot, const std::vector<uint8_t>& f) {
        for (auto& m : modems_)
            if (m && m->group() == g && m->from_line(slot, f)) return true;
        return false;
    });
}

Card::~Card()
{
    set_hdlc(nullptr);
    for (unsigned s = 0; s < kMaxSockets; s++)
        if (modems_[s]) set_socket(int(s), nullptr);
}

}  // namespace sim
