// The window commands' runtime directory. Qt keeps its per-user runtime files in
// XDG_RUNTIME_DIR, a directory only its user may enter, and complains on every start
// where it is not set (a root shell, a bare container). A command started without one
// makes its own for the run (mode 0700, under the temporary directory) and removes it
// when it ends.
#pragma once

#include <cstdlib>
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
        if (ec || mkdtemp(dir.data()) == nullptr) return;  // Qt falls back on its own
        dir_ = dir;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    ~RuntimeDirForRun()
    {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    RuntimeDirForRun(const RuntimeDirForRun&) = delete;
    RuntimeDirForRun& operator=(const RuntimeDirForRun&) = delete;

private:
    std::string dir_;
};
