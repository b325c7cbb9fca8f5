/*
 * Models a PCI function as a byte-wise configuration space in which each byte has a writable mask,
 * plus a memory window that forwards register accesses to a target device. The window is claimed
 * from the host only while the function decodes: it must be attached, have a BAR with a nonzero
 * base, and have memory enabled in the command register. Each configuration write recomputes that
 * state. RegisterStore is a plain byte map with a log of writes, and ForeignPciDevice pairs one
 * with a function.
 */
#include "sim/board/pci_device.h"
#include "platform/host/history.h"

#include <algorithm>
#include <cstring>

namespace sim {

// ---- register storage ----

uint32_t RegisterStore::mmio_read(uint32_t offset, unsigned width)
{
    // Reads have no side effects: they return the stored bytes, and a byte never written reads as
    // zero.
    return peek(offset, width);
}

void RegisterStore::mmio_write(uint32_t offset, unsigned width, uint32_t value)
{
    // The value is masked to the access width first, so the write log and the byte map hold the
    // same value.
    value &= width_mask(width);
    plat::push_bounded(writes_, Write{clock_.now(), offset, width, value});
    poke(offset, value, width);
}

uint32_t RegisterStore::peek(uint32_t offset, unsigned width) const
{
    // Bytes are assembled little-endian. Example: 0x34 at offset 0x10 and 0x12 at 0x11 give 0x1234
    // for a width-2 read at 0x10.
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        auto it = bytes_.find(offset + i);
        if (it != bytes_.end()) value |= uint32_t(it->second) << (8 * i);
    }
    return value;
}

void RegisterStore::poke(uint32_t offset, uint32_t value, unsigned width)
{
    for (unsigned i = 0; i < width; ++i) bytes_[offset + i] = uint8_t(value >> (8 * i));
}

// ---- PCI function ----

PciFunctionModel::PciFunctionModel(plat::Host& host, uint32_t slot, const PciFunctionSetup& setup,
                                   plat::MmioDevice* target)
    : host_(host), slot_(slot), setup_(setup), target_(target)
{
    if (setup_.attached) {
        // A base given in the setup wins; otherwise one is allocated from the host's MMIO pool.
        if (setup_.bar_size != 0) bar_base_ = setup_.bar_base.value_or(host_.pci.allocate_mmio(setup_.bar_size));
        if (setup_.interrupt_pin != 0 && !setup_.interrupt_unrouted) vector_ = host_.pci.allocate_vector();
    }

    set_config(kPciVendorId, setup_.vendor, 2);
    set_config(kPciDeviceId, setup_.device, 2);
    // The command register starts at zero, and only bits that are writable and not stuck clear can
    // ever be set.
    set_config(kPciCommand, 0, 2, setup_.writable_command & ~setup_.command_stuck_clear);
    set_config(kPciStatus, 0x0200, 2);  // medium DEVSEL timing
    set_config(kPciRevision, 1, 1);
    set_config(kPciClassCode, setup_.class_code, 3);
    set_config(kPciCacheLine, 0, 1, 0xFF);
    set_config(kPciLatency, 0, 1, 0xFF);
    set_config(kPciHeaderType, setup_.header_type, 1);
    // The mask ~(size-1) makes the BAR read back its size. For 0x1000 bytes, writing all ones
    // reads back 0xFFFFF000.
    if (setup_.bar_size != 0) set_config(kPciBar0, uint32_t(bar_base_), 4, ~(setup_.bar_size - 1));
    set_config(kPciSubsystemVendor, setup_.subsystem_vendor, 2);
    set_config(kPciSubsystemId, setup_.subsystem_id, 2);
    // 0xFF marks an unrouted interrupt when no vector was allocated.
    set_config(kPciInterruptLine, vector_ != 0 ? vector_ & 0xFF : 0xFF, 1, 0xFF);
    set_config(kPciInterruptPin, setup_.interrupt_pin, 1);

    if (setup_.attached) host_.pci.attach(slot_, this);
}

PciFunctionModel::~PciFunctionModel()
{
    host_.io.release(&window_);
    host_.pci.detach(this);
}

void PciFunctionModel::set_config(uint32_t offset, uint32_t value, unsigned width, uint32_t writable)
{
    for (unsigned i = 0; i < width; ++i) {
        config_[offset + i] = uint8_t(value >> (8 * i));
        writable_[offset + i] = uint8_t(writable >> (8 * i));
    }
}

uint32_t PciFunctionModel::config_read(uint32_t offset, void* buffer, uint32_t length)
{
    if (offset >= kPciConfigSize) return 0;
    uint32_t n = std::min(length, kPciConfigSize - offset);
    // A nonzero short_config_reads caps the bytes returned per call, so callers get a partial
    // read.
    if (setup_.short_config_reads != 0) n = std::min(n, setup_.short_config_reads);
    std::memcpy(buffer, config_.data() + offset, n);
    return n;
}

uint32_t PciFunctionModel::config_write(uint32_t offset, const void* buffer, uint32_t length)
{
    if (offset >= kPciConfigSize) return 0;
    uint32_t n = std::min(length, kPciConfigSize - offset);
    auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t& b = config_[offset + i];
        uint8_t w = writable_[offset + i];
        // Read-only bits keep their old value, and only masked bits take the new data.
        b = uint8_t((b & ~w) | (in[i] & w));
    }
    // Any write touching one of BAR0's four bytes refreshes bar_base_, dropping the low four flag
    // bits.
    if (setup_.bar_size != 0 && offset < kPciBar0 + 4 && offset + n > kPciBar0) {
        uint32_t bar;
        std::memcpy(&bar, config_.data() + kPciBar0, 4);
        bar_base_ = bar & ~0xFu;
    }
    update_decode();
    return n;
}

plat::PciAssigned PciFunctionModel::assigned_resources()
{
    plat::PciAssigned a;
    if (setup_.bar_size != 0) a.memory.push_back({bar_base_, setup_.bar_size});
    a.interrupt_vector = vector_;
    a.interrupt_level = vector_;
    return a;
}

void PciFunctionModel::update_decode()
{
    // This is recomputed on every configuration write, so a moved BAR is claimed again at its new
    // base.
    decoding_ = setup_.attached && setup_.bar_size != 0 && bar_base_ != 0 && (command() & kPciCommandMemory) != 0;
    plat::mmio_routes_changed();
    if (decoding_)
        host_.io.claim(bar_base_, setup_.bar_size, &window_);
    else
        host_.io.release(&window_);
}

uint32_t PciFunctionModel::Window::mmio_read(uint32_t offset, unsigned width)
{
    if (!fn_.decoding_ || fn_.target_ == nullptr) {
        ++fn_.disabled_reads_;
        // A window that is not decoding reads as all ones of the access width and counts the read.
        return width_mask(width);
    }
    return fn_.target_->mmio_read(offset, width);
}

plat::MmioDevice* PciFunctionModel::Window::route(uint32_t offset, uint32_t length, uint32_t* device_offset)
{
    if (!fn_.decoding_ || fn_.target_ == nullptr) return nullptr;
    // The target's own routing is tried first; otherwise the target itself takes the access at the
    // same offset.
    if (plat::MmioDevice* d = fn_.target_->route(offset, length, device_offset)) return d;
    *device_offset = offset;
    return fn_.target_;
}

void PciFunctionModel::Window::mmio_write(uint32_t offset, unsigned width, uint32_t value)
{
    if (!fn_.decoding_ || fn_.target_ == nullptr) {
        ++fn_.dropped_writes_;
        return;
    }
    fn_.target_->mmio_write(offset, width, value);
}

// ---- foreign device ----

namespace {

PciFunctionSetup foreign_setup(uint16_t vendor, uint16_t device, uint32_t bar_size, bool interrupt)
{
    PciFunctionSetup s;
    s.vendor = vendor;
    s.device = device;
    s.class_code = 0x020000;  // Ethernet controller
    s.subsystem_vendor = vendor;
    s.subsystem_id = device;
    s.bar_size = bar_size;
    s.interrupt_pin = interrupt ? 1 : 0;
    return s;
}

}  // namespace

// The store takes the host scheduler as its clock for timestamping writes, and the function's
// window forwards to it.
ForeignPciDevice::ForeignPciDevice(plat::Host& host, uint32_t slot, uint16_t vendor, uint16_t device,
                                   uint32_t bar_size, bool interrupt)
    : store_(host.sched), function_(host, slot, foreign_setup(vendor, device, bar_size, interrupt), &store_)
{
}

}  // namespace sim
