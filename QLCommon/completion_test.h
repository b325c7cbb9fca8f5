// Test support of the management library's tests: an observer that waits for a
// message's completion and keeps its status.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "QLCommon/Message.h"
#include "QLCommon/Subject.h"

struct Completion : CObserver {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    int32_t status = -1;
    void Update(CSubject* s, SubjectHint hint) override
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(hint, 0u);
        status = static_cast<CMessage*>(s)->GetStatus();
        count++;
        changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, [&] { return count > 0; });
    }
};
