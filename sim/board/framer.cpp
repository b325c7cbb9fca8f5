/*
 * Models one framer's register window. Each access is first checked against the register layout,
 * then dispatched through a per-register table of read and write handlers, with plain storage
 * where the table has none. Line changes come in through condition_changed, which recomputes ALM1
 * and ALM2, latches changed bits into the status registers, and then re-evaluates the interrupt
 * and both periodic timers. update_irq, update_multiframe and update_onesec each derive their
 * wanted state from the registers, so a handler that changes enables, framing or reset state must
 * call them afterwards. Hardware reset and write logging send accesses down separate cold paths.
 */
#include "sim/board/framer.h"

#include <algorithm>
#include <atomic>

#include "platform/host/history.h"

namespace sim {

namespace {
// ISR7 has the lowest register number, so ISRn is at kIsr7 + 7 - n: ISR4 is 0x07 and ISR0 is 0x0B;
// the IER registers follow the same pattern.
constexpr unsigned isr_reg(unsigned n) { return Framer::kIsr7 + 7 - n; }  // ISRn
constexpr unsigned ier_reg(unsigned n) { return Framer::kIer7 + 7 - n; }  // IERn
// Multiframe periods are built from this: 24 frames give 3000, so 30 ms holds 10 T1 multiframes.
constexpr plat::VTime kFrameUs = 125;                                      // one frame at 8000 frames/s
}  // namespace

Framer::Framer(plat::Scheduler& sched, Line& line) : sched_(sched), line_(line)
{
    build_table();
    // ALM1 and ALM2 are seeded from the current line, so the first condition_changed latches only
    // real edges.
    reset_registers();
}

Framer::~Framer()
{
    // The scheduled lambdas capture this, so any pending event must be cancelled before the object
    // goes away.
    if (soft_reset_event_ != 0) sched_.cancel(soft_reset_event_);
    if (multiframe_event_ != 0) sched_.cancel(multiframe_event_);
    if (onesec_event_ != 0) sched_.cancel(onesec_event_);
}

void Framer::build_table()
{
    // Read-only registers get a discarding writer; a null writer would store the value instead.
    const WriteFn ignored = writer<&Framer::write_ignored>;
    table_[kDid] = {reader<&Framer::read_did>, ignored};
    table_[kPcr0] = {reader<&Framer::read_pcr0>, writer<&Framer::write_pcr0>};
    // RCR0 reads back from storage, but each write re-evaluates the line condition.
    table_[kRcr0] = {nullptr, writer<&Framer::write_framing>};
    table_[kIrr] = {reader<&Framer::read_irr>, ignored};
    for (unsigned r = kIsr7; r <= kIsr0; ++r) table_[r] = {reader<&Framer::read_isr>, ignored};
    for (unsigned r = kIer7; r <= kIer0; ++r) table_[r] = {nullptr, writer<&Framer::write_ier>};
    table_[kRstat] = {reader<&Framer::read_rstat>, ignored};
    table_[kAlm1] = {reader<&Framer::read_alm1>, ignored};
    table_[kAlm2] = {reader<&Framer::read_alm2>, ignored};
    for (unsigned r = kCounters; r <= kCountersEnd; ++r) table_[r] = {reader<&Framer::read_counter>, ignored};
    table_[kSbiCr] = {nullptr, writer<&Framer::write_bus_map>};
    for (unsigned k = 0; k < 32; ++k) {
        // RSIG has no writer, so a write stores the low nibble that read_rsig returns under the
        // far end's bits.
        table_[kRsig + k] = {reader<&Framer::read_rsig>, nullptr};
        table_[kTpc + k] = {nullptr, writer<&Framer::write_tpc>};
        table_[kSbc + k] = {nullptr, writer<&Framer::write_bus_map>};
    }
}

// ---- window ----

// A register's offset is a multiple of 4 below the window's end.
namespace {
// With 512 registers this is 0x7FC. Any bit outside it, whether in the low two bits or at 0x800
// and above, makes the access stray; 2 and 0x800 are examples.
constexpr uint32_t kRegisterOffsetBits = 4 * (Framer::kRegisters - 1);
constexpr bool is_register(uint32_t offset) { return (offset & ~kRegisterOffsetBits) == 0; }
}  // namespace

uint32_t Framer::mmio_read(uint32_t offset, unsigned width)
{
    // In hardware reset every read takes the cold path and returns 0.
    if (!is_register(offset) || width == 0 || s_.hw_reset) [[unlikely]]
        return read_off_table(offset, width);
    const unsigned reg = offset / 4;
    const ReadFn read = table_[reg].read;
    return read == nullptr ? s_.regs[reg] : read(*this, reg);
}

// A stray access counts; in hardware reset every register reads 0.
uint32_t Framer::read_off_table(uint32_t offset, unsigned width)
{
    if (!is_register(offset) || width == 0) ++s_.stray;
    return 0;
}

void Framer::mmio_write(uint32_t offset, unsigned width, uint32_t value)
{
    // writes_off_table_ folds hardware reset and logging into one flag, so the fast path tests
    // only once.
    if (!is_register(offset) || width == 0 || writes_off_table_) [[unlikely]]
        return write_off_table(offset, width, value);
    write_register(offset / 4, uint8_t(value));
}

// Stray and in hardware reset: dropped and counted; else logged, then written.
void Framer::write_off_table(uint32_t offset, unsigned width, uint32_t value)
{
    // Stray writes and writes during hardware reset are counted but never logged.
    if (!is_register(offset) || width == 0 || s_.hw_reset) {
        ++s_.stray;
        return;
    }
    const unsigned reg = offset / 4;
    if (log_writes_) plat::push_bounded(writes_, Write{sched_.now(), reg, uint8_t(value)});
    write_register(reg, uint8_t(value));
}

void Framer::write_register(unsigned reg, uint8_t v)
{
    const WriteFn write = table_[reg].write;
    if (write == nullptr)
        s_.regs[reg] = v;
    else
        write(*this, reg, v);
}

void Framer::poke(unsigned reg, uint8_t value)
{
    // An out-of-range register is ignored, but the bus map generation still advances.
    if (reg < kRegisters) s_.regs[reg] = value;
    bus_map_changed();
}

void Framer::bus_map_changed()
{
    // The counter is shared by all framers, so a generation value never repeats across them.
    static std::atomic<uint64_t> generations{0};
    bus_map_generation_ = ++generations;
}

// ---- reset ----

void Framer::reset_registers()
{
    // Cancelling first keeps a pending soft-reset completion from running the reset again later.
    if (soft_reset_event_ != 0) sched_.cancel(soft_reset_event_);
    soft_reset_event_ = 0;
    s_.regs.fill(0);
    s_.soft_reset = false;
    bus_map_changed();
    s_.alm1 = alarms_from_line();
    s_.alm2 = alarms2_from_line();
    update_irq();
    update_multiframe();
    update_onesec();
}

void Framer::hw_reset(bool in_reset)
{
    s_.hw_reset = in_reset;
    // The diversion flag has to be recomputed whenever either input changes.
    writes_off_table_ = log_writes_ || s_.hw_reset;
    reset_registers();  // the bus map changes with it
}

uint8_t Framer::read_pcr0(unsigned reg) { return uint8_t(s_.regs[reg] | (s_.soft_reset ? 0x80 : 0)); }

void Framer::write_pcr0(unsigned reg, uint8_t v)
{
    // Bit 7 is never stored; read_pcr0 reports it from soft_reset. Writing it as 0 therefore
    // cannot end a running reset.
    s_.regs[reg] = uint8_t(v & 0x7F);
    if ((v & 0x80) && !s_.soft_reset) {
        s_.soft_reset = true;
        // If the time is nullopt, no event is scheduled and the soft reset lasts until
        // reset_registers runs some other way.
        if (soft_reset_time_)
            soft_reset_event_ = sched_.after(*soft_reset_time_, [this] {
                soft_reset_event_ = 0;
                reset_registers();
            });
    }
    condition_changed();  // the framing may now match the line, or no longer
    bus_map_changed();    // the bus stops while a reset runs
}

void Framer::write_framing(unsigned reg, uint8_t v)
{
    s_.regs[reg] = v;
    condition_changed();
}

// ---- interrupts ----

uint8_t Framer::read_irr(unsigned)
{
    uint8_t irr = 0;
    // For example, ISR7 & IER7 non-zero sets bit 7, so IRR reads 0x80.
    for (unsigned n = 0; n < 8; ++n)
        if (s_.regs[isr_reg(n)] & s_.regs[ier_reg(n)]) irr |= uint8_t(1u << n);
    return irr;
}

uint8_t Framer::read_isr(unsigned reg)
{
    uint8_t v = s_.regs[reg];
    // The value is taken before clearing, and the request is recomputed because it may now drop.
    s_.regs[reg] = 0;
    update_irq();
    return v;
}

void Framer::write_ier(unsigned reg, uint8_t v)
{
    s_.regs[reg] = v;
    update_irq();
    update_multiframe();
}

// The one place that decides the interrupt request. The state is settled before the
// sink runs, because the sink may run the driver's service routine, which reads (and
// so clears) the status registers and comes back here.
void Framer::update_irq()
{
    bool want = false;
    if (!s_.hw_reset)
        for (unsigned n = 0; n < 8; ++n) want = want || (s_.regs[isr_reg(n)] & s_.regs[ier_reg(n)]) != 0;
    // The sink hears only transitions, never repeated levels.
    if (want == s_.irq) return;
    s_.irq = want;
    if (irq_sink_) irq_sink_(want);
}

// ---- line condition ----

bool Framer::programmed_for_line() const
{
    const LineFormat& f = line_.format();
    // PCR0 bit 0 (T1) must match the line: a T1 framer on an E1 line never frames.
    if (s_.soft_reset || (s_.regs[kRcr0] & 0x01) == 0 || t1() != f.t1) return false;
    // A line multiframe of 0 accepts any T1 framing code. On E1 only the T1 bit has to match.
    return !f.t1 || f.multiframe == 0 || f.multiframe == multiframe_frames();
}

bool Framer::in_frame() const
{
    const LineCondition& c = line_.condition();
    return c.signal && c.framed && !c.ais && programmed_for_line();
}

uint8_t Framer::alarms_from_line() const
{
    const LineCondition& c = line_.condition();
    // Loss of signal reports RLOS, RALOS and RLOF together and skips the remaining checks.
    if (!c.signal) return kRlos | kRalos | kRlof;
    uint8_t a = 0;
    if (c.ais) a |= kRais | kRlof;
    if (!c.framed || !programmed_for_line()) a |= kRlof;
    // Yellow is reported only while the receive side is in frame.
    if (c.yellow && !(a & kRlof)) a |= kRyel;
    return a;
}

void Framer::condition_changed()
{
    if (s_.hw_reset) return;
    uint8_t now = alarms_from_line();
    // The XOR gives both edges, so an alarm ending latches just as one starting does.
    uint8_t changed = uint8_t(now ^ s_.alm1);
    if (changed != 0) {
        s_.regs[isr_reg(7)] |= changed;  // both edges of every alarm
        // ISR4 latches only on the rising edge of RLOF.
        if ((now & kRlof) && !(s_.alm1 & kRlof)) s_.regs[isr_reg(4)] |= kIsr4Rlof;  // loss-of-frame counter
        s_.alm1 = now;
    }
    uint8_t now2 = alarms2_from_line();
    if (now2 != s_.alm2) {
        s_.regs[isr_reg(6)] |= uint8_t(now2 ^ s_.alm2);
        s_.alm2 = now2;
    }
    update_irq();
    update_multiframe();
    update_onesec();
}

uint8_t Framer::alarms2_from_line() const
{
    const LineCondition& c = line_.condition();
    uint8_t a = 0;
    // TLOF mirrors RLOF because the transmitter is loop-timed.
    if (alarms_from_line() & kRlof) a |= kTlof;
    if (c.signal && c.loop_code == 1) a |= kLoopUp;
    if (c.signal && c.loop_code == 2) a |= kLoopDown;
    return a;
}

void Framer::update_onesec()
{
    // The tick depends only on the receive framer being enabled with no reset running, not on
    // being in frame.
    bool want = !s_.hw_reset && !s_.soft_reset && (s_.regs[kRcr0] & 0x01) != 0;
    if (!want) {
        if (onesec_event_ != 0) sched_.cancel(onesec_event_);
        onesec_event_ = 0;
        return;
    }
    // An already armed timer is kept, so repeated calls do not push the tick back.
    if (onesec_event_ != 0) return;
    onesec_event_ = sched_.after(plat::ms(1000), [this] {
        onesec_event_ = 0;
        s_.regs[isr_reg(6)] |= kOnesec;
        update_irq();
        update_onesec();
    });
}

uint8_t Framer::read_rstat(unsigned) { return in_frame() ? 0x03 : 0x00; }

// ---- counters ----

uint8_t Framer::read_counter(unsigned reg)
{
    uint8_t v = s_.regs[reg];
    // An odd offset from kCounters is the high byte. Reading it returns the value and then clears
    // both bytes, for example 0x53 together with 0x52.
    if ((reg - kCounters) % 2 == 1) s_.regs[reg] = s_.regs[reg - 1] = 0;
    return v;
}

void Framer::count_errors(unsigned pair, unsigned n)
{
    if (pair >= 8) return;
    // Pair 1 uses 0x52 as the low byte and 0x53 as the high byte.
    unsigned lo = kCounters + 2 * pair;
    uint32_t value = s_.regs[lo] | (uint32_t(s_.regs[lo + 1]) << 8);
    value = std::min<uint32_t>(0xFFFF, value + n);
    s_.regs[lo] = uint8_t(value);
    s_.regs[lo + 1] = uint8_t(value >> 8);
}

// ---- robbed bits ----

uint8_t Framer::read_rsig(unsigned reg)
{
    unsigned k = reg - kRsig;
    return uint8_t(((line_.rx_robbed[k] & 0x0F) << 4) | (s_.regs[reg] & 0x0F));
}

void Framer::write_tpc(unsigned reg, uint8_t v)
{
    s_.regs[reg] = v;
    // Only with bit 4 set does the low nibble reach the far end; otherwise the value is just
    // stored.
    if (v & 0x10) line_.tx_robbed[reg - kTpc] = uint8_t(v & 0x0F);
}

// ---- system bus and multiframes ----

void Framer::write_bus_map(unsigned reg, uint8_t v)
{
    s_.regs[reg] = v;
    bus_map_changed();
}

unsigned Framer::bus_rate() const
{
    if (!clocking()) return 0;
    // By bus format: the clock that goes with it and the rate (0: no such format).
    static constexpr struct {
        uint8_t clock;
        unsigned rate;
    } kRates[8] = {{3, 8192}, {}, {}, {}, {2, 4096}, {}, {1, 2048}, {5, 1544}};
    // SBI_CR 0x47 gives format 7, which expects clock 5 and yields 1544 when CSEL's low nibble is
    // 5. Formats without an entry have rate 0.
    const auto& r = kRates[s_.regs[kSbiCr] & 0x07];
    return (s_.regs[kCsel] & 0x0F) == r.clock ? r.rate : 0;
}

int Framer::bus_slot_channel(unsigned slot) const
{
    if (slot >= 32 || !clocking()) return -1;
    // A mapped slot carries the channel with its own number.
    return (s_.regs[kSbc + slot] & 0x01) ? int(slot) : -1;
}

// T1 with framing code 0 or 4 has a 12-frame multiframe, any other T1 framing 24
// frames; E1 16 frames.
unsigned Framer::multiframe_frames() const
{
    if (!t1()) return 16;
    // The framing code is in PCR0 bits 4-1. 0x1B gives code 0x0D, which means 24 frames; 0x09
    // gives code 4, which means 12 frames.
    unsigned x = (s_.regs[kPcr0] >> 1) & 0x0F;
    return x == 0 || x == 4 ? 12 : 24;
}

plat::VTime Framer::multiframe_period() const { return multiframe_frames() * kFrameUs; }

void Framer::update_multiframe()
{
    // Events run only while IER3 RMF is enabled and the framer is in frame; losing either cancels
    // the pending event.
    bool want = !s_.hw_reset && !s_.soft_reset && (s_.regs[ier_reg(3)] & kIsr3Rmf) && in_frame();
    if (!want) {
        if (multiframe_event_ != 0) sched_.cancel(multiframe_event_);
        multiframe_event_ = 0;
        return;
    }
    if (multiframe_event_ != 0) return;
    multiframe_event_ = sched_.after(multiframe_period(), [this] {
        multiframe_event_ = 0;
        s_.regs[isr_reg(3)] |= kIsr3Rmf;
        ++s_.multiframes;
        update_irq();
        // The handler re-arms itself through the same check, so it stops as soon as the conditions
        // no longer hold.
        update_multiframe();
    });
}

}  // namespace sim
