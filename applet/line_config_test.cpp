// The line configuration page against the run's hive: the tree of every parameter, the
// standard configurations and "Update", the five dialogs driven as a person drives them,
// the lists offering every value the driver takes, the system bus following a line's
// interface type, and the exported report against its checked-in text. Each of the some
// 220 values is read and written through the hive file on its own, so a page run takes
// seconds: each test gathers its edits into one Update.
#include "applet/LineConfigPage.h"
#include "applet/applet_fixture.h"

using namespace applettest;
namespace fs = std::filesystem;

namespace {

// The board row at index 7 opens four line tabs, and the module-choice case shows it offers one
// module socket per line; tests use it wherever several lines are needed.
const BoardTypeRow* FourLines() { return &applet::BoardTypeTable[7]; }
// The board row at index 4 opens a single line tab and offers four module choices. It is used
// where one line is enough and where the driver simulation must start with the written values.
const BoardTypeRow* OneLine() { return &applet::BoardTypeTable[4]; }

// The command is sent straight to the dialog, so it reaches the handler whether or not the button
// is enabled. This is how the tests press an Update that is disabled and check that the handler
// itself refuses to write.
void Press(CWnd& dialog, int id) { dialog.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

// The cast is unchecked, so `id` must name a combo box that is a child of `parent`.
CComboBox* Combo(CWnd* parent, int id) { return static_cast<CComboBox*>(parent->GetDlgItem(id)); }

// Collects the texts of the direct children of `parent` only, in sibling order. The result is
// empty when the item has no children.
std::vector<std::string> Children(CTreeCtrl& tree, HTREEITEM parent)
{
    std::vector<std::string> texts;
    for (HTREEITEM i = tree.GetChildItem(parent); i != nullptr; i = tree.GetNextSiblingItem(i))
        texts.push_back(tree.GetItemText(i).str());
    return texts;
}

// Looks for an exact, whole-text match. A prefix such as "WindowSize_2=" alone does not match.
bool Has(const std::vector<std::string>& items, const std::string& text)
{
    return std::find(items.begin(), items.end(), text) != items.end();
}

class LineConfigTest : public AppletTest {
protected:
    // Opens the page of adapter 1 alone; `action` plays the user and the page is closed after it.
    // `opening` answers the message boxes shown while the page opens.
    void RunPage(const BoardTypeRow* row, const std::function<void(CMyPropertyPage3&)>& action,
                 std::vector<int> opening = {}, uint32_t device = 1)
    {
        // The device number picks the driver key. The default of 1 has a key in the fixture's
        // hive; 7 is used to reach the case where no key can be opened.
        CMyPropertyPage3 page(device, row);
        // Answers are queued before DoModal because these boxes appear while the page initialises,
        // before the action runs.
        for (int answer : opening) afxtest::AnswerMessageBox(answer);
        // The callback runs once the modal loop is up. It always ends with Cancel, so the hive
        // changes only through an Update the action presses, or through values the page creates as
        // it opens.
        afxtest::RunModal([&](CWnd*) {
            action(page);
            Press(page, IDCANCEL);
        });
        // Blocks until the Cancel pressed in the callback closes the page.
        page.DoModal();
    }
    // Runs the dialog that `button` opens with `inside` playing the user in it; `boxes`
    // answers the message boxes the dialog shows.
    static void InDialog(CMyPropertyPage3& page, int button, const std::function<void(CWnd&)>& inside,
                         std::vector<int> boxes = {})
    {
        // The callback and the answers must both be queued before the click, because the click
        // opens the dialog modally and does not return until the dialog closes. `inside` is
        // captured by copy so the callback keeps its own function.
        afxtest::RunModal([inside](CWnd* dialog) { inside(*dialog); });
        for (int answer : boxes) afxtest::AnswerMessageBox(answer);
        afxtest::Click(&page, button);
    }
    // Reads a DWORD from the Parameters key of the hive file in `root.dir`, so it sees only what
    // has been written to the file, not what the page still holds.
    std::optional<uint32_t> Hive(const std::string& name) { return HiveDword(root.dir, kParameters, name.c_str()); }
    std::optional<std::string> HiveSz(const std::string& name)
    {
        // The hive file is loaded afresh on each call, so every read reflects the latest write. A
        // failed load is reported as a test failure instead of passing silently.
        plat::reg::Registry r;
        EXPECT_TRUE(r.load_reg_file((root.dir / "registry.reg").string()).ok);
        return r.get_sz(kParameters, name);
    }
};

// ---- loading ---------------------------------------------------------------------------------

TEST_F(LineConfigTest, OpeningReadsEveryValueCreatingMissingOnesIntoTheTree)
{
    ChangeHive([](plat::reg::Registry& r) {
        r.delete_value(kParameters, "WindowSize_2");
        r.set_dword(kParameters, "SignallingProtocol_1", 0);
    });
    RunPage(FourLines(), [&](CMyPropertyPage3& page) {
        EXPECT_EQ(page.m_Tabs.GetItemCount(), 4);
        CTreeCtrl& tree = page.m_Tree;
        HTREEITEM top = tree.GetRootItem();
        // The first root item has empty text and holds the control-set entries. The driver key
        // follows it as a sibling.
        EXPECT_EQ(tree.GetItemText(top).str(), "");
        EXPECT_EQ(Children(tree, top), (std::vector<std::string>{"Current=", "MediaType=ISDN"}))
            << "Current is shown also when the hive has no control-set selection";
        HTREEITEM key = tree.GetNextSiblingItem(top);
        EXPECT_EQ(tree.GetItemText(key).str(), "SYSTEM\\CurrentControlSet\\Services\\VORNET1\\Parameters");
        std::vector<std::string> keyItems = Children(tree, key);
        // The key holds the four line items first, then the key-level values: index 4 is the first
        // value, TimerResolution, and index 16 is the last, ModuleID_9.
        ASSERT_EQ(keyItems.size(), 4u + 3u + 10u);
        EXPECT_EQ(keyItems[0], "Line 0");
        EXPECT_EQ(keyItems[4], "TimerResolution=0000000A");
        EXPECT_EQ(keyItems[16], "ModuleID_9=00000004");
        // m_LineItem maps a line number to its tree item. Each line has 22 children, and the last
        // child is the Directory Numbers folder.
        std::vector<std::string> line2 = Children(tree, page.m_LineItem[2]);
        ASSERT_EQ(line2.size(), 22u);
        EXPECT_TRUE(Has(line2, "WindowSize_2=00000007")) << "the missing value shows its default";
        EXPECT_EQ(line2.back(), "Directory Numbers");
        std::vector<std::string> numbers = Children(tree, [&] {
            HTREEITEM i = tree.GetChildItem(page.m_LineItem[0]);
            while (tree.GetNextSiblingItem(i) != nullptr) i = tree.GetNextSiblingItem(i);
            return i;
        }());
        // There are 31 numbers, indexed 0 to 30. Number 17 shows its stored digits, while number
        // 30 has no stored value and shows as empty.
        ASSERT_EQ(numbers.size(), 31u);
        EXPECT_EQ(numbers[17], "Line_0.DirectoryNumber_17=5551017");
        EXPECT_EQ(numbers[30], "Line_0.DirectoryNumber_30=");
        EXPECT_FALSE(page.GetDlgItem(IDC_LC_UPDATE)->IsWindowEnabled()) << "nothing edited yet";
        EXPECT_TRUE(page.GetDlgItem(IDC_LC_LAYER2)->IsWindowEnabled());
        // Selecting a tab sets m_CurrentLine, and the Layer 2 button follows the signalling
        // protocol of that line.
        afxtest::SelectTab(&page, IDC_LC_TABS, 1);
        EXPECT_EQ(page.m_CurrentLine, 1);
        EXPECT_FALSE(page.GetDlgItem(IDC_LC_LAYER2)->IsWindowEnabled()) << "robbed bit has no signalling link";
    });
    // Update was never pressed, so these values were written by the opening itself when it created
    // the missing ones.
    EXPECT_EQ(Hive("WindowSize_2"), 7u) << "created with its default";
    EXPECT_EQ(HiveSz("Line_3.DirectoryNumber_30"), "") << "a missing number is created empty";
}

// Made by the sheet, the page serves the adapter that is current when it opens.
TEST_F(LineConfigTest, ThePageOfTheSheetServesItsCurrentAdapter)
{
    // A default-constructed page takes its adapter from the global sheet, so the global must point
    // at a sheet before the page opens.
    CMyPropertySheet sheet(nullptr);
    GPropertySheet = &sheet;
    sheet.m_AdapterCount = 2;
    // Adapter slot 1 maps to device 1, whose key exists; slot 0 maps to device 3.
    sheet.m_DeviceNumbers[0] = 3;
    sheet.m_DeviceNumbers[1] = 1;
    CMyPropertyPage3 page;
    // These fields are set after the page is constructed. The checks below pass, which shows the
    // page reads the sheet when it opens, not when it is built.
    sheet.m_CurrentAdapter = 1;
    sheet.m_pBoardRow = FourLines();
    afxtest::RunModal([&](CWnd*) {
        EXPECT_EQ(page.m_Tabs.GetItemCount(), 4);
        EXPECT_EQ(page.m_Key, "SYSTEM\\CurrentControlSet\\Services\\VORNET1\\Parameters");
        EXPECT_EQ(page.m_Values.Line[0].Numbers[1], std::string("5551001"));
        Press(page, IDCANCEL);
    });
    page.DoModal();
    // The sheet is a local and dies with this scope, so the global is cleared to keep later tests
    // from reaching a destroyed sheet.
    GPropertySheet = nullptr;
}

TEST_F(LineConfigTest, ModuleChoicesFollowTheBoardRowOfTheLine)
{
    // Each case gives, for one board row and one selected line, the ModuleID index that each of
    // the four module choices edits.
    struct Case {
        const char* board;
        const BoardTypeRow* row;
        int tabs;
        int line;
        std::vector<int> sockets;  // ModuleID index of choices 0 to 3, -1 hidden
    } cases[] = {
        {"four lines, one socket each", FourLines(), 4, 2, {2, -1, -1, -1}},
        {"one line, five sockets: four choices", OneLine(), 1, 0, {0, 1, 2, 3}},
        {"two lines of two sockets", &applet::BoardTypeTable[6], 4, 1, {2, 3, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        RunPage(c.row, [&](CMyPropertyPage3& page) {
            EXPECT_EQ(page.m_Tabs.GetItemCount(), c.tabs);
            afxtest::SelectTab(&page, IDC_LC_TABS, c.line);
            // A choice is visible exactly when it maps to a ModuleID index; -1 hides it.
            for (int k = 0; k < 4; k++) {
                EXPECT_EQ(page.ModuleSocket(k), c.sockets[k]) << "choice " << k;
                EXPECT_EQ(page.GetDlgItem(IDC_LC_MODULE_FIRST + k)->IsWindowVisible() != FALSE, c.sockets[k] >= 0);
            }
            int last = c.sockets[0];
            // SetCurSel sends no notification, so the selection change is sent by hand to reach
            // the page's handler.
            Combo(&page, IDC_LC_MODULE_FIRST)->SetCurSel(7);
            page.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_LC_MODULE_FIRST, CBN_SELCHANGE), 0);
            EXPECT_TRUE(page.GetDlgItem(IDC_LC_UPDATE)->IsWindowEnabled());
            // Combo position 7 is stored as ModuleID 7, and the edit enables Update.
            EXPECT_EQ(page.m_Values.ModuleID[last], 7u);
        });
    }
}

TEST_F(LineConfigTest, AKeyThatCannotBeOpenedIsReported)
{
    // Device 7 has no key. The one queued IDOK answers the error box shown while the page opens.
    RunPage(FourLines(), [](CMyPropertyPage3&) {}, {IDOK}, 7);
    ASSERT_EQ(afxtest::MessageBoxes().size(), 1u);
    EXPECT_EQ(afxtest::MessageBoxes()[0].text, "Cannot Open Key or Key Value not found. Re-Install the Driver.");
    EXPECT_EQ(afxtest::MessageBoxes()[0].caption, "Error");

    // The key is gone when Update writes: its message, and the page keeps its edits.
    RunPage(FourLines(), [&](CMyPropertyPage3& page) {
        afxtest::Click(&page, IDC_LC_PRI_E1);
        // The key is removed while the page is open, so the write made by Update fails.
        ChangeHive([](plat::reg::Registry& r) { r.delete_key(kParameters); });
        afxtest::AnswerMessageBox(IDOK);
        Press(page, IDC_LC_UPDATE);
        // After the failed write the edit is still held and Update stays enabled, so the user can
        // retry.
        EXPECT_EQ(page.m_Values.Line[0].Value[linecfg::LineMode], 1u);
        EXPECT_TRUE(page.GetDlgItem(IDC_LC_UPDATE)->IsWindowEnabled());
    });
    // The list of boxes runs across both page runs, so the Update error is the second box.
    ASSERT_EQ(afxtest::MessageBoxes().size(), 2u);
    EXPECT_EQ(afxtest::MessageBoxes()[1].text, "Cannot open key. Re-Install the Driver.");
}

// After a load that stopped at a value it could not take, nothing the page holds was read:
// Update writes none of it, whatever the user changes.
TEST_F(LineConfigTest, AFailedLoadIsNeverWrittenBack)
{
    struct Case {
        const char* name;
        std::function<void(plat::reg::Registry&)> change;
    };
    // ChangeHive applies its changes to the same hive one after another. The second case therefore
    // stores LineCode_2 as a DWORD again, and only the 1500-digit number is left to stop the load.
    const Case cases[] = {
        {"a line value stored as text", [](plat::reg::Registry& r) { r.set_sz(kParameters, "LineCode_2", "3"); }},
        {"a number longer than its slot",
         [](plat::reg::Registry& r) {
             r.set_dword(kParameters, "LineCode_2", 3);
             r.set_sz(kParameters, "Line_1.DirectoryNumber_07", std::string(1500, '4'));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeHive(c.change);
        // A first opening creates the missing values the load passes before it stops.
        RunPage(FourLines(), [](CMyPropertyPage3&) {}, {IDOK});
        const std::string before = HiveText(root.dir);
        RunPage(FourLines(), [&](CMyPropertyPage3& page) {
            afxtest::Click(&page, IDC_LC_PRI_T1);
            // These edits would normally enable Update. After a failed load Update stays disabled,
            // and the sent command below checks that the handler refuses as well.
            afxtest::SelectCombo(&page, IDC_LC_ADAPTER_ID, 2);
            EXPECT_FALSE(page.GetDlgItem(IDC_LC_UPDATE)->IsWindowEnabled());
            Press(page, IDC_LC_UPDATE);
        }, {IDOK});
        // The whole hive text is compared, so no value at all may have been written.
        EXPECT_EQ(HiveText(root.dir), before);
        ASSERT_FALSE(afxtest::MessageBoxes().empty());
        EXPECT_EQ(afxtest::MessageBoxes().back().text,
                  "Cannot Open Key or Key Value not found. Re-Install the Driver.");
    }
}

// ---- standard configurations and Update -------------------------------------------------------

TEST_F(LineConfigTest, StandardConfigurationsAreWrittenByUpdateForTheirLine)
{
    using namespace linecfg;
    ChangeHive([](plat::reg::Registry& r) {
        r.set_dword(kParameters, "LineMode_3", 1);
        r.set_dword(kParameters, "SystemBusMode_3", 5);
        r.set_dword(kParameters, "FramingFormat_3", 5);
        for (int n = 0; n < 4; n++) {
            r.set_dword(kParameters, "RBSType_" + std::to_string(n), 1);
            r.set_dword(kParameters, "RBSCallType_" + std::to_string(n), 1);
            r.set_dword(kParameters, "RBSProtocol_" + std::to_string(n), 0);
            r.set_dword(kParameters, "Modulus_" + std::to_string(n), 1);
        }
    });
    // `expect` lists the values in the order of `columns` below; index 2 is LineMode and index 10
    // is SignallingProtocol.
    struct Case {
        int button;
        int line;
        // LineIntfMode, SystemBusMode, LineMode, LineCode, FramingFormat, DS0IdleCode, DChRate,
        // TxPulseTemplate, Modulus, WindowSize, SignallingProtocol, DChInversion, BChProtocol,
        // RBSType, RBSCallType, RBSProtocol, RBSWinkDuration
        uint32_t expect[17];
    } cases[] = {
        {IDC_LC_PRI_E1, 1, {1, 5, 1, 2, 5, 1, 0, 6, 0, 7, 4, 0, 2, 1, 1, 0, 0}},
        {IDC_LC_T1_RBS, 2, {1, 2, 0, 0, 3, 1, 0, 0, 0, 7, 0, 0, 2, 0, 0, 2, 2}},
        {IDC_LC_PRI_T1, 3, {1, 2, 0, 0, 3, 1, 0, 0, 0, 7, 1, 0, 2, 1, 1, 0, 0}},
    };
    const LineValue columns[] = {LineIntfMode, SystemBusMode, LineMode,     LineCode,    FramingFormat, DS0IdleCode,
                                 DChRate,      TxPulseTemplate, Modulus,    WindowSize,  SignallingProtocol,
                                 DChInversion, BChProtocol,   RBSType,      RBSCallType, RBSProtocol,   RBSWinkDuration};
    RunPage(FourLines(), [&](CMyPropertyPage3& page) {
        // Each button is clicked on its own line's tab, so all three lines are edited before the
        // single Update.
        for (const Case& c : cases) {
            SCOPED_TRACE("button " + std::to_string(c.button) + " line " + std::to_string(c.line));
            afxtest::SelectTab(&page, IDC_LC_TABS, c.line);
            afxtest::Click(&page, c.button);
            EXPECT_TRUE(page.GetDlgItem(IDC_LC_UPDATE)->IsWindowEnabled());
            // The interface-type combo position equals the LineMode the button set: 1 for E1 and 0
            // for T1.
            EXPECT_EQ(Combo(&page, IDC_LC_INTERFACE_TYPE)->GetCurSel(), static_cast<int>(c.expect[2]));
            // Layer 2 is enabled only when the signalling protocol is not 0; T1 RBS sets 0, so its
            // Layer 2 is disabled.
            EXPECT_EQ(page.GetDlgItem(IDC_LC_LAYER2)->IsWindowEnabled() != FALSE, c.expect[10] != 0);
        }
        // One Update writes the edits of all three lines and then reloads, which disables Update
        // and rebuilds the tree.
        Press(page, IDC_LC_UPDATE);
        EXPECT_FALSE(page.GetDlgItem(IDC_LC_UPDATE)->IsWindowEnabled()) << "a load disables Update";
        // The framing values here are single digits, 5 and 3, so seven leading zeros give the
        // eight-digit hex text of the tree.
        for (const Case& c : cases)
            EXPECT_TRUE(Has(Children(page.m_Tree, page.m_LineItem[c.line]),
                            LineValueName(FramingFormat, c.line) + "=0000000" + std::to_string(c.expect[4])))
                << "the tree is read again";
    });
    for (const Case& c : cases) {
        SCOPED_TRACE("button " + std::to_string(c.button) + " line " + std::to_string(c.line));
        for (size_t k = 0; k < std::size(columns); k++)
            EXPECT_EQ(Hive(LineValueName(columns[k], c.line)), c.expect[k]) << kLineValueNames[columns[k]].Name;
    }
    EXPECT_EQ(Hive(LineValueName(Modulus, 0)), 1u) << "line 0 is left alone";
}

// The bus mode follows a change of interface type on the line it was made on, whichever
// tab is showing when Update is pressed; a line whose type did not change keeps its bus.
TEST_F(LineConfigTest, InterfaceTypeChangeMovesThatLinesBusWhicheverTabShows)
{
    ChangeHive([](plat::reg::Registry& r) {
        r.set_dword(kParameters, "LineMode_3", 1);
        r.set_dword(kParameters, "SystemBusMode_3", 10);
        r.set_dword(kParameters, "SystemBusMode_2", 5);
    });
    RunPage(FourLines(), [&](CMyPropertyPage3& page) {
        afxtest::SelectTab(&page, IDC_LC_TABS, 1);
        afxtest::SelectCombo(&page, IDC_LC_INTERFACE_TYPE, 1);
        afxtest::SelectTab(&page, IDC_LC_TABS, 0);
        afxtest::SelectCombo(&page, IDC_LC_INTERFACE_TYPE, 0);  // no change: T1 already
        afxtest::SelectTab(&page, IDC_LC_TABS, 3);
        afxtest::SelectCombo(&page, IDC_LC_INTERFACE_TYPE, 0);
        afxtest::SelectTab(&page, IDC_LC_TABS, 2);
        EXPECT_TRUE(page.GetDlgItem(IDC_LC_UPDATE)->IsWindowEnabled());
        Press(page, IDC_LC_UPDATE);
    });
    EXPECT_EQ(Hive("LineMode_1"), 1u);
    EXPECT_EQ(Hive("SystemBusMode_1"), 5u) << "switched to E1 on another tab than the one showing at Update";
    EXPECT_EQ(Hive("SystemBusMode_0"), 2u);
    EXPECT_EQ(Hive("SystemBusMode_2"), 5u) << "the showing line kept its type and its bus";
    EXPECT_EQ(Hive("LineMode_3"), 0u);
    EXPECT_EQ(Hive("SystemBusMode_3"), 2u) << "back to T1";
}

// ---- the lists ---------------------------------------------------------------------------------

// Every value the driver takes (and the setup library writes) has an entry; a stored value
// without one is shown as none and kept; no OK writes a value the user did not pick.
TEST_F(LineConfigTest, ListsOfferEveryValueTheDriverTakesAndKeepOthers)
{
    using namespace linecfg;
    // Each range names a list and the span of stored values it must offer; IndexOf returns a
    // negative number for a value that has no entry.
    struct Range {
        const char* name;
        const Choice& choice;
        uint32_t first, last;
    } ranges[] = {
        {"LineCode", kLineCodeChoice, 0, 4},       {"FramingFormat", kFramingChoice, 0, 6},
        {"DChRate", kDChRateChoice, 0, 1},         {"DS0IdleCode", kIdleCodeChoice, 0, 1},
        {"TxPulseTemplate", kPulseChoice, 0, 7},   {"Modulus", kModulusChoice, 0, 1},
        {"SignallingProtocol", kProtocolChoice, 0, 6}, {"DChInversion", kInversionChoice, 0, 1},
        {"BChProtocol", kBChannelChoice, 0, 3},    {"RBSCallType", kRbsCallTypeChoice, 0, 1},
        {"NetworkSide", kNetworkSideChoice, 0, 1}, {"IrqStatistics", kIrqChoice, 0, 1},
        {"ISDNthroughCSM", kCsmChoice, 0, 1},      {"SamplingType", kSamplingChoice, 0, 2},
        {"LineMode", kLineModeChoice, 0, 1},
    };
    for (const Range& r : ranges)
        for (uint32_t v = r.first; v <= r.last; v++) EXPECT_GE(r.choice.IndexOf(v), 0) << r.name << " " << v;
    // For RBS protocol and wink duration the value 2 sits at entry 1, so entry positions and
    // stored values differ for these lists.
    EXPECT_EQ(kRbsProtocolChoice.IndexOf(2), 1);
    EXPECT_EQ(kWinkChoice.IndexOf(2), 1);

    ChangeHive([](plat::reg::Registry& r) {
        r.set_dword(kParameters, "LineCode_0", 4);
        r.set_dword(kParameters, "FramingFormat_0", 6);
        r.set_dword(kParameters, "TxPulseTemplate_0", 9);
        r.set_dword(kParameters, "RBSProtocol_0", 1);
        r.set_dword(kParameters, "SignallingProtocol_0", 0);
        r.set_dword(kParameters, "SignallingProtocol_1", 0);
        r.set_dword(kParameters, "RBSProtocol_1", 2);
    });
    RunPage(FourLines(), [&](CMyPropertyPage3& page) {
        InDialog(page, IDC_LC_LAYER1, [](CWnd& d) {
            EXPECT_EQ(Combo(&d, IDC_L1_LINE_CODE)->GetCount(), 5);
            CString text;
            Combo(&d, IDC_L1_LINE_CODE)->GetLBText(Combo(&d, IDC_L1_LINE_CODE)->GetCurSel(), text);
            EXPECT_EQ(text.str(), "UMC");
            Combo(&d, IDC_L1_FRAMING)->GetLBText(Combo(&d, IDC_L1_FRAMING)->GetCurSel(), text);
            EXPECT_EQ(text.str(), "FAS no CRC");
            EXPECT_EQ(Combo(&d, IDC_L1_PULSE)->GetCurSel(), -1) << "9 has no entry";
            Press(d, IDOK);
        });
        InDialog(page, IDC_LC_LAYER3, [](CWnd& d) {
            EXPECT_EQ(Combo(&d, IDC_L3_RBS_PROTOCOL)->GetCurSel(), -1) << "1 has no entry";
            Press(d, IDOK);
        });
        // Confirming a dialog with OK enables Update even when no value was picked.
        EXPECT_TRUE(page.GetDlgItem(IDC_LC_UPDATE)->IsWindowEnabled());
        afxtest::SelectTab(&page, IDC_LC_TABS, 1);
        InDialog(page, IDC_LC_LAYER1, [](CWnd& d) {
            afxtest::SelectCombo(&d, IDC_L1_LINE_CODE, 3);
            afxtest::SelectCombo(&d, IDC_L1_FRAMING, 6);
            afxtest::SelectCombo(&d, IDC_L1_PULSE, 7);
            Press(d, IDOK);
        });
        InDialog(page, IDC_LC_LAYER3, [](CWnd& d) {
            afxtest::SelectCombo(&d, IDC_L3_RBS_PROTOCOL, 0);
            afxtest::SelectCombo(&d, IDC_L3_RBS_WINK, 1);
            Press(d, IDOK);
        });
        Press(page, IDC_LC_UPDATE);
    });
    EXPECT_EQ(Hive("LineCode_0"), 4u);
    EXPECT_EQ(Hive("FramingFormat_0"), 6u);
    // An entry with no selection writes the stored value back, never a position of -1.
    EXPECT_EQ(Hive("TxPulseTemplate_0"), 9u) << "kept, never 0xFFFFFFFF";
    EXPECT_EQ(Hive("RBSProtocol_0"), 1u);
    EXPECT_EQ(Hive("LineCode_1"), 3u);
    EXPECT_EQ(Hive("FramingFormat_1"), 6u);
    EXPECT_EQ(Hive("TxPulseTemplate_1"), 7u);
    EXPECT_EQ(Hive("RBSProtocol_1"), 0u);
    EXPECT_EQ(Hive("RBSWinkDuration_1"), 2u) << "the second entry stores 2";
}

// What the page writes is what the driver runs with when it starts next.
TEST_F(LineConfigTest, TheDriverStartsWithWhatUpdateWrote)
{
    // PRI E1 on the one-line board, followed by framing 6, line code 4 and a queue stack
    // multiplier of 3, all written by one Update.
    RunPage(OneLine(), [&](CMyPropertyPage3& page) {
        afxtest::Click(&page, IDC_LC_PRI_E1);
        InDialog(page, IDC_LC_LAYER1, [](CWnd& d) {
            afxtest::SelectCombo(&d, IDC_L1_FRAMING, 6);
            afxtest::SelectCombo(&d, IDC_L1_LINE_CODE, 4);
            Press(d, IDOK);
        });
        InDialog(page, IDC_LC_ADVANCED, [](CWnd& d) {
            afxtest::SetText(&d, IDC_ADV_QSTACK, "3");
            Press(d, IDOK);
        });
        Press(page, IDC_LC_UPDATE);
    });
    // The simulated driver starts from the hive file, so these checks confirm that Update wrote
    // these values to the file.
    StartSim(false);
    sim->Do([&] {
        Adapter* a = sim->adapter();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->LineMode[0], 1u);
        EXPECT_EQ(a->SystemBusMode[0], 5u);
        EXPECT_EQ(a->FramingFormat[0], 6u);
        EXPECT_EQ(a->LineCode[0], 4u);
        // SignallingProtocol 4 and TxPulseTemplate 6 come from the PRI E1 button, the same values
        // as the PRI E1 row of the standard-configuration test.
        EXPECT_EQ(a->SignallingProtocol[0], 4u);
        EXPECT_EQ(a->TxPulseTemplate[0], 6u);
        EXPECT_EQ(a->QStackMultiplier[0], 3u);
    });
}

// ---- the dialogs -------------------------------------------------------------------------------

TEST_F(LineConfigTest, LayerDialogsKeepTheirControlsInStepAndValidate)
{
    using namespace linecfg;
    ChangeHive([](plat::reg::Registry& r) { r.set_dword(kParameters, "SignallingProtocol_0", 1); });
    RunPage(FourLines(), [&](CMyPropertyPage3& page) {
        InDialog(page, IDC_LC_LAYER2, [](CWnd& w) {
            auto& d = static_cast<cly2cfg&>(w);
            // The window range starts at 127 and drops to 7 when the second modulus entry is
            // picked.
            EXPECT_EQ(d.m_Slider.GetRangeMax(), 127);
            afxtest::SelectCombo(&d, IDC_L2_MODULUS, 1);
            EXPECT_EQ(d.m_Slider.GetRangeMax(), 7) << "modulus 8 keeps the window within 7";
            int low = 0, high = 0;
            d.m_Spin.GetRange(low, high);
            EXPECT_EQ(high, 7);
            // The slider and the spin follow each other both ways: the slider moved to 5 sets the
            // spin to 5, and the spin moved by -2 sets the slider to 3.
            afxtest::MoveSlider(&d, IDC_L2_SLIDER, 5);
            EXPECT_EQ(d.m_Spin.GetPos(), 5);
            afxtest::SpinBy(&d, IDC_L2_SPIN, -2);
            EXPECT_EQ(d.m_Slider.GetPos(), 3);
            // 100 lies outside 1 to 7, so OK shows the range box, answered by the one IDOK queued
            // below, and the dialog stays open. The value 6 is then accepted.
            afxtest::SetText(&d, IDC_L2_WINDOW, "100");
            Press(d, IDOK);  // refused
            afxtest::SetText(&d, IDC_L2_WINDOW, "6");
            Press(d, IDOK);
        }, {IDOK});
        // The RBS controls are hidden until protocol entry 0 is picked; then the RBS protocol
        // combo and its labels show.
        InDialog(page, IDC_LC_LAYER3, [](CWnd& d) {
            EXPECT_FALSE(d.GetDlgItem(IDC_L3_RBS_PROTOCOL)->IsWindowVisible());
            afxtest::SelectCombo(&d, IDC_L3_PROTOCOL, 0);
            EXPECT_TRUE(d.GetDlgItem(IDC_L3_RBS_PROTOCOL)->IsWindowVisible());
            EXPECT_TRUE(d.GetDlgItem(IDC_L3_RBS_LABEL_FIRST + 3)->IsWindowVisible());
            afxtest::SelectCombo(&d, IDC_L3_RBS_CALL_TYPE, 1);
            afxtest::SelectCombo(&d, IDC_L3_BCHANNEL, 3);
            Press(d, IDOK);
        });
        // The protocol is now 0, so the page disables Layer 2 for this line.
        EXPECT_FALSE(page.GetDlgItem(IDC_LC_LAYER2)->IsWindowEnabled()) << "now robbed bit";
        Press(page, IDC_LC_UPDATE);
    });
    ASSERT_EQ(BoxTexts().size(), 1u);
    EXPECT_EQ(BoxTexts()[0], "Please enter an integer between 1 and 7.");
    EXPECT_EQ(Hive("Modulus_0"), 1u);
    EXPECT_EQ(Hive("WindowSize_0"), 6u);
    EXPECT_EQ(Hive("SignallingProtocol_0"), 0u);
    EXPECT_EQ(Hive("RBSCallType_0"), 1u);
    EXPECT_EQ(Hive("BChProtocol_0"), 3u);
}

TEST_F(LineConfigTest, DirectoryNumbersAreFilledEditedAndStoredAsDigits)
{
    // With `true`, FillNumbers returns 31 rows that count up from the given number, for example
    // 5550209 up to 5550239.
    auto rows = linecfg::FillNumbers("5550209", true);
    ASSERT_EQ(rows.size(), 31u);
    for (int k = 0; k < 31; k++) EXPECT_EQ(rows[k], "5550" + std::to_string(209 + k)) << k;
    // The count keeps the number of digits: 998, 999, then 000. For "12", row 8 is 12 + 8 = 20.
    EXPECT_EQ(linecfg::FillNumbers("998", true)[2], "000") << "the hundreds wrap";
    EXPECT_EQ(linecfg::FillNumbers("12", true)[8], "20");
    // Everything but digits is dropped, and the result is capped at 39 digits.
    EXPECT_EQ(linecfg::NumberDigits("(555) 12-34 x"), "5551234");
    EXPECT_EQ(linecfg::NumberDigits(std::string(60, '7')).size(), 39u);

    RunPage(FourLines(), [&](CMyPropertyPage3& page) {
        afxtest::SelectTab(&page, IDC_LC_TABS, 2);
        InDialog(page, IDC_LC_NUMBERS, [](CWnd& w) {
            auto& d = static_cast<CDirNumberCfg&>(w);
            EXPECT_EQ(d.m_List.GetCount(), 31);
            // Fill with an empty first number shows the first box. The first of the two queued
            // IDOK answers closes it.
            afxtest::Click(&d, IDC_DN_FILL);  // nothing entered
            // The list keeps the text as typed, dashes included, and the hive stores only the
            // digits, as the checks after Update show.
            afxtest::SetText(&d, IDC_DN_FIRST, "555-0209");
            afxtest::Click(&d, IDC_DN_FILL);
            CString row;
            d.m_List.GetLBText(30, row);
            EXPECT_EQ(row.str(), "555-0239");
            // Moving the spin selects the matching row. Moving it again stores the edit text in
            // the row that was selected.
            afxtest::SpinBy(&d, IDC_DN_SPIN, 5);
            EXPECT_EQ(d.m_List.GetCurSel(), 5);
            afxtest::SetText(&d, IDC_DN_LIST, "555 77 66");
            afxtest::SpinBy(&d, IDC_DN_SPIN, 1);  // puts the edit back into row 5
            d.m_List.GetLBText(5, row);
            EXPECT_EQ(row.str(), "555 77 66");
            // Rows run from 0 to 30, so channel 31 shows the second box before OK closes the
            // dialog.
            afxtest::SetText(&d, IDC_DN_CHANNEL, "31");
            d.SendMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 31), reinterpret_cast<LPARAM>(d.m_Spin.m_hWnd));
            Press(d, IDOK);
        }, {IDOK, IDOK});
        Press(page, IDC_LC_UPDATE);
    });
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"No number entered.", "Wrong Channel Number"}));
    EXPECT_EQ(HiveSz("Line_2.DirectoryNumber_00"), "5550209");
    EXPECT_EQ(HiveSz("Line_2.DirectoryNumber_05"), "5557766");
    EXPECT_EQ(HiveSz("Line_2.DirectoryNumber_30"), "5550239");
    EXPECT_EQ(HiveSz("Line_0.DirectoryNumber_00"), "5551000") << "other lines keep theirs";
}

TEST_F(LineConfigTest, AdvancedShowsThePageValuesAndEditsTheCurrentLine)
{
    RunPage(FourLines(), [&](CMyPropertyPage3& page) {
        afxtest::SelectTab(&page, IDC_LC_TABS, 3);
        afxtest::Click(&page, IDC_LC_PRI_E1);  // not yet written: the dialog shows the page's values
        InDialog(page, IDC_LC_ADVANCED, [](CWnd& w) {
            auto& d = static_cast<CAdvanced&>(w);
            HTREEITEM port = d.m_Tree.GetRootItem();
            EXPECT_EQ(d.m_Tree.GetItemText(port).str(), "Port 1");
            for (int n = 0; n < 3; n++) port = d.m_Tree.GetNextSiblingItem(port);
            EXPECT_EQ(d.m_Tree.GetItemText(port).str(), "Port 4");
            EXPECT_TRUE(Has(Children(d.m_Tree, port), "LineMode_3=00000001"));
            // Each refused value shows a range box, answered by one of the two queued IDOK
            // answers, and the dialog stays open. The valid ranges are 1 to 4000 for the queue
            // stack multiplier, and zero is refused for the timer.
            afxtest::SetText(&d, IDC_ADV_QSTACK, "4001");
            Press(d, IDOK);  // refused
            afxtest::SetText(&d, IDC_ADV_QSTACK, "4000");
            afxtest::SetText(&d, IDC_ADV_TIMER, "0");
            Press(d, IDOK);  // refused
            afxtest::SetText(&d, IDC_ADV_TIMER, "20");
            afxtest::SelectCombo(&d, IDC_ADV_SAMPLING, 1);
            afxtest::SelectCombo(&d, IDC_ADV_IRQ, 1);
            afxtest::SelectCombo(&d, IDC_ADV_OUTGOING_ANALOG, 1);
            Press(d, IDOK);
        }, {IDOK, IDOK});
        // A second opening on the same line shows the picks the first opening confirmed, although
        // they are not yet written.
        InDialog(page, IDC_LC_ADVANCED, [](CWnd& d) {
            EXPECT_EQ(Combo(&d, IDC_ADV_OUTGOING_ANALOG)->GetCurSel(), 1) << "kept while the page is open";
            EXPECT_EQ(Combo(&d, IDC_ADV_SAMPLING)->GetCurSel(), 1);
            Press(d, IDCANCEL);
        });
        afxtest::SelectTab(&page, IDC_LC_TABS, 0);
        InDialog(page, IDC_LC_ADVANCED, [](CWnd& d) {
            EXPECT_EQ(Combo(&d, IDC_ADV_OUTGOING_ANALOG)->GetCurSel(), 0) << "one choice per line";
            EXPECT_EQ(Combo(&d, IDC_ADV_SAMPLING)->GetCurSel(), 2);
            Press(d, IDCANCEL);
        });
        Press(page, IDC_LC_UPDATE);
    });
    ASSERT_EQ(BoxTexts().size(), 2u);
    EXPECT_EQ(BoxTexts()[0], "Please enter an integer between 1 and 4000.");
    EXPECT_EQ(Hive("QStackMultiplier_3"), 4000u);
    EXPECT_EQ(Hive("QStackMultiplier_0"), 2u);
    EXPECT_EQ(Hive("TimerResolution"), 20u);
    EXPECT_EQ(Hive("SamplingType_3"), 1u);
    EXPECT_EQ(Hive("IrqStatistics"), 1u);
    EXPECT_EQ(Hive("LineMode_3"), 1u);
}

// ---- export and pictures -------------------------------------------------------------------------

TEST_F(LineConfigTest, ExportWritesTheTreeAsTheCheckedInReport)
{
    // These values exercise the report: the control-set selection, an empty number, a ten-digit
    // number and a framing value on a line.
    ChangeHive([](plat::reg::Registry& r) {
        r.set_dword("HKEY_LOCAL_MACHINE\\SYSTEM\\Select", "Current", 1);
        r.set_sz(kParameters, "Line_0.DirectoryNumber_05", "");
        r.set_sz(kParameters, "Line_1.DirectoryNumber_03", "4165550100");
        r.set_dword(kParameters, "FramingFormat_2", 6);
    });
    fs::path log = root.dir / "params.log";
    RunPage(OneLine(), [&](CMyPropertyPage3& page) {
        // The two answers are used in order: the first Export writes to `log`, and the second is
        // cancelled and must leave the file as it was.
        afxtest::AnswerFileDialog(log.string());
        afxtest::AnswerFileDialog("");  // cancelled: nothing written
        afxtest::Click(&page, IDC_LC_EXPORT);
        afxtest::Click(&page, IDC_LC_EXPORT);
    });
    // Both files are read whole and compared as text. On a mismatch the produced text is saved
    // beside the test run so it can be compared with the checked-in report.
    std::ifstream got(log), want(LINE_CONFIG_GOLDEN);
    ASSERT_TRUE(want.good());
    std::stringstream g, w;
    g << got.rdbuf();
    w << want.rdbuf();
    EXPECT_EQ(g.str(), w.str());
    if (g.str() != w.str())
        std::ofstream("line_config_export.got") << g.str();

    // Texts of any length are written whole; empty numbers are left out, the others keep their index.
    linecfg::Tree tree;
    tree.Key = std::string(600, 'K');
    tree.Lines[1].Numbers = {"Line_1.DirectoryNumber_00=", "Line_1.DirectoryNumber_01=12"};
    std::string text = linecfg::ExportText(tree);
    EXPECT_NE(text.find("\n" + tree.Key + "\n"), std::string::npos);
    EXPECT_NE(text.find("\tLine 1 Parameters:\n\t\tDirectory Numbers\n\t\t\t 1: Line_1.DirectoryNumber_01=12\n"),
              std::string::npos);
    EXPECT_EQ(text.find("DirectoryNumber_00"), std::string::npos);
}

TEST_F(LineConfigTest, PageAndLayerThreeDialogPictures)
{
    ChangeHive([](plat::reg::Registry& r) { r.set_dword(kParameters, "SignallingProtocol_0", 0); });
    RunPage(FourLines(), [&](CMyPropertyPage3& page) {
        EXPECT_TRUE(afxtest::SaveImage(&page, ShotPath("line_config_page")));
        // As opened, every row of the tree shows whole: the key's path is not cut.
        EXPECT_EQ(afxtest::ContentsBeyondView(&page, IDC_LC_TREE).first, 0);
        InDialog(page, IDC_LC_LAYER3, [](CWnd& d) {
            EXPECT_TRUE(afxtest::SaveImage(&d, ShotPath("line_config_layer3")));
            Press(d, IDCANCEL);
        });
        // Opening a dialog and cancelling it does not count as an edit, so Update stays disabled.
        EXPECT_FALSE(page.GetDlgItem(IDC_LC_UPDATE)->IsWindowEnabled()) << "a cancelled dialog edits nothing";
    });
}

}  // namespace
