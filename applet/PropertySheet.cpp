/*
 * Builds the applet's property sheet and talks to the driver and to TAPI on its behalf.
 * AddAdapterPage gives each adapter its own page, whose page number is its index in m_Adapters.
 * AddCommonPages adds the three shared pages once and switches every adapter page to the wide
 * layout. Callers fill the single m_Request block, and SendDriverRequest sends it to the current
 * adapter's device handle. OnInitDialog first scans the TAPI lines, keeping only the count, names
 * and versions of lines whose name carries the fixed prefix, and then closes them all again.
 */
#include "applet/PropertySheet.h"

#include "applet/Reports.h"
#include <cstring>

#include "QLCommon/Adapter.h"
#include "applet/PropertyPageQLS.h"
#include "applet/resource.h"

CMyPropertySheet* GPropertySheet = nullptr;

namespace {

// Byte size of the buffer handed to lineGetDevCapsA. It holds the fixed LINEDEVCAPS header and the
// variable-length tail that the line name is read from.
constexpr DWORD kDevCapsSize = 4032;
// A line is kept only when its name begins with these six characters.
constexpr char kKeptLinePrefix[] = "RIROVE";

// TAPI32 is loaded by name on first use; a missing library or entry answers as TAPI
// answers an operation it does not offer.
template <class T>
T Entry(HMODULE module, const char* name)
{
    // GetProcAddress returns a generic FARPROC. The cast through void* turns it into the typed
    // entry, which is null when the export is missing.
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct TapiEntries {
    LINEINITIALIZEEXA_PROC initializeEx = nullptr;
    LINENEGOTIATEAPIVERSION_PROC negotiate = nullptr;
    LINEOPENA_PROC open = nullptr;
    LINEGETDEVCAPSA_PROC getDevCaps = nullptr;
    LINECLOSE_PROC close = nullptr;
    LINESHUTDOWN_PROC shutdown = nullptr;

    explicit TapiEntries(HMODULE tapi)
    {
        // With no library every entry stays null, so each call site takes its
        // LINEERR_OPERATIONUNAVAIL fallback.
        if (tapi == nullptr)
            return;
        initializeEx = Entry<LINEINITIALIZEEXA_PROC>(tapi, "lineInitializeExA");
        negotiate = Entry<LINENEGOTIATEAPIVERSION_PROC>(tapi, "lineNegotiateAPIVersion");
        open = Entry<LINEOPENA_PROC>(tapi, "lineOpenA");
        getDevCaps = Entry<LINEGETDEVCAPSA_PROC>(tapi, "lineGetDevCapsA");
        close = Entry<LINECLOSE_PROC>(tapi, "lineClose");
        shutdown = Entry<LINESHUTDOWN_PROC>(tapi, "lineShutdown");
    }
    LONG Close(HLINE line) const { return close ? close(line) : (LONG)LINEERR_OPERATIONUNAVAIL; }
};

// The line name of the capabilities, bounded by its size and the structure.
std::string LineName(const std::vector<uint8_t>& caps)
{
    const auto* c = reinterpret_cast<const LINEDEVCAPS*>(caps.data());
    // Offset and size are widened to 64 bits so the comparisons below cannot wrap.
    uint64_t offset = c->dwLineNameOffset, size = c->dwLineNameSize;
    // The name must start past the fixed header and inside the buffer; otherwise the result is
    // empty.
    if (size == 0 || offset < sizeof(LINEDEVCAPS) || offset >= caps.size())
        return std::string();
    // A size running past the buffer is clipped. Example: with a 4032-byte buffer, offset 4000 and
    // size 100 become size 32.
    if (size > caps.size() - offset)
        size = caps.size() - offset;
    const char* text = reinterpret_cast<const char*>(caps.data() + offset);
    // strnlen stops at the first NUL, so any padding or terminator is left out of the name.
    return std::string(text, strnlen(text, static_cast<size_t>(size)));
}

}  // namespace

BEGIN_MESSAGE_MAP(CMyPropertySheet, CPropertySheet)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CMyPropertySheet::CMyPropertySheet(CWnd* pParentWnd)
    : CPropertySheet(IDS_APPLET_NAME, pParentWnd, 0), m_pParent(pParentWnd)
{
    // Removes the Apply button from the sheet.
    m_psh.dwFlags |= PSH_NOAPPLYNOW;
    // m_pRequest points at the sheet's own request block.
    m_pRequest = &m_Request;
}

CMyPropertySheet::~CMyPropertySheet()
{
    // OnDestroy already deletes and clears the pages, so after the window is destroyed this loop
    // finds nothing to delete twice.
    for (CPropertyPageQLS* page : m_AdapterPages)
        delete page;
    m_AdapterPages.clear();
    if (m_hTapi != nullptr)
        FreeLibrary(m_hTapi);
}

void CMyPropertySheet::AddAdapterPage(CVX2430Adapter* adapter)
{
    // The page number is the count before the push, so it matches this adapter's index in
    // m_Adapters.
    auto* page = new CPropertyPageQLS(adapter, static_cast<uint32_t>(m_AdapterPages.size()));
    // A page added after the common pages gets the wide layout straight away.
    if (m_bCommonPages)
        page->UseWideLayout();
    m_AdapterPages.push_back(page);
    m_Adapters.push_back(adapter);
    AddPage(page);
}

bool CMyPropertySheet::RefreshAdapterDevice(uint32_t index)
{
    if (index >= m_Adapters.size() || index >= m_AdapterCount || m_Adapters[index] == nullptr)
        return true;
    CVX2430Adapter* adapter = m_Adapters[index];
    const bool present = adapter->RefreshDevice();
    // The handle table is updated only when the adapter has an ioctl object; otherwise the old
    // handle stays in place.
    if (adapter->GetIoctl() != nullptr)
        m_DeviceHandles[index] = adapter->GetIoctl()->GetDeviceHandle();
    return present;
}

bool CMyPropertySheet::AdapterDeviceGone(uint32_t index) const
{
    if (index >= m_Adapters.size() || m_Adapters[index] == nullptr || m_Adapters[index]->GetIoctl() == nullptr)
        return false;
    return m_Adapters[index]->GetIoctl()->IsDeviceGone();
}

// The line configuration, status grid and information pages, once; the card selection
// follows the note that they were added.
void CMyPropertySheet::AddCommonPages()
{
    if (m_bCommonPages)
        return;
    // The flag is set first so that any adapter page added later takes the wide layout in
    // AddAdapterPage.
    m_bCommonPages = true;
    // They widen the sheet: the adapter pages take the layout made for it.
    for (CPropertyPageQLS* page : m_AdapterPages)
        page->UseWideLayout();
    AddPage(&m_LineConfigPage);
    AddPage(&m_StatusGridPage);
    AddPage(&m_InfoPage);
}

BOOL CMyPropertySheet::ClearDriverRequest()
{
    std::memset(&m_Request, 0, sizeof m_Request);
    return TRUE;
}

BOOL CMyPropertySheet::SendDriverRequest()
{
    // An index past the adapter count sends nothing and reports failure.
    if (m_CurrentAdapter >= m_AdapterCount)
        return FALSE;
    // Signature and length are stamped last, so whatever the caller filled in cannot clear them.
    m_Request.Signature = kBackdoorSignature;
    m_Request.BufferLength = kBackdoorRequestSize;
    DWORD oid = kOidBackdoorRequest, returned = 0;
    // The call is synchronous (no OVERLAPPED). m_Request is both the output buffer and the block
    // the caller reads the reply from.
    return DeviceIoControl(m_DeviceHandles[m_CurrentAdapter], kIoctlQueryGlobalStats, &oid, sizeof oid, &m_Request,
                           sizeof m_Request, &returned, nullptr)
               ? TRUE
               : FALSE;
}

CReplyData CMyPropertySheet::ReplySegment(const BackdoorRequest& reply, int k)
{
    return reply.Status != 0 ? CReplyData{} : ReplySegmentBytes(reply, k);
}

std::string CMyPropertySheet::StatusText(const BackdoorRequest& reply)
{
    if (reply.Status == 0)
        return "Done";
    char text[64];
    // snprintf cuts the text at 63 characters plus the terminator.
    std::snprintf(text, sizeof text, "The driver refused the request (status 0x%08X).", reply.Status);
    return text;
}

BOOL CMyPropertySheet::OnInitDialog()
{
    // Without TAPI the sheet still shows its pages; the information it would give stays 0.
    ScanTapiLines();
    BOOL result = CPropertySheet::OnInitDialog();
    // The buttons exist only after the base OnInitDialog has run, so they are hidden after it.
    for (int id : {IDOK, IDCANCEL})
        if (CWnd* button = GetDlgItem(id))
            button->ShowWindow(SW_HIDE);
    return result;
}

bool CMyPropertySheet::ScanTapiLines()
{
    // Every count and version is reset, so a repeated scan starts clean and a failed one leaves
    // zeros.
    m_pRequest = &m_Request;
    m_hLineApp = 0;
    m_LineDevices = 0;
    m_KeptLines = 0;
    m_LowVersion = 0;
    m_HighVersion = TAPI_CURRENT_VERSION;
    m_TapiVersion = TAPI_CURRENT_VERSION;
    std::memset(&m_TapiParams, 0, sizeof m_TapiParams);
    m_TapiParams.dwTotalSize = 24;
    m_TapiParams.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;

    CString name;
    if (!name.LoadString(IDS_APPLET_NAME))
        name = "Quorlane Systems";
    // The library is loaded once and kept until the destructor frees it.
    if (m_hTapi == nullptr)
        m_hTapi = LoadLibraryA("TAPI32.DLL");
    TapiEntries tapi(m_hTapi);
    LONG r = tapi.initializeEx ? tapi.initializeEx(&m_hLineApp, nullptr, nullptr, name, &m_LineDevices,
                                                   &m_TapiVersion, &m_TapiParams)
                               : (LONG)LINEERR_OPERATIONUNAVAIL;
    if (r != 0) {
        // On failure the application handle is cleared, so CloseTapiLines does nothing.
        m_hLineApp = 0;
        m_LineDevices = 0;
        AfxMessageBox("TAPI lineInitializeEx Failed. Check TAPI versions.");
        return false;
    }
    // A service that claims more devices than any machine has is not believed.
    if (m_LineDevices > 4096)
        m_LineDevices = 4096;
    // Both tables are sized to every device, but only the first m_KeptLines entries get filled.
    m_LineNames.assign(m_LineDevices, std::string());
    m_LineHandles.assign(m_LineDevices, 0);
    std::vector<uint8_t> caps(kDevCapsSize);
    for (DWORD i = 0; i < m_LineDevices; i++) {
        DWORD version = 0;
        LINEEXTENSIONID extension{};
        if (!tapi.negotiate || tapi.negotiate(m_hLineApp, i, 0, TAPI_CURRENT_VERSION, &version, &extension) != 0)
            continue;
        HLINE line = 0;
        LINECALLPARAMS params{};
        if (!tapi.open || tapi.open(m_hLineApp, i, &line, version, 0, 0, LINECALLPRIVILEGE_NONE,
                                    LINEMEDIAMODE_UNKNOWN, &params) != 0)
            continue;
        std::fill(caps.begin(), caps.end(), 0);
        // The buffer is cleared for each line and told its size, so TAPI fills at most
        // kDevCapsSize bytes.
        reinterpret_cast<LINEDEVCAPS*>(caps.data())->dwTotalSize = kDevCapsSize;
        if (!tapi.getDevCaps ||
            tapi.getDevCaps(m_hLineApp, i, version, 0, reinterpret_cast<LINEDEVCAPS*>(caps.data())) != 0) {
            tapi.Close(line);
            continue;
        }
        std::string lineName = LineName(caps);
        // A name shorter than six characters never matches. Kept lines are packed at the front: if
        // devices 0 and 3 match, they land in slots 0 and 1.
        if (lineName.compare(0, 6, kKeptLinePrefix) == 0) {
            m_LineHandles[m_KeptLines] = line;
            m_LineNames[m_KeptLines] = lineName;
            // After the loop this holds the version negotiated for the last kept line.
            m_LineVersion = version;
            m_KeptLines++;
        } else {
            tapi.Close(line);
        }
    }
    // Each open took its line's link for TAPI: they are given back before the sheet is
    // shown, and only the counts and versions remain.
    CloseTapiLines();
    return true;
}

void CMyPropertySheet::CloseTapiLines()
{
    if (m_hLineApp == 0)
        return;
    TapiEntries tapi(m_hTapi);
    // The loop is bounded by both the kept count and the table size.
    for (DWORD i = 0; i < m_KeptLines && i < m_LineHandles.size(); i++) {
        tapi.Close(m_LineHandles[i]);
        m_LineHandles[i] = 0;
    }
    if (tapi.shutdown)
        tapi.shutdown(m_hLineApp);
    m_hLineApp = 0;
}

void CMyPropertySheet::OnDestroy()
{
    CPropertySheet::OnDestroy();
    for (CPropertyPageQLS* page : m_AdapterPages)
        delete page;
    m_AdapterPages.clear();
}
