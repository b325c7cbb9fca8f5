// The driver's devices for other processes. One Unix socket per running adapter in the
// run's root, named for the adapter's DOS device name ("VORNET1"), and one "machine"
// socket for the restart, and the "tapi" socket of the telephony service
// (tapi_service.h) over the machine's telephony service (telephony.h): the one given,
// which other applications of the machine share (the main job's traffic), or one of the
// server's own. service(), called on the simulator's thread between two
// events of the virtual clock, accepts connections and takes one whole request from
// each connection that has one waiting, runs it through the I/O manager to the
// adapter's device object (NDIS's device; its requests pass the serial ports' dispatch
// hook when it is installed), then sends the reply whole. Only the descriptors that are
// ready are looked at, and a connection gets one request a round, so neither idle
// connections nor one that floods hold up the others. Each socket holds at most
// kMaxConnectionsPerSocket connections: one more lets go of the oldest that has not
// sent anything yet, or, when every one has, is refused with a reply of its own
// (STATUS_INSUFFICIENT_RESOURCES) and closed. A round takes on at most kAcceptsPerRound
// new connections a socket, so clients that keep connecting do not hold it up. Nothing runs on a thread of its own, so
// nothing here takes a lock. A connection that ends while the driver still holds its
// request is kept until the driver completes it (the request and its buffers are the
// connection's), and freed by the next service() after that.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/harness/rig/rig.h"
#include "tools/harness/serve/tapi_service.h"
#include "tools/harness/serve/telephony.h"


namespace rig {

class DeviceServer {
public:
    DeviceServer(Rig& rig, std::filesystem::path root, Telephony* telephony = nullptr);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Opens and closes the adapters' sockets as their devices come and go, accepts
    // connections, serves what is waiting. Never blocks.
    void service();
    // Readable when service() has something to do (an epoll descriptor).
    int fd() const { return epoll_; }

    // What the machine's restart does; by default restart().
    std::function<void()> on_restart;
    // Halts every running adapter, reloads the hive from the root and the firmware file
    // from the system's drivers folder, and initialises those adapters again.
    void restart();

    // What a run's root gives the machine at start and at each restart: the hive
    // (registry.reg) into the registry, C:\WINNT\system32\drivers\armcsm as the
    // firmware file. What the root lacks is left as it was; false (with the reason)
    // for a hive that cannot be read.
    static bool load_root(Rig& rig, const std::filesystem::path& root, std::string* error);

    uint64_t requests_served() const { return served_; }
    size_t connections() const { return connections_.size(); }
    TapiService& tapi() { return *tapi_; }

    static constexpr size_t kMaxConnectionsPerSocket = 256;
    static constexpr size_t kAcceptsPerRound = 32;

private:
    struct Connection {
        Connection();
        ~Connection();
        int fd = -1;
        std::string device;  // the DOS device name the connection was made to
        uint64_t order = 0;  // accepted as the n-th
        bool spoke = false;  // a request has come
        bool opened = false;
        std::unique_ptr<struct ServedRequest> pending;  // one the driver has not completed yet
    };
    struct Listener {
        int fd = -1;
        std::filesystem::path path;
        size_t connections = 0;
        std::map<uint64_t, int> silent;  // the connections that have sent nothing, by order
    };

    void sync_listeners();
    // Adds the descriptors of the connections taken on to taken.
    void accept_all(Listener& listener, const std::string& device, std::vector<int>* taken);
    bool serve(Connection& c);  // false when the connection has ended
    void finish(Connection& c);
    void drop(int fd);          // closes the connection; a request still pending is kept until done
    void reply(int fd, int32_t status, const std::vector<uint8_t>& output);
    void serve_machine(const std::vector<int>& ready);
    int listen_on(const std::filesystem::path& path);
    void watch(int fd);
    void arm(int fd, bool readable);  // whether a connection's requests are read

    Rig& rig_;
    std::filesystem::path root_;
    int epoll_ = -1;
    int machine_ = -1;
    std::map<std::string, Listener> listeners_;
    std::map<int, std::unique_ptr<Connection>> connections_;  // by descriptor
    std::vector<std::unique_ptr<Connection>> closed_;          // gone with a request the driver still holds
    uint64_t accepted_ = 0;
    static constexpr size_t kMaxMachineClients = 64;
    std::vector<int> machine_clients_;  // connected to the machine socket, their request not yet come
    std::vector<uint8_t> buffer_;
    uint64_t served_ = 0;
    std::unique_ptr<Telephony> own_telephony_;  // when none was given
    std::unique_ptr<TapiService> tapi_;
};

}  // namespace rig
