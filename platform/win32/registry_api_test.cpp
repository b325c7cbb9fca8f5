// The registry API over the run's hive: values as Win32 gives them, the control-set
// alias, and writers in two processes that lose nothing.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry/hive_file.h"
#include "platform/win32/hive.h"
#include "platform/win32/windows.h"

namespace fs = std::filesystem;

namespace {

const char* const kParameters = "SYSTEM\\CurrentControlSet\\Services\\VORNET1\\Parameters";

// Gives each test a fresh root: a temporary directory holding registry.reg with the given text,
// named by VORNET_ROOT for the registry calls. The destructor unsets the variable and removes the
// directory, ignoring errors.
struct Hive {
    fs::path dir;
    explicit Hive(const std::string& text)
    {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
        char t[] = "/tmp/vornet-hive-XXXXXX";
        dir = mkdtemp(t);
        std::ofstream(dir / "registry.reg") << text;
        setenv("VORNET_ROOT", dir.c_str(), 1);
    }
    ~Hive()
    {
        unsetenv("VORNET_ROOT");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // What the simulator would load.
    void read(plat::reg::Registry& r) const
    {
        std::string error;
        EXPECT_TRUE(plat::win32::read_hive(dir, r, &error)) << error;
    }
};

const char* const kText =
    "REGEDIT4\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VORNET1\\Parameters]\n"
    "\"AdapterID\"=dword:00000004\n"
    "\"DeviceName\"=\"RIROVE\"\n"
    "\"Blob\"=hex:01,02,03\n";

TEST(RegistryApi, ValuesReadAsWin32GivesThem)
{
    Hive h(kText);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &k), ERROR_SUCCESS);
    // Each case offers room bytes and expects the result, type and size written back, with the
    // bytes compared only on success. The value name matches without regard to case. "RIROVE" with
    // its NUL needs 7 bytes, so 6 gives ERROR_MORE_DATA with the type and needed size still
    // written. A missing value leaves type 0 and the offered 40 untouched.
    struct Query {
        const char* name;
        DWORD room;  // bytes offered
        LONG result;
        DWORD type, size;
        std::string data;
    } cases[] = {
        {"AdapterID", 4, ERROR_SUCCESS, REG_DWORD, 4, std::string("\x04\0\0\0", 4)},
        {"adapterid", 4, ERROR_SUCCESS, REG_DWORD, 4, std::string("\x04\0\0\0", 4)},
        {"DeviceName", 40, ERROR_SUCCESS, REG_SZ, 7, std::string("RIROVE\0", 7)},
        {"DeviceName", 6, ERROR_MORE_DATA, REG_SZ, 7, ""},
        {"Blob", 3, ERROR_SUCCESS, REG_BINARY, 3, "\x01\x02\x03"},
        {"Missing", 40, ERROR_FILE_NOT_FOUND, 0, 40, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.room));
        BYTE data[64] = {};
        DWORD type = 0, size = c.room;
        EXPECT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, data, &size), c.result);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        if (c.result == ERROR_SUCCESS) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), c.data);
        }
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(k, "DeviceName", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7u) << "no buffer: the size needed";
    DWORD v = 5;
    // The key was opened with KEY_READ, so a write is refused.
    EXPECT_EQ(RegSetValueExA(k, "AdapterID", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    // A closed key's handle is no longer valid, so closing it a second time fails.
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);

    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VORNET2", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
}

TEST(RegistryApi, WritesReachTheHiveAndEnumerationWalksTheValues)
{
    Hive h(kText);
    HKEY k = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorlane\\Applet", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    DWORD four = 4;
    EXPECT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&four), 4), ERROR_SUCCESS);
    // The size counts the terminating NUL: 4 bytes for "abc", read back as "abc".
    EXPECT_EQ(RegSetValueExA(k, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4), ERROR_SUCCESS);
    // The literal is a, NUL, b, c, NUL plus its implicit NUL: 6 bytes, read back as the two
    // strings "a" and "bc".
    EXPECT_EQ(RegSetValueExA(k, "Lines", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>("a\0bc\0"), 6), ERROR_SUCCESS);
    // A DWORD of 2 bytes is refused with ERROR_INVALID_PARAMETER, and so, per these expectations,
    // is the REG_EXPAND_SZ value below.
    EXPECT_EQ(RegSetValueExA(k, "Short", 0, REG_DWORD, reinterpret_cast<BYTE*>(&four), 2), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(k, "Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_INVALID_PARAMETER);

    plat::reg::Registry r;
    // Reading the directory's hive as the simulator would shows that the writes reached the file.
    h.read(r);
    EXPECT_EQ(r.get_dword("SOFTWARE\\Quorlane\\Applet", "Count"), 4u);
    EXPECT_EQ(r.get_sz("SOFTWARE\\Quorlane\\Applet", "Name"), "abc");
    EXPECT_EQ(r.get_value("SOFTWARE\\Quorlane\\Applet", "Lines")->multi, (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(r.get_dword(kParameters, "AdapterID"), 4u) << "the rest of the hive kept";

    std::vector<std::string> names;
    char name[16];
    // Indexes count from 0 until ERROR_NO_MORE_ITEMS. n goes in as the buffer's 16 bytes and comes
    // back as the name's length without its NUL.
    for (DWORD i = 0;; i++) {
        DWORD n = sizeof name, type = 0, size = 0;
        LONG e = RegEnumValueA(k, i, name, &n, nullptr, &type, nullptr, &size);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, ERROR_SUCCESS);
        EXPECT_EQ(n, std::strlen(name));
        names.push_back(name);
    }
    // Values enumerate in the order they were set, and the two refused writes added none.
    EXPECT_EQ(names, (std::vector<std::string>{"Count", "Name", "Lines"}));
    DWORD tiny = 3;
    // Index 1 is "Name": 4 characters plus a NUL need 5 bytes, but only 3 are offered.
    EXPECT_EQ(RegEnumValueA(k, 1, name, &tiny, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    RegCloseKey(k);

    // Key names match without regard to case, so this differently cased path opens the key made
    // above.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\QUORLANE\\applet", 0, nullptr, 0, KEY_READ, nullptr, &k,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);
}

TEST(RegistryApi, ControlSetAliasFollowsSelectCurrent)
{
    // Select\Current = 2 makes ControlSet002 another name for CurrentControlSet. ControlSet001 is
    // a real key of its own, with AdapterID 1.
    Hive h(std::string(kText) + "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000002\n"
                                "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\VORNET1\\Parameters]\n"
                                "\"AdapterID\"=dword:00000001\n");
    // Answers the AdapterID value, or -1 when the key does not open, or -2 when the value cannot
    // be read.
    auto read_id = [](const char* key) {
        HKEY k = nullptr;
        DWORD v = 0, size = 4;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, key, &k) != ERROR_SUCCESS) return -1L;
        LONG e = RegQueryValueExA(k, "AdapterID", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
        return e == ERROR_SUCCESS ? static_cast<long>(v) : -2L;
    };
    EXPECT_EQ(read_id("SYSTEM\\ControlSet002\\Services\\VORNET1\\Parameters"), 4);
    EXPECT_EQ(read_id("SYSTEM\\ControlSet001\\Services\\VORNET1\\Parameters"), 1) << "another set is its own key";
    // ControlSet003 is neither the current set nor present in the hive, so it does not open.
    EXPECT_EQ(read_id("SYSTEM\\ControlSet003\\Services\\VORNET1\\Parameters"), -1);

    HKEY k = nullptr;
    // The alias matches without regard to case. A write through it lands under CurrentControlSet,
    // and no ControlSet002 key is stored in the hive.
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\controlset002\\Services\\VORNET1\\Parameters", &k), ERROR_SUCCESS);
    DWORD seven = 7;
    EXPECT_EQ(RegSetValueExA(k, "AdapterID", 0, REG_DWORD, reinterpret_cast<BYTE*>(&seven), 4), ERROR_SUCCESS);
    RegCloseKey(k);
    plat::reg::Registry r;
    h.read(r);
    EXPECT_EQ(r.get_dword(kParameters, "AdapterID"), 7u);
    EXPECT_FALSE(r.key_exists("SYSTEM\\ControlSet002"));
}

TEST(RegistryApi, TwoProcessesWritingTheHiveLoseNothing)
{
    Hive h(kText);
    // Two forked children each write 40 values named P<child>_<index>, with the value
    // child*1000+index. Each opens and closes the key for every write while the other does the
    // same.
    constexpr int kWrites = 40;
    pid_t children[2];
    for (int c = 0; c < 2; c++) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int failures = 0;
            for (int i = 0; i < kWrites; i++) {
                HKEY k = nullptr;
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) {
                    failures++;
                    continue;
                }
                DWORD v = static_cast<DWORD>(c * 1000 + i);
                std::string name = std::string("P").append(std::to_string(c)).append("_").append(std::to_string(i));
                if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS)
                    failures++;
                RegCloseKey(k);
            }
            // The exit status is the failure count, 0 to 40. _exit skips the child's destructors,
            // so its copy of Hive does not remove the directory that the parent and the other
            // child still use.
            _exit(failures);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    plat::reg::Registry r;
    h.read(r);
    // All 80 values must be found with their numbers, so neither process's writes replaced the
    // other's.
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < kWrites; i++)
            EXPECT_EQ(r.get_dword(kParameters, std::string("P").append(std::to_string(c)).append("_").append(std::to_string(i))),
                      static_cast<uint32_t>(c * 1000 + i));
    EXPECT_EQ(r.get_sz(kParameters, "DeviceName"), "RIROVE");
    // Only registry.reg and the lock file may remain; any other extension, such as a leftover
    // temporary, fails the check.
    for (auto& e : fs::directory_iterator(h.dir))
        EXPECT_EQ(e.path().extension(), e.path().filename() == "registry.lock" ? ".lock" : ".reg") << "no temporary left";
}

// A root that holds a hive but cannot be written: its lock file cannot be made, and every
// way in says so with the cause. Root writes through a directory's mode, so as root the
// child sees the root through a read-only bind mount of a mount namespace of its own.
TEST(RegistryApi, AReadOnlyRootSaysWhyTheHiveCannotBeLocked)
{
    // The child reports through the pipe: first the errno it expects, then each failing hive
    // function's reason, then what the registry call wrote to standard error, and last its answer.
    Hive h(kText);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        const char* dir = h.dir.c_str();
        int cause = EACCES;
        if (geteuid() == 0) {
            // Making / private and recursive keeps the bind mounts below out of the parent's
            // namespace. The directory is then bound onto itself and remounted read-only, so
            // creating the lock file fails with EROFS.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                _exit(77);
            cause = EROFS;
        } else if (chmod(dir, 0555) != 0) {
            _exit(77);
        }
        std::string said = std::to_string(cause) + "\n";
        plat::reg::Registry r;
        std::string why;
        if (!plat::win32::read_hive(h.dir, r, &why)) said += why + "\n";
        why.clear();
        // The update's callback changes nothing; three identical reasons are expected, so the call
        // must fail at the lock.
        if (!plat::win32::update_hive(h.dir, [](plat::reg::Registry&) { return true; }, &why)) said += why + "\n";
        why.clear();
        if (!plat::reg::replace_hive(h.dir, r, &why)) said += why + "\n";
        // The registry calls answer a bare code and tell the reason on standard error.
        const auto put = [&](const std::string& text) {
            if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
        };
        put(said);
        // Anything pending for standard error goes out before fd 2 becomes the pipe, so only the
        // registry call's own line lands there.
        std::fflush(stderr);
        dup2(out[1], 2);
        HKEY k = nullptr;
        // Expected to write "registry: " and the same reason to standard error, now the pipe, and
        // then answer ERROR_CANTREAD.
        put(std::to_string(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &k)) + "\n");
        _exit(0);
    }
    ::close(out[1]);
    std::string said;
    char b[512];
    // The loop ends at end of file, which comes once the child exits, because the parent closed
    // its own write end above.
    for (ssize_t n; (n = ::read(out[0], b, sizeof b)) > 0;) said.append(b, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 means the child could not make the root read-only. The mode is restored in case chmod
    // ran, so that Hive's destructor can remove the directory.
    if (WEXITSTATUS(status) == 77) {
        chmod(h.dir.c_str(), 0755);
        GTEST_SKIP() << "no way to make a read-only root here";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << said;
    const size_t first = said.find('\n');
    ASSERT_NE(first, std::string::npos);
    const std::string lock = (h.dir / "registry.lock").string();
    // The cause comes from the child's first line; for EACCES, strerror gives "Permission denied",
    // and the message ends with that.
    const std::string why = "cannot lock the hive in " + h.dir.string() + ": cannot open " + lock + ": " +
                            std::strerror(std::stoi(said.substr(0, first)));
    // Three functions give the same reason, the registry call's line prefixes it with "registry:
    // ", and the call's code comes last.
    EXPECT_EQ(said.substr(first + 1), why + "\n" + why + "\n" + why + "\nregistry: " + why + "\n" +
                                          std::to_string(ERROR_CANTREAD) + "\n");
    // The failed calls left the hive's text byte for byte as written.
    std::ifstream in(h.dir / "registry.reg");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kText) << "the hive is as it was";
}

TEST(RegistryApi, AHiveThatIsNotRegedit4TextIsReportedNotLost)
{
    // Text that is not REGEDIT4: opening answers ERROR_CANTREAD, creating answers ERROR_CANTWRITE,
    // and the file stays as it was.
    Hive h("garbage\n");
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &k), ERROR_CANTREAD);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_CANTWRITE);
    std::ifstream in(h.dir / "registry.reg");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "garbage\n");
}

// The calls answer a bare error code; the user learns which file and line is wrong, once.
TEST(RegistryApi, AMalformedHiveIsNamedWithItsLine)
{
    // The appended line is the file's seventh, after kText's six, hence ":7: " in the expected
    // message.
    Hive h(std::string(kText) + "\"Bad\"=dword:xyz\n");
    const std::string where = (h.dir / "registry.reg").string() + ":7: ";
    HKEY k = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &k), ERROR_CANTREAD);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_CANTWRITE);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The message must start standard error at offset 0, and a search from offset 1 must find no
    // second one, even though two calls failed.
    EXPECT_EQ(said.find("registry: " + where), 0u) << said;
    EXPECT_EQ(said.find("registry: ", 1), std::string::npos) << "told once: " << said;
}

}  // namespace
