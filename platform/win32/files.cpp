// Files and directory search under the run's root, the system directory, processes
// through the launcher, shared libraries, and the machine's restart.
//
// Threads and locks: every call runs on its caller's thread and keeps no state of its
// own. A process started through the launcher gets a detached waiter thread, which
// records its exit code under the handle table's lock (objects.h) and wakes the waits.
// Freeing: a process's task is shared by its two handles and its waiter, so closing the
// handles before the process ends leaves the waiter a live task; it goes with the last.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/win32/objects.h"
#include "platform/win32/wire.h"

// environ is handed to posix_spawnp, so the launcher starts with this process's whole environment,
// including VORNET_ROOT and VORNET_LIBRARY_PATH.
extern char** environ;

namespace fs = std::filesystem;

namespace plat::win32 {

// Any errno not listed here, for example ENOSPC, becomes ERROR_GEN_FAILURE; EISDIR and EROFS are
// reported as access denied rather than as their own errors.
DWORD win32_error_of_errno(int e)
{
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
    }
}

// The root comes only from VORNET_ROOT; when it is unset or empty, host_path and open_device find
// nothing, so every path through them fails.
std::optional<fs::path> root()
{
    const char* r = std::getenv("VORNET_ROOT");
    if (r == nullptr || *r == 0) return std::nullopt;
    return fs::path(r);
}

// Compares byte by byte with std::tolower, so "COM1" equals "com1". Strings of different length
// are never equal, and the size test comes first so std::equal never reads past the end of b.
bool same_text(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The exact name is tried first with one existence check; only if that misses is dir scanned for a
// case-insensitive match, returning the first one the iterator yields. A missing or unreadable dir
// sets ec, which ends the scan with nullopt.
std::optional<fs::path> find_in(const fs::path& dir, const std::string& name)
{
    std::error_code ec;
    if (fs::exists(dir / name, ec)) return dir / name;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (same_text(it->path().filename().string(), name)) return it->path();
    return std::nullopt;
}

// The drive letter, C when none is given, becomes a folder under the root, so "d:\Dir\x.txt"
// starts at <root>/D. The remaining text is split into parts and resolved below; the result is
// returned whether or not it exists.
std::optional<fs::path> host_path(const std::string& w)
{
    auto r = root();
    if (!r) return std::nullopt;
    std::string rest = w;
    char drive = 'C';
    // Only a letter followed by ':' counts as a drive; "C:" alone leaves rest empty and yields the
    // drive folder itself.
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
        drive = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
        rest = rest.substr(2);
    }
    fs::path p = *r / std::string(1, drive);
    std::vector<std::string> parts;
    size_t at = 0;
    // The loop splits on both kinds of separator. Using "<=" lets the text after the last
    // separator be taken as a part, and at = next + 1 then passes the end and stops the loop.
    // Empty parts from doubled separators and "." parts are dropped.
    while (at <= rest.size()) {
        size_t next = rest.find_first_of("\\/", at);
        if (next == std::string::npos) next = rest.size();
        std::string part = rest.substr(at, next - at);
        // ".." drops the previous part but never climbs above the drive folder: "C:\..\..\x"
        // resolves to <root>/C/x.
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = next + 1;
    }
    // Each part that exists is replaced by the directory entry's own spelling. Once a part is
    // missing, it and all later parts are appended as written, since there is no folder to search
    // in. Example: "C:\Windows\New\a.txt" with only "windows" present gives
    // <root>/C/windows/New/a.txt.
    bool exists = true;
    for (auto& part : parts) {
        if (exists) {
            auto found = find_in(p, part);
            if (found) {
                p = *found;
                continue;
            }
            exists = false;
        }
        p /= part;
    }
    return p;
}

}  // namespace plat::win32

using namespace plat::win32;

// Share mode, security, flags and template are ignored. Serial ports are tried first, then "\\.\"
// device names, then files under the root.
HANDLE CreateFileA(LPCSTR FileName, DWORD DesiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD CreationDisposition,
                   DWORD, HANDLE)
{
    if (FileName == nullptr) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::string name = FileName;
    bool device = name.rfind("\\\\.\\", 0) == 0;
    std::string bare = device ? name.substr(4) : name;
    // A name without any separator or colon can also be a port, so both "COM1" and "\\.\COM1" open
    // the port when comm_port_listed accepts it, while "C:\COM1" is always a file.
    if ((device || bare.find_first_of("\\/:") == std::string::npos) && comm_port_listed(bare)) return open_comm(bare);
    if (device) return open_device(bare);
    auto p = host_path(name);
    if (!p) return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    // GENERIC_WRITE together with GENERIC_READ opens read-write, and GENERIC_WRITE alone opens
    // write-only. Any other access, including zero, opens read-only.
    int flags = (DesiredAccess & GENERIC_WRITE) ? ((DesiredAccess & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
    // OPEN_EXISTING adds no flag, so a missing file makes open fail with ENOENT, reported as
    // ERROR_FILE_NOT_FOUND. An unknown disposition is refused before anything touches the disk.
    switch (CreationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    std::error_code ec;
    bool existed = fs::exists(*p, ec);
    // Directories are refused here because a read-only open of a directory would otherwise
    // succeed.
    if (fs::is_directory(*p, ec)) return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    // A new file's parent folder must already exist; this reports ERROR_PATH_NOT_FOUND, where
    // open's ENOENT would have been mapped to file not found.
    if (!existed && !fs::is_directory(p->parent_path(), ec)) return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    int fd = ::open(p->c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return fail(win32_error_of_errno(errno), INVALID_HANDLE_VALUE);
    HANDLE h = add(std::make_shared<File>(fd));
    bool always = CreationDisposition == CREATE_ALWAYS || CreationDisposition == OPEN_ALWAYS;
    // Success still sets a last error: ERROR_ALREADY_EXISTS when an "always" disposition found the
    // file already present, otherwise ERROR_SUCCESS. existed is sampled before the open.
    SetLastError(always && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Reads until ToRead bytes arrive or the file ends. A TRUE result with a short count means the end
// was reached, and zero means the position was already at the end. Serial-port handles are routed
// to comm_read first.
BOOL ReadFile(HANDLE File, LPVOID Buffer, DWORD ToRead, LPDWORD Read, LPOVERLAPPED Overlapped)
{
    if (auto port = lookup_as<Object>(File, Kind::Comm)) return comm_read(port, Buffer, ToRead, Read, Overlapped);
    auto f = lookup_as<plat::win32::File>(File, Kind::File);
    if (!f) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (Overlapped != nullptr || (Buffer == nullptr && ToRead > 0)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD done = 0;
    while (done < ToRead) {
        ssize_t n = ::read(f->fd, static_cast<char*>(Buffer) + done, ToRead - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(win32_error_of_errno(errno), FALSE);
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (Read != nullptr) *Read = done;
    return TRUE;
}

// Writes until every byte is out, retrying short writes. On an error, the bytes already written
// are still reported through Written before FALSE is returned.
BOOL WriteFile(HANDLE File, LPCVOID Buffer, DWORD ToWrite, LPDWORD Written, LPOVERLAPPED Overlapped)
{
    if (auto port = lookup_as<Object>(File, Kind::Comm)) return comm_write(port, Buffer, ToWrite, Written, Overlapped);
    auto f = lookup_as<plat::win32::File>(File, Kind::File);
    if (!f) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (Overlapped != nullptr || (Buffer == nullptr && ToWrite > 0)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD done = 0;
    while (done < ToWrite) {
        ssize_t n = ::write(f->fd, static_cast<const char*>(Buffer) + done, ToWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (Written != nullptr) *Written = done;
            return fail(win32_error_of_errno(errno), FALSE);
        }
        done += static_cast<DWORD>(n);
    }
    if (Written != nullptr) *Written = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE File, LONG DistanceToMove, LONG* DistanceToMoveHigh, DWORD MoveMethod)
{
    auto f = lookup_as<plat::win32::File>(File, Kind::File);
    if (!f) return fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    // With a high word, the two 32-bit halves form one signed 64-bit offset: high 1 with low 0
    // gives 4294967296, and high -1 with low -2 gives -2. Without a high word, the low value is
    // sign-extended on its own.
    int64_t distance = DistanceToMoveHigh != nullptr
                           ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*DistanceToMoveHigh)) << 32) |
                                                  static_cast<uint32_t>(DistanceToMove))
                           : DistanceToMove;
    int whence = MoveMethod == FILE_BEGIN ? SEEK_SET : MoveMethod == FILE_CURRENT ? SEEK_CUR : MoveMethod == FILE_END ? SEEK_END : -1;
    if (whence < 0) return fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    // The base is 0, the current position, or the file size. The target is checked before seeking,
    // so FILE_CURRENT at 10 with a distance of -20 fails with ERROR_NEGATIVE_SEEK.
    off_t base = whence == SEEK_SET ? 0 : ::lseek(f->fd, 0, whence);
    if (base < 0 || base + distance < 0) return fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
    off_t at = ::lseek(f->fd, base + distance, SEEK_SET);
    if (at < 0) return fail(win32_error_of_errno(errno), INVALID_SET_FILE_POINTER);
    if (DistanceToMoveHigh != nullptr) *DistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
    // The last error is cleared on success because a position whose low half equals
    // INVALID_SET_FILE_POINTER can only be told apart from a failure through GetLastError.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(at);
}

BOOL GetFileInformationByHandle(HANDLE File, LPBY_HANDLE_FILE_INFORMATION Information)
{
    auto f = lookup_as<plat::win32::File>(File, Kind::File);
    if (!f) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (Information == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    struct stat st{};
    if (::fstat(f->fd, &st) != 0) return fail(win32_error_of_errno(errno), FALSE);
    *Information = BY_HANDLE_FILE_INFORMATION{};
    // The file is read-only only when no one has a write bit; otherwise it gets the archive
    // attribute. The device number stands in for the volume serial and the inode for the file
    // index, so two handles to one file report the same pair. Times stay zero.
    Information->dwFileAttributes = (st.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_ARCHIVE;
    Information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    Information->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    Information->nFileSizeLow = static_cast<DWORD>(st.st_size);
    Information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    Information->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    Information->nFileIndexLow = static_cast<DWORD>(st.st_ino);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE File)
{
    auto f = lookup_as<plat::win32::File>(File, Kind::File);
    if (!f) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (::fsync(f->fd) != 0) return fail(win32_error_of_errno(errno), FALSE);
    return TRUE;
}

// A path that cannot be stat'ed does not count as read-only; its callers test existence first.
static bool read_only(const fs::path& p)
{
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

BOOL MoveFileExA(LPCSTR ExistingFileName, LPCSTR NewFileName, DWORD Flags)
{
    if (ExistingFileName == nullptr || NewFileName == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    auto from = host_path(ExistingFileName);
    auto to = host_path(NewFileName);
    if (!from || !to) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    std::error_code ec;
    if (!fs::exists(*from, ec)) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    // Only MOVEFILE_REPLACE_EXISTING is read from Flags. A target that is read-only or a directory
    // is refused even when replacing is allowed; rename then swaps the file in with one call.
    if (fs::exists(*to, ec)) {
        if ((Flags & MOVEFILE_REPLACE_EXISTING) == 0) return fail(ERROR_ALREADY_EXISTS, FALSE);
        if (read_only(*to) || fs::is_directory(*to, ec)) return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (::rename(from->c_str(), to->c_str()) != 0) return fail(win32_error_of_errno(errno), FALSE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR FileName)
{
    if (FileName == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    auto p = host_path(FileName);
    if (!p) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    std::error_code ec;
    if (!fs::exists(*p, ec)) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    // Read-only files and directories are refused before unlink, so unlink never sees a directory
    // here.
    if (read_only(*p) || fs::is_directory(*p, ec)) return fail(ERROR_ACCESS_DENIED, FALSE);
    if (::unlink(p->c_str()) != 0) return fail(win32_error_of_errno(errno), FALSE);
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR FileName)
{
    if (FileName == nullptr) return fail(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
    auto p = host_path(FileName);
    if (!p) return fail(ERROR_PATH_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    struct stat st{};
    if (::stat(p->c_str(), &st) != 0) return fail(win32_error_of_errno(errno), INVALID_FILE_ATTRIBUTES);
    // Only three attributes are reported: directory, otherwise archive, plus read-only when no
    // write bit is set.
    DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if ((st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
    return a;
}

BOOL SetFileAttributesA(LPCSTR FileName, DWORD Attributes)
{
    if (FileName == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    auto p = host_path(FileName);
    if (!p) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    struct stat st{};
    if (::stat(p->c_str(), &st) != 0) return fail(win32_error_of_errno(errno), FALSE);
    // Only FILE_ATTRIBUTE_READONLY has any effect. Setting it clears all three write bits, and
    // clearing it adds the owner's write bit only: 0644 becomes 0444, then 0644 again.
    mode_t mode = (Attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | 0200);
    if (::chmod(p->c_str(), mode) != 0) return fail(win32_error_of_errno(errno), FALSE);
    return TRUE;
}

// ---- directory search ----

static bool wildcard(const char* p, const char* s)
{
    // '*' matches any run, including an empty one, and shorter runs are tried first by recursion:
    // for "a*" against "ab", the empty run fails and "b" succeeds. '?' takes exactly one
    // character, and other characters compare case-insensitively. The '*' branch always returns,
    // so the loop's increments never follow it.
    for (; *p != 0; p++, s++) {
        if (*p == '*') {
            for (const char* t = s;; t++) {
                if (wildcard(p + 1, t)) return true;
                if (*t == 0) return false;
            }
        }
        if (*s == 0) return false;
        if (*p != '?' && std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*s)))
            return false;
    }
    return *s == 0;
}

static FILETIME filetime_of(const struct stat& st)
{
    // 100 ns intervals since 1601.
    uint64_t t = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ULL) * 10'000'000ULL +
                 static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
    return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

HANDLE FindFirstFileA(LPCSTR FileName, LPWIN32_FIND_DATAA FindData)
{
    if (FileName == nullptr || FindData == nullptr) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::string name = FileName;
    // The pattern is split at the last separator. "dir\*.txt" gives the folder "dir\"; "C:*.txt"
    // gives "C:"; a bare "*.txt" gives "", which host_path maps to the drive C folder.
    size_t cut = name.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? (name.size() >= 2 && name[1] == ':' ? name.substr(0, 2) : "")
                                                  : name.substr(0, cut + 1);
    std::string pattern = cut == std::string::npos ? name.substr(folder.size()) : name.substr(cut + 1);
    // "*.*" would demand a dot in every name, so it is widened to "*" and names without an
    // extension match too.
    if (pattern == "*.*") pattern = "*";
    auto dir = host_path(folder);
    std::error_code ec;
    if (!dir || !fs::is_directory(*dir, ec)) return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    // The whole listing is gathered, filtered and sorted now; later FindNextFileA calls only step
    // through this snapshot.
    auto find = std::make_shared<Find>();
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        // Names of MAX_PATH characters or more are skipped, so copying one into cFileName with its
        // terminator always fits.
        if (n.size() >= MAX_PATH || !wildcard(pattern.c_str(), n.c_str())) continue;
        struct stat st {};
        // Entries that cannot be stat'ed, such as a link whose target is gone, are left out.
        if (::stat(it->path().c_str(), &st) != 0) continue;
        WIN32_FIND_DATAA d{};
        d.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        if ((st.st_mode & S_IWUSR) == 0) d.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
        d.ftCreationTime = d.ftLastAccessTime = d.ftLastWriteTime = filetime_of(st);
        uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
        d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        d.nFileSizeLow = static_cast<DWORD>(size);
        std::memcpy(d.cFileName, n.c_str(), n.size() + 1);
        find->found.push_back(d);
    }
    if (find->found.empty()) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    // The case-insensitive sort makes the order independent of how the directory is iterated.
    std::sort(find->found.begin(), find->found.end(), [](const WIN32_FIND_DATAA& a, const WIN32_FIND_DATAA& b) {
        return strcasecmp(a.cFileName, b.cFileName) < 0;
    });
    *FindData = find->found[0];
    // next is the index of the entry FindNextFileA will hand out; entry 0 has already gone to the
    // caller.
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return add(std::move(find));
}

BOOL FindNextFileA(HANDLE Find, LPWIN32_FIND_DATAA FindData)
{
    auto f = lookup_as<plat::win32::Find>(Find, Kind::Find);
    if (!f) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (FindData == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    // After the last entry, every further call fails with ERROR_NO_MORE_FILES.
    if (f->next >= f->found.size()) return fail(ERROR_NO_MORE_FILES, FALSE);
    *FindData = f->found[f->next++];
    return TRUE;
}

BOOL FindClose(HANDLE Find)
{
    if (!lookup_as<plat::win32::Find>(Find, Kind::Find)) return fail(ERROR_INVALID_HANDLE, FALSE);
    return CloseHandle(Find);
}

BOOL CharToOemA(LPCSTR Source, LPSTR Destination)
{
    if (Source == nullptr || Destination == nullptr) return FALSE;
    // No translation is done: the text is copied unchanged, memmove allows overlapping buffers,
    // and an in-place call does nothing.
    if (Source != Destination) std::memmove(Destination, Source, std::strlen(Source) + 1);
    return TRUE;
}

UINT GetSystemDirectoryA(LPSTR Buffer, UINT Size)
{
    static const char kSystem[] = "C:\\WINNT\\system32";
    const UINT length = sizeof kSystem - 1;
    // The text is 17 characters. A null buffer or a Size of 17 or less returns 18, the size needed
    // with the terminator; on success, 17 is returned and the terminator is also copied.
    if (Buffer == nullptr || Size <= length) return length + 1;
    std::memcpy(Buffer, kSystem, length + 1);
    return length;
}

// ---- processes ----

// Words of a command line: blanks separate, double quotes group.
static std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::string w;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) words.push_back(w);
            w.clear();
            any = false;
        } else {
            w.push_back(c);
            any = true;
        }
    }
    if (any) words.push_back(w);
    return words;
}

// This pseudo-handle is never entered in the handle table; OpenProcessToken accepts only this
// value.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// The program is not run directly: the launcher gets argv[0] as itself, then the program, then its
// arguments. Security, inheritance, creation flags, environment, directory and startup info are
// all ignored.
BOOL CreateProcessA(LPCSTR ApplicationName, LPSTR CommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION ProcessInformation)
{
    const char* launcher = std::getenv("VORNET_LAUNCHER");
    if (launcher == nullptr || *launcher == 0) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    std::vector<std::string> words = words_of(CommandLine != nullptr ? CommandLine : "");
    // ApplicationName replaces the first word of the command line, or becomes the only word when
    // the line is empty.
    if (ApplicationName != nullptr) {
        if (words.empty()) words.push_back(ApplicationName);
        else words[0] = ApplicationName;
    }
    if (words.empty()) return fail(ERROR_INVALID_PARAMETER, FALSE);
    // Arguments that name files on a drive reach the launcher as host paths.
    for (size_t i = 1; i < words.size(); i++)
        if (words[i].size() >= 3 && std::isalpha(static_cast<unsigned char>(words[i][0])) && words[i][1] == ':')
            if (auto p = host_path(words[i])) words[i] = p->string();
    std::vector<char*> argv;
    std::string l = launcher;
    argv.push_back(l.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH when the launcher has no slash, and it returns the error number
    // instead of setting errno.
    int e = posix_spawnp(&pid, launcher, nullptr, nullptr, argv.data(), environ);
    if (e != 0) return fail(win32_error_of_errno(e), FALSE);
    // One Task serves as both the process and the thread, so the thread ID is the pid as well.
    auto p = std::make_shared<Task>(Kind::Process);
    p->id = static_cast<DWORD>(pid);
    std::thread([p, pid] {
        int status = 0;
        // The waiter reaps the child. A child that did not exit normally, for example one killed
        // by a signal, gets exit code 1. The table lock is held so waiters see exit_code and ended
        // change together.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(table().lock);
        p->exit_code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 1;
        p->ended = true;
        table().changed.notify_all();
    }).detach();
    HANDLE process = add(p);
    HANDLE thread = add(p);
    if (ProcessInformation != nullptr) {
        *ProcessInformation = {process, thread, p->id, p->id};
    } else {
        // Without ProcessInformation, both handles close at once while the child keeps running and
        // is still reaped by its waiter.
        CloseHandle(process);
        CloseHandle(thread);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ---- shared libraries ----

namespace plat::win32 {

// Where a library of that name is looked for, in order: a host path as it is; else
// lib<name>.so (lower case, without ".dll" or ".cpl") in each folder of
// VORNET_LIBRARY_PATH, then the bare file name for the dynamic loader.
std::vector<std::string> library_candidates(const std::string& name)
{
    std::vector<std::string> tries;
    if (name.find('/') != std::string::npos) {
        tries.push_back(name);
        return tries;
    }
    size_t cut = name.find_last_of("\\:");
    // Example: "C:\Windows\Foo.DLL" gives stem "foo" and file "libfoo.so". The "size > 4" test
    // keeps a name that is only ".dll" unstripped.
    std::string stem = cut == std::string::npos ? name : name.substr(cut + 1);
    for (auto& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* ext : {".dll", ".cpl"})
        if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ext) == 0) stem.resize(stem.size() - 4);
    std::string file = "lib" + stem + ".so";
    if (const char* dirs = std::getenv("VORNET_LIBRARY_PATH")) {
        std::string all = dirs;
        for (size_t at = 0; at <= all.size();) {
            size_t next = all.find(':', at);
            if (next == std::string::npos) next = all.size();
            // Empty entries are skipped, so "a::b" searches a and b only.
            if (next > at) tries.push_back(all.substr(at, next - at) + "/" + file);
            at = next + 1;
        }
    }
    tries.push_back(file);
    return tries;
}

}  // namespace plat::win32

HMODULE LoadLibraryA(LPCSTR FileName)
{
    if (FileName == nullptr) return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    std::vector<std::string> tries = library_candidates(FileName);
    for (auto& t : tries)
        if (void* h = ::dlopen(t.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            SetLastError(ERROR_SUCCESS);
            return h;
        }
    return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

FARPROC GetProcAddress(HMODULE Module, LPCSTR ProcName)
{
    if (Module == nullptr || ProcName == nullptr) return fail(ERROR_INVALID_HANDLE, static_cast<FARPROC>(nullptr));
    // A symbol whose value is null cannot be told apart from a missing one and is reported as
    // ERROR_PROC_NOT_FOUND.
    void* p = ::dlsym(Module, ProcName);
    if (p == nullptr) return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    return reinterpret_cast<FARPROC>(p);
}

BOOL FreeLibrary(HMODULE Module)
{
    if (Module == nullptr || ::dlclose(Module) != 0) return fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

// ---- the machine's restart ----

BOOL OpenProcessToken(HANDLE Process, DWORD, HANDLE* Token)
{
    // The token holds no state; AdjustTokenPrivileges only checks that a handle is of this kind.
    if (Process != GetCurrentProcess() || Token == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    *Token = add(std::make_shared<plat::win32::Token>());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR, LPCSTR Name, PLUID Luid)
{
    // Only the shutdown privilege is known, and its name is matched case-insensitively.
    if (Name == nullptr || Luid == nullptr || !same_text(Name, SE_SHUTDOWN_NAME))
        return fail(ERROR_NO_SUCH_PRIVILEGE, FALSE);
    *Luid = {19, 0};
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE Token, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES, LPDWORD)
{
    // No privilege is actually changed; any token handle succeeds.
    if (!lookup_as<plat::win32::Token>(Token, Kind::Token)) return fail(ERROR_INVALID_HANDLE, FALSE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ExitWindowsEx(UINT Flags, DWORD)
{
    // Only a reboot is accepted, with or without EWX_FORCE; EWX_SHUTDOWN, for example, fails with
    // ERROR_NOT_SUPPORTED.
    if ((Flags & ~EWX_FORCE) != EWX_REBOOT) return fail(ERROR_NOT_SUPPORTED, FALSE);
    auto r = root();
    if (!r) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    std::string path = (*r / vornet::wire::kMachineSocket).string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    // The 10-second receive limit keeps a silent simulator from blocking the caller; a timed-out
    // recv makes the exchange fail.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    vornet::wire::RequestHeader q{vornet::wire::kRequestMagic, vornet::wire::kRestart, Flags, 0, 0};
    vornet::wire::ReplyHeader reply{};
    // The request is sent to the machine socket under the root, with Flags carried as the code. A
    // failed connect, a short send, a short or bad reply, or a nonzero status all give
    // ERROR_NOT_READY, and the socket is closed in every case.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, &q, sizeof q, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof q) &&
              ::recv(fd, &reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof reply) &&
              reply.magic == vornet::wire::kReplyMagic && reply.status == 0;
    ::close(fd);
    if (!ok) return fail(ERROR_NOT_READY, FALSE);
    return TRUE;
}
