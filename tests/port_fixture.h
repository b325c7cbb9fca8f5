// The four-line board booted with its ISDN line up and a far modem on the line's speech
// calls, for tests that talk to a COM port as a terminal program does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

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
};
