// The management layer's entry: smem_Open builds the agent, which finds the adapters,
// and starts the management thread; smem_Close ends that thread and deletes the agent.
//
// Threads: both are called on the user-interface thread, an open and then its close (a
// second open while the agent lives is refused). GAgent takes no lock: it is set before
// mthrd_Open starts the management thread and cleared only after Close has ended it and
// its workers, so the threads that read it in between (the user-interface thread, a
// message's thread) always find the same agent.
// Freeing: the agent, which owns the adapters, their objects and the transports, is
// deleted once no worker runs; a failed open leaves it for smem_Close all the same.
#include "QLCommon/smem.h"

#include "QLCommon/Agent.h"
#include "QLCommon/DovuModem.h"
#include "QLCommon/Monitor.h"
#include "QLCommon/mthrd.h"
#include "QLCommon/os.h"

CAgent* GAgent = nullptr;

bool smem_Open(int flag)
{
    if (flag == 0 || GAgent != nullptr)
        return false;
    os_Open();
    ClassVar_OpenLock();
    CDovuModem::InstallFactories();
    Monitor_Install();
    GAgent = new CAgent;
    GManagementThread.Register(GAgent);
    if (!mthrd_Open())
        return false;
    // The adapters' initialisation was queued before the thread ran.
    GAgent->SignalAdapters();
    return true;
}

void smem_Close()
{
    GManagementThread.Close();
    if (GAgent != nullptr) {
        GManagementThread.Unregister(GAgent);
        delete GAgent;
        GAgent = nullptr;
    }
    os_Close();
    ClassVar_CloseLock();
}

void* smem_ReturnGetPtr(uint32_t smemId, const CSMemIndex& index)
{
    return GAgent != nullptr ? GAgent->ReturnGetPtr(smemId, index) : nullptr;
}
