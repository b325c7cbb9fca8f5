// The per-line parameters are read in three places: the driver at initialisation, the
// line configuration page and the setup library. Each hive of the table goes through
// all three readers, and they must agree:
// - a missing value: every reader takes the same default, and the page and the setup
//   library create it with that default, which the driver then reads unchanged;
// - a value in the driver's range: every reader takes it;
// - a value out of the driver's range: the driver keeps its default, while the page and
//   the setup library keep what the hive holds (they hold no value against a range, and
//   write it back as it was);
// - a bus mode the line mode cannot carry: the driver takes the line mode's bus (2 for
//   T1, 5 for E1); the page and the setup library keep the value.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "applet/LineConfigPage.h"
#include "driver/Wmp_nt40/Wmp_params.h"
#include "platform/host/host.h"
#include "setup/CardParams.h"
#include "tools/harness/rig/nothing_left.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kAny = 0xFFFFFFFF;
const char* const kKey = "SYSTEM\\CurrentControlSet\\Services\\VORNET1\\Parameters";

// One per-line value: its name, where each reader keeps it, and the driver's default
// and accepted range.
struct LineParam {
    const char* Name;
    linecfg::LineValue Applet;
    CARD_WORD CardLine::*Setup;
    ULONG (Adapter::*Driver)[MAX_LINES];
    uint32_t Default, Least, Most;
};

#define PARAM(name, def, least, most) {#name, linecfg::name, &CardLine::name, &Adapter::name, def, least, most}
const LineParam kLineParams[] = {
    PARAM(LineIntfMode, 1, 0, 1),       PARAM(SystemBusMode, 2, 0, 12),     PARAM(NetworkSide, 0, 0, 1),
    PARAM(LineMode, 0, 0, 1),           PARAM(QStackMultiplier, 2, 1, 3),   PARAM(LineCode, 0, 0, 4),
    PARAM(FramingFormat, 3, 0, 6),      PARAM(DS0IdleCode, 1, 0, 1),        PARAM(DChRate, 0, 0, 1),
    PARAM(TxPulseTemplate, 0, 0, 7),    PARAM(Modulus, 0, 0, 1),            PARAM(WindowSize, 7, 1, 127),
    PARAM(SignallingProtocol, 1, 0, 6), PARAM(DChInversion, 0, 0, 1),       PARAM(BChProtocol, 2, 0, 3),
    PARAM(ISDNthroughCSM, 0, 0, 1),     PARAM(SamplingType, 2, 0, 2),       PARAM(RBSType, 0, 0, 1),
    PARAM(RBSCallType, 0, 0, 1),        PARAM(RBSProtocol, 2, 0, 2),        PARAM(RBSWinkDuration, 0, 0, 2),
};
#undef PARAM

// The adapter-wide values all three read, and the module sockets the setup library has.
struct AdapterParam {
    const char* Name;
    uint32_t linecfg::Values::*Applet;
    CARD_WORD CardParameters::*Setup;
    ULONG Adapter::*Driver;
    uint32_t Default, Least, Most;
};
const AdapterParam kAdapterParams[] = {
    {"TimerResolution", &linecfg::Values::TimerResolution, &CardParameters::TimerResolution,
     &Adapter::TimerResolution, 10, 1, kAny},
    {"IrqStatistics", &linecfg::Values::IrqStatistics, &CardParameters::IrqStatistics, &Adapter::IrqStatistics, 0,
     0, 1},
    {"AdapterID", &linecfg::Values::AdapterID, &CardParameters::AdapterID, &Adapter::AdapterID, 4, 0, 7},
};
constexpr uint32_t kModuleDefault = 4, kModuleMost = 24;

// A hive: what the value of one parameter is, given its range and the line (or socket,
// or -1 for an adapter-wide value); nothing for a missing value.
struct Hive {
    const char* Name;
    std::function<std::optional<uint32_t>(uint32_t least, uint32_t most, int index)> Value;
    bool WriteBack = false;  // the page and the setup library also write what they read
};

std::optional<uint32_t> Above(uint32_t most) { return most == kAny ? std::nullopt : std::optional(most + 1); }

const Hive kHives[] = {
    {"every value missing", [](uint32_t, uint32_t, int) { return std::nullopt; }},
    {"every value at its least", [](uint32_t least, uint32_t, int) { return std::optional(least); }},
    {"every value at its most", [](uint32_t, uint32_t most, int) { return std::optional(most); }},
    {"every value below its least",
     [](uint32_t least, uint32_t, int) { return least > 0 ? std::optional(least - 1) : std::nullopt; }},
    {"every value above its most", [](uint32_t, uint32_t most, int) { return Above(most); }, true},
    {"every value 0xFFFFFFFF", [](uint32_t, uint32_t, int) { return std::optional(kAny); }},
    // Lines apart: 0 missing, 1 at the least, 2 at the most, 3 above it; adapter values at the most.
    {"each line its own",
     [](uint32_t least, uint32_t most, int index) -> std::optional<uint32_t> {
         if (index < 0) return most == kAny ? least : most;
         switch (index % 4) {
         case 0: return std::nullopt;
         case 1: return least;
         case 2: return most;
         default: return Above(most);
         }
     },
     true},
};

// What the driver keeps of a value: the value when in range, else the default.
uint32_t DriverKeeps(std::optional<uint32_t> value, uint32_t def, uint32_t least, uint32_t most)
{
    return value && *value >= least && *value <= most ? *value : def;
}

// The bus mode the driver runs a line with.
uint32_t DriverBus(uint32_t bus, uint32_t lineMode)
{
    bool e1 = lineMode == 1;
    uint32_t refused = e1 ? (1u << 4 | 1u << 11 | 1u << 12) : (1u << 1 | 1u << 8 | 1u << 9);
    return bus < 32 && (refused >> bus & 1) != 0 ? (e1 ? 5 : 2) : bus;
}

// A run's root whose hive the three readers read.
class Readers : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() /
               ("line-params-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::remove_all(root);
        fs::create_directories(root);
        ::setenv("VORNET_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        rig::expect_nothing_left(host);
        ::unsetenv("VORNET_ROOT");
        fs::remove_all(root);
    }

    std::string HivePath() const { return (root / "registry.reg").string(); }

    void WriteHive(const Hive& hive)
    {
        std::ostringstream text;
        text << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\" << kKey << "]\n\"DeviceName\"=\"VORNET\"\n";
        auto put = [&](const std::string& name, std::optional<uint32_t> v) {
            if (!v) return;
            char word[9];
            std::snprintf(word, sizeof word, "%08x", *v);
            text << '"' << name << "\"=dword:" << word << "\n";
        };
        for (const auto& p : kLineParams)
            for (int n = 0; n < MAX_LINES; n++)
                put(std::string(p.Name) + "_" + std::to_string(n), hive.Value(p.Least, p.Most, n));
        for (const auto& p : kAdapterParams) put(p.Name, hive.Value(p.Least, p.Most, -1));
        for (int k = 0; k < MAX_SOCKETS; k++) put("ModuleID_" + std::to_string(k), hive.Value(0, kModuleMost, k));
        std::ofstream(HivePath()) << text.str();
    }

    // The driver's record as its initialisation reads the hive file now.
    std::unique_ptr<Adapter> ReadDriver()
    {
        const std::string key = std::string("HKEY_LOCAL_MACHINE\\") + kKey;
        host.registry.delete_key(key);
        EXPECT_TRUE(host.registry.load_reg_file(HivePath()).ok);
        auto a = std::make_unique<Adapter>();
        NDIS_STATUS status;
        NDIS_HANDLE handle;
        std::string open = key;
        NdisOpenConfiguration(&status, &handle, &open);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(WmpReadParameters(a.get(), handle, nullptr));
        NdisCloseConfiguration(handle);
        return a;
    }

    // The hive written, then read by the driver and by the page and the setup library,
    // which create the values it lacks.
    void ReadAll(const Hive& hive, std::unique_ptr<Adapter>* driver, linecfg::Values* applet)
    {
        WriteHive(hive);
        *driver = ReadDriver();
        linecfg::Tree tree;
        ASSERT_TRUE(linecfg::Load(kKey, "", *applet, tree));
        GParameterKey = "VORNET1\\Parameters";
        ClearCardParameters();
        ASSERT_EQ(ReadCardParameters(), 1) << CardLastFailure();
    }

    plat::Host host;
    fs::path root;
};

class LineParamsAgree : public Readers, public ::testing::WithParamInterface<Hive> {};

// The tables above are this test's copy of what the readers read, and a value missing
// from it would go unchecked: the copy holds every row of the page's own table, and
// every value the page and the setup library create in an empty hive (but for those
// the page does not read).
TEST_F(Readers, TheCopyHoldsEveryValueTheReadersRead)
{
    ASSERT_EQ(std::size(kLineParams), size_t(linecfg::kLineValues)) << "the page reads a line value the copy lacks";
    for (const auto& p : kLineParams)
        EXPECT_EQ(std::string(p.Name) + "_0", linecfg::kLineValueNames[p.Applet].Name);

    std::unique_ptr<Adapter> driver;
    linecfg::Values applet;
    ASSERT_NO_FATAL_FAILURE(ReadAll(kHives[0], &driver, &applet));  // every value missing
    ReadDriver();  // the hive as they left it

    // The setup library's asynchronous ports, and the values that are not parameters.
    std::set<std::string> copy = {"DeviceName", "MediaType", "AsyncPortNumbersStartAt"};
    for (int n = 0; n < MAX_LINES; n++) {
        for (const auto& p : kLineParams) copy.insert(std::string(p.Name) + "_" + std::to_string(n));
        copy.insert("AsyncPorts_" + std::to_string(n));
    }
    for (const auto& p : kAdapterParams) copy.insert(p.Name);
    for (int k = 0; k < MAX_SOCKETS; k++) copy.insert("ModuleID_" + std::to_string(k));
    const std::vector<std::string> names = host.registry.value_names(std::string("HKEY_LOCAL_MACHINE\\") + kKey);
    const std::set<std::string> created(names.begin(), names.end());
    for (const auto& p : kLineParams) EXPECT_TRUE(created.count(std::string(p.Name) + "_3")) << p.Name << " not created";
    for (const std::string& name : created) {
        if (name.find('.') == std::string::npos) {  // not a directory number ("Line_0.DirectoryNumber_3")
            EXPECT_TRUE(copy.count(name)) << name << ": read, but not in the copy";
        }
    }
}

TEST_P(LineParamsAgree, EveryReaderTakesTheSameDefaultsAndTheDriverAloneHoldsTheRange)
{
    const Hive& hive = GetParam();
    {
        std::unique_ptr<Adapter> driver;
        linecfg::Values applet;
        ASSERT_NO_FATAL_FAILURE(ReadAll(hive, &driver, &applet));

        for (int n = 0; n < MAX_LINES; n++) {
            uint32_t lineMode = DriverKeeps(hive.Value(0, 1, n), 0, 0, 1);
            for (const auto& p : kLineParams) {
                SCOPED_TRACE(std::string(p.Name) + "_" + std::to_string(n));
                std::optional<uint32_t> value = hive.Value(p.Least, p.Most, n);
                uint32_t read = value.value_or(p.Default);
                uint32_t kept = DriverKeeps(value, p.Default, p.Least, p.Most);
                if (p.Applet == linecfg::SystemBusMode) kept = DriverBus(kept, lineMode);
                EXPECT_EQ(applet.Line[n].Value[p.Applet], read) << "line configuration page";
                EXPECT_EQ(GCard.Line[n].*p.Setup, read) << "setup library";
                EXPECT_EQ((*driver.*p.Driver)[n], kept) << "driver";
            }
        }
        for (const auto& p : kAdapterParams) {
            SCOPED_TRACE(p.Name);
            std::optional<uint32_t> value = hive.Value(p.Least, p.Most, -1);
            EXPECT_EQ(applet.*p.Applet, value.value_or(p.Default)) << "line configuration page";
            EXPECT_EQ(GCard.*p.Setup, value.value_or(p.Default)) << "setup library";
            EXPECT_EQ(*driver.*p.Driver, DriverKeeps(value, p.Default, p.Least, p.Most)) << "driver";
        }
        for (int k = 0; k < MAX_SOCKETS; k++) {
            SCOPED_TRACE("ModuleID_" + std::to_string(k));
            std::optional<uint32_t> value = hive.Value(0, kModuleMost, k);
            EXPECT_EQ(applet.ModuleID[k], value.value_or(kModuleDefault)) << "line configuration page";
            if (k < CARD_MODULES) {
                EXPECT_EQ(GCard.ModuleID[k], value.value_or(kModuleDefault)) << "setup library";
            }
            EXPECT_EQ(driver->ModuleID[k], DriverKeeps(value, kModuleDefault, 0, kModuleMost)) << "driver";
        }

        // The page and the setup library created the missing values with their defaults:
        // the driver reads the hive they leave as it read the one before.
        std::unique_ptr<Adapter> again = ReadDriver();
        EXPECT_EQ(std::memcmp(again.get(), driver.get(), sizeof(Adapter)), 0);

        // Written back, what they read (out of range too) leaves the driver's view as it was.
        if (!hive.WriteBack) return;
        ASSERT_TRUE(linecfg::Write(kKey, applet));
        ASSERT_TRUE(WriteCardParameters()) << CardLastFailure();
        std::unique_ptr<Adapter> written = ReadDriver();
        EXPECT_EQ(std::memcmp(written.get(), driver.get(), sizeof(Adapter)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Hives, LineParamsAgree, ::testing::ValuesIn(kHives),
                         [](const ::testing::TestParamInfo<Hive>& info) {
                             std::string name;
                             for (const char* c = info.param.Name; *c != 0; c++)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
