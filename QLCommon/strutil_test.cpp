// The file copy and the text utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "QLCommon/strutil.h"
#include "QLCommon/objects_fixture.h"

namespace fs = std::filesystem;

namespace {

// CopyFileByStreams returns COPY_SAME_FILE when both paths name one file, even with letters in
// different case, and COPY_NOT_OPENED when the source or the destination can't be opened; in each
// of those cases the file that exists keeps its text.
TEST(CopyFileByStreams, CopiesWholeOrChangesNothing)
{
    Root root;
    const fs::path drivers = fs::path("C") / "WINNT" / "system32" / "drivers";
    std::ofstream(root.dir / drivers / "armcsm") << "old firmware";
    std::ofstream(root.dir / "C" / "new.bin") << std::string(10000, 'N');
    std::ofstream(root.dir / "C" / "locked.bin") << "locked";
    // A read-only destination can't be opened for writing, which gives the read-only case; the
    // attribute is cleared again at the end of the test.
    ASSERT_TRUE(SetFileAttributesA("C:\\locked.bin", FILE_ATTRIBUTE_READONLY));
    struct Case {
        const char* name;
        const char* source;
        const char* destination;
        int result;
        fs::path unchanged;  // a file whose text must stay
        const char* text;
    } cases[] = {
        {"one path", "C:\\new.bin", "C:\\new.bin", COPY_SAME_FILE, "", ""},
        {"one file by another spelling", "C:\\WINNT\\System32\\drivers\\armcsm", "c:\\winnt\\system32\\DRIVERS\\ARMCSM",
         COPY_SAME_FILE, drivers / "armcsm", "old firmware"},
        {"missing source", "C:\\none.bin", "C:\\WINNT\\system32\\drivers\\armcsm", COPY_NOT_OPENED, drivers / "armcsm",
         "old firmware"},
        {"read-only destination", "C:\\new.bin", "C:\\locked.bin", COPY_NOT_OPENED, fs::path("C") / "locked.bin", "locked"},
        {"destination folder missing", "C:\\new.bin", "C:\\nowhere\\x.bin", COPY_NOT_OPENED, "", ""},
    };
    // Each case checks the returned code and, where a file is named, that its text is unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CopyFileByStreams(c.source, c.destination), c.result);
        if (!c.unchanged.empty()) {
            EXPECT_EQ(root.read(c.unchanged), c.text);
        }
    }
    // The destination spelled with other case still reaches the same file; all 10000 bytes replace
    // the old text and no armcsm.new is left beside it.
    EXPECT_EQ(CopyFileByStreams("C:\\new.bin", "C:\\WINNT\\SYSTEM32\\drivers\\armcsm"), COPY_DONE);
    EXPECT_EQ(root.read(drivers / "armcsm"), std::string(10000, 'N'));
    EXPECT_FALSE(fs::exists(root.dir / drivers / "armcsm.new"));

    // An update staged beside the file it replaces, under the name a copy might take
    // for itself: the destination gets the whole file and the source stays.
    std::ofstream(root.dir / drivers / "armcsm.new") << std::string(5000, 'S');
    // Here the source is itself named armcsm.new; the destination receives all 5000 bytes and the
    // source is still there afterwards.
    EXPECT_EQ(CopyFileByStreams("C:\\WINNT\\system32\\drivers\\armcsm.new", "C:\\WINNT\\system32\\drivers\\armcsm"),
              COPY_DONE);
    EXPECT_EQ(root.read(drivers / "armcsm"), std::string(5000, 'S'));
    EXPECT_EQ(root.read(drivers / "armcsm.new"), std::string(5000, 'S'));
    // Another file beside the destination is left as it was.
    std::ofstream(root.dir / drivers / "armcsm.new") << "someone else's";
    // An armcsm.new that is not the source survives a copy to armcsm untouched.
    EXPECT_EQ(CopyFileByStreams("C:\\new.bin", "C:\\WINNT\\system32\\drivers\\armcsm"), COPY_DONE);
    EXPECT_EQ(root.read(drivers / "armcsm"), std::string(10000, 'N'));
    EXPECT_EQ(root.read(drivers / "armcsm.new"), "someone else's");
    // Any other name beginning with armcsm in the folder would be a copy left behind, and the
    // check fails on it.
    for (auto& e : fs::directory_iterator(root.dir / drivers))
        EXPECT_TRUE(e.path().filename() == "armcsm" || e.path().filename() == "armcsm.new" ||
                    e.path().filename().string().rfind("armcsm", 0) != 0)
            << "no copy left behind: " << e.path().filename();
    SetFileAttributesA("C:\\locked.bin", 0);
}

// ReadTextLine stops at size-1 characters and NUL-terminates, leaving the rest of the line for the
// next call: with size 4 it returns "abc", then "defgh"; CR LF is stripped, a final line without
// CR LF is still returned, and false comes only at end of file.
TEST(TextUtilities, WritersStayInsideTheirBuffers)
{
    Root root;
    std::ofstream(root.dir / "C" / "lines.txt") << "abcdefgh\r\nxy\r\nlast";
    HANDLE f = CreateFileA("C:\\lines.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    char small[5];
    std::memset(small, '#', sizeof small);
    // small[4] is the fifth '#' byte; it must stay '#' because a 4-byte limit may touch only
    // small[0] to small[3].
    char guard = small[4];
    EXPECT_TRUE(ReadTextLine(f, small, 4));
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(small[4], guard) << "nothing past the buffer";
    char line[32];
    EXPECT_TRUE(ReadTextLine(f, line, sizeof line));
    EXPECT_STREQ(line, "defgh");
    EXPECT_TRUE(ReadTextLine(f, line, sizeof line));
    EXPECT_STREQ(line, "xy");
    EXPECT_TRUE(ReadTextLine(f, line, sizeof line));
    EXPECT_STREQ(line, "last") << "a last line without CR LF";
    EXPECT_FALSE(ReadTextLine(f, line, sizeof line));
    CloseHandle(f);

    uint8_t bytes[3];
    // HexToBytes accepts an optional 0x prefix and either case and returns the byte count; it
    // returns -1 when the bytes exceed the buffer or the digit count is odd.
    EXPECT_EQ(HexToBytes(bytes, sizeof bytes, "0x0A1b2C"), 3);
    EXPECT_EQ(bytes[1], 0x1B);
    EXPECT_EQ(HexToBytes(bytes, sizeof bytes, "0A1B2C3D"), -1) << "four bytes do not fit";
    EXPECT_EQ(HexToBytes(bytes, sizeof bytes, "0A1"), -1);
    char hex[8];
    // Three bytes need six upper-case digits plus a NUL, which fits in 8.
    BytesToHex(hex, sizeof hex, bytes, 3);
    EXPECT_STREQ(hex, "0A1B2C");
    char out[12];
    // "ATDT12345;" is 10 characters plus NUL, which fits in 12; with ten digits the result would
    // need 16 bytes, so ReplaceFirst fails and leaves out empty; a template without the pattern is
    // copied as it is.
    EXPECT_TRUE(ReplaceFirst("ATDT%s;", "%s", "12345", out, sizeof out));
    EXPECT_STREQ(out, "ATDT12345;");
    EXPECT_FALSE(ReplaceFirst("ATDT%s;", "%s", "1234567890", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(ReplaceFirst("ATZ", "%s", "x", out, sizeof out));
    EXPECT_STREQ(out, "ATZ");
}

// Durations are in hundredths of a second: 8640000 = 24*60*60*100 is one day, shown "01:00:00:00";
// 99 hundredths is under a second, so it shows zeros.
TEST(TextUtilities, DurationsAndNumbers)
{
    char text[24];
    FormatDuration(text, sizeof text, 8640000);
    EXPECT_STREQ(text, "01:00:00:00");
    FormatDuration(text, sizeof text, 99);
    EXPECT_STREQ(text, "00:00:00:00");
    struct Case {
        const char* text;
        bool ok;
        uint32_t hundredths;
        const char* error;
    } cases[] = {
        {"1:2:3:4", true, 9378400, ""},
        {"", true, 0, ""},
        {"5", true, 5 * 8640000, ""},
        {"100", false, 0, ""},
        {"99:24", false, 0, "Invalid number of hours (24) entered into the Log Duration Field"},
        {"1:2:60", false, 0, "Invalid number of minutes (60) entered into the Log Duration Field"},
        {"1:2:3:4:5", false, 0, ""},
        {"1a", false, 0, ""},
    };
    // ParseDuration reads days:hours:minutes:seconds, so "1:2:3:4" = 8640000 + 2*360000 + 3*6000 +
    // 4*100 = 9378400; a lone number is days, and empty text is zero; 100 days, 24 hours, 60
    // minutes, five parts or letters are refused, the hour and minute errors with a message.
    for (const Case& c : cases) {
        uint32_t h = 0;
        // The error buffer starts as "x", so a failing case that expects a message proves it was
        // written.
        char error[96] = "x";
        EXPECT_EQ(ParseDuration(c.text, &h, error, sizeof error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(h, c.hundredths) << c.text;
        } else if (*c.error) {
            EXPECT_STREQ(error, c.error);
        }
    }
    // ParseNumber takes a 0x hex or a decimal number and gives 0 for text it can't read.
    EXPECT_EQ(ParseNumber("0x1F"), 31u);
    EXPECT_EQ(ParseNumber("42"), 42u);
    EXPECT_EQ(ParseNumber("x"), 0u);
    EXPECT_EQ(IsCommonSourceName("D:\\src\\gp.c"), 0);
    EXPECT_EQ(IsCommonSourceName("D:\\src\\gpx.c"), 1);
    char trimmed[8];
    // CopyTrimmed drops leading blanks and tabs and trailing whitespace, then stops at size-1 = 7
    // characters, returning the count copied.
    EXPECT_EQ(CopyTrimmed(trimmed, "  \tabcdefghij \r\n", sizeof trimmed), 7u);
    EXPECT_STREQ(trimmed, "abcdefg");
    char caret[16];
    // The test expects ^M and ^j to become CR and LF regardless of case, ^e to become 0x05, and ^x
    // to stay as written.
    ExpandCaretEscapes(caret, sizeof caret, "AT^M^j^e^x");
    EXPECT_STREQ(caret, "AT\r\n\x05^x");
}

}  // namespace
