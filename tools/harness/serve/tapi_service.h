// The machine's telephony service for other processes: the "tapi" socket in the run's
// root, on which the TAPI32 library's applications reach the line devices of every
// running adapter. Each connection is one application of the machine's telephony
// service (telephony.h), which numbers the devices across the adapters, shares a line
// among the applications that open it (the main job's own traffic among them, when it
// runs on the same service) and starts and shuts down the providers. The applications
// here open lines without call privileges: they are not offered calls. Served on the
// simulator's thread between two events of the virtual clock; nothing blocks. Each round
// takes one request from each application whose connection is ready; at most
// kMaxApplications are connected: one more lets go of the oldest that has not sent
// anything yet or, when every one has, is refused (LINEERR_RESOURCEUNAVAIL) and closed.
// An adapter that halts ends every application (they start again).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "tools/harness/serve/telephony.h"

namespace rig {

class TapiService {
public:
    // listener: the bound, listening, non-blocking "tapi" socket (the service closes
    // it); watch is told of every descriptor the service wants to be woken for.
    TapiService(Telephony& telephony, int listener, std::function<void(int)> watch);
    ~TapiService();
    TapiService(const TapiService&) = delete;
    TapiService& operator=(const TapiService&) = delete;

    // ready: the descriptors ready this round, in ascending order.
    void service(const std::vector<int>& ready);
    // Ends every application's connection (its lines are closed; the providers are shut
    // down when no other application is left): before the adapters halt or the machine
    // restarts.
    void drop_all();

    size_t applications() const { return apps_.size(); }

    static constexpr size_t kMaxApplications = 256;
    static constexpr size_t kAcceptsPerRound = 32;  // new connections taken on in one round

private:
    struct App {
        int fd = -1;
        uint64_t order = 0;  // connected as the n-th
        bool spoke = false;  // a request has come
        std::unique_ptr<TapiApplication> tapi;  // once initialised
    };

    void accept_all(std::vector<int>* taken);  // adds the connections taken on
    bool serve(App& app);  // false when the application has gone
    void end(App& app);
    void reply(int fd, uint32_t status, const std::vector<uint8_t>& data);

    Telephony& telephony_;
    std::function<void(int)> watch_;
    int listener_ = -1;
    std::map<uint64_t, int> silent_;  // the applications that have sent nothing, by order
    std::map<int, std::unique_ptr<App>> apps_;  // by descriptor
    uint64_t accepted_ = 0;
    std::vector<uint8_t> buffer_;
};

}  // namespace rig
