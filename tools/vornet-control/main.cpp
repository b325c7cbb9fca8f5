// vornet-control: stands in for the Control Panel. Loads a control-panel library, sends
// it the Control Panel's messages (initialise, count, inquire for each applet), shows
// each applet's icon, name and description, opens an applet on request (select, then
// double-click) and ends with stop for each applet and exit. With --page it opens one
// of the library's engineering pages on an adapter instead.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/win32/cpl.h"
#include "tools/runtime_dir.h"

namespace {

// Printed to stderr ahead of each argument error, and to stdout with --help.
const char* const kUsage =
    "usage: vornet-control [--open] LIBRARY\n"
    "       vornet-control --page NAME [--adapter N] LIBRARY\n"
    "  --open        open the first applet at once, and end when it closes\n"
    "  --page NAME   open the engineering page NAME on an adapter, and end when it closes\n"
    "  --adapter N   the adapter VORNET<N> for --page (default: the first found)\n"
    "  without --open or --page: type an applet's number to open it, q to end\n";

// The shape of the library's OpenEngineeringPage export: the page name and adapter number (0 for
// the first found); main reads a return of 1 as an unknown page, 2 as no adapter served, and
// anything else as the page having opened and closed.
typedef LONG (*OpenPageProc)(HWND, const char*, UINT);
// The shape of EngineeringPageNames, whose string is printed as it comes.
typedef const char* (*PageNamesProc)();

// The library's engineering pages, for the help: what it names, when one is given.
void PrintPageNames(const std::string& library)
{
    // Only reached when --help is given without a library.
    if (library.empty()) {
        std::fputs("  pages: give LIBRARY with --help to list them\n", stdout);
        return;
    }
    // A name without a slash gets "./" so dlopen looks in the current directory instead of the
    // library search path; the temporary string outlives the call.
    void* lib = dlopen(library.find('/') == std::string::npos ? ("./" + library).c_str() : library.c_str(), RTLD_NOW);
    // A library that fails to load and one without the export are reported alike.
    auto names = lib != nullptr ? reinterpret_cast<PageNamesProc>(dlsym(lib, "EngineeringPageNames")) : nullptr;
    if (names != nullptr)
        std::printf("  pages of %s: %s\n", library.c_str(), names());
    else
        std::printf("  %s has no engineering pages\n", library.c_str());
    if (lib != nullptr)
        dlclose(lib);
}

// Every usage or load error ends through here with exit status 2, which the host tests expect.
int fail(const std::string& message)
{
    std::fprintf(stderr, "vornet-control: %s\n", message.c_str());
    return 2;
}

// Whether the served root answers for adapter VORNET<adapter> (0: any of the first 16).
bool AdapterServed(unsigned long adapter)
{
    // Adapter 0 tries VORNET1 through VORNET16 in turn; any other number tries only that one.
    const unsigned long first = adapter != 0 ? adapter : 1, last = adapter != 0 ? adapter : 16;
    for (unsigned long d = first; d <= last; d++) {
        // For example, adapter 3 opens "\\.\VORNET3".
        const std::string name = "\\\\.\\VORNET" + std::to_string(d);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Both the invalid handle and null count as no answer; the first adapter that opens is
        // closed at once and is enough.
        if (h != INVALID_HANDLE_VALUE && h != nullptr) {
            CloseHandle(h);
            return true;
        }
    }
    return false;
}

// Why no adapter answers: the root VORNET_ROOT names (or that it names none), and how to
// serve one there.
std::string NoAdapterServed(unsigned long adapter)
{
    // For example "adapter VORNET3", or plain "adapter" when any would do.
    const std::string what = adapter != 0 ? "adapter VORNET" + std::to_string(adapter) : std::string("adapter");
    const char* root = std::getenv("VORNET_ROOT");
    if (root == nullptr || *root == 0)
        return "no " + what + ": VORNET_ROOT is not set; set it to the root a \"vornet-sim --serve --root DIR\" serves";
    std::error_code ec;
    // The checks go from most to least specific: unset or empty, a file rather than a directory,
    // missing, then a directory that serves nothing.
    if (std::filesystem::exists(root, ec) && !std::filesystem::is_directory(root, ec))
        return "no " + what + ": VORNET_ROOT is " + root + ", which is not a directory; set it to the root a \"vornet-sim --serve --root DIR\" serves";
    if (!std::filesystem::is_directory(root, ec))
        return "no " + what + ": VORNET_ROOT is " + root + ", which is no directory; start \"vornet-sim --serve --root " +
               root + "\" or set VORNET_ROOT to the root one serves";
    // A particular adapter was asked for, but the root serves another among the first 16, so the
    // hint is --adapter rather than starting a server.
    if (adapter != 0 && AdapterServed(0))
        return "no " + what + " served in " + root + " (VORNET_ROOT): the run there serves others; --adapter picks one";
    return "no " + what + " served in " + root + " (VORNET_ROOT): start \"vornet-sim --serve --root " + root + "\"";
}

// What CPL_NEWINQUIRE or CPL_INQUIRE gave; data goes back to the library with CPL_SELECT,
// CPL_DBLCLK and CPL_STOP.
struct Applet {
    std::string name, info;
    LONG_PTR data = 0;
    intptr_t icon = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const RuntimeDirForRun runtime_dir;
    bool open_first = false, help = false;
    std::string library, page;
    unsigned long adapter = 0;
    // Options and the library may come in any order; the first non-option is the library and a
    // second one is refused.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--open") {
            open_first = true;
        } else if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--page" || a == "--adapter") {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                return fail(a + " needs a value");
            }
            std::string v = argv[++i];
            if (a == "--page") {
                page = v;
                continue;
            }
            char* end = nullptr;
            adapter = std::strtoul(v.c_str(), &end, 10);
            // Only a whole decimal from 1 to 255 passes: "" fails on emptiness, "3x" on the
            // leftover character, "0" on the zero.
            if (v.empty() || *end != 0 || adapter == 0 || adapter > 255) {
                std::fputs(kUsage, stderr);
                return fail("bad adapter number " + v);
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fputs(kUsage, stderr);
            return fail("unknown option " + a);
        } else if (library.empty()) {
            library = a;
        } else {
            std::fputs(kUsage, stderr);
            return fail("one library only");
        }
    }
    // --help wins over every other check, so a missing library is not an error here and the exit
    // is 0.
    if (help) {
        std::fputs(kUsage, stdout);
        PrintPageNames(library);
        return 0;
    }
    if (library.empty()) {
        std::fputs(kUsage, stderr);
        return fail("no library given");
    }
    // Checked after parsing, since --page may come after --adapter.
    if (adapter != 0 && page.empty()) {
        std::fputs(kUsage, stderr);
        return fail("--adapter goes with --page");
    }
#ifdef VORNET_SYSTEM_LIBRARIES
    // The libraries the applet loads by name are found where the system keeps them.
    setenv("VORNET_LIBRARY_PATH", VORNET_SYSTEM_LIBRARIES, 0);
#endif
    void* lib = dlopen(library.find('/') == std::string::npos ? ("./" + library).c_str() : library.c_str(), RTLD_NOW);
    if (lib == nullptr) return fail("cannot load " + library + ": " + dlerror());
    auto entry = reinterpret_cast<APPLET_PROC>(dlsym(lib, "CPlApplet"));
    if (entry == nullptr) {
        dlclose(lib);
        return fail(library + " exports no CPlApplet: it is not a control-panel library");
    }
    HWND window = nullptr;  // no Control Panel window of our own
    // A zero from CPL_INIT means the library refused; nothing else is sent to it, not even
    // CPL_EXIT.
    if (entry(window, CPL_INIT, 0, 0) == 0) {
        dlclose(lib);
        return fail(library + " refused to initialise");
    }
    // Page mode sends only CPL_INIT, the page and CPL_EXIT: no count, inquire or stop.
    if (!page.empty()) {
        auto open_page = reinterpret_cast<OpenPageProc>(dlsym(lib, "OpenEngineeringPage"));
        LONG r = open_page != nullptr ? open_page(window, page.c_str(), static_cast<UINT>(adapter)) : 1;
        // CPL_EXIT goes out whatever the page returned, before any error is reported.
        entry(window, CPL_EXIT, 0, 0);
        if (open_page == nullptr) {
            dlclose(lib);
            return fail(library + " has no engineering pages");
        }
        // An unknown page lists the names the library has, on stdout, before failing.
        if (r == 1) {
            PrintPageNames(library);
            dlclose(lib);
            return fail("no page " + page);
        }
        if (r == 2) {
            dlclose(lib);
            return fail(NoAdapterServed(adapter));
        }
        std::printf("page %s closed\n", page.c_str());
        dlclose(lib);
        return 0;
    }
    // A count below 0 or above 64 is taken as no applets, which ends the run with status 1.
    LONG count = entry(window, CPL_GETCOUNT, 0, 0);
    if (count < 0 || count > 64) count = 0;
    std::vector<Applet> applets;
    for (LONG i = 0; i < count; i++) {
        Applet a;
        // Both inquiries go to each applet in turn, old before new, as the message-order test
        // expects; the new answer is used when its dwSize is nonzero, otherwise the old resource
        // IDs are shown as numbers.
        CPLINFO old{};
        entry(window, CPL_INQUIRE, i, reinterpret_cast<LPARAM>(&old));
        NEWCPLINFOA info{};
        entry(window, CPL_NEWINQUIRE, i, reinterpret_cast<LPARAM>(&info));
        if (info.dwSize != 0) {
            // strnlen is bounded by the array, so a name that fills szName without a terminator is
            // still read within it.
            a.name.assign(info.szName, strnlen(info.szName, sizeof info.szName));
            a.info.assign(info.szInfo, strnlen(info.szInfo, sizeof info.szInfo));
            a.data = info.lData;
            a.icon = reinterpret_cast<intptr_t>(info.hIcon);
        } else {
            a.name = "name resource " + std::to_string(old.idName);
            a.info = "information resource " + std::to_string(old.idInfo);
            a.data = old.lData;
            a.icon = old.idIcon;
        }
        std::printf("applet %ld: %s - %s (icon %ld)\n", static_cast<long>(i), a.name.c_str(), a.info.c_str(),
                    static_cast<long>(a.icon));
        applets.push_back(a);
    }
    std::fflush(stdout);
    // The no-adapter warning goes to stderr at most once a run, on the first open, and the applet
    // opens regardless.
    bool told = false;
    auto open = [&](size_t i) {
        // The applet says only that it found no adapter: where it looked is said here.
        if (!told && !AdapterServed(0)) std::fprintf(stderr, "vornet-control: warning: %s\n", NoAdapterServed(0).c_str());
        told = true;
        std::printf("opening applet %zu: %s\n", i, applets[i].name.c_str());
        std::fflush(stdout);
        // Select then double-click, each with the applet's own data.
        entry(window, CPL_SELECT, static_cast<LPARAM>(i), applets[i].data);
        entry(window, CPL_DBLCLK, static_cast<LPARAM>(i), applets[i].data);
        std::printf("applet %zu closed\n", i);
        std::fflush(stdout);
    };
    int status = 0;
    if (applets.empty()) {
        std::fprintf(stderr, "vornet-control: %s has no applet\n", library.c_str());
        status = 1;
    } else if (open_first) {
        open(0);
    } else {
        std::string line;
        // The comma expression prints and flushes the prompt before each read; the loop ends on q
        // or at end of input.
        while (std::printf("open which applet (0-%zu, q to end)? ", applets.size() - 1), std::fflush(stdout),
               std::getline(std::cin, line)) {
            if (line == "q") break;
            char* end = nullptr;
            unsigned long n = std::strtoul(line.c_str(), &end, 10);
            // With two applets, "7" prints "no applet 7" and prompts again; so does an empty line
            // or "1x".
            if (line.empty() || *end != 0 || n >= applets.size()) {
                std::printf("no applet %s\n", line.c_str());
                continue;
            }
            open(n);
        }
    }
    // Every applet gets CPL_STOP in index order, opened or not, then CPL_EXIT before the library
    // is unloaded; with no applets only CPL_EXIT goes out.
    for (size_t i = 0; i < applets.size(); i++) entry(window, CPL_STOP, static_cast<LPARAM>(i), applets[i].data);
    entry(window, CPL_EXIT, 0, 0);
    dlclose(lib);
    return status;
}
