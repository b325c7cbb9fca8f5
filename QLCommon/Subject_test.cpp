// The observers of a subject: attach and detach, the order they are told in, and
// detaching on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "QLCommon/Subject.h"

namespace {

// Records each Update as a pair of the notifying subject and its hint, appended to a log the test
// owns, so a test can count and inspect the notifications.
struct Recorder : CObserver {
    std::vector<std::pair<CSubject*, SubjectHint>>* log;
    explicit Recorder(std::vector<std::pair<CSubject*, SubjectHint>>* l) : log(l) {}
    void Update(CSubject* s, SubjectHint h) override { log->push_back({s, h}); }
};

TEST(Subject, AttachIsOncePerObserverAndNullIsIgnored)
{
    std::vector<std::pair<CSubject*, SubjectHint>> log;
    CSubject subject;
    Recorder a(&log);
    subject.Attach(nullptr);
    subject.Attach(&a);
    subject.Attach(&a);
    EXPECT_EQ(subject.ObserverCount(), 1u);
    EXPECT_EQ(a.SubjectCount(), 1u);
    // Notify answers the hint it was given, here 7. Because the second Attach of the same observer
    // was ignored, the log gains one entry, not two.
    EXPECT_EQ(subject.Notify(7), 7u);
    EXPECT_EQ(log.size(), 1u);
    subject.Detach(&a);
    EXPECT_EQ(subject.ObserverCount(), 0u);
    EXPECT_EQ(a.SubjectCount(), 0u);
    // After the detach, Notify still answers its hint but reaches no observer, so the log stays at
    // one entry.
    EXPECT_EQ(subject.Notify(9), 9u);
    EXPECT_EQ(log.size(), 1u);
}

TEST(Subject, NotifiesInAddressOrderNotAttachOrder)
{
    std::vector<std::pair<CSubject*, SubjectHint>> log;
    struct Tagged : CObserver {
        std::vector<CObserver*>* order;
        void Update(CSubject*, SubjectHint) override { order->push_back(this); }
    };
    std::vector<CObserver*> order;
    Tagged observers[3];
    CSubject subject;
    // The observers are attached in reverse array order, index 2 first. Notifying in attach order
    // would therefore give descending addresses, and the checks below require ascending ones.
    for (int i = 2; i >= 0; i--) {
        observers[i].order = &order;
        subject.Attach(&observers[i]);
    }
    subject.Notify(0);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_LT(order[0], order[1]);
    EXPECT_LT(order[1], order[2]);
}

TEST(Subject, AnObserverDetachedOnAnotherThreadIsNeverCalledAfterwards)
{
    // A widget detaches in its destructor on the user-interface thread while a worker
    // notifies: once Detach returns, no Update may reach the destroyed object.
    CSubject subject;
    std::atomic<bool> stop{false};
    // Notifies without pause until stopped, so each Detach in the loop below races a notification
    // that may be in flight.
    std::thread notifier([&] {
        while (!stop)
            subject.Notify(1);
    });
    for (int i = 0; i < 2000; i++) {
        struct Widget : CObserver {
            std::atomic<bool> alive{true};
            std::atomic<int> late{0};
            void Update(CSubject*, SubjectHint) override
            {
                if (!alive)
                    late++;
            }
        };
        auto* w = new Widget;
        subject.Attach(w);
        std::this_thread::yield();
        // The widget is marked dead only after Detach returns. Any Update that arrives afterwards
        // counts as late, and the check requires none before the object is deleted.
        subject.Detach(w);
        w->alive = false;
        EXPECT_EQ(w->late.load(), 0);
        delete w;
    }
    stop = true;
    notifier.join();
}

}  // namespace
