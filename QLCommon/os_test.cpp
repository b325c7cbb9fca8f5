// The OS layer: timers and the thread timer, paths, and wait lists.
#include <gtest/gtest.h>


#include "QLCommon/os.h"

namespace {

// Periods are counted in 50 ms ticks of os_TimerProc, with the remainder dropped: every = 1 tick
// and fires on each call, second = 120 / 50 = 2 ticks and fires on calls 2 and 4, once = 100 / 50
// = 2 ticks and fires on call 2 only. The hooks count thread-timer starts and stops: only the
// first timer in the list starts it, and the list emptying stops it.
TEST(OSTimer, TicksCountDownByFiftyMillisecondsAndTheThreadTimerFollowsTheList)
{
    int started = 0, stopped = 0;
    os_SetThreadTimerHooks({[&] { started++; }, [&] { stopped++; }});
    {
        COS_Timer every(50, true);
        COS_Timer second(120, true);  // 2 ticks: the remainder is dropped
        COS_Timer once(100, false);
        EXPECT_EQ(started, 1);
        struct Case {
            bool every, second, once;
        };
        const Case ticks[] = {{true, false, false}, {true, true, true}, {true, false, false}, {true, true, false}};
        for (const Case& c : ticks) {
            os_TimerProc();
            EXPECT_EQ(every.TestEvent(), c.every);
            EXPECT_EQ(second.TestEvent(), c.second);
            EXPECT_EQ(once.TestEvent(), c.once);
        }
        EXPECT_FALSE(every.TestEvent());  // auto-reset: consumed by the test
    }
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(os_ThreadTimerRunning());
    {
        COS_Timer again(2000, true);
        EXPECT_EQ(started, 2);
        // 2000 ms / 50 ms gives 40 ticks.
        EXPECT_EQ(again.GetTicksLeft(), 40u);
    }
    EXPECT_EQ(stopped, 2);
    os_SetThreadTimerHooks({});
}

// No os_TimerProc call is made here, yet the timer's handle is expected to be set within 2 s.
TEST(OSTimer, TheLibrarysOwnTickerFiresWithoutAHost)
{
    COS_Timer t(50, true);
    EXPECT_EQ(WaitForSingleObject(t.GetHandle(), 2000), WAIT_OBJECT_0);
}

TEST(OSFind, PathsJoinWithOneBackslash)
{
    EXPECT_EQ(os_FindPath("C:\\LOGS\\", "*.TXT"), "C:\\LOGS\\*.TXT");
    EXPECT_EQ(os_FindPath("C:\\LOGS", "*.TXT"), "C:\\LOGS\\*.TXT");
    // An empty directory gives the pattern alone, with no leading backslash.
    EXPECT_EQ(os_FindPath("", "*.TXT"), "*.TXT");
}

TEST(OSWaitList, AddRemoveAndWaitForAny)
{
    struct Ev : COS_SyncObject {
        HANDLE h = os_CreateManualEvent();
        ~Ev() override { os_CloseEvent(h); }
        HANDLE GetHandle() override { return h; }
    } a, b, c;
    COS_WaitList list;
    EXPECT_TRUE(list.Add(&a));
    EXPECT_TRUE(list.Add(&b));
    EXPECT_TRUE(list.Add(&c));
    EXPECT_EQ(list.Wait(0), nullptr);
    os_SetEvent(c.h);
    os_SetEvent(b.h);
    // Both b and c are set, c first, yet Wait answers b, the earlier added; manual events stay
    // set, so c is found once b is removed.
    EXPECT_EQ(list.Wait(0), &b);
    EXPECT_TRUE(list.Remove(&b));
    EXPECT_FALSE(list.Remove(&b));
    EXPECT_EQ(list.Wait(0), &c);
}

}  // namespace
