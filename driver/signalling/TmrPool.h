// Millisecond timer pools, implemented in driver/Common/RSS_tmrs.cpp and declared here,
// with the signalling stacks, whose instances keep pools of their own.
//
// A pool is a fixed array of entries owned by its caller (the adapter, or a signalling
// stack instance); it advances only by TmrTick, and its time (TmrNow) is the milliseconds
// it has ticked, through rebuilds (TmrInit). Pools take no lock: each is touched only
// under the lock of its owner (AdapterSpinLock).
#pragma once

#include <cstdint>

#include "platform/ndis/ndis.h"

typedef BOOLEAN (*TMR_CALLBACK)(PVOID Context);

typedef struct _TmrEntry {
    TMR_CALLBACK Callback;  // NULL marks a free entry (TmrStart is never given NULL)
    PVOID Context;
    ULONG Remaining;        // milliseconds
    USHORT OwnerNext;       // in use: the next entry in its owner bucket, TMR_NO_ENTRY at the end
    USHORT OwnerPrev;       // in use: the one before it, TMR_NO_ENTRY for the bucket's first
    ULONG_PTR Key1;         // the owner, as a rule the owning object's address
    ULONG Key2;             // the timer's id within its owner
    ULONG RestartCount;
} TmrEntry;

// The entries in use are kept in buckets by their owner (key1), so a search by keys reads
// the few entries of one bucket, not the pool.
#define TMR_OWNER_BUCKETS 64
#define TMR_OWNER_BUCKET_BITS 6
#define TMR_NO_ENTRY 0xFFFF
#define TMR_MAX_ENTRIES 0xFFFF  // an index fits a USHORT beside TMR_NO_ENTRY

typedef struct _TmrPool {
    ULONG Count;
    LONG RunningIndex;      // entry whose callback ran last in the tick in progress, -1 outside a tick
    TmrEntry* Entries;
    ULONG Generation;       // raised by every TmrInit, so a tick notices a pool rebuilt under it
    ULONG Top;              // one past the last entry in use: entries from Top on are all free
    ULONG Now;              // milliseconds ticked, kept by TmrInit (wraps)
    ULONG FirstFree;        // the entries below it are all in use: a start looks from here
    USHORT OwnerBucket[TMR_OWNER_BUCKETS];  // first entry of each bucket, TMR_NO_ENTRY when empty
} TmrPool;

// A count above TMR_MAX_ENTRIES is taken as TMR_MAX_ENTRIES.
void TmrInit(TmrPool* Pool, TmrEntry* Entries, ULONG Count);
BOOLEAN TmrStart(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2, ULONG Milliseconds, TMR_CALLBACK Callback, PVOID Context);
// The index of the entry taken, -1 when none is free.
LONG TmrStartIndex(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2, ULONG Milliseconds, TMR_CALLBACK Callback,
                   PVOID Context);
BOOLEAN TmrClear(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2);
// Every entry with both keys but a running one, in one pass; TRUE when any was.
BOOLEAN TmrClearEvery(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2);
// TmrClear repeated until it finds none, in one pass: the same entries freed, the same
// answer (TRUE when any was) and the same trace of the last, missing, search.
BOOLEAN TmrClearRepeated(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2);
BOOLEAN TmrClearAllOfOwner(TmrPool* Pool, ULONG_PTR Key1);
BOOLEAN TmrRestart(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2, ULONG Milliseconds);
// Inside a callback: the running entry when it is the timer of these keys, else NULL.
inline TmrEntry* TmrRunningEntry(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2)
{
    // Outside a tick the index is -1, which as unsigned lies beyond every pool.
    const ULONG r = (ULONG)Pool->RunningIndex;
    if (r >= Pool->Count) return NULL;
    TmrEntry* e = &Pool->Entries[r];
    return e->Callback != NULL && e->Key1 == Key1 && e->Key2 == Key2 ? e : NULL;
}
// From inside a callback: reloads the running entry when it is the timer of these keys,
// without a search of the pool; otherwise as TmrRestart. Inline: periodic callbacks
// reload their own entry at the end of every run.
inline BOOLEAN TmrRestartRunning(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2, ULONG Milliseconds)
{
    TmrEntry* e = TmrRunningEntry(Pool, Key1, Key2);
    if (e == NULL) return TmrRestart(Pool, Key1, Key2, Milliseconds);
    e->Remaining = Milliseconds;
    e->RestartCount++;
    return TRUE;
}
// An owner that keeps the index TmrStartIndex gave its timer (and starts that timer no
// other way, so no second entry has its keys) reaches the entry without a search. The
// entry is the timer's only while it is in use with both keys: freed, and perhaps taken by
// another timer since, it is not.
inline BOOLEAN TmrIsAt(const TmrPool* Pool, LONG Index, ULONG_PTR Key1, ULONG Key2)
{
    if ((ULONG)Index >= Pool->Count) return FALSE;
    const TmrEntry* e = &Pool->Entries[Index];
    return e->Callback != NULL && e->Key1 == Key1 && e->Key2 == Key2;
}
// TmrRestart of the timer at Index (TmrIsAt).
inline void TmrRestartAt(TmrPool* Pool, LONG Index, ULONG Milliseconds)
{
    Pool->Entries[Index].Remaining = Milliseconds;
    Pool->Entries[Index].RestartCount++;
}
// TmrClear of the timer at Index (TmrIsAt): the running entry is not freed.
BOOLEAN TmrClearAt(TmrPool* Pool, LONG Index);
ULONG TmrGetCount(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2);
BOOLEAN TmrIsRunning(TmrPool* Pool, ULONG_PTR Key1, ULONG Key2);
void TmrTick(TmrPool* Pool, ULONG ElapsedMs);
inline ULONG TmrNow(const TmrPool* Pool) { return Pool->Now; }
