#include "platform/registry/hive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace plat::reg {

namespace {

constexpr const char* kTempPrefix = "registry.reg.";
constexpr const char* kTempSuffix = ".tmp";

// Temporary files of writers that died while they wrote. Only a writer holding the
// lock exclusively has one, so with it held every one found is stale.
void remove_stale_temporaries(const fs::path& root)
{
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;  // a writer leaves files only
        const std::string name = it->path().filename().string();
        if (name.size() > std::strlen(kTempPrefix) + std::strlen(kTempSuffix) && name.rfind(kTempPrefix, 0) == 0 &&
            name.compare(name.size() - std::strlen(kTempSuffix), std::string::npos, kTempSuffix) == 0) {
            std::error_code gone;
            fs::remove(it->path(), gone);
        }
    }
}

}  // namespace

fs::path hive_path(const fs::path& root) { return root / "registry.reg"; }

HiveLock::HiveLock(const fs::path& root, bool exclusive)
{
    const fs::path file = root / "registry.lock";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        why_ = "cannot lock the hive in " + root.string() + ": cannot open " + file.string() + ": " + std::strerror(errno);
        return;
    }
    int r;
    do r = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        why_ = "cannot lock the hive in " + root.string() + ": cannot lock " + file.string() + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

HiveLock::~HiveLock()
{
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

bool read_hive_text(const fs::path& root, std::string* text, std::string* error)
{
    // A directory opens as a stream and reads as nothing: named, not taken for no hive.
    if (std::error_code ec; fs::is_directory(hive_path(root), ec)) {
        if (error) *error = hive_path(root).string() + " is a directory, not a hive file";
        return false;
    }
    std::ifstream in(hive_path(root), std::ios::binary);
    if (!in) {
        std::error_code ec;
        text->clear();
        if (!fs::exists(hive_path(root), ec)) return true;
        if (error) *error = "cannot read " + hive_path(root).string();
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
        if (error) *error = "cannot read " + hive_path(root).string();
        return false;
    }
    *text = std::move(all).str();
    return true;
}

namespace {

HiveFlush& flush_hook()
{
    static HiveFlush hook;
    return hook;
}

int flush(int fd) { return flush_hook() ? flush_hook()(fd) : ::fsync(fd); }

bool write_all(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string reason(const std::string& what, const fs::path& path)
{
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// The rename itself lives in the directory. A file system that cannot flush a
// directory (EINVAL) keeps its names another way.
bool flush_directory(const fs::path& root, std::string* error)
{
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        if (error) *error = reason("cannot flush", root);
        return false;
    }
    const bool flushed = flush(dir) == 0 || errno == EINVAL;
    if (!flushed && error) *error = reason("cannot flush", root);
    ::close(dir);
    return flushed;
}

// The hive as it stands, file and name, on the disk: a write that matches it may be
// one whose own flush failed (here or in another process).
bool flush_hive(const fs::path& root, std::string* error)
{
    const fs::path path = hive_path(root);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = reason("cannot flush", path);
        return false;
    }
    const bool flushed = flush(fd) == 0 || errno == EINVAL;
    if (!flushed && error) *error = reason("cannot flush", path);
    ::close(fd);
    return flushed && flush_directory(root, error);
}

}  // namespace

void set_hive_flush(HiveFlush hook) { flush_hook() = std::move(hook); }

bool write_hive_text(const fs::path& root, const std::string& text, std::string* error)
{
    remove_stale_temporaries(root);
    const fs::path temp = root / (kTempPrefix + std::to_string(::getpid()) + kTempSuffix);
    std::error_code ec;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = reason("cannot write", temp);
        return false;
    }
    // On the disk before it is renamed: a rename that outlives a power loss must not
    // name a file whose text did not.
    std::string failed;
    if (!write_all(fd, text))
        failed = reason("cannot write", temp);
    else if (flush(fd) != 0)
        failed = reason("cannot flush", temp);
    if (::close(fd) != 0 && failed.empty()) failed = reason("cannot write", temp);
    if (!failed.empty()) {
        if (error) *error = failed;
        fs::remove(temp, ec);
        return false;
    }
    if (std::rename(temp.c_str(), hive_path(root).c_str()) != 0) {
        if (error) *error = reason("cannot replace", hive_path(root));
        fs::remove(temp, ec);
        return false;
    }
    return flush_directory(root, error);
}

bool replace_hive(const fs::path& root, const Registry& hive, std::string* error)
{
    HiveLock lock(root, true);
    if (!lock.held()) {
        if (error) *error = lock.why();
        return false;
    }
    // One that cannot be read or parsed is replaced all the same.
    std::string text;
    Registry now;
    if (read_hive_text(root, &text, nullptr) && !text.empty() && now.load_reg(text).ok &&
        now.save_reg() == hive.save_reg()) {
        remove_stale_temporaries(root);
        return flush_hive(root, error);
    }
    return write_hive_text(root, hive.save_hive(), error);
}

}  // namespace plat::reg
