// The four-line board booted with its ISDN line up and a far modem on the line's speech
// calls, for tests that talk to a COM port as a terminal program does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Wmp_nt40/ser_init.h"
#include "platform/nt/win32.h"
#include "sim/far/isdn_network.h"
#include "sim/far/modem_peer.h"
#include "tests/port_reads.h"
#include "tests/shipped_config.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"

template <class Base = ::testing::Test>
class IsdnPortBoard : public rig::BoardTest<Base> {
protected:
    static constexpr unsigned kIsdnLine = 0;
    rig::FarEnds far;
    std::unique_ptr<sim::ModemPeer> peer;  // the far modem on the ISDN line's speech calls
    plat::nt::Win32Client client;

    void SetUp() override
    {
        std::string e;
        ASSERT_TRUE(this->load(&e, read_config("four-line.reg"))) << e;
        this->firmware();
        far = this->r.attach_far_ends(this->fit(), 1);
        ASSERT_NE(far.isdn[kIsdnLine], nullptr);
        far_modem(true);
        ASSERT_NE(this->start(), nullptr);
        this->r.host.run_for(plat::ms(15000));
        ASSERT_TRUE(rig::run_until(this->r.host, [&] { return net().link_up(); }, plat::ms(5000)));
    }
    void TearDown() override
    {
        this->r.host.run_for(plat::ms(100));
        this->halt();
        peer.reset();
        this->finish();
    }
    sim::IsdnNetworkSide& net() { return *far.isdn[kIsdnLine]; }
    // The far modem: one that answers a call, or one that only originates.
    void far_modem(bool answers)
    {
        sim::ModemPeer::Config cfg;
        cfg.answers = answers;
        peer.reset();
        peer = std::make_unique<sim::ModemPeer>(this->r.host.sched, this->card->line(kIsdnLine), cfg);
        peer->follow(net());
    }
    // The COM port of the ISDN line's Link `index`.
    std::string com(unsigned index = 0)
    {
        const Link& l = this->a()->NdisWanInfo[kIsdnLine][index];
        return "\\\\.\\COM" + std::to_string(ser_PortOf(l.ThisAsyncPort)->ComNumber);
    }
    // Opened as a terminal program opens it: reads give what is there (or wait 20 ms for
    // a first byte), DTR raised.
    plat::nt::HANDLE open(const std::string& name)
    {
        plat::nt::HANDLE h = client.CreateFile(name);
        if (h == plat::nt::INVALID_HANDLE_VALUE) return h;
        SERIAL_TIMEOUTS t = {0xFFFFFFFF, 0xFFFFFFFF, 20, 0, 0};
        uint32_t n = 0;
        EXPECT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &n));
        EXPECT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, &n));
        return h;
    }
    void type(plat::nt::HANDLE h, const std::string& s)
    {
        uint32_t n = 0;
        EXPECT_TRUE(client.WriteFile(h, s.data(), uint32_t(s.size()), &n));
        EXPECT_EQ(n, s.size());
    }
    std::string read_until(plat::nt::HANDLE h, const std::string& want, plat::VTime limit)
    {
        return read_port_until(this->r.host, client, h, want, limit);
    }
    bool carrier(plat::nt::HANDLE h)
    {
        uint32_t status = 0, n = 0;
        EXPECT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, 4, &n));
        return (status & 0x80) != 0;  // receive-line signal detect
    }

    // An application waiting for its call's end: a wait on the carrier's change and a read
    // that waits for the modem's next bytes however long it takes.
    struct CallEndWatch {
        std::unique_ptr<plat::nt::Request> wait, read;
    };
    void watch_call_end(plat::nt::HANDLE h, CallEndWatch* w)
    {
        const uint32_t mask = EV_RLSD;
        uint32_t n = 0;
        ASSERT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, &n));
        w->wait = client.start_ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(uint32_t));
        SERIAL_TIMEOUTS blocking = {0, 0, 0, 0, 0};
        ASSERT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &blocking, sizeof blocking, nullptr, 0, &n));
        w->read = client.start_read(h, 256);
        this->r.host.run_for(plat::ms(50));
        ASSERT_FALSE(w->read->done()) << "nothing to read before the call's end";
    }
    // The call's end as the application hears it: NO CARRIER ends the pending read within
    // seconds and, where the carrier was up, its fall ends the wait (EV_RLSD); the carrier
    // is down. Answers what the port said, reads giving what is there again.
    std::string heard_call_end(plat::nt::HANDLE h, CallEndWatch& w, bool carrier_up)
    {
        std::string said;
        EXPECT_TRUE(client.wait(*w.read, plat::ms(5000))) << "the pending read ended";
        if (w.read->done()) {
            EXPECT_EQ(w.read->status(), STATUS_SUCCESS);
            const auto out = w.read->output();
            said.assign(out.begin(), out.end());
        } else {
            client.CancelIo(h);  // the wait goes with it
            EXPECT_TRUE(client.wait(*w.read, plat::ms(1000)));
        }
        SERIAL_TIMEOUTS polling = {0xFFFFFFFF, 0xFFFFFFFF, 20, 0, 0};
        uint32_t n = 0;
        EXPECT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &polling, sizeof polling, nullptr, 0, &n));
        said += read_until(h, "\r\nNO CARRIER\r\n", plat::ms(100));
        if (carrier_up) {
            EXPECT_TRUE(client.wait(*w.wait, plat::ms(5000))) << "the carrier's loss reached the port's wait";
            uint32_t events = 0;
            const auto out = w.wait->done() ? w.wait->output() : std::vector<uint8_t>{};
            if (!out.empty()) std::memcpy(&events, out.data(), std::min(out.size(), sizeof events));
            EXPECT_EQ(events, uint32_t(EV_RLSD));
        }
        EXPECT_FALSE(carrier(h));
        if (!w.wait->done()) {
            client.CancelIo(h);
            EXPECT_TRUE(client.wait(*w.wait, plat::ms(1000)));
        }
        return said;
    }
};
