// The registry API over the run's hive. Every call reads the hive afresh (and every
// write goes back to it at once), so processes see each other's values; a text this
// process has parsed before is not parsed again.
//
// Locks: parsed_lock guards the one kept parsed hive (its root, text and registry), which
// a call reads or takes out for a change and puts back; keys_lock guards the set of open
// key handles. Neither is held while the hive file is read or written: the root's
// registry.lock (HiveLock, platform/registry/hive_file.h) orders that, across processes.
// Freeing: a kept hive is shared; a reader's copy stays valid after another call replaces
// it. A key handle goes at RegCloseKey, which takes it out of the set under keys_lock;
// a handle not in the set is refused, never dereferenced.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/registry/hive_file.h"
#include "platform/win32/hive.h"
#include "platform/win32/objects.h"

namespace fs = std::filesystem;

namespace plat::win32 {

namespace {

using reg::HiveLock;

bool read_text(const fs::path& root, std::string* text, std::string* error)
{
    return reg::read_hive_text(root, text, error);
}

bool parse(const fs::path& root, const std::string& text, reg::Registry& into, std::string* error)
{
    // On a failed load the message names the hive file. An empty text is reported as no hive at
    // all rather than by line number; any other failure becomes path:line: message from the
    // loader. A null error skips the message, but the call still returns false.
    auto r = into.load_reg(text);
    if (!r.ok && error)
        *error = text.empty() ? hive_file(root).string() + ": no hive there (missing or empty)"
                              : hive_file(root).string() + ":" + std::to_string(r.line) + ": " + r.message;
    return r.ok;
}

// The last hive this process parsed or wrote, with its text: a call that finds the same
// text in the file takes it instead of parsing again.
struct ParsedHive {
    fs::path root;
    std::string text;
    std::shared_ptr<const reg::Registry> registry;
};
std::mutex parsed_lock;
ParsedHive& parsed()
{
    // Allocated once and never destroyed, so a registry call made while static objects are torn
    // down at exit still finds it. It is only reached under parsed_lock.
    static auto* p = new ParsedHive;
    return *p;
}

std::shared_ptr<const reg::Registry> cached(const fs::path& root, const std::string& text)
{
    std::lock_guard<std::mutex> g(parsed_lock);
    // A hit needs the same root and byte-for-byte the same text, so any write that changes the
    // file's text forces a fresh parse. The shared pointer handed out keeps that registry alive
    // even after keep replaces it.
    return parsed().registry && parsed().root == root && parsed().text == text ? parsed().registry : nullptr;
}

// Takes the kept hive out for a change when it holds `text` and no reader holds it.
std::shared_ptr<reg::Registry> take(const fs::path& root, const std::string& text)
{
    std::lock_guard<std::mutex> g(parsed_lock);
    ParsedHive& p = parsed();
    // A use_count of 1 means only the kept pointer holds this registry. A reader still holding one
    // from read_hive raises the count, and then the caller parses its own copy instead, so no
    // reader sees the registry change under it.
    if (!p.registry || p.root != root || p.text != text || p.registry.use_count() != 1) return nullptr;
    auto r = std::const_pointer_cast<reg::Registry>(std::move(p.registry));
    // The slot is emptied while the registry is out. If the change makes no edit or the write
    // fails, nothing is put back, and the next call parses the file again.
    p = ParsedHive{};
    return r;
}

void keep(const fs::path& root, std::string text, std::shared_ptr<const reg::Registry> registry)
{
    std::lock_guard<std::mutex> g(parsed_lock);
    // Replaces whatever was kept, for any root. Readers holding the old registry keep it until
    // they drop their pointers.
    parsed() = ParsedHive{root, std::move(text), std::move(registry)};
}

}  // namespace

fs::path hive_file(const fs::path& root) { return reg::hive_path(root); }

std::shared_ptr<const reg::Registry> read_hive(const fs::path& root, std::string* error)
{
    // The hive lock is taken with false here and with true only in update_hive, the one path that
    // writes. When it cannot be had, its reason becomes the error and nothing is read.
    HiveLock lock(root, false);
    if (!lock.held()) {
        if (error) *error = lock.why();
        return nullptr;
    }
    std::string text;
    if (!read_text(root, &text, error)) return nullptr;
    // Same text as last parsed: the kept registry is shared instead of parsed again.
    if (auto r = cached(root, text)) return r;
    auto r = std::make_shared<reg::Registry>();
    if (!parse(root, text, *r, error)) return nullptr;
    // The freshly parsed registry becomes the kept one, so the next call that finds this text,
    // here or in update_hive, skips the parse.
    keep(root, std::move(text), r);
    return r;
}

bool read_hive(const fs::path& root, reg::Registry& into, std::string* error)
{
    // Parses straight into the caller's registry, neither using nor updating the kept hive, so the
    // caller may change into freely afterwards.
    HiveLock lock(root, false);
    if (!lock.held()) {
        if (error) *error = lock.why();
        return false;
    }
    std::string text;
    return read_text(root, &text, error) && parse(root, text, into, error);
}

bool update_hive(const fs::path& root, const std::function<bool(reg::Registry&)>& change, std::string* error)
{
    // Held from the read through the write, so the change is made to the very text that is then
    // replaced.
    HiveLock lock(root, true);
    if (!lock.held()) {
        if (error) *error = lock.why();
        return false;
    }
    std::string text;
    if (!read_text(root, &text, error)) return false;
    // The kept registry is changed in place only when take hands it over; otherwise a private copy
    // is parsed from the same text.
    auto r = take(root, text);
    if (!r) {
        r = std::make_shared<reg::Registry>();
        if (!parse(root, text, *r, error)) return false;
    }
    // A change returning false means there is nothing to write. The call still succeeds, the file
    // is left as read, and the taken registry is dropped.
    if (!change(*r)) return true;
    // The written text is kept with the registry, so a later read of an unchanged file matches it
    // and skips the parse.
    text = r->save_hive();
    if (!reg::write_hive_text(root, text, error)) return false;
    keep(root, std::move(text), std::move(r));
    return true;
}

// Maps a numbered control set onto the CurrentControlSet alias when Select\Current names it. With
// Current = 1, HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services becomes
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services, while ControlSet002 stays as it is.
// Exactly three digits must follow the prefix.
std::string canonical_key(const reg::Registry& r, const std::string& path)
{
    static const std::string kPrefix = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet";
    if (path.size() < kPrefix.size() + 3 || !same_text(path.substr(0, kPrefix.size()), kPrefix)) return path;
    std::string digits = path.substr(kPrefix.size(), 3);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return path;
    std::string rest = path.substr(kPrefix.size() + 3);
    // The three digits must end the path or be followed by a backslash, so ControlSet0012 keeps
    // its own name.
    if (!rest.empty() && rest[0] != '\\') return path;
    auto current = r.get_dword("HKEY_LOCAL_MACHINE\\SYSTEM\\Select", "Current");
    // A missing Current value, or one naming another set, leaves the path unchanged. The digits
    // are read as decimal, so 001 matches Current = 1.
    if (!current || *current != static_cast<uint32_t>(std::stoul(digits))) return path;
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet" + rest;
}

namespace {

// What a handle points at: the handle value is the address of a Key.
struct Key {
    std::string path;  // with its root's name, as opened (before the alias)
    bool writable;
};

std::mutex keys_lock;
std::set<Key*>& keys()
{
    // Never destroyed, like the kept hive; read and changed only under keys_lock.
    static auto* k = new std::set<Key*>;
    return *k;
}

const char* root_name(HKEY k)
{
    // The predefined roots are fixed handle values, not Keys. Any handle that is none of these
    // four is taken for a Key address.
    if (k == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    if (k == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (k == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    if (k == HKEY_USERS) return "HKEY_USERS";
    return nullptr;
}

// The key a handle stands for: its path and whether values may be set through it.
bool key_of(HKEY k, std::string* path, bool* writable)
{
    // Predefined roots need no table entry and always allow setting values.
    if (const char* r = root_name(k)) {
        *path = r;
        *writable = true;
        return true;
    }
    std::lock_guard<std::mutex> l(keys_lock);
    // The pointer is dereferenced only after the set confirms it, and under keys_lock, so
    // RegCloseKey cannot delete it in between.
    auto* key = reinterpret_cast<Key*>(k);
    if (keys().count(key) == 0) return false;
    *path = key->path;
    *writable = key->writable;
    return true;
}

std::string join(const std::string& base, LPCSTR sub)
{
    std::string s = sub != nullptr ? sub : "";
    while (!s.empty() && s.front() == '\\') s.erase(s.begin());
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return s.empty() ? base : base + "\\" + s;
}

HKEY new_key(const std::string& path, REGSAM sam)
{
    // Only the KEY_SET_VALUE bit of the requested access decides writability. KEY_ALL_ACCESS
    // includes it, so RegOpenKeyA handles are writable. The Key belongs to the set until
    // RegCloseKey deletes it.
    auto* k = new Key{path, (sam & KEY_SET_VALUE) != 0};
    std::lock_guard<std::mutex> l(keys_lock);
    keys().insert(k);
    return reinterpret_cast<HKEY>(k);
}

// Lays a value out as the Win32 calls return it. A DWORD becomes its 4 bytes in host order, and a
// string carries its terminating zero. A multi-string is each string with its zero plus one more:
// a and bc give a\0bc\0\0, 6 bytes, and an empty list gives one zero byte.
std::vector<uint8_t> bytes_of(const reg::Value& v, DWORD* type)
{
    std::vector<uint8_t> b;
    switch (v.type) {
    case reg::Type::Dword:
        *type = REG_DWORD;
        b.resize(4);
        std::memcpy(b.data(), &v.dword, 4);
        break;
    case reg::Type::Sz:
        *type = REG_SZ;
        b.assign(v.sz.begin(), v.sz.end());
        b.push_back(0);
        break;
    case reg::Type::MultiSz:
        *type = REG_MULTI_SZ;
        for (auto& s : v.multi) {
            b.insert(b.end(), s.begin(), s.end());
            b.push_back(0);
        }
        b.push_back(0);
        break;
    case reg::Type::Binary:
        *type = REG_BINARY;
        b = v.binary;
        break;
    }
    return b;
}

// The inverse of bytes_of. A DWORD must be exactly 4 bytes. A string ends at its first zero or at
// size, whichever comes first, and size 0 gives the empty string without reading data.
std::optional<reg::Value> value_of(DWORD type, const BYTE* data, DWORD size)
{
    const char* text = reinterpret_cast<const char*>(data);
    switch (type) {
    case REG_DWORD: {
        if (size != 4 || data == nullptr) return std::nullopt;
        uint32_t d;
        std::memcpy(&d, data, 4);
        return reg::Value::Dword(d);
    }
    case REG_SZ: return reg::Value::Sz(size == 0 ? "" : std::string(text, strnlen(text, size)));
    case REG_MULTI_SZ: {
        std::vector<std::string> all;
        // Stops at the first empty string, so a\0bc\0\0 (size 6) yields a and bc. A last string
        // without its zero still counts, since strnlen stops at size.
        for (DWORD at = 0; at < size;) {
            size_t n = strnlen(text + at, size - at);
            if (n == 0) break;
            all.emplace_back(text + at, n);
            at += static_cast<DWORD>(n) + 1;
        }
        return reg::Value::MultiSz(std::move(all));
    }
    // With size 0 this builds an empty vector even when data is null.
    case REG_BINARY: return reg::Value::Binary(std::vector<uint8_t>(data, data + size));
    default: return std::nullopt;  // the hive holds these four kinds
    }
}

// A hive that cannot be read fails every registry call with a bare error code: what is
// wrong (a malformed hive's file and line) goes to standard error, once while it stays so.
void report_unreadable(const std::string& why)
{
    static std::mutex lock;
    static std::string last;
    std::lock_guard<std::mutex> g(lock);
    // An empty reason is never printed. A different reason in between lets an earlier one print
    // again.
    if (why.empty() || why == last) return;
    last = why;
    std::fprintf(stderr, "registry: %s\n", why.c_str());
}

// update_hive for one call, with what is wrong reported.
bool update_reported(const fs::path& root, const std::function<bool(reg::Registry&)>& change)
{
    std::string why;
    // The reason is reported only when update_hive itself fails. A change that chooses not to
    // write still returns true here.
    if (update_hive(root, change, &why)) return true;
    report_unreadable(why);
    return false;
}

// Reads the hive for one call; an error code when it cannot.
LONG read_current(std::shared_ptr<const reg::Registry>& r)
{
    // Without a run root there is no hive: the call fails without a message.
    auto root_dir = root();
    if (!root_dir) return ERROR_CANTREAD;
    std::string why;
    // r keeps this snapshot alive for the whole API call, even if another thread keeps a newer
    // hive meanwhile.
    r = read_hive(*root_dir, &why);
    if (!r) report_unreadable(why);
    return r ? ERROR_SUCCESS : ERROR_CANTREAD;
}

LONG open_key(HKEY Key, LPCSTR SubKey, REGSAM Desired, PHKEY Result)
{
    if (Result == nullptr) return ERROR_INVALID_PARAMETER;
    std::string base;
    bool writable;
    if (!key_of(Key, &base, &writable)) return ERROR_INVALID_HANDLE;
    std::string path = join(base, SubKey);
    std::shared_ptr<const reg::Registry> hive;
    if (LONG e = read_current(hive)) return e;
    const reg::Registry& r = *hive;
    // Opening a predefined root with no sub key succeeds without looking at the hive. Every other
    // path must exist after the ControlSet alias is applied.
    bool predefined = root_name(Key) != nullptr && path == base;
    if (!predefined && !r.key_exists(canonical_key(r, path))) return ERROR_FILE_NOT_FOUND;
    *Result = new_key(path, Desired);
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace plat::win32

using namespace plat::win32;

LONG RegOpenKeyExA(HKEY Key, LPCSTR SubKey, DWORD, REGSAM Desired, PHKEY Result)
{
    // The options word is ignored.
    return open_key(Key, SubKey, Desired, Result);
}

LONG RegOpenKeyA(HKEY Key, LPCSTR SubKey, PHKEY Result) { return open_key(Key, SubKey, KEY_ALL_ACCESS, Result); }

LONG RegCreateKeyExA(HKEY Key, LPCSTR SubKey, DWORD, LPSTR, DWORD, REGSAM Desired, LPSECURITY_ATTRIBUTES,
                     PHKEY Result, LPDWORD Disposition)
{
    if (Result == nullptr) return ERROR_INVALID_PARAMETER;
    std::string base;
    bool writable;
    if (!key_of(Key, &base, &writable)) return ERROR_INVALID_HANDLE;
    auto root_dir = root();
    // Checked before the hive is touched; without a run root nothing is created and no handle is
    // made.
    if (!root_dir) return ERROR_CANTWRITE;
    std::string path = join(base, SubKey);
    bool created = false;
    if (!update_reported(*root_dir,
                         [&](plat::reg::Registry& r) {
                             std::string c = canonical_key(r, path);
                             // An existing key makes the change a no-op: nothing is written,
                             // created stays false, and the disposition reports
                             // REG_OPENED_EXISTING_KEY.
                             if (r.key_exists(c)) return false;
                             r.create_key(c);
                             created = true;
                             return true;
                         }))
        return ERROR_CANTWRITE;
    // created is set only inside the change, after the key was found missing in the hive as read
    // under the hive lock.
    if (Disposition != nullptr) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *Result = new_key(path, Desired);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY Key)
{
    // Predefined roots were never allocated, so closing one succeeds and does nothing.
    if (root_name(Key) != nullptr) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> l(keys_lock);
    auto* k = reinterpret_cast<plat::win32::Key*>(Key);
    // Erasing first makes a second close of the same handle fail with ERROR_INVALID_HANDLE instead
    // of deleting twice. The delete stays under keys_lock, so key_of never reads a Key being
    // freed.
    if (keys().erase(k) == 0) return ERROR_INVALID_HANDLE;
    delete k;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY Key, LPCSTR ValueName, LPDWORD, LPDWORD Type, LPBYTE Data, LPDWORD DataSize)
{
    std::string path;
    bool writable;
    if (!key_of(Key, &path, &writable)) return ERROR_INVALID_HANDLE;
    // Data without DataSize leaves no room size to check against.
    if (Data != nullptr && DataSize == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const plat::reg::Registry> hive;
    if (LONG e = read_current(hive)) return e;
    const plat::reg::Registry& r = *hive;
    // A null value name reads the key's unnamed value.
    auto v = r.get_value(canonical_key(r, path), ValueName != nullptr ? ValueName : "");
    if (!v) return ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    std::vector<uint8_t> bytes = bytes_of(*v, &type);
    if (Type != nullptr) *Type = type;
    if (DataSize == nullptr) return ERROR_SUCCESS;
    // *DataSize is set to the needed size before the room check, so a caller passing null Data, or
    // too little room, learns it. A REG_SZ value abc needs 4 bytes: room 3 returns ERROR_MORE_DATA
    // with *DataSize = 4 and Data untouched.
    DWORD room = *DataSize;
    *DataSize = static_cast<DWORD>(bytes.size());
    if (Data == nullptr) return ERROR_SUCCESS;
    if (room < bytes.size()) return ERROR_MORE_DATA;
    if (!bytes.empty()) std::memcpy(Data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

namespace {
std::atomic<unsigned> value_writes_to_failure{0};
}

// Arms a one-shot failure. With n = 2, the first RegSetValueExA that passes its checks takes the
// counter to 1 and goes through. The second takes it to 0 and returns ERROR_CANTWRITE without
// touching the hive, and later writes succeed; n = 0 disarms it.
void plat::win32::fail_value_write(unsigned n) { value_writes_to_failure = n; }

LONG RegSetValueExA(HKEY Key, LPCSTR ValueName, DWORD, DWORD Type, const BYTE* Data, DWORD DataSize)
{
    std::string path;
    bool writable;
    if (!key_of(Key, &path, &writable)) return ERROR_INVALID_HANDLE;
    if (!writable) return ERROR_ACCESS_DENIED;
    if (Data == nullptr && DataSize > 0) return ERROR_INVALID_PARAMETER;
    auto v = value_of(Type, Data, DataSize);
    if (!v) return ERROR_INVALID_PARAMETER;
    // compare_exchange_weak reloads left when another thread changed the counter or it failed
    // spuriously. Each write therefore takes one step, and only one write sees 1.
    for (unsigned left = value_writes_to_failure.load(); left != 0;)
        if (value_writes_to_failure.compare_exchange_weak(left, left - 1)) {
            if (left == 1) return ERROR_CANTWRITE;
            break;
        }
    auto root_dir = root();
    if (!root_dir) return ERROR_CANTWRITE;
    LONG result = ERROR_SUCCESS;
    if (!update_reported(*root_dir,
                         [&](plat::reg::Registry& r) {
                             std::string c = canonical_key(r, path);
                             if (!r.key_exists(c)) {
                                 result = ERROR_FILE_NOT_FOUND;  // the key went away meanwhile
                                 return false;
                             }
                             r.set_value(c, ValueName != nullptr ? ValueName : "", *v);
                             return true;
                         }))
        return ERROR_CANTWRITE;
    return result;
}

LONG RegDeleteValueA(HKEY Key, LPCSTR ValueName)
{
    std::string path;
    bool writable;
    if (!key_of(Key, &path, &writable)) return ERROR_INVALID_HANDLE;
    if (!writable) return ERROR_ACCESS_DENIED;
    auto root_dir = root();
    if (!root_dir) return ERROR_CANTWRITE;
    LONG result = ERROR_SUCCESS;
    if (!update_reported(*root_dir,
                         [&](plat::reg::Registry& r) {
                             // A value that is not there ends the change with nothing written, and
                             // the call returns ERROR_FILE_NOT_FOUND.
                             if (!r.delete_value(canonical_key(r, path), ValueName != nullptr ? ValueName : "")) {
                                 result = ERROR_FILE_NOT_FOUND;
                                 return false;
                             }
                             return true;
                         }))
        return ERROR_CANTWRITE;
    return result;
}

LONG RegEnumValueA(HKEY Key, DWORD Index, LPSTR ValueName, LPDWORD ValueNameSize, LPDWORD, LPDWORD Type, LPBYTE Data,
                   LPDWORD DataSize)
{
    std::string path;
    bool writable;
    if (!key_of(Key, &path, &writable)) return ERROR_INVALID_HANDLE;
    // The name buffer and its size are required here, unlike in RegQueryValueExA.
    if (ValueName == nullptr || ValueNameSize == nullptr || (Data != nullptr && DataSize == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const plat::reg::Registry> hive;
    if (LONG e = read_current(hive)) return e;
    const plat::reg::Registry& r = *hive;
    std::string c = canonical_key(r, path);
    if (!r.key_exists(c)) return ERROR_FILE_NOT_FOUND;
    auto names = r.value_names(c);
    // Indices follow value_names of the hive as read by this call. Since every call rereads the
    // hive, a value added or deleted between calls can shift them.
    if (Index >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& name = names[Index];
    // *ValueNameSize counts room including the terminating zero and comes back as the length
    // without it: name abc needs 4 and returns 3. Too little room returns ERROR_MORE_DATA and
    // leaves the size as it was.
    if (*ValueNameSize <= name.size()) return ERROR_MORE_DATA;
    std::memcpy(ValueName, name.c_str(), name.size() + 1);
    *ValueNameSize = static_cast<DWORD>(name.size());
    DWORD type = REG_NONE;
    std::vector<uint8_t> bytes = bytes_of(*r.get_value(c, name), &type);
    if (Type != nullptr) *Type = type;
    if (DataSize == nullptr) return ERROR_SUCCESS;
    DWORD room = *DataSize;
    *DataSize = static_cast<DWORD>(bytes.size());
    if (Data == nullptr) return ERROR_SUCCESS;
    if (room < bytes.size()) return ERROR_MORE_DATA;
    if (!bytes.empty()) std::memcpy(Data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}
