// The framer engineering pages: their reports as functions of reply records (made up
// here, refused, cut short or pointing outside the record), and both pages in the main
// sheet acting on the served board's framer: a register written and read back, loop-backs
// seen in the framer model, the framing programmed, the register dump file and the
// robbed-bit report.
#include <cstring>
#include <regex>

#include "applet/FramerDumpPage.h"
#include "applet/FramerReports.h"
#include "applet/FramerTestPage.h"
#include "applet/applet_fixture.h"
#include "platform/mfc/mfc_internal.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include "driver/Wmp_nt40/RSS_DVSP_replies.h"

using namespace applettest;
namespace fs = std::filesystem;

namespace {

// ---- reports from made-up replies ----------------------------------------------------------

// A (0, 4) reply as the driver lays it out: the register image in Segment 0, the framer
// record in Segment 1.
struct FramerReplyFixture {
    std::unique_ptr<BackdoorRequest> r = std::make_unique<BackdoorRequest>();
    // The register image starts right after the request header and takes 512 words of 4 bytes, one
    // word per framer register from 0x000 to 0x1FF, as Reg below addresses it.
    static constexpr uint32_t kImage = kBackdoorHeaderSize;
    // The framer record follows the image, 2048 bytes after kImage, so Word(w) lands at kImage +
    // 2048 + 4 * w.
    static constexpr uint32_t kRecord = kImage + 512 * 4;
    FramerReplyFixture()
    {
        // Zeroing makes every register and record word that a test does not set read as 0. It also
        // leaves Status at 0, and with that status the reports read the record instead of giving
        // the driver's failure line.
        std::memset(r.get(), 0, sizeof *r);
        // Each segment is {length in bytes, offset from the start of the request}. The reports
        // find the image and the record only through these two segments, which is why the segment
        // tests below can move or clip them.
        r->Segment[0] = {512 * 4, kImage};
        r->Segment[1] = {BD_FRAMER_IMAGE_WORDS * 4, kRecord};
    }
    // A register takes a whole 32-bit slot in the image, though the dump shows it as a byte value.
    // Reg(0x1FF, v) writes the last slot, at kImage + 0x7FC.
    void Reg(unsigned reg, uint32_t value) { Put(kImage + 4 * reg, value); }
    void Word(unsigned w, uint32_t value) { Put(kRecord + 4 * w, value); }
    // memcpy writes through a byte pointer, so any offset works regardless of alignment. Offsets
    // are not checked, so callers must stay within the request, as the write 8 bytes before its
    // end does.
    void Put(uint32_t at, uint32_t value) { std::memcpy(reinterpret_cast<uint8_t*>(r.get()) + at, &value, 4); }
};

// Matches are counted by restarting the search one character after each hit. Count("aaa", "aa") is
// therefore 2.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(FramerReports, FramingModeValuesDecodeAndProgramBackToTheSameRadio)
{
    // Each case pairs a framer mode value with the index of the framing radio it decodes to, or -1
    // when no radio fits. Only the low bits of the mode matter: 0xFFFFFFF8 decodes like 24 (FAS
    // CAS CRC), and 0xFFFFFFFE like 30, which has no radio.
    const struct {
        uint32_t mode;
        int framing;
    } cases[] = {
        {27, 0}, {25, 0},  // T1 codes 13 and 12: ESF
        {9, 1},  {1, 2},   // SF, FT
        {0, 3},  {16, 4}, {24, 5}, {8, 6},  // FAS, FAS CAS, FAS CAS CRC, FAS CRC
        {2, 3},            // E1 ignores bit 1 of the code
        {5, -1}, {0x1F, -1}, {4, -1}, {0xFFFFFFFE, -1}, {0xFFFFFFF8, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(framer::FramingOfMode(c.mode), c.framing);
    }
    // Every radio index from 0 to 6 must survive encoding and decoding. The mode that Program
    // writes must be one that Load reads back as the same radio.
    for (int f = 0; f < 7; f++) EXPECT_EQ(framer::FramingOfMode(static_cast<uint32_t>(framer::ModeOfFraming(f))), f);
    EXPECT_EQ(framer::ModeOfFraming(3), 0) << "FAS programs mode 0";
    // Indices outside 0..6 give -1 rather than a mode, so the page can refuse to program an unset
    // radio.
    EXPECT_EQ(framer::ModeOfFraming(-1), -1);
    EXPECT_EQ(framer::ModeOfFraming(7), -1);
}

TEST(FramerReports, DeviceLabelByStateAndPrototype)
{
    const struct {
        uint32_t state, prototype;
        const char* label;
    } cases[] = {
        {0, 2, "T1/E1 Device : No Device"},
        {9, 2, "T1/E1 Device : BrookTree 8370 Proto 2 "},
        {1, 7, "T1/E1 Device : BrookTree 8370 Proto 7 "},
        {9, 5, "T1/E1 Device : BrookTree 8370 Proto BAD "},
        // The driver runs framers of device code 8 too; the label has no name for them.
        {9, 8, "T1/E1 Device : BrookTree 8370 Proto BAD "},
    };
    // Each case gets a fresh fixture, so no state or prototype word leaks from the previous case.
    for (const auto& c : cases) {
        FramerReplyFixture f;
        f.Word(BD_FRAMER_W_STATE, c.state);
        f.Word(BD_FRAMER_W_PROTOTYPE, c.prototype);
        // The pulse template is read from the register image alone. TLIU_CR 0x0A gives index 5
        // whatever the state and prototype words hold, which the assert below checks for every
        // case.
        f.Reg(0x068, 0x0A);  // TLIU_CR: template 5
        // State 0 names no device at all. Any other state names the device, and only prototypes 2
        // and 7 show their number; 5 and 8 show BAD.
        EXPECT_EQ(framer::DeviceLabel(*f.r), c.label);
        EXPECT_EQ(framer::PulseTemplateIndex(*f.r), 5);
    }
}

TEST(FramerReports, RegisterNamesCoverEveryAddressWithReservedGaps)
{
    const struct {
        unsigned reg;
        const char* name;
    } cases[] = {
        {0x000, "DID"},      {0x004, "ISR7"},       {0x00B, "ISR0"},      {0x00C, "IER7"},     {0x013, "IER0"},
        {0x01C, "TEST"},     {0x01D, "Reserved"},   {0x02A, "PRE_EQ"},    {0x03C, "GAIN4"},    {0x049, "ALM3"},
        {0x05B, "RSA4"},     {0x05F, "RSA8"},       {0x068, "TLIU_CR"},   {0x079, "Reserved"}, {0x07B, "TSA4"},
        {0x0AE, "TDL1_STAT"}, {0x0B4, "RDL2_STAT"}, {0x0B5, "Reserved"},  {0x0B6, "TDL2_FEC"}, {0x0BE, "DL_TEST5"},
        {0x0DD, "PERR"},     {0x0DE, "Reserved"},   {0x0E0, "SBC0"},      {0x11F, "TPC31"},    {0x1A5, "RSIG5"},
        {0x1FF, "RSLIP_HI31"}, {0x200, "Reserved"}, {0xFFFFFFFF, "Reserved"},
    };
    // Reserved covers the gaps inside 0x000..0x1FF and every address past it, up to the largest
    // unsigned value. Callers can therefore pass any address without a range check.
    for (const auto& c : cases) EXPECT_STREQ(framer::RegisterName(c.reg), c.name) << std::hex << c.reg;
}

// A refused reply gives its failure line with the driver's status and nothing of the
// record, whatever the record's segments say.
TEST(FramerReports, ARefusedReplyShowsItsStatusOnly)
{
    // Status is set to a failure code while the register image still holds data. A report that
    // ignored the status would show that data, and would not match the failure line.
    FramerReplyFixture f;
    f.r->Status = 0xF0000003;
    f.Reg(0x047, 0xFF);
    // Sums are preset to nonzero values so the test can see that a refused reply leaves the
    // running sums untouched.
    uint32_t sums[framer::kRunningSums] = {1, 2, 3};
    // The same failure line, with the status in hex, is expected from every report, the dump
    // included.
    const std::string refused = "ERROR: Driver indicated failure to load configuration (status 0xF0000003)";
    EXPECT_EQ(framer::ReceiveReport(*f.r, sums), refused);
    EXPECT_EQ(sums[0], 1u);
    EXPECT_EQ(sums[2], 3u);
    EXPECT_EQ(framer::TransmitReport(*f.r), refused);
    EXPECT_EQ(framer::StatusReport(*f.r), refused);
    EXPECT_EQ(framer::OthersReport(*f.r), refused);
    EXPECT_EQ(framer::StatisticsReport(*f.r), refused);
    EXPECT_EQ(framer::DumpReport(*f.r, "now\n"), refused);
    EXPECT_EQ(framer::RbsReport(*f.r), refused);
}

// Segments that lie partly or wholly outside the record, or in its header, give 0 for
// what they do not hold; nothing is read beyond the record (the sanitizer watches).
TEST(FramerReports, SegmentsOutsideTheRecordReadAsZero)
{
    // Each case places the image and record segments somewhere else in the request and gives the
    // expected DID (register 0) and whether register 0x1FF is still readable.
    const struct {
        const char* name;
        BackdoorSegment image, record;
        uint8_t did;          // DID as the dump shows it
        bool lastRegister;    // register 0x1FF still inside
    } cases[] = {
        {"whole", {2048, 84}, {BD_FRAMER_IMAGE_WORDS * 4, 84 + 2048}, 0x08, true},
        {"image in the header", {2048, 0}, {0, 0}, 0, false},
        {"image at the end", {0xFFFFFFFF, kBackdoorRequestSize - 8}, {0xFFFFFFFF, kBackdoorRequestSize - 1}, 0x77,
         false},
        {"past the end", {2048, kBackdoorRequestSize}, {2048, 0xFFFFFFF0}, 0, false},
        {"short", {6, 84}, {3, 84}, 0x08, false},
    };
    // The cases cover three clips. "image at the end" starts 8 bytes before the end of the
    // request, so registers 0 and 1 lie inside it and the huge length must be clipped without
    // wrapping. "short" holds register 0 and half of register 1, so DID still reads 0x08.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FramerReplyFixture f;
        f.Reg(0x000, 0x08);
        f.Reg(0x1FF, 0x42);
        // The value 0x77 is planted in the request's last 8 bytes so that the "image at the end"
        // case has a register 0 to find there.
        f.Put(kBackdoorRequestSize - 8, 0x77);
        f.r->Segment[0] = c.image;
        f.r->Segment[1] = c.record;
        uint32_t sums[framer::kRunningSums] = {};
        // CFramerReply is the reader the reports share. Anything a segment does not cover reads as
        // 0, whatever the cause: the offset, the length, or an overflowing sum of the two.
        framer::CFramerReply reply(*f.r);
        EXPECT_EQ(reply.Reg(0), c.did);
        EXPECT_EQ(reply.Reg(0x1FF), c.lastRegister ? 0x42 : 0);
        // Register 0x200 reads 0 even in the "whole" case, whose image is exactly 512 slots. The
        // reader bounds registers by the framer's register count as well as by the segment.
        EXPECT_EQ(reply.Reg(0x200), 0) << "beyond the framer's registers";
        // Word 100000 lies far past any record, so it must read 0 instead of reaching memory
        // beyond the request.
        EXPECT_EQ(reply.Word(100000), 0u);
        std::string dump = framer::DumpReport(*f.r, "Fri Dec 11 02:00:00 2026\n");
        // The dump always lists all 512 registers, clipped or not, with 0 standing in for whatever
        // the segment does not hold.
        EXPECT_EQ(Count(dump, "    Reg 0x"), 512u);
        char did[64];
        // The value is printed in hex without padding, so DID 0x08 appears as "0x8".
        std::snprintf(did, sizeof did, "Reg 0x0 = 0x%x       DID", c.did);
        EXPECT_NE(dump.find(did), std::string::npos);
        // Each report must still produce text on a clipped record. An empty string would mean a
        // report gave up instead of reading zeros.
        for (const std::string& s : {framer::ReceiveReport(*f.r, sums), framer::TransmitReport(*f.r),
                                     framer::StatusReport(*f.r), framer::OthersReport(*f.r),
                                     framer::StatisticsReport(*f.r), framer::RbsReport(*f.r)})
            EXPECT_FALSE(s.empty());
    }
}

TEST(FramerReports, ReceiveCountersAddUpInTheRunningSums)
{
    FramerReplyFixture f;
    // Arg[1] selects the line kind for the report: 0 is read as E1 and 1 as T1, as the FEBE lines
    // below show.
    f.r->Arg[1] = 0;        // E1
    // 0x9E splits as 1001 | 11 | 10: the high nibble gives FRED 9, the next two bits COFA 3 and
    // the low two SEF 2.
    f.Reg(0x05A, 0x9E);     // AERR: FRED 9, COFA 3, SEF 2
    f.Reg(0x050, 0x10);     // FERR 0x310 (the high byte's top bits ignored)
    // Only the low two bits of the high byte count. 0xF3 contributes 3, so FERR = 0x310 = 784.
    f.Reg(0x051, 0xF3);
    f.Reg(0x054, 0x05);     // LCV 0x105
    f.Reg(0x055, 0x01);
    f.Reg(0x056, 0x07);     // FEBE 7 on E1
    f.Reg(0x058, 0x09);     // BERR counts only with RPATT bit 4
    // Record word 114 supplies the LCV overflow count, which appears as "Ov= 6" on the LCV line
    // only.
    f.Word(114, 6);         // LCV overflows
    uint32_t sums[framer::kRunningSums] = {};
    // Each counter line shows this reply's count and the sum from before it, then adds the count
    // into sums. The first report therefore shows "Sum= 0" everywhere.
    std::string first = framer::ReceiveReport(*f.r, sums);
    EXPECT_NE(first.find("0x5a : Nb (Cnt AERR) of Receive Loss of Frame FRED : 9    Sum= 0    Ov= 0 \r\n"),
              std::string::npos);
    EXPECT_NE(first.find("of Receive Severly Errored Frame SEF : 2    Sum= 0"), std::string::npos);
    EXPECT_NE(first.find("of Receive Change of Frame Alignment COFA : 3    Sum= 0"), std::string::npos);
    EXPECT_NE(first.find("0x50 : Nb (Cnt FERR) of Receive Frame Bit Error (Ft/Fs/..) : 784    Sum= 0"),
              std::string::npos);
    EXPECT_NE(first.find("0x54 : Nb (Cnt LCV) of Receive Bipolar Violation : 261    Sum= 0    Ov= 6 \r\n"),
              std::string::npos);
    EXPECT_NE(first.find("(Cnt FEBE) of Receive E1 Far End Block Error : 7 "), std::string::npos);
    EXPECT_NE(first.find("(Cnt BERR) of Receive Bit Error Rate : 0 "), std::string::npos);

    // Switching to T1 turns FEBE into 0 even though register 0x056 still holds 7. The 7 already
    // summed stays in sums[6].
    f.r->Arg[1] = 1;        // T1: no far-end block errors
    // Bit 4 of this register is the one the earlier comment names for BERR. With it set, BERR
    // shows 9, and its sum stays 0 because the first two reports counted 0.
    f.Reg(0x041, 0x10);
    f.Reg(0x054, 0x01);
    f.Reg(0x055, 0x00);
    std::string second = framer::ReceiveReport(*f.r, sums);
    EXPECT_NE(second.find("(Cnt FEBE) of Receive E1 Far End Block Error : 0    Sum= 7 "), std::string::npos);
    EXPECT_NE(second.find("(Cnt LCV) of Receive Bipolar Violation : 1    Sum= 261 "), std::string::npos);
    EXPECT_NE(second.find("(Cnt BERR) of Receive Bit Error Rate : 9    Sum= 0 "), std::string::npos);
    // LCV: 261 from the first report plus 1 from this one gives 262 in slot 5. Slot 6 keeps FEBE's
    // 7.
    EXPECT_EQ(sums[5], 262u);
    EXPECT_EQ(sums[6], 7u);

    // Interrupt lines: ON where the paired enable register has the bit.
    f.Reg(0x00C, 0x02);  // IER7: RLOF enabled
    // Record words 141 and 143 feed the RLOF "Loss" and "Repeat" lines, 4 and 6. Both print ON
    // because IER7 now has the RLOF bit.
    f.Word(141, 4);
    f.Word(142, 5);
    f.Word(143, 6);
    std::string third = framer::ReceiveReport(*f.r, sums);
    EXPECT_NE(third.find("0x4 : Nb (Int ON RLOF) of Receive Loss of Frame Loss : 4    \r\n"), std::string::npos);
    EXPECT_NE(third.find("0x4 : Nb (Int ON RLOF) of Receive Loss of Frame Repeat : 6    \r\n"), std::string::npos);
    EXPECT_NE(third.find("0x4 : Nb (Int OFF RLOS) of Receive Loss of Signal Loss : 0    \r\n"), std::string::npos);
    // MERR stays OFF with a count of 0. Its enable bit lives elsewhere, and word 107 was never
    // set.
    EXPECT_NE(third.find("Nb (Int OFF MERR) of Receive E1 MFAS Pattern Error : 0     \r\n"), std::string::npos);
}

TEST(FramerReports, RealTimeAlarmsWithTheLossOfFrameReason)
{
    FramerReplyFixture f;
    // 0x42 sets two ALM1 bits, so the report prints one line per set bit, each with the whole
    // register value. No line appears for the bits that are clear, such as signalling freeze.
    f.Reg(0x047, 0x42);  // ALM1: yellow, loss of frame
    f.Reg(0x049, 0x06);  // ALM3: loss of frame alignment, reason 2
    std::string s = framer::StatusReport(*f.r);
    EXPECT_NE(s.find("0x47 : Receive Yellow Alarm (0x42)   \r\n"), std::string::npos);
    EXPECT_NE(s.find("0x47 : Receive Loss of Frame Alignment (0x42)   \r\n"), std::string::npos);
    EXPECT_EQ(s.find("Receive Signalling Freeze"), std::string::npos);
    EXPECT_NE(s.find("0x49 : Loss of Frame Alignment (0x6)"), std::string::npos);
    // The reason line comes from ALM3's value 0x06 alone and is printed with the reason number in
    // hex.
    EXPECT_NE(s.find("Reason for Loss of Frame Alignment : 915 <= CRC4 error (0x2)"), std::string::npos);
    // Expected strings repeat the report text character for character, spelling included. Any
    // change to a report's wording must change these strings too.
    EXPECT_NE(s.find("Nb (Int OFF TSIG) of Transmit Siganlinf MultiFrame : 0     \r\n"), std::string::npos);
}

TEST(FramerReports, DeviceStatusAndDumpFileByDeviceNumber)
{
    const struct {
        uint32_t device;
        const char* file;
    } cases[] = {{0, "BT8370DP0.TXT"}, {1, "BT8370DP1.TXT"}, {3, "BT8370DP3.TXT"}, {4, "BT8370DP0.TXT"},
                 {0xFFFFFFFF, "BT8370DP0.TXT"}};
    // Line words 0 to 3 name their own file. The value 4 and anything larger, up to 0xFFFFFFFF,
    // fall back to device 0's file name.
    for (const auto& c : cases) {
        FramerReplyFixture f;
        f.Word(BD_FRAMER_W_LINE, c.device);
        EXPECT_EQ(framer::DumpFileName(*f.r), c.file);
    }
    FramerReplyFixture f;
    f.Word(BD_FRAMER_W_LINE, 1);
    // State 12 has no name, so it prints as BAD STATE with the value in hex. The line rate is
    // taken from PCR0 bit 0, set just below, rather than from the state.
    f.Word(BD_FRAMER_W_STATE, 12);
    f.Word(BD_FRAMER_W_INBAND, 1);
    f.Reg(0x001, 0x01);
    std::string s = framer::OthersReport(*f.r);
    EXPECT_NE(s.find("Status of Device [1] : T1 1.544 MHz line rate \r\n"), std::string::npos);
    EXPECT_NE(s.find("Status of Device [1] : BAD STATE (0xc) \r\n"), std::string::npos);
    EXPECT_NE(s.find("Number of PH-ACTIVATE   0   (Debounce 5000 ms) \r\n"), std::string::npos);
    EXPECT_NE(s.find("Status of Device [1] : In Band Signalling (0x1) \r\n"), std::string::npos);
    // PERR is 0 here, so each parity line says NO and shows the register value 0.
    EXPECT_NE(s.find("0xdd : (Reg PERR) SPC (Conrol) NO RAM Parity Error has occured (0)"), std::string::npos);
}


// Each interrupt line is ON exactly when the enable bit of its own count is set: the bit
// follows the driver's layout of the counts (ISR5 from word 101 with bit 0x80 first,
// ISR0 from word 189 with bit 0x20 first).
TEST(FramerReports, InterruptLinesPairEachCountWithItsOwnEnableBit)
{
    // Each case names an interrupt source, its enable register, the record word holding its count
    // and whether the source appears in the transmit report instead of the receive report.
    const struct {
        const char* source;
        unsigned ier;  // the enable register paired with the status register
        unsigned word;
        bool transmit;
    } cases[] = {
        {"RSLIP", 0x00E, 102, false}, {"nFRAME", 0x00E, 108, false}, {"CERR", 0x00E, 105, false},
        {"MERR", 0x00E, 107, false},  {"SERR", 0x00E, 106, false},   {"TSLIP", 0x00E, 101, true},
        {"TFERR", 0x013, 194, true},  {"TCERR", 0x013, 191, true},   {"TMERR", 0x013, 193, true},
        {"TSERR", 0x013, 192, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // The bit is derived from the word's position, for example: TSLIP at word 101 gets 0x80
        // and RSLIP at 102 gets 0x40 in register 0x00E; TCERR at 191 gets 0x20 >> 2 = 0x08 in
        // register 0x013.
        const unsigned bit = c.ier == 0x00E ? 0x80u >> (c.word - BD_FRAMER_W_COUNTERS)
                                            : 0x20u >> (c.word - BD_FRAMER_W_PATTERN);
        FramerReplyFixture f;
        f.Reg(c.ier, bit);
        f.Word(c.word, 7);
        uint32_t sums[framer::kRunningSums] = {};
        std::string report = c.transmit ? framer::TransmitReport(*f.r) : framer::ReceiveReport(*f.r, sums);
        EXPECT_NE(report.find(std::string("(Int ON ") + c.source + ") of "), std::string::npos) << report;
        // Only one bit is set, so exactly one line may print ON. A second match would mean two
        // sources read the same enable bit.
        EXPECT_EQ(Count(report, "(Int ON "), 1u) << "no other source shares the bit";
        size_t line = report.find(std::string("(Int ON ") + c.source + ")");
        // The count is looked for after that line's start, so the 7 must belong to the source
        // whose bit is set.
        EXPECT_NE(report.find(" : 7 ", line), std::string::npos) << "the count of that word";
    }
}

// The parity lines name register PERR and show its value; the dump's date is asctime's.
TEST(FramerReports, ParityLinesShowTheRegisterAndTheDateIsAsctimes)
{
    FramerReplyFixture f;
    // 0x05 sets two of the three parity bits. Those lines say "at least 5", and the remaining one
    // says NO and shows the register value.
    f.Reg(0x0DD, 0x05);
    std::string s = framer::OthersReport(*f.r);
    EXPECT_NE(s.find("0xdd : (Reg PERR) TPC (Transmit) RAM Parity Error has occured (at least 5)    \r\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("0xdd : (Reg PERR) RPC (Receive) NO RAM Parity Error has occured (5)    \r\n"), std::string::npos);
    EXPECT_NE(s.find("0xdd : (Reg PERR) SPC (Conrol) RAM Parity Error has occured (at least 5)    \r\n"),
              std::string::npos);

    // The fields are filled by hand, with no call to mktime, so tm_wday must agree with the date
    // on its own. 6 and 11 index Saturday and December in asctime's name tables.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 5;
    t.tm_wday = 6;
    t.tm_hour = 9;
    t.tm_min = 4;
    t.tm_sec = 7;
    // Single-digit days are padded with a space to width 2, as asctime does, and the string ends
    // with a newline.
    EXPECT_EQ(framer::AsctimeText(t), "Sat Dec  5 09:04:07 2026\n");
    char reference[32] = {};
    // asctime_r, which is POSIX, serves as the reference. The result must match it exactly, not
    // just the format.
    ASSERT_NE(asctime_r(&t, reference), nullptr);
    EXPECT_EQ(framer::AsctimeText(t), reference);
    // A two-digit day keeps the same width: 24 visible characters plus the newline makes 25.
    t.tm_mday = 25;
    EXPECT_EQ(framer::AsctimeText(t).size(), 25u);
}

// The robbed-bit record: channel states by name, unknown values as BAD, traces ended by
// their first entry without the valid bit.
TEST(FramerReports, RobbedBitRecordDecodesChannelsAndTraces)
{
    auto r = std::make_unique<BackdoorRequest>();
    std::memset(r.get(), 0, sizeof *r);
    // The RBS reply uses a single segment holding the robbed-bit record right after the header.
    // put writes its words into Data.
    r->Segment[0] = {BD_RBS_RECORD_WORDS * 4, kBackdoorHeaderSize};
    auto put = [&](uint32_t w, uint32_t v) { std::memcpy(r->Data + 4 * w, &v, 4); };
    put(BD_RBS_W_GROUP, 0);
    put(BD_RBS_W_MONITORING, 4);
    put(BD_RBS_W_PERIOD, 5);
    put(BD_RBS_W_DIRECTION, 9);
    put(BD_RBS_W_STATUS, 6);
    // Wink words 20, 40 and 2 print as (-100) (+200) (-10) on the channel line, each multiplied by
    // the 5 ms period set above.
    put(BD_RBS_W_WINK, 20);
    put(BD_RBS_W_WINK + 1, 40);
    put(BD_RBS_W_WINK + 2, 2);
    // Only channel 3 is filled. Channel 4 stays all zero and shows how zero values print.
    const uint32_t ch3 = BD_RBS_W_CHANNELS + 3 * BD_RBS_CHANNEL_WORDS;
    put(ch3 + BD_RBS_CH_RX_BITS, 0xF);
    put(ch3 + BD_RBS_CH_RX_MESSAGE, 5);
    // The transmit message 99 has no name and prints as BADMessageOut, while its bits field stays
    // 0.
    put(ch3 + BD_RBS_CH_TX_MESSAGE, 99);
    put(ch3 + BD_RBS_CH_STATE, 18);
    put(ch3 + BD_RBS_CH_ENABLED, 1);
    put(ch3 + BD_RBS_CH_SIGNALLING_TYPE, 9);
    put(ch3 + BD_RBS_CH_BEARER, 2);
    put(ch3 + BD_RBS_CH_PROTOCOL, 4);
    // Channel 3's received trace: 12 valid entries (+1, -2, ...), then an end.
    const uint32_t trace = BD_RBS_W_TRACES + (3 * BD_RBS_TRACES + BD_RBS_TRACE_RX) * BD_RBS_TRACE_WORDS;
    for (uint32_t i = 0; i < 12; i += 2)
        put(trace + i / 2, (0x8000u | 0x4000u | (i + 1)) | (0x8000u | (i + 2)) << 16);
    // The six packed words give twelve entries. The next word is 0, so its entry lacks the valid
    // bit and ends the trace.
    std::string s = framer::RbsReport(*r);
    EXPECT_NE(s.find("RBS[0]: Monitoring RBS_MONITORED_BY_POLLING_SYNCTOLINE (at 5 ms) \r\n"), std::string::npos);
    // Direction 9 has no name and prints BAD. Monitoring 4 and status 6 print the names shown.
    EXPECT_NE(s.find("RBS[0]: Direction BAD \r\n"), std::string::npos);
    EXPECT_NE(s.find("RBS[0]: Status RBS_ACTIVE \r\n"), std::string::npos);
    EXPECT_NE(s.find("RBS[0,3]: RxSig = 0xf GO_OFF_HOOK   |  TxSig = 0x0 BADMessageOut IC_CONNECTED \r\n"),
              std::string::npos);
    EXPECT_NE(s.find("RBS[0,3]: Enb E&M SPEECH Analog Ans WINK_START (-100) (+200) (-10) \r\n"), std::string::npos);
    EXPECT_NE(s.find("RBS[0,4]: Dis BADType BADBearer Analog Ans BADProtocol \r\n"), std::string::npos);
    // After ten entries the trace line breaks and continues on an indented line with the remaining
    // two.
    EXPECT_NE(s.find("RxA[3](ms)= +5 -10 +15 -20 +25 -30 +35 -40 +45 -50 \r\n      +55 -60  \r\n"),
              std::string::npos);
    // The transmit trace was never written, so it ends at its first entry and prints an empty
    // list.
    EXPECT_NE(s.find("TxA[3](ms)=  \r\n"), std::string::npos);
    // 24 per-channel status lines are expected, which matches the BD_RBS_TRACES layout of traces
    // per channel used above.
    EXPECT_EQ(Count(s, "Status["), 24u);
    EXPECT_NE(framer::NoRbsNotice().find("NO ROBBED BIT SIGNALLING ON THIS LINK"), std::string::npos);
}

// ---- the pages on the served board ---------------------------------------------------------

class FramerPagesTest : public AppletTest {
protected:
    // Opens the applet, adds `page` to the main sheet, shows it, lets `action` use it and
    // closes the sheet.
    void WithPage(CPropertyPage* page, const std::function<void(CMyPropertySheet&)>& action)
    {
        // The page is handed to the fixture's vector first, so it outlives the sheet that borrows
        // it, whether or not the action returns normally.
        pages.emplace_back(page);
        OpenApplet([&](CMyPropertySheet& sheet) {
            sheet.AddPage(page);
            // The new page is the last one in the sheet, so selecting index count - 1 shows it and
            // makes it the active page the tests cast.
            afxtest::SelectSheetPage(&sheet, sheet.GetPageCount() - 1);
            action(sheet);
            // The sheet is closed inside the callback, so OpenApplet returns only after the action
            // has finished with the page.
            afxtest::CloseWindow(&sheet);
        });
    }
    uint8_t Peek(unsigned line, unsigned reg)
    {
        uint8_t v = 0;
        // The read runs inside sim->Do, the way each test here reaches the simulated board, and
        // gives the byte the framer model holds for that register.
        sim->Do([&] { v = sim->r.boards[0]->framer(line)->peek(reg); });
        return v;
    }
    static std::string Text(CWnd* page, int id)
    {
        CString s;
        page->GetDlgItemText(id, s);
        // The text is read back as the control shows it, so assertions see any formatting the page
        // applied, such as "0xba".
        return s.str();
    }
    std::vector<std::unique_ptr<CPropertyPage>> pages;
};

TEST_F(FramerPagesTest, TestPageWritesAndReadsARegisterOfTheFramer)
{
    // StartSim(false) starts the board before the page is created, so the page loads the framer's
    // configuration as it opens.
    StartSim(false);
    WithPage(CreateFramerTestPage(), [&](CMyPropertySheet& sheet) {
        auto* p = static_cast<CMyPropertyPage1*>(sheet.GetActivePage());
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "Loading Init Configuration successful.");
        uint32_t code = 0;
        sim->Do([&] { code = sim->adapter()->Framer[0].nDeviceCode; });
        // The label must use the device code the adapter reports, so the simulated framer has to
        // be one of the prototypes the label names.
        EXPECT_EQ(Text(p, IDC_L1_DEVICE_LABEL), "T1/E1 Device : BrookTree 8370 Proto " + std::to_string(code) + " ")
            << "the simulated board's framer is one the page names";
        EXPECT_EQ(p->m_DeviceIndex, 0);
        EXPECT_EQ(p->m_Framing, 0) << "the default line is T1 ESF";

        // The address is read as hex with or without "0x", in any letter case, and shown back in
        // lowercase with the prefix.
        afxtest::SetText(p, IDC_L1_ADDRESS, "bA");
        afxtest::SetText(p, IDC_L1_DATA, "0x15A");
        // Only the low byte of 0x15A reaches the 8-bit register, so the framer holds 0x5A.
        afxtest::Click(p, IDC_L1_WRITE);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "Register successfully written");
        EXPECT_EQ(Peek(0, 0xBA), 0x5A) << "the register's byte";
        EXPECT_EQ(Text(p, IDC_L1_ADDRESS), "0xba");

        // Changing the register behind the page's back proves that Read fetches from the framer
        // and does not echo the last written value.
        sim->Do([&] { sim->r.boards[0]->framer(0)->poke(0xBA, 0xC3); });
        afxtest::SetText(p, IDC_L1_DATA, "");
        afxtest::Click(p, IDC_L1_READ);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "Register successfully read");
        EXPECT_EQ(Text(p, IDC_L1_DATA), "0xc3");
        EXPECT_TRUE(afxtest::SaveImage(&sheet, ShotPath("framer-test-page")));

        // An address the framer does not have: the driver's refusal with its status.
        afxtest::SetText(p, IDC_L1_ADDRESS, "0x200");
        afxtest::Click(p, IDC_L1_READ);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "ERROR: Driver indicated failure read register (status 0xF0000003)");
        afxtest::SetText(p, IDC_L1_ADDRESS, "nonsense");
        afxtest::Click(p, IDC_L1_READ);
        EXPECT_EQ(Text(p, IDC_L1_ADDRESS), "0x0") << "what is not a number reads as 0";
        // Reading address 0 returns the DID register. Its value is compared with the device code
        // read from the adapter above.
        EXPECT_EQ(Text(p, IDC_L1_DATA), "0x" + std::to_string(code)) << "DID";
    });
}

// The page as laid out: every control within the page, none over another (a group box
// holds others), and the text of each button, radio button and label within its box.
TEST_F(FramerPagesTest, TestPageControlsFitThePageWithoutOverlapping)
{
    StartSim(false);
    WithPage(CreateFramerTestPage(), [&](CMyPropertySheet& sheet) {
        // The page's controls are the Qt widgets under the dialog's window, so geometry and text
        // metrics come from Qt.
        QWidget* page = sheet.GetActivePage()->m_hWnd->widget;
        std::vector<QWidget*> controls;
        for (QObject* o : page->children())
            if (auto* w = qobject_cast<QWidget*>(o); w != nullptr && w->isVisible()) controls.push_back(w);
        // The lower bound guards against an empty or unbuilt page, where every layout check would
        // pass trivially.
        ASSERT_GT(controls.size(), 50u);
        auto name = [](QWidget* w) {
            QString text;
            if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
            if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
            if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
            return std::string(w->metaObject()->className()) + " \"" + text.toStdString() + "\"";
        };
        for (QWidget* w : controls) {
            EXPECT_TRUE(page->rect().contains(w->geometry())) << name(w) << " leaves the page";
            // A radio button needs its indicator beside the text; a push button its frame.
            int needed = 0;
            if (auto* r = qobject_cast<QRadioButton*>(w))
                needed = r->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, r) +
                         r->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, r) +
                         r->fontMetrics().horizontalAdvance(r->text());
            // A push button gets 4 pixels beyond its text for the frame, a small allowance for the
            // frame around it.
            if (auto* b = qobject_cast<QPushButton*>(w)) needed = b->fontMetrics().horizontalAdvance(b->text()) + 4;
            if (auto* l = qobject_cast<QLabel*>(w)) needed = l->fontMetrics().horizontalAdvance(l->text());
            EXPECT_LE(needed, w->width()) << name(w) << "'s text is cut";
        }
        for (size_t i = 0; i < controls.size(); i++)
            for (size_t j = i + 1; j < controls.size(); j++) {
                QWidget *a = controls[i], *b = controls[j];
                // Group boxes are skipped because they hold other controls by design. Every other
                // pair must be apart.
                if (qobject_cast<QGroupBox*>(a) != nullptr || qobject_cast<QGroupBox*>(b) != nullptr) continue;
                // Dialog units round to pixels: rows a pitch apart may share one.
                const QRect both = a->geometry().intersected(b->geometry());
                // An overlap one pixel wide or tall is tolerated because of that rounding.
                // Anything larger counts as one control over another.
                EXPECT_FALSE(both.width() > 1 && both.height() > 1) << name(a) << " over " << name(b);
            }
    });
}

TEST_F(FramerPagesTest, LoopBacksReachTheFramerAndStopAllClearsThem)
{
    StartSim(false);
    WithPage(CreateFramerTestPage(), [&](CMyPropertySheet& sheet) {
        auto* p = static_cast<CMyPropertyPage1*>(sheet.GetActivePage());
        afxtest::Click(p, IDC_L1_LOOP_FRAMER);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "Per Link Framer Loop Back.");
        // The Loop Back radio only picks the kind of loop-back and sets the status text. Run sends
        // the request and writes the framer.
        afxtest::Click(p, IDC_L1_LOOP_RUN);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), " Run Framer LoopBack : Link 0 ");
        // In the model, LOOP register 0x14 reads 0x02 for the framer loop-back and 0x01 for the
        // analog one.
        EXPECT_EQ(Peek(0, 0x14), 0x02) << "LOOP: framer loop-back";
        afxtest::Click(p, IDC_L1_LOOP_STOP);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), " Stop Framer LoopBack : Link 0 ");
        EXPECT_EQ(Peek(0, 0x14), 0);
        // Stopping resets the adapter: the framer is held in reset, then set up again.
        EXPECT_EQ(Peek(0, 0x001) & 1, 0) << "the framer held in reset";
        // Each stop resets the adapter, so the test waits until PCR0 bit 0 is set again. The next
        // loop-back then reaches a framer set up as T1.
        ASSERT_TRUE(PumpUntil([&] { return (Peek(0, 0x001) & 1) != 0; })) << "the framer set up again as T1";
        afxtest::Click(p, IDC_L1_ANALOG_ON);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "(Btn) Analog Loop ON");
        EXPECT_EQ(Peek(0, 0x14), 0x01) << "LOOP: analog loop-back";
        afxtest::Click(p, IDC_L1_ANALOG_OFF);
        EXPECT_EQ(Peek(0, 0x14), 0);
        ASSERT_TRUE(PumpUntil([&] { return (Peek(0, 0x001) & 1) != 0; })) << "the framer set up again as T1";

        // Per channel on a T1 line: channel 0 and 25 are refused without a request.
        afxtest::Click(p, IDC_L1_LOOP_LOCAL_CHANNEL);
        const struct {
            int combo;
            const char* status;
        } cases[] = {
            {0, "ERROR: Bad Channel Selected"},
            {25, "ERROR: Bad Channel Selected"},
            {5, " Run Local LoopBack : Link 0 Channel 5 "},
        };
        for (const auto& c : cases) {
            // The combo index is the channel number itself, which is why 0 and 25 can be chosen
            // even though the line refuses them.
            afxtest::SelectCombo(p, IDC_L1_LOCAL_CHANNEL, c.combo);
            afxtest::Click(p, IDC_L1_LOOP_RUN);
            EXPECT_EQ(Text(p, IDC_L1_STATUS), c.status);
        }
        // A channel loop-back sets a bit in that channel's TPC register at 0x100 + channel: 0x10
        // for local, 0x40 for remote.
        EXPECT_EQ(Peek(0, 0x100 + 5) & 0x10, 0x10) << "TPC5: local loop-back";
        // The refused channel 25 must leave its TPC register untouched, showing that the refusal
        // happens before any request.
        EXPECT_EQ(Peek(0, 0x100 + 25) & 0x10, 0) << "channel 25 was not sent";

        // The remote radio checks and sends the remote channel.
        afxtest::Click(p, IDC_L1_LOOP_REMOTE_CHANNEL);
        afxtest::SelectCombo(p, IDC_L1_REMOTE_CHANNEL, 24);
        afxtest::Click(p, IDC_L1_LOOP_RUN);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), " Run Remote LoopBack : Link 0 Channel 24 ");
        EXPECT_EQ(Peek(0, 0x100 + 24) & 0x40, 0x40) << "TPC24: remote loop-back";
        EXPECT_TRUE(afxtest::SaveImage(&sheet, ShotPath("framer-test-page-loop")));

        afxtest::Click(p, IDC_L1_LOOP_STOP_ALL);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "All loopbacks stopped.");
        // Stop All clears the loop-back radio to -1 and empties both channel combos. A Run that
        // follows then has nothing to send and is refused.
        EXPECT_EQ(p->m_LoopKind, -1);
        EXPECT_EQ(Text(p, IDC_L1_LOCAL_CHANNEL), "");
        EXPECT_EQ(Text(p, IDC_L1_REMOTE_CHANNEL), "");
        EXPECT_EQ(Peek(0, 0x14), 0) << "no loop-back left";
        afxtest::Click(p, IDC_L1_LOOP_RUN);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "ERROR: Bad Loop Back Selected");
    });
}

// An E1 line: its framing loads as FAS CRC and channel 0 takes a per-channel loop-back.
TEST_F(FramerPagesTest, OnAnE1LineChannelZeroLoopsBack)
{
    ChangeHive([](plat::reg::Registry& r) {
        r.set_dword(kParameters, "LineMode_0", 1);
        r.set_dword(kParameters, "FramingFormat_0", 4);
    });
    StartSim(false);
    WithPage(CreateFramerTestPage(), [&](CMyPropertySheet& sheet) {
        auto* p = static_cast<CMyPropertyPage1*>(sheet.GetActivePage());
        // The page loads its framing radio from the framer's mode when it opens, as index 6 here.
        EXPECT_EQ(p->m_Framing, 6) << "FAS CRC";
        EXPECT_EQ(Peek(0, 0x001) & 1, 0) << "PCR0: E1";
        afxtest::Click(p, IDC_L1_LOOP_LOCAL_CHANNEL);
        // E1 accepts channel 0, which the T1 test above refuses, and 31 is within range.
        afxtest::SelectCombo(p, IDC_L1_LOCAL_CHANNEL, 0);
        afxtest::Click(p, IDC_L1_LOOP_RUN);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), " Run Local LoopBack : Link 0 Channel 0 ");
        EXPECT_EQ(Peek(0, 0x100) & 0x10, 0x10) << "TPC0: local loop-back";
        afxtest::SelectCombo(p, IDC_L1_LOCAL_CHANNEL, 31);
        // Stop uses the channel currently in the combo, so stopping names channel 31, not the 0
        // that was looped.
        afxtest::Click(p, IDC_L1_LOOP_STOP);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), " Stop Local LoopBack : Link 0 Channel 31 ");
    });
}

TEST_F(FramerPagesTest, ProgrammingTheFramingReconfiguresTheFramerAndLoadsBack)
{
    StartSim(false);
    WithPage(CreateFramerTestPage(), [&](CMyPropertySheet& sheet) {
        auto* p = static_cast<CMyPropertyPage1*>(sheet.GetActivePage());
        // Clicking a framing radio only sets the status text for that framing. Nothing is sent
        // until Program.
        afxtest::Click(p, IDC_L1_FAS);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "E1 2.048 Mb Frame Alignment Sequence.");
        // Clearing the radio in the member and pushing it to the controls leaves no framing
        // chosen, so Program refuses without a request.
        p->m_Framing = -1;
        p->UpdateData(FALSE);
        afxtest::Click(p, IDC_L1_PROGRAM);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "ERROR: No Digital Carrier Selected");

        // The framer loses its configuration; "Program" configures it again.
        sim->Do([&] { sim->r.boards[0]->framer(0)->poke(0x001, 0x00); });
        afxtest::Click(p, IDC_L1_ESF);
        afxtest::Click(p, IDC_L1_PROGRAM);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "Device 0 programmed successfully.");
        EXPECT_EQ(Peek(0, 0x001) & 1, 1) << "PCR0: T1 again";
        afxtest::Click(p, IDC_L1_FT);
        // Load reads the mode back from the framer and overrides the FT radio that was clicked,
        // restoring ESF.
        afxtest::Click(p, IDC_L1_LOAD);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "Device 0 loaded successfully.");
        EXPECT_EQ(p->m_Framing, 0) << "ESF";

        // Actions of one request each: their texts; a line the board lacks: the refusal.
        afxtest::Click(p, IDC_L1_SENSITIVITY_HIGH);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "Receive Signal Sensitivity set to High.");
        afxtest::SelectCombo(p, IDC_L1_PULSE_TEMPLATE, 5);
        // Choosing a pulse template sends it at once and shows that template's cable text.
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "Cable ITU-T G.703 75 Ohm Coaxial Cable");
        afxtest::Click(p, IDC_L1_LEVEL_UPDATE);
        EXPECT_EQ(Text(p, IDC_L1_RECEIVE_LEVEL), "--  ");
        // Device index 1 names a line the board lacks, so Load is refused with the driver's
        // status.
        afxtest::SelectCombo(p, IDC_L1_DEVICE, 1);
        afxtest::Click(p, IDC_L1_LOAD);
        EXPECT_EQ(Text(p, IDC_L1_STATUS),
                  "ERROR: Driver indicated failure to load configuration (status 0xF0000003)");
        afxtest::Click(p, IDC_L1_RESET_LOCAL);
        // Reset on the missing line is refused too, through a read, and with a different status
        // code than Load's.
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "ERROR: Driver indicated failure read register (status 0xF0000002)");
        // Device index -1 stops the click before any request reaches the driver.
        p->m_DeviceIndex = -1;
        p->UpdateData(FALSE);
        afxtest::Click(p, IDC_L1_RESET_LOCAL);
        EXPECT_EQ(Text(p, IDC_L1_STATUS), "ERROR: No Device Selected");
    });
}

TEST_F(FramerPagesTest, DumpPageWritesTheRegisterFileAndSumsTheCounters)
{
    StartSim(false);
    WithPage(CreateFramerDumpPage(), [&](CMyPropertySheet& sheet) {
        auto* p = static_cast<CMyPropertyPage2*>(sheet.GetActivePage());
        uint32_t code = 0;
        sim->Do([&] { code = sim->adapter()->Framer[0].nDeviceCode; });
        EXPECT_EQ(Text(p, IDC_BT_PROTOTYPE), "Proto : " + std::to_string(code) + " ");
        // The value is poked just before the dump, so it must appear in the file and shows the
        // dump reads the live framer.
        sim->Do([&] { sim->r.boards[0]->framer(0)->poke(0xBA, 0xA5); });
        afxtest::Click(p, IDC_BT_DUMP);
        // The file is written to the applet's current directory, which this fixture maps to the
        // "C" folder under its root.
        std::ifstream in(root.dir / "C" / "BT8370DP0.TXT", std::ios::binary);
        ASSERT_TRUE(in.good()) << "the dump file in the current directory";
        std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(Count(file, "Bt8370[0]    Reg 0x"), 512u);
        EXPECT_NE(file.find("Bt8370[0]    Reg 0xba = 0xa5       DL_TEST1 \r\n"), std::string::npos);
        EXPECT_NE(file.find("Bt8370[0]    Reg 0x1d = 0x0       Reserved \r\n"), std::string::npos);
        // The header's date is asctime text, newline included, placed between "[of " and "]". The
        // pattern allows a space-padded day from 1 to 9 or a two-digit day from 10 to 39.
        EXPECT_TRUE(std::regex_search(file, std::regex("^\\* \\* \\* DUMP Device\\[0\\] to File : BT8370DP0.TXT "
                                                       "\\* \\* \\* \\[of \\w{3} \\w{3} ( [1-9]|[1-3]\\d) "
                                                       "\\d\\d:\\d\\d:\\d\\d \\d{4}\n\\] \r\n")));
        // The report control shows the same text as the file; their first 40 characters are
        // compared.
        EXPECT_EQ(Text(p, IDC_BT_REPORT).substr(0, 40), file.substr(0, 40)) << "shown as well";
        EXPECT_TRUE(afxtest::SaveImage(&sheet, ShotPath("framer-dump-page")));

        // Errors from the far end: the first report counts them, the second sums them.
        sim->Do([&] { sim->r.boards[0]->framer(0)->count_errors(2, 5); });
        afxtest::Click(p, IDC_BT_RECEIVE);
        EXPECT_NE(Text(p, IDC_BT_REPORT).find("(Cnt LCV) of Receive Bipolar Violation : 5    Sum= 0 "),
                  std::string::npos)
            << Text(p, IDC_BT_REPORT);
        // The second report shows 0 and "Sum= 5": reading the counter leaves it at 0 in the model,
        // and the page carries the sums between clicks.
        afxtest::Click(p, IDC_BT_RECEIVE);
        EXPECT_NE(Text(p, IDC_BT_REPORT).find("(Cnt LCV) of Receive Bipolar Violation : 0    Sum= 5 "),
                  std::string::npos);
        EXPECT_NE(Text(p, IDC_BT_REPORT).find("(Cnt FEBE) of Receive E1 Far End Block Error : 0 "), std::string::npos);
        // Clear resets the page's running sums, so a report after it shows "Sum= 0" again.
        afxtest::Click(p, IDC_BT_CLEAR);
        afxtest::Click(p, IDC_BT_RECEIVE);
        EXPECT_NE(Text(p, IDC_BT_REPORT).find("Bipolar Violation : 0    Sum= 0 "), std::string::npos);

        afxtest::Click(p, IDC_BT_OTHERS);
        EXPECT_NE(Text(p, IDC_BT_REPORT).find("Status of Device [0] : T1 1.544 MHz line rate"), std::string::npos);
        afxtest::Click(p, IDC_BT_STATISTICS);
        EXPECT_NE(Text(p, IDC_BT_REPORT).find("* * * SLIP BUFFERS  * * *"), std::string::npos);
        afxtest::Click(p, IDC_BT_RBS);
        // This board's default line uses no robbed-bit signalling, so the RBS button shows the
        // notice, not a report.
        EXPECT_NE(Text(p, IDC_BT_REPORT).find("NO ROBBED BIT SIGNALLING ON THIS LINK"), std::string::npos)
            << "an ISDN line";

        // Device 3 is not on this board, so the request is refused and the report shows only the
        // failure line.
        afxtest::SelectCombo(p, IDC_BT_DEVICE, 3);
        afxtest::Click(p, IDC_BT_TRANSMIT);
        EXPECT_EQ(Text(p, IDC_BT_REPORT), "ERROR: Driver indicated failure to load configuration (status 0xF0000003)");
    });
}

// The line loses its framing and gets it back: the driver counts both on the framer's
// interrupt, and the dump page shows the counts and the device as the driver holds it.
TEST_F(FramerPagesTest, DumpPageShowsTheAlarmsTheDriverCountedOnTheLine)
{
    StartSim(false);
    // The helper pumps events until the test holds for the adapter's framer record, checked each
    // time inside sim->Do.
    auto framer = [&](const std::function<bool(const Bt8370&)>& test) {
        return PumpUntil([&] {
            bool yes = false;
            sim->Do([&] { yes = test(sim->adapter()->Framer[0]); });
            return yes;
        });
    };
    // The line must be synchronized and IER7's RLOF bit enabled before the line is taken down.
    // Otherwise the loss of frame would not raise the interrupt the driver counts.
    ASSERT_TRUE(framer([](const Bt8370& f) { return f.nState == SYNCHRONIZED_ON; }));
    ASSERT_TRUE(PumpUntil([&] { return (Peek(0, 0x00C) & 0x02) != 0; })) << "IER7: loss of frame interrupts";
    sim->Do([&] { sim->r.boards[0]->line(0).take_down(); });
    // OnCount and OffCount are the driver's own counts for the alarm bit, read straight from the
    // adapter to confirm the interrupt was handled.
    ASSERT_TRUE(framer([](const Bt8370& f) { return f.Alarm1[6].OnCount == 1; }));
    sim->Do([&] { sim->r.boards[0]->line(0).bring_up(); });
    // Waiting for TlofActive to clear as well ensures the driver has finished with the recovery
    // before the page reads it.
    ASSERT_TRUE(framer([](const Bt8370& f) { return f.Alarm1[6].OffCount == 1 && f.TlofActive == 0; }));
    WithPage(CreateFramerDumpPage(), [&](CMyPropertySheet& sheet) {
        auto* p = static_cast<CMyPropertyPage2*>(sheet.GetActivePage());
        afxtest::Click(p, IDC_BT_RECEIVE);
        const std::string receive = Text(p, IDC_BT_REPORT);
        EXPECT_NE(receive.find("0x4 : Nb (Int ON RLOF) of Receive Loss of Frame Loss : 1    \r\n"), std::string::npos)
            << receive;
        EXPECT_NE(receive.find("0x4 : Nb (Int ON RLOF) of Receive Loss of Frame Recovery : 1    \r\n"),
                  std::string::npos);
        // One loss and one recovery make no repeat, so Repeat stays 0.
        EXPECT_NE(receive.find("0x4 : Nb (Int ON RLOF) of Receive Loss of Frame Repeat : 0    \r\n"),
                  std::string::npos);
        EXPECT_TRUE(afxtest::SaveImage(&sheet, ShotPath("framer-dump-page-alarms")));

        afxtest::Click(p, IDC_BT_OTHERS);
        const std::string others = Text(p, IDC_BT_REPORT);
        EXPECT_NE(others.find("Status of Device [0] : Real Device Used \r\n"), std::string::npos) << others;
        EXPECT_NE(others.find("Status of Device [0] : I.431 Layer1<->Layer2/3 OFF  (0x0) \r\n"), std::string::npos);
        EXPECT_NE(others.find("Nb of bad IRR : 0    \r\n"), std::string::npos);

        // "Clear" clears the driver's counts as well.
        afxtest::Click(p, IDC_BT_CLEAR);
        afxtest::Click(p, IDC_BT_RECEIVE);
        EXPECT_NE(Text(p, IDC_BT_REPORT).find("of Receive Loss of Frame Loss : 0    \r\n"), std::string::npos);
    });
}

TEST_F(FramerPagesTest, RobbedBitReportOfARobbedBitLine)
{
    ChangeHive([](plat::reg::Registry& r) { r.set_dword(kParameters, "SignallingProtocol_0", 0); });
    StartSim(false);
    WithPage(CreateFramerDumpPage(), [&](CMyPropertySheet& sheet) {
        auto* p = static_cast<CMyPropertyPage2*>(sheet.GetActivePage());
        afxtest::Click(p, IDC_BT_RBS);
        std::string s = Text(p, IDC_BT_REPORT);
        EXPECT_NE(s.find("* * * ROBBED BIT SIGNALLING * * *"), std::string::npos) << s.substr(0, 300);
        EXPECT_NE(s.find("RBS[0]: Group used 0  \r\n"), std::string::npos);
        EXPECT_NE(s.find("RBS[0]: Stack Size "), std::string::npos);
        // Each of 32 channels gets two lines, so the count is 64, while only 24 receive traces are
        // printed.
        EXPECT_EQ(Count(s, "RBS[0,"), 64u) << "two lines for each of 32 channels";
        EXPECT_EQ(Count(s, "RxA["), 24u);
        // Every channel's state must have a name on a live line. BADStatus would mean the driver
        // reports a state the report cannot decode.
        EXPECT_EQ(s.find("BADStatus"), std::string::npos) << s.substr(0, 2000);
        EXPECT_TRUE(afxtest::SaveImage(&sheet, ShotPath("framer-dump-page-rbs")));

        // A dump file that cannot be created: the report is still shown.
        fs::create_directories(root.dir / "C" / "BT8370DP0.TXT");
        afxtest::Click(p, IDC_BT_DUMP);
        EXPECT_EQ(Count(Text(p, IDC_BT_REPORT), "Bt8370[0]    Reg 0x"), 512u);
        // The failed dump must leave the directory as it was.
        EXPECT_TRUE(fs::is_directory(root.dir / "C" / "BT8370DP0.TXT"));
    });
}

}  // namespace
