// The D-channel capture: the pcap file's header and records, and a network side writing
// the frames it takes in and sends.
#include "sim/far/isdn_network_test_bench.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace isdn_bench;


// The first two checks build bytes with the static helpers alone; the rest writes a real file
// through a network side.
TEST(LapdPcap, HeaderAndRecordLayout)
{
    EXPECT_EQ(show(sim::LapdPcapWriter::file_header()),
              show(hex("D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 FF FF 00 00 B1 00 00 00")));
    // With t = 1500001 the record stores 1 s (1500001 / 1000000) and 500001 µs (the remainder),
    // and both lengths are 16 + 3 = 19.
    EXPECT_EQ(show(sim::LapdPcapWriter::record(1500001, true, hex("00 01 73"))),
              show(hex("01 00 00 00 21 A1 07 00 13 00 00 00 13 00 00 00 "  // 1.500001 s, 19 octets
                       "00 04 00 00 00 01 01 00 00 00 00 00 00 00 00 30 00 01 73")));
    // Octet 17 is the low byte of the big-endian packet type that follows the 16-octet record
    // header.
    EXPECT_EQ(sim::LapdPcapWriter::record(0, false, {0x02})[17], 0x00) << "packet type 0: received";

    // The process id in the name keeps concurrent runs from sharing a capture file.
    auto path = std::filesystem::temp_directory_path() / ("isdnnet-" + std::to_string(::getpid()) + ".pcap");
    {
        sim::LapdPcapWriter w;
        ASSERT_TRUE(w.open(path.string()));
        Bench b;
        b.net.set_pcap(&w);
        b.host.run_for(plat::ms(2));
        b.user("00 01 7F");
        // Detached before the writer's scope closes the file, which is then read back whole.
        b.net.set_pcap(nullptr);
    }
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The user's frame as received, then the network's reply as sent, both at 2000 µs, after the 2
    // ms run.
    Bytes want = cat(cat(sim::LapdPcapWriter::file_header(), sim::LapdPcapWriter::record(2000, false, hex("00 01 7F"))),
                     sim::LapdPcapWriter::record(2000, true, hex("00 01 73")));
    EXPECT_EQ(show(file), show(want));
    std::filesystem::remove(path);
}

}  // namespace
