// The line configuration's values: names, defaults, lists, loading, writing, the standard
// configurations and the report text.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "applet/ControlPanel.h"
#include "applet/LineConfigPage.h"
#include "setup/RegValue.h"

namespace linecfg {

// Holds the line configuration's registry value names with their defaults, the list texts paired
// with the values they store, and the loading, writing and editing of those values. Load reads
// each value from the device's key under HKEY_LOCAL_MACHINE, creating missing ones with defaults.
// It fills a local Values and a Tree of "name=value" strings, and hands the Values back only when
// every read succeeds. ExportText turns the Tree into the log text, and Write stores a Values
// again in a fixed order. ApplyStandard, SetInterfaceType, FillNumbers and NumberDigits change
// values only in memory, and each name here must end in a one-digit line placeholder that
// LineValueName replaces.
const ValueName kLineValueNames[kLineValues] = {
    {"LineIntfMode_0", 1},     {"SystemBusMode_0", 2},    {"NetworkSide_0", 0},        {"LineMode_0", 0},
    {"QStackMultiplier_0", 2}, {"LineCode_0", 0},         {"FramingFormat_0", 3},      {"DS0IdleCode_0", 1},
    {"DChRate_0", 0},          {"TxPulseTemplate_0", 0},  {"Modulus_0", 0},            {"WindowSize_0", 7},
    {"SignallingProtocol_0", 1}, {"DChInversion_0", 0},   {"BChProtocol_0", 2},        {"ISDNthroughCSM_0", 0},
    {"SamplingType_0", 2},     {"RBSType_0", 0},          {"RBSCallType_0", 0},        {"RBSProtocol_0", 2},
    {"RBSWinkDuration_0", 0},
};

namespace {

// Value i for list position i; IndexOf reads Values[i] for every text, so a list that uses this
// array may have at most eight entries (kPulses has exactly eight).
constexpr uint32_t kSequence[] = {0, 1, 2, 3, 4, 5, 6, 7};
// The second entry stores 2, so position 1 maps to value 2: "Wink" in RBS protocols and "400" in
// wink durations; a stored 1 has no entry.
const uint32_t kZeroTwo[] = {0, 2};
const uint32_t kFramingValues[] = {0, 1, 2, 3, 4, 5, 6};

// Position 1 ("E1") is the LineMode value for which SetInterfaceType sets SystemBusMode 5.
const char* const kLineModes[] = {"T1", "E1", nullptr};
// The driver takes line codes 0 to 4 and framings 0 to 6, which the setup library writes too.
const char* const kLineCodes[] = {"B8ZS", "B7ZS", "HDB3", "AMI", "UMC", nullptr};
const char* const kFramings[] = {"FT", "SF", "SLC", "ESF", "FAS", "FAS/CAS", "FAS no CRC", nullptr};
const char* const kDChRates[] = {"64", "56", nullptr};
const char* const kIdleCodes[] = {"7F", "FF", nullptr};
const char* const kPulses[] = {"0 133 100",   "133 266 100", "266 399 100", "399 533 100",
                               "533 655 100", "G703 75",     "G703 120",    "Long Haul 100", nullptr};
const char* const kModuli[] = {"128", "8", nullptr};
const char* const kProtocols[] = {"Robbed Bit Signalling", "PRI / Lucent 5ESS",     "PRI / National ISDN 1",
                                  "PRI / Nortel DMS 100",  "PRI / Euro ISDN",       "PRI / French VN4 ISDN",
                                  "Leased Line",           nullptr};
const char* const kInversions[] = {"Inversion OFF", "Inversion ON", nullptr};
const char* const kBChannels[] = {"Transparent", "SS7 HDLC CRC16", "HDLC CRC16", "HDLC CRC32", nullptr};
const char* const kCallTypes[] = {"Analog", "ISDN", nullptr};
const char* const kRbsProtocols[] = {"Immediat", "Wink", nullptr};
const char* const kRbsTypes[] = {"Ear&Mouth", nullptr};
const char* const kWinks[] = {"200", "400", nullptr};
const char* const kNetworkSides[] = {"Slave to network", "Master on network", nullptr};
const char* const kIrqs[] = {"Min", "Max", nullptr};
// Shared by the CSM choice and the outgoing analog choice.
const char* const kCsms[] = {"OFF", "ON", nullptr};
const char* const kSamplings[] = {"Force u law", "Force A law", "Use default", nullptr};

// An empty value gives "name=", which ExportText takes to mean an empty directory number.
std::string Item(const std::string& name, const std::string& value) { return name + "=" + value; }

// One REG_DWORD, created with its default when missing, as its eight-digit text.
bool ReadDword(const std::string& key, const std::string& name, uint32_t fallback, uint32_t* value, std::string* text)
{
    char buffer[1024] = {};
    // The default goes into the buffer before the read, so ReadRegValue gets it from the same
    // buffer it returns the text in.
    DwordToRegData(fallback, reinterpret_cast<BYTE*>(buffer));
    if (!ReadRegValue(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), buffer, sizeof buffer, REG_DWORD, 4))
        return false;
    DWORD v = 0;
    // Text that begins with valid hex but runs past eight characters also fails here.
    if (!HexToDword(buffer, &v) || buffer[8] != '\0')
        return false;  // not a REG_DWORD
    *value = v;
    *text = buffer;
    return true;
}

// The REG_SZ counterpart of ReadDword; a fallback longer than 1023 characters is cut to fit the
// buffer.
bool ReadText(const std::string& key, const std::string& name, const char* fallback, std::string* text)
{
    char buffer[1024] = {};
    std::snprintf(buffer, sizeof buffer, "%s", fallback);
    // The size counts the terminator, so the empty fallback passes 1.
    if (!ReadRegValue(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), buffer, sizeof buffer, REG_SZ,
                      static_cast<DWORD>(std::strlen(buffer) + 1)))
        return false;
    *text = buffer;
    return true;
}

bool WriteDword(const std::string& key, const std::string& name, uint32_t value)
{
    BYTE data[5];
    // Only the first four bytes are written, as the REG_DWORD size.
    DwordToRegData(value, data);
    return WriteRegValue(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), data, REG_DWORD, 4) != 0;
}

bool WriteText(const std::string& key, const std::string& name, const char* text, size_t size)
{
    // strnlen stops at size even if the slot holds no terminator; the size passed on is the
    // character count.
    std::string value(text, strnlen(text, size));
    return WriteRegValue(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), value.c_str(), REG_SZ,
                         static_cast<DWORD>(value.size())) != 0;
}

}  // namespace

// Each choice pairs a list's texts with the values stored for them, so a list position becomes a
// registry value; for the framing choice, "FT" is 0 and "FAS no CRC" is 6.
const Choice kLineModeChoice{kLineModes, kSequence}, kLineCodeChoice{kLineCodes, kSequence},
    kFramingChoice{kFramings, kFramingValues}, kDChRateChoice{kDChRates, kSequence},
    kIdleCodeChoice{kIdleCodes, kSequence}, kPulseChoice{kPulses, kSequence}, kModulusChoice{kModuli, kSequence},
    kProtocolChoice{kProtocols, kSequence}, kInversionChoice{kInversions, kSequence},
    kBChannelChoice{kBChannels, kSequence}, kRbsCallTypeChoice{kCallTypes, kSequence},
    kRbsProtocolChoice{kRbsProtocols, kZeroTwo}, kRbsTypeChoice{kRbsTypes, kSequence},
    kWinkChoice{kWinks, kZeroTwo}, kNetworkSideChoice{kNetworkSides, kSequence}, kIrqChoice{kIrqs, kSequence},
    kCsmChoice{kCsms, kSequence}, kSamplingChoice{kSamplings, kSequence}, kOutgoingAnalogChoice{kCsms, kSequence};

// Counts texts up to the nullptr; a list with nothing before it gives 0.
int Choice::Count() const
{
    int n = 0;
    while (Texts[n] != nullptr) n++;
    return n;
}

// Returns the first position holding the value, or -1 when there is none, as
// kWinkChoice.IndexOf(1) does.
int Choice::IndexOf(uint32_t value) const
{
    for (int i = 0; Texts[i] != nullptr; i++)
        if (Values[i] == value)
            return i;
    return -1;
}

// Built once on the first call and returned by reference from then on.
const std::vector<std::string>& AdapterNames()
{
    static const std::vector<std::string> names = {
        "No board",          "ZELVX24 1 line",         "ZELVX30 4 lines",        "ZELVX30 4 lines, no modems",
        "ZELVX24 1 line, 5 sockets", "ZELVX30 4 lines, 4 sockets", "ZELVX30 2 lines x 2 sockets",
        "ZELVX30 4 lines x 1 socket",
    };
    return names;
}

const std::vector<std::string>& ModuleNames()
{
    // Entry 0 is "Uninstalled", and entry m is row m of ModuleTypeTable, so a list index equals
    // the table row. A row with Word[0] 64, Word[2] 4, Word[3] 8 and Word[5] 0 gives "DIMM 4x8";
    // any other Word[0] gives "SIMM", and a nonzero Word[5] appends " (B)".
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = {"Uninstalled"};
        for (uint32_t m = 1; m < kModuleTypes; m++) {
            const ModuleTypeRow& row = applet::ModuleTypeTable[m];
            char text[64];
            std::snprintf(text, sizeof text, "%s %ux%u%s", row.Word[0] == 64 ? "DIMM" : "SIMM", row.Word[2],
                          row.Word[3], row.Word[5] != 0 ? " (B)" : "");
            n.push_back(text);
        }
        return n;
    }();
    return names;
}

std::string LineValueName(int value, int line)
{
    std::string name = kLineValueNames[value].Name;
    name.back() = static_cast<char>('0' + line);
    return name;
}

std::string NumberName(int line, int number)
{
    char name[] = "Line_0.DirectoryNumber_00";
    name[5] = static_cast<char>('0' + line);
    name[23] = static_cast<char>('0' + number / 10);
    name[24] = static_cast<char>('0' + number % 10);
    return name;
}

std::string ModuleName(int socket) { return "ModuleID_" + std::to_string(socket); }

// The key returned depends only on deviceNumber. The read of SYSTEM\Select only fills current,
// which becomes "" when the read fails or gives empty text, and current may be null.
std::string FullKey(uint32_t deviceNumber, std::string* current)
{
    char text[1024] = {};
    bool read = ReadRegValue(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", "Current", text, sizeof text, REG_DWORD, 0) &&
                text[0] != '\0';
    if (current != nullptr)
        *current = read ? text : "";
    return ParametersKeyOf(deviceNumber);
}

bool Load(const std::string& key, const std::string& current, Values& values, Tree& tree)
{
    // The tree is reset before any read, so a failed load can leave it partly filled while values
    // stays unchanged.
    tree = Tree{};
    tree.Key = key;
    Values read;
    read.Current = current;
    // Unread (no control-set selection in the hive), it shows without a value.
    tree.Top.push_back(Item("Current", current));
    if (!ReadText(key, "MediaType", "ISDN", &read.MediaType))
        return false;
    tree.Top.push_back(Item("MediaType", read.MediaType));

    std::string text;
    // Name, default and destination of each adapter-wide DWORD, read in this order.
    struct {
        const char* name;
        uint32_t fallback;
        uint32_t* value;
    } adapter[] = {{"TimerResolution", 10, &read.TimerResolution},
                   {"IrqStatistics", 0, &read.IrqStatistics},
                   {"AdapterID", 4, &read.AdapterID}};
    for (const auto& a : adapter) {
        if (!ReadDword(key, a.name, a.fallback, a.value, &text))
            return false;
        tree.Adapter.push_back(Item(a.name, text));
    }
    // For each line, every value in kLineValueNames order, then every directory number.
    for (int n = 0; n < kLines; n++) {
        for (int v = 0; v < kLineValues; v++) {
            std::string name = LineValueName(v, n);
            if (!ReadDword(key, name, kLineValueNames[v].Default, &read.Line[n].Value[v], &text))
                return false;
            tree.Lines[n].Values.push_back(Item(name, text));
        }
        for (int k = 0; k < kNumbers; k++) {
            std::string name = NumberName(n, k);
            // A number longer than its slot would be written back cut short: not read.
            if (!ReadText(key, name, "", &text) || text.size() >= static_cast<size_t>(kNumberLength))
                return false;
            // The size check above ensures the text and its terminator fit the slot.
            std::snprintf(read.Line[n].Numbers[k], kNumberLength, "%s", text.c_str());
            tree.Lines[n].Numbers.push_back(Item(name, read.Line[n].Numbers[k]));
        }
    }
    for (int k = 0; k < kModules; k++) {
        // A missing socket module ID is created as 4.
        if (!ReadDword(key, ModuleName(k), 4, &read.ModuleID[k], &text))
            return false;
        tree.Modules.push_back(Item(ModuleName(k), text));
    }
    // Committed only here, after every read succeeded.
    values = read;
    return true;
}

bool Write(const std::string& key, const Values& values)
{
    // MediaType and Current are read by Load but not written. The first failed write stops the
    // rest, and values already written stay written.
    if (!WriteDword(key, "TimerResolution", values.TimerResolution) ||
        !WriteDword(key, "IrqStatistics", values.IrqStatistics) || !WriteDword(key, "AdapterID", values.AdapterID))
        return false;
    for (int n = 0; n < kLines; n++)
        for (int v = 0; v < kLineValues; v++)
            if (!WriteDword(key, LineValueName(v, n), values.Line[n].Value[v]))
                return false;
    for (int n = 0; n < kLines; n++)
        for (int k = 0; k < kNumbers; k++)
            if (!WriteText(key, NumberName(n, k), values.Line[n].Numbers[k], kNumberLength))
                return false;
    for (int k = 0; k < kModules; k++)
        if (!WriteDword(key, ModuleName(k), values.ModuleID[k]))
            return false;
    return true;
}

void ApplyStandard(LineSet& line, Standard which)
{
    // LineIntfMode, SystemBusMode, LineMode, LineCode, FramingFormat, DS0IdleCode, DChRate,
    // TxPulseTemplate, Modulus, WindowSize, SignallingProtocol, DChInversion, BChProtocol.
    static const LineValue kColumns[] = {LineIntfMode, SystemBusMode,  LineMode, LineCode,   FramingFormat,
                                         DS0IdleCode,  DChRate,        TxPulseTemplate, Modulus, WindowSize,
                                         SignallingProtocol, DChInversion, BChProtocol};
    // One row per Standard value, in kColumns order, and the cast below indexes it unchecked, so
    // which must be 0, 1 or 2. Row 1 sets LineMode 1, SystemBusMode 5, LineCode 2 ("HDB3"),
    // FramingFormat 5 ("FAS/CAS"), TxPulseTemplate 6 ("G703 120") and SignallingProtocol 4 ("PRI /
    // Euro ISDN"). Rows 0 and 2 differ only in SignallingProtocol: 1 ("PRI / Lucent 5ESS") against
    // 0 ("Robbed Bit Signalling").
    static const uint32_t kRows[3][std::size(kColumns)] = {
        {1, 2, 0, 0, 3, 1, 0, 0, 0, 7, 1, 0, 2},
        {1, 5, 1, 2, 5, 1, 0, 6, 0, 7, 4, 0, 2},
        {1, 2, 0, 0, 3, 1, 0, 0, 0, 7, 0, 0, 2},
    };
    const uint32_t* row = kRows[static_cast<int>(which)];
    for (size_t c = 0; c < std::size(kColumns); c++)
        line.Value[kColumns[c]] = row[c];
    // Only T1Rbs sets the RBS values, to "Ear&Mouth", "Analog", "Wink" and "400"; the other
    // standards leave them as they were.
    if (which == Standard::T1Rbs) {
        line.Value[RBSType] = 0;
        line.Value[RBSCallType] = 0;
        line.Value[RBSProtocol] = 2;
        line.Value[RBSWinkDuration] = 2;
    }
}

void SetInterfaceType(LineSet& line, uint32_t lineMode)
{
    // Choosing the mode already set keeps a SystemBusMode set by hand. A real change sets it as
    // the standards do: 5 for mode 1, 2 otherwise.
    if (line.Value[LineMode] == lineMode)
        return;
    line.Value[LineMode] = lineMode;
    line.Value[SystemBusMode] = lineMode == 1 ? 5 : 2;
}

std::string ExportText(const Tree& tree)
{
    std::string out = "\n\n\n";  // the first item has no text
    for (const std::string& item : tree.Top) out += "\t" + item + "\n";
    out += tree.Key + "\n";
    // The lines are listed by name once here and again below with their values.
    for (int n = 0; n < kLines; n++) out += "\tLine " + std::to_string(n) + "\n";
    for (const std::string& item : tree.Adapter) out += "\t" + item + "\n";
    for (const std::string& item : tree.Modules) out += "\t" + item + "\n";
    for (int n = 0; n < kLines; n++) {
        out += "\tLine " + std::to_string(n) + " Parameters:\n";
        for (const std::string& item : tree.Lines[n].Values) out += "\t\t" + item + "\n";
        out += "\t\tDirectory Numbers\n";
        for (size_t k = 0; k < tree.Lines[n].Numbers.size(); k++) {
            const std::string& item = tree.Lines[n].Numbers[k];
            // Item leaves "name=" for an empty number, so only numbers with text are listed, each
            // headed by its index, as in "\t\t\t 7: ".
            if (item.empty() || item.back() == '=')
                continue;  // an empty number
            char head[16];
            std::snprintf(head, sizeof head, "\t\t\t%2d: ", static_cast<int>(k));
            out += head + item + "\n";
        }
    }
    return out;
}

std::vector<std::string> FillNumbers(const std::string& first, bool increment)
{
    // Always gives kNumbers rows. An empty first text gives all empty rows, and without increment
    // every row copies first.
    std::vector<std::string> rows{first};
    for (int i = 1; i < kNumbers; i++) {
        std::string next = rows.back();
        // The last three characters count in decimal with carry, so "5550199" is followed by
        // "5550200". The carry stops at the third character, so "1999" becomes "1000", and a
        // non-digit stops it earlier.
        for (size_t k = 0; increment && k < 3 && k < next.size(); k++) {
            char& c = next[next.size() - 1 - k];
            if (c < '0' || c > '9')
                break;  // the counter ends at a character that is no digit
            if (c != '9') {
                c++;
                break;
            }
            c = '0';
        }
        rows.push_back(next);
    }
    return rows;
}

std::string NumberDigits(const std::string& text)
{
    std::string digits;
    // Keeps digits only, at most kNumberLength - 1 of them so they fit a slot with its terminator;
    // "555-0199" gives "5550199".
    for (char c : text)
        if (c >= '0' && c <= '9' && digits.size() < kNumberLength - 1)
            digits += c;
    return digits;
}

}  // namespace linecfg
