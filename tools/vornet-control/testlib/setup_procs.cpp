// A setup library with procedures of the installation-script convention.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32/cpl.h"

static char Answer[100];

extern "C" BOOL ConfigPriCard(DWORD Count, LPSTR Arguments[], LPSTR* Result)
{
    std::snprintf(Answer, sizeof Answer, "OK,%u,%s", Count, Count > 0 ? Arguments[0] : "");
    *Result = Answer;
    return 1;
}

extern "C" BOOL GetBusNumber(DWORD Count, LPSTR Arguments[], LPSTR* Result)
{
    std::snprintf(Answer, sizeof Answer, "%s", Count > 2 ? Arguments[2] : "none");
    *Result = Answer;
    return 0;
}

// The runtime directory the host gave the library: "PATH private" when only its user may
// enter it, "PATH open" otherwise, "unset" when there is none.
extern "C" BOOL RuntimeDir(DWORD, LPSTR[], LPSTR* Result)
{
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (dir == nullptr)
        std::snprintf(Answer, sizeof Answer, "unset");
    else
        std::snprintf(Answer, sizeof Answer, "%s %s", dir,
                      stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 && st.st_uid == getuid()
                          ? "private"
                          : "open");
    *Result = Answer;
    return 1;
}

// Writes the runtime directory the host gave the library on a line of its own, then waits
// until a signal ends the host.
extern "C" BOOL WaitForSignal(DWORD, LPSTR[], LPSTR* Result)
{
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::printf("%s\n", dir != nullptr ? dir : "unset");
    std::fflush(stdout);
    for (;;) pause();
    *Result = Answer;
    return 1;
}
