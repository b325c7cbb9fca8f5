// Handles, events, mutexes, threads, waits, the last error, the process id, the tick count and Sleep.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "platform/win32/objects.h"

namespace plat::win32 {

namespace {

// Process-wide state: handles maps each handle value to its object, and mutexes keeps a weak
// reference to each mutex passed to add so that a thread's end can abandon what it held.
// Everything here except next_thread_id is touched only under table.lock; thread ids come from the
// atomic counter without the lock.
struct Globals {
    Table table;
    std::map<uintptr_t, std::shared_ptr<Object>> handles;  // guarded by table.lock
    // Values run 0x1000, 0x1004, 0x1008 and on. Each is a multiple of 4, so it is never
    // INVALID_HANDLE_VALUE, whose bits are all ones.
    uintptr_t next = 0x1000;
    std::vector<std::weak_ptr<Mutex>> mutexes;  // for abandonment at a thread's end
    std::atomic<DWORD> next_thread_id{1000};
};

// Never destroyed: threads may still end after the process has begun to exit.
Globals& g()
{
    static Globals* globals = new Globals;
    return *globals;
}

// Frees each living mutex that tid still owns, resets its recursion count and marks it abandoned,
// so the next wait to take it answers WAIT_ABANDONED_0 plus its index. Expired entries are skipped
// here and pruned by CloseHandle.
void abandon_mutexes(DWORD tid)
{
    std::lock_guard<std::mutex> l(g().table.lock);
    bool any = false;
    for (auto& w : g().mutexes)
        if (auto m = w.lock(); m && m->owner == tid) {
            m->owner = 0;
            m->count = 0;
            m->abandoned = true;
            any = true;
        }
    if (any) g().table.changed.notify_all();
}

struct ThreadState {
    DWORD id = 0;
    DWORD error = 0;
    // A thread that never asked for an id still has 0 here and owns no mutex, because an owner is
    // recorded only through thread_id().
    ~ThreadState()
    {
        if (id != 0) abandon_mutexes(id);
    }
};
thread_local ThreadState this_thread;

DWORD thread_id()
{
    // Ids are drawn on first use. A thread not made by CreateThread gets one the first time it
    // asks; a CreateThread thread has its id set before its routine runs.
    if (this_thread.id == 0) this_thread.id = g().next_thread_id++;
    return this_thread.id;
}

bool waitable(const Object& o)
{
    return o.kind == Kind::Event || o.kind == Kind::Mutex || o.kind == Kind::Thread || o.kind == Kind::Process;
}

// Under the table's lock.
bool ready(const Object& o, DWORD tid)
{
    // A mutex the caller already owns counts as ready, which lets one thread take it again. Only
    // events, mutexes, threads and processes pass waitable, so the default case is a Task.
    switch (o.kind) {
    case Kind::Event: return static_cast<const Event&>(o).signalled;
    case Kind::Mutex: {
        auto& m = static_cast<const Mutex&>(o);
        return m.owner == 0 || m.owner == tid;
    }
    default: return static_cast<const Task&>(o).ended;
    }
}

// Under the table's lock; true when the wait took an abandoned mutex.
bool take(Object& o, DWORD tid)
{
    // An auto-reset event loses its signal to the one wait that takes it, so each SetEvent
    // releases a single waiter. A mutex taken twice by one thread has count 2 and needs two
    // ReleaseMutex calls. The abandoned flag is cleared by the first take, so only that wait hears
    // of it.
    if (o.kind == Kind::Event) {
        auto& e = static_cast<Event&>(o);
        if (!e.manual) e.signalled = false;
    } else if (o.kind == Kind::Mutex) {
        auto& m = static_cast<Mutex&>(o);
        m.owner = tid;
        m.count++;
        if (m.abandoned) {
            m.abandoned = false;
            return true;
        }
    }
    return false;
}

}  // namespace

Table& table() { return g().table; }

File::~File() { ::close(fd); }

HANDLE add(std::shared_ptr<Object> o)
{
    std::lock_guard<std::mutex> l(g().table.lock);
    uintptr_t h = g().next;
    g().next += 4;
    if (o->kind == Kind::Mutex) g().mutexes.push_back(std::static_pointer_cast<Mutex>(o));
    g().handles.emplace(h, std::move(o));
    return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<Object> lookup(HANDLE h)
{
    std::lock_guard<std::mutex> l(g().table.lock);
    auto it = g().handles.find(reinterpret_cast<uintptr_t>(h));
    return it == g().handles.end() ? nullptr : it->second;
}

}  // namespace plat::win32

using namespace plat::win32;

DWORD GetLastError() { return this_thread.error; }
void SetLastError(DWORD Error) { this_thread.error = Error; }

BOOL CloseHandle(HANDLE Object)
{
    // The last reference may be this one. Its destructor, such as File's close of the descriptor,
    // then runs as the function returns, outside the table's lock.
    std::shared_ptr<plat::win32::Object> gone;  // released after the lock
    {
        std::lock_guard<std::mutex> l(g().table.lock);
        auto it = g().handles.find(reinterpret_cast<uintptr_t>(Object));
        if (it == g().handles.end()) return fail(ERROR_INVALID_HANDLE, FALSE);
        gone = std::move(it->second);
        g().handles.erase(it);
        // Runs on the close of any kind of handle. A mutex closed here is still held by gone, so
        // its entry is pruned by a later close.
        std::erase_if(g().mutexes, [](const std::weak_ptr<Mutex>& w) { return w.expired(); });
    }
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL ManualReset, BOOL InitialState, LPCSTR)
{
    SetLastError(ERROR_SUCCESS);
    return add(std::make_shared<Event>(ManualReset != 0, InitialState != 0));
}

static BOOL set_event(HANDLE h, bool state)
{
    // The lookup comes before the lock because lookup takes the same non-recursive std::mutex
    // itself.
    auto e = lookup_as<Event>(h, Kind::Event);
    if (!e) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> l(table().lock);
    e->signalled = state;
    // Resetting wakes no one, since it cannot make any wait ready.
    if (state) table().changed.notify_all();
    return TRUE;
}

BOOL SetEvent(HANDLE Event) { return set_event(Event, true); }
BOOL ResetEvent(HANDLE Event) { return set_event(Event, false); }

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL InitialOwner, LPCSTR)
{
    auto m = std::make_shared<Mutex>();
    if (InitialOwner) {
        m->owner = thread_id();
        m->count = 1;
    }
    SetLastError(ERROR_SUCCESS);
    return add(std::move(m));
}

BOOL ReleaseMutex(HANDLE Mutex)
{
    auto m = lookup_as<plat::win32::Mutex>(Mutex, Kind::Mutex);
    if (!m) return fail(ERROR_INVALID_HANDLE, FALSE);
    DWORD tid = thread_id();
    std::lock_guard<std::mutex> l(table().lock);
    if (m->owner != tid) return fail(ERROR_NOT_OWNER, FALSE);
    // Only the release that brings the count to 0 frees the mutex and wakes waiters. After two
    // takes, the first release leaves count 1 and the owner in place.
    if (--m->count == 0) {
        m->owner = 0;
        table().changed.notify_all();
    }
    return TRUE;
}

DWORD GetCurrentThreadId() { return thread_id(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetTickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds of the monotonic clock cut to 32 bits, so the count wraps about every 49.7
    // days. For example, 12 s and 345678901 ns give 12345.
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE StartAddress, LPVOID Parameter,
                    DWORD CreationFlags, LPDWORD ThreadId)
{
    if (StartAddress == nullptr || (CreationFlags & CREATE_SUSPENDED) != 0)
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    auto t = std::make_shared<Task>(Kind::Thread);
    // The id is drawn before the thread starts, so *ThreadId can be filled at once; the new thread
    // adopts this id instead of drawing its own.
    t->id = g().next_thread_id++;
    HANDLE h = add(t);
    try {
        std::thread([t, StartAddress, Parameter] {
            this_thread.id = t->id;
            DWORD code = StartAddress(Parameter);
            // Mutexes are freed before ended is set, so a waiter woken by the thread's end already
            // finds them free. abandon_mutexes takes the table's lock itself, so it must run
            // before the lock below.
            abandon_mutexes(t->id);
            std::lock_guard<std::mutex> l(table().lock);
            t->exit_code = code;
            t->ended = true;
            table().changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        CloseHandle(h);
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
    }
    if (ThreadId != nullptr) *ThreadId = t->id;
    SetLastError(ERROR_SUCCESS);
    return h;
}

static BOOL exit_code_of(HANDLE h, Kind k, LPDWORD code)
{
    auto t = lookup_as<Task>(h, k);
    if (!t || code == nullptr) return fail(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> l(table().lock);
    *code = t->exit_code;
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE Thread, LPDWORD ExitCode) { return exit_code_of(Thread, Kind::Thread, ExitCode); }
BOOL GetExitCodeProcess(HANDLE Process, LPDWORD ExitCode) { return exit_code_of(Process, Kind::Process, ExitCode); }

DWORD WaitForMultipleObjects(DWORD Count, const HANDLE* Handles, BOOL WaitAll, DWORD Milliseconds)
{
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || Handles == nullptr) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    std::vector<std::shared_ptr<Object>> objects;  // outlives the lock below
    for (DWORD i = 0; i < Count; i++) {
        auto o = lookup(Handles[i]);
        if (!o || !waitable(*o)) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        objects.push_back(std::move(o));
    }
    DWORD tid = thread_id();
    // A timeout of 0 puts the deadline at now: one check, then WAIT_TIMEOUT.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    std::unique_lock<std::mutex> l(table().lock);
    for (;;) {
        if (WaitAll) {
            bool all = true;
            for (auto& o : objects) all = all && ready(*o, tid);
            if (all) {
                // WAIT_FAILED marks that no mutex was abandoned; an index is below 64, so the two
                // cannot be confused. Every object is taken, and the lowest abandoned index is the
                // one reported.
                DWORD abandoned = WAIT_FAILED;
                for (DWORD i = 0; i < Count; i++)
                    if (take(*objects[i], tid) && abandoned == WAIT_FAILED) abandoned = i;
                return abandoned == WAIT_FAILED ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
            }
        } else {
            // The first ready object in array order wins. With handles 0 and 2 both ready, only
            // object 0 is taken and WAIT_OBJECT_0 is returned.
            for (DWORD i = 0; i < Count; i++)
                if (ready(*objects[i], tid)) return take(*objects[i], tid) ? WAIT_ABANDONED_0 + i : WAIT_OBJECT_0 + i;
        }
        // Every wakeup, spurious or not, loops back to recheck all objects. After wait_until
        // returns at the deadline, one more check runs, so an object ready by then still wins over
        // the timeout.
        if (Milliseconds == INFINITE)
            table().changed.wait(l);
        else if (std::chrono::steady_clock::now() >= deadline)
            return WAIT_TIMEOUT;
        else
            table().changed.wait_until(l, deadline);
    }
}

DWORD WaitForSingleObject(HANDLE Handle, DWORD Milliseconds)
{
    return WaitForMultipleObjects(1, &Handle, FALSE, Milliseconds);
}

void Sleep(DWORD Milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds)); }
