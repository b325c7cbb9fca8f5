// The control-panel applet in processes of its own on a served root, as scripts/run-applet.sh
// opens it: vornet-sim --serve runs its calls and its COM ports' calls while sheets are open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts `argv` with its standard output and error into `out`, and `env` set.
pid_t Start(const std::vector<std::string>& argv, const fs::path& out,
            const std::vector<std::pair<std::string, std::string>>& env = {})
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    const int f = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) _exit(126);
    dup2(f, 1);
    dup2(f, 2);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// The processes a test started: those it did not end itself are killed as it ends.
struct Started {
    std::vector<pid_t> pids;
    ~Started()
    {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Ends `pid` with SIGTERM; its wait status.
    int End(pid_t pid)
    {
        std::erase(pids, pid);
        ::kill(pid, SIGTERM);
        int status = 0;
        return waitpid(pid, &status, 0) == pid ? status : -1;
    }
};

// Two sheets open on one served root for as long as the run lasts: each counted the
// adapter's TAPI lines as it opened and closed them again, so the COM ports of the line
// open and make the calls asked for, and the run's verdict is ok.
TEST(ServedSheets, TwoOpenSheetsLeaveTheComPortsTheirCalls)
{
    char t[] = "/tmp/vornet-sheets-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const fs::path dir = t, root = dir / "root";
    Started started;
    const pid_t sim = Start({VORNET_SIM, "--serve", "--root", root.string(), "--calls", "1"}, dir / "sim.txt");
    ASSERT_GT(sim, 0);
    started.pids.push_back(sim);
    // The applet opens "\\.\VORNET1": the sheets start once the simulator serves it, while
    // the modem processors still boot and before the ports first open.
    for (int i = 0; i < 1200 && !fs::exists(root / "VORNET1"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(fs::exists(root / "VORNET1")) << ReadText(dir / "sim.txt");
    std::vector<pid_t> sheets;
    for (int i = 0; i < 2; i++) {
        sheets.push_back(Start({VORNET_CONTROL, "--open", VORNETAP_LIB}, dir / ("sheet" + std::to_string(i) + ".txt"),
                               {{"VORNET_ROOT", root.string()},
                                {"VORNET_LIBRARY_PATH", std::string(TAPI32_DIR) + ":" + VORNETAP_DIR},
                                {"QT_QPA_PLATFORM", "offscreen"}}));
        ASSERT_GT(sheets.back(), 0);
        started.pids.push_back(sheets.back());
    }
    // Time for the processors to boot and for each port's call, which takes seconds of
    // data; one that is under way when the run ends is finished first.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    for (size_t i = 0; i < sheets.size(); i++) {
        SCOPED_TRACE("sheet " + std::to_string(i));
        const int status = started.End(sheets[i]);
        const std::string said = ReadText(dir / ("sheet" + std::to_string(i) + ".txt"));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "open until the end: " << said;
        EXPECT_NE(said.find("opening applet 0: Quorlane ZELVX24-30\n"), std::string::npos) << said;
        EXPECT_EQ(said.find("vornet-control:"), std::string::npos) << said;
    }
    const int status = started.End(sim);
    const std::string table = ReadText(dir / "sim.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << table;
    EXPECT_NE(table.find("\nverdict: ok\n"), std::string::npos) << table;
    const size_t row = table.find("line 0, COM ports' own calls (COM5, COM6, as the ports saw them): ");
    ASSERT_NE(row, std::string::npos) << table;
    const std::string ports = table.substr(row, table.find('\n', row) - row);
    EXPECT_EQ(ports.find(" 0 dialled"), std::string::npos) << ports;
    EXPECT_NE(ports.find(" 0 failed;"), std::string::npos) << ports;
    EXPECT_EQ(ports.find("calls asked for"), std::string::npos) << "every call asked for was made: " << ports;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
