// The driver's work counts, which the tests read to hold the driver's work to a budget.
// They are kept only in a build that measures them (VORNET_WORK_COUNTS: the trees built
// with the tests); elsewhere WORK_COUNT is nothing and the record is not there, so the
// product's code (and the instructions counted of it) does no measuring. Declared here, in
// the lowest floor, and defined in driver/Common/RSS_tmrs.cpp.
#pragma once

#include <cstdint>

typedef struct _WORK_COUNTS {
    uint64_t TimerStartsAndRuns;  // timers started in every pool, and callbacks their ticks ran
    uint64_t RingEntries;         // packet-ring entries whose descriptor was looked at
    uint64_t IsdnEventSlots;      // ISDN event-queue positions the stacks' searches of the queue read
} WORK_COUNTS;

#ifdef VORNET_WORK_COUNTS
extern WORK_COUNTS WorkCounts;
#define WORK_COUNT(Field, N) (WorkCounts.Field += (N))
#else
#define WORK_COUNT(Field, N) ((void)(N))
#endif
