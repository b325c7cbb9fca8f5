// The window commands' runtime directory. Qt keeps its per-user runtime files in
// XDG_RUNTIME_DIR, a directory only its user may enter, and complains on every start
// where it is not set (a root shell, a bare container). A command started without one
// makes its own for the run (mode 0700, under the temporary directory) and removes it
// when it ends, by a signal that ends it too (Ctrl-C, a hang-up, kill).
#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

class RuntimeDirForRun {
public:
    RuntimeDirForRun()
    {
        const char* set = std::getenv("XDG_RUNTIME_DIR");
        if (set != nullptr && *set != 0) return;
        std::error_code ec;
        std::string dir = (std::filesystem::temp_directory_path(ec) / "vornet-runtime-XXXXXX").string();
        if (ec || dir.size() >= kMadeSize || mkdtemp(dir.data()) == nullptr) return;  // Qt falls back on its own
        dir_ = dir;
        std::memcpy(Made(), dir.c_str(), dir.size() + 1);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now {}, before {};
            now.sa_handler = RemoveAndEnd;
            sigemptyset(&now.sa_mask);
            // A signal the command was started to ignore (nohup) stays ignored.
            if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_DFL) sigaction(sig, &now, nullptr);
        }
    }
    ~RuntimeDirForRun()
    {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    RuntimeDirForRun(const RuntimeDirForRun&) = delete;
    RuntimeDirForRun& operator=(const RuntimeDirForRun&) = delete;

private:
    // The directory made, for the signal handler (which may only call what is safe there).
    static constexpr size_t kMadeSize = 4096;
    static char* Made()
    {
        static char path[kMadeSize];
        return path;
    }
    // Removes the directory (Qt leaves nothing in it while it runs here) and ends the
    // process by the signal, as it would have ended without the handler.
    static void RemoveAndEnd(int sig)
    {
        rmdir(Made());
        signal(sig, SIG_DFL);
        raise(sig);
    }

    std::string dir_;
};
