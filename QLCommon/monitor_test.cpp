// The modem monitors: the trace decoder and code tables, the port ring and firmware
// chunk followers, the log files a monitoring switch leaves behind and the viewer it
// launches, and a monitored modem's deletion.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "QLCommon/Monitor.h"
#include "QLCommon/fake_device.h"
#include "platform/win32/test_root.h"

namespace fs = std::filesystem;

namespace {

// Builds the code table, clears the decoder and the pending text, and feeds the bytes one at a
// time. It returns the text they left pending and flushes it, so each case starts clean.
std::string Decoded(CZELVXMonitor& m, const std::vector<uint8_t>& bytes)
{
    m.BuildCodeTable();
    m.ClearDecoder();
    m.Flush();
    for (uint8_t b : bytes) m.Decode(b);
    std::string out = m.Pending();
    m.Flush();
    return out;
}

TEST(MonitorDecoder, ItemsAndCodes)
{
    // The cases show the item layout: F3 opens a value, F4 a string and F5 a time stamp, each
    // followed by a length byte. Values are little-endian and show as hex then signed decimal, so
    // 34 12 gives 1234-4660 and FF FF FF FF gives FFFFFFFF--1. Codes 00, F0 and F1 print nothing.
    struct Case {
        const char* what;
        bool firmware;
        std::vector<uint8_t> bytes;
        const char* text;
    } const cases[] = {
        {"one-byte value, then a code", true, {0xF3, 0x01, 0x1E, 0x55}, "(1E-30)\n55:DCDOn"},
        {"two-byte value", true, {0xF3, 0x02, 0x34, 0x12, 0x00}, "(1234-4660)"},
        {"time stamp", true, {0xF5, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00}, "[04030201-67305985]"},
        {"all bits set", true, {0xF3, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, "(FFFFFFFF--1)"},
        {"three bytes show no number", true, {0xF3, 0x03, 0x01, 0x02, 0x03, 0x00}, "()"},
        // Only four bytes fit the value: the rest neither shift nor show.
        {"eight-byte value", true, {0xF3, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00}, "()"},
        {"255-byte value", true, [] {
             // A value of the largest length, 255 bytes. All of them are consumed, and no number
             // shows before the closing code.
             std::vector<uint8_t> b{0xF3, 0xFF};
             b.insert(b.end(), 255, 0xAB);
             b.push_back(0x00);
             return b;
         }(),
         "()"},
        {"string with CR", true, {0xF4, 0x02, 0x0D, 'A', 0x00}, "\"\\rA\""},
        {"string with LF and a control", true, {0xF4, 0x03, 0x0A, 0x01, 'z', 0xF1}, "\"\\n\\x01z\""},
        {"empty string", true, {0xF4, 0x00, 0x00}, "\"\""},
        {"skipped codes", true, {0x00, 0xF0, 0xF1}, ""},
        {"unnamed and ranged codes", true, {0x3B, 0x11, 0xF2}, "\n3B\n11:RxMboxCHRESET\nF2: ...."},
        {"an item open at the end stays open", true, {0xF3, 0x01, 0x07}, "("},
        {"driver directions", false, {0x01, 0xF4, 0x02, 'h', 'i', 0x02}, "\n01:<--\"hi\"\n02:-->"},
        {"driver unknown code", false, {0x07, 0x03}, "\n\n03:-->"},
    };
    // One firmware decoder and one driver decoder serve all cases, chosen per case through their
    // shared base; Decoded resets them between cases.
    CARMMonitor firmware;
    CDriverMonitor driver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Decoded(c.firmware ? static_cast<CZELVXMonitor&>(firmware) : driver, c.bytes), c.text);
    }
}

TEST(MonitorDecoder, CodeTables)
{
    CARMMonitor firmware;
    firmware.BuildCodeTable();
    // Codes 0x00 and 0x63 have no name. 0xF3 lies past the 243 firmware codes, so its text is
    // empty, and the driver table ends after code 3.
    EXPECT_EQ(firmware.CodeText(0x00), "00");
    EXPECT_EQ(firmware.CodeText(0x1B), "1B:SoftResetDp");
    EXPECT_EQ(firmware.CodeText(0x50), "50:SendCHANSTATUSMessage = TRUE");
    EXPECT_EQ(firmware.CodeText(0x63), "63");
    EXPECT_EQ(firmware.CodeText(0xDF), "DF:RxMboxDTERPT: DTR LOW");
    EXPECT_EQ(firmware.CodeText(0xF0), "F0:End of Buffer");
    EXPECT_EQ(firmware.CodeText(0xF3), "") << "243 codes, 0x00 to 0xF2";
    CDriverMonitor driver;
    driver.BuildCodeTable();
    EXPECT_EQ(driver.CodeText(0), "00");
    EXPECT_EQ(driver.CodeText(3), "03:-->");
    EXPECT_EQ(driver.CodeText(4), "");
}

// The port ring: position and wrap count against the last ones.
TEST(DriverMonitorRing, WrapsGapsAndPositionsPastTheRing)
{
    CDriverMonitor m;
    m.BuildCodeTable();
    // A zeroed ring of the driver's ring size, written at each position modulo that size.
    std::vector<uint8_t> ring(CDriverMonitor::kRingSize, 0);
    auto put = [&](uint32_t at, uint8_t code) { ring[at % CDriverMonitor::kRingSize] = code; };
    struct Step {
        const char* what;
        uint32_t position, wraps;
        std::vector<std::pair<uint32_t, uint8_t>> writes;  // into the ring before the poll
        const char* text;
    } const steps[] = {
        {"first bytes", 2, 0, {{0, 1}, {1, 2}}, "\n01:<--\n02:-->"},
        {"nothing new", 2, 0, {}, ""},
        {"up to the end", 510, 0, {{2, 3}, {509, 1}}, "\n03:-->\n01:<--"},
        {"one wrap", 1, 1, {{510, 2}, {511, 3}, {0, 1}}, "\n02:-->\n03:-->\n01:<--"},
        {"a wrap past the last position", 5, 2, {{3, 2}}, "*** GAP *** [1,1] - [2-5]\n"},
        {"resumes from the new position", 7, 2, {{5, 3}, {6, 1}}, "\n03:-->\n01:<--"},
        {"two wraps", 3, 4, {{0, 2}}, "*** GAP *** [2,7] - [4-3]\n"},
        {"a position past the ring", 4000, 4, {{3, 3}}, "*** GAP *** [4,3] - [4-4000]\n"},
        {"back inside: from the last good position", 4, 4, {}, "\n03:-->"},
        {"wrap count going back", 1, 0, {}, "*** GAP *** [4,4] - [0-1]\n"},
    };
    // Each poll decodes the records from the last position up to the new one. From 510 over one
    // wrap to 1 it decodes 510, 511 and 0, so the ring holds 512. A writer more than a lap ahead,
    // a position at 4000 or a falling wrap count shows only a GAP line, as [wraps,position] for
    // the last poll and [wraps-position] for the new one. The poll at 4000 keeps 3 as the last
    // good position, so the poll at 4 decodes only record 3.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        for (auto& [at, code] : s.writes) put(at, code);
        m.TakeRing(s.position, s.wraps, ring.data());
        EXPECT_EQ(m.Pending(), s.text);
        m.Flush();
    }
}

// A 12-byte header holds the sequence number in bytes 6–7 and the trace length in bytes 10–11,
// both little-endian, followed by the trace. room pads the data beyond the trace when it is
// larger.
std::vector<uint8_t> Chunk(uint16_t sequence, uint16_t length, const std::vector<uint8_t>& trace, size_t room = 0)
{
    std::vector<uint8_t> d(12 + std::max(room, trace.size()), 0);
    d[6] = uint8_t(sequence), d[7] = uint8_t(sequence >> 8);
    d[10] = uint8_t(length), d[11] = uint8_t(length >> 8);
    std::copy(trace.begin(), trace.end(), d.begin() + 12);
    return d;
}

// Firmware chunks: each sequence number once, a jump as a gap, counts held to the data.
TEST(FirmwareMonitorChunks, SequenceNumbersAndCounts)
{
    CARMMonitor m;
    m.BuildCodeTable();
    std::vector<uint8_t> trace58(58, 0);
    trace58[0] = 0x55;
    struct Step {
        const char* what;
        std::vector<uint8_t> data;
        bool full;
        const char* text;
    } const steps[] = {
        {"first full chunk", Chunk(1, 58, trace58), true, "\n55:DCDOn"},
        {"the same chunk again", Chunk(1, 58, trace58), true, ""},
        {"a short chunk", Chunk(2, 2, {0x24, 0x25}), false, "\n24:GoToIDLE\n25:GoToINIT"},
        {"an older one", Chunk(1, 58, trace58), true, ""},
        {"a jump", Chunk(9, 1, {0x30}), false, "*** GAP ***\n\n30:DoHangup"},
        {"a count past the data", Chunk(10, 60000, {0x2F}, 4), false, "\n2F:GoToHANGUP"},
        {"far ahead", Chunk(0x8009, 1, {0x21}), false, "*** GAP ***\n\n21:StartAnswer"},
        {"half the numbers back is older", Chunk(10, 1, {0x22}), true, ""},
        {"no header", std::vector<uint8_t>(11, 0), false, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Sequence 1 seen again, or any older number, decodes nothing. A jump from 2 to 9 prints
        // GAP first. The length 60000 decodes only the four data bytes present, 2F and then zeros
        // that print nothing. 10 after 0x8009 is 0x7FFF back and counts as older. Eleven bytes
        // leave no room for the header.
        EXPECT_EQ(m.TakeChunk(s.data.data(), s.data.size()), s.full);
        EXPECT_EQ(m.Pending(), s.text);
        m.Flush();
    }
}

// A board that answers the port monitor with a ring growing by one record a poll, and
// the firmware's trace with a chunk of a new sequence number per read.
struct MonitoredBoard {
    // Guards everything Answer changes, since requests arrive through the fake device while the
    // test reads seen.
    std::mutex lock;
    uint32_t position = 0, wraps = 0;
    uint8_t ring[CDriverMonitor::kRingSize] = {};
    uint16_t sequence = 0;
    std::vector<BackdoorRequest> seen;
    std::unique_ptr<FakeDevice> device;

    explicit MonitoredBoard(const fs::path& root)
    {
        device = std::make_unique<FakeDevice>(root, "VORNET0", [this](BackdoorRequest& r) { Answer(r); });
    }
    void Put(uint8_t b)
    {
        // Writes at position and wraps it to 0 at the ring size, counting each wrap, matching the
        // position and wrap pair the driver monitor reads.
        ring[position] = b;
        if (++position == CDriverMonitor::kRingSize) position = 0, wraps++;
    }
    void Answer(BackdoorRequest& r)
    {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(r);
        r.Status = 0;
        // Class 12 reads the port ring. Each call appends ten bytes: code 02, the three-byte
        // string "AT\r", then code 01 with the one-byte value 0x2A. Class 0 action 43 answers a
        // chunk with the next sequence number, and class 5 action 8 just answers status 1.
        if (r.Class == 12) {
            for (uint8_t b : std::vector<uint8_t>{0x02, 0xF4, 0x03, 'A', 'T', 0x0D, 0x01, 0xF3, 0x01, 0x2A}) Put(b);
            // The payload starts after the backdoor header: 4 bytes of position, 4 of wraps, then
            // the whole ring.
            r.Segment[0].Offset = kBackdoorHeaderSize;
            r.Segment[0].Length = 8 + CDriverMonitor::kRingSize;
            std::memcpy(r.Data, &position, 4);
            std::memcpy(r.Data + 4, &wraps, 4);
            std::memcpy(r.Data + 8, ring, sizeof ring);
        } else if (r.Class == 5 && r.Action == 8) {
            r.Status = 1;
        } else if (r.Class == 0 && r.Action == 43) {
            std::vector<uint8_t> chunk = Chunk(++sequence, 4, {0x55, 0xF3, 0x01, 0x1E});
            r.Status = 1;
            r.Segment[0].Offset = kBackdoorHeaderSize;
            r.Segment[0].Length = (uint32_t)chunk.size();
            std::memcpy(r.Data, chunk.data(), chunk.size());
        }
    }
    size_t Requests()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen.size();
    }
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Log files starting with LOG-Modem in the root's C directory, sorted so the ARM log comes before
// the Driver log.
std::vector<fs::path> Logs(const fs::path& root)
{
    std::vector<fs::path> found;
    for (auto& e : fs::directory_iterator(root / "C"))
        if (e.path().filename().string().rfind("LOG-Modem", 0) == 0) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

TEST(ModemMonitoring, TheSwitchLogsBothSourcesAndOpensEachLogInTheViewer)
{
    // The launcher script appends each command line it receives to the file launched, and
    // VORNET_LAUNCHER points the viewer launch at it.
    TempRoot root("qlcommon-monitor");
    std::ofstream(root.dir / "registry.reg") << "REGEDIT4\n";
    fs::path launcher = root.dir / "launcher.sh";
    std::ofstream(launcher) << "#!/bin/sh\necho \"$@\" >> " << (root.dir / "launched").string() << "\n";
    fs::permissions(launcher, fs::perms::owner_all);
    setenv("VORNET_LAUNCHER", launcher.c_str(), 1);
    MonitoredBoard board(root.dir);
    Monitor_Install();
    {
        CIOCTLMethod transport("\\\\.\\VORNET0");
        CRockyModem modem(&transport, 5, nullptr, ModemAddress{0, 1, 1});
        modem.SetMonitoring(true);
        EXPECT_TRUE(modem.IsMonitoring());
        // Waits in 10 ms steps, up to 200 of them, until the board has seen 12 requests, so both
        // logs hold several records.
        for (int i = 0; i < 200 && board.Requests() < 12; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        modem.SetMonitoring(false);
        EXPECT_FALSE(modem.IsMonitoring());
    }
    unsetenv("VORNET_LAUNCHER");
    // Leaves the modem class with no monitor factory for later tests.
    CRockyModem::SetMonitorFactory(nullptr);

    std::vector<fs::path> logs = Logs(root.dir);
    ASSERT_EQ(logs.size(), 2u);
    // Modem number 5 and the source, then a pair and a triple of two-digit fields.
    const std::regex name("LOG-Modem5-(ARM|Driver)--[01][0-9]-[0-3][0-9]--[0-2][0-9]-[0-5][0-9]-[0-5][0-9]\\.TXT");
    for (auto& p : logs) EXPECT_TRUE(std::regex_match(p.filename().string(), name)) << p;
    std::string arm = ReadAll(logs[0]), driver = ReadAll(logs[1]);
    EXPECT_EQ(logs[0].filename().string().rfind("LOG-Modem5-ARM--", 0), 0u);
    // The first ring poll decodes as 02 with "AT\r", then 01 with value 0x2A shown as 2A-42. The
    // next poll's 02 follows it.
    EXPECT_EQ(driver.rfind("\n02:-->\"AT\\r\"\n01:<--(2A-42)\n02:-->", 0), 0u) << driver;
    // Chunks with consecutive sequence numbers decode back to back, so no GAP appears anywhere.
    EXPECT_EQ(arm.rfind("\n55:DCDOn(1E-30)\n55:DCDOn(1E-30)", 0), 0u) << arm;
    EXPECT_EQ(arm.find("GAP"), std::string::npos) << arm;

    // Modem 5: module 0, processor 1, pump 1; every request names that pump.
    {
        std::lock_guard<std::mutex> g(board.lock);
        bool port = false, command = false;
        for (auto& r : board.seen) {
            // ModemAddress{0,1,1} must appear as the first three arguments of a ring read and of
            // an action-8 command, whose Arg[4] must be at least 248.
            if (r.Class == 12) port = port || (r.Arg[0] == 0 && r.Arg[1] == 1 && r.Arg[2] == 1);
            if (r.Class == 5)
                command = command || (r.Action == 8 && r.Arg[0] == 0 && r.Arg[1] == 1 && r.Arg[2] == 1 &&
                                      r.Arg[3] == 1 && r.Arg[4] >= 248 && r.Arg[5] == 1);
        }
        EXPECT_TRUE(port);
        EXPECT_TRUE(command);
    }
    // The viewer runs on its own: wait for both launches.
    std::string launched;
    // Waits up to 3 s for two lines in the launched file, one per log.
    for (int i = 0; i < 300 && std::count(launched.begin(), launched.end(), '\n') < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        launched = ReadAll(root.dir / "launched");
    }
    // Each log path must have been passed after Notepad.exe.
    for (auto& p : logs) EXPECT_NE(launched.find("Notepad.exe " + p.string()), std::string::npos) << launched;
}

TEST(ModemMonitoring, DeletingAMonitoredModemJoinsItsThreadsAndClosesTheLogs)
{
    TempRoot root("qlcommon-monitor");
    std::ofstream(root.dir / "registry.reg") << "REGEDIT4\n";
    MonitoredBoard board(root.dir);
    Monitor_Install();
    auto* transport = new CIOCTLMethod("\\\\.\\VORNET0");
    auto* modem = new CRockyModem(transport, 1, nullptr, ModemAddress{0, 0, 0});
    modem->SetMonitoring(true);
    // Six requests mean both monitor threads are polling before the modem goes.
    for (int i = 0; i < 200 && board.Requests() < 6; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    delete modem;
    delete transport;  // a monitor thread still running would use it now
    size_t after = board.Requests();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No request in the 300 ms after the deletion shows that both polling threads ended with the
    // modem.
    EXPECT_EQ(board.Requests(), after) << "no request after the modem went";
    CRockyModem::SetMonitorFactory(nullptr);
    std::vector<fs::path> logs = Logs(root.dir);
    ASSERT_EQ(logs.size(), 2u);
    // Non-empty logs show that their pending text was written out when they closed.
    for (auto& p : logs) EXPECT_NE(ReadAll(p), "") << p << ": flushed and closed";
}

TEST(ModemMonitoring, ALogThatCannotBeCreatedStartsNoThread)
{
    // Without a C directory the log cannot be created, so Start answers false and starts no
    // thread, and the board sees no request in 150 ms.
    TempRoot root("qlcommon-monitor", "D");  // no drive C
    std::ofstream(root.dir / "registry.reg") << "REGEDIT4\n";
    MonitoredBoard board(root.dir);
    CIOCTLMethod transport("\\\\.\\VORNET0");
    CDriverMonitor driver;
    EXPECT_FALSE(driver.Start(&transport, 1, ModemAddress{0, 0, 0}));
    EXPECT_FALSE(driver.IsRunning());
    CARMMonitor firmware;
    EXPECT_FALSE(firmware.Start(&transport, 1, ModemAddress{0, 0, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(board.Requests(), 0u);
    driver.Stop();
    EXPECT_EQ(driver.GetLogFileName().rfind("c:\\LOG-Modem1-Driver--", 0), 0u);
}

TEST(ModemMonitoring, RequestFailuresAreWrittenAndPollingGoesOn)
{
    TempRoot root("qlcommon-monitor");
    std::ofstream(root.dir / "registry.reg") << "REGEDIT4\n";
    std::atomic<int> calls{0};
    FakeDevice device(root.dir, "VORNET0", [&](BackdoorRequest& r) {
        calls++;
        // Every class 0 request answers status 0xFFFFFFFF; all others answer 1.
        r.Status = r.Class == 0 ? 0xFFFFFFFFu : 1;
    });
    CIOCTLMethod transport("\\\\.\\VORNET0");
    // No fake device named VORNET9 exists, so requests sent through this transport fail.
    CIOCTLMethod missing("\\\\.\\VORNET9");
    // Message boxes are swallowed so that failure reports do not block the polling threads.
    os_SetMessageBoxHandler([](const std::string&) {});
    CARMMonitor refused, unreachable;
    CDriverMonitor noDevice;
    ASSERT_TRUE(refused.Start(&transport, 1, ModemAddress{0, 0, 0}));
    ASSERT_TRUE(unreachable.Start(&missing, 2, ModemAddress{0, 0, 1}));
    ASSERT_TRUE(noDevice.Start(&missing, 3, ModemAddress{0, 0, 2}));
    auto log = [&](CZELVXMonitor& m) {
        std::string name = m.GetLogFileName();
        return ReadAll(root.dir / "C" / name.substr(3));
    };
    auto lines = [&](CZELVXMonitor& m) {
        const std::string text = log(m);
        return std::count(text.begin(), text.end(), '\n');
    };
    // Each monitor polls on its own thread: wait for the polls the checks read, not for a time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits on what the checks read: six calls and enough lines in each log, with a 20 s limit.
    while (std::chrono::steady_clock::now() < deadline &&
           (calls.load() < 6 || lines(refused) < 2 || lines(unreachable) < 3 || lines(noDevice) < 2))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refused.Stop();
    unreachable.Stop();
    noDevice.Stop();
    os_SetMessageBoxHandler(nullptr);
    EXPECT_GE(calls.load(), 6);
    std::string a = log(refused), b = log(unreachable), c = log(noDevice);
    // Each refused class 0 request writes one CMDDAT Failure line, and a failed read leaves the
    // current command at 248.
    EXPECT_EQ(a.rfind("CMDDAT Failure\nCMDDAT Failure\n", 0), 0u) << a;
    EXPECT_EQ(refused.GetCurrentCommand(), 248u) << "a failed read keeps the command";
    // The unreachable firmware monitor alternates send and receive failures, while the driver
    // monitor logs only send failures.
    EXPECT_EQ(b.rfind("SendBufferRequest Function Call Failed!\nRecvBufferRequest Function Call Failed!\n"
                      "SendBufferRequest Function Call Failed!\n", 0), 0u) << b;
    EXPECT_EQ(c.rfind("SendBufferRequest Function Call Failed!\nSendBufferRequest Function Call Failed!\n", 0), 0u) << c;
}

}  // namespace
