/*
 * Keeps pollers in a map under ids that count up from 1, each a function with an optional
 * descriptor source. run() calls each once per round, and wait() blocks in poll(2) on the
 * descriptors answered at that moment, or just sleeps when there are none.
 */
#include "tools/harness/main_job/pollers.h"

#include <poll.h>

#include <thread>
#include <vector>

namespace rig {

int Pollers::add(Fn fn, int fd)
{
    // A negative fd stores an empty fd_of, so wait() never polls on it.
    return add(std::move(fn), fd < 0 ? std::function<int()>() : std::function<int()>([fd] { return fd; }));
}

int Pollers::add(Fn fn, std::function<int()> fd_of)
{
    int id = next_id_++;
    entries_[id] = {std::move(fn), std::move(fd_of)};
    return id;
}

void Pollers::remove(int id) { entries_.erase(id); }

void Pollers::run()
{
    // A poller may add or remove pollers: run a snapshot of the ids.
    std::vector<int> ids;
    for (const auto& [id, e] : entries_) ids.push_back(id);
    for (int id : ids) {
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        Fn fn = it->second.fn;  // the entry may go while it runs
        if (fn) fn();
    }
}

void Pollers::wait(std::chrono::microseconds most)
{
    std::vector<pollfd> fds;
    for (const auto& [id, e] : entries_) {
        int fd = e.fd_of ? e.fd_of() : -1;
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (most.count() <= 0) return;
    if (fds.empty()) {
        std::this_thread::sleep_for(most);
        return;
    }
    // Rounds up to whole milliseconds, so a wait under one millisecond, say 300 µs, becomes 1 ms
    // rather than 0, which would make poll return at once.
    int ms = int((most.count() + 999) / 1000);
    ::poll(fds.data(), fds.size(), ms);
}

}  // namespace rig
