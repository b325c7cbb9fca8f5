// Property sheets and pages, and the file dialog.
#include "platform/mfc/afxtest.h"
#include "platform/mfc/mfc_internal.h"
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QPoint>
#include <QRegularExpression>
#include <QStringList>

#include <cstdlib>

namespace {
// The tab strip's control id. GetTabControl finds the strip by it, and OnCmdMsg matches its
// selection notices by it.
constexpr int kTabId = 0x3020;
// Layout of a sheet, in dialog units.
constexpr int kMargin = 7;
// The tab strip's height. Pages start below the top margin plus this height.
constexpr int kTabHeight = 14;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
constexpr int kButtonGap = 4;
}  // namespace

// ---- CPropertyPage --------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption) : CDialog(nIDTemplate, nullptr)
{
    // Pages start with default flags and no title of their own.
    m_psp = PROPSHEETPAGE{sizeof(PROPSHEETPAGE), PSP_DEFAULT, nullptr};
    // A caption id loads its string resource, and that string becomes the page's title when no
    // PSP_USETITLE title is set.
    if (nIDCaption) caption_.LoadString(nIDCaption);
}

CString CPropertyPage::GetTitle() const
{
    // Precedence is an explicit title with PSP_USETITLE, then the caption resource, then the
    // template's caption, and otherwise an empty string.
    if ((m_psp.dwFlags & PSP_USETITLE) && m_psp.pszTitle) return CString(m_psp.pszTitle);
    if (!caption_.IsEmpty()) return caption_;
    const AFX_DLGTEMPLATE* t = AfxFindDialog(m_nIDTemplate);
    return CString(t && t->caption ? t->caption : "");
}

BOOL CPropertyPage::OnSetActive()
{
    // The first activation follows OnInitDialog, which filled the controls already.
    if (!firstActive_) UpdateData(FALSE);
    // Later activations reload the controls from the members that OnKillActive saved when the page
    // was left.
    firstActive_ = false;
    return TRUE;
}
// A failed validation returns FALSE. Activate and the OK and Apply handlers then keep this page
// showing.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
BOOL CPropertyPage::OnApply()
{
    // Inside a sheet, OnOK ends nothing, so applying only runs the page's OK handling.
    OnOK();
    return TRUE;
}
void CPropertyPage::OnReset() { OnCancel(); }
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }
void CPropertyPage::OnOK()
{
    if (!sheet_ && m_bInModal) CDialog::OnOK();  // the page runs alone as a dialog
}
void CPropertyPage::OnCancel()
{
    if (!sheet_ && m_bInModal) CDialog::OnCancel();
}

// ---- CPropertySheet -------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage) : parent_(pParentWnd)
{
    // iSelectPage is kept as the start page until the sheet's window exists.
    m_psh = PROPSHEETHEADER{sizeof(PROPSHEETHEADER), PSH_DEFAULT, nullptr, iSelectPage};
    if (nIDCaption) caption_.LoadString(nIDCaption);
}
CPropertySheet::CPropertySheet(LPCTSTR pszCaption, CWnd* pParentWnd, UINT iSelectPage)
    : caption_(pszCaption), parent_(pParentWnd)
{
    m_psh = PROPSHEETHEADER{sizeof(PROPSHEETHEADER), PSH_DEFAULT, nullptr, iSelectPage};
}
CPropertySheet::~CPropertySheet()
{
    // Pages belong to the caller and may be gone already; the window goes without them.
    pages_.clear();
}

void CPropertySheet::AddTab(CPropertyPage* page)
{
    // Tabs are always appended, so the tab index equals the page index as long as pages are added
    // in order.
    if (CTabCtrl* t = GetTabControl()) t->InsertItem(t->GetItemCount(), page->GetTitle());
}

void CPropertySheet::AddPage(CPropertyPage* pPage)
{
    // A null page or a page that is already present is ignored.
    if (!pPage || std::find(pages_.begin(), pages_.end(), pPage) != pages_.end()) return;
    pages_.push_back(pPage);
    // Before the window exists the page is only recorded. DoModal adds the tabs and links the
    // pages later.
    if (afx::IsLive(m_hWnd)) {
        pPage->sheet_ = this;
        AddTab(pPage);
        // On a running sheet with no active page, the newly added page becomes active.
        if (active_ < 0) Activate(static_cast<int>(pages_.size()) - 1);
    }
}

// An unknown page has index -1, which the range check below ignores.
void CPropertySheet::RemovePage(CPropertyPage* pPage) { RemovePage(GetPageIndex(pPage)); }

void CPropertySheet::RemovePage(int nPage)
{
    if (nPage < 0 || nPage >= GetPageCount()) return;
    CPropertyPage* page = pages_[static_cast<size_t>(nPage)];
    if (afx::IsLive(m_hWnd)) {
        if (nPage == active_) {
            active_ = -1;  // the page goes whatever it holds
            // Prefers the following page and falls back to the preceding one. For example,
            // removing page 0 of two activates page 1, and after the erase below that becomes
            // index 0.
            int next = nPage + 1 < GetPageCount() ? nPage + 1 : nPage - 1;
            if (next >= 0) Activate(next);
        }
        page->DestroyWindow();
        page->sheet_ = nullptr;
        if (CTabCtrl* t = GetTabControl()) t->DeleteItem(nPage);
    }
    pages_.erase(pages_.begin() + nPage);
    // Keeps active_ pointing at the same page once the pages after the removed one shift down.
    if (active_ > nPage) --active_;
    if (CTabCtrl* t = GetTabControl(); t && active_ >= 0) t->SetCurSel(active_);
}

int CPropertySheet::GetPageCount() const { return static_cast<int>(pages_.size()); }
CPropertyPage* CPropertySheet::GetPage(int nPage) const
{
    return nPage >= 0 && nPage < GetPageCount() ? pages_[static_cast<size_t>(nPage)] : nullptr;
}
CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(active_); }
// Before the sheet runs, this reports the start page that SetActivePage stored.
int CPropertySheet::GetActiveIndex() const { return active_ >= 0 ? active_ : static_cast<int>(m_psh.nStartPage); }
int CPropertySheet::GetPageIndex(CPropertyPage* pPage) const
{
    auto it = std::find(pages_.begin(), pages_.end(), pPage);
    return it == pages_.end() ? -1 : static_cast<int>(it - pages_.begin());
}
BOOL CPropertySheet::SetActivePage(int nPage)
{
    // Without a window, only the start page is recorded, and it must be within the current page
    // count.
    if (!afx::IsLive(m_hWnd)) {
        if (nPage < 0 || nPage >= GetPageCount()) return FALSE;
        m_psh.nStartPage = static_cast<UINT>(nPage);
        return TRUE;
    }
    return Activate(nPage);
}
BOOL CPropertySheet::SetActivePage(CPropertyPage* pPage) { return SetActivePage(GetPageIndex(pPage)); }
// Returns null while the sheet has no window, since no child with this id exists then.
CTabCtrl* CPropertySheet::GetTabControl() const { return static_cast<CTabCtrl*>(GetDlgItem(kTabId)); }

// The area of the pages: under the tabs, inside the frame.
static QRect PageArea(const std::vector<CPropertyPage*>& pages)
{
    // Every page gets at least 100x50 dialog units, and the area grows to the largest page
    // template.
    int cx = 100, cy = 50;
    for (CPropertyPage* p : pages)
        if (const AFX_DLGTEMPLATE* t = AfxFindDialog(AfxWindowAccess::Template(p))) {
            cx = std::max<int>(cx, t->cx);
            cy = std::max<int>(cy, t->cy);
        }
    return QRect(afx::Dx(kMargin), afx::Dy(kMargin + kTabHeight), afx::Dx(cx), afx::Dy(cy));
}

bool CPropertySheet::Activate(int index)
{
    if (!afx::IsLive(m_hWnd) || index < 0 || index >= GetPageCount()) return false;
    // Reselecting the active page does nothing and reports success.
    if (index == active_) return true;
    if (CPropertyPage* old = GetActivePage(); old && afx::IsLive(old->m_hWnd)) {
        if (!old->OnKillActive()) {
            // The tab may already show the new selection, so it is set back to the page that
            // refused to be left.
            if (CTabCtrl* t = GetTabControl()) t->SetCurSel(active_);
            return false;
        }
        old->m_hWnd->widget->hide();
    }
    CPropertyPage* page = pages_[static_cast<size_t>(index)];
    page->sheet_ = this;
    active_ = index;
    if (CTabCtrl* t = GetTabControl()) t->SetCurSel(index);
    // A page's window is made only on its first activation, as a child positioned inside the
    // frame's border.
    if (!afx::IsLive(page->m_hWnd)) {
        const AFX_DLGTEMPLATE* t = AfxFindDialog(AfxWindowAccess::Template(page));
        if (!t) return false;
        QWidget* w = afx::CreateDialogWindow(page, t, m_hWnd->widget, true);
        w->move(PageArea(pages_).topLeft() + QPoint(1, 1));
        // Marks the first activation, so OnSetActive does not overwrite what OnInitDialog just put
        // in the controls.
        page->firstActive_ = true;
        page->OnInitDialog();
        // OnInitDialog may destroy the page or switch to another page; either way this activation
        // stops.
        if (!afx::IsLive(page->m_hWnd) || active_ != index) return false;
    }
    page->OnSetActive();
    if (afx::IsLive(page->m_hWnd) && active_ == index) page->m_hWnd->widget->show();
    return true;
}

void CPropertySheet::UpdateApply()
{
    bool any = false;
    // Apply is enabled while any page is marked modified.
    for (CPropertyPage* p : pages_) any |= p->modified_;
    if (CWnd* apply = GetDlgItem(ID_APPLY_NOW)) apply->EnableWindow(any);
}

void CPropertySheet::PressOK()
{
    // The page being shown must validate before anything is applied.
    if (CPropertyPage* p = GetActivePage(); p && afx::IsLive(p->m_hWnd) && !p->OnKillActive()) return;
    for (int i = 0; i < GetPageCount(); ++i) {
        CPropertyPage* p = pages_[static_cast<size_t>(i)];
        // Pages that were never shown have no window and are skipped.
        if (!afx::IsLive(p->m_hWnd)) continue;
        if (!p->OnApply()) {
            // The first page that refuses is brought to the front, and the sheet stays open.
            Activate(i);
            return;
        }
        p->modified_ = false;
    }
    EndDialog(IDOK);
}
void CPropertySheet::PressCancel()
{
    // The active page can veto cancelling. Otherwise every page with a window is reset before the
    // sheet ends.
    if (CPropertyPage* p = GetActivePage(); p && afx::IsLive(p->m_hWnd) && !p->OnQueryCancel()) return;
    for (CPropertyPage* p : pages_)
        if (afx::IsLive(p->m_hWnd)) p->OnReset();
    EndDialog(IDCANCEL);
}
void CPropertySheet::PressApply()
{
    if (CPropertyPage* p = GetActivePage(); p && afx::IsLive(p->m_hWnd) && !p->OnKillActive()) return;
    for (int i = 0; i < GetPageCount(); ++i) {
        CPropertyPage* p = pages_[static_cast<size_t>(i)];
        // Only modified pages are applied. The sheet stays open, and UpdateApply then disables
        // Apply once no page is modified.
        if (!afx::IsLive(p->m_hWnd) || !p->modified_) continue;
        if (!p->OnApply()) {
            Activate(i);
            return;
        }
        p->modified_ = false;
    }
    UpdateApply();
}

BOOL CPropertySheet::OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo)
{
    // The tab's selection change comes with notification data, while button clicks come without
    // it. Everything else goes to the base routing.
    if (pExtra && nID == kTabId && static_cast<UINT>(nCode) == TCN_SELCHANGE) {
        if (CTabCtrl* t = GetTabControl()) Activate(t->GetCurSel());
        return TRUE;
    }
    if (!pExtra && nCode == BN_CLICKED) {
        switch (nID) {
        case IDOK: PressOK(); return TRUE;
        case IDCANCEL: PressCancel(); return TRUE;
        case ID_APPLY_NOW: PressApply(); return TRUE;
        default: break;
        }
    }
    return CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

BOOL CPropertySheet::OnInitDialog()
{
    if (GetPageCount()) {
        // The start page is clamped to the last page, so a start of 5 with two pages gives 1. If
        // that page cannot be activated, the first page is tried.
        int start = std::min<int>(static_cast<int>(m_psh.nStartPage), GetPageCount() - 1);
        if (!Activate(start)) Activate(0);
    }
    return TRUE;
}

int CPropertySheet::DoModal()
{
    AfxEnsureApplication();
    // A sheet that is already running is not started again.
    if (afx::IsLive(m_hWnd)) return -1;
    QRect area = PageArea(pages_);
    std::vector<std::pair<int, const char*>> buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    // Apply is added unless the flags turn it off, and Help only when asked for.
    if (!(m_psh.dwFlags & PSH_NOAPPLYNOW)) buttons.push_back({ID_APPLY_NOW, "&Apply"});
    if (m_psh.dwFlags & PSH_HASHELP) buttons.push_back({IDHELP, "Help"});
    // The window's pixel size is the page area plus a margin on the right, and below it the
    // margin, the button row and another margin.
    int width = area.right() + 1 + afx::Dx(kMargin);
    int height = area.bottom() + 1 + afx::Dy(kMargin + kButtonHeight + kMargin);
    CString caption = m_psh.pszCaption ? CString(m_psh.pszCaption) : caption_;
    // The template size is scaled from the pixel size, and the window is then resized to the exact
    // pixels below.
    AFX_DLGTEMPLATE t{0, caption, static_cast<short>(width * 4 / 6), static_cast<short>(height * 8 / 13), nullptr, 0};
    QWidget* w = afx::CreateDialogWindow(this, &t, [this]() -> QWidget* {
        // The sheet goes over its parent's top-level window, or else over whatever modal window is
        // active.
        if (parent_ && afx::IsLive(parent_->m_hWnd)) return parent_->m_hWnd->widget->window();
        return QApplication::activeModalWidget();
    }(), false);
    w->resize(width, height);

    auto* frame = new QFrame(w);
    frame->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    // The frame is two pixels larger than the page area, and the pages sit one pixel inside it.
    // Lowering it keeps it behind them.
    frame->setGeometry(area.adjusted(0, 0, 2, 2));
    frame->lower();
    afx::CreateControl(m_hWnd, AfxItem::Tab, kTabId, nullptr,
                       QRect(area.left(), afx::Dy(kMargin), area.width() + 2, afx::Dy(kTabHeight)), WS_VISIBLE);
    // Buttons are laid from the right edge leftward in reverse order. With OK, Cancel and Apply,
    // Apply ends up rightmost and OK leftmost.
    int x = width - afx::Dx(kMargin);
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
        x -= afx::Dx(kButtonWidth);
        afx::CreateControl(m_hWnd, it->first == IDOK ? AfxItem::DefPushButton : AfxItem::PushButton, it->first,
                           it->second,
                           QRect(x, height - afx::Dy(kMargin + kButtonHeight), afx::Dx(kButtonWidth), afx::Dy(kButtonHeight)),
                           WS_VISIBLE | WS_TABSTOP | (it->first == ID_APPLY_NOW ? static_cast<DWORD>(WS_DISABLED) : 0u));
        x -= afx::Dx(kButtonGap);
    }
    for (CPropertyPage* p : pages_) {
        p->sheet_ = this;
        AddTab(p);
    }
    // A result of -1 means the sheet is still running. OnInitDialog or a page handler may already
    // set a result through EndDialog.
    active_ = -1;
    result_ = -1;
    modal_ = true;
    OnInitDialog();
    if (result_ == -1 && afx::IsLive(m_hWnd)) {
        // A scripted run with no queued action cancels at once instead of waiting.
        if (afxtest::Scripted() && !afx::ScriptModal(this)) EndDialog(IDCANCEL);
        // The loop ends on a result or when the window has gone.
        afx::RunModal(w, [this] { return result_ != -1 || !afx::IsLive(m_hWnd); });
    }
    modal_ = false;
    // Pages are unlinked before the window goes, so the sheet can run again with fresh page
    // windows.
    for (CPropertyPage* p : pages_) p->sheet_ = nullptr;
    active_ = -1;
    DestroyWindow();
    return result_;
}

void CPropertySheet::EndDialog(int nEndID)
{
    // The result is kept even when the window is already gone, so DoModal still returns it.
    result_ = nEndID;
    if (afx::IsLive(m_hWnd)) afx::EndModal(m_hWnd->widget);
}

// ---- CFileDialog ----------------------------------------------------------------------

namespace afx {

namespace {
QString RunRoot()
{
    const char* root = std::getenv("VORNET_ROOT");
    // An unset or empty variable means there is no run, and paths are left unmapped.
    return root != nullptr && *root != 0 ? QDir(QString::fromLocal8Bit(root)).absolutePath() : QString();
}
}  // namespace

QString HostPathOf(const QString& machinePath)
{
    QString root = RunRoot();
    // Only paths starting with a drive letter and a colon are mapped.
    if (root.isEmpty() || machinePath.size() < 2 || !machinePath[0].isLetter() || machinePath[1] != ':')
        return machinePath;
    QString path = root + "/" + machinePath[0].toUpper();
    // exists records whether the walk is still inside folders that are really there. Once a part
    // is missing, later parts are used as written.
    bool exists = QFileInfo(path).isDir();
    static const QRegularExpression separators("[\\\\/]");
    for (const QString& part : machinePath.mid(2).split(separators, Qt::SkipEmptyParts)) {
        if (part == "." || part == "..")
            continue;  // never above the drive's folder
        QString next = path + "/" + part;
        // A part not found as written is looked up by listing the folder. For example, "system32"
        // finds the entry "System32".
        if (exists && !QFileInfo::exists(next))
            for (const QString& entry : QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                if (entry.compare(part, Qt::CaseInsensitive) == 0) {
                    next = path + "/" + entry;
                    break;
                }
        exists = exists && QFileInfo::exists(next);
        path = next;
    }
    return path;
}

QString MachinePathOf(const QString& hostPath)
{
    QString root = RunRoot();
    if (root.isEmpty() || hostPath.isEmpty())
        return hostPath;
    // The path is made absolute and cleaned first, so it can be compared with the root prefix.
    QString path = QDir::cleanPath(QFileInfo(hostPath).absoluteFilePath());
    if (!path.startsWith(root + "/"))
        return hostPath;
    QString rest = path.mid(root.size() + 1);  // "C/dir/file"
    // The first part must be a single letter, either alone or followed by a slash. For example,
    // root/C gives "C:\" and root/registry.reg stays as it is.
    if (!rest[0].isLetter() || (rest.size() > 1 && rest[1] != '/'))
        return hostPath;
    return QString(rest[0].toUpper()) + ":\\" + rest.mid(2).replace('/', '\\');
}

}  // namespace afx


IMPLEMENT_DYNAMIC(CFileDialog, CDialog)

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt, LPCTSTR lpszFileName, DWORD dwFlags,
                         LPCTSTR lpszFilter, CWnd* pParentWnd)
    : CDialog(0, pParentWnd), open_(bOpenFileDialog), defExt_(lpszDefExt), fileName_(lpszFileName), filter_(lpszFilter)
{
    // The caller's flags go into m_ofn, where DoModal reads them for the overwrite prompt.
    m_ofn = OPENFILENAME{dwFlags, nullptr, nullptr};
}

int CFileDialog::DoModal()
{
    if (afxtest::Scripted()) {
        std::string path;
        // In a scripted run, the queued path is taken as chosen, and a missing answer cancels.
        if (!afx::ScriptFile(path)) return IDCANCEL;
        path_ = path.c_str();
        return IDOK;
    }
    AfxEnsureApplication();
    // "Name|pattern|Name|pattern||" becomes "Name;;Name": the names carry their patterns.
    QStringList filters;
    QStringList parts = QString::fromLatin1(static_cast<LPCTSTR>(filter_)).split('|');
    for (int i = 0; i + 1 < parts.size(); i += 2)
        if (!parts[i].isEmpty()) filters << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
    QString dir = QString::fromLatin1(m_ofn.lpstrInitialDir ? m_ofn.lpstrInitialDir : "");
    // The initial folder and the default file name are joined into one starting path, which is
    // then mapped into the run's folders.
    if (!fileName_.IsEmpty()) dir = dir.isEmpty() ? QString::fromLatin1(static_cast<LPCTSTR>(fileName_)) : dir + "/" + QString::fromLatin1(static_cast<LPCTSTR>(fileName_));
    dir = afx::HostPathOf(dir);
    QString title = QString::fromLatin1(m_ofn.lpstrTitle ? m_ofn.lpstrTitle : (open_ ? "Open" : "Save As"));
    QWidget* parent = m_pParentWnd && afx::IsLive(m_pParentWnd->m_hWnd) ? m_pParentWnd->m_hWnd->widget : nullptr;
    QFileDialog::Options opts;
    // Overwriting is confirmed only when the caller asked for it.
    if (!(m_ofn.Flags & OFN_OVERWRITEPROMPT)) opts |= QFileDialog::DontConfirmOverwrite;
    QString chosen = open_ ? QFileDialog::getOpenFileName(parent, title, dir, filters.join(";;"), nullptr, opts)
                           : QFileDialog::getSaveFileName(parent, title, dir, filters.join(";;"), nullptr, opts);
    if (chosen.isEmpty()) return IDCANCEL;
    // A default extension is added only when the chosen name has none, so "trace" becomes
    // "trace.log".
    if (!defExt_.IsEmpty() && QFileInfo(chosen).suffix().isEmpty()) chosen += "." + QString::fromLatin1(static_cast<LPCTSTR>(defExt_));
    // The answer goes back as a machine path, such as "C:\dir\file", when it lies under the run's
    // root.
    path_ = afx::MachinePathOf(chosen).toLatin1().toStdString();
    return IDOK;
}
