/*
 * Builds an in-memory dialog template for a monitor page that shows a lamp bitmap for ISDN layers
 * 1 and 2, for channels 1 to 31 and for each module socket's pumps, registers it once, and then
 * drives the page. A refresh sends the driver request action 26 for the selected line.
 * grid::ReadPortStatus turns the reply into m_Grid and a list of control images, which SetImage
 * applies through bitmaps loaded into m_Images in the order of kImageIds. Tick refreshes only
 * while m_AutoRefresh is 1 and m_bDeviceGone is false; RefreshDevice clears m_bDeviceGone again.
 */
#include "applet/StatusGridPage.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "applet/ControlPanel.h"
#include "applet/PropertySheet.h"
#include "setup/RegValue.h"

namespace {

// The same id names the registered template and is passed to the CPropertyPage constructor, so the
// two must stay equal.
constexpr UINT kDialog = 154;
// This array and kLegendText are indexed together: entry i is one legend lamp and its caption.
constexpr int kLegendImage[6] = {grid::kImageIdle,    grid::kImageEstablishing, grid::kImageConnected,
                                 grid::kImageDropping, grid::kImageOutOfService, grid::kImageDChannel};
const char* const kLegendText[6] = {"Idle",    "Establishing call", "Connected",
                                    "Dropping call", "Out of service", "D Channel"};
const char* const kModuleGroup[grid::kSockets] = {"Module 0 State", "Module 1 State", "Module 2 State",
                                                   "Module 3 State"};

// Not present: the lamp's ring without its glass.
const char* const kAbsentLamp[] = {
    "15 15 2 1",       "  c None",        ". c #808080",     "               ", "     .....     ",
    "   ..     ..   ", "  .         .  ", "  .         .  ", " .           . ", " .           . ",
    " .           . ", " .           . ", " .           . ", "  .         .  ", "  .         .  ",
    "   ..     ..   ", "     .....     ", "               ",
};

// Lamps of 10 by 9 dialog units, twelve to a row.
short LampX(short left, uint32_t i) { return static_cast<short>(left + i * 12); }

// Coordinates are dialog units. Channel lamp n sits at column (n-1)%12 and row (n-1)/12, 17 units
// apart: n=13 gives x=20, y=89, and n=31 gives x=92, y=106. Legend entry i=4 lands in column 1,
// row 1 at x=90, y=175, with its caption at x=104, y=177.
std::vector<AFX_DLGITEM> GridItems()
{
    // Lamps default to the ring-only "not present" image, so every lamp starts out absent until a
    // refresh sets it.
    auto lamp = [](int id, short x, short y, UINT image = grid::kImageNotPresent) {
        return AFX_DLGITEM{AfxItem::Bitmap, id, nullptr, x, y, 10, 9, WS_VISIBLE, nullptr, image};
    };
    std::vector<AFX_DLGITEM> items = {
        {AfxItem::Tab, grid::kLineTabs, nullptr, 7, 4, 316, 14},
        {AfxItem::GroupBox, IDC_STATIC, "ISDN", 7, 22, 160, 122},
        {AfxItem::GroupBox, IDC_STATIC, "Layer 1", 14, 32, 70, 24},
        {AfxItem::GroupBox, IDC_STATIC, "Layer 2", 90, 32, 70, 24},
        {AfxItem::GroupBox, IDC_STATIC, "Layer 3", 14, 60, 146, 78},
        {AfxItem::LText, grid::kE1ChannelsLabel, "25 26 27 28 29 30 31", 20, 124, 90, 8, WS_VISIBLE},
        {AfxItem::GroupBox, IDC_STATIC, " Led color meaning", 7, 148, 160, 60},
        {AfxItem::LText, grid::kStatusText, "", 7, 214, 316, 8, WS_VISIBLE},
    };
    items.push_back(lamp(grid::kLayer1Control, 22, 43));
    items.push_back(lamp(grid::kLayer2Control, 98, 43));
    for (uint32_t n = 1; n <= 31; n++)
        items.push_back(lamp(grid::ChannelControl(n), LampX(20, (n - 1) % 12), static_cast<short>(72 + (n - 1) / 12 * 17)));
    for (int i = 0; i < 6; i++) {
        short x = static_cast<short>(14 + (i / 3) * 76), y = static_cast<short>(160 + (i % 3) * 15);
        items.push_back(lamp(IDC_STATIC, x, y, kLegendImage[i]));
        items.push_back({AfxItem::LText, IDC_STATIC, kLegendText[i], static_cast<short>(x + 14),
                         static_cast<short>(y + 2), 60, 8, WS_VISIBLE});
    }
    // Socket s gets a 44-unit group at top 22+48s (s=3 gives 166). Its two lamp rows sit at top+12
    // and top+27. The "No module installed" button at top+17 covers them, which is why
    // ShowModuleLamps hides the lamps whenever the button is shown.
    for (uint32_t s = 0; s < grid::kSockets; s++) {
        short top = static_cast<short>(22 + s * 48);
        items.push_back({AfxItem::GroupBox, IDC_STATIC, kModuleGroup[s], 173, top, 150, 44});
        for (uint32_t c = 0; c < 2; c++)
            for (uint32_t p = 0; p < grid::kPumps; p++)
                items.push_back(lamp(grid::PumpControl(s, c, p), LampX(180, p), static_cast<short>(top + 12 + c * 15)));
        items.push_back({AfxItem::PushButton, grid::NoModuleControl(s), "No module installed", 200,
                         static_cast<short>(top + 17), 96, 14, WS_TABSTOP});
    }
    return items;
}

// Gives 0 when there is no sheet, when the current adapter index is not below m_AdapterCount, when
// the registry read fails, or when HexToDword fails on the text read into the buffer.
uint32_t ReadLineMode(uint32_t line)
{
    if (GPropertySheet == nullptr || GPropertySheet->m_CurrentAdapter >= GPropertySheet->m_AdapterCount)
        return 0;
    std::string key = ParametersKeyOf(GPropertySheet->m_DeviceNumbers[GPropertySheet->m_CurrentAdapter]);
    std::string name = "LineMode_" + std::to_string(line);
    char text[64] = {};
    DWORD value = 0;
    if (!ReadRegValue(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), text, sizeof text, REG_DWORD, 0))
        return 0;
    return HexToDword(text, &value) ? value : 0;
}

}  // namespace

// The statics are built on the first call, and the vector outlives the template that points into
// it through items.data(). After the first registration, later calls return at once, so
// constructing several pages registers the resources only once.
void RegisterStatusGridResources()
{
    static const AFX_BITMAPRES bitmaps[] = {{grid::kImageNotPresent, kAbsentLamp}};
    static const std::vector<AFX_DLGITEM> items = GridItems();
    static const AFX_DLGTEMPLATE dialog = {kDialog, "Monitor", 330, 226, items.data(), items.size()};
    static const AFX_DLGTEMPLATE* const dialogs[] = {&dialog};
    static AFX_RESOURCES resources;
    static bool registered = false;
    if (registered)
        return;
    resources.dialogs = dialogs;
    resources.dialog_count = std::size(dialogs);
    resources.bitmaps = bitmaps;
    resources.bitmap_count = std::size(bitmaps);
    AfxRegisterResources(&resources);
    registered = true;
}

// A tab selection change on the line tabs is routed to OnSelectLine.
BEGIN_MESSAGE_MAP(CMyPropertyPage8, CPropertyPage)
    ON_WM_DESTROY()
    ON_NOTIFY(TCN_SELCHANGE, grid::kLineTabs, OnSelectLine)
END_MESSAGE_MAP()

CMyPropertyPage8::CMyPropertyPage8() : CPropertyPage(kDialog) { RegisterStatusGridResources(); }

CMyPropertyPage8::~CMyPropertyPage8() = default;

void CMyPropertyPage8::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, grid::kLineTabs, m_LineTabs);
}

// Capped at 4 because SocketsOf reads only Word[0] to Word[3].
uint32_t CMyPropertyPage8::Lines() const
{
    if (GPropertySheet == nullptr || GPropertySheet->m_pBoardRow == nullptr)
        return 0;
    // The page keeps four lines' socket counts at most.
    return std::min<uint32_t>(GPropertySheet->m_pBoardRow->Lines(), 4);
}

// Word[line] is used as the socket count handed to m_Grid.Reset; a missing board row or a line of
// 4 or more gives 0.
uint32_t CMyPropertyPage8::SocketsOf(uint32_t line) const
{
    if (GPropertySheet == nullptr || GPropertySheet->m_pBoardRow == nullptr || line >= 4)
        return 0;
    return GPropertySheet->m_pBoardRow->Word[line];
}

BOOL CMyPropertyPage8::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    for (uint32_t i = 0; i < Lines(); i++)
        m_LineTabs.InsertItem(static_cast<int>(i), ("Port " + std::to_string(i)).c_str());
    for (size_t i = 0; i < std::size(m_Images); i++)
        m_Images[i].LoadBitmap(kImageIds[i]);
    m_SelectedLine = 0;
    m_Grid.Reset(SocketsOf(0));
    ShowLine(0);
    return TRUE;
}

// The line's E1 label, no "No module installed" and no status yet.
void CMyPropertyPage8::ShowLine(uint32_t line)
{
    // The label of the channels 25 to 31 is shown only when the line's LineMode value is 1.
    if (CWnd* label = GetDlgItem(grid::kE1ChannelsLabel))
        label->ShowWindow(ReadLineMode(line) == 1 ? SW_SHOW : SW_HIDE);
    // Every socket starts with its button hidden and its lamps visible; Refresh later reverses
    // this for sockets reported empty.
    for (uint32_t s = 0; s < grid::kSockets; s++) {
        if (CWnd* button = GetDlgItem(grid::NoModuleControl(s)))
            button->ShowWindow(SW_HIDE);
        ShowModuleLamps(s, true);
    }
    SetDlgItemText(grid::kStatusText, "");
}

// A socket without a module shows its notice in place of its pump lamps.
void CMyPropertyPage8::ShowModuleLamps(uint32_t socket, bool show)
{
    for (uint32_t c = 0; c < 2; c++)
        for (uint32_t p = 0; p < grid::kPumps; p++)
            if (CWnd* lamp = GetDlgItem(grid::PumpControl(socket, c, p)))
                lamp->ShowWindow(show ? SW_SHOW : SW_HIDE);
}

// Turning auto refresh back on and clearing m_bDeviceGone through RefreshDevice makes the page
// query the driver again, both at once and on later ticks.
BOOL CMyPropertyPage8::OnSetActive()
{
    m_AutoRefresh = 1;
    RefreshDevice();
    Refresh(m_SelectedLine);
    Invalidate();
    return CPropertyPage::OnSetActive();
}

BOOL CMyPropertyPage8::OnKillActive()
{
    m_AutoRefresh = 0;
    return CPropertyPage::OnKillActive();
}

void CMyPropertyPage8::OnDestroy()
{
    m_AutoRefresh = 0;
    CPropertyPage::OnDestroy();
}

void CMyPropertyPage8::OnSelectLine(NMHDR*, LRESULT* pResult)
{
    m_AutoRefresh = 0;
    UpdateData(TRUE);
    int selected = m_LineTabs.GetCurSel();
    m_SelectedLine = selected > 0 ? static_cast<uint32_t>(selected) : 0;
    m_Grid.Reset(SocketsOf(m_SelectedLine));
    ShowLine(m_SelectedLine);
    ClearLamps();
    UpdateData(FALSE);
    Invalidate();
    RefreshDevice();
    Refresh(m_SelectedLine);
    Invalidate();
    m_AutoRefresh = 1;
    if (pResult != nullptr)
        *pResult = 0;
}

void CMyPropertyPage8::Tick()
{
    // A device another request found gone is not asked either.
    if (CMyPropertySheet* sheet = GPropertySheet)
        if (sheet->AdapterDeviceGone(sheet->m_CurrentAdapter))
            m_bDeviceGone = true;
    if (m_AutoRefresh == 1 && !m_bDeviceGone)
        Refresh(m_SelectedLine);
}

void CMyPropertyPage8::RefreshDevice()
{
    m_bDeviceGone = false;
    if (CMyPropertySheet* sheet = GPropertySheet)
        sheet->RefreshAdapterDevice(sheet->m_CurrentAdapter);
}

// Does nothing until the page's window exists.
void CMyPropertyPage8::Refresh(uint32_t line)
{
    CMyPropertySheet* sheet = GPropertySheet;
    if (sheet == nullptr || !::IsWindow(m_hWnd))
        return;
    UpdateData(TRUE);
    sheet->ClearDriverRequest();
    sheet->m_Request.Class = 0;
    sheet->m_Request.Action = 26;
    sheet->m_Request.Arg[0] = line;
    // The assignment below also clears m_bDeviceGone on any other error, so only
    // ERROR_DEVICE_NOT_CONNECTED stops later ticks.
    if (!sheet->SendDriverRequest()) {
        // The previous lamps stay; the next tick tries again, unless the device has gone.
        m_bDeviceGone = GetLastError() == ERROR_DEVICE_NOT_CONNECTED;
        return;
    }

    grid::GridRefresh r = grid::ReadPortStatus(sheet->m_Request, m_Grid);
    // Refused and Incomplete only set the status text and return, leaving every lamp as it was.
    switch (r.Outcome) {
    case grid::GridOutcome::Refused:
        SetDlgItemText(grid::kStatusText, CMyPropertySheet::StatusText(sheet->m_Request).c_str());
        return;
    case grid::GridOutcome::Incomplete:
        SetDlgItemText(grid::kStatusText, "The driver's reply holds no port status.");
        return;
    case grid::GridOutcome::Drawn: break;
    }
    SetDlgItemText(grid::kStatusText, "");
    // Each socket flagged as empty shows its button, and its pump lamps are both cleared and
    // hidden.
    for (uint32_t s = 0; s < grid::kSockets; s++)
        if (r.ShowNoModule[s]) {
            if (CWnd* button = GetDlgItem(grid::NoModuleControl(s)))
                button->ShowWindow(SW_SHOW);
            ClearModule(s);
            ShowModuleLamps(s, false);
        }
    for (const grid::GridImage& image : r.Images)
        SetImage(image.Control, image.Image);
    UpdateData(FALSE);
}

// A channel index of grid::kChannels or more gives the not-present image. Otherwise the image
// depends on both the grid's signalling protocol and that channel's state.
unsigned CMyPropertyPage8::GetChannelImage(uint32_t channel) const
{
    if (channel >= grid::kChannels)
        return grid::kImageNotPresent;
    return grid::ChannelImage(m_Grid.SignallingProtocol, m_Grid.Channels[channel]);
}

// The previous line's lamps go, so a line whose reply is refused shows none of them.
void CMyPropertyPage8::ClearLamps()
{
    SetImage(grid::kLayer1Control, grid::kImageNotPresent);
    SetImage(grid::kLayer2Control, grid::kImageNotPresent);
    for (uint32_t n = 1; n < grid::kChannels; n++)
        SetImage(grid::ChannelControl(n), grid::kImageNotPresent);
    for (uint32_t s = 0; s < grid::kSockets; s++)
        ClearModule(s);
}

void CMyPropertyPage8::ClearModule(uint32_t socket)
{
    for (uint32_t c = 0; c < 2; c++)
        for (uint32_t p = 0; p < grid::kPumps; p++)
            SetImage(grid::PumpControl(socket, c, p), grid::kImageNotPresent);
}

// An image id not found in kImageIds, or a missing control, leaves the lamp as it was. m_ImagesSet
// counts only the bitmaps that were actually set.
void CMyPropertyPage8::SetImage(int control, unsigned image)
{
    auto* lamp = static_cast<CStatic*>(GetDlgItem(control));
    if (lamp == nullptr)
        return;
    for (size_t i = 0; i < std::size(kImageIds); i++)
        if (kImageIds[i] == image) {
            lamp->SetBitmap(m_Images[i]);
            m_ImagesSet++;
            return;
        }
}

// Finds the id by matching the lamp's HBITMAP against the handles in m_Images. It returns 0 when
// the control is missing, when no bitmap is set, or when the bitmap is not one of the page's own.
unsigned CMyPropertyPage8::ShownImage(int control) const
{
    auto* lamp = static_cast<CStatic*>(GetDlgItem(control));
    HBITMAP shown = lamp != nullptr ? lamp->GetBitmap() : nullptr;
    for (size_t i = 0; shown != nullptr && i < std::size(kImageIds); i++)
        if (static_cast<HBITMAP>(m_Images[i]) == shown)
            return kImageIds[i];
    return 0;
}
