// Managed objects and their messages, and the management thread and its workers that
// run them: the class registry, pushes with and without a transport, rotation, bursts,
// closing and objects destroyed while their messages wait or run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QLCommon/completion_test.h"
#include "QLCommon/ManageableObject.h"
#include "QLCommon/mthrd.h"
#include "QLCommon/os.h"

namespace {

using namespace std::chrono_literals;

// A transport that answers like a device of the driver.
struct FakeDevice : CMethod {
    FakeDevice() : CMethod("\\\\.\\FAKE0", "IOCTL") {}
};

struct Journal {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> runs;  // object id, message number
    int concurrent = 0;
    int maxConcurrentPerObject = 0;
    std::vector<int> inside;

    void record(int object, int message)
    {
        std::lock_guard<std::mutex> g(lock);
        runs.push_back({object, message});
        changed.notify_all();
    }
    bool wait_for(size_t n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, [&] { return runs.size() >= n; });
    }
};

class CNumberedMessage : public CDialMessage {
public:
    CNumberedMessage(int n, int sleepMs = 0) : CDialMessage("555"), number(n), sleep(sleepMs) {}
    int number;
    int sleep;
};

int g_BuildCount = 0;

class CTestObject : public CManageableObject {
public:
    CTestObject(CMethod* transport, int id, Journal* journal)
        : CManageableObject(transport), m_Id(id), m_Journal(journal)
    {
        Register("CTestObject", sizeof(CTestObject), this);
    }
    ~CTestObject() override
    {
        // Out of the management thread's sight before the derived parts go.
        if (GetTransport() != nullptr)
            GManagementThread.Unregister(this);
        Unregister();
    }
    std::string GetDisplayName() override { return "Test(" + std::to_string(m_Id) + ")"; }

    struct Method : CMessageMethod {
        void Execute(CManageableObject* object, CMessage* message) override
        {
            auto* self = static_cast<CTestObject*>(object);
            auto* m = static_cast<CNumberedMessage*>(message);
            self->m_Inside++;
            EXPECT_EQ(self->m_Inside.load(), 1) << "two workers ran one object";
            if (m->sleep != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m->sleep));
            self->m_Journal->record(self->m_Id, m->number);
            self->m_Inside--;
            message->Complete(MSG_DONE);
        }
    };
    void BuildVariableMethods() override
    {
        g_BuildCount++;
        AddMethod<CNumberedMessage>("IOCTL", new Method);
        AddMethod<CNumberedMessage>("", new Method);
    }
    int m_Id;
    Journal* m_Journal;
    std::atomic<int> m_Inside{0};
};


class ManagementThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        boxes.clear();
        os_SetMessageBoxHandler([this](const std::string& t) {
            std::lock_guard<std::mutex> g(boxLock);
            boxes.push_back(t);
        });
        ClassVar_OpenLock();
    }
    void TearDown() override
    {
        GManagementThread.Close();
        os_SetMessageBoxHandler(nullptr);
        ClassVar_CloseLock();
    }
    FakeDevice device;
    Journal journal;
    std::mutex boxLock;
    std::vector<std::string> boxes;
};

TEST_F(ManagementThreadTest, ClassRegistryBuildsMethodsOnceAndFreesThemWithTheLastInstance)
{
    g_BuildCount = 0;
    auto* first = new CTestObject(nullptr, 1, &journal);
    auto* second = new CTestObject(nullptr, 2, &journal);
    EXPECT_EQ(g_BuildCount, 1);
    EXPECT_EQ(CClassVarBase::RefCount("CTestObject"), 2);
    delete first;
    EXPECT_EQ(CClassVarBase::RefCount("CTestObject"), 1);
    // The survivor still runs through the shared table.
    second->Push(new CNumberedMessage(1));
    EXPECT_EQ(journal.runs.size(), 1u);
    delete second;
    EXPECT_EQ(CClassVarBase::RefCount("CTestObject"), 0);
    auto* third = new CTestObject(nullptr, 3, &journal);  // the table is built anew
    EXPECT_EQ(g_BuildCount, 2);
    EXPECT_EQ(CClassVarBase::RefCount("CTestObject"), 1);
    delete third;
}

TEST_F(ManagementThreadTest, PushWithoutTransportRunsBeforeReturning)
{
    CTestObject object(nullptr, 1, &journal);
    Completion done;
    object.PushWithObserver(new CNumberedMessage(4), &done);
    EXPECT_EQ(done.count, 1);
    EXPECT_EQ(done.status, MSG_DONE);
    EXPECT_EQ(object.QueueLength(), 0u);
    EXPECT_EQ(done.SubjectCount(), 0u);  // detached before the message was deleted
}

// Objects without a transport run each message once, one at a time: also when two
// threads push at once, and when a message's method pushes to its own object.
TEST_F(ManagementThreadTest, PushesWithoutTransportRunEachMessageOnceAndOneAtATime)
{
    struct CNested : CNumberedMessage {
        explicit CNested(int n) : CNumberedMessage(n) {}
    };
    struct CSelfPusher : CTestObject {
        struct Method : CMessageMethod {
            void Execute(CManageableObject* object, CMessage* message) override
            {
                auto* self = static_cast<CSelfPusher*>(object);
                self->m_Journal->record(self->m_Id, static_cast<CNested*>(message)->number);
                self->Push(new CNumberedMessage(1000 + static_cast<CNested*>(message)->number));
                EXPECT_EQ(self->m_Journal->runs.back().second, static_cast<CNested*>(message)->number)
                    << "the message pushed here runs after this one";
                message->Complete(MSG_DONE);
            }
        };
        CSelfPusher(Journal* j) : CTestObject(nullptr, 7, j) { Register("CSelfPusher", sizeof *this, this); }
        ~CSelfPusher() override { Unregister(); }
        void BuildVariableMethods() override
        {
            AddMethod<CNested>("", new Method);
            AddMethod<CNumberedMessage>("", new CTestObject::Method);
        }
    };
    {
        CSelfPusher self(&journal);
        self.Push(new CNested(1));
        ASSERT_EQ(journal.runs.size(), 2u) << "both ran before the push returned";
        EXPECT_EQ(journal.runs[0].second, 1);
        EXPECT_EQ(journal.runs[1].second, 1001);
        EXPECT_EQ(self.QueueLength(), 0u);
    }

    journal.runs.clear();
    CTestObject shared(nullptr, 1, &journal);
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; t++)
        pushers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                Completion done;
                shared.PushWithObserver(new CNumberedMessage(t * kEach + i), &done);
                EXPECT_EQ(done.count, 1) << "run before its push returned";
            }
        });
    for (auto& p : pushers) p.join();
    std::lock_guard<std::mutex> g(journal.lock);
    ASSERT_EQ(journal.runs.size(), (size_t)kThreads * kEach);
    std::vector<int> seen;
    for (auto& run : journal.runs) seen.push_back(run.second);
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < kThreads * kEach; i++) ASSERT_EQ(seen[(size_t)i], i) << "each message once";
}

TEST_F(ManagementThreadTest, AMissingMethodShowsItsBoxAndCompletesWithFailure)
{
    struct CUnknownMessage : CMessage {
        CUnknownMessage() : CMessage("Unknown") {}
    };
    CTestObject bare(nullptr, 1, &journal);
    Completion a;
    bare.PushWithObserver(new CUnknownMessage, &a);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.status, MSG_FAILED);

    ASSERT_TRUE(mthrd_Open());
    CTestObject withDevice(&device, 2, &journal);
    GManagementThread.Register(&withDevice);
    Completion b;
    withDevice.PushWithObserver(new CUnknownMessage, &b);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.status, MSG_FAILED);
    std::lock_guard<std::mutex> g(boxLock);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].find("CUnknownMessage NULL Method does not exist!!"), std::string::npos) << boxes[0];
    EXPECT_EQ(boxes[0].rfind("Error: ", 0), 0u) << boxes[0];
    EXPECT_NE(boxes[1].find("CUnknownMessage IOCTL does not exist!!"), std::string::npos) << boxes[1];
}

TEST_F(ManagementThreadTest, MessagesOfOneObjectRunOneAtATimeInPushOrder)
{
    ASSERT_TRUE(mthrd_Open());
    CTestObject object(&device, 1, &journal);
    GManagementThread.Register(&object);
    for (int i = 0; i < 20; i++)
        object.Push(new CNumberedMessage(i, i % 3));
    ASSERT_TRUE(journal.wait_for(20));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(journal.runs[i].second, i);
}

TEST_F(ManagementThreadTest, ObjectsWithQueuedMessagesAreServedInRotation)
{
    // Seven workers are held by blocked objects; the eighth serves A, B and C, which
    // queue three messages each, one message per turn, starting after the last served.
    ASSERT_TRUE(mthrd_Open());
    HANDLE gate = os_CreateManualEvent();
    struct CBlockingMessage : CNumberedMessage {
        explicit CBlockingMessage(HANDLE g) : CNumberedMessage(-1), gate(g) {}
        HANDLE gate;
    };
    struct CBlocker : CTestObject {
        struct Method : CMessageMethod {
            void Execute(CManageableObject*, CMessage* m) override
            {
                WaitForSingleObject(static_cast<CBlockingMessage*>(m)->gate, INFINITE);
                m->Complete(MSG_DONE);
            }
        };
        CBlocker(CMethod* t, Journal* j) : CTestObject(t, 100, j) { Register("CBlocker", sizeof *this, this); }
        void BuildVariableMethods() override { AddMethod<CBlockingMessage>("IOCTL", new Method); }
    };
    std::vector<std::unique_ptr<CBlocker>> blockers;
    for (int i = 0; i < CManagementThread::kWorkers - 1; i++) {
        blockers.push_back(std::make_unique<CBlocker>(&device, &journal));
        GManagementThread.Register(blockers.back().get());
        blockers.back()->Push(new CBlockingMessage(gate));
    }
    std::this_thread::sleep_for(50ms);
    std::vector<std::unique_ptr<CTestObject>> objects;
    // However the test ends, the blocked workers are let go before any object goes.
    struct Release {
        HANDLE gate;
        ~Release()
        {
            os_SetEvent(gate);
            GManagementThread.Close();
            os_CloseEvent(gate);
        }
    } release{gate};
    for (int i = 0; i < 3; i++) {
        objects.push_back(std::make_unique<CTestObject>(&device, i, &journal));
        GManagementThread.Register(objects.back().get());
    }
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 3; i++)
            objects[(size_t)i]->Push(new CNumberedMessage(round, round == 0 ? 50 : 2));
    ASSERT_TRUE(journal.wait_for(9));
    std::vector<int> order;
    {
        std::lock_guard<std::mutex> g(journal.lock);
        for (auto& run : journal.runs)
            order.push_back(run.first);
    }
    // Whichever signal the thread took first, the turns then rotate A, B, C.
    ASSERT_EQ(order.size(), 9u);
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(order[i], (order[0] + (int)i) % 3) << "turn " << i;
}

TEST_F(ManagementThreadTest, SignalsFromManyThreadsLoseNoMessage)
{
    ASSERT_TRUE(mthrd_Open());
    std::vector<std::unique_ptr<CTestObject>> objects;
    for (int i = 0; i < 12; i++) {
        objects.push_back(std::make_unique<CTestObject>(&device, i, &journal));
        GManagementThread.Register(objects.back().get());
    }
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; t++)
        pushers.emplace_back([&, t] {
            for (int i = 0; i < 30; i++)
                objects[(size_t)(t * 3 + i % 3)]->Push(new CNumberedMessage(i));
        });
    for (auto& p : pushers)
        p.join();
    EXPECT_TRUE(journal.wait_for(120));
}

// Bursts of pushes from several threads at once, each followed by silence: a signal
// the management thread loses while its workers are idle would leave a message waiting
// for a later push, and the burst would not finish.
TEST_F(ManagementThreadTest, EveryMessageOfABurstRunsWithoutALaterPush)
{
    ASSERT_TRUE(mthrd_Open());
    constexpr int kPushers = 6, kBursts = 1000;
    std::vector<std::unique_ptr<CTestObject>> objects;
    for (int i = 0; i < kPushers; i++) {
        objects.push_back(std::make_unique<CTestObject>(&device, i, &journal));
        GManagementThread.Register(objects.back().get());
    }
    // The pushers spin until the burst number moves on, then push together.
    std::atomic<int> released{-1};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kPushers; t++)
        pushers.emplace_back([&, t] {
            for (int burst = 0;; burst++) {
                while (released.load() < burst && !stop) std::this_thread::yield();
                if (stop) return;
                objects[(size_t)t]->Push(new CNumberedMessage(burst));
            }
        });
    int burst = 0;
    for (; burst < kBursts; burst++) {
        released = burst;
        if (!journal.wait_for((size_t)(burst + 1) * kPushers, 2s)) break;
    }
    stop = true;
    for (auto& p : pushers) p.join();
    EXPECT_EQ(burst, kBursts) << "a message of burst " << burst << " waited for a later push";
    GManagementThread.Close();
}

TEST_F(ManagementThreadTest, AnInvalidEventIsDroppedAndTheOthersAreStillServed)
{
    struct CBrokenPort : CTestObject {
        CBrokenPort(CMethod* t, Journal* j) : CTestObject(t, 99, j) { m_EventList.push_back(INVALID_HANDLE_VALUE); }
        ~CBrokenPort() override { GManagementThread.Unregister(this); }  // before its base goes
    };
    struct CTimed : CTestObject {
        HANDLE event;
        std::atomic<int> handled{0};
        CTimed(CMethod* t, Journal* j) : CTestObject(t, 1, j), event(os_CreateManualEvent())
        {
            m_EventList.push_back(event);
        }
        ~CTimed() override
        {
            GManagementThread.Unregister(this);
            os_CloseEvent(event);
        }
        void HandleEvent(HANDLE h) override
        {
            os_ResetEvent(h);
            handled++;
            Push(new CNumberedMessage(handled));
        }
    };
    ASSERT_TRUE(mthrd_Open());
    CBrokenPort broken(&device, &journal);
    CTimed timed(&device, &journal);
    GManagementThread.Register(&broken);
    GManagementThread.Register(&timed);
    os_SetEvent(timed.event);
    ASSERT_TRUE(journal.wait_for(1));
    EXPECT_EQ(timed.handled.load(), 1);
}

TEST_F(ManagementThreadTest, CloseWaitsForABusyWorkerToFinishItsMessage)
{
    ASSERT_TRUE(mthrd_Open());
    CTestObject object(&device, 1, &journal);
    GManagementThread.Register(&object);
    Completion done;
    object.PushWithObserver(new CNumberedMessage(1, 300), &done);
    std::this_thread::sleep_for(50ms);  // the worker is inside the message
    GManagementThread.Close();
    EXPECT_FALSE(GManagementThread.IsOpen());
    EXPECT_EQ(done.count, 1);
    EXPECT_EQ(journal.runs.size(), 1u);
}

TEST(Worker, AWorkerBeingClosedIsNeverAssignedAgain)
{
    CWorkerThread worker;
    worker.m_State = WTHRD_CLOSING;
    struct CObj : CManageableObject {
        std::string GetDisplayName() override { return "x"; }
        void BuildVariableMethods() override {}
    } object;
    EXPECT_FALSE(RunForManageableObject(&worker, &object));
    EXPECT_EQ(worker.m_State.load(), WTHRD_CLOSING);
    EXPECT_FALSE(object.IsBusy());
}

// An object handed to a worker that has not woken yet is taken back when it is destroyed,
// so the worker never runs a freed object. The pool is not open: worker 0 is idle in name
// only and never takes the hand-over.
TEST_F(ManagementThreadTest, AnObjectHandedToAWorkerNotYetAwakeIsTakenBackWhenDestroyed)
{
    CWorkerThread* worker = GManagementThread.Worker(0);
    worker->m_State = WTHRD_IDLE;
    {
        CTestObject object(&device, 1, &journal);
        ASSERT_TRUE(RunForManageableObject(worker, &object));
        EXPECT_TRUE(object.IsBusy());
    }
    EXPECT_EQ(worker->m_pObject.load(), nullptr);
    worker->m_State = WTHRD_CREATED;
}

// Objects destroyed as soon as their message is signalled: each one either runs its
// message before it goes or completes it as failed, and no worker touches it afterwards.
TEST_F(ManagementThreadTest, ObjectsDestroyedRightAfterAPushAreNeverRunAfterwards)
{
    ASSERT_TRUE(mthrd_Open());
    for (int i = 0; i < 200; i++) {
        Completion done;
        {
            auto object = std::make_unique<CTestObject>(&device, i, &journal);
            GManagementThread.Register(object.get());
            object->PushWithObserver(new CNumberedMessage(i), &done);
        }
        ASSERT_EQ(done.count, 1) << i;
    }
    GManagementThread.Close();
}

TEST_F(ManagementThreadTest, WithNoObjectSignalsAndCompletionsChangeNothing)
{
    ASSERT_TRUE(mthrd_Open());
    CTestObject stray(&device, 1, &journal);  // never registered
    stray.Push(new CNumberedMessage(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(journal.runs.empty());
    EXPECT_EQ(stray.QueueLength(), 1u);
    GManagementThread.Close();
}

TEST_F(ManagementThreadTest, DestroyingAnObjectCompletesItsQueuedMessagesAsFailed)
{
    Completion done;
    {
        CTestObject object(&device, 1, &journal);  // not registered: nothing runs it
        object.PushWithObserver(new CNumberedMessage(1), &done);
    }
    EXPECT_EQ(done.count, 1);
    EXPECT_EQ(done.status, MSG_FAILED);
}

// A message that runs a piece of the test on its worker.
class CCallMessage : public CDialMessage {
public:
    explicit CCallMessage(std::function<void()> f) : CDialMessage("555"), fn(std::move(f)) {}
    std::function<void()> fn;
};

class CCallObject : public CManageableObject {
public:
    explicit CCallObject(CMethod* transport) : CManageableObject(transport)
    {
        Register("CCallObject", sizeof(CCallObject), this);
    }
    ~CCallObject() override
    {
        GManagementThread.Unregister(this);
        Unregister();
        if (event != nullptr)
            os_CloseEvent(event);
    }
    std::string GetDisplayName() override { return "Call"; }
    void WithEvent()
    {
        event = os_CreateManualEvent();
        m_EventList.push_back(event);
    }
    struct Method : CMessageMethod {
        void Execute(CManageableObject*, CMessage* message) override
        {
            static_cast<CCallMessage*>(message)->fn();
            message->Complete(MSG_DONE);
        }
    };
    void BuildVariableMethods() override
    {
        AddMethod<CCallMessage>("IOCTL", new Method);
        AddMethod<CCallMessage>("", new Method);
    }
    HANDLE event = nullptr;
};

// An owner deletes an object without a transport as soon as its message completes, while
// another thread's message waits its turn inside Push. That message must not run on an
// object whose derived parts are already gone.
TEST_F(ManagementThreadTest, AMessageWaitingInPushDoesNotRunOnAHalfDestroyedObject)
{
    struct Tracked : CCallObject {
        std::atomic<bool> alive{true};
        Tracked() : CCallObject(nullptr) {}
        ~Tracked() override { alive = false; }
    };
    auto* object = new Tracked;
    Completion first;
    std::atomic<bool> second{false}, ranOnDead{false}, ran{false};
    std::thread p1([&] {
        object->PushWithObserver(new CCallMessage([&] {
                                     while (!second.load())
                                         std::this_thread::sleep_for(1ms);
                                     std::this_thread::sleep_for(50ms);  // the other pusher is inside Push
                                 }),
                                 &first);
    });
    std::thread p2([&] {
        while (object->QueueLength() == 0)
            std::this_thread::sleep_for(1ms);
        second = true;
        object->Push(new CCallMessage([&] {
            std::this_thread::sleep_for(50ms);  // the owner's delete has begun
            ran = true;
            ranOnDead = !object->alive.load();
        }));
    });
    ASSERT_TRUE(first.wait());
    delete object;
    p1.join();
    p2.join();
    EXPECT_FALSE(ran && ranOnDead) << "the waiting message ran after the derived destructor";
}

// Threads that hang cannot be joined: a case whose threads do not all end within the
// bound ends the program.
void WaitOrExit(std::atomic<int>& ended, int expected, const char* what)
{
    for (int i = 0; i < 2000 && ended.load() < expected; i++)
        std::this_thread::sleep_for(10ms);
    if (ended.load() < expected) {
        std::fprintf(stderr, "%s: the pushes never returned\n", what);
        std::_Exit(1);
    }
}

// An object without a transport runs its queue on a pushing thread, which holds the
// object until it has run the queue and lets go of it before its senders hear: an owner
// may delete the object the moment its message completes, on another thread. Two such
// objects whose messages push to each other from two threads at once both finish.
TEST_F(ManagementThreadTest, ObjectsWithoutATransportOutliveTheirPushersAndNeverWaitInACircle)
{
    struct Case {
        const char* name;
        std::function<void(const char*)> run;
    };
    const Case cases[] = {
        {"one thread pushes, the owner deletes the object as soon as the message completes",
         [&](const char*) {
             for (int i = 0; i < 1000; i++) {
                 Completion done;
                 auto* object = new CCallObject(nullptr);
                 std::thread pusher([&] { object->PushWithObserver(new CCallMessage([] {}), &done); });
                 EXPECT_TRUE(done.wait()) << i;
                 delete object;
                 pusher.join();
                 ASSERT_EQ(done.count, 1) << i;
             }
         }},
        {"two objects' messages push to each other from two threads",
         [&](const char* name) {
             for (int round = 0; round < 100; round++) {
                 CCallObject a(nullptr), b(nullptr);
                 std::mutex lock;
                 std::condition_variable changed;
                 int inside = 0;
                 std::atomic<int> nestedRan{0}, returned{0};
                 // Each outer message waits until both run, then pushes to the other object.
                 auto outer = [&](CCallObject* to) {
                     return new CCallMessage([&, to] {
                         {
                             std::unique_lock<std::mutex> g(lock);
                             inside++;
                             changed.notify_all();
                             changed.wait_for(g, 10s, [&] { return inside == 2; });
                         }
                         to->Push(new CCallMessage([&] { nestedRan++; }));
                     });
                 };
                 std::thread ta([&] {
                     a.Push(outer(&b));
                     returned++;
                 });
                 std::thread tb([&] {
                     b.Push(outer(&a));
                     returned++;
                 });
                 WaitOrExit(returned, 2, name);
                 ta.join();
                 tb.join();
                 ASSERT_EQ(inside, 2) << round;
                 ASSERT_EQ(nestedRan.load(), 2) << "each nested message ran before its object's first push returned";
                 ASSERT_EQ(a.QueueLength() + b.QueueLength(), 0u) << round;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(c.name);
    }
}

// The last worker closed may still be running a message when the management thread,
// woken by an event, finds every worker closing and ends. That message unregistering an
// object neither hangs nor keeps the pool from closing.
TEST_F(ManagementThreadTest, AMessageOnTheLastWorkerClosedMayStillUnregisterAnObject)
{
    ASSERT_TRUE(mthrd_Open());
    for (int i = 0; i < CManagementThread::kWorkers; i++)
        for (int k = 0; k < 1000 && GManagementThread.Worker(i)->m_State.load() != WTHRD_IDLE; k++)
            std::this_thread::sleep_for(1ms);
    // The workers' start-up signals taken, each message goes to the first idle worker.
    std::this_thread::sleep_for(100ms);
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    bool releaseFirst = false, releaseLast = false, unregistered = false;
    CCallObject other(&device);
    other.WithEvent();
    GManagementThread.Register(&other);
    std::vector<std::unique_ptr<CCallObject>> busy;
    for (int i = 0; i < CManagementThread::kWorkers; i++) {
        busy.push_back(std::make_unique<CCallObject>(&device));
        GManagementThread.Register(busy.back().get());
        const bool last = i + 1 == CManagementThread::kWorkers;
        busy.back()->Push(new CCallMessage([&, last] {
            std::unique_lock<std::mutex> g(lock);
            started++;
            changed.notify_all();
            changed.wait(g, [&] { return last ? releaseLast : releaseFirst; });
            g.unlock();
            if (last) {
                GManagementThread.Unregister(&other);
                std::lock_guard<std::mutex> g2(lock);
                unregistered = true;
            }
        }));
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(changed.wait_for(g, 10s, [&] { return started == i + 1; })) << i;
    }
    auto releaseAll = [&] {
        std::lock_guard<std::mutex> g(lock);
        releaseFirst = releaseLast = true;
        changed.notify_all();
    };
    CWorkerThread* lastWorker = GManagementThread.Worker(CManagementThread::kWorkers - 1);
    if (lastWorker->m_State.load() != WTHRD_ASSIGNED) {
        releaseAll();
        FAIL() << "one message per worker, the last on the last worker";
    }

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        GManagementThread.Close();
        closed = true;
    });
    {
        std::lock_guard<std::mutex> g(lock);
        releaseFirst = true;
        changed.notify_all();
    }
    for (int i = 0; i < 1000 && lastWorker->m_State.load() != WTHRD_CLOSING; i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lastWorker->m_State.load(), WTHRD_CLOSING);
    os_SetEvent(other.event);  // the management thread wakes, finds no worker left and ends
    std::this_thread::sleep_for(100ms);
    releaseAll();
    for (int i = 0; i < 1000 && !closed; i++)
        std::this_thread::sleep_for(10ms);
    if (!closed) {
        std::fprintf(stderr, "the pool never closed: the unregistering message hangs\n");
        std::_Exit(1);  // the hung threads cannot be joined
    }
    closer.join();
    EXPECT_TRUE(unregistered);
    EXPECT_FALSE(GManagementThread.IsOpen());
    EXPECT_EQ(GManagementThread.ObjectCount(), CManagementThread::kWorkers);
    for (auto& o : busy)
        GManagementThread.Unregister(o.get());
}

}  // namespace

namespace {

// The bound of a delete-from-completion case. A wait inside one that fails the case when
// it gives up waits longer: a hung case ends at the bound, never in a failed wait after
// which the fixture would wait for the hung thread.
constexpr std::chrono::milliseconds kDeleteBound = 10s;

// Runs `body` on a thread of its own and waits at most `limit` for it: a body that hangs
// (an owner's delete waiting for the thread that runs it) ends the program at once, as
// its threads cannot be joined.
void RunBounded(const char* what, const std::function<void()>& body, std::chrono::milliseconds limit = kDeleteBound)
{
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    std::thread runner([&] {
        body();
        std::lock_guard<std::mutex> g(lock);
        ended = true;
        changed.notify_all();
    });
    std::unique_lock<std::mutex> g(lock);
    if (!changed.wait_for(g, limit, [&] { return ended; })) {
        std::fprintf(stderr, "%s: still running after %lld ms\n", what, (long long)limit.count());
        std::_Exit(1);
    }
    g.unlock();
    runner.join();
}

// The owner of an object without a transport hears of its message's completion on the
// pushing thread itself (the queue runs there) and deletes the object from that
// notification. The destructor runs while this thread is still inside Push: the push must
// not touch the object once its last completion has been delivered.
TEST_F(ManagementThreadTest, AnOwnerMayDeleteTheObjectFromItsMessagesCompletionOnThePushingThread)
{
    struct DeleteOnCompletion : CObserver {
        CManageableObject* object = nullptr;
        int heard = 0;
        void Update(CSubject*, SubjectHint) override
        {
            heard++;
            delete object;
            object = nullptr;
        }
    };
    RunBounded("the owner deletes the object on the pushing thread", [] {
        for (int i = 0; i < 20; i++) {
            DeleteOnCompletion owner;
            auto* object = new CCallObject(nullptr);
            owner.object = object;
            object->PushWithObserver(new CCallMessage([] {}), &owner);
            ASSERT_EQ(owner.heard, 1) << i;
            ASSERT_EQ(owner.object, nullptr) << i;
        }
    });
}

// An owner that deletes its object on hearing of its message's completion, on whichever
// thread that is; `first` runs just before the delete.
struct DeletingOwner : CObserver {
    CManageableObject* object = nullptr;
    std::function<void()> first;
    std::mutex lock;
    std::condition_variable changed;
    int heard = 0;
    int32_t status = -1;
    void Update(CSubject* subject, SubjectHint) override
    {
        if (first)
            first();
        delete object;
        std::lock_guard<std::mutex> g(lock);
        object = nullptr;
        status = static_cast<CMessage*>(subject)->GetStatus();
        heard++;
        changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, 3 * kDeleteBound, [&] { return heard > 0; });
    }
};

// Whichever thread hears a message's completion, the owner may delete the object there:
// nothing touches it afterwards, every other message still completes, nothing hangs.
TEST_F(ManagementThreadTest, AnOwnerMayDeleteTheObjectFromAnyMessagesCompletionOnTheThreadThatHearsIt)
{
    ASSERT_TRUE(mthrd_Open());
    struct Case {
        const char* name;
        std::function<void(const char*)> run;
    };
    const Case cases[] = {
        {"with a transport, on the worker that ran the message",
         [&](const char*) {
             for (int i = 0; i < 50; i++) {
                 DeletingOwner owner;
                 auto* object = new CCallObject(&device);
                 owner.object = object;
                 GManagementThread.Register(object);
                 object->PushWithObserver(new CCallMessage([] {}), &owner);
                 ASSERT_TRUE(owner.wait()) << i;
                 std::lock_guard<std::mutex> g(owner.lock);
                 ASSERT_EQ(owner.heard, 1) << i;
                 ASSERT_EQ(owner.status, MSG_DONE) << i;
             }
         }},
        {"without a transport, on the runner's thread while another thread's message waits in Push",
         [&](const char*) {
             for (int i = 0; i < 20; i++) {
                 DeletingOwner owner;
                 auto* object = new CCallObject(nullptr);
                 owner.object = object;
                 Completion second;
                 std::thread other;
                 object->PushWithObserver(new CCallMessage([&] {
                                              other = std::thread([&, object] {
                                                  object->PushWithObserver(new CCallMessage([] {}), &second);
                                                  EXPECT_EQ(second.count, 1) << "heard before its push returned";
                                              });
                                              while (object->QueueLength() < 2)
                                                  std::this_thread::sleep_for(1ms);
                                          }),
                                          &owner);
                 other.join();
                 ASSERT_EQ(owner.heard, 1) << i;
                 ASSERT_EQ(second.count, 1) << i;
                 ASSERT_EQ(second.status, MSG_DONE) << i << ": it ran before the first completion was heard";
             }
         }},
        {"without a transport, with a message pushed from inside the deleted object's message",
         [&](const char*) {
             DeletingOwner owner;
             auto* object = new CCallObject(nullptr);
             owner.object = object;
             Completion nested;
             object->PushWithObserver(new CCallMessage([&, object] {
                                          object->PushWithObserver(new CCallMessage([] {}), &nested);
                                      }),
                                      &owner);
             EXPECT_EQ(owner.heard, 1);
             EXPECT_EQ(nested.count, 1);
             EXPECT_EQ(nested.status, MSG_DONE);
         }},
        // The destructor waits for the object's new runner, whose message pushes to the
        // object the deleting thread runs: that push only queues, for after the delete.
        {"heard inside another object's message, while the object's next runner pushes to that one",
         [&](const char* name) {
             CCallObject other(nullptr);
             DeletingOwner owner;
             auto* object = new CCallObject(nullptr);
             owner.object = object;
             std::mutex lock;
             std::condition_variable changed;
             bool go = false, inside = false;
             std::atomic<int> returned{0}, ranOnOther{0};
             owner.first = [&] {
                 std::unique_lock<std::mutex> g(lock);
                 go = true;
                 changed.notify_all();
                 changed.wait_for(g, 10s, [&] { return inside; });
             };
             std::thread next([&, object] {
                 {
                     std::unique_lock<std::mutex> g(lock);
                     changed.wait_for(g, 10s, [&] { return go; });
                 }
                 object->Push(new CCallMessage([&] {
                     {
                         std::lock_guard<std::mutex> g(lock);
                         inside = true;
                         changed.notify_all();
                     }
                     other.Push(new CCallMessage([&] { ranOnOther++; }));
                 }));
                 returned++;
             });
             std::thread deleting([&, object] {
                 other.Push(new CCallMessage([&, object] {
                     object->PushWithObserver(new CCallMessage([] {}), &owner);
                 }));
                 returned++;
             });
             WaitOrExit(returned, 2, name);
             next.join();
             deleting.join();
             EXPECT_TRUE(inside);
             EXPECT_EQ(owner.heard, 1);
             EXPECT_EQ(ranOnOther.load(), 1);
         }},
        // Likewise while it waits for the worker running the object.
        {"with a transport, heard inside another object's message while the object's worker pushes to that one",
         [&](const char* name) {
             CCallObject other(nullptr), notifier(nullptr);
             DeletingOwner owner;
             auto* object = new CCallObject(&device);
             owner.object = object;
             GManagementThread.Register(object);
             std::mutex lock;
             std::condition_variable changed;
             bool running = false, inside = false;
             std::atomic<int> returned{0}, ranOnOther{0};
             // The worker pushes to the other object once the deleting thread runs it.
             object->Push(new CCallMessage([&] {
                 {
                     std::unique_lock<std::mutex> g(lock);
                     changed.wait_for(g, 10s, [&] { return running; });
                     inside = true;
                     changed.notify_all();
                 }
                 other.Push(new CCallMessage([&] { ranOnOther++; }));
             }));
             std::thread deleting([&] {
                 other.Push(new CCallMessage([&] {
                     {
                         std::unique_lock<std::mutex> g(lock);
                         running = true;
                         changed.notify_all();
                         changed.wait_for(g, 10s, [&] { return inside; });
                     }
                     notifier.PushWithObserver(new CCallMessage([] {}), &owner);
                 }));
                 returned++;
             });
             WaitOrExit(returned, 1, name);
             deleting.join();
             EXPECT_TRUE(inside);
             EXPECT_EQ(owner.heard, 1);
             EXPECT_EQ(ranOnOther.load(), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunBounded(c.name, [&] {
            SCOPED_TRACE(c.name);
            c.run(c.name);
        });
    }
}

// A message may take its own object out of the management thread's sight: the wait at
// the end of Unregister returns at once on the thread running the object, which would
// otherwise wait for itself (a worker holding the object, or a pusher running its queue).
TEST_F(ManagementThreadTest, AMessageMayUnregisterItsOwnObjectOnTheThreadRunningIt)
{
    ASSERT_TRUE(mthrd_Open());
    const size_t before = GManagementThread.ObjectCount();
    for (bool withTransport : {true, false}) {
        const char* name =
            withTransport ? "with a transport, on its worker" : "without a transport, on the pushing thread";
        SCOPED_TRACE(name);
        RunBounded(name, [&] {
            CCallObject object(withTransport ? &device : nullptr);
            GManagementThread.Register(&object);
            std::atomic<bool> returned{false};
            Completion done;
            object.PushWithObserver(new CCallMessage([&] {
                                        GManagementThread.Unregister(&object);
                                        returned = true;
                                    }),
                                    &done);
            ASSERT_TRUE(done.wait(3 * kDeleteBound));
            EXPECT_TRUE(returned.load());
            EXPECT_EQ(done.status, MSG_DONE);
            EXPECT_EQ(GManagementThread.ObjectCount(), before) << "unregistered";
        });
    }
}

}  // namespace
