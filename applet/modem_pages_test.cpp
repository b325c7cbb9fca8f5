// The modem-processor page and its message-counter dialog on the default board served
// in-process: what their actions do to the driver and the modem processors, and what
// they show of the replies; and the report builders alone on real and on broken replies.
#include <cstring>

#include "applet/CsmStats.h"
#include "applet/EngineeringPages.h"
#include "applet/ModemDiagPage.h"
#include "applet/ModemReports.h"
#include "applet/applet_fixture.h"
#include "platform/win32/windows.h"
#include "sim/board/csm.h"

using namespace applettest;
namespace fs = std::filesystem;
namespace mr = modemreports;

namespace {

// Fixture for the page tests. Each test starts the simulator itself with StartSim before it uses
// OpenPage, OnSim or Modems, because all three reach the board through `sim`.
class ModemPageTest : public AppletTest {
protected:
    // A main sheet holding only the page, as the engineering pages are opened on adapter 1;
    // `action` plays the user and the sheet is closed after it.
    void OpenPage(const std::function<void(CMyPropertySheet&, CMyPropertyPage6&)>& action, uint32_t boardType = 0)
    {
        // The page and the sheet live on this stack frame for the whole modal run. GPropertySheet
        // points at the local sheet from here until it is set back to nullptr after DoModal
        // returns.
        CMyPropertyPage6 page;
        CMyPropertySheet sheet(nullptr);
        GPropertySheet = &sheet;
        // Opens the device for adapter 1. If the open fails, ASSERT_NE returns from OpenPage at
        // once, and the action never runs.
        HANDLE device = CreateFileA("\\\\.\\VORNET1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // One adapter slot is filled: device number 1 with its open handle. The page acts on slot
        // 0.
        sheet.m_DeviceNumbers[0] = 1;
        sheet.m_DeviceHandles[0] = device;
        sheet.m_AdapterCount = 1;
        // The board row is picked from the adapter type read back from adapter 1, unless
        // `boardType` is non-zero. Because 0 means "use the read type", row 0 itself cannot be
        // forced; PortAndSocketIndexAddressTheAbsoluteSocket passes 2 to get a board with four
        // ports.
        sheet.m_AdapterType = ReadAdapterId(1);
        ASSERT_LT(sheet.m_AdapterType, kBoardTypes);
        sheet.m_pBoardRow = &applet::BoardTypeTable[boardType != 0 ? boardType : sheet.m_AdapterType];
        // One module row per socket. A module id at or past kModuleTypes falls back to row 0 of
        // ModuleTypeTable, so every m_pModuleRows entry points into the table.
        for (uint32_t k = 0; k < kModuleSockets; k++) {
            uint32_t module = ReadModuleId(1, k);
            sheet.m_pModuleRows[k] = &applet::ModuleTypeTable[module < kModuleTypes ? module : 0];
        }
        sheet.AddPage(&page);
        // The action is queued before DoModal, which blocks. The action runs once the sheet is up,
        // and closing the sheet at its end is what lets DoModal return.
        afxtest::RunModal([&](CWnd*) {
            action(sheet, page);
            afxtest::CloseWindow(&sheet);
        });
        sheet.DoModal();
        GPropertySheet = nullptr;
        // The handle is closed only after the modal loop has ended, so every click in the action
        // still has a live device.
        CloseHandle(device);
    }
    // Reads a control's text into a std::string, so tests can compare it directly with literals.
    static std::string Text(CWnd& page, int id)
    {
        CString t;
        page.GetDlgItemText(id, t);
        return t.str();
    }
    static bool Enabled(CWnd& page, int id) { return page.GetDlgItem(id)->IsWindowEnabled(); }
    static CTabCtrl* Tabs(CWnd& page, int id) { return static_cast<CTabCtrl*>(page.GetDlgItem(id)); }
    // Gives the simulated modem socket of board 0 at the given socket index. at() throws if there
    // is no board 0.
    sim::ModemSocket& Modems(unsigned socket) { return *sim->r.boards.at(0)->modem(socket); }
    // Runs `read` on the simulator side under the adapter lock and copies its result out through
    // the captured `value`. The driver's objects are therefore never read outside the lock.
    template <class T>
    T OnSim(const std::function<T(Adapter*)>& read)
    {
        T value{};
        sim->Do([&] { rig::with_adapter_lock(sim->adapter(), [&] { value = read(sim->adapter()); }); });
        return value;
    }
};

TEST_F(ModemPageTest, OpensWithThePortsSocketsPumpsAndTheBoardWord)
{
    StartSim();
    // The board word is the adapter's BAR1 physical address, read before the page opens. The EBUS
    // box is then compared against it.
    uint32_t boardWord = OnSim<uint32_t>([](Adapter* a) { return a->PhysicalAddressBAR1; });
    OpenPage([&](CMyPropertySheet&, CMyPropertyPage6& page) {
        EXPECT_EQ(page.GetTitle(), "CSMx");
        // Both the factory and MFC dynamic creation must yield a CMyPropertyPage6, so a page
        // opened by name is the same class as this one.
        std::unique_ptr<CPropertyPage> made(CreateModemDiagPage());
        EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(CMyPropertyPage6)));
        std::unique_ptr<CObject> created(RUNTIME_CLASS(CMyPropertyPage6)->CreateObject());
        EXPECT_NE(dynamic_cast<CMyPropertyPage6*>(created.get()), nullptr) << "registered for dynamic creation";
        ASSERT_EQ(Tabs(page, IDC_CSM_PORT_TABS)->GetItemCount(), 1) << "one line on this board";
        EXPECT_EQ(static_cast<CComboBox*>(page.GetDlgItem(IDC_CSM_SOCKET))->GetCount(), 5);
        EXPECT_EQ(Tabs(page, IDC_PUMP_TABS)->GetItemCount(), 3) << "three pumps per CSM in socket 0";
        char ebus[16];
        // The board word is printed as eight upper-case hex digits, the form the EBUS box shows
        // for socket 0, CSM 0.
        std::snprintf(ebus, sizeof ebus, "%08X", boardWord);
        EXPECT_EQ(Text(page, IDC_CSM_EBUS), ebus);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "Ready");
        EXPECT_EQ(Text(page, IDC_AT_COMMAND), "ATI1");
        EXPECT_EQ(Text(page, IDC_AT_DATA_INIT), "ATS95=4\\N3%C3");
        EXPECT_EQ(Text(page, IDC_CSM_FILE), "c:\\winnt\\system32\\drivers\\armcsm");
        EXPECT_EQ(Text(page, IDC_CMD_FUNCTION), "0000");
        EXPECT_EQ(Text(page, IDC_CMD_WORD), "00000000");
        EXPECT_EQ(Text(page, IDC_CMD_LENGTH), "00");
        EXPECT_FALSE(Enabled(page, IDC_CMD_READ));
        EXPECT_FALSE(Enabled(page, IDC_CMD_ABORT));
        EXPECT_FALSE(page.GetDlgItem(IDC_CSM_STATISTICS)->IsWindowVisible());

        // CSM 1 of socket 2: the socket's window and the processor's stride move the address.
        afxtest::SelectCombo(&page, IDC_CSM_SOCKET, 2);
        afxtest::SelectCombo(&page, IDC_CSM_INDEX, 1);
        // Worked example: CSM 1 in socket 2 adds (64·1 + 0x2000)·4 = (64 + 8192)·4 = 33024 =
        // 0x8100 bytes to the board word. This is the same sum EbusText checks further down with
        // base 0xE0000000.
        std::snprintf(ebus, sizeof ebus, "%08X", boardWord + (64 * 1 + 0x2000) * 4);
        EXPECT_EQ(Text(page, IDC_CSM_EBUS), ebus);
        EXPECT_TRUE(afxtest::SaveImage(&page, ShotPath("modem-page")));
    });
}

// Opened by name as vornet-control --page csm opens it: the sheet the entry builds gives the
// page its board word, ports, sockets and pumps, and the page acts on the adapter.
TEST_F(ModemPageTest, OpensByNameOnTheAdapterAndActs)
{
    StartSim();
    uint32_t boardWord = OnSim<uint32_t>([](Adapter* a) { return a->PhysicalAddressBAR1; });
    afxtest::RunModal([&](CWnd*) {
        // OpenEngineeringPage builds the sheet itself, so the callback reaches it through the
        // global. The callback is queued before that call blocks in its modal loop.
        CMyPropertySheet& sheet = *GPropertySheet;
        auto* page = dynamic_cast<CMyPropertyPage6*>(sheet.GetPage(0));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->m_BoardWord, boardWord);
        EXPECT_EQ(Tabs(*page, IDC_PUMP_TABS)->GetItemCount(), 3);
        EXPECT_EQ(static_cast<CComboBox*>(page->GetDlgItem(IDC_CSM_SOCKET))->GetCount(), 5);
        // Socket 1 with the default CSM index 0 and pump tab 2 addresses
        // Socket[1].Csms[0].Pumps[2] in the driver.
        afxtest::SelectCombo(page, IDC_CSM_SOCKET, 1);
        afxtest::SelectTab(page, IDC_PUMP_TABS, 2);
        afxtest::Click(page, IDC_PUMP_OUT_OF_SERVICE);
        EXPECT_EQ(Text(*page, IDC_CSM_STATUS), "ResultCode=0x00000000");
        EXPECT_EQ(OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[0].Pumps[2].PumpState; }),
                  (uint32_t)PUMP_OUT_OF_SERVICE);
        afxtest::Click(page, IDC_CSM_UPDATE);
        EXPECT_EQ(Text(*page, IDC_CSM_STATE), "CSM State= READY\r\n");
        EXPECT_EQ(Text(*page, IDC_PUMP_STATE), "Pump State= PUMP_OUT_OF_SERVICE\r\n");
        afxtest::CloseWindow(&sheet);
    });
    // The entry returns 0 after the sheet closes and clears the global it set. The next line
    // checks that second part.
    EXPECT_EQ(OpenEngineeringPage(nullptr, "csm", 1), 0);
    EXPECT_EQ(GPropertySheet, nullptr);
}

// "ATI1" reaches the pump's modem as typed with its carriage return, and the pump's answer
// (its identification, then OK) is shown on "Update".
TEST_F(ModemPageTest, AtCommandIsAnsweredByThePump)
{
    StartSim();
    OpenPage([&](CMyPropertySheet&, CMyPropertyPage6& page) {
        // Pump tab 2 on socket 0, CSM 0 is the pump whose modem text is read back below as
        // text_from_host(0, 2).
        afxtest::SelectTab(&page, IDC_PUMP_TABS, 2);
        afxtest::Click(&page, IDC_AT_SEND);
        // Sending only hands the command over. The register box shows "----" because an AT send
        // fills no register.
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "Function Call OK!");
        EXPECT_EQ(Text(page, IDC_CSM_REGISTER_VALUE), "----");
        std::string heard;
        // The text reaches the simulated modem some time after the click. The test therefore polls
        // until the typed command with its carriage return shows up.
        ASSERT_TRUE(PumpUntil([&] {
            sim->Do([&] { heard = Modems(0).text_from_host(0, 2); });
            return heard.find("ATI1\r") != std::string::npos;
        })) << heard;
        // The response box is filled only by "Update". Update is clicked again on each poll until
        // the pump's "OK" has arrived.
        EXPECT_TRUE(PumpUntil([&] {
            afxtest::Click(&page, IDC_CSM_UPDATE);
            return Text(page, IDC_AT_RESPONSE).find("OK") != std::string::npos;
        })) << Text(page, IDC_AT_RESPONSE);
        EXPECT_NE(Text(page, IDC_AT_RESPONSE).find("VORNET CSM MODEM PROCESSOR FIRMWARE"), std::string::npos)
            << "the modem's identification before its OK: " << Text(page, IDC_AT_RESPONSE);
        EXPECT_EQ(Text(page, IDC_CSM_STATE), "CSM State= READY\r\n");
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");
        // The dump holds sixteen registers, and 0x0F is its last line. Finding that line shows the
        // dump was filled in full.
        EXPECT_NE(Text(page, IDC_CSM_DUMP).find("0x0F = "), std::string::npos);
        EXPECT_TRUE(afxtest::SaveImage(&page, ShotPath("modem-page-at-answer")));

        // A new initialisation string goes to the driver's copy for the line.
        afxtest::SetText(&page, IDC_AT_DATA_INIT, "ATS0=1");
        afxtest::Click(&page, IDC_AT_MODIFY_INIT);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "Function Call OK!");
        // The driver keeps the string as bytes plus a count. Only Count bytes are read, and the
        // expected value carries the carriage return the page appends.
        std::string init = OnSim<std::string>([](Adapter* a) {
            return std::string(reinterpret_cast<const char*>(a->ModemDataInit[0].Text), a->ModemDataInit[0].Count);
        });
        EXPECT_EQ(init, "ATS0=1\r");

        // A command as long as the box allows is one byte too long for the pump with its
        // carriage return: the refusal is shown, not "Function Call OK!".
        afxtest::SetText(&page, IDC_AT_COMMAND, "AT" + std::string(126, 'Z'));
        afxtest::Click(&page, IDC_AT_SEND);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0xf0000002");
    });
}

// During a call from the network the page shows the pump that carries it on line.
TEST_F(ModemPageTest, ShowsThePumpOfANetworkCallOnLine)
{
    StartSim();
    Link* l = nullptr;
    // The link is taken under the adapter lock on the simulator side, before the page opens, so
    // the incoming call has a link for its pump.
    sim->Do([&] { rig::with_adapter_lock(sim->adapter(), [&] { l = LinkAcquire(sim->adapter(), 0, 0, 2, OWNER_DRIVER); }); });
    ASSERT_NE(l, nullptr);
    OpenPage([&](CMyPropertySheet&, CMyPropertyPage6& page) {
        std::optional<sim::CallKey> key;
        // The key stays empty if the network does not take the call. The ASSERT stops the test
        // there, and clear_call is never reached.
        sim->Do([&] { key = sim->net->offer_call(3, "5551002", "4165550199", sim::q931::Bearer::speech(false)); });
        ASSERT_TRUE(key.has_value());
        // socket = -1 marks "not found yet". The values are filled only once the link's pump
        // reports PUMP_ON_LINE, so a pump that is still setting up is never chosen.
        struct {
            int socket = -1, csm = 0, pump = 0;
        } where;
        ASSERT_TRUE(PumpUntil([&] {
            sim->Do([&] {
                // The pump and its CSM and socket pointers belong to the simulated driver, so they
                // are read inside sim->Do.
                Pump* p = l->ThisPump;
                if (p != nullptr && p->PumpState == PUMP_ON_LINE) {
                    where.socket = (int)p->ThisCsm->ThisSocket->SocketIndex;
                    where.csm = (int)p->ThisCsm->Index;
                    where.pump = (int)p->PumpNumber;
                }
            });
            return where.socket >= 0;
        }));
        // The page is pointed at exactly the socket, CSM and pump found above, so the state shown
        // is that of the call's pump.
        afxtest::SelectCombo(&page, IDC_CSM_SOCKET, where.socket);
        afxtest::SelectCombo(&page, IDC_CSM_INDEX, where.csm);
        afxtest::SelectTab(&page, IDC_PUMP_TABS, where.pump);
        afxtest::Click(&page, IDC_CSM_UPDATE);
        EXPECT_EQ(Text(page, IDC_PUMP_STATE), "Pump State= PUMP_ON_LINE\r\n");
        EXPECT_EQ(Text(page, IDC_CSM_STATE), "CSM State= READY\r\n");
        EXPECT_TRUE(afxtest::SaveImage(&page, ShotPath("modem-page-call")));

        // After the call is cleared, Update is polled until the pump leaves PUMP_ON_LINE. The
        // state it moves to is not pinned down.
        sim->Do([&] { sim->net->clear_call(*key); });
        EXPECT_TRUE(PumpUntil([&] {
            afxtest::Click(&page, IDC_CSM_UPDATE);
            return Text(page, IDC_PUMP_STATE) != "Pump State= PUMP_ON_LINE\r\n";
        })) << Text(page, IDC_PUMP_STATE);
    });
}

// The image goes to the running driver in pieces inside the records; every piece is
// checked, and what cannot be read or is larger than the driver's area is not sent.
TEST_F(ModemPageTest, FirmwareUpdateReplacesTheDriversImageInPieces)
{
    // Files under root.dir/C/new are the ones the page opens as "C:\\new\\..." in the cases below.
    fs::create_directories(root.dir / "C" / "new");
    // A valid image of three pieces and more, unlike the one the driver loaded.
    sim::fw::ImageLayout layout = sim::fw::default_layout();
    // 40000 read-only bytes filled with a position-dependent pattern give an image whose checksum
    // differs from the default one. The ASSERT keeps a reload of the old image from passing as the
    // new one.
    layout.read_only.resize(40000);
    for (size_t i = 0; i < layout.read_only.size(); i++) layout.read_only[i] = uint8_t(i * 7 + i / 256);
    std::vector<uint8_t> built = sim::fw::build_image(layout);
    std::vector<char> image(built.begin(), built.end());
    const uint16_t checksum = sim::fw::image_checksum(layout);
    ASSERT_NE(checksum, sim::fw::image_checksum(sim::fw::default_layout()));
    std::ofstream(root.dir / "C" / "new" / "armcsm", std::ios::binary).write(image.data(), (std::streamsize)image.size());
    std::ofstream(root.dir / "C" / "new" / "empty");
    {
        // The "big" file is one byte larger than the page's firmware buffer. The page treats it
        // like a file it cannot open.
        std::ofstream big(root.dir / "C" / "new" / "big", std::ios::binary);
        std::vector<char> bytes(CMyPropertyPage6::kFirmwareBufferSize + 1, 'x');
        big.write(bytes.data(), (std::streamsize)bytes.size());
    }
    StartSim();
    uint32_t sizeBefore = OnSim<uint32_t>([](Adapter* a) { return a->CSMCodeSize; });
    // The driver's current size must differ from the new image's, so that matching sizes
    // afterwards prove the update landed.
    ASSERT_NE(sizeBefore, image.size());
    OpenPage([&](CMyPropertySheet&, CMyPropertyPage6& page) {
        // `box` marks the cases where a modal message box is expected. Its IDOK answer is queued
        // before the click, because the box blocks the click until it is answered.
        struct Case {
            const char* file;
            const char* status;
            bool box;
        } cases[] = {
            {"C:\\new\\missing", "can't open file", true},
            {"C:\\new\\big", "can't open file", true},
            {"C:\\new\\empty", "ResultCode=0xf0000003", false},
            {"C:\\new\\armcsm", "ArmCsm code updated", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            if (c.box)
                afxtest::AnswerMessageBox(IDOK);
            afxtest::SetText(&page, IDC_CSM_FILE, c.file);
            afxtest::Click(&page, IDC_CSM_UPDATE_CODE);
            EXPECT_EQ(Text(page, IDC_CSM_STATUS), c.status);
            if (c.box) {
                ASSERT_FALSE(afxtest::MessageBoxes().empty());
                EXPECT_EQ(afxtest::MessageBoxes().back().text, "File could not be opened ");
                EXPECT_EQ(afxtest::MessageBoxes().back().type, (UINT)MB_ICONEXCLAMATION);
            }
            // Status text starting with 'R' picks out the empty file, the one ResultCode case in
            // the list here. For it and for both box cases, the driver's code size must be
            // unchanged.
            if (c.box || c.status[0] == 'R') {
                EXPECT_EQ(OnSim<uint32_t>([](Adapter* a) { return a->CSMCodeSize; }), sizeBefore) << "nothing sent";
            }
        }
    });
    // Only the last case, "armcsm", succeeds, so afterwards the driver's CSMCode must equal the
    // file byte for byte over its whole length.
    std::vector<char> now = OnSim<std::vector<char>>([&](Adapter* a) {
        return std::vector<char>(a->CSMCode, a->CSMCode + image.size());
    });
    EXPECT_EQ(OnSim<uint32_t>([](Adapter* a) { return a->CSMCodeSize; }), image.size());
    EXPECT_TRUE(now == image) << "the driver's image is the file, every piece in its place";

    // A download started from the page loads the new image into the processor.
    OpenPage([&](CMyPropertySheet&, CMyPropertyPage6& page) {
        afxtest::Click(&page, IDC_CSM_START_DOWNLOAD);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");
    });
    uint16_t loaded = 0;
    uint32_t state = 0;
    // Loading is asynchronous. The test polls until processor 0 of modem socket 0 carries the new
    // checksum and the driver reports CSM_RUNNING for it.
    EXPECT_TRUE(PumpUntil([&] {
        sim->Do([&] { loaded = Modems(0).checksum(0); });
        state = OnSim<uint32_t>([](Adapter* a) { return a->Socket[0].Csms[0].State; });
        return loaded == checksum && state == CSM_RUNNING;
    })) << std::hex << loaded << " " << checksum << " state " << state;
}

// Words typed for a raw command go to the pump's processor; with no answer pending the page
// says so and keeps "Read" and "Abort"; "Abort" ends the command. The counters dialog sees
// the command message go out, and the pump still answers an AT command afterwards.
TEST_F(ModemPageTest, RawCommandReachesTheProcessorAndIsAborted)
{
    StartSim();
    OpenPage([&](CMyPropertySheet&, CMyPropertyPage6& page) {
        // Each "Add" appends one typed word to the list. The length box counts 4 bytes per word: 3
        // words = 12 = "0C".
        for (const char* entry : {"1", "2", "3"}) {
            afxtest::SetText(&page, IDC_CMD_WORD, entry);
            afxtest::Click(&page, IDC_CMD_ADD);
        }
        EXPECT_EQ(Text(page, IDC_CMD_LENGTH), "0C");
        EXPECT_EQ(Text(page, IDC_CMD_WORDS), " 0: 0x1\r\n 1: 0x2\r\n 2: 0x3");
        // Class "21" and function "0105" are sent to pump tab 1 of socket 0, CSM 0.
        afxtest::SetText(&page, IDC_CMD_CLASS, "21");
        afxtest::SetText(&page, IDC_CMD_FUNCTION, "0105");
        afxtest::SelectTab(&page, IDC_PUMP_TABS, 1);

        // The handler for the counters dialog is queued before the button that opens it. Before
        // any Refresh the inbound text is empty.
        afxtest::RunModal([&](CWnd* dialog) {
            auto* stats = static_cast<CCsmStats*>(dialog);
            EXPECT_EQ(Text(*stats, IDC_CSM_INBOUND), "") << "nothing before the first Refresh";
            afxtest::Click(stats, IDC_CSM_REFRESH);
            afxtest::Click(stats, IDOK);
        });
        afxtest::Click(&page, IDC_CSM_GET_STATS);

        // The counter for MSG_CMDDAT is read per CSM, so the pump tab does not change which
        // counter is read.
        uint32_t before = OnSim<uint32_t>([](Adapter* a) { return a->Socket[0].Csms[0].OutboundCounters[CsmMsgCounterIndex(MSG_CMDDAT)]; });
        afxtest::Click(&page, IDC_CMD_SEND);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000001") << "queued for the pump";
        EXPECT_TRUE(Enabled(page, IDC_CMD_READ));
        EXPECT_TRUE(Enabled(page, IDC_CMD_ABORT));
        uint32_t after = before;
        // The command message leaves the driver asynchronously. The counter is polled until it
        // rises, and the count reached is kept for the dialog check below.
        ASSERT_TRUE(PumpUntil([&] {
            after = OnSim<uint32_t>([](Adapter* a) { return a->Socket[0].Csms[0].OutboundCounters[CsmMsgCounterIndex(MSG_CMDDAT)]; });
            return after > before;
        })) << "the command message goes to the processor";

        // With no answer yet, Read shows this advice and leaves Read and Abort enabled, so the
        // user can read again.
        afxtest::Click(&page, IDC_CMD_READ);
        EXPECT_EQ(Text(page, IDC_CMD_WORDS), "No command\r\npending or\r\nno response:\r\nSend\r\nRead again\r\nor Abort");
        EXPECT_TRUE(Enabled(page, IDC_CMD_READ));
        EXPECT_TRUE(Enabled(page, IDC_CMD_ABORT));
        EXPECT_TRUE(afxtest::SaveImage(&page, ShotPath("modem-page-cmddat")));

        // Abort clears the wait: its message replaces the word list, and both buttons are disabled
        // again.
        afxtest::Click(&page, IDC_CMD_ABORT);
        EXPECT_EQ(Text(page, IDC_CMD_WORDS), "Action aborted\r\n");
        EXPECT_FALSE(Enabled(page, IDC_CMD_READ));
        EXPECT_FALSE(Enabled(page, IDC_CMD_ABORT));

        // The counters dialog shows the command message among those sent to the processor.
        std::string outbound;
        afxtest::RunModal([&](CWnd* dialog) {
            auto* stats = static_cast<CCsmStats*>(dialog);
            afxtest::Click(stats, IDC_CSM_REFRESH);
            outbound = Text(*stats, IDC_CSM_OUTBOUND);
            EXPECT_TRUE(afxtest::SaveImage(stats, ShotPath("modem-csm-stats")));
            afxtest::Click(stats, IDOK);
        });
        afxtest::Click(&page, IDC_CSM_GET_STATS);
        // The dialog's line has the form "name=\t\t<count>\r\n". It must show the exact count
        // polled above, so no further command message went out.
        EXPECT_NE(outbound.find("MSG_CMDDATCnt=\t\t" + std::to_string(after) + "\r\n"), std::string::npos) << outbound;

        // The unanswered command leaves the pump working: its AT command is answered.
        afxtest::Click(&page, IDC_AT_SEND);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "Function Call OK!");
        EXPECT_TRUE(PumpUntil([&] {
            afxtest::Click(&page, IDC_CSM_UPDATE);
            return Text(page, IDC_AT_RESPONSE).find("OK") != std::string::npos;
        })) << "the pump still takes data after the command: " << Text(page, IDC_AT_RESPONSE);

        // Clear empties both the word list and the length box, not just the list.
        afxtest::Click(&page, IDC_CMD_CLEAR);
        EXPECT_EQ(Text(page, IDC_CMD_WORDS), "");
        EXPECT_EQ(Text(page, IDC_CMD_LENGTH), "");
    });
}

// A pump's answer to a raw command, as the processor delivers it, is read word by word with
// its length; reading it ends the command.
TEST_F(ModemPageTest, APumpsCommandAnswerIsReadWordByWord)
{
    StartSim();
    OpenPage([&](CMyPropertySheet&, CMyPropertyPage6& page) {
        afxtest::SelectTab(&page, IDC_PUMP_TABS, 1);
        afxtest::SetText(&page, IDC_CMD_CLASS, "21");
        // A send with an empty word list still enables Read, which the ASSERT requires before the
        // answer is injected.
        afxtest::Click(&page, IDC_CMD_SEND);
        ASSERT_TRUE(Enabled(page, IDC_CMD_READ));
        // The eight payload bytes are two 32-bit words, each made of two little-endian 16-bit
        // halves. 34 12, 78 56 give halves 0x1234 and 0x5678, which are shown as 0x12345678.
        const std::vector<uint8_t> bytes = {0x34, 0x12, 0x78, 0x56, 0xCD, 0xAB, 0x01, 0x00};
        sim->Do([&] {
            // The answer comes from processor 0 of modem socket 0 with four header words. The
            // third word carries the byte count 8 in its low byte, and the fourth carries
            // MSG_CMDDAT in its high byte and pump 1 in its low byte.
            Modems(0).send_to_host(0, {0x0105, 0x2107, uint16_t(0x0300 | bytes.size()), uint16_t(MSG_CMDDAT << 8 | 1)},
                                   bytes);
        });
        // Read is polled until the status turns to "ResultCode=0x00000001", which is what a
        // delivered answer produces here.
        ASSERT_TRUE(PumpUntil([&] {
            afxtest::Click(&page, IDC_CMD_READ);
            return Text(page, IDC_CSM_STATUS) == "ResultCode=0x00000001";
        })) << Text(page, IDC_CMD_WORDS);
        // Worked example: the halves 0xABCD and 0x0001 give 0xABCD0001. The length box shows the 8
        // payload bytes as "08".
        EXPECT_EQ(Text(page, IDC_CMD_WORDS), " 0: 0x12345678\r\n 1: 0xABCD0001\r\n");
        EXPECT_EQ(Text(page, IDC_CMD_LENGTH), "08");
        EXPECT_FALSE(Enabled(page, IDC_CMD_READ));
        EXPECT_FALSE(Enabled(page, IDC_CMD_ABORT));
        EXPECT_TRUE(afxtest::SaveImage(&page, ShotPath("modem-page-cmddat-answer")));
    });
}

// The processor and pump actions reach the driver's objects; a register written is read back.
TEST_F(ModemPageTest, ActionsChangeTheProcessorsAndPumps)
{
    StartSim();
    OpenPage([&](CMyPropertySheet&, CMyPropertyPage6& page) {
        // Socket 1, CSM 1, pump 2 must reach Socket[1].Csms[1].Pumps[2], so the CSM combo picks
        // the CSM within the socket.
        afxtest::SelectCombo(&page, IDC_CSM_SOCKET, 1);
        afxtest::SelectCombo(&page, IDC_CSM_INDEX, 1);
        afxtest::SelectTab(&page, IDC_PUMP_TABS, 2);
        afxtest::Click(&page, IDC_PUMP_OUT_OF_SERVICE);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");
        EXPECT_EQ(OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[1].Pumps[2].PumpState; }),
                  (uint32_t)PUMP_OUT_OF_SERVICE);
        afxtest::Click(&page, IDC_CSM_UPDATE);
        EXPECT_EQ(Text(page, IDC_PUMP_STATE), "Pump State= PUMP_OUT_OF_SERVICE\r\n");
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");

        // Taking a CSM out of service moves only that CSM to CSM_DEAD. The page then reports that
        // state as "OUTOF_SERVICE".
        afxtest::Click(&page, IDC_CSM_OUT_OF_SERVICE);
        EXPECT_EQ(OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[1].State; }), (uint32_t)CSM_DEAD);
        EXPECT_EQ(OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[0].State; }), (uint32_t)CSM_RUNNING)
            << "its neighbour runs on";
        afxtest::Click(&page, IDC_CSM_UPDATE);
        EXPECT_EQ(Text(page, IDC_CSM_STATE), "CSM State= OUTOF_SERVICE\r\n");

        // A register of the FIFO block: written through the page and read back.
        afxtest::SelectCombo(&page, IDC_CSM_INDEX, 0);
        afxtest::SelectCombo(&page, IDC_CSM_REGISTER, 2);
        afxtest::SetText(&page, IDC_CSM_REGISTER_VALUE, "1f");
        afxtest::Click(&page, IDC_CSM_WRITE);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");
        // The box is emptied before the read, so "001F" can only come from the read-back.
        afxtest::SetText(&page, IDC_CSM_REGISTER_VALUE, "");
        afxtest::Click(&page, IDC_CSM_READ);
        EXPECT_EQ(Text(page, IDC_CSM_REGISTER_VALUE), "001F");
        afxtest::Click(&page, IDC_CSM_UPDATE);
        EXPECT_NE(Text(page, IDC_CSM_DUMP).find("0x02 = 001f [TxFIFO Threshold]"), std::string::npos)
            << Text(page, IDC_CSM_DUMP);

    });
}

// The remaining processor and pump buttons on the board: a pump reset brings a pump out of
// service back through the processor's channel reset, "RTS ON" and "RTS OFF" reach the pump
// as DTE reports with their values, "DownLoad only" loads the processor and leaves it in its
// loader, and "Start code" brings the driver's processor to running.
TEST_F(ModemPageTest, ResetRtsAndDownloadOnlyActOnTheProcessor)
{
    StartSim();
    OpenPage([&](CMyPropertySheet&, CMyPropertyPage6& page) {
        afxtest::SelectCombo(&page, IDC_CSM_SOCKET, 1);
        afxtest::SelectTab(&page, IDC_PUMP_TABS, 1);
        // The pump is put out of service first, so that a reset has a visible effect on its state.
        afxtest::Click(&page, IDC_PUMP_OUT_OF_SERVICE);
        ASSERT_EQ(OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[0].Pumps[1].PumpState; }),
                  (uint32_t)PUMP_OUT_OF_SERVICE);
        // The number of channel-reset messages to processor 0 is taken before the click. Only a
        // rise after the click counts as this reset.
        size_t resets = 0;
        sim->Do([&] { resets = Modems(1).count(0, true, MSG_CHRESET); });
        afxtest::Click(&page, IDC_PUMP_RESET);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");
        EXPECT_TRUE(PumpUntil([&] {
            size_t now = 0;
            sim->Do([&] { now = Modems(1).count(0, true, MSG_CHRESET); });
            uint32_t state = OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[0].Pumps[1].PumpState; });
            // The pump is accepted as reset once a new MSG_CHRESET has gone out and its state is
            // neither out of service nor PUMP_NEED_RESET.
            return now > resets && state != PUMP_OUT_OF_SERVICE && state != PUMP_NEED_RESET;
        })) << "the pump is reset through its processor and back in service";

        struct {
            int button;
            uint16_t value;
        } rts[] = {{IDC_RTS_ON, 3}, {IDC_RTS_OFF, 1}};
        for (const auto& c : rts) {
            SCOPED_TRACE(c.button);
            size_t before = 0;
            sim->Do([&] { before = Modems(1).count(0, true, MSG_DTERPT); });
            afxtest::Click(&page, c.button);
            EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");
            // `last` ends up as the latest running processor-0 MSG_DTERPT, because the scan goes
            // through every message in order.
            sim::ModemSocket::Message last;
            ASSERT_TRUE(PumpUntil([&] {
                size_t now = 0;
                sim->Do([&] {
                    now = Modems(1).count(0, true, MSG_DTERPT);
                    for (const auto& m : Modems(1).messages())
                        if (m.processor == 0 && m.running && m.code() == MSG_DTERPT)
                            last = m;
                });
                return now > before;
            }));
            EXPECT_EQ(last.words[2], c.value);
            EXPECT_EQ(last.words[3] & 0xFF, 1u) << "pump 1";
        }

        // Processor 1 of socket 1: reset and loaded, but left in its loader.
        afxtest::SelectCombo(&page, IDC_CSM_INDEX, 1);
        uint32_t resetsBefore = 0;
        sim->Do([&] { resetsBefore = Modems(1).resets(1); });
        afxtest::Click(&page, IDC_CSM_DOWNLOAD_ONLY);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");
        const uint16_t expected = sim::fw::image_checksum(sim::fw::default_layout());
        // The load is polled until a new reset has happened and the default image's checksum is in
        // place. After that the processor must still be in Loader mode.
        ASSERT_TRUE(PumpUntil([&] {
            bool loaded = false;
            sim->Do([&] { loaded = Modems(1).resets(1) > resetsBefore && Modems(1).checksum(1) == expected; });
            return loaded;
        })) << "the image is loaded again";
        bool loader = false;
        sim->Do([&] { loader = Modems(1).mode(1) == sim::ModemSocket::Mode::Loader; });
        EXPECT_TRUE(loader) << "not started";
        EXPECT_NE(OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[1].State; }), (uint32_t)CSM_RUNNING);
        EXPECT_EQ(OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[0].State; }), (uint32_t)CSM_RUNNING)
            << "its neighbour runs on";

        // "Start code" completes what "DownLoad only" left undone. The driver's state is polled
        // until it reaches CSM_RUNNING.
        afxtest::Click(&page, IDC_CSM_START_CODE);
        EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");
        EXPECT_TRUE(PumpUntil([&] {
            return OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[1].State; }) == CSM_RUNNING;
        }));
        afxtest::Click(&page, IDC_CSM_UPDATE);
        EXPECT_EQ(Text(page, IDC_CSM_STATE), "CSM State= READY\r\n");
    });
}

// Pump tabs follow the module of the chosen socket; port 1 of a board with two sockets per
// group addresses its socket index 1 as absolute socket 3.
TEST_F(ModemPageTest, PumpTabsFollowTheSocketsModule)
{
    // Worked example: on board row 1, whose groups hold two sockets, port 1 with socket index 1
    // gives 1·2 + 1 = 3. On row 4, port 0 with index 4 gives 4.
    EXPECT_EQ(CMyPropertyPage6::AbsoluteSocketOf(applet::BoardTypeTable[1].Word, 1, 1), 3u);
    EXPECT_EQ(CMyPropertyPage6::AbsoluteSocketOf(applet::BoardTypeTable[4].Word, 0, 4), 4u);
    EXPECT_EQ(CMyPropertyPage6::AbsoluteSocketOf(applet::BoardTypeTable[4].Word, 9, 1), 1u) << "no group 9";
    StartSim(false);
    OpenPage([&](CMyPropertySheet& sheet, CMyPropertyPage6& page) {
        // Socket 1's module row is changed after the page is open. The twelve tabs therefore show
        // that the row is read when the socket is selected.
        sheet.m_pModuleRows[1] = &applet::ModuleTypeTable[6];  // 12 pumps per CSM
        CTabCtrl* pumps = Tabs(page, IDC_PUMP_TABS);
        afxtest::SelectCombo(&page, IDC_CSM_SOCKET, 1);
        ASSERT_EQ(pumps->GetItemCount(), 12);
        afxtest::SelectTab(&page, IDC_PUMP_TABS, 11);
        EXPECT_EQ(page.m_Pump, 11u);
        EXPECT_TRUE(afxtest::SaveImage(&page, ShotPath("modem-page-twelve-pumps")));
        // Going back to socket 0 rebuilds three tabs. The selected pump 11 cannot stay selected
        // and must fall below 3.
        afxtest::SelectCombo(&page, IDC_CSM_SOCKET, 0);
        EXPECT_EQ(pumps->GetItemCount(), 3);
        EXPECT_LT(page.m_Pump, 3u) << "the pump follows the tabs that remain";
    });
}

// On a board whose groups have two sockets each, port 1's socket index 1 is socket 3 of
// the adapter: the page's actions reach that socket's processor and pump.
TEST_F(ModemPageTest, PortAndSocketIndexAddressTheAbsoluteSocket)
{
    StartSim();
    // Board row 2 has four ports of two sockets each. By the same sum as above, port 1 with socket
    // index 1 is absolute socket 3.
    OpenPage(
        [&](CMyPropertySheet&, CMyPropertyPage6& page) {
            ASSERT_EQ(Tabs(page, IDC_CSM_PORT_TABS)->GetItemCount(), 4);
            EXPECT_EQ(static_cast<CComboBox*>(page.GetDlgItem(IDC_CSM_SOCKET))->GetCount(), 2);
            afxtest::SelectTab(&page, IDC_CSM_PORT_TABS, 1);
            afxtest::SelectCombo(&page, IDC_CSM_SOCKET, 1);
            afxtest::SelectTab(&page, IDC_PUMP_TABS, 1);
            afxtest::Click(&page, IDC_PUMP_OUT_OF_SERVICE);
            EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0x00000000");
            EXPECT_EQ(OnSim<uint32_t>([](Adapter* a) { return a->Socket[3].Csms[0].Pumps[1].PumpState; }),
                      (uint32_t)PUMP_OUT_OF_SERVICE);
            // The pump at socket index 1 of port 0 (socket 1) must be untouched, so the action
            // went only to socket 3.
            EXPECT_NE(OnSim<uint32_t>([](Adapter* a) { return a->Socket[1].Csms[0].Pumps[1].PumpState; }),
                      (uint32_t)PUMP_OUT_OF_SERVICE);
            EXPECT_TRUE(afxtest::SaveImage(&page, ShotPath("modem-page-port-1")));

            // Port 3's socket index 1 is socket 7, which this adapter does not have: the
            // refusal is shown and the boxes keep what they held.
            afxtest::Click(&page, IDC_CSM_UPDATE);
            const std::string dump = Text(page, IDC_CSM_DUMP), state = Text(page, IDC_CSM_STATE);
            ASSERT_EQ(state, "CSM State= READY\r\n");
            // Port 3 with socket index 1 gives 3·2 + 1 = 7. Update is refused with 0xf0000003 and
            // leaves the dump and state boxes as they were.
            afxtest::SelectTab(&page, IDC_CSM_PORT_TABS, 3);
            afxtest::Click(&page, IDC_CSM_UPDATE);
            EXPECT_EQ(Text(page, IDC_CSM_STATUS), "ResultCode=0xf0000003");
            EXPECT_EQ(Text(page, IDC_CSM_DUMP), dump);
            EXPECT_EQ(Text(page, IDC_CSM_STATE), state);
            char ebus[16];
            // The EBUS box is still computed for socket 7: the board word plus 0x7000·4 = 0x1C000
            // bytes.
            std::snprintf(ebus, sizeof ebus, "%08X", page.m_BoardWord + 0x7000 * 4);
            EXPECT_EQ(Text(page, IDC_CSM_EBUS), ebus) << "socket 7's window";
        },
        2);
}

// Without the driver every action says so, and the boxes the failed read was to fill show "----".
TEST_F(ModemPageTest, FailedSendsAreShown)
{
    StartSim(false);
    OpenPage([&](CMyPropertySheet& sheet, CMyPropertyPage6& page) {
        // With no adapter the sheet cannot send, so every button below must report the failure.
        sheet.m_AdapterCount = 0;  // the sheet has no device to send to
        struct Case {
            int button, box;
        } cases[] = {
            {IDC_CSM_READ, IDC_CSM_REGISTER_VALUE}, {IDC_CSM_UPDATE, IDC_CSM_DUMP}, {IDC_CSM_UPDATE, IDC_CSM_STATE},
            {IDC_CSM_UPDATE, IDC_PUMP_STATE},       {IDC_AT_SEND, IDC_CSM_REGISTER_VALUE},
            {IDC_CMD_SEND, 0},                      {IDC_CSM_START_CODE, 0},
            {IDC_RTS_ON, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.button);
            // The status is emptied before each click, so text left by an earlier case cannot pass
            // as this one's.
            afxtest::SetText(&page, IDC_CSM_STATUS, "");
            afxtest::Click(&page, c.button);
            EXPECT_EQ(Text(page, IDC_CSM_STATUS), "Function Call Failed!");
            if (c.box != 0) {
                EXPECT_EQ(Text(page, c.box), "----");
            }
        }
        EXPECT_FALSE(Enabled(page, IDC_CMD_READ)) << "a command that was not sent cannot be read";

        // The counters dialog: both texts give the record's status word.
        CCsmStats stats(&page, &sheet, 0, 0);
        afxtest::RunModal([&](CWnd* dialog) {
            afxtest::Click(dialog, IDC_CSM_REFRESH);
            afxtest::Click(dialog, IDOK);
        });
        stats.DoModal();
        EXPECT_EQ(stats.m_InBound, "ResultCode=0x00000000");
        EXPECT_EQ(stats.m_OutBound, "ResultCode=0x00000000");
    });
}

// ---- the report builders alone -------------------------------------------------------------

std::unique_ptr<BackdoorRequest> Record(uint32_t status = 0)
{
    // The whole record is zero-filled, so every segment it does not set has length 0 at offset 0.
    auto r = std::make_unique<BackdoorRequest>();
    std::memset(r.get(), 0, sizeof *r);
    r->Status = status;
    return r;
}
// The segment's length is 4 bytes per word, and its offset counts from the start of the record.
// The offset kBackdoorHeaderSize lands on Data, as the AT case below relies on.
void PutWords(BackdoorRequest& r, int k, uint32_t offset, const std::vector<uint32_t>& words)
{
    r.Segment[k] = {static_cast<uint32_t>(4 * words.size()), offset};
    std::memcpy(reinterpret_cast<uint8_t*>(&r) + offset, words.data(), 4 * words.size());
}

TEST(ModemReports, CountersAreNamedInCodeOrderAndARefusalShowsItsStatus)
{
    // There are 51 counters in each direction. The inbound counters sit in segment 0 and the
    // outbound ones in segment 1 right after them: 51·4 = 204 bytes.
    auto r = Record();
    std::vector<uint32_t> in(51), out(51);
    for (uint32_t i = 0; i < 51; i++) in[i] = i, out[i] = 100 + i;
    PutWords(*r, 0, kBackdoorHeaderSize, in);
    PutWords(*r, 1, kBackdoorHeaderSize + 204, out);
    std::string text = mr::CsmCountersText(*r, 0);
    // rfind(…, 0) == 0 is a starts-with test: the first two counters come first, in code order.
    EXPECT_EQ(text.rfind("MSG_ERRINDCnt=\t\t0\r\nMSG_M21READYCnt=\t\t1\r\n", 0), 0u);
    EXPECT_NE(text.find("MSG_CMDDATCnt=\t\t44\r\n"), std::string::npos);
    // The last counter, MSG_UNKNOWN, is index 50. Its line "MSG_UNKNOWNCnt=\t\t50\r\n" is exactly
    // 21 characters.
    EXPECT_EQ(text.substr(text.size() - 21), "MSG_UNKNOWNCnt=\t\t50\r\n");
    // Direction 1 reads segment 1, where each counter holds 100 more than its index.
    EXPECT_NE(mr::CsmCountersText(*r, 1).find("MSG_UNKNOWNCnt=\t\t150\r\n"), std::string::npos);

    // A non-zero status replaces the whole report with the status, written in lower-case hex.
    r->Status = 0xF0000003;
    EXPECT_EQ(mr::CsmCountersText(*r, 0), "ResultCode=0xf0000003");
    // A segment that claims more than the record holds gives only what is there.
    r->Status = 0;
    // Worked example: with the offset 8 bytes short of the record's end, only two words are read
    // whatever length is claimed, so two lines come out.
    r->Segment[0] = {0xFFFFFFF0u, kBackdoorRequestSize - 8};
    text = mr::CsmCountersText(*r, 0);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // A segment that starts inside the header gives no counters at all.
    r->Segment[0] = {204, 12};  // inside the header
    EXPECT_EQ(mr::CsmCountersText(*r, 0), "");
}

TEST(ModemReports, CommandAnswerIsBoundedByTheRecordAndTheList)
{
    // The lines are whole 32-bit words read, so length 7 gives one line. The length text is the
    // byte count read, in hex: an offset past the record gives "00", and an unbounded length gives
    // "4000".
    struct Case {
        const char* what;
        uint32_t status, length, offset;
        size_t lines;
        const char* length_text;
    } cases[] = {
        {"an answer of three words", 1, 12, kBackdoorHeaderSize, 3, "0C"},
        {"a length past the record", 1, 0xFFFFFFFF, kBackdoorHeaderSize, 64, "4000"},
        {"an offset past the record", 1, 12, 0xFFFFFFF0u, 0, "00"},
        {"an odd length", 1, 7, kBackdoorHeaderSize, 1, "07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Record(c.status);
        PutWords(*r, 0, kBackdoorHeaderSize, {0x56781234, 2, 3});
        // The words are always placed at the header. Only the segment's length and offset change
        // from case to case.
        r->Segment[0] = {c.length, c.offset};
        mr::CommandAnswer a = mr::CsmCommandAnswer(*r);
        EXPECT_TRUE(a.EndsCommand);
        EXPECT_EQ(std::count(a.Words.begin(), a.Words.end(), '\n'), (long)c.lines);
        EXPECT_LE(a.Words.size(), 1024u) << "the word list's box";
        ASSERT_TRUE(a.Length.has_value());
        EXPECT_EQ(*a.Length, c.length_text);
        if (c.lines == 3) {
            // Each word's 16-bit halves are swapped: 0x56781234 is shown as 0x12345678, and 2 as
            // 0x00020000.
            EXPECT_EQ(a.Words, " 0: 0x12345678\r\n 1: 0x00020000\r\n 2: 0x00030000\r\n");
        }
    }
    // Status 0xFFFFFFFF gives a failure line, 0xF0000003 gives empty words, and 0 means no answer
    // yet, so the command is not ended.
    EXPECT_EQ(mr::CsmCommandAnswer(*Record(0xFFFFFFFF)).Words, "CMDDAT Failure\r\n");
    EXPECT_EQ(mr::CsmCommandAnswer(*Record(0xF0000003)).Words, "");
    EXPECT_FALSE(mr::CsmCommandAnswer(*Record(0)).EndsCommand);
    EXPECT_EQ(mr::CsmAbortAnswer(*Record(0)).Words, "No command\r\npending\r\n");
    EXPECT_EQ(mr::CsmAbortAnswer(*Record(0xFFFFFFFF)).Words, "");
}

TEST(ModemReports, StatesDumpAndCountersReadOnlyWhatTheReplyHolds)
{
    // Arg[2] carries the CSM state: 3 is shown as READY and 7 as Unknown. The segment's words
    // serve both as pump states and as registers.
    auto r = Record();
    r->Arg[2] = 3;
    r->Arg[3] = 0xFFFFFFFF;  // claims more pumps than the segment holds
    PutWords(*r, 0, kBackdoorHeaderSize, {1, 6, 42});
    EXPECT_EQ(mr::CsmStateText(*r), "CSM State= READY\r\n");
    // Worked example: pump 1 reads word 1, which is 6, shown as PUMP_ON_LINE. Pump 2 reads 42,
    // shown as Unknown. Pump 3 lies past the three words, so it shows "----".
    EXPECT_EQ(mr::PumpStateText(*r, 1), "Pump State= PUMP_ON_LINE\r\n");
    EXPECT_EQ(mr::PumpStateText(*r, 2), "Pump State= Unknown\r\n");
    EXPECT_EQ(mr::PumpStateText(*r, 3), "----");
    EXPECT_EQ(mr::PumpStateText(*r, 0xFFFFFFFF), "----");
    r->Arg[2] = 7;
    EXPECT_EQ(mr::CsmStateText(*r), "CSM State= Unknown\r\n");

    // Sixteen registers wanted, three given.
    std::string dump = *mr::CsmRegisterDump(*r);
    EXPECT_EQ(dump.rfind("0x00 = 0001 [TxFIFO Data]\r\n0x01 = 0006 [TxFIFO Size]\r\n", 0), 0u);
    EXPECT_NE(dump.find("0x0F = ---- [RxMail3]"), std::string::npos);
    EXPECT_EQ(mr::FrameCountersText(*r), "----") << "the counters lie beyond the segment";

    // The frame counters are words 28 to 33, so the segment must hold 34 words.
    std::vector<uint32_t> frames(34, 0);
    // Worked example: 0x00020001 splits into frames in 1 (low half) and frames out 2 (high half).
    // 0x04030201 splits into its four bytes, 1 to 4, for the two CRC counts and the two long-error
    // counts.
    frames[28] = 0x00020001;
    frames[29] = 1000;
    frames[30] = 2000;
    frames[31] = 0x04030201;
    frames[32] = 5;
    frames[33] = 6;
    PutWords(*r, 0, kBackdoorHeaderSize, frames);
    EXPECT_EQ(*mr::FrameCountersText(*r),
              "00001 [nbFramesIn]\r\n00002 [nbFrameOut]\t\t\t\r\n      1000 [nbByteIn]\t\t\t\r\n      2000 "
              "[nbByteOut]\t\t\t\r\n001 [nbBadCRCin]\r\n002 [nbBadCRCOut]\r\n003 [nbLongErrorIn]\r\n004 "
              "[nbLongErrorOut]\t\t\t\r\n         5 [Good connections]\t\t\t\r\n         6 [Failed connections]\t\t\t");

    // A refusal gives no text at all from these builders, so the page keeps the boxes as they
    // were.
    auto refused = Record(0xF0000003);
    EXPECT_FALSE(mr::CsmStateText(*refused).has_value());
    EXPECT_FALSE(mr::CsmRegisterDump(*refused).has_value());
    EXPECT_FALSE(mr::CsmRegisterValue(*refused).has_value());
    EXPECT_FALSE(mr::AtResponseText(*refused).has_value());

    // An AT response: at most 64 bytes, up to a NUL.
    auto at = Record();
    std::string text(200, 'A');
    std::memcpy(at->Data, text.data(), text.size());
    at->Segment[0] = {200, kBackdoorHeaderSize};
    EXPECT_EQ(mr::AtResponseText(*at)->size(), 64u);
    at->Data[5] = 0;
    EXPECT_EQ(*mr::AtResponseText(*at), "AAAAA");
    // Worked example: 0xE0000000 + (64·1 + 0x2000)·4 = 0xE0008100.
    EXPECT_EQ(mr::EbusText(0xE0000000, 64, 1, 0x2000), "E0008100");
    // A new line is joined with "\r\n" only when the list is not empty. The typed text keeps only
    // its first 8 hex digits, so "abcdef0123" becomes 0xabcdef01.
    EXPECT_EQ(mr::AddCommandWordLine("", 0, "1"), " 0: 0x1");
    EXPECT_EQ(mr::AddCommandWordLine(" 0: 0x1", 1, "abcdef0123"), " 0: 0x1\r\n 1: 0xabcdef01");
}

// The pieces of an image follow each other in the records, each the driver's to take or
// refuse: a refusal or a failed send halfway ends the update there.
TEST(ModemFirmwareImage, PiecesFollowEachOtherAndTheFirstRefusalEndsIt)
{
    // The image is two chunks plus 100 bytes, so it goes out in three pieces.
    std::vector<uint8_t> image(2 * CMyPropertyPage6::kFirmwareChunk + 100);
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i * 13 + i / 7);
    auto record = Record();
    struct Case {
        const char* what;
        int refuse, fail;  // the piece refused or not sent; -1: none
        size_t sent;
        bool taken;
    } cases[] = {
        {"every piece taken", -1, -1, 3, true},
        {"the second piece refused", 1, -1, 2, false},
        {"the last piece not sent", -1, 2, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> got;
        size_t sent = 0;
        uint32_t token = 0;
        // The first callback zeroes the shared record and returns it for each piece. The second
        // checks the piece, appends its data, and answers with the status and whether the send
        // went through.
        bool taken = SendFirmwareImage(
            image,
            [&] {
                std::memset(record.get(), 0, sizeof *record);
                return record.get();
            },
            [&] {
                const BackdoorRequest& r = *record;
                EXPECT_EQ(r.Arg[0], image.size());
                if (got.empty())
                    token = r.Arg[1];
                EXPECT_NE(r.Arg[1], 0u);
                EXPECT_EQ(r.Arg[1], token) << "every piece carries its update's token";
                EXPECT_EQ(r.Arg[2], got.size()) << "each piece at its offset";
                EXPECT_EQ(r.Segment[0].Offset, kBackdoorHeaderSize);
                EXPECT_LE(r.Segment[0].Length, kBackdoorDataSize);
                got.insert(got.end(), r.Data, r.Data + r.Segment[0].Length);
                int piece = static_cast<int>(sent++);
                // 0xF0000002 marks the chosen piece as refused. Returning false makes the chosen
                // piece's send fail.
                record->Status = piece == c.refuse ? 0xF0000002 : 0;
                return piece != c.fail;
            });
        EXPECT_EQ(taken, c.taken);
        // Worked example: a refusal of piece 1 stops the update after 2 sends. A failed send of
        // piece 2 still counts 3 sends, but the result is false.
        EXPECT_EQ(sent, c.sent) << "nothing is sent after the first piece that was not taken";
        if (c.taken) {
            EXPECT_TRUE(got == image);
        }
    }
    size_t calls = 0;
    // When no record is available, the whole update fails before anything is sent.
    EXPECT_FALSE(SendFirmwareImage(image, [] { return nullptr; }, [&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0u) << "no record, nothing sent";
}

// Every update carries a token of its own, so that the driver never takes a late piece of
// one (abandoned, or another applet's) into another's image.
TEST(ModemFirmwareImage, EveryUpdateCarriesATokenOfItsOwn)
{
    // One chunk plus one byte gives exactly two pieces per update.
    std::vector<uint8_t> image(CMyPropertyPage6::kFirmwareChunk + 1, 0x5A);
    auto record = Record();
    std::vector<uint32_t> tokens;  // one per update
    for (int update = 0; update < 3; update++) {
        size_t pieces = 0;
        ASSERT_TRUE(SendFirmwareImage(
            image,
            [&] {
                std::memset(record.get(), 0, sizeof *record);
                return record.get();
            },
            [&] {
                if (pieces++ == 0)
                    tokens.push_back(record->Arg[1]);
                EXPECT_EQ(record->Arg[1], tokens.back()) << "one token for all of an update's pieces";
                return true;
            }));
        EXPECT_EQ(pieces, 2u);
    }
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_NE(tokens[1], tokens[2]);
    EXPECT_NE(tokens[0], tokens[2]);
    for (uint32_t t : tokens) {
        EXPECT_NE(t, 0u);
        // The token's bits from 22 upward hold the update count, 10 bits of it. Rebuilding the
        // token from this process's id and t >> 22 must give t back.
        EXPECT_EQ(t, FirmwareUpdateToken(GetCurrentProcessId(), t >> 22)) << "this process's own";
    }

    // Two applets running at once never share a token, whatever their counts; one
    // applet's tokens repeat only after 1024 updates. None is 0.
    struct Pair {
        uint32_t pid1, count1, pid2, count2;
    } pairs[] = {
        {100, 0, 101, 0},        {100, 5, 101, 5},       {0x3FFFFF, 7, 0x3FFFFE, 7},
        {4, 0xFFFFFFFF, 8, 0xFFFFFFFF}, {100, 0, 100, 1},  {100, 0, 100, 1023},
        {0, 0, 0, 2},            {0x3FFFFF, 1023, 1, 0},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(testing::Message() << p.pid1 << "/" << p.count1 << " vs " << p.pid2 << "/" << p.count2);
        uint32_t one = FirmwareUpdateToken(p.pid1, p.count1), two = FirmwareUpdateToken(p.pid2, p.count2);
        EXPECT_NE(one, two);
        EXPECT_NE(one, 0u);
        EXPECT_NE(two, 0u);
    }
    // Worked example: 1027 = 3 + 1024, so with only 10 bits of count both give the same token.
    EXPECT_EQ(FirmwareUpdateToken(100, 3), FirmwareUpdateToken(100, 1027)) << "the count's 10 bits wrap";
}

// A refused index for the counters dialog: the status is shown, not counters of zero.
TEST_F(ModemPageTest, CountersDialogShowsARefusal)
{
    StartSim(false);
    OpenPage([&](CMyPropertySheet& sheet, CMyPropertyPage6&) {
        // The third argument, 9, is an index the driver refuses. Both directions then show
        // 0xf0000003, and the dialog still closes with IDOK.
        CCsmStats stats(nullptr, &sheet, 9, 0);
        afxtest::RunModal([&](CWnd* dialog) {
            afxtest::Click(dialog, IDC_CSM_REFRESH);
            afxtest::Click(dialog, IDOK);
        });
        EXPECT_EQ(stats.DoModal(), IDOK);
        EXPECT_EQ(stats.m_InBound, "ResultCode=0xf0000003");
        EXPECT_EQ(stats.m_OutBound, "ResultCode=0xf0000003");
    });
}

}  // namespace
