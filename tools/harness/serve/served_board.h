// A board served as vornet-sim --serve serves it, for tests whose client (the applet's
// objects, a tool) runs on a thread of its own: this thread serves the devices and moves
// the board's clock between two looks at the client.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/far/isdn_network.h"
#include "sim/far/modem_peer.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"
#include "tools/harness/serve/device_server.h"

namespace rig {

// How a serving thread spends a round: it serves what is waiting, moves the board's clock
// `step` (0: the clock stands, as between two events of the simulator's clock), and waits
// at most 1 ms for the next request. It gives up after `limit` of real time.
struct Pace {
    plat::VTime step = plat::ms(5);
    std::chrono::seconds limit = std::chrono::seconds(20);
};

// Serves until done holds, or the pace's limit passes; says whether done holds.
inline bool serve_until(Rig& r, DeviceServer& server, const std::function<bool()>& done, Pace pace = {})
{
    const auto end = std::chrono::steady_clock::now() + pace.limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        server.service();
        if (pace.step != 0) r.host.run_for(pace.step);
        pollfd p{server.fd(), POLLIN, 0};
        ::poll(&p, 1, 1);
    }
    return done();
}

// Runs fn on a thread of its own while this thread serves; returns once fn has. The
// devices' sockets are there before fn starts. `round`, if given, runs on this thread
// before each round.
inline void on_client(Rig& r, DeviceServer& server, const std::function<void()>& fn, Pace pace = {},
                      const std::function<void()>& round = {})
{
    server.service();
    std::atomic<bool> finished{false};
    std::thread t([&] {
        fn();
        finished = true;
    });
    serve_until(
        r, server,
        [&] {
            if (round) round();
            return finished.load();
        },
        pace);
    t.join();
}

// Serves until check holds, calling ask (a client's request for news) every 50 ms of
// real time, the first time at once.
inline bool poll_until(Rig& r, DeviceServer& server, const std::function<void()>& ask,
                       const std::function<bool()>& check, Pace pace = {})
{
    auto next = std::chrono::steady_clock::now();
    return serve_until(
        r, server,
        [&] {
            if (check()) return true;
            if (std::chrono::steady_clock::now() >= next) {
                ask();
                next += std::chrono::milliseconds(50);
            }
            return false;
        },
        pace);
}

// The board a served run's root describes, up and served: the root's hive and firmware
// file (the default image unless told otherwise), a network side on each ISDN line with a
// far modem following it, the driver loaded and its adapters initialised, and the devices'
// sockets made in the root. A restart the machine socket asks for halts and starts the
// adapters again (`na` follows it). The server goes before the checks of `finish`.
class ServedBoard : public Board {
public:
    struct Options {
        unsigned boards = 1;  // instance 1 in slot 4, instance b in slot 4 + b (far ends on 1 only)
        bool default_firmware = true;  // false: the root's own file, if it has one
        // Serving starts once every modem processor runs, every pump is free and every
        // ISDN line is up at both ends (the network asked to establish its link when it
        // has not within 3 s); false: at once.
        bool running = true;
        // The far ends vornet-sim puts on (robbed-bit far ends too, and networks that keep
        // their links up and route calls to the adapter's own numbers back); false: a
        // network side of the line's switch and framing that waits to be asked.
        bool as_vornet_sim = false;
        sim::ModemPeer::Config modem;  // the far modems
    };

    FarEnds far;
    std::vector<std::unique_ptr<sim::ModemPeer>> modems;  // by line; none on a line without a network
    std::unique_ptr<DeviceServer> server;
    int restarts = 0;  // restarts the machine socket asked for

    ~ServedBoard() override { finish(); }

    // Brings the board of `root` up and serves it; false with the reason when it did not
    // come up as the options ask.
    bool serve(const std::filesystem::path& root, std::string* error) { return serve(root, error, Options()); }
    bool serve(const std::filesystem::path& root, std::string* error, const Options& o)
    {
        if (!DeviceServer::load_root(r, root, error)) return false;
        if (o.default_firmware) firmware();
        fit();
        if (o.as_vornet_sim) {
            far = r.attach_far_ends(*card, 1);
        } else {
            const std::string key = r.parameters_key(1);
            for (unsigned n = 0; n < card->line_count(); n++) {
                const uint32_t protocol = r.host.registry.get_dword(key, "SignallingProtocol_" + std::to_string(n)).value_or(1);
                if (protocol < 1 || protocol > 5) continue;
                sim::IsdnNetworkConfig config;
                config.variant = sim::SwitchVariant(protocol);
                config.e1 = r.host.registry.get_dword(key, "LineMode_" + std::to_string(n)).value_or(0) == 1;
                far.isdn[n] = &r.attach_isdn_network(*card, n, config);
            }
        }
        modems.resize(card->line_count());
        for (unsigned n = 0; n < card->line_count(); n++) {
            if (far.isdn[n] == nullptr) continue;
            modems[n] = std::make_unique<sim::ModemPeer>(r.host.sched, card->line(n), o.modem);
            modems[n]->follow(*far.isdn[n]);
        }
        for (unsigned b = 2; b <= o.boards; b++) r.add_board_for(b, kSlot + b);
        if (r.load_driver() != 0) return fail(error, "the driver did not load");
        if (start() == nullptr) return fail(error, "the adapter did not come up");
        for (unsigned b = 2; b <= o.boards; b++)
            if (r.initialize(b) == nullptr) return fail(error, "adapter " + std::to_string(b) + " did not come up");
        if (o.running) {
            if (!boot()) return fail(error, "the modem processors did not all run");
            for (unsigned n = 0; n < card->line_count(); n++) {
                sim::IsdnNetworkSide* net = far.isdn[n];
                if (net == nullptr) continue;
                if (!run_until(r.host, [&] { return net->link_up(); }, plat::ms(3000))) net->establish();
                if (!run_until(r.host, [&] { return net->link_up() && view_line_layers(na, n).line_up; }, plat::ms(3000)))
                    return fail(error, "line " + std::to_string(n) + " did not come up");
            }
        }
        server = std::make_unique<DeviceServer>(r, root);
        server->service();  // the devices' sockets are there before a client looks
        server->on_restart = [this] {
            restarts++;
            server->restart();
            na = nullptr;
            for (auto& x : r.host.ndis().adapters())
                if (x->instance == 1 && x->initialised && !x->halted) na = x.get();
        };
        return true;
    }

    bool serve_until(const std::function<bool()>& done, Pace pace = {}) { return rig::serve_until(r, *server, done, pace); }
    void on_client(const std::function<void()>& fn, Pace pace = {}) { rig::on_client(r, *server, fn, pace); }
    bool poll_until(const std::function<void()>& ask, const std::function<bool()>& check, Pace pace = {})
    {
        return rig::poll_until(r, *server, ask, check, pace);
    }

    void finish() override
    {
        server.reset();
        Board::finish();
    }

private:
    static bool fail(std::string* error, const std::string& why)
    {
        *error = why;
        return false;
    }
};

// A test fixture with a served board.
template <class Base = ::testing::Test>
using ServedBoardTest = BoardTest<Base, ServedBoard>;

}  // namespace rig
