// Tests of the driver-attached objects: a run's root with a hive for this process, the
// message boxes the objects show, a message run on the test's thread, snapshot words,
// objects named for an adapter whose transport is never asked, and devices that answer
// the discovery as a driver does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QLCommon/Adapter.h"
#include "QLCommon/Agent.h"
#include "QLCommon/IOCTLMethod.h"
#include "QLCommon/Modem.h"
#include "QLCommon/fake_device.h"
#include "QLCommon/smem.h"
#include "platform/win32/test_root.h"

inline const char* const kParams = "SYSTEM\\CurrentControlSet\\Services\\VORNET0\\Parameters";

// A run's root with a hive; the registry and files of this process live there.
struct Root : TempRoot {
    explicit Root(const std::string& hive = "REGEDIT4\n") : TempRoot("qlcommon-objects")
    {
        std::ofstream(dir / "registry.reg") << hive;
    }
    std::string read(const std::filesystem::path& p) const
    {
        std::ifstream f(dir / p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

struct Boxes {
    std::mutex lock;
    std::vector<std::string> texts;
    Boxes()
    {
        os_SetMessageBoxHandler([this](const std::string& t) {
            std::lock_guard<std::mutex> g(lock);
            texts.push_back(t);
        });
    }
    ~Boxes() { os_SetMessageBoxHandler(nullptr); }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> g(lock);
        return std::move(texts);
    }
};

// Runs a modem's (or any object's) queued message on this thread.
inline int32_t RunOne(CManageableObject* object, CMessage* message)
{
    struct Status : CObserver {
        int32_t status = -1;
        void Update(CSubject* s, SubjectHint) override { status = static_cast<CMessage*>(s)->GetStatus(); }
    } status;
    object->PushWithObserver(message, &status);
    object->Run();
    return status.status;
}

inline std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> b(words.size() * 4);
    std::memcpy(b.data(), words.data(), b.size());
    return b;
}

// A driver transport that is never asked: the methods of the driver-attached objects
// are chosen by its kind.
inline CIOCTLMethod* Unused()
{
    static CIOCTLMethod* transport = new CIOCTLMethod("\\\\.\\VORNET250");
    return transport;
}

struct NamedAdapter : CMQAdapter {
    explicit NamedAdapter(const std::string& name) { m_Name = name; }
};

inline std::string Hive(const std::string& values)
{
    return std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\") + kParams + "]\n" + values;
}

// Devices answering the adapter summary (module count 2) and refusing the snapshot.
class Discovery : public ::testing::Test {
public:
    Root root{"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VORNET0\\Parameters]\n"
              "\"LineMode_0\"=dword:00000001\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VORNET2\\Parameters]\n"
              "\"LineMode_0\"=dword:00000002\n\"DebugPagesOn\"=\"1\"\n\"DebugMenusOn\"=dword:00000001\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zelCOM\\Parameters]\n"};
    Boxes boxes;
    std::unique_ptr<FakeDevice> zero, two;

    // Modules of two processors of three pumps.
    static void Answer(BackdoorRequest& r, uint32_t modules)
    {
        if (r.Class == 0 && r.Action == 17) {
            uint32_t w[4] = {4, 1, 1, modules};
            std::memcpy(r.Data, w, sizeof w);
            r.Segment[0] = {sizeof w, kBackdoorHeaderSize};
        } else if (r.Class == 0 && r.Action == 20 && r.Arg[0] < modules) {
            uint32_t w[10] = {4, 1, 0, r.Arg[0], 0, 256, 2, 10, 0, 0};
            std::memcpy(r.Data, w, sizeof w);
            r.Segment[0] = {sizeof w, kBackdoorHeaderSize};
        } else if (r.Class == 0 && r.Action == 15 && r.Arg[0] < modules && r.Arg[1] < 2) {
            r.Arg[3] = 3;
        } else {
            r.Status = 0xF0000003;
        }
    }
    void SetUp() override
    {
        struct Menu : CUI_Menu {
            void TrackPopup(int, int, void*) override {}
            void OnMenuCommand(unsigned, uintptr_t) override {}
        };
        CModem::SetMenuFactory([](CModem*) -> CUI_Menu* { return new Menu; });
        zero = std::make_unique<FakeDevice>(root.dir, "VORNET0", [](BackdoorRequest& r) { Answer(r, 2); });
        two = std::make_unique<FakeDevice>(root.dir, "VORNET2", [](BackdoorRequest& r) { Answer(r, 0xFFFFFFFF); });
        ASSERT_TRUE(smem_Open(1));
    }
    void TearDown() override
    {
        for (size_t i = 0; i < GAgent->GetAdapters().size(); i++) adapter(i);
        smem_Close();
        CModem::SetMenuFactory(nullptr);
        EXPECT_TRUE(boxes.taken().empty());
    }
    CVX2430Adapter* adapter(size_t i)
    {
        auto* a = dynamic_cast<CVX2430Adapter*>(GAgent->GetAdapters().at(i));
        EXPECT_EQ(WaitForSingleObject(a->GetInitialisedEvent(), 10000), WAIT_OBJECT_0);
        return a;
    }
};
