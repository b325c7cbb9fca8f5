// The applet tests' fixture: a temporary root with the default hive, the default board
// served on a thread of its own as vornet-sim --serve serves it, and the user interface
// on the test's thread with a person's answers scripted.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "QLCommon/Adapter.h"
#include "QLCommon/Agent.h"
#include "QLCommon/os.h"
#include "QLCommon/smem.h"
#include "applet/ConfigSheet.h"
#include "applet/ControlPanel.h"
#include "applet/DeviceWidgets.h"
#include "applet/PropertyPageQLS.h"
#include "applet/PropertySheet.h"
#include "applet/resource.h"
#include "driver/Common/MDM_CSM.h"
#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/MDM_PUMP.h"
#include "driver/Common/RSS_init.h"
#include "driver/Common/MDM_PUMP_ext.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "platform/mfc/afxtest.h"
#include "platform/registry/registry.h"
#include "sim/far/isdn_network.h"
#include "sim/far/modem_peer.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/serve/device_server.h"
#include "tools/harness/serve/served_board.h"
#include "tools/harness/rig/rig.h"
#include "platform/win32/test_root.h"

#include <optional>

namespace fs = std::filesystem;

namespace applettest {

inline const bool kHeadless = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return true;
}();

inline const char* const kParameters = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VORNET1\\Parameters";

struct AppletRoot : TempRoot {
    AppletRoot() : TempRoot("vornetap") { setenv("VORNET_LIBRARY_PATH", TAPI32_DIR, 1); }
};

// Reads and changes the run's hive as a file.
inline std::optional<uint32_t> HiveDword(const fs::path& root, const char* key, const char* name)
{
    plat::reg::Registry r;
    EXPECT_TRUE(r.load_reg_file((root / "registry.reg").string()).ok);
    return r.get_dword(key, name);
}
inline std::string HiveText(const fs::path& root)
{
    std::ifstream f(root / "registry.reg");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Lets the user-interface thread run until `done` or the time passes. The answer is what
// the last look saw: a look that holds is the last, since `done` may act (select an item,
// send a request) and what it saw may be gone by another look.
inline bool PumpUntil(const std::function<bool()>& done, int seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        AfxPumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline std::string ShotPath(const std::string& name)
{
    const char* dir = std::getenv("VORNET_SHOTS");
    fs::path base = dir != nullptr ? fs::path(dir) : fs::current_path() / "shots";
    fs::create_directories(base);
    return (base / (name + ".png")).string();
}

// The default board on its own thread: the far end is an ISDN network with a modem peer;
// every device request, telephony request and restart of the machine is served there.
// Once it stops, every adapter still up is halted and checked for what it left behind.
class SimThread {
public:
    SimThread(const fs::path& root, bool lineUp, unsigned boards = 1) : root_(root), lineUp_(lineUp), boards_(boards)
    {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> l(lock_);
        ready_.wait(l, [this] { return started_; });
    }
    ~SimThread()
    {
        stop_ = true;
        thread_.join();
        board.finish();
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // Runs fn on the simulator's thread and waits for it.
    void Do(const std::function<void()>& fn)
    {
        std::atomic<bool> done{false};
        {
            std::lock_guard<std::mutex> g(lock_);
            work_.push_back([&] {
                fn();
                done = true;
            });
        }
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Adapter* adapter() { return board.a(); }
    rig::ServedBoard board;
    rig::Rig& r = board.r;
    sim::IsdnNetworkSide* net = nullptr;
    std::unique_ptr<rig::DeviceServer>& server = board.server;
    int& restarts = board.restarts;

private:
    void Run()
    {
        rig::ServedBoard::Options o;
        o.boards = boards_;
        o.running = lineUp_;
        std::string e;
        const bool good = board.serve(root_, &e, o);
        net = board.far.isdn[0];
        {
            std::lock_guard<std::mutex> g(lock_);
            ok_ = good;
            error_ = e;
            started_ = true;
        }
        ready_.notify_all();
        const auto work = [this] {
            std::deque<std::function<void()>> w;
            {
                std::lock_guard<std::mutex> g(lock_);
                w.swap(work_);
            }
            for (auto& fn : w) fn();
            return stop_.load();
        };
        while (!work()) {
            if (good)
                board.serve_until(work);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    fs::path root_;
    bool lineUp_;
    unsigned boards_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable ready_;
    bool started_ = false, ok_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::deque<std::function<void()>> work_;
};

class AppletTest : public ::testing::Test {
protected:
    AppletRoot root;
    std::unique_ptr<SimThread> sim;

    void SetUp() override
    {
        ASSERT_TRUE(kHeadless);
        AfxEnsureApplication();
        RegisterAppletResources();
        std::ofstream(root.dir / "registry.reg") << rig::kDefaultConfig;
        afxtest::BeginScript();
    }
    void TearDown() override
    {
        EXPECT_EQ(afxtest::Misses(), 0) << "a prompt found no scripted answer";
        EXPECT_EQ(afxtest::Pending(), 0u) << "scripted answers left unused";
        afxtest::EndScript();
        sim.reset();
    }
    void ChangeHive(const std::function<void(plat::reg::Registry&)>& change)
    {
        plat::reg::Registry r;
        ASSERT_TRUE(r.load_reg_file((root.dir / "registry.reg").string()).ok);
        change(r);
        std::ofstream(root.dir / "registry.reg") << r.save_reg();
    }
    void StartSim(bool lineUp = true, unsigned boards = 1)
    {
        sim = std::make_unique<SimThread>(root.dir, lineUp, boards);
        ASSERT_TRUE(sim->ok()) << sim->error();
    }
    // Double-clicks the applet; `action` plays the user inside the main sheet and closes it.
    void OpenApplet(std::function<void(CMyPropertySheet&)> action)
    {
        afxtest::RunModal([action](CWnd*) { action(*GPropertySheet); });
        EXPECT_EQ(CPlApplet(nullptr, CPL_DBLCLK, 0, 0), 0);
        EXPECT_EQ(GPropertySheet, nullptr);
        EXPECT_EQ(GAgent, nullptr) << "the management layer is closed with the sheet";
    }
    static std::vector<std::string> BoxTexts()
    {
        std::vector<std::string> t;
        for (const auto& b : afxtest::MessageBoxes()) t.push_back(b.text);
        return t;
    }
};

}  // namespace applettest
