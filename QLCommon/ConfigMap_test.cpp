// Configuration maps: a record read from and written to the hive by field type, rows of
// one group handled once, a field given back to the device when the registry refuses it,
// a value of another type, and the debug flags read once a minute.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "QLCommon/ConfigMap.h"
#include "QLCommon/LineInterface.h"
#include "QLCommon/objects_fixture.h"

namespace {

// Reads one value of the parameters key into four bytes. v starts as 0xDEAD, which comes back
// whenever the open or the query fails, and result, when given, receives the registry's own answer
// so a caller can tell a missing value from a present one.
DWORD QueryDword(const char* name, LONG* result = nullptr)
{
    HKEY k = nullptr;
    DWORD v = 0xDEAD, type = 0, size = 4;
    LONG r = RegOpenKeyA(HKEY_LOCAL_MACHINE, kParams, &k);
    if (r == ERROR_SUCCESS) {
        r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
    }
    if (result != nullptr) *result = r;
    return v;
}

TEST(ConfigMaps, TheSetupRecordReadsAndWritesTheHiveByFieldType)
{
    // SystemBusMode_0 holds a full dword but maps to a byte field, so only its low byte, 0x78,
    // reaches the record; TxPulseTemplate_0 is absent and takes its row's default.
    Root root(Hive("\"SignallingProtocol_0\"=dword:00000001\n\"LineCode_0\"=dword:00000002\n"
                   "\"FramingFormat_0\"=dword:00000003\n\"LineMode_0\"=dword:00000001\n"
                   "\"SystemBusMode_0\"=dword:12345678\n"));
    NamedAdapter adapter("VORNET0");
    CRockyLineInterface li(Unused(), &adapter, 2);
    auto* read = new CReadVariableMessage<rpri_tSetup>(rpri_tSetup_Table);
    rpri_tSetup got{};
    // The read record is copied out into got in the message's notification rather than looked up
    // on the message after RunOne.
    struct Keep : CObserver {
        rpri_tSetup* out;
        void Update(CSubject* s, SubjectHint) override { *out = static_cast<CReadVariableMessage<rpri_tSetup>*>(s)->m_Record; }
    } keep;
    keep.out = &got;
    read->Attach(&keep);
    EXPECT_EQ(RunOne(&li, read), MSG_DONE);
    EXPECT_EQ(got.SignallingProtocol, 1);
    EXPECT_EQ(got.LineCode, 2);
    EXPECT_EQ(got.FramingFormat, 3);
    EXPECT_EQ(got.Field3, -1) << "no row: untouched";
    EXPECT_EQ(got.LineMode, 1);
    EXPECT_EQ(got.TxPulseTemplate, 0) << "missing: the row's default";
    EXPECT_EQ(got.Field7, 0xFF);
    EXPECT_EQ(got.SystemBusMode, 0x78) << "one byte for a byte field";
    EXPECT_EQ(li.m_Setup.Table(), rpri_tSetup_Table) << "nothing written past the record";

    // Only changed fields are written.
    rpri_tSetup changed = li.m_Setup.m_Record;
    changed.LineCode = 1;
    changed.Field7 = 3;  // no row: never written
    // TxPulseTemplate_0 is not in the hive, so its query fails; the same answer after the write
    // shows the unchanged field created no value.
    LONG before;
    QueryDword("TxPulseTemplate_0", &before);
    EXPECT_EQ(RunOne(&li, new CWriteVariableMessage<rpri_tSetup>(rpri_tSetup_Table, changed)), MSG_DONE);
    EXPECT_EQ(QueryDword("LineCode_0"), 1u);
    LONG after;
    QueryDword("TxPulseTemplate_0", &after);
    EXPECT_EQ(after, before) << "an unchanged field is not written";
    EXPECT_EQ(li.m_Setup.m_Record.LineCode, 1);

    // A key that is not there: failure, and the record keeps the old value.
    NamedAdapter gone("VORNET9");
    CRockyLineInterface orphan(Unused(), &gone, 2);
    orphan.m_Setup.m_Record = li.m_Setup.m_Record;
    changed.LineCode = 2;
    EXPECT_EQ(RunOne(&orphan, new CWriteVariableMessage<rpri_tSetup>(rpri_tSetup_Table, changed)), MSG_FAILED);
    EXPECT_EQ(orphan.m_Setup.m_Record.LineCode, 1);
}

std::atomic<int> g_GroupReads{0}, g_GroupWrites{0};
// The comma operator counts the call and answers 0, which lets the walk go on; RefuseWrite's
// nonzero 2 is what stops it.
int CountRead(CManageableObject*, uintptr_t, uint32_t) { return ++g_GroupReads, 0; }
int CountWrite(CManageableObject*, uintptr_t, uint32_t, void*) { return ++g_GroupWrites, 0; }
int RefuseWrite(CManageableObject*, uintptr_t, uint32_t, void*) { return 2; }

TEST(ConfigMaps, RowsOfOneGroupAreHandledOnceAndAHandlerCanEndTheWalk)
{
    g_GroupReads = 0;
    g_GroupWrites = 0;
    Root root;
    NamedAdapter adapter("VORNET0");
    CRockyLineInterface li(nullptr, &adapter, 2);
    // Rows a and b share group 1, so one handler call covers both; c has no group and refuses
    // every write; d has no read handler. Ids count the record's fields from 0, so a is
    // SignallingProtocol, b LineCode, c LineMode and d TxPulseTemplate.
    const CConfigMapRow rows[] = {
        {1, CountRead, 1, CountWrite, RPRI_SETUP_ID | 0, "a", nullptr, nullptr, nullptr, 0},
        {1, CountRead, 1, CountWrite, RPRI_SETUP_ID | 1, "b", nullptr, nullptr, nullptr, 0},
        {0, CountRead, 0, RefuseWrite, RPRI_SETUP_ID | 4, "c", nullptr, nullptr, nullptr, 0},
        {0, nullptr, 0, CountWrite, RPRI_SETUP_ID | 5, "d", nullptr, nullptr, nullptr, 0},
        {0, nullptr, 0, nullptr, 0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr, 0},
    };
    CConfigMap map(rows);
    EXPECT_EQ(map.Find(RPRI_SETUP_ID | 1), &rows[1]);
    EXPECT_EQ(map.Find(RPRI_SETUP_ID | 2), nullptr);
    EXPECT_EQ(map.Read(&li, 0, rpri_tSetup_Table, RPRI_SETUP_ID), 1);
    EXPECT_EQ(g_GroupReads, 2) << "group 1 once, row c once";

    rpri_tSetup current = li.m_Setup.m_Record, wanted = current;
    wanted.SignallingProtocol = 1;
    wanted.LineCode = 2;
    wanted.TxPulseTemplate = 3;
    // Write compares wanted with current and copies a changed field into current once its handler
    // succeeds; c's field is equal in both, so its refusing handler is not called yet.
    EXPECT_EQ(map.Write(&li, 0, rpri_tSetup_Table, RPRI_SETUP_ID, &wanted, &current), 1);
    EXPECT_EQ(g_GroupWrites, 2) << "group 1 once, row d once; unchanged row c not at all";
    EXPECT_EQ(current.SignallingProtocol, 1);
    EXPECT_EQ(current.LineCode, -1) << "its group was handled by the first row";
    EXPECT_EQ(current.TxPulseTemplate, 3);

    // Now LineMode differs, so c's handler runs and answers 2: Write answers 0 and d, which comes
    // after c, is never reached.
    wanted.LineMode = 1;  // row c refuses: the walk ends there
    wanted.TxPulseTemplate = 4;
    EXPECT_EQ(map.Write(&li, 0, rpri_tSetup_Table, RPRI_SETUP_ID, &wanted, &current), 0);
    EXPECT_EQ(current.LineMode, -1);
    EXPECT_EQ(current.TxPulseTemplate, 3) << "not reached";
}

std::vector<int> g_DeviceWrites;
// Records the byte the map points it at, as a signed value, so the test sees what the device was
// given and in what order.
int DeviceWrite(CManageableObject*, uintptr_t, uint32_t, void* field)
{
    int8_t value;
    std::memcpy(&value, field, 1);
    g_DeviceWrites.push_back(value);
    return 0;
}

// A field that goes to a device and to the registry: the registry is given the new
// value, and when it cannot take it the device is given the old one back.
TEST(ConfigMaps, AFieldTheRegistryRefusesIsGivenBackToTheDeviceAndTheWriteFails)
{
    Root root(Hive("\"LineCode_0\"=dword:00000001\n"));
    // One row sends LineCode to the device through DeviceWrite and to the registry through
    // ConfigMap_WriteDword, under the key GetConfigKey names for the object.
    const CConfigMapRow rows[] = {
        {0, nullptr, 0, DeviceWrite, RPRI_SETUP_ID | 1, "LineCode_0", nullptr, ConfigMap_WriteDword,
         CRockyLineInterface::GetConfigKey, 0},
        {0, nullptr, 0, nullptr, 0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr, 0},
    };
    CConfigMap map(rows);
    // For VORNET9 the registry write fails: the device gets 2 and then 1 back, Write answers 0 and
    // current keeps 1. For VORNET0 the device, the record and the hive all take 2.
    struct Case {
        const char* adapter;
        int answer;
        std::vector<int> device;
        int8_t record;
        DWORD hive;
    } const cases[] = {
        {"VORNET9", 0, {2, 1}, 1, 1},  // no key: VORNET0's value stays as it was
        {"VORNET0", 1, {2}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapter);
        g_DeviceWrites.clear();
        NamedAdapter adapter(c.adapter);
        CRockyLineInterface li(nullptr, &adapter, 2);
        // The object's own record is not the one written: the value comes from the new record.
        rpri_tSetup current = li.m_Setup.m_Record, wanted;
        current.LineCode = 1;
        wanted = current;
        wanted.LineCode = 2;
        EXPECT_EQ(map.Write(&li, 0, rpri_tSetup_Table, RPRI_SETUP_ID, &wanted, &current), c.answer);
        EXPECT_EQ(g_DeviceWrites, c.device);
        EXPECT_EQ(current.LineCode, c.record);
        // QueryDword reads VORNET0's key in both cases, so the VORNET9 case expects the hive's 1
        // untouched.
        EXPECT_EQ(QueryDword("LineCode_0"), c.hive);
    }
}

// LineCode_0 is a string where a dword is read: SignallingProtocol, before it, is already in the
// record, and the walk stops before FramingFormat, which keeps its initial -1.
TEST(ConfigMaps, AValueOfAnotherTypeEndsTheReadAsAFailure)
{
    Root root(Hive("\"SignallingProtocol_0\"=dword:00000001\n\"LineCode_0\"=\"2\"\n\"FramingFormat_0\"=dword:00000003\n"));
    NamedAdapter adapter("VORNET0");
    CRockyLineInterface li(Unused(), &adapter, 2);
    EXPECT_EQ(RunOne(&li, new CReadVariableMessage<rpri_tSetup>(rpri_tSetup_Table)), MSG_FAILED);
    EXPECT_EQ(li.m_Setup.m_Record.SignallingProtocol, 1) << "read before the failure";
    EXPECT_EQ(li.m_Setup.m_Record.FramingFormat, -1) << "not reached";
}

TEST(ConfigMaps, DebugFlagsAreReadOnceAMinute)
{
    Root root("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters]\n"
              "\"ZELDbgFlowCtrl\"=dword:00000001\n\"ZELDbgThrdCtrl\"=dword:00000005\n");
    // DbgFlagReset makes the next DbgFlagGet read the hive again; flag 2 follows ZELDbgFlowCtrl,
    // which the end of the test shows, since clearing that value takes effect only after a new
    // reset.
    DbgFlagReset();
    EXPECT_EQ(DbgFlagGet(1), 1u);
    EXPECT_EQ(DbgFlagGet(2), 1u);
    EXPECT_EQ(DbgFlagGet(3), 0u);
    EXPECT_EQ(DbgFlagGet(5), 5u);
    EXPECT_EQ(DbgFlagGet(6), 0u);
    HKEY k;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters", &k), 0);
    DWORD v = 0;
    RegSetValueExA(k, "ZELDbgFlowCtrl", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    RegCloseKey(k);
    EXPECT_EQ(DbgFlagGet(2), 1u) << "within the minute: the last read";
    DbgFlagReset();
    EXPECT_EQ(DbgFlagGet(2), 0u);
}

}  // namespace
