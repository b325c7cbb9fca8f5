/*
 * Drives one board through its IOCTL transport and keeps the board's objects current. The
 * constructor queues an Initialize message. Initialize reads the board summary (action 17) and
 * each module's processors and pumps (actions 20 and 15). It then builds one CRockyModem per pump,
 * numbered by CModemShape, plus a line interface whose setup read reaches Update. Update queues
 * CBuildChannelsMessage, so BuildChannels makes the channels, sets the initialised event and
 * queues the first poll. Each timer tick queues a poll unless the device has gone; PollStatus
 * fetches line snapshots (action 100) and ParseStatusSnapshot hands their words to the line
 * interface, channels and modems under m_ListLock's copies.
 */
#include "QLCommon/Adapter.h"

#include <atomic>
#include <cstdio>

#include "QLCommon/ConfigMap.h"
#include "QLCommon/mthrd.h"
#include "QLCommon/strutil.h"

namespace {

// Each adapter's constructor takes the current value by post-increment, so instance numbers run 0,
// 1, 2 in construction order without a lock.
std::atomic<uint32_t> g_NextInstance{0};

// With this protocol each channel entry is its state word alone, with no item list or terminating
// 0; modem entries keep their items whatever the protocol.
constexpr uint32_t kRobbedBitProtocol = 0;
// Snapshot items: the pump's link owner, its line, the pump serving a channel, the
// pump's channel.
constexpr uint32_t kItemOwner = 1, kItemLine = 2, kItemPump = 3, kItemChannel = 4;

// One entry of the snapshot as read: its state word and the items it carried (the
// first data words of each; a longer item is read and the rest dropped).
struct CEntry {
    uint32_t State = 0;
    uint32_t Present = 0;  // bit id for each item id below 32
    // Zero for any item the entry did not carry, because ReadEntry resets the whole entry first; a
    // reader must check Has before trusting these words.
    uint32_t Data[32][3] = {};
    // The range test comes first so an id of 32 or more is never used as a shift count.
    bool Has(uint32_t id) const { return id < 32 && ((Present >> id) & 1) != 0; }
};

// A state word, then items (id, n, n words) up to an id of 0; a robbed-bit channel
// entry is the state word alone.
bool ReadEntry(CReplyReader& r, bool bare, CEntry* e)
{
    *e = CEntry{};
    // A missing state word means the reply ended, and the caller stops the whole snapshot.
    if (!r.Word(&e->State))
        return false;
    if (bare)
        return true;
    // Items follow until an id of 0, so an entry with no items is the state word then 0.
    for (;;) {
        uint32_t id, n;
        if (!r.Word(&id))
            return false;
        if (id == 0)
            return true;
        // A length longer than the words left ends the reply here: for example, n = 65535 with
        // four words left fails before any word of the item is read.
        if (!r.Word(&n) || n > r.WordsLeft())
            return false;
        // At most three words are kept: an item of n = 9 keeps its first three and skips six, so
        // the reader lands on the next id.
        uint32_t kept = std::min<uint32_t>(n, 3);
        uint32_t data[3] = {};
        // These reads cannot run out, since n was checked against the words left.
        for (uint32_t i = 0; i < kept; i++)
            r.Word(&data[i]);
        r.Skip(n - kept);
        // An item must carry what its id promises: the pump item three words, others one.
        if (id < 32 && n >= (id == kItemPump ? 3u : 1u)) {
            // A repeated id overwrites the earlier copy, so the last one read wins.
            e->Present |= 1u << id;
            std::copy(data, data + 3, e->Data[id]);
        }
    }
}

// Runs on the adapter's worker. A message of another type is completed as failed rather than cast
// blindly.
class CBuildChannelsMessageMethodIOCTL : public CMessageMethod {
    void Execute(CManageableObject* object, CMessage* message) override
    {
        auto* build = dynamic_cast<CVX2430Adapter::CBuildChannelsMessage*>(message);
        if (build == nullptr) {
            message->Complete(MSG_FAILED);
            return;
        }
        // The object is taken to be the adapter that registered this method in
        // BuildVariableMethods.
        static_cast<CVX2430Adapter*>(object)->BuildChannels(build->m_SetupRead, build->m_Setup);
        message->Complete(MSG_DONE);
    }
};

class CInitializeMessageMethodIOCTL : public CMessageMethod {
    void Execute(CManageableObject* object, CMessage* message) override
    {
        // Completed as done whatever Initialize found; a board that does not answer shows up only
        // as an adapter with no objects.
        static_cast<CVX2430Adapter*>(object)->Initialize();
        message->Complete(MSG_DONE);
    }
};

class CStatusPollMessageMethodIOCTL : public CMessageMethod {
    void Execute(CManageableObject* object, CMessage* message) override
    {
        // Always done, even when the request did not reach the driver.
        static_cast<CVX2430Adapter*>(object)->PollStatus();
        message->Complete(MSG_DONE);
    }
};

class CUpdateModemCodeMessageIOCTL : public CMessageMethod {
    void Execute(CManageableObject* object, CMessage* message) override
    {
        auto* update = dynamic_cast<CVX2430Adapter::CUpdateModemCodeMessage*>(message);
        if (update == nullptr) {
            message->Complete(MSG_FAILED);
            return;
        }
        auto* adapter = static_cast<CVX2430Adapter*>(object);
        // Nothing completes the message here: UpdateFile does it after the copy, so observers see
        // the result code already set.
        if (update->m_DriverFile != 0)
            adapter->UpdateDriverFile(update);
        else
            adapter->UpdateFirmwareFile(update);
    }
};

}  // namespace

// Sums the pumps of every processor: for example, {3, 3} gives 6 and a module with no processors
// gives 0.
uint32_t CModuleShape::ModemCount() const
{
    uint32_t n = 0;
    for (uint32_t p : Pumps)
        n += p;
    return n;
}

uint32_t CModemShape::ModemCount() const { return FirstModem((uint32_t)Modules.size()); }

uint32_t CModemShape::FirstModem(uint32_t module) const
{
    uint32_t n = 0;
    // Stopping at Modules.size() makes any module index past the end give the board's total. For
    // the test board {3,3}, {12,12}, {}, {6}, FirstModem(3) is 6 + 24 + 0 = 30.
    for (uint32_t m = 0; m < module && m < Modules.size(); m++)
        n += Modules[m].ModemCount();
    return n;
}

bool CModemShape::AddressOf(uint32_t modemNumber, ModemAddress* address) const
{
    if (modemNumber == 0)
        return false;
    // Numbers run from 1, so 0 names nothing and the walk counts down from a 0-based index.
    uint32_t left = modemNumber - 1;
    for (uint32_t m = 0; m < Modules.size(); m++)
        for (uint32_t c = 0; c < Modules[m].Pumps.size(); c++) {
            // Walks processors in module order, taking off each one's pump count until the rest
            // fits. Modem 19 on the test board: left 18, minus 6 for module 0, minus 12 for module
            // 1's processor 0, leaving 0, which fits in module 1's processor 1, giving {1, 1, 0}.
            if (left < Modules[m].Pumps[c]) {
                *address = ModemAddress{m, c, left};
                return true;
            }
            left -= Modules[m].Pumps[c];
        }
    // Past the last pump: *address is left as it was, so callers must test the result.
    return false;
}

uint32_t CModemShape::NumberOf(uint32_t module, uint32_t processor, uint32_t pump) const
{
    // Any part out of range gives 0, the number no modem has, so an entry naming a pump the board
    // lacks shows no modem.
    if (module >= Modules.size() || processor >= Modules[module].Pumps.size() ||
        pump >= Modules[module].Pumps[processor])
        return 0;
    uint32_t n = FirstModem(module);
    for (uint32_t c = 0; c < processor; c++)
        n += Modules[module].Pumps[c];
    // The inverse of AddressOf: (module 3, processor 0, pump 5) gives 30 + 0 + 5 + 1 = 36.
    return n + pump + 1;
}

// The reader is taken by value, so the caller's reader does not move. Targets that are null or
// short only lose their updates; the words are still read so later parts stay in step.
bool ParseStatusSnapshot(CReplyReader r, const CSnapshotTargets& t)
{
    uint32_t protocol, layer1, layer2;
    if (!r.Word(&protocol) || !r.Word(&layer1) || !r.Word(&layer2))
        return false;
    // Only the low byte of each layer word is passed on.
    if (t.LineInterface != nullptr)
        t.LineInterface->SetLayerStates((uint8_t)layer1, (uint8_t)layer2);

    bool bare = protocol == kRobbedBitProtocol;
    // Entry 0 never advances this index, so entry k for k from 1 to 31 goes to Channels[k - 1].
    // With 24 channels, entries 25 to 31 are read and dropped.
    size_t next = 0;
    for (uint32_t k = 0; k < 32; k++) {
        CRockyChannel* channel = next < t.Channels.size() ? t.Channels[next] : nullptr;
        CEntry e;
        if (!ReadEntry(r, bare, &e))
            return false;
        // The modem serving the channel is the one its entry names, or none; entry 0
        // (the walk stays on the first channel) only names one.
        if (channel != nullptr && (k != 0 || e.Has(kItemPump))) {
            const uint32_t* pump = e.Data[kItemPump];
            // The pump item's words are pump, processor and module in that order: {0, 0, 1} is
            // pump 0 of processor 0 of module 1, which is modem 6 + 1 = 7 on a board whose module
            // 0 has six pumps.
            channel->SetModem(e.Has(kItemPump) && t.Shape != nullptr ? t.Shape->NumberOf(pump[2], pump[1], pump[0]) : 0);
        }
        // Entry 0 carries no channel state.
        if (k == 0)
            continue;
        if (channel != nullptr)
            channel->SetState(protocol, e.State);
        next++;
    }

    // Each listed module brings two words, then one full entry per modem of that module in the
    // shape. The shape must match the board, or the walk falls out of step.
    for (uint32_t m : t.Modules) {
        uint32_t a, b;
        if (!r.Word(&a) || !r.Word(&b))
            return false;
        // The two words are kept only for the first kModuleWords modules, and only when both
        // arrays are given.
        if (m < CVX2430Adapter::kModuleWords && t.ModuleWordA != nullptr && t.ModuleWordB != nullptr) {
            t.ModuleWordA[m] = a;
            t.ModuleWordB[m] = b;
        }
        // A module the shape does not know stops the walk, since the number of entries that follow
        // it cannot be told. Its two words have already been stored.
        if (t.Shape == nullptr || m >= t.Shape->Modules.size())
            return false;
        uint32_t first = t.Shape->FirstModem(m);
        for (uint32_t i = 0; i < t.Shape->Modules[m].ModemCount(); i++) {
            // Modems the targets lack still have their entries read, to keep the reader aligned.
            CRockyModem* target = first + i < t.Modems.size() ? t.Modems[first + i] : nullptr;
            CEntry e;
            // Modem entries always carry items, even on a robbed-bit line.
            if (!ReadEntry(r, false, &e))
                return false;
            if (target == nullptr)
                continue;
            CPumpStatus status;
            status.State = e.State;
            // Items the entry lacked give a false flag with a 0 value, so the modem can tell "not
            // said" from a value of 0.
            status.HasOwner = e.Has(kItemOwner);
            status.Owner = e.Data[kItemOwner][0];
            status.HasLine = e.Has(kItemLine);
            status.Line = e.Data[kItemLine][0];
            status.HasChannel = e.Has(kItemChannel);
            status.Channel = e.Data[kItemChannel][0];
            target->SetStatus(status);
        }
    }
    return true;
}

// --- CAdapter, CMQAdapter ---------------------------------------------------------

std::string CAdapter::GetParametersKey() const
{
    // Builds the service's Parameters key from the adapter name, for the registry reads below.
    return "SYSTEM\\CurrentControlSet\\Services\\" + m_Name + "\\Parameters";
}

// Registers with its class name and size.
CMQAdapter::CMQAdapter() { Register("CMQAdapter", sizeof(CMQAdapter), this); }

CMQAdapter::~CMQAdapter()
{
    // The adapter deletes every modem handed to AddModem, so callers must not delete them again.
    for (CModem* m : m_Modems)
        delete m;
    Unregister();
}

CModem* CMQAdapter::GetModem(uint32_t index)
{
    std::lock_guard<std::mutex> g(m_ListLock);
    return index < m_Modems.size() ? m_Modems[index] : nullptr;
}

uint32_t CMQAdapter::GetModemCount()
{
    std::lock_guard<std::mutex> g(m_ListLock);
    // Reports the smaller of the set count and the modems added: a count of 4 with two modems
    // added gives 2, so GetModem never runs past the list.
    return std::min<uint32_t>(m_ModemCount, (uint32_t)m_Modems.size());
}

void CMQAdapter::AddModem(CModem* modem)
{
    std::lock_guard<std::mutex> g(m_ListLock);
    m_Modems.push_back(modem);
}

void CMQAdapter::SetModemCount(uint32_t count)
{
    std::lock_guard<std::mutex> g(m_ListLock);
    m_ModemCount = count;
}

// --- CVX2430Adapter ---------------------------------------------------------------

CVX2430Adapter::CVX2430Adapter(CIOCTLMethod* transport, uint32_t deviceNumber, const std::string& name, uint32_t)
    : CAdapter(transport), m_pIoctl(transport), m_DeviceNumber(deviceNumber), m_InstanceNumber(g_NextInstance++)
{
    // Set in the body because the CAdapter constructor used here takes only the transport.
    m_Name = name;
    Register("CVX2430Adapter", sizeof(CVX2430Adapter), this);
    // A manual event stays set once set, so waiters that arrive after initialisation return at
    // once.
    m_hInitialisedEvent = os_CreateManualEvent();
    // A periodic timer of kPollPeriodMs. Its handle goes into m_EventList, and HandleEvent resets
    // that handle on each tick.
    m_pPollTimer = new COS_Timer(kPollPeriodMs, true);
    m_EventList.push_back(m_pPollTimer->GetHandle());
    // Initialisation runs as the adapter's first message on a worker, not in the constructor.
    Push(new CInitializeMessage);
}

CVX2430Adapter::~CVX2430Adapter()
{
    // Must come first: once unregistered, no worker runs this adapter's messages while its objects
    // are deleted below.
    GManagementThread.Unregister(this);
    {
        // Set under the lock, so an Update racing with the destructor either sees it or has
        // already queued its message.
        std::lock_guard<std::mutex> g(m_ListLock);
        m_bClosing = true;
    }
    // The timer's handle is dropped from the list before the timer is deleted.
    m_EventList.clear();
    delete m_pPollTimer;
    // Anyone still waiting for the objects is let go.
    os_SetEvent(m_hInitialisedEvent);
    for (CRockyLineInterface* li : m_LineInterfaces)
        delete li;
    for (CRockyChannel* c : m_Channels)
        delete c;
    for (CModem* m : m_Modems)
        delete m;
    // Closed only after it was set and the objects were freed.
    os_CloseEvent(m_hInitialisedEvent);
    Unregister();
}

void CVX2430Adapter::BuildVariableMethods()
{
    // Each of the four message types is routed to its method under the "IOCTL" transport name.
    AddMethod<CInitializeMessage>("IOCTL", new CInitializeMessageMethodIOCTL);
    AddMethod<CBuildChannelsMessage>("IOCTL", new CBuildChannelsMessageMethodIOCTL);
    AddMethod<CStatusPollMessage>("IOCTL", new CStatusPollMessageMethodIOCTL);
    AddMethod<CUpdateModemCodeMessage>("IOCTL", new CUpdateModemCodeMessageIOCTL);
}

void CVX2430Adapter::HandleEvent(HANDLE)
{
    // The handle is reset even when no poll follows, so a gone device does not make the event fire
    // again at once.
    os_ResetEvent(m_pPollTimer->GetHandle());
    // A device that has gone is not polled again until RefreshDevice finds it.
    if (m_pIoctl != nullptr && m_pIoctl->IsDeviceGone())
        return;
    Push(new CStatusPollMessage);
}

bool CVX2430Adapter::RefreshDevice()
{
    // A device that is there needs nothing and counts as present.
    if (m_pIoctl == nullptr || !m_pIoctl->IsDeviceGone())
        return true;
    // Reopening failed: nothing is queued, and the timer's ticks keep skipping the device.
    if (!m_pIoctl->Reopen())
        return false;
    // Polls at once. Later ticks poll again because IsDeviceGone is now false.
    Push(new CStatusPollMessage);
    return true;
}

// The line interface's worker has read the setup (or its read was dropped): the
// channels are built by this adapter's own next message, so no worker waits for another.
void CVX2430Adapter::Update(CSubject* subject, SubjectHint)
{
    // Only the completion of a setup read is acted on; other subjects are ignored.
    auto* read = dynamic_cast<CReadVariableMessage<rpri_tSetup>*>(subject);
    if (read == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(m_ListLock);
        // Once the destructor has begun, a late setup read builds nothing.
        if (m_bClosing)
            return;
    }
    // Queued on this adapter's own worker, so the line interface's worker returns at once. Whether
    // the read succeeded travels with a copy of the record.
    Push(new CBuildChannelsMessage(read->GetStatus() == MSG_DONE, read->m_Record));
}

CModem* CVX2430Adapter::GetModem(uint32_t index)
{
    std::lock_guard<std::mutex> g(m_ListLock);
    return index < m_Modems.size() ? m_Modems[index] : nullptr;
}

uint32_t CVX2430Adapter::GetModemCount()
{
    std::lock_guard<std::mutex> g(m_ListLock);
    // The modems actually built, with no separate count as CMQAdapter keeps.
    return (uint32_t)m_Modems.size();
}

CLineInterface* CVX2430Adapter::GetLineInterface()
{
    std::lock_guard<std::mutex> g(m_ListLock);
    // Initialize builds at most one line interface, so the first is the line's.
    return m_LineInterfaces.empty() ? nullptr : m_LineInterfaces.front();
}

CRockyChannel* CVX2430Adapter::GetChannel(uint32_t index)
{
    std::lock_guard<std::mutex> g(m_ListLock);
    return index < m_Channels.size() ? m_Channels[index] : nullptr;
}

uint32_t CVX2430Adapter::GetChannelCount()
{
    std::lock_guard<std::mutex> g(m_ListLock);
    return (uint32_t)m_Channels.size();
}

uint32_t CVX2430Adapter::GetModuleCount()
{
    std::lock_guard<std::mutex> g(m_ListLock);
    return m_ModuleCount;
}

uint32_t CVX2430Adapter::GetModuleWordA(uint32_t m)
{
    std::lock_guard<std::mutex> g(m_ListLock);
    // Module indexes past kModuleWords read as 0.
    return m < kModuleWords ? m_ModuleWordA[m] : 0;
}

uint32_t CVX2430Adapter::GetModuleWordB(uint32_t m)
{
    std::lock_guard<std::mutex> g(m_ListLock);
    return m < kModuleWords ? m_ModuleWordB[m] : 0;
}

bool CVX2430Adapter::ReadDebugValue(const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, GetParametersKey().c_str(), &key) != ERROR_SUCCESS)
        return false;
    uint32_t value = 0;
    DWORD type = 0, size = sizeof value;
    LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // The key is closed before the result is judged.
    RegCloseKey(key);
    // True only for a 4-byte REG_DWORD that is non-zero; a missing key, missing value or other
    // type reads as off.
    return r == ERROR_SUCCESS && type == REG_DWORD && size == 4 && value != 0;
}

bool CVX2430Adapter::IsDebugMenusOn() { return ReadDebugValue("DebugMenusOn"); }

bool CVX2430Adapter::IsDebugPagesOn() { return ReadDebugValue("DebugPagesOn"); }

CModemShape CVX2430Adapter::GetShape()
{
    std::lock_guard<std::mutex> g(m_ListLock);
    // Returns a copy, so a poll walks a shape that cannot change under it.
    return m_Shape;
}

bool CVX2430Adapter::ReadShape(uint32_t modules, CModemShape* shape)
{
    CIOCTLMethod* t = m_pIoctl;
    // Every module starts with group 0 and no processors. A module that is refused or answers
    // short keeps that, so it counts no modems but keeps its place in the numbering.
    shape->Modules.assign(modules, CModuleShape{});
    for (uint32_t m = 0; m < modules; m++) {
        // (0, 20): the module's type, presence, line, socket, ..., processor count.
        t->Lock();
        t->m_pRequest->Class = 0;
        t->m_pRequest->Action = 20;
        t->m_pRequest->Arg[0] = m;
        if (!t->SendIoctlRequest())
            return false;
        if (t->m_pRequest->Status != 0) {
            t->Unlock();
            continue;  // a module the board does not describe has no modem
        }
        // The reply is taken before unlocking and read after, so the transport is held only for
        // the request.
        CReplyData* reply = t->GetReplyData();
        t->Unlock();
        CReplyReader r = reply->Reader();
        uint32_t w[7] = {};
        bool whole = true;
        // All seven words are needed; the && stops reading at the first failure.
        for (uint32_t& word : w)
            whole = whole && r.Word(&word);
        t->FreeReplyData(reply);
        if (!whole)
            continue;
        CModuleShape& module = shape->Modules[m];
        // The third word is the line the module serves, which PollStatus groups by.
        module.Group = w[2];
        // Capped at kMaxProcessors whatever the board reports.
        uint32_t processors = std::min(w[6], kMaxProcessors);
        for (uint32_t c = 0; c < processors; c++) {
            // (0, 15): the processor's state and its pump count.
            t->Lock();
            t->m_pRequest->Class = 0;
            t->m_pRequest->Action = 15;
            t->m_pRequest->Arg[0] = m;
            t->m_pRequest->Arg[1] = c;
            if (!t->SendIoctlRequest())
                return false;
            // The pump count is the fourth argument word, capped at kMaxPumps. A refused processor
            // is still pushed with 0 pumps, so later processors keep their indexes.
            uint32_t pumps = t->m_pRequest->Status == 0 ? std::min(t->m_pRequest->Arg[3], kMaxPumps) : 0;
            t->Unlock();
            module.Pumps.push_back(pumps);
        }
    }
    return true;
}

void CVX2430Adapter::Initialize()
{
    CIOCTLMethod* t = m_pIoctl;
    bool built = false;
    // Action 17 returns the board summary: id, group, line and module counts.
    t->Lock();
    t->m_pRequest->Class = 0;
    t->m_pRequest->Action = 17;
    if (t->SendIoctlRequest()) {
        if (t->m_pRequest->Status != 0) {
            t->Unlock();
        } else {
            CReplyData* reply = t->GetReplyData();
            t->Unlock();
            CReplyReader r = reply->Reader();
            uint32_t id, groups, lines, modules;
            if (r.Word(&id) && r.Word(&groups) && r.Word(&lines) && r.Word(&modules)) {
                // At most kMaxModules are described; the rest are traced and left out.
                if (modules > kMaxModules) {
                    ZEL_TRACE(1, "Adapter reports %u modules; %u are used", modules, kMaxModules);
                    modules = kMaxModules;
                }
                {
                    std::lock_guard<std::mutex> g(m_ListLock);
                    m_GroupCount = groups;
                    m_LineCount = lines;
                    m_ModuleCount = modules;
                }
                built = true;
            }
            t->FreeReplyData(reply);
        }
    }
    CModemShape shape;
    // A failed shape read leaves no modules, so no modem is built, but the line interface and
    // channels still are.
    if (built && !ReadShape(GetModuleCount(), &shape))
        shape.Modules.clear();
    if (built) {
        {
            std::lock_guard<std::mutex> g(m_ListLock);
            m_Shape = shape;
        }
        // Modems are numbered 1 to the shape's count; AddressOf gives each its module, processor
        // and pump. Each is listed under the lock before being registered.
        for (uint32_t n = 1; n <= shape.ModemCount(); n++) {
            ModemAddress address{};
            shape.AddressOf(n, &address);
            auto* modem = new CRockyModem(t, n, this, address);
            {
                std::lock_guard<std::mutex> g(m_ListLock);
                m_Modems.push_back(modem);
            }
            GManagementThread.Register(modem);
        }
        auto* li = new CRockyLineInterface(t, this, 2);
        {
            std::lock_guard<std::mutex> g(m_ListLock);
            m_LineInterfaces.push_back(li);
        }
        GManagementThread.Register(li);
        // Read on the line interface's worker; Update has the channels built after it.
        li->PushWithObserver(new CReadVariableMessage<rpri_tSetup>(rpri_tSetup_Table), this);
        // The initialised event waits for BuildChannels, which runs after the setup read.
        return;
    }
    // The summary failed: no object is built, but waiters are let go and polling starts.
    os_SetEvent(m_hInitialisedEvent);
    Push(new CStatusPollMessage);
}

void CVX2430Adapter::BuildChannels(bool setupRead, const rpri_tSetup& setup)
{
    {
        std::lock_guard<std::mutex> g(m_ListLock);
        // A build that made no channel leaves the list empty, so only a build that made channels
        // blocks later ones.
        if (!m_Channels.empty())
            return;  // built once
        m_SetupCopy = setup;
    }
    if (!setupRead)
        ZEL_TRACE(1, "No setup record for %s: no channel is built", m_Name.c_str());
    // An unread setup gives mode -1 and no channels.
    int8_t lineMode = setupRead ? setup.LineMode : -1;
    // Mode 0 gives 24 channels with the D channel on 24, mode 1 gives 31 with it on 16, and any
    // other mode gives none.
    uint32_t count = lineMode == 0 ? 24 : lineMode == 1 ? 31 : 0;
    uint32_t dChannel = lineMode == 0 ? 24 : 16;
    for (uint32_t n = 1; n <= count; n++) {
        auto* channel = new CRockyChannel(m_pIoctl, n, n == dChannel ? 1 : 0);
        {
            std::lock_guard<std::mutex> g(m_ListLock);
            m_Channels.push_back(channel);
        }
        GManagementThread.Register(channel);
    }
    // Set even when no channel was built, so waiters never hang on a missing setup.
    os_SetEvent(m_hInitialisedEvent);
    Push(new CStatusPollMessage);
}

void CVX2430Adapter::PollStatus()
{
    CModemShape shape = GetShape();
    // Line 0 with its channels and modules; every other line the board's modules serve
    // for theirs.
    bool polled[kMaxGroups] = {};
    if (!PollGroup(0, shape))
        return;  // the request did not reach the driver
    polled[0] = true;
    for (const CModuleShape& module : shape.Modules) {
        // Lines past kMaxGroups, already polled, or served by a module with no modems are skipped.
        // Modules on lines {0, 1, 1, 2} poll 0, 1 and 2 once each.
        if (module.Group >= kMaxGroups || polled[module.Group] || module.ModemCount() == 0)
            continue;
        polled[module.Group] = true;
        if (!PollGroup(module.Group, shape))
            return;
    }
}

bool CVX2430Adapter::PollGroup(uint32_t group, const CModemShape& shape)
{
    CIOCTLMethod* t = m_pIoctl;
    t->Lock();
    t->m_pRequest->Class = 0;
    t->m_pRequest->Action = 100;
    t->m_pRequest->Arg[0] = group;
    if (!t->SendIoctlRequest())
        return false;
    // Refusal returns true, so the other lines are still polled.
    if (t->m_pRequest->Status != 0) {
        t->Unlock();
        return true;  // a refused line (a leased line has no snapshot) is passed over
    }
    CReplyData* reply = t->GetReplyData();
    t->Unlock();
    CSnapshotTargets targets;
    uint32_t wordA[kModuleWords], wordB[kModuleWords];
    {
        std::lock_guard<std::mutex> g(m_ListLock);
        if (group == 0) {
            targets.LineInterface = m_LineInterfaces.empty() ? nullptr : m_LineInterfaces.front();
            targets.Channels = m_Channels;
        }
        // Every modem is passed, since modem entries are indexed by board-wide number.
        for (CModem* m : m_Modems)
            targets.Modems.push_back(static_cast<CRockyModem*>(m));
        // The module words are parsed into local copies outside the lock and written back under
        // it, so readers never hold the lock during the parse.
        std::copy(m_ModuleWordA, m_ModuleWordA + kModuleWords, wordA);
        std::copy(m_ModuleWordB, m_ModuleWordB + kModuleWords, wordB);
    }
    targets.Shape = &shape;
    // The modules on this line, in shape order, which must match the order of their parts in the
    // snapshot.
    for (uint32_t m = 0; m < shape.Modules.size(); m++)
        if (shape.Modules[m].Group == group)
            targets.Modules.push_back(m);
    targets.ModuleWordA = wordA;
    targets.ModuleWordB = wordB;
    // A snapshot that ends early is only traced; what was read is kept and the words are still
    // written back.
    if (!ParseStatusSnapshot(reply->Reader(), targets))
        ZEL_TRACE(1, "Status snapshot of %s, line %u, ended early", m_Name.c_str(), group);
    {
        std::lock_guard<std::mutex> g(m_ListLock);
        std::copy(wordA, wordA + kModuleWords, m_ModuleWordA);
        std::copy(wordB, wordB + kModuleWords, m_ModuleWordB);
    }
    t->FreeReplyData(reply);
    return true;
}

void CVX2430Adapter::UpdateFile(CUpdateModemCodeMessage* message, const char* relativePath)
{
    char system[MAX_PATH] = {};
    GetSystemDirectoryA(system, sizeof system);
    // The destination is the system directory joined with the given relative path.
    std::string destination = std::string(system) + relativePath;
    int copied = CopyFileByStreams(message->m_SourcePath.c_str(), destination.c_str());
    // Maps the copy's outcome to the message's code: 0 copied, 1 same file, 2 source not opened, 3
    // for any other outcome.
    message->m_Result = copied == COPY_DONE ? 0 : copied == COPY_SAME_FILE ? 1 : copied == COPY_NOT_OPENED ? 2 : 3;
    // Only a finished copy completes the message as done.
    message->Complete(message->m_Result == 0 ? MSG_DONE : MSG_FAILED);
}

void CVX2430Adapter::UpdateDriverFile(CUpdateModemCodeMessage* message)
{
    // The driver image path.
    UpdateFile(message, "\\drivers\\vornet.sys");
}

// The firmware path.
void CVX2430Adapter::UpdateFirmwareFile(CUpdateModemCodeMessage* message) { UpdateFile(message, "\\drivers\\armcsm"); }
