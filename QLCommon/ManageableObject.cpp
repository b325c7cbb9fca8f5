// Threads: an object with a transport is run by one worker at a time, which the
// management thread hands it to (setting the busy flag) and which clears the flag when
// its one message is done. An object without a transport runs its queue on a thread that
// pushed to it: the first pusher to find no runner becomes the runner and runs messages
// until the queue is empty; a push from another thread waits until its message has run
// (by whichever thread runs the queue), except where waiting would close a circle of
// threads each waiting for an object another of them runs (two objects whose messages
// push to each other): that push only queues its message, for the runner to run after
// the one it is running. A push from inside a message of the same object queues too.
// The runner holds back the completions of the messages it runs until the queue is empty,
// so a message that waited in Push has run before any sender hears. Completions are
// delivered only by threads that have let go of the object: a worker once it has cleared
// the busy flag; the runner, for its own message and those whose pushers did not wait,
// once it has run the queue dry and let go, as it leaves its Push; a pusher that waited,
// for its own message, on its own thread as it leaves Push. So an owner may delete the
// object the moment its message completes, on whichever thread hears it.
//
// Locks: the class registry is guarded by its mutex. An object's queue is guarded by
// its queue lock, held only while a message is appended or taken off. The run state of
// every object (its runner without a transport, its count of threads holding it in
// Push, the tickets of its pushed and run messages) and the map of threads waiting for
// an object are guarded by one lock for all objects, the run lock; the busy flag and the
// runner are atomic, so a worker sets them without it.
//
// Freeing: an object may be deleted once no thread holds it: no worker runs it (the
// busy flag), no thread runs its queue, and no thread holds it in its Push (a thread
// delivering completions as it leaves Push has let go). The destructor, and
// WaitWhileHeld, which a derived destructor calls before its own parts go, wait for that;
// neither is to be called from inside one of the object's own messages (a message's
// completion is not inside it: see above). While it waits, a destructor counts as a
// thread waiting for the object, so a push that would close a circle through it only
// queues its message.
#include "QLCommon/ManageableObject.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "QLCommon/ConfigMap.h"
#include "QLCommon/mthrd.h"
#include "QLCommon/os.h"

namespace {

std::mutex g_RegistryGuard;  // creation of the registry mutex itself
HANDLE g_RegistryMutex = nullptr;
std::map<std::string, CClassVarRecord>& Registry()
{
    static std::map<std::string, CClassVarRecord> registry;
    return registry;
}

HANDLE RegistryMutex()
{
    std::lock_guard<std::mutex> g(g_RegistryGuard);
    if (g_RegistryMutex == nullptr)
        g_RegistryMutex = os_CreateMutex();
    return g_RegistryMutex;
}

class RegistryLock {
public:
    RegistryLock() : m_h(RegistryMutex()) { os_WaitMutex(m_h); }
    ~RegistryLock() { os_ReleaseMutex(m_h); }

private:
    HANDLE m_h;
};

// The run lock: see the file's first comment. Never destroyed, so a thread may still
// take it while the program's statics go.
struct RunState {
    std::mutex lock;
    std::condition_variable changed;
    // Waiting thread -> the object it waits for: a pusher for the object's runner, or a
    // destructor for the threads holding it.
    std::map<std::thread::id, CManageableObject*> waiting;
};

RunState& Runs()
{
    static RunState* runs = new RunState;
    return *runs;
}

// Tells a run message's observers and lets it go. Called only once the thread has let go
// of the message's object: an observer may delete the object.
void DeliverAndDelete(CMessage* message)
{
    message->DeliverCompletion();
    message->DetachAll();
    delete message;
}

void Forget(std::vector<CMessage*>& messages, CMessage* message)
{
    auto it = std::find(messages.begin(), messages.end(), message);
    if (it != messages.end())
        messages.erase(it);
}

}  // namespace

void ClassVar_OpenLock() { RegistryMutex(); }

void ClassVar_CloseLock()
{
    std::lock_guard<std::mutex> g(g_RegistryGuard);
    if (g_RegistryMutex != nullptr && Registry().empty()) {
        os_CloseMutex(g_RegistryMutex);
        g_RegistryMutex = nullptr;
    }
}

// --- CClassVarBase ----------------------------------------------------------------

void CClassVarBase::InitClassData(bool first, const CClassVarRecord* prototype)
{
    if (first) {
        m_pMethodTable = new CMethodTable;
        m_pConvTable = nullptr;
    } else {
        m_pMethodTable = prototype->MethodTable;
        m_pConvTable = prototype->ConvTable;
    }
}

void CClassVarBase::FreeClassData()
{
    if (m_pMethodTable != nullptr) {
        for (auto& byMessage : *m_pMethodTable)
            for (auto& byTransport : byMessage.second)
                delete byTransport.second;
        delete m_pMethodTable;
    }
    algn_FreeOffsetCache(m_pConvTable);
    m_pMethodTable = nullptr;
    m_pConvTable = nullptr;
}

void CClassVarBase::AddMethodByName(const std::string& messageClass, const std::string& transportKind,
                                    CMessageMethod* method)
{
    CMessageMethod*& slot = (*m_pMethodTable)[messageClass][transportKind];
    delete slot;
    slot = method;
}

void CClassVarBase::Register(const std::string& className, size_t, CClassVarBase*)
{
    if (!m_ClassName.empty())
        Unregister();
    RegistryLock lock;
    auto& registry = Registry();
    auto it = registry.find(className);
    if (it != registry.end()) {
        InitClassData(false, &it->second);
        it->second.RefCount++;
    } else {
        InitClassData(true, nullptr);
        BuildVariableMethods();
        registry[className] = CClassVarRecord{1, m_pMethodTable, m_pConvTable};
    }
    m_ClassName = className;
}

void CClassVarBase::Unregister()
{
    if (m_ClassName.empty())
        return;
    RegistryLock lock;
    auto& registry = Registry();
    auto it = registry.find(m_ClassName);
    if (it != registry.end() && --it->second.RefCount == 0) {
        m_pMethodTable = it->second.MethodTable;
        m_pConvTable = it->second.ConvTable;
        // The base's own freeing, whatever the class: the derived part may be gone.
        CClassVarBase::FreeClassData();
        registry.erase(it);
    }
    m_pMethodTable = nullptr;
    m_pConvTable = nullptr;
    m_ClassName.clear();
}

void CClassVarBase::Dump()
{
    RegistryLock lock;
    for (auto& entry : Registry())
        ZEL_TRACE(1, "Class = %s, RefCount = %d", entry.first.c_str(), (int)entry.second.RefCount);
}

int32_t CClassVarBase::RefCount(const std::string& className)
{
    RegistryLock lock;
    auto it = Registry().find(className);
    return it == Registry().end() ? 0 : it->second.RefCount;
}

// --- CSMemIndex -------------------------------------------------------------------

CSMemIndex::CSMemIndex(int32_t i0) : m_Count(1) { m_Index[0] = i0; }

CSMemIndex::CSMemIndex(int32_t i0, int32_t i1) : m_Count(2)
{
    m_Index[0] = i0;
    m_Index[1] = i1;
}

CSMemIndex::CSMemIndex(const int32_t* indices, int count)
{
    m_Count = std::clamp(count, 0, kMax);
    for (int i = 0; i < m_Count; i++)
        m_Index[i] = indices[i];
}

int32_t CSMemIndex::Get(int i) const { return i >= 0 && i < m_Count ? m_Index[i] : -1; }

void CSMemIndex::Add(int i, int32_t delta)
{
    if (i >= 0 && i < m_Count)
        m_Index[i] += delta;
}

bool CSMemIndex::operator==(const CSMemIndex& other) const
{
    return m_Count == other.m_Count && std::equal(m_Index, m_Index + m_Count, other.m_Index);
}

// --- CManageableObject ------------------------------------------------------------

CManageableObject::~CManageableObject()
{
    if (m_pTransport != nullptr)
        GManagementThread.Unregister(this);
    WaitWhileHeld();
    // Messages that never ran are completed as failed, so nobody waits on them.
    std::deque<CMessage*> queue;
    {
        std::lock_guard<std::mutex> g(m_QueueLock);
        queue.swap(m_Queue);
    }
    for (CMessage* m : queue) {
        m->Complete(MSG_FAILED);
        m->DetachAll();
        delete m;
    }
}

uint64_t CManageableObject::PushedCount()
{
    std::lock_guard<std::mutex> g(Runs().lock);
    return m_Pushed;
}

void CManageableObject::Push(CMessage* message)
{
    if (message == nullptr)
        return;
    ZEL_TRACE(3, "Push for %s", message->GetName().c_str());
    RunState& runs = Runs();
    std::vector<CMessage*> deliver;
    {
        std::unique_lock<std::mutex> held(runs.lock);
        m_Holders++;
        const uint64_t ticket = m_Pushed++;
        {
            std::lock_guard<std::mutex> g(m_QueueLock);
            m_Queue.push_back(message);
        }
        if (m_pTransport != nullptr) {
            held.unlock();
            GManagementThread.Signal(this);
            held.lock();
        } else {
            RunQueue(held, message, ticket, deliver);
        }
        // The last thing this thread does with the object: once the lock is released the
        // object may be freed.
        if (--m_Holders == 0)
            runs.changed.notify_all();
    }
    for (CMessage* m : deliver)
        DeliverAndDelete(m);
}

void CManageableObject::RunQueue(std::unique_lock<std::mutex>& held, CMessage* message, uint64_t ticket,
                                 std::vector<CMessage*>& deliver)
{
    RunState& runs = Runs();
    const std::thread::id me = std::this_thread::get_id();
    for (;;) {
        if (m_Ran > ticket) {
            // Another thread ran it and left its completion to this one.
            Forget(m_Awaited, message);
            deliver.push_back(message);
            return;
        }
        if (m_Runner.load() == me)
            return;  // a push from inside this object's message runs after it
        if (m_Runner.load() == std::thread::id())
            break;
        if (WouldWaitInACircle()) {
            Forget(m_Awaited, message);
            return;  // the runner runs it after the message it is running, and delivers it
        }
        if (std::find(m_Awaited.begin(), m_Awaited.end(), message) == m_Awaited.end())
            m_Awaited.push_back(message);
        runs.waiting[me] = this;
        runs.changed.wait(held);
        runs.waiting.erase(me);
    }
    Forget(m_Awaited, message);
    m_Runner = me;
    m_bBusy = true;
    std::vector<CMessage*> ran;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_QueueLock);
            if (m_Queue.empty())
                break;
        }
        held.unlock();
        CMessage* m = RunFront();
        held.lock();
        if (m != nullptr)
            ran.push_back(m);
    }
    // The queue is empty (pushes append under the run lock): every message queued while
    // these ran has run, so no sender hears before a message waiting in Push has run. A
    // waiting pusher delivers its own message's completion; this thread the others'. Each
    // does so only once it has let go of the object, so an owner that deletes the object
    // on hearing, on whichever thread, frees nothing a thread still uses.
    m_Ran += ran.size();
    for (CMessage* m : ran)
        if (std::find(m_Awaited.begin(), m_Awaited.end(), m) == m_Awaited.end())
            deliver.push_back(m);
    m_Runner = std::thread::id();
    m_bBusy = false;
    runs.changed.notify_all();
}

bool CManageableObject::WouldWaitInACircle() const
{
    // This thread would wait for this object's runner; that runner may itself wait for an
    // object that another thread runs, and so on. A chain that comes back to this thread
    // is a circle. Threads are finite and each waits for one object, so a chain that does
    // not come back ends.
    const RunState& runs = Runs();
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id runner = m_Runner.load();
    for (size_t hops = 0; runner != std::thread::id() && hops <= runs.waiting.size(); hops++) {
        if (runner == me)
            return true;
        auto it = runs.waiting.find(runner);
        if (it == runs.waiting.end())
            return false;
        runner = it->second->m_Runner.load();
    }
    return false;
}

void CManageableObject::PushWithObserver(CMessage* message, CObserver* observer)
{
    if (message == nullptr)
        return;
    message->Attach(observer);
    Push(message);
}

bool CManageableObject::IsRunnable()
{
    // An object without a transport runs its messages on the sender's thread.
    if (m_pTransport == nullptr)
        return false;
    std::lock_guard<std::mutex> g(m_QueueLock);
    return !m_Queue.empty() && !m_bBusy.load();
}

void CManageableObject::SetBusy() { m_bBusy = true; }

void CManageableObject::WaitWhileHeld()
{
    // A worker handed this object, whether or not it has begun the message, finishes it
    // first; so do the threads holding it in Push. Not on the thread running it: that one
    // would wait for itself.
    const std::thread::id me = std::this_thread::get_id();
    if (m_Runner.load() == me)
        return;
    RunState& runs = Runs();
    std::unique_lock<std::mutex> held(runs.lock);
    auto workerHolds = [&] { return m_bBusy.load() && m_pTransport != nullptr; };
    if (!workerHolds() && m_Holders == 0)
        return;
    // Waiting for this object's runner, this thread is a link in a chain of runners as a
    // pusher is: one that would wait for an object this thread runs (it deletes this one
    // from a completion heard inside another object's message) only queues its message.
    runs.waiting[me] = this;
    runs.changed.notify_all();
    while (workerHolds()) {
        held.unlock();
        Sleep(1);
        held.lock();
    }
    runs.changed.wait(held, [&] { return m_Holders == 0; });
    runs.waiting.erase(me);
}

size_t CManageableObject::QueueLength()
{
    std::lock_guard<std::mutex> g(m_QueueLock);
    return m_Queue.size();
}

void CManageableObject::HandleEvent(HANDLE) {}

void* CManageableObject::GetItemPtr(uint32_t, const CSMemIndex&) { return nullptr; }

void CManageableObject::Run()
{
    m_Runner = std::this_thread::get_id();
    CMessage* message = RunFront();
    m_Runner = std::thread::id();
    m_bBusy = false;
    // Let go: the sender may delete the object on hearing.
    if (message != nullptr)
        DeliverAndDelete(message);
}

CMessage* CManageableObject::RunFront()
{
    CMessage* message;
    {
        std::lock_guard<std::mutex> g(m_QueueLock);
        if (m_Queue.empty())
            return nullptr;
        message = m_Queue.front();
    }
    message->HoldCompletion();
    ZEL_TRACE(3, "Run for %s", message->GetName().c_str());
    std::string messageClass = message->ClassName();
    std::string transportKind = m_pTransport != nullptr ? m_pTransport->GetKindName() : std::string();
    CMessageMethod* method = nullptr;
    if (m_pMethodTable != nullptr) {
        auto byMessage = m_pMethodTable->find(messageClass);
        if (byMessage != m_pMethodTable->end()) {
            auto byTransport = byMessage->second.find(transportKind);
            if (byTransport != byMessage->second.end())
                method = byTransport->second;
        }
    }
    if (method != nullptr) {
        method->Execute(this, message);
    } else {
        char text[512];
        std::snprintf(text, sizeof text, "Error: %s %s does not exist!!", messageClass.c_str(),
                      m_pTransport != nullptr ? transportKind.c_str() : "NULL Method");
        os_MessageBox(text);
    }
    // Whatever the method did, the sender hears once.
    if (!message->IsCompleted())
        message->Complete(MSG_FAILED);
    {
        std::lock_guard<std::mutex> g(m_QueueLock);
        if (!m_Queue.empty() && m_Queue.front() == message)
            m_Queue.pop_front();
    }
    return message;
}
