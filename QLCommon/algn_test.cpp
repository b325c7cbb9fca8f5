// Record layouts: field offsets and sizes, the record tables, field pointers by id,
// values by type and byte order, and records with embedded lists.
#include <gtest/gtest.h>

#include <vector>

#include "QLCommon/Variables.h"
#include "QLCommon/algn.h"
#include "QLCommon/Ll.h"

namespace {

TEST(Alignment, FieldOffsetsAndSizesForPackedAndAlignedRecords)
{
    // A byte, a dword and a word, one of each, followed by the end row that closes every table.
    const algn_tField odd[] = {{algn_kBYTE, 1, nullptr, 0, nullptr, 0},
                               {algn_kDWord, 1, nullptr, 0, nullptr, 1},
                               {algn_kWord, 1, nullptr, 0, nullptr, 2},
                               {algn_kEnd, 0, nullptr, 0, nullptr, 0}};
    struct Case {
        int alignment;
        uint32_t size;
        std::vector<long> offsets;
    };
    // Packed (1): offsets 0, 1 and 5, size 1+4+2=7. Aligned to 4: the dword moves to 4 and the
    // word to 8, and the size 10 rounds up to 12. Aligned to 2: the dword is at 2, the word at 6,
    // and the size is 8.
    for (const Case& c : {Case{1, 7, {0, 1, 5}}, Case{4, 12, {0, 4, 8}}, Case{2, 8, {0, 2, 6}}}) {
        EXPECT_EQ(algn_StructSize(odd, c.alignment), c.size) << c.alignment;
        algn_tIterator it;
        std::vector<long> offsets;
        // FirstField starts the iterator and answers the first offset. NextField answers each
        // following one, and a negative value ends the walk.
        for (long o = algn_FirstField(&it, odd, c.alignment); o >= 0; o = algn_NextField(&it))
            offsets.push_back(o);
        EXPECT_EQ(offsets, c.offsets) << c.alignment;
        EXPECT_EQ(algn_FieldOffset(odd, &odd[2], c.alignment), c.offsets[2]);
    }
    // Offset 0 is already aligned for every field size, so it stays 0 at alignment 4.
    for (uint32_t s : {1u, 2u, 4u, 8u})
        EXPECT_EQ(algn_FieldAlgn(0, s, 4), 0u);
    // The record takes the alignment of its widest member, the dword.
    EXPECT_EQ(algn_StructAlignment(odd), 4u);

    // A byte followed by two packed copies of the odd record: 1 + 2×7 = 15 bytes. The walk visits
    // each leaf: 0, then 1, 2 and 6 for the first copy and 8, 9 and 13 for the second.
    const algn_tField nested[] = {{algn_kBYTE, 1, nullptr, 0, nullptr, 0},
                                  {algn_kStruct, 2, odd, 0, nullptr, 1},
                                  {algn_kEnd, 0, nullptr, 0, nullptr, 0}};
    EXPECT_EQ(algn_StructSize(nested, 1), 15u);
    algn_tIterator it;
    std::vector<long> offsets;
    for (long o = algn_FirstField(&it, nested, 1); o >= 0; o = algn_NextField(&it))
        offsets.push_back(o);
    EXPECT_EQ(offsets, (std::vector<long>{0, 1, 2, 6, 8, 9, 13}));
}

TEST(Alignment, EveryRecordTableMatchesItsRecord)
{
    struct Case {
        const char* name;
        const algn_tField* table;
        uint32_t size;
        int fields;
    };
    // The zelagt_tInfo table covers 4 bytes less than the compiled record; each other table covers
    // its whole record. The last column is the table's count of field rows.
    const Case cases[] = {
        {"zelagt_tInfo", zelagt_tInfo_Table, sizeof(zelagt_tInfo) - 4, 8},
        {"zelmdm_tLastCallInfo", zelmdm_tLastCallInfo_Table, sizeof(zelmdm_tLastCallInfo), 23},
        {"zelmdm_tGeneralStatus", zelmdm_tGeneralStatus_Table, sizeof(zelmdm_tGeneralStatus), 14},
        {"zelmdm_tGeneralConfig", zelmdm_tGeneralConfig_Table, sizeof(zelmdm_tGeneralConfig), 27},
        {"zelmdm_tDialControlConfig", zelmdm_tDialControlConfig_Table, sizeof(zelmdm_tDialControlConfig), 5},
        {"zelmdm_tCallControlConfig", zelmdm_tCallControlConfig_Table, sizeof(zelmdm_tCallControlConfig), 11},
        {"zelmdm_tCallStatistics", zelmdm_tCallStatistics_Table, sizeof(zelmdm_tCallStatistics), 19},
        {"rpri_tSetup", rpri_tSetup_Table, sizeof(rpri_tSetup), 9},
        {"rpri_tDirNumSetup", rpri_tDirNumSetup_Table, sizeof(rpri_tDirNumSetup), 1},
        {"rpri_tPRI", rpri_tPRI_Table, sizeof(rpri_tPRI), 3},
        {"rpri_tPRIChannel", rpri_tPRIChannel_Table, sizeof(rpri_tPRIChannel), 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(algn_StructSize(c.table, 1), c.size) << c.name;
        EXPECT_EQ(algn_FieldCount(c.table), c.fields) << c.name;
    }
    // Field offsets against the compiler's own layout of the packed records.
    algn_tIterator it;
    // Starting the walk and stepping twelve times fills Leaves up to index 12, whose offset must
    // equal the compiler's offset of OutOfService. The later checks read leaves 8 and 4 straight
    // after FirstField, so the test relies on the iterator filling those entries before any step.
    algn_FirstField(&it, zelmdm_tGeneralStatus_Table, 1);
    for (int i = 0; i < 12; i++)
        algn_NextField(&it);
    EXPECT_EQ(it.Leaves[12].Offset, offsetof(zelmdm_tGeneralStatus, OutOfService));
    algn_FirstField(&it, rpri_tSetup_Table, 1);
    EXPECT_EQ(it.Leaves[8].Offset, offsetof(rpri_tSetup, SystemBusMode));
    algn_FirstField(&it, rpri_tPRIChannel_Table, 1);
    EXPECT_EQ(it.Leaves[4].Offset, offsetof(rpri_tPRIChannel, Text2));
}

TEST(Alignment, FieldPointersBySMemIdAndTheirBounds)
{
    // Each row pairs a variable id with its table and record size, and a zero row ends the list.
    const algn_tVariable vars[] = {
        {ZELMDM_GENERALSTATUS_ID, zelmdm_tGeneralStatus_Table, sizeof(zelmdm_tGeneralStatus), nullptr},
        {RPRI_SETUP_ID, rpri_tSetup_Table, sizeof(rpri_tSetup), nullptr},
        {0, nullptr, 0, nullptr},
    };
    algn_tVariable* cache = algn_BuildOffsetCache(vars);
    // CheckTables answers 0 when each table's packed size matches the recorded size. The 12-byte
    // entry below makes it answer 1.
    EXPECT_EQ(algn_CheckTables(cache), 0);
    struct Object {
        zelmdm_tGeneralStatus status;  // at 0
    } object{};
    const algn_tField* row = nullptr;
    // The low byte 0x0C selects row 12 of the status table. The status record sits at offset 0 of
    // the object, so the answer is the address of OutOfService, and the out-parameter gets that
    // row.
    EXPECT_EQ(algn_GetFieldPointer(&object, 0x0001200C, cache, &row), &object.status.OutOfService);
    EXPECT_EQ(row, &zelmdm_tGeneralStatus_Table[12]);
    EXPECT_EQ(algn_GetFieldPointer(&object, 0x0001200E, cache), nullptr);  // field 14 does not exist
    EXPECT_EQ(algn_GetFieldPointer(&object, 0x00013000, cache), nullptr);  // nor variable 0x3000
    algn_FreeOffsetCache(cache);

    const algn_tVariable wrongSize[] = {{RPRI_SETUP_ID, rpri_tSetup_Table, 12, nullptr}, {0, nullptr, 0, nullptr}};
    EXPECT_EQ(algn_CheckTables(wrongSize), 1);
}

TEST(Alignment, ValuesByTypeCompareAndByteOrder)
{
    rpri_tSetup setup;
    std::memset(&setup, 0xFF, sizeof setup);
    // With every byte set to 0xFF, row 0 reads as -1 and row 5 as 255, so GetFieldValue follows
    // the row's signedness.
    EXPECT_EQ(algn_GetFieldValue(&rpri_tSetup_Table[0], &setup, 0), -1);  // signed byte
    EXPECT_EQ(algn_GetFieldValue(&rpri_tSetup_Table[5], &setup, 5), 255);  // unsigned byte
    // Writing 0x102 into a one-byte field keeps only its low byte, 2, and the neighbouring Field7
    // keeps its 0xFF.
    algn_SetFieldValue(&rpri_tSetup_Table[8], &setup, 8, 0x102);
    EXPECT_EQ(setup.SystemBusMode, 2);
    EXPECT_EQ(setup.Field7, 0xFF);  // nothing spilled over

    rpri_tSetup other = setup;
    // CompareField answers 0 for equal fields, otherwise -1 or 1: comparing 2 against 3 gives -1,
    // and swapping the records gives 1.
    EXPECT_EQ(algn_CompareField(&rpri_tSetup_Table[8], &setup, &other, 8, 1), 0);
    other.SystemBusMode = 3;
    EXPECT_EQ(algn_CompareField(&rpri_tSetup_Table[8], &setup, &other, 8, 1), -1);
    EXPECT_EQ(algn_CompareField(&rpri_tSetup_Table[8], &other, &setup, 8, 1), 1);

    const algn_tField odd[] = {{algn_kBYTE, 1, nullptr, 0, nullptr, 0},
                               {algn_kDWord, 1, nullptr, 0, nullptr, 1},
                               {algn_kWord, 1, nullptr, 0, nullptr, 2},
                               {algn_kEnd, 0, nullptr, 0, nullptr, 0}};
    const unsigned char packed[7] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    unsigned char aligned[12];
    std::memset(aligned, 0xEE, sizeof aligned);
    // Packed little-endian into 4-aligned big-endian: the byte stays at 0 and the pad bytes 1–3
    // become 0. The dword 01 02 03 04 from offset 1 lands reversed at 4–7, the word 05 06 lands
    // reversed at 8–9, and the tail pad 10–11 is zeroed over the 0xEE fill.
    algn_ConvertData(aligned, 4, algn_kBigEndian, packed, 1, algn_kLittleEndian, odd);
    const unsigned char expect[12] = {0xAA, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0, 0};
    EXPECT_EQ(std::memcmp(aligned, expect, 12), 0);
    unsigned char back[7];
    // Converting back the other way restores the seven packed bytes exactly.
    algn_ConvertData(back, 1, algn_kLittleEndian, aligned, 4, algn_kBigEndian, odd);
    EXPECT_EQ(std::memcmp(back, packed, 7), 0);

    unsigned char word[4] = {1, 2, 3, 4};
    // With the same buffer given as source and destination, the call reverses the four bytes in
    // place.
    algn_Flip(word, 0, word, 1, 4);
    EXPECT_EQ(word[0], 4);
    EXPECT_EQ(word[3], 1);
}

TEST(Alignment, RecordsWithEmbeddedListsCopyAndFreeThem)
{
    // A double and then an embedded list, so the list starts at offset 8, which the casts below
    // use.
    const algn_tField withList[] = {{algn_kDouble, 1, nullptr, 0, nullptr, 0},
                                    {algn_kList, 1, nullptr, 0, nullptr, 1},
                                    {algn_kEnd, 0, nullptr, 0, nullptr, 0}};
    void* a = algn_AllocRecord(withList);
    // The fill sets every byte to 0x11, so the double's first four bytes read 0x11111111 in the
    // copy, as checked at the end.
    algn_FillRecord(withList, a, 0x11);
    auto* list = reinterpret_cast<ll_tList*>(static_cast<unsigned char*>(a) + 8);
    // The list is created over the filled bytes before any append. It copies the items it is
    // given.
    ll_CreateList(list, LL_COPY_ITEMS, ll_alloc, ll_Free);
    int x = 42;
    ll_Append(list, &x, sizeof x);
    void* b = algn_AllocRecord(withList);
    // CopyRecord copies the list item by item: the copy holds 42 alone in a node of its own, not
    // the original's first node.
    algn_CopyRecord(withList, b, a);
    auto* copy = reinterpret_cast<ll_tList*>(static_cast<unsigned char*>(b) + 8);
    ll_tIterator it;
    ll_CreateIterator(&it, copy);
    void* only = ll_First(&it);  // the copy holds 42 alone
    EXPECT_TRUE(only != nullptr && *static_cast<int*>(only) == 42);
    EXPECT_EQ(ll_Next(&it), nullptr);
    EXPECT_NE(copy->first, list->first);
    EXPECT_EQ(*static_cast<uint32_t*>(b), 0x11111111u);
    // Each record is freed separately, since each now owns a separate list.
    algn_FreeRecord(withList, a);
    algn_FreeRecord(withList, b);
}

}  // namespace
