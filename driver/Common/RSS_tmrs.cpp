// Timer pools: start, clear, restart and tick over a fixed array of entries; and the
// trace lines' prefix (driver/signalling/Trace.h), whose tick counts the pools' ticks.
#include "driver/Common/RSS_tmrs.h"

#include <cstring>

#include "driver/signalling/WorkCount.h"

BOOLEAN RssTraceEnabled = FALSE;

static ULONG TraceTickCounter;

#ifdef VORNET_WORK_COUNTS
WORK_COUNTS WorkCounts;
#endif

// The pools' work count is of the timers started and the callbacks the ticks ran, not of
// the entries their walks pass: how far a walk goes (a start's search from FirstFree, a
// tick's to Top) hangs on where the timers lie, which the order they started in decides.

ULONG TraceTick(void) { return TraceTickCounter; }
void TraceResetTick(void) { TraceTickCounter = 0; }

// The base name of a source path; this host's paths separate with '/' as well.
const char* TraceFileName(const char* Path)
{
    const char* name = Path;
    for (const char* p = Path; *p != 0; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    return name;
}

// Searches and the tick stop at Top, so a large pool with few timers costs what they do.
static void TmrLowerTop(TmrPool* Pool)
{
    while (Pool->Top > 0 && Pool->Entries[Pool->Top - 1].Callback == NULL) Pool->Top--;
}

// Fibonacci hashing of the owner's address: its top bits pick the bucket.
static ULONG TmrBucketOf(ULONG_PTR Key1) { return ((ULONG)(Key1 >> 4) * 0x9E3779B1u) >> (32 - TMR_OWNER_BUCKET_BITS); }

static void TmrLink(TmrPool* Pool, ULONG Index)
{
    TmrEntry* e = &Pool->Entries[Index];
    USHORT* head = &Pool->OwnerBucket[TmrBucketOf(e->Key1)];
    e->OwnerPrev = TMR_NO_ENTRY;
    e->OwnerNext = *head;
    if (*head != TMR_NO_ENTRY) Pool->Entries[*head].OwnerPrev = (USHORT)Index;
    *head = (USHORT)Index;
}

// Zeroes an entry, taking it out of its bucket when it was in use: it is free, and a
// start looks for one from it on.
static void TmrRelease(TmrPool* Pool, ULONG Index)
{
    TmrEntry* e = &Pool->Entries[Index];
    if (e->Callback != NULL) {
        if (e->OwnerPrev != TMR_NO_ENTRY)
            Pool->Entries[e->OwnerPrev].OwnerNext = e->OwnerNext;
        else
            Pool->OwnerBucket[TmrBucketOf(e->Key1)] = e->OwnerNext;
        if (e->OwnerNext != TMR_NO_ENTRY) Pool->Entries[e->OwnerNext].OwnerPrev = e->OwnerPrev;
    }
    std::memset(e, 0, sizeof *e);
    if (Index < Pool->FirstFree) Pool->FirstFree = Index;
}

static void TmrFree(TmrPool* Pool, ULONG Index)
{
    TmrRelease(Pool, Index);
    if (Index == Pool->Top - 1 && Pool->RunningIndex < 0) TmrLowerTop(Pool);
}

// Owner 0, which no owner uses, also matches the free entries (zero keys): those searches
// walk the pool.
static BOOLEAN TmrWalksPool(ULONG_PTR Key1) { return Key1 == 0; }

// The lowest-index entry with both keys but the one at Skip; -1 when none.
static LONG TmrFindSkipping(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2, LONG Skip)
{
    if (TmrWalksPool(Key1)) {
        ULONG i = 0;
        for (; i < Pool->Top; ++i)
            if (Pool->Entries[i].Key1 == Key1 && Pool->Entries[i].Key2 == Key2 && (LONG)i != Skip) break;
        return i < Pool->Top ? (LONG)i : -1;
    }
    LONG found = -1;
    for (ULONG i = Pool->OwnerBucket[TmrBucketOf(Key1)]; i != TMR_NO_ENTRY; i = Pool->Entries[i].OwnerNext) {
        const TmrEntry* e = &Pool->Entries[i];
        if (e->Key1 == Key1 && e->Key2 == Key2 && (LONG)i != Skip && (found < 0 || (LONG)i < found)) found = (LONG)i;
    }
    return found;
}

static LONG TmrFind(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2) { return TmrFindSkipping(Pool, Key1, Key2, -1); }

void TmrInit(TmrPool* Pool, TmrEntry* Entries, ULONG Count)
{
    ULONG generation = Pool->Generation + 1;
    ULONG now = Pool->Now;  // time goes on through a rebuild
    if (Count > TMR_MAX_ENTRIES) Count = TMR_MAX_ENTRIES;
    std::memset(Pool, 0, sizeof *Pool);
    std::memset(Entries, 0, sizeof(TmrEntry) * Count);
    Pool->Count = Count;
    Pool->RunningIndex = -1;
    Pool->Entries = Entries;
    Pool->Generation = generation;
    Pool->Now = now;
    for (ULONG b = 0; b < TMR_OWNER_BUCKETS; ++b) Pool->OwnerBucket[b] = TMR_NO_ENTRY;
}

LONG TmrStartIndex(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2, ULONG Milliseconds, TMR_CALLBACK Callback,
                   PVOID Context)
{
    for (ULONG i = Pool->FirstFree; i < Pool->Count; ++i) {
        TmrEntry* e = &Pool->Entries[i];
        if (e->Callback != NULL) continue;
        if (i >= Pool->Top) Pool->Top = i + 1;
        if (Callback != NULL) Pool->FirstFree = i + 1;  // a NULL callback leaves the entry free
        e->Callback = Callback;
        e->Context = Context;
        e->Remaining = Milliseconds;
        e->Key1 = Key1;
        e->Key2 = Key2;
        e->RestartCount = 0;
        if (Callback != NULL) TmrLink(Pool, i);
        WORK_COUNT(TimerStartsAndRuns, 1);
        return (LONG)i;
    }
    Pool->FirstFree = Pool->Count;
    RSS_TRACE("TmrStart: 0 Free Timers out of %d\n", (int)Pool->Count);
    return -1;
}

BOOLEAN TmrStart(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2, ULONG Milliseconds, TMR_CALLBACK Callback, PVOID Context)
{
    return TmrStartIndex(Pool, Key1, Key2, Milliseconds, Callback, Context) >= 0;
}

BOOLEAN TmrClear(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2)
{
    LONG i = TmrFindSkipping(Pool, Key1, Key2, Pool->RunningIndex);
    if (i >= 0) {
        TmrFree(Pool, (ULONG)i);
        return TRUE;
    }
    RSS_TRACE("TmrClear: Timer Not in list\n");
    return FALSE;
}

BOOLEAN TmrClearAt(TmrPool* Pool, LONG Index)
{
    if (Index == Pool->RunningIndex) return FALSE;
    TmrFree(Pool, (ULONG)Index);
    return TRUE;
}

// Frees every entry of the owner's bucket (of Key2 too, unless AnyKey2) but the running one.
static BOOLEAN TmrClearInBucket(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2, BOOLEAN AnyKey2)
{
    BOOLEAN cleared = FALSE;
    ULONG next;
    for (ULONG i = Pool->OwnerBucket[TmrBucketOf(Key1)]; i != TMR_NO_ENTRY; i = next) {
        const TmrEntry* e = &Pool->Entries[i];
        next = e->OwnerNext;
        if (e->Key1 == Key1 && (AnyKey2 || e->Key2 == Key2) && (LONG)i != Pool->RunningIndex) {
            TmrRelease(Pool, i);
            cleared = TRUE;
        }
    }
    return cleared;
}

BOOLEAN TmrClearEvery(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2)
{
    BOOLEAN cleared = FALSE;
    if (TmrWalksPool(Key1)) {
        ULONG i = 0;
        for (; i < Pool->Top; ++i) {
            TmrEntry* e = &Pool->Entries[i];
            if (e->Key1 == Key1 && e->Key2 == Key2 && (LONG)i != Pool->RunningIndex) {
                TmrRelease(Pool, i);
                cleared = TRUE;
            }
        }
    } else {
        cleared = TmrClearInBucket(Pool, Key1, Key2, FALSE);
    }
    if (cleared && Pool->RunningIndex < 0) TmrLowerTop(Pool);
    return cleared;
}

BOOLEAN TmrClearRepeated(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2)
{
    BOOLEAN cleared = FALSE;
    if (TmrWalksPool(Key1)) {
        while (TmrClear(Pool, Key1, Key2)) cleared = TRUE;
        return cleared;
    }
    // Each entry freed as TmrClear frees it, so Top ends where the clears one by one leave it.
    ULONG next;
    for (ULONG i = Pool->OwnerBucket[TmrBucketOf(Key1)]; i != TMR_NO_ENTRY; i = next) {
        const TmrEntry* e = &Pool->Entries[i];
        next = e->OwnerNext;
        if (e->Key1 == Key1 && e->Key2 == Key2 && (LONG)i != Pool->RunningIndex) {
            TmrFree(Pool, i);
            cleared = TRUE;
        }
    }
    RSS_TRACE("TmrClear: Timer Not in list\n");  // the miss that ends the repetition
    return cleared;
}

BOOLEAN TmrClearAllOfOwner(TmrPool* Pool, ULONG_PTR Key1)
{
    BOOLEAN cleared = FALSE;
    if (TmrWalksPool(Key1)) {
        ULONG i = 0;
        for (; i < Pool->Top; ++i) {
            TmrEntry* e = &Pool->Entries[i];
            if (e->Key1 == Key1 && (LONG)i != Pool->RunningIndex) {
                TmrRelease(Pool, i);
                cleared = TRUE;
            }
        }
    } else {
        cleared = TmrClearInBucket(Pool, Key1, 0, TRUE);
    }
    if (Pool->RunningIndex < 0) TmrLowerTop(Pool);
    return cleared;
}

BOOLEAN TmrRestart(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2, ULONG Milliseconds)
{
    LONG i = TmrFind(Pool, Key1, Key2);
    if (i < 0) return FALSE;
    Pool->Entries[i].Remaining = Milliseconds;
    Pool->Entries[i].RestartCount++;
    return TRUE;
}

ULONG TmrGetCount(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2)
{
    LONG i = TmrFind(Pool, Key1, Key2);
    return i < 0 ? 0 : Pool->Entries[i].RestartCount;
}

BOOLEAN TmrIsRunning(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2)
{
    LONG i = TmrFind(Pool, Key1, Key2);
    return i >= 0 && Pool->Entries[i].Remaining > 0;
}

void TmrTick(TmrPool* Pool, ULONG ElapsedMs)
{
    TraceTickCounter++;
    Pool->Now += ElapsedMs;  // the callbacks of this tick run at its end
    ULONG generation = Pool->Generation;
    // Only TmrInit sets the array, and a callback that rebuilds the pool ends the tick.
    TmrEntry* e = Pool->Entries;
    ULONG ran = 0;
    // A callback may start timers: Top is read again at every step, as they run in this tick too.
    ULONG i = 0;
    for (; i < Pool->Top; ++i, ++e) {
        if (e->Callback == NULL) continue;
        if (e->Remaining > ElapsedMs) {
            e->Remaining -= ElapsedMs;
            continue;
        }
        Pool->RunningIndex = (LONG)i;
        ran++;
        BOOLEAN done = e->Callback(e->Context);
        if (Pool->Generation != generation) {
            // The callback rebuilt the pool: its entries belong to the new chain now.
            Pool->RunningIndex = -1;
            WORK_COUNT(TimerStartsAndRuns, ran);
            return;
        }
        if (done == TRUE) TmrRelease(Pool, i);
    }
    WORK_COUNT(TimerStartsAndRuns, ran);
    Pool->RunningIndex = -1;
    TmrLowerTop(Pool);
}
