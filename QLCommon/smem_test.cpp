// The shared-memory index: bounded indices, and opening the agent over no devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "QLCommon/Agent.h"
#include "QLCommon/completion_test.h"
#include "QLCommon/ManageableObject.h"
#include "QLCommon/mthrd.h"
#include "QLCommon/smem.h"

namespace {

// A CSMemIndex keeps at most five entries: the seven-entry array is clipped to 5, Get outside 0 to
// Count-1 gives -1, a negative count gives an empty index, and Add at a position past the end
// leaves the index equal to one built from the first five entries.
TEST(SMemIndex, IndicesAreBounded)
{
    CSMemIndex empty;
    EXPECT_EQ(empty.Get(0), -1);
    int32_t many[7] = {1, 2, 3, 4, 5, 6, 7};
    CSMemIndex clipped(many, 7);
    EXPECT_EQ(clipped.Count(), 5);
    EXPECT_EQ(clipped.Get(4), 5);
    EXPECT_EQ(clipped.Get(5), -1);
    EXPECT_EQ(clipped.Get(-1), -1);
    CSMemIndex negative(many, -3);
    EXPECT_EQ(negative.Count(), 0);
    clipped.Add(9, 1);  // out of range: nothing
    EXPECT_TRUE(clipped == CSMemIndex(many, 5));
    // The test expects Add(position, amount) to add to the entry at that position: entry 1 reads 5
    // before and 7 after adding 2.
    CSMemIndex two(4, 5);
    two.Add(1, 2);
    EXPECT_EQ(two.Get(1), 7);
}

// VORNET_ROOT is pointed at a new folder named after the process id, so the agent finds no devices
// and the test leaves other runs' files alone.
TEST(SMem, OpenBuildsTheAgentOverNoDevicesAndCloseStopsEveryThread)
{
    auto root = std::filesystem::temp_directory_path() / ("qlcommon-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("VORNET_ROOT", root.c_str(), 1);
    // A zero flag is refused before anything is built, so GAgent stays null and the later open
    // starts from nothing.
    EXPECT_FALSE(smem_Open(0));
    EXPECT_EQ(GAgent, nullptr);
    ASSERT_TRUE(smem_Open(1));
    ASSERT_NE(GAgent, nullptr);
    EXPECT_TRUE(GAgent->GetAdapters().empty());
    // These ids show how smem_ReturnGetPtr resolves: one id gives the agent itself, one its info
    // record, a small one a field of that record, and ids past the record's table or outside every
    // known range give null.
    EXPECT_EQ(smem_ReturnGetPtr(0x0000FFFF, CSMemIndex()), GAgent);
    EXPECT_EQ(smem_ReturnGetPtr(0x000000FF, CSMemIndex()), &GAgent->m_Info);
    EXPECT_EQ(smem_ReturnGetPtr(0x00000006, CSMemIndex()), &GAgent->m_Info.m_Record.SerialModemsAdded);
    EXPECT_EQ(smem_ReturnGetPtr(0x00000008, CSMemIndex()), nullptr);  // beyond the table
    EXPECT_EQ(smem_ReturnGetPtr(0xFFFFFFFF, CSMemIndex()), nullptr);
    EXPECT_EQ(smem_ReturnGetPtr(0x00A00000, CSMemIndex()), nullptr);
    // With no adapters found, the record shows zero adapters and a call history with all bits set.
    EXPECT_EQ(GAgent->m_Info.m_Record.CallHistory, 0xFFFFFFFFu);
    EXPECT_EQ(GAgent->m_Info.m_Record.AdapterCount, 0u);
    // A read through the agent runs on the caller's thread.
    Completion done;
    // The observer's status is read straight after the push, which works because the read has
    // already finished by then.
    auto* read = new CReadVariableMessage<zelagt_tInfo>(zelagt_tInfo_Table);
    GAgent->PushWithObserver(read, &done);
    EXPECT_EQ(done.status, MSG_DONE);
    EXPECT_TRUE(GManagementThread.IsOpen());
    // Close ends the management thread before the agent is deleted, and the class-variable count
    // for CAgent shows no instance survives.
    smem_Close();
    EXPECT_FALSE(GManagementThread.IsOpen());
    EXPECT_EQ(GAgent, nullptr);
    EXPECT_EQ(CClassVarBase::RefCount("CAgent"), 0);
    // And again, as when the sheet is opened a second time.
    ASSERT_TRUE(smem_Open(1));
    smem_Close();
    // The temporary root is removed only after the second close.
    std::filesystem::remove_all(root);
}

}  // namespace
