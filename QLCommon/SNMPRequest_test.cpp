// SNMP requests: bindings grouped by record and object, a missing object answered, and
// a set through the agent's map reaching the hive.
#include <gtest/gtest.h>

#include "QLCommon/SNMPRequest.h"
#include "QLCommon/objects_fixture.h"

namespace {

TEST_F(Discovery, SnmpGroupsBindingsByRecordAndObjectAndAnswersMissingObjects)
{
    CVX2430Adapter* first = adapter(0);
    auto* m0 = static_cast<CRockyModem*>(first->GetModem(0));
    auto* m1 = static_cast<CRockyModem*>(first->GetModem(1));
    // Item 2 is set to 5 on modem 0 and to 6 on modem 1, and item 1 to 2 on modem 1 only.
    uint32_t five[1] = {5}, six[1] = {6}, two[1] = {2};
    m0->SetStatusItem(2, 1, five);
    m1->SetStatusItem(2, 1, six);
    m1->SetStatusItem(1, 1, two);
    const uint32_t kOwner = 0x00032000 | 10, kOwnerKind = 0x00032000 | 9;
    {
        CSNMPRequest get(CSNMPRequest::SNMP_GET);
        get.AddBinding(kOwner, CSMemIndex(0), CSNMPRequest::ASN_INTEGER, 0);
        get.AddBinding(kOwner, CSMemIndex(1), CSNMPRequest::ASN_INTEGER, 0);
        get.AddBinding(kOwnerKind, CSMemIndex(1), CSNMPRequest::ASN_GAUGE, 0);
        get.AddBinding(kOwnerKind, CSMemIndex(0), 6 /* an object identifier */, 77);
        // The four bindings fall into one record on each of the two modems, so two messages serve
        // them all.
        EXPECT_EQ(get.Execute(), CSNMPRequest::SNMP_OK);
        EXPECT_EQ(get.PendingCount(), 2u) << "one message per record of each modem";
        // kOwner reads each modem's item 2 value and kOwnerKind reads modem 1's item 1 value;
        // index 2 was never bound, so it has no pointer.
        EXPECT_EQ(*get.ReturnGetPtr(kOwner, CSMemIndex(0)), 5u);
        EXPECT_EQ(*get.ReturnGetPtr(kOwner, CSMemIndex(1)), 6u);
        EXPECT_EQ(*get.ReturnGetPtr(kOwnerKind, CSMemIndex(1)), 2u);
        EXPECT_EQ(*get.ReturnGetPtr(kOwnerKind, CSMemIndex(0)), 77u) << "another type is not filled";
        EXPECT_EQ(get.ReturnGetPtr(kOwner, CSMemIndex(2)), nullptr);
    }
    {
        CSNMPRequest get(CSNMPRequest::SNMP_GET);
        get.AddBinding(kOwner, CSMemIndex(0), CSNMPRequest::ASN_INTEGER, 0);
        // No modem has index 500, so the whole request answers no such object even though index 0
        // exists.
        get.AddBinding(kOwner, CSMemIndex(500), CSNMPRequest::ASN_INTEGER, 0);
        EXPECT_EQ(get.Execute(), CSNMPRequest::SNMP_NO_SUCH_OBJECT);
    }
    {
        // A set through the agent's map reaches the hive.
        CSNMPRequest set(CSNMPRequest::SNMP_SET);
        // Field 2 with an empty index is written through the agent's map; the test reads the
        // registry value back as a four-byte DWORD and expects 3.
        set.AddBinding(0x00000002, CSMemIndex(), CSNMPRequest::ASN_INTEGER, 3);
        EXPECT_EQ(set.Execute(), CSNMPRequest::SNMP_OK);
        HKEY k;
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters", &k), 0);
        DWORD v = 0, type = 0, size = 4;
        EXPECT_EQ(RegQueryValueExA(k, "ZELDbgFlowCtrl", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), 0);
        RegCloseKey(k);
        EXPECT_EQ(v, 3u);
    }
}

}  // namespace
