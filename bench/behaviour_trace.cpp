// What the driver and the board do, as fingerprints a faster build must reproduce:
//   behaviour_trace [--seconds-file FILE]
// runs three fixed stretches from power-on (the four-line board at full load for 30
// simulated seconds; the default board with its default calls for 30 s; ten one-second
// windows, each with one ISDN data call offered, answered by a Link the driver owns and
// cleared) and prints for each: every register access (when, where, how wide, what
// value, read or write) as a count and a hash, the robbed bits the adapter sends on each
// line sampled every millisecond, and the D-channel capture. A change that keeps the
// behaviour prints the same lines; with --seconds-file the access hash of every simulated
// second goes to FILE too, to find the first second that differs.
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "sim/far/isdn_network.h"
#include "sim/far/q931.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/main_job/main_job.h"

namespace {

// FNV-1a, 64 bits.
struct Hash {
    uint64_t h = 1469598103934665603ull;
    void add(const void* p, size_t n)
    {
        auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
    }
    template <class T> void add(const T& v) { add(&v, sizeof v); }
};

struct Accesses : plat::IoSpace::Observer {
    plat::Host& host;
    Hash all, second;
    uint64_t count = 0;
    uint64_t current_second = 0;
    std::vector<std::string>* seconds;
    Accesses(plat::Host& h, std::vector<std::string>* s) : host(h), seconds(s) {}
    void access(uintptr_t at, unsigned width, uint32_t value, bool write) override
    {
        const uint64_t t = host.now();
        const uint64_t s = t / 1000000ull;
        while (s > current_second) flush();
        uint64_t rec[4] = {t, at, (uint64_t(width) << 1) | (write ? 1 : 0), value};
        all.add(rec, sizeof rec);
        second.add(rec, sizeof rec);
        count++;
    }
    void flush()
    {
        if (seconds) {
            char line[64];
            std::snprintf(line, sizeof line, "%llu %016llx", (unsigned long long)current_second,
                          (unsigned long long)second.h);
            seconds->push_back(line);
        }
        second = Hash{};
        current_second++;
    }
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Samples the robbed bits the adapter sends on every line each millisecond.
void sample_robbed(plat::Host& h, sim::Card* card, Hash* robbed, plat::VTime until)
{
    std::function<void()> tick;
    tick = [&h, card, robbed, until, &tick] {
        for (unsigned i = 0; i < card->line_count(); i++) robbed->add(card->line(i).tx_robbed);
        if (h.now() + plat::ms(1) <= until) h.sched.after(plat::ms(1), tick);
    };
    h.sched.after(plat::ms(1), tick);
    h.run_until(until);
}

struct Result {
    uint64_t accesses = 0, access_hash = 0, robbed_hash = 0, pcap_hash = 0, pcap_bytes = 0;
};

void print(const char* name, const Result& r)
{
    std::printf("%-8s accesses %llu %016llx  robbed bits %016llx  capture %llu bytes %016llx\n", name,
                (unsigned long long)r.accesses, (unsigned long long)r.access_hash, (unsigned long long)r.robbed_hash,
                (unsigned long long)r.pcap_bytes, (unsigned long long)r.pcap_hash);
}

bool traffic_run(const char* name, const std::string& config, bool full, std::vector<std::string>* seconds,
                 Result* out)
{
    const std::string pcap = std::string("/tmp/behaviour_trace.") + std::to_string(::getpid()) + "." + name + ".pcap";
    Result r;
    {
        rig::MainJob job;
        rig::RunOptions o;
        if (!config.empty()) o.config_text = config;
        o.firmware = sim::fw::default_image();
        o.plan.full_load = full;
        o.port_calls = false;  // the stretches as they were fingerprinted
        o.pcap_path = pcap;
        std::string e;
        if (!job.start(o, &e)) {
            std::fprintf(stderr, "behaviour_trace: %s\n", e.c_str());
            return false;
        }
        plat::Host& h = job.rig().host;
        Accesses acc(h, seconds);
        h.io.observer = &acc;
        Hash robbed;
        sample_robbed(h, job.card(), &robbed, h.now() + plat::ms(30000));
        acc.flush();
        h.io.observer = nullptr;
        job.finish();
        r.accesses = acc.count;
        r.access_hash = acc.all.h;
        r.robbed_hash = robbed.h;
    }
    const std::string cap = read_file(pcap);
    std::remove(pcap.c_str());
    Hash ph;
    ph.add(cap.data(), cap.size());
    r.pcap_hash = ph.h;
    r.pcap_bytes = cap.size();
    *out = r;
    return true;
}

bool isdn_calls(std::vector<std::string>* seconds, Result* out)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.traffic = false;
    std::string e;
    if (!job.start(o, &e)) {
        std::fprintf(stderr, "behaviour_trace: %s\n", e.c_str());
        return false;
    }
    plat::Host& h = job.rig().host;
    Accesses acc(h, seconds);
    h.io.observer = &acc;
    sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
    Adapter* a = rig::Rig::driver_adapter(job.adapter());
    rig::run_until(h, [&] { return net->link_up(); }, plat::ms(5000));
    Link* l = nullptr;
    rig::with_adapter_lock(a, [&] { l = LinkAcquire(a, 0, 0, 2, OWNER_DRIVER); });
    h.run_for(plat::ms(1000));
    unsigned connected = 0;
    for (unsigned i = 0; i < 10; i++) {
        const plat::VTime start = h.now();
        auto key = net->offer_call(3, "5551002", "4165550199", sim::q931::Bearer::unrestricted64());
        rig::run_until(h, [&] { return l->ChannelState == CHANNEL_STATE_ACTIVE; }, plat::ms(500));
        if (l->ChannelState == CHANNEL_STATE_ACTIVE) connected++;
        if (key) net->clear_call(*key);
        rig::run_until(h, [&] { return l->ThisBChannel == nullptr; }, plat::ms(500));
        h.run_until(start + plat::ms(1000));
    }
    acc.flush();
    h.io.observer = nullptr;
    job.finish();
    out->accesses = acc.count;
    out->access_hash = acc.all.h;
    if (connected != 10) std::fprintf(stderr, "behaviour_trace: %u of 10 calls connected\n", connected);
    return connected == 10;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string seconds_file;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--seconds-file") == 0 && i + 1 < argc) {
            seconds_file = argv[++i];
        } else {
            std::fprintf(stderr, "usage: behaviour_trace [--seconds-file FILE]\n");
            return 2;
        }
    }
    std::vector<std::string> s_four, s_default, s_calls;
    Result four, deflt, calls;
    bool ok = traffic_run("four", read_file(std::string(VORNET_SOURCE_DIR) + "/configs/four-line.reg"), true, &s_four,
                          &four);
    ok = traffic_run("default", "", false, &s_default, &deflt) && ok;
    ok = isdn_calls(&s_calls, &calls) && ok;
    print("four", four);
    print("default", deflt);
    print("calls", calls);
    if (!seconds_file.empty()) {
        std::ofstream f(seconds_file);
        for (auto* v : {&s_four, &s_default, &s_calls}) {
            const char* n = v == &s_four ? "four" : v == &s_default ? "default" : "calls";
            for (auto& line : *v) f << n << ' ' << line << '\n';
        }
    }
    return ok ? 0 : 1;
}
