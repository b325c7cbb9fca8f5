// A board served as vornet-sim --serve serves it, for tests whose client (the applet's
// objects, a tool) runs on a thread of its own: this thread serves the devices and moves
// the board's clock between two looks at the client.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tools/harness/rig/rig.h"
#include "tools/harness/serve/device_server.h"

namespace rig {

// Serves the devices and runs the board 5 ms at a time until done holds, or `limit` of
// real time passes; says whether done holds.
inline bool serve_until(Rig& r, DeviceServer& server, const std::function<bool()>& done,
                        std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        server.service();
        r.host.run_for(plat::ms(5));
        pollfd p{server.fd(), POLLIN, 0};
        ::poll(&p, 1, 1);
    }
    return done();
}

// Runs fn on a thread of its own while this thread serves; returns once fn has.
inline void on_client(Rig& r, DeviceServer& server, const std::function<void()>& fn,
                      std::chrono::seconds limit = std::chrono::seconds(20))
{
    std::atomic<bool> finished{false};
    std::thread t([&] {
        fn();
        finished = true;
    });
    serve_until(r, server, [&] { return finished.load(); }, limit);
    t.join();
}

// Serves until check holds, calling ask (a client's request for news) every 50 ms of
// real time, the first time at once.
inline bool poll_until(Rig& r, DeviceServer& server, const std::function<void()>& ask,
                       const std::function<bool()>& check)
{
    auto next = std::chrono::steady_clock::now();
    return serve_until(r, server, [&] {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= next) {
            ask();
            next += std::chrono::milliseconds(50);
        }
        return false;
    });
}

}  // namespace rig
