// The agent: the serial ports listed in the hive become modems of one serial adapter,
// the driver's devices it probes become adapters with their objects, and its flags read
// and write their own hive values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QLCommon/Agent.h"
#include "QLCommon/objects_fixture.h"

namespace {

// Keeps the port index and busy-out time the factory was handed, so the tests can check what
// ReadSerialPortList passed for each listed port; CModem itself is given p + 1.
struct SerialModem : CModem {
    uint32_t port, busyOut;
    SerialModem(CMethod* t, uint32_t p, CAdapter* a, uint32_t b) : CModem(t, p + 1, a), port(p), busyOut(b) {}
    std::string GetDisplayName() override { return "Serial"; }
    void BuildVariableMethods() override {}
};

// The agent's serial ports as plain methods, their names kept in `names`, and their
// modems as SerialModem.
void MakeSerialPortsInto(std::vector<std::string>& names)
{
    // The factories are global and the first lambda holds `names` by reference, so each test must
    // install empty factories again before `names` goes out of scope.
    CAgent::SetSerialPortFactories(
        {[&names](const std::string& name) -> CMethod* {
             names.push_back(name);
             return new CMethod(name, "SerialPort");
         },
         [](CMethod* t, uint32_t port, CMQAdapter* a, uint32_t busyOut) -> CModem* {
             return new SerialModem(t, port, a, busyOut);
         }});
}

// Port2 has no key, so RegOpenKeyA fails and that port is skipped. Port1 has no
// BusyOutAfterDisconnect value, so it keeps the default of 15.
TEST(SerialPortList, ListedPortsBecomeModemsOfOneSerialAdapter)
{
    Root root("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters]\n"
              "\"ZELPortCount\"=dword:00000003\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters\\Port1]\n"
              "\"ShadowDeviceName\"=\"\\\\\\\\.\\\\ZELCOM1\"\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters\\Port3]\n"
              "\"ShadowDeviceName\"=\"\\\\\\\\.\\\\ZELCOM3\"\n\"BusyOutAfterDisconnect\"=dword:00000005\n");
    std::vector<std::string> names;
    MakeSerialPortsInto(names);
    {
        // The constructor also probes for driver devices; the single adapter asserted below shows
        // that none opened here.
        CAgent agent;
        HKEY k;
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters", &k), 0);
        char name[80];
        // The answer is the port count read from the hive (3), not the number of modems built (2).
        EXPECT_EQ(agent.ReadSerialPortList(k, name, sizeof name), 3);
        RegCloseKey(k);
        ASSERT_EQ(agent.GetAdapters().size(), 1u);
        CAdapter* mq = agent.GetAdapters()[0];
        EXPECT_EQ(mq->GetDisplayName(), "ZELMQ Adapter");
        ASSERT_EQ(mq->GetModemCount(), 2u);
        auto* first = static_cast<SerialModem*>(mq->GetModem(0));
        auto* second = static_cast<SerialModem*>(mq->GetModem(1));
        // Ports are passed zero-based: Port1 becomes 0 and Port3 becomes 2, the skipped Port2
        // leaving a gap.
        EXPECT_EQ(first->port, 0u);
        EXPECT_EQ(first->busyOut, 15u) << "missing: 15";
        EXPECT_EQ(second->port, 2u);
        EXPECT_EQ(second->busyOut, 5u);
        EXPECT_EQ(names, (std::vector<std::string>{"\\\\.\\ZELCOM1", "\\\\.\\ZELCOM3"}));
        EXPECT_EQ(agent.m_Info.m_Record.SerialModemCount, 2);
        // The serial adapter is counted as soon as it is made, before any port is read.
        EXPECT_EQ(agent.m_Info.m_Record.AdapterCount, 1u);
        // Index 1 is below the serial adapter's two modems, so the walk stops at that adapter and
        // asks its second modem, which answers with itself.
        EXPECT_EQ(agent.ReturnGetPtr(0x3FFFF, CSMemIndex(1)), second);
    }
    // This drops the lambda that refers to `names` and keeps these factories from reaching later
    // tests.
    CAgent::SetSerialPortFactories({});
}

// A port count no board has looks at the ports a board can have, and no further: the
// last port a board can have becomes a modem, a port key past it is never opened.
TEST(SerialPortList, APortCountBeyondABoardLooksNoFurtherThanABoardsPorts)
{
    const std::string key = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters";
    const std::string last = std::to_string(CAgent::kMaxSerialPorts), past = std::to_string(CAgent::kMaxSerialPorts + 1);
    // Both counts are above kMaxSerialPorts. Without the clamp, 0xffffffff would also keep `port
    // <= count` true for every port, so the loop could not end.
    for (const char* count : {"001e8480", "ffffffff"}) {
        SCOPED_TRACE(count);
        Root root("REGEDIT4\n\n" + key + "]\n\"ZELPortCount\"=dword:" + count + "\n" + key +
                  "\\Port2]\n\"ShadowDeviceName\"=\"\\\\\\\\.\\\\ZELCOM2\"\n" + key + "\\Port" + last +
                  "]\n\"ShadowDeviceName\"=\"\\\\\\\\.\\\\ZELCOM" + last + "\"\n" + key + "\\Port" + past +
                  "]\n\"ShadowDeviceName\"=\"\\\\\\\\.\\\\ZELCOM" + past + "\"\n");
        std::vector<std::string> names;
        MakeSerialPortsInto(names);
        {
            CAgent agent;
            HKEY k;
            ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters", &k), 0);
            char name[80];
            // The clamped count is returned, not the one stored in the hive.
            EXPECT_EQ(agent.ReadSerialPortList(k, name, sizeof name), (LONG)CAgent::kMaxSerialPorts);
            RegCloseKey(k);
            // The key past the limit is never opened, so its name never reaches the transport
            // factory.
            EXPECT_EQ(names, (std::vector<std::string>{"\\\\.\\ZELCOM2", "\\\\.\\ZELCOM" + last}));
            ASSERT_EQ(agent.GetAdapters().at(0)->GetModemCount(), 2u);
            EXPECT_EQ(static_cast<SerialModem*>(agent.GetAdapters()[0]->GetModem(0))->port, 1u);
            // The last port a board can have, Port kMaxSerialPorts, is passed zero-based as
            // kMaxSerialPorts - 1.
            EXPECT_EQ(static_cast<SerialModem*>(agent.GetAdapters()[0]->GetModem(1))->port, CAgent::kMaxSerialPorts - 1);
        }
        CAgent::SetSerialPortFactories({});
    }
}

// The probe skips device numbers whose device does not open, so the second adapter keeps number 2
// rather than 1.
TEST_F(Discovery, ProbedDevicesBecomeAdaptersWithTheirObjects)
{
    ASSERT_EQ(GAgent->GetAdapters().size(), 2u);
    CVX2430Adapter* first = adapter(0);
    CVX2430Adapter* second = adapter(1);
    EXPECT_EQ(first->GetName(), "VORNET0");
    EXPECT_EQ(second->GetName(), "VORNET2");
    EXPECT_EQ(second->GetDeviceNumber(), 2u);
    // Each probed device adds one to AdapterCount as it becomes an adapter.
    EXPECT_EQ(GAgent->m_Info.m_Record.AdapterCount, 2u);

    EXPECT_EQ(first->GetModemCount(), 12u);
    EXPECT_EQ(first->GetChannelCount(), 31u) << "E1";
    EXPECT_TRUE(first->GetChannel(15)->IsDChannel());
    EXPECT_FALSE(first->GetChannel(23)->IsDChannel());
    EXPECT_NE(first->GetLineInterface(), nullptr);
    EXPECT_EQ(second->GetModemCount(), 6 * CVX2430Adapter::kMaxModules) << "at most the board's modules";
    EXPECT_EQ(second->GetChannelCount(), 0u) << "LineMode 2: no channel";
    EXPECT_FALSE(first->IsDebugPagesOn());
    EXPECT_FALSE(second->IsDebugPagesOn()) << "REG_SZ \"1\" is no switch";
    EXPECT_TRUE(second->IsDebugMenusOn());
    EXPECT_NE(second->GetModem(0)->GetMenu(), nullptr) << "debug menus on: a modem menu";
    EXPECT_EQ(first->GetModem(0)->GetMenu(), nullptr);

    // Modem numbers in SMem lookups run over all adapters.
    EXPECT_EQ(smem_ReturnGetPtr(0x3FFFF, CSMemIndex(12)), second->GetModem(0));
    // Modem indexes run through the adapters in order. Index 11 is the first adapter's last modem;
    // index 12 is 12 minus its 12 modems, which is modem 0 of the second adapter.
    EXPECT_EQ(smem_ReturnGetPtr(0x3FFFF, CSMemIndex(11)), first->GetModem(11));
    // An index past both adapters' modems walks off the end and answers null.
    EXPECT_EQ(smem_ReturnGetPtr(0x3FFFF, CSMemIndex(12 + 60)), nullptr);
    EXPECT_EQ(smem_ReturnGetPtr(0x00A0FFFF, CSMemIndex(0)), nullptr);
}

TEST_F(Discovery, TheAgentsFlagsReadAndWriteTheirOwnHiveValues)
{
    const char* const names[] = {"ZELCallHistory",   "ZELSnmpLogging",   "ZELDbgFlowCtrl",
                                 "ZELDbgThrdCtrl",   "ZELDbgCallEvents", "ZELDbgCallHistory"};
    HKEY k;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters", &k), 0);
    // The values 10 to 15 are distinct, so a flag read from the wrong hive value would show up as
    // a mismatch.
    for (DWORD i = 0; i < 6; i++) {
        DWORD v = 10 + i;
        ASSERT_EQ(RegSetValueExA(k, names[i], 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
    }
    zelagt_tInfo got{};
    // The read message hands its record to its observers; Keep copies it out so it can be checked
    // after RunOne.
    struct Keep : CObserver {
        zelagt_tInfo* out;
        void Update(CSubject* s, SubjectHint) override { *out = static_cast<CReadVariableMessage<zelagt_tInfo>*>(s)->m_Record; }
    } keep;
    keep.out = &got;
    auto* read = new CReadVariableMessage<zelagt_tInfo>(zelagt_tInfo_Table);
    read->Attach(&keep);
    EXPECT_EQ(RunOne(GAgent, read), MSG_DONE);
    const uint32_t fields[6] = {got.CallHistory,  got.SnmpLogging,   got.DbgFlowCtrl,
                                got.DbgThrdCtrl,  got.DbgCallEvents, got.DbgCallHistory};
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(fields[i], 10 + i) << names[i];
    // AdapterCount has no registry row, yet the read still answers the count the probe left.
    EXPECT_EQ(got.AdapterCount, 2u);

    // Starting from the current record makes DbgCallEvents the only field that differs, so the
    // write should store just that one value.
    zelagt_tInfo wanted = GAgent->m_Info.m_Record;
    wanted.DbgCallEvents = 44;
    EXPECT_EQ(RunOne(GAgent, new CWriteVariableMessage<zelagt_tInfo>(zelagt_tInfo_Table, wanted)), MSG_DONE);
    for (DWORD i = 0; i < 6; i++) {
        DWORD v = 0, type = 0, size = 4;
        EXPECT_EQ(RegQueryValueExA(k, names[i], nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), 0);
        // Only ZELDbgCallEvents changes; the other five values keep what the test wrote.
        EXPECT_EQ(v, i == 4 ? 44u : 10 + i) << names[i];
    }
    RegCloseKey(k);
}

}  // namespace
