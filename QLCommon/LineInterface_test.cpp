// The line interface and its channels: channel and layer states as the protocol shows
// them, and the directory numbers read from and written to the hive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QLCommon/LineInterface.h"
#include "QLCommon/objects_fixture.h"
#include "platform/win32/hive.h"

namespace {

TEST(StateMapping, ChannelStatesByProtocol)
{
    // shown 0 marks a state the protocol's mapping leaves alone, so the channel keeps the 1 it was
    // given first and the check expects 1.
    struct Case {
        uint32_t protocol, state;
        int8_t shown;  // 0: unchanged
    } cases[] = {
        {0, 2, 1},  {0, 12, 1},  {0, 16, 1},  {0, 65535, 1}, {0, 13, 8}, {0, 20, 8},  {0, 18, 6},  {0, 1, 9},
        {0, 21, 9}, {6, 10, 0},  {1, 0, 1},   {1, 4, 1},     {1, 9, 1},  {1, 255, 1}, {1, 10, 6},  {1, 11, 8},
        {1, 19, 8}, {1, 254, 0}, {1, 5, 9},   {1, 13, 9},    {2, 10, 6},
    };
    CRockyChannel fresh(nullptr, 3, 0);
    EXPECT_EQ(fresh.GetRecord().State, 9);
    EXPECT_EQ(fresh.GetRecord().Text1[0], 0) << "texts start empty";
    EXPECT_EQ(fresh.GetRecord().Text2[19], 0);
    // Each case uses a new channel so no state carries over from the case before.
    for (const Case& c : cases) {
        CRockyChannel channel(nullptr, 3, 0);
        channel.SetState(0, 14);  // a known start: 1
        channel.SetState(c.protocol, c.state);
        EXPECT_EQ(channel.GetRecord().State, c.shown == 0 ? 1 : c.shown) << c.protocol << "/" << c.state;
    }
}

TEST(StateMapping, LayerStatesAndTheirTexts)
{
    // Only framer state 9 shows layer 1 as up (2); layer-2 states 2, 3 and 4 show 5, 6 and 7;
    // every other value, up to 0xFF, shows 1 with the text Layer Down.
    struct Case {
        uint8_t layer1, layer2;
        int8_t shown1, shown2;
        const char *text1, *text2;
    } cases[] = {
        {9, 2, 2, 5, "Layer Up", "Awaiting Establishment"},
        {9, 3, 2, 6, "Layer Up", "Awaiting Release"},
        {9, 4, 2, 7, "Layer Up", "Layer Up"},
        {1, 4, 1, 7, "Layer Down", "Layer Up"},
        {2, 1, 1, 1, "Layer Down", "Layer Down"},
        {8, 5, 1, 1, "Layer Down", "Layer Down"},
        {0xFF, 0xFF, 1, 1, "Layer Down", "Layer Down"},
    };
    // The layer states need no transport or adapter, so both are null here.
    CRockyLineInterface fresh(nullptr, nullptr, 2);
    EXPECT_EQ(fresh.GetLineStatus().Layer1, 1);
    EXPECT_EQ(fresh.GetLineStatus().Layer2, 1);
    EXPECT_EQ(fresh.GetDisplayName(), "Rocky Line Interface");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (int)c.layer1 << "/" << (int)c.layer2);
        CRockyLineInterface li(nullptr, nullptr, 2);
        li.SetLayerStates(c.layer1, c.layer2);
        EXPECT_EQ(li.GetLineStatus().Layer1, c.shown1);
        EXPECT_EQ(li.GetLineStatus().Layer2, c.shown2);
        EXPECT_EQ(li.GetLayer1StateText(), c.text1);
        EXPECT_EQ(li.GetLayer2StateText(), c.text2);
    }
}

TEST(DirectoryNumbers, ReadWriteAndRefusal)
{
    // Entry 01 is 45 characters, too long for an entry, and entry 02 is absent; both read as empty
    // while 00 and 03 come through.
    Root root(Hive("\"Line_0.DirectoryNumber_00\"=\"5551000\"\n"
                   "\"Line_0.DirectoryNumber_01\"=\"123456789012345678901234567890123456789012345\"\n"
                   "\"Line_0.DirectoryNumber_03\"=\"5551003\"\n"));
    NamedAdapter adapter("VORNET0");
    CRockyLineInterface li(Unused(), &adapter, 2);
    for (const auto& e : li.m_DirNums.m_Record.Entry) EXPECT_EQ(e[0], 0) << "entries start empty";
    EXPECT_EQ(RunOne(&li, new CReadVariableMessage<rpri_tDirNumSetup>(rpri_tDirNumSetup_Table)), MSG_DONE);
    EXPECT_STREQ(li.m_DirNums.m_Record.Entry[0], "5551000");
    EXPECT_STREQ(li.m_DirNums.m_Record.Entry[1], "") << "45 characters do not fit";
    EXPECT_STREQ(li.m_DirNums.m_Record.Entry[2], "");
    EXPECT_STREQ(li.m_DirNums.m_Record.Entry[3], "5551003");

    // Only entries 0 and 29 are set; the others are empty strings in the written record.
    rpri_tDirNumSetup numbers{};
    std::strcpy(numbers.Entry[0], "4165550100");
    std::strcpy(numbers.Entry[29], "4165550129");
    EXPECT_EQ(RunOne(&li, new CWriteVariableMessage<rpri_tDirNumSetup>(rpri_tDirNumSetup_Table, numbers)), MSG_DONE);
    EXPECT_STREQ(li.m_DirNums.m_Record.Entry[0], "4165550100");
    HKEY k;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kParams, &k), 0);
    char text[64] = {};
    DWORD type = 0, size = sizeof text;
    // The written entry is checked in the hive as a REG_SZ string, not only in the object's
    // record.
    ASSERT_EQ(RegQueryValueExA(k, "Line_0.DirectoryNumber_29", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), 0);
    RegCloseKey(k);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_STREQ(text, "4165550129");

    // No key: the write fails and the numbers stay.
    NamedAdapter gone("VORNET9");
    CRockyLineInterface orphan(Unused(), &gone, 2);
    std::strcpy(orphan.m_DirNums.m_Record.Entry[0], "old");
    EXPECT_EQ(RunOne(&orphan, new CWriteVariableMessage<rpri_tDirNumSetup>(rpri_tDirNumSetup_Table, numbers)),
              MSG_FAILED);
    EXPECT_STREQ(orphan.m_DirNums.m_Record.Entry[0], "old");
}

// A store that fails part way puts back what the earlier ones replaced or added.
TEST(DirectoryNumbers, AWriteThatFailsPartWayLeavesTheHiveAndTheObjectAsTheyWere)
{
    // Entry 01 is absent and entry 02 holds a dword, so putting the hive back must both delete an
    // added value and restore one of another type.
    Root root(Hive("\"Line_0.DirectoryNumber_00\"=\"5551000\"\n"
                   "\"Line_0.DirectoryNumber_02\"=dword:00000007\n"
                   "\"Line_0.DirectoryNumber_03\"=\"5551003\"\n"));
    NamedAdapter adapter("VORNET0");
    CRockyLineInterface li(Unused(), &adapter, 2);
    ASSERT_EQ(RunOne(&li, new CReadVariableMessage<rpri_tDirNumSetup>(rpri_tDirNumSetup_Table)), MSG_DONE);
    // Snapshots every entry as its type and raw bytes, terminator included, or - for a missing
    // value, so the comparison also catches a changed type or length.
    auto hive = [] {
        std::vector<std::string> values;
        HKEY k;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kParams, &k) != 0) return values;
        for (int i = 0; i < RPRI_DIRNUM_ENTRIES; i++) {
            char name[48], data[64] = {};
            std::snprintf(name, sizeof name, "Line_0.DirectoryNumber_%2.2d", i);
            DWORD type = 0, size = sizeof data;
            LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
            values.push_back(r != 0 ? "-" : std::to_string(type) + ":" + std::string(data, size));
        }
        RegCloseKey(k);
        return values;
    };
    const std::vector<std::string> before = hive();
    ASSERT_EQ(before[1], "-");

    rpri_tDirNumSetup numbers{};
    // Every entry gets a new number, 4165550100 to 4165550129, so every stored value would change.
    for (int i = 0; i < RPRI_DIRNUM_ENTRIES; i++) std::snprintf(numbers.Entry[i], RPRI_DIRNUM_LENGTH, "41655501%02d", i);
    // fail_value_write gets a different position on each pass and is reset to 0 before the checks;
    // on every pass the hive must equal the snapshot and the record must keep its numbers.
    for (unsigned failing : {1u, 2u, 6u, 30u}) {
        SCOPED_TRACE(failing);
        plat::win32::fail_value_write(failing);
        EXPECT_EQ(RunOne(&li, new CWriteVariableMessage<rpri_tDirNumSetup>(rpri_tDirNumSetup_Table, numbers)),
                  MSG_FAILED);
        plat::win32::fail_value_write(0);
        EXPECT_EQ(hive(), before);
        EXPECT_STREQ(li.m_DirNums.m_Record.Entry[0], "5551000") << "the object keeps its numbers";
    }
    // With no failure set the write succeeds; entry 02's dword is now a REG_SZ string, and rfind
    // at 0 tests that the stored text starts with the new number.
    EXPECT_EQ(RunOne(&li, new CWriteVariableMessage<rpri_tDirNumSetup>(rpri_tDirNumSetup_Table, numbers)), MSG_DONE);
    EXPECT_EQ(hive()[2].rfind(std::to_string(REG_SZ) + ":4165550102", 0), 0u);
    EXPECT_STREQ(li.m_DirNums.m_Record.Entry[29], "4165550129");
}

}  // namespace
