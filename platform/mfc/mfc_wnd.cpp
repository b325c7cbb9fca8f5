// Windows: handles, message routing, message maps, timers, dialog templates and their
// controls, data exchange and modal dialogs.
//
// Locks:
// - WindowLock guards the set of live handles, each handle's list of children and the
//   owners' m_hWnd. It lets another thread (a worker posting a message or asking for a
//   repaint) test a handle and queue work to its widget while the UI thread may be
//   freeing it. Recursive: FreeHandle holds it through FreeTree, which asks IsLive again.
// - g_threadTimersLock guards the timers that belong to no window.
// Everything else (widgets, a window's timers, message maps) is touched on the UI thread.
// Freeing: a handle is freed on the UI thread only, by FreeHandle under WindowLock, with
// its children and the library's own object of a template control; a message posted to
// it asks IsLive again when it runs, a repaint is dropped with its widget.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/mfc/afxtest.h"
#include "platform/mfc/mfc_internal.h"
#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QObject>
#include <QPlainTextEdit>
#include <QPoint>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSize>
#include <QSlider>
#include <QTabBar>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

// ---- Handles --------------------------------------------------------------------------

namespace {
// Set of every handle NewHandle has registered and FreeTree has not yet erased. It is read and
// changed only under WindowLock, through IsLive, NewHandle and FreeTree.
std::set<HWND>& Live()
{
    static std::set<HWND> live;
    return live;
}
// Per-thread stack with one slot per routed message being handled. Each slot points at the Qt-side
// default for that message. DefaultScope pushes and pops the slots; RunDefault runs the top one
// and then nulls it.
thread_local std::vector<const std::function<void()>*> t_defaults;
}  // namespace

// The mutex is recursive because FreeHandle takes it and then reaches IsLive again through
// FreeTree. The same thread must be able to lock it a second time without blocking itself.
std::recursive_mutex& afx::WindowLock()
{
    static std::recursive_mutex m;
    return m;
}

// A null handle answers false without touching the set. The answer holds only while the caller
// keeps the lock. Callers on other threads, such as Invalidate and PostMessage, therefore hold
// WindowLock around both the test and the work queued after it.
bool afx::IsLive(HWND h)
{
    std::lock_guard lock(WindowLock());
    return h && Live().count(h) != 0;
}

AfxHolder* afx::HolderOf(QWidget* w) { return dynamic_cast<AfxHolder*>(w); }

// The holder's back pointer is set first, so the widget's events can find the handle. Registration
// in the live set, the parent's child list and the owner's m_hWnd then happen together under the
// lock. Another thread therefore sees either none of these links or all of them.
HWND afx::NewHandle(QWidget* w, CWnd* owner, HWND parent, int id)
{
    auto* h = new HWND__;
    h->widget = w;
    h->owner = owner;
    h->parent = parent;
    h->id = id;
    if (auto* holder = HolderOf(w)) holder->h = h;
    std::lock_guard lock(WindowLock());
    Live().insert(h);
    if (parent) parent->children.push_back(h);
    if (owner) owner->m_hWnd = h;
    return h;
}

// Sends WM_DESTROY depth first, parent before children, while the whole tree is still live. The
// child list is copied because a handler may free a child and change the vector during the loop.
// Each call tests IsLive again, so a child freed by its parent's handler is skipped.
void afx::NotifyDestroy(HWND h)
{
    if (!IsLive(h)) return;
    if (h->owner) h->owner->SendMessage(WM_DESTROY);
    std::vector<HWND> children = h->children;
    for (HWND c : children) NotifyDestroy(c);
}

// Frees the handle tree bottom-up but leaves the widgets alone; FreeHandle deletes the top widget.
// Clearing the holder pointer makes AfxWidget::event fall back to plain Qt handling for any event
// that still reaches the widget.
static void FreeTree(HWND h)
{
    std::vector<HWND> children = h->children;
    for (HWND c : children)
        if (afx::IsLive(c)) FreeTree(c);
    for (auto& [id, timer] : h->timers) delete timer;
    h->timers.clear();
    if (auto* holder = afx::HolderOf(h->widget)) holder->h = nullptr;
    std::lock_guard lock(afx::WindowLock());
    Live().erase(h);
    // Both m_hWnd fields are cleared before `own` is deleted. When ~CWnd runs on `own` it then
    // finds no handle and does not try to free this one a second time.
    if (h->owner && h->owner->m_hWnd == h) h->owner->m_hWnd = nullptr;
    if (h->own) {
        if (h->own->m_hWnd == h) h->own->m_hWnd = nullptr;
        delete h->own;
    }
    delete h;
}

// The lock is held through the whole teardown, so another thread's IsLive sees either the whole
// tree live or all of it gone. Only the top handle is unlinked from its parent's list; its
// descendants go with it. With deleteWidget false the widget is left to the caller.
void afx::FreeHandle(HWND h, bool deleteWidget)
{
    std::lock_guard lock(WindowLock());
    if (!IsLive(h)) return;
    QWidget* w = h->widget;
    if (h->parent && IsLive(h->parent)) {
        auto& sib = h->parent->children;
        sib.erase(std::remove(sib.begin(), sib.end(), h), sib.end());
    }
    FreeTree(h);
    if (deleteWidget && w) {
        w->hide();
        delete w;
    }
}

// ---- Routing --------------------------------------------------------------------------

afx::DefaultScope::DefaultScope(const std::function<void()>* f) { t_defaults.push_back(f); }
afx::DefaultScope::~DefaultScope() { t_defaults.pop_back(); }
// Runs the innermost message's default at most once. The slot is nulled before the call, so a
// handler that calls Default twice, or a default that re-enters, does not run it again. An empty
// function, like the one SendMessage pushes, runs nothing.
void afx::RunDefault()
{
    if (t_defaults.empty() || !t_defaults.back()) return;
    const std::function<void()>* f = t_defaults.back();
    t_defaults.back() = nullptr;  // once
    if (*f) (*f)();
}

// False means the handle is gone or has no owner, and the caller falls back to Qt. True means the
// owner's WindowProc ran. For example, a click with no map entry makes WindowProc call Default,
// which runs `deflt` and so the Qt handler.
bool afx::Route(HWND h, UINT message, WPARAM wParam, LPARAM lParam, const std::function<void()>& deflt)
{
    if (!IsLive(h) || !h->owner) return false;
    DefaultScope scope(&deflt);
    h->owner->WindowProc(message, wParam, lParam);
    return true;
}

// A control with `quiet` set raises nothing, which lets data exchange set values without echoing
// them to the parent. WPARAM packs the control id in the low word and the notification code in the
// high word. LPARAM carries the control's handle.
void afx::Command(HWND control, UINT code)
{
    if (!IsLive(control) || control->quiet) return;
    HWND parent = control->parent;
    if (!IsLive(parent) || !parent->owner) return;
    parent->owner->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(control->id), code),
                               reinterpret_cast<LPARAM>(control));
}

// Fills in hwndFrom and idFrom, so callers set only the code. The owner's result is returned to
// the caller; AfxSpin::Step treats nonzero as a veto. A quiet control, or one with no live parent,
// gets 0.
LRESULT afx::Notify(HWND control, NMHDR* hdr)
{
    if (!IsLive(control) || control->quiet) return 0;
    HWND parent = control->parent;
    if (!IsLive(parent) || !parent->owner) return 0;
    hdr->hwndFrom = control;
    hdr->idFrom = static_cast<UINT_PTR>(control->id);
    return parent->owner->SendMessage(WM_NOTIFY, static_cast<WPARAM>(control->id), reinterpret_cast<LPARAM>(hdr));
}

// The position travels in the high word of WPARAM. Only values from 0 to 65535 arrive there
// unchanged. For example, a slider value of 70 arrives as HIWORD 70.
void afx::Scroll(HWND control, UINT message, UINT code, int pos)
{
    if (!IsLive(control) || control->quiet) return;
    HWND parent = control->parent;
    if (!IsLive(parent) || !parent->owner) return;
    parent->owner->SendMessage(message, MAKEWPARAM(code, static_cast<unsigned>(pos)), reinterpret_cast<LPARAM>(control));
}

// Asks the parent's owner for text the way a tooltip control would. The call goes straight to
// OnCmdMsg with id 0 and TTN_NEEDTEXTA, and idFrom carries the control handle under TTF_IDISHWND.
// False, when the parent has no EnableToolTips or no entry handles the call, leaves Qt's own
// tooltip in place.
bool afx::ToolTipFor(HWND control, std::string& text)
{
    if (!IsLive(control)) return false;
    HWND parent = control->parent;
    if (!IsLive(parent) || !parent->tooltips || !parent->owner) return false;
    TOOLTIPTEXTA ttt{};
    ttt.hdr.hwndFrom = nullptr;  // the tooltip control: id 0
    ttt.hdr.idFrom = reinterpret_cast<UINT_PTR>(control);
    ttt.hdr.code = TTN_NEEDTEXTA;
    ttt.uFlags = TTF_IDISHWND;
    LRESULT result = 0;
    AFX_NOTIFY n{&result, &ttt.hdr};
    if (!parent->owner->OnCmdMsg(0, static_cast<int>(TTN_NEEDTEXTA), &n, nullptr)) return false;
    // The handler may fill szText or point lpszText elsewhere. The last byte is forced to zero so
    // that reading szText stops inside the buffer.
    ttt.szText[sizeof ttt.szText - 1] = '\0';
    text = ttt.lpszText ? ttt.lpszText : ttt.szText;
    return true;
}

// ---- Message maps ---------------------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    // Root of every map chain: a single terminator (nMessage 0) and no base map, which ends the
    // walk in AfxDispatch.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Walks the derived map first, then each base map, taking entries in order up to the zero
// terminator. WM_COMMAND and WM_NOTIFY must match code and an id within [nID, nLastID]; other
// messages match on the message alone. A handler that clears `handled` lets the search go on.
BOOL CCmdTarget::AfxDispatch(UINT message, UINT nCode, UINT nID, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    bool keyed = message == WM_COMMAND || message == WM_NOTIFY;
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nMessage; ++e) {
            if (e->nMessage != message) continue;
            if (keyed && (e->nCode != nCode || nID < e->nID || nID > e->nLastID)) continue;
            AFX_MSGARGS args{nID, nCode, wParam, lParam, pResult};
            BOOL handled = TRUE;
            LRESULT r = e->pfn(this, args, handled);
            // For keyed messages the entry's return value is dropped. Their handlers report
            // through args.pResult instead.
            if (!keyed && pResult) *pResult = r;
            if (handled) return TRUE;
        }
    }
    return FALSE;
}

// A non-null pExtra marks a notification: the AFX_NOTIFY supplies the NMHDR and the result slot,
// and the id doubles as WPARAM. A command gets a local result that is thrown away. The return
// value says whether any entry handled it.
BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void* pExtra, void*)
{
    if (pExtra) {
        auto* n = static_cast<AFX_NOTIFY*>(pExtra);
        return AfxDispatch(WM_NOTIFY, static_cast<UINT>(nCode), nID, nID, reinterpret_cast<LPARAM>(n->pNMHDR), n->pResult);
    }
    LRESULT r = 0;
    return AfxDispatch(WM_COMMAND, static_cast<UINT>(nCode), nID, 0, 0, &r);
}

// ---- CWnd -----------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CWnd, CObject)
IMPLEMENT_DYNAMIC(CScrollBar, CWnd)
BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() = default;

// Acts only while still attached. If this object had subclassed a template control, the library
// object kept in `own` takes the handle back, so GetDlgItem keeps finding the control. A window of
// this object's own is freed together with its widget.
CWnd::~CWnd()
{
    if (m_hWnd && afx::IsLive(m_hWnd)) {
        HWND h = m_hWnd;
        if (h->own == this) h->own = nullptr;
        if (h->owner == this) {
            // A library control outlives the object that subclassed it; a window of our own goes.
            if (h->own) {
                h->owner = h->own;
                h->own->m_hWnd = h;
            } else {
                afx::FreeHandle(h, true);
            }
        }
    }
    m_hWnd = nullptr;
}

// Gives the object now owning the handle: the subclassing object if there is one, else the library
// object. A dead handle gives nullptr.
CWnd* CWnd::FromHandle(HWND h) { return afx::IsLive(h) ? h->owner : nullptr; }
CWnd* CWnd::GetDesktopWindow()
{
    // Static object with no handle: calls that first test IsLive(m_hWnd) do nothing on it.
    static CWnd desktop;  // no window of its own
    return &desktop;
}

// Searches only the direct children and returns the owner of the first one whose id matches.
CWnd* CWnd::GetDlgItem(int nID) const
{
    if (!afx::IsLive(m_hWnd)) return nullptr;
    for (HWND c : m_hWnd->children)
        if (c->id == nID) return c->owner;
    return nullptr;
}
int CWnd::GetDlgCtrlID() const { return afx::IsLive(m_hWnd) ? m_hWnd->id : 0; }
int GetDlgCtrlID(HWND hWnd) { return afx::IsLive(hWnd) ? hWnd->id : 0; }
BOOL IsWindow(HWND hWnd) { return afx::IsLive(hWnd); }
CWnd* CWnd::GetParent() const { return afx::IsLive(m_hWnd) && m_hWnd->parent ? m_hWnd->parent->owner : nullptr; }

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent)
{
    CWnd* item = pParent ? pParent->GetDlgItem(static_cast<int>(nID)) : nullptr;
    return item ? SubclassWindow(item->m_hWnd) : FALSE;
}
// Succeeds only when this object has no handle yet and the control is free or still held by its
// library object. The library object loses m_hWnd but stays in `own`, so ~CWnd can hand the
// control back. A second subclass of the same control fails.
BOOL CWnd::SubclassWindow(HWND h)
{
    if (!afx::IsLive(h) || m_hWnd) return FALSE;
    if (h->owner && h->owner != h->own) return FALSE;  // taken by another object
    if (h->own) h->own->m_hWnd = nullptr;
    h->owner = this;
    m_hWnd = h;
    return TRUE;
}
// WM_DESTROY reaches the whole tree before anything is freed, so handlers can still reach their
// controls.
BOOL CWnd::DestroyWindow()
{
    if (!afx::IsLive(m_hWnd)) return FALSE;
    HWND h = m_hWnd;
    afx::NotifyDestroy(h);
    afx::FreeHandle(h, true);
    return TRUE;
}

// A null string becomes empty text. Multi-line text turns CRLF into Qt's newline, and
// GetWindowText turns it back.
static QString ToQt(LPCTSTR s, bool multiline)
{
    QString q = QString::fromLatin1(s ? s : "");
    if (multiline) q.replace("\r\n", "\n");
    return q;
}

// Chooses the setter by widget type. A non-editable combo ignores the text. A label also turns a
// lone CR into a line break. Any other widget, such as a dialog window, gets the text as its
// window title.
void CWnd::SetWindowText(LPCTSTR text)
{
    if (!afx::IsLive(m_hWnd)) return;
    QWidget* w = m_hWnd->widget;
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
        e->setPlainText(ToQt(text, true));
    } else if (auto* l = qobject_cast<QLineEdit*>(w)) {
        l->setText(ToQt(text, false));
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        if (c->isEditable()) c->setEditText(ToQt(text, false));
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(ToQt(text, false));
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        g->setTitle(ToQt(text, false));
    } else if (auto* lab = qobject_cast<QLabel*>(w)) {
        lab->setText(ToQt(text, true).replace('\r', '\n'));
    } else {
        w->setWindowTitle(ToQt(text, false));
    }
}

// Clears `text` first, so a dead handle yields empty text and 0. The return value is the length of
// the stored text.
int CWnd::GetWindowText(CString& text) const
{
    text.Empty();
    if (!afx::IsLive(m_hWnd)) return 0;
    QWidget* w = m_hWnd->widget;
    QString q;
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
        q = e->toPlainText();
        // Restores the CRLF line ends that SetWindowText removed, so a round trip keeps the text
        // as the caller gave it.
        q.replace("\n", "\r\n");
    } else if (auto* l = qobject_cast<QLineEdit*>(w)) {
        q = l->text();
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        q = c->isEditable() ? c->currentText() : (c->currentIndex() >= 0 ? c->currentText() : QString());
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        q = b->text();
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        q = g->title();
    } else if (auto* lab = qobject_cast<QLabel*>(w)) {
        q = lab->text();
    } else {
        q = w->windowTitle();
    }
    text = CString(q.toLatin1().toStdString());
    return text.GetLength();
}
void CWnd::SetDlgItemText(int nID, LPCTSTR text)
{
    if (CWnd* w = GetDlgItem(nID)) w->SetWindowText(text);
}
int CWnd::GetDlgItemText(int nID, CString& text) const
{
    text.Empty();
    CWnd* w = GetDlgItem(nID);
    return w ? w->GetWindowText(text) : 0;
}
// Trims the text, then accepts only the whole text as a decimal number within 32 bits; empty text,
// trailing characters and overflow all fail. For example, " -5 " passes when signed and returns
// (UINT)-5. Unsigned, it fails on the minus sign and returns 0 with *pTrans FALSE.
UINT CWnd::GetDlgItemInt(int nID, BOOL* pTrans, BOOL bSigned) const
{
    CString s;
    GetDlgItemText(nID, s);
    s.Trim();
    char* end = nullptr;
    errno = 0;
    long long v = bSigned ? std::strtoll(s, &end, 10) : static_cast<long long>(std::strtoull(s, &end, 10));
    bool ok = !s.IsEmpty() && end && *end == '\0' && errno == 0 &&
              (bSigned ? (v >= INT32_MIN && v <= INT32_MAX) : (v >= 0 && v <= UINT32_MAX && s[0] != '-'));
    if (pTrans) *pTrans = ok;
    return ok ? static_cast<UINT>(v) : 0;
}
void CWnd::CheckDlgButton(int nID, UINT nCheck)
{
    if (CWnd* w = GetDlgItem(nID))
        if (auto* b = qobject_cast<QAbstractButton*>(w->m_hWnd->widget)) {
            // In an exclusive QButtonGroup the checked button cannot be unchecked. Exclusivity is
            // dropped around the change so that nCheck 0 can take effect. Any nonzero nCheck
            // checks the button.
            if (auto* g = w->m_hWnd->radioGroup) {
                g->setExclusive(false);
                b->setChecked(nCheck != 0);
                g->setExclusive(true);
            } else {
                b->setChecked(nCheck != 0);
            }
        }
}
UINT CWnd::IsDlgButtonChecked(int nID) const
{
    CWnd* w = GetDlgItem(nID);
    auto* b = w ? qobject_cast<QAbstractButton*>(w->m_hWnd->widget) : nullptr;
    return b && b->isChecked() ? 1 : 0;
}

// Returns whether the widget was not explicitly hidden before the call. Every command other than
// SW_HIDE shows the widget.
BOOL CWnd::ShowWindow(int nCmdShow)
{
    if (!afx::IsLive(m_hWnd)) return FALSE;
    BOOL was = !m_hWnd->widget->isHidden();
    m_hWnd->widget->setVisible(nCmdShow != SW_HIDE);
    return was;
}
BOOL CWnd::IsWindowVisible() const { return afx::IsLive(m_hWnd) && m_hWnd->widget->isVisible(); }
// Returns nonzero when the window was disabled before the call.
BOOL CWnd::EnableWindow(BOOL bEnable)
{
    if (!afx::IsLive(m_hWnd)) return FALSE;
    BOOL wasDisabled = !m_hWnd->widget->isEnabled();
    m_hWnd->widget->setEnabled(bEnable != 0);
    return wasDisabled;
}
BOOL CWnd::IsWindowEnabled() const { return afx::IsLive(m_hWnd) && m_hWnd->widget->isEnabled(); }
void CWnd::SetFont(CFont* pFont, BOOL bRedraw)
{
    if (!afx::IsLive(m_hWnd) || !pFont || !static_cast<HFONT>(*pFont)) return;
    m_hWnd->widget->setFont(static_cast<HFONT>(*pFont)->font);
    if (bRedraw) m_hWnd->widget->update();
}
void CWnd::ClientToScreen(LPPOINT p) const
{
    if (!afx::IsLive(m_hWnd)) return;
    QPoint q = m_hWnd->widget->mapToGlobal(QPoint(p->x, p->y));
    *p = POINT{q.x(), q.y()};
}
// Centres on the alternate owner or the parent while that window is visible, else on the primary
// screen's usable area. Only top-level windows move. For example, over 400x300 at (100,100) the
// centre is (299,249); a 200x100 dialog then moves to (199,199).
void CWnd::CenterWindow(CWnd* pAlternateOwner)
{
    if (!afx::IsLive(m_hWnd)) return;
    QWidget* w = m_hWnd->widget;
    QRect area;
    CWnd* over = pAlternateOwner ? pAlternateOwner : GetParent();
    if (over && afx::IsLive(over->m_hWnd) && over->m_hWnd->widget->isVisible()) {
        QWidget* o = over->m_hWnd->widget;
        area = QRect(o->mapToGlobal(QPoint(0, 0)), o->size());
    } else if (QScreen* s = QGuiApplication::primaryScreen()) {
        area = s->availableGeometry();
    }
    if (area.isValid() && w->isWindow()) w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

// Safe to call from any thread. The lock stops the handle from being freed between the test and
// the queuing. Off the UI thread the update is queued with the widget as context, so it is dropped
// if the widget goes first.
void CWnd::Invalidate(BOOL)
{
    std::lock_guard lock(afx::WindowLock());
    if (!afx::IsLive(m_hWnd)) return;
    QWidget* w = m_hWnd->widget;
    if (afx::OnUiThread())
        w->update();
    else
        QMetaObject::invokeMethod(w, [w] { w->update(); }, Qt::QueuedConnection);
}
// Paints at once instead of scheduling an update, so it belongs on the UI thread.
BOOL CWnd::RedrawWindow()
{
    if (!afx::IsLive(m_hWnd)) return FALSE;
    m_hWnd->widget->repaint();
    return TRUE;
}

// Milliseconds on the steady clock, cut to 32 bits. The count wraps about every 49.7 days and is
// passed to timer procedures as their time value.
static DWORD TickCount()
{
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Runs `f` on the user-interface thread: now when called there, else queued.
static void OnUi(std::function<void()> f)
{
    // Also runs at once when no application exists yet, since queuing needs an application object
    // to post to.
    if (afx::OnUiThread() || !QCoreApplication::instance())
        f();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

// A window's timer map is touched only on the UI thread, so the work is handed to OnUi and the
// handle is tested again when it runs. The id is returned at once, even if setup is still queued.
UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer)
{
    if (!afx::IsLive(m_hWnd)) return 0;
    HWND h = m_hWnd;
    OnUi([h, nIDEvent, nElapse, lpfnTimer] {
        if (!afx::IsLive(h)) return;
        QTimer*& t = h->timers[nIDEvent];
        if (!t) t = new QTimer(h->widget);
        // Reusing an id keeps its QTimer but drops the old connection, so the timer fires once per
        // tick with the new callback and interval.
        t->disconnect();
        // With a procedure, that procedure is called with the handle. Otherwise WM_TIMER goes to
        // whichever object owns the handle when the timer fires.
        QObject::connect(t, &QTimer::timeout, t, [h, nIDEvent, lpfnTimer] {
            if (!afx::IsLive(h)) return;
            if (lpfnTimer)
                lpfnTimer(h, WM_TIMER, nIDEvent, TickCount());
            else if (h->owner)
                h->owner->SendMessage(WM_TIMER, nIDEvent);
        });
        t->start(static_cast<int>(nElapse));
    });
    return nIDEvent;
}
BOOL CWnd::KillTimer(UINT_PTR nIDEvent)
{
    if (!afx::IsLive(m_hWnd)) return FALSE;
    HWND h = m_hWnd;
    // The answer comes from the map as the calling thread sees it. The timer itself is removed
    // later on the UI thread.
    bool known = h->timers.count(nIDEvent) != 0;
    OnUi([h, nIDEvent] {
        if (!afx::IsLive(h)) return;
        auto it = h->timers.find(nIDEvent);
        if (it == h->timers.end()) return;
        delete it->second;
        h->timers.erase(it);
    });
    return known;
}

namespace {
// Guards g_threadTimers, which OnUi work on the UI thread reads and changes.
std::mutex g_threadTimersLock;
std::map<UINT_PTR, QTimer*> g_threadTimers;
// Window-less timer ids are taken from this counter. Each call increments it first, so the first
// id handed out is 0x7F01.
std::atomic<UINT_PTR> g_nextTimer{0x7F00};
}  // namespace

// With a window, the call goes to its CWnd. Without one, a procedure is required, nIDEvent is
// ignored and a fresh id is returned. Such timers are children of the application object.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    if (hWnd) {
        CWnd* w = CWnd::FromHandle(hWnd);
        return w ? w->SetTimer(nIDEvent, uElapse, lpTimerFunc) : 0;
    }
    if (!lpTimerFunc) return 0;
    AfxEnsureApplication();
    UINT_PTR id = ++g_nextTimer;
    OnUi([id, uElapse, lpTimerFunc] {
        auto* t = new QTimer(QCoreApplication::instance());
        QObject::connect(t, &QTimer::timeout, t, [id, lpTimerFunc] { lpTimerFunc(nullptr, WM_TIMER, id, TickCount()); });
        t->start(static_cast<int>(uElapse));
        std::lock_guard lock(g_threadTimersLock);
        g_threadTimers[id] = t;
    });
    return id;
}
// Without a window, the call returns TRUE even for an unknown id. The entry is removed under the
// lock and the timer is deleted after the lock is released.
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    if (hWnd) {
        CWnd* w = CWnd::FromHandle(hWnd);
        return w ? w->KillTimer(uIDEvent) : FALSE;
    }
    OnUi([uIDEvent] {
        QTimer* t = nullptr;
        {
            std::lock_guard lock(g_threadTimersLock);
            auto it = g_threadTimers.find(uIDEvent);
            if (it == g_threadTimers.end()) return;
            t = it->second;
            g_threadTimers.erase(it);
        }
        delete t;
    });
    return TRUE;
}

// Handles the message synchronously. The empty default it pushes means that Default inside this
// handler does not run the default of an outer Qt event being routed. For example, a WM_COMMAND
// sent from a mouse handler cannot trigger the mouse default.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    static const std::function<void()> none;
    afx::DefaultScope scope(&none);
    return WindowProc(message, wParam, lParam);
}
// The work is queued with the widget as context, and the handle is tested again when it runs,
// since it may be freed in between. The lock stops the handle from being freed between the first
// test and the queuing.
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard lock(afx::WindowLock());
    if (!afx::IsLive(m_hWnd)) return FALSE;
    HWND h = m_hWnd;
    QMetaObject::invokeMethod(
        h->widget,
        [h, message, wParam, lParam] {
            if (afx::IsLive(h) && h->owner) h->owner->SendMessage(message, wParam, lParam);
        },
        Qt::QueuedConnection);
    return TRUE;
}

// Commands and notifications go through the overridable OnCommand and OnNotify, and leave 0 when
// nothing handles them. Any other unhandled message runs its default and returns 0.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam)) Default();
    } else if (message == WM_NOTIFY) {
        if (!OnNotify(wParam, lParam, &result)) Default();
    } else if (!AfxDispatch(message, 0, 0, wParam, lParam, &result)) {
        return Default();
    }
    return result;
}
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM)
{
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), nullptr, nullptr);
}
BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* pResult)
{
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (!hdr) return FALSE;
    // The id comes from the header's hwndFrom, not from wParam. A header with no sender, as
    // ToolTipFor builds, dispatches with id 0.
    UINT id = hdr->hwndFrom ? static_cast<UINT>(::GetDlgCtrlID(hdr->hwndFrom)) : 0;
    AFX_NOTIFY n{pResult, hdr};
    return OnCmdMsg(id, static_cast<int>(hdr->code), &n, nullptr);
}
// Runs the Qt default of the message being routed, if any, and always yields 0.
LRESULT CWnd::Default()
{
    afx::RunDefault();
    return 0;
}
void CWnd::DoDataExchange(CDataExchange*) {}
void CWnd::DrawItem(LPDRAWITEMSTRUCT) {}
// These base handlers run only when a map entry names them. Each one hands the event back to Qt
// through Default.
void CWnd::OnDestroy() { Default(); }
void CWnd::OnSize(UINT, int, int) { Default(); }
void CWnd::OnMove(int, int) { Default(); }
void CWnd::OnLButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnRButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnSetFocus(CWnd*) { Default(); }
void CWnd::OnKillFocus(CWnd*) { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnVScroll(UINT, UINT, CScrollBar*) { Default(); }
void CWnd::OnHScroll(UINT, UINT, CScrollBar*) { Default(); }

// FALSE pushes member values into the controls; TRUE reads and validates them. The first DDX or
// DDV failure throws CUserException, which is caught here and returned as FALSE. Members exchanged
// before that failure keep their new values.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (const CUserException&) {
        return FALSE;
    }
    return TRUE;
}
// Only sets the flag on this window. ToolTipFor checks it when a child control's tooltip event
// arrives. Returns the previous setting.
BOOL CWnd::EnableToolTips(BOOL bEnable)
{
    if (!afx::IsLive(m_hWnd)) return FALSE;
    BOOL was = m_hWnd->tooltips;
    m_hWnd->tooltips = bEnable != 0;
    return was;
}

// ---- Widgets --------------------------------------------------------------------------

namespace {

// Turns the widget's Qt events into the window messages of its owner.
template <class Base>
class AfxWidget : public Base, public AfxHolder {
public:
    using Base::Base;

protected:
    // A widget whose handle was freed gets plain Qt handling. Left and right button presses and
    // releases become mouse messages with client coordinates in LPARAM. Other buttons fall through
    // to Qt.
    bool event(QEvent* e) override
    {
        HWND h = this->h;
        if (!h) return Base::event(e);
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease: {
            auto* me = static_cast<QMouseEvent*>(e);
            bool press = e->type() == QEvent::MouseButtonPress;
            UINT msg = 0;
            if (me->button() == Qt::LeftButton) msg = press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
            if (me->button() == Qt::RightButton) msg = press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
            if (!msg) break;
            bool result = true;
            // The default starts as handled. If the handler never calls Default, Qt's own handling
            // is skipped and the event counts as consumed.
            std::function<void()> deflt = [&] { result = Base::event(e); };
            QPoint p = me->position().toPoint();
            if (afx::Route(h, msg, 0, MAKELPARAM(static_cast<unsigned>(p.x()), static_cast<unsigned>(p.y())), deflt))
                return result;
            break;
        }
        case QEvent::FocusIn:
        case QEvent::FocusOut: {
            bool result = true;
            std::function<void()> deflt = [&] { result = Base::event(e); };
            if (afx::Route(h, e->type() == QEvent::FocusIn ? WM_SETFOCUS : WM_KILLFOCUS, 0, 0, deflt)) return result;
            break;
        }
        // Qt handles the resize first, so the widget already has its new size when WM_SIZE runs.
        // For example, 300x200 arrives as LOWORD 300 and HIWORD 200.
        case QEvent::Resize: {
            bool result = Base::event(e);
            auto* re = static_cast<QResizeEvent*>(e);
            afx::Route(h, WM_SIZE, 0,
                       MAKELPARAM(static_cast<unsigned>(re->size().width()), static_cast<unsigned>(re->size().height())), {});
            return result;
        }
        case QEvent::Move: {
            bool result = Base::event(e);
            auto* me = static_cast<QMoveEvent*>(e);
            afx::Route(h, WM_MOVE, 0, MAKELPARAM(static_cast<unsigned>(me->pos().x()), static_cast<unsigned>(me->pos().y())), {});
            return result;
        }
        // When the owner answers, its text is shown and the event is consumed; empty text hides
        // any tooltip. Otherwise Qt's own tooltip handling runs.
        case QEvent::ToolTip: {
            std::string text;
            if (afx::ToolTipFor(h, text)) {
                auto* he = static_cast<QHelpEvent*>(e);
                if (text.empty())
                    QToolTip::hideText();
                else
                    QToolTip::showText(he->globalPos(), QString::fromLatin1(text.c_str()), this);
                return true;
            }
            break;
        }
        case QEvent::Paint:
            // An owner-draw button is painted by its owner's DrawItem through a CDC wrapped around
            // a stack QPainter, redrawn whole each time. Focus, disabled and pressed states go
            // into itemState.
            if (h->ownerDraw && h->owner) {
                QPainter painter(this);
                CDC dc;
                HDC__ hdc;
                hdc.painter = &painter;
                hdc.dc = &dc;
                dc.m_hDC = &hdc;
                DRAWITEMSTRUCT dis{};
                dis.CtlType = ODT_BUTTON;
                dis.CtlID = static_cast<UINT>(h->id);
                dis.itemAction = ODA_DRAWENTIRE;
                if (this->hasFocus()) dis.itemState |= ODS_FOCUS;
                if (!this->isEnabled()) dis.itemState |= ODS_DISABLED;
                if (auto* b = dynamic_cast<QAbstractButton*>(static_cast<Base*>(this)); b && b->isDown())
                    dis.itemState |= ODS_SELECTED;
                dis.hwndItem = h;
                dis.hDC = &hdc;
                dis.rcItem = RECT{0, 0, this->width(), this->height()};
                h->owner->DrawItem(&dis);
                // Detaches the device context so that dc holds no pointer to the stack-held hdc
                // and painter once they go out of scope.
                dc.m_hDC = nullptr;
                return true;
            }
            break;
        default: break;
        }
        return Base::event(e);
    }
};

class AfxDialogWidget : public AfxWidget<QDialog> {
public:
    using AfxWidget<QDialog>::AfxWidget;

protected:
    // Escape and the close box both become IDCANCEL, so the dialog's OnCancel decides. The close
    // event is ignored, and the window stays until EndDialog and DestroyWindow take it down.
    void reject() override { Cancel(); }
    void closeEvent(QCloseEvent* e) override
    {
        e->ignore();
        Cancel();
    }

private:
    void Cancel()
    {
        if (h && h->owner) h->owner->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
};

class AfxCombo : public AfxWidget<QComboBox> {
public:
    using AfxWidget<QComboBox>::AfxWidget;
    // Lets the parent know each time the list closes, after Qt has hidden it.
    void hidePopup() override
    {
        AfxWidget<QComboBox>::hidePopup();
        afx::Command(h, CBN_CLOSEUP);
    }
};

// The up-down control: two arrows that step a position and tell the parent.
class AfxSpin : public AfxWidget<QWidget> {
public:
    // Vertical spins put the up arrow on top. Horizontal spins put left before right. Up and right
    // step by +1.
    AfxSpin(QWidget* parent, bool horizontal) : AfxWidget<QWidget>(parent)
    {
        auto* up = new QToolButton(this);
        auto* down = new QToolButton(this);
        up->setArrowType(horizontal ? Qt::RightArrow : Qt::UpArrow);
        down->setArrowType(horizontal ? Qt::LeftArrow : Qt::DownArrow);
        up->setAutoRaise(false);
        down->setAutoRaise(false);
        QBoxLayout* l = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
        if (horizontal) {
            l->addWidget(down);
            l->addWidget(up);
        } else {
            l->addWidget(up);
            l->addWidget(down);
        }
        QObject::connect(up, &QToolButton::clicked, this, [this] { Step(+1); });
        QObject::connect(down, &QToolButton::clicked, this, [this] { Step(-1); });
    }
    // With UDS_SETBUDDYINT the start position is read from the buddy's text, so typed values
    // count. A lower bound above the upper one reverses direction. For example, with the default
    // 100-to-0 range and pos 50, an up click gives dir -1 and moves to 49.
    void Step(int delta)
    {
        HWND h = this->h;
        if (!h) return;
        int pos = h->spinPos;
        if ((h->style & UDS_SETBUDDYINT) && afx::IsLive(h->buddy) && h->buddy->owner) {
            BOOL ok = FALSE;
            CString text;
            h->buddy->owner->GetWindowText(text);
            char* end = nullptr;
            long v = std::strtol(text, &end, h->spinBase == 16 ? 16 : 10);
            ok = !text.IsEmpty() && end && *end == '\0';
            if (ok) pos = static_cast<int>(v);
        }
        int lo = std::min(h->spinLower, h->spinUpper), hi = std::max(h->spinLower, h->spinUpper);
        int dir = h->spinUpper >= h->spinLower ? delta : -delta;
        int next = pos + dir;
        // Without UDS_WRAP the step stops at the end and does nothing when already there. With it,
        // the position jumps to the other end. For example, in 0..10 at 10, an up click goes to 0.
        if (next < lo || next > hi) {
            if (!(h->style & UDS_WRAP)) {
                next = std::clamp(next, lo, hi);
                if (next == pos) return;
            } else {
                next = next < lo ? hi : lo;
            }
        }
        NMUPDOWN nm{};
        nm.hdr.code = UDN_DELTAPOS;
        nm.iPos = pos;
        nm.iDelta = next - pos;
        // A nonzero reply vetoes the step. The handler may also change iDelta or destroy the
        // control, so the handle is tested again before use.
        if (afx::Notify(h, &nm.hdr) != 0 || !afx::IsLive(h)) return;
        SetPos(h, pos + nm.iDelta);
        afx::Scroll(h, (h->style & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL, SB_THUMBPOSITION, h->spinPos);
    }
    // Clamps to the range in either order, then writes the buddy as "0x%X" or decimal. Writing the
    // buddy goes through its SetWindowText. Being static, it needs only a handle, as AfxSpinSetPos
    // supplies.
    static void SetPos(HWND h, int pos)
    {
        int lo = std::min(h->spinLower, h->spinUpper), hi = std::max(h->spinLower, h->spinUpper);
        h->spinPos = std::clamp(pos, lo, hi);
        if ((h->style & UDS_SETBUDDYINT) && afx::IsLive(h->buddy) && h->buddy->owner) {
            CString s;
            if (h->spinBase == 16)
                s.Format("0x%X", static_cast<unsigned>(h->spinPos));
            else
                s.Format("%d", h->spinPos);
            h->buddy->owner->SetWindowText(s);
        }
    }
};

}  // namespace

void AfxSpinSetPos(HWND h, int pos) { AfxSpin::SetPos(h, pos); }
// Does nothing when the handle's widget is not a spin control.
void AfxSpinStep(HWND h, int delta)
{
    if (auto* s = dynamic_cast<AfxSpin*>(h->widget)) s->Step(delta);
}

// ---- Dialog templates -----------------------------------------------------------------

int afx::Dx(int du) { return (du * 6 + 2) / 4; }
// Converts dialog units to pixels: x times 6/4 and y times 13/8, each rounded to the nearest
// pixel. For example, Dx(32) = (192+2)/4 = 48 and Dy(14) = (182+4)/8 = 23.
int afx::Dy(int du) { return (du * 13 + 4) / 8; }
// One fixed font, set on each dialog window so that its controls inherit it.
QFont afx::DialogFont()
{
    QFont f("DejaVu Sans");
    f.setPixelSize(10);
    return f;
}

// Each kind of template control gets a library object, which becomes both `own` and the first
// owner of its handle. Kinds not listed get a plain CWnd. FreeTree deletes these objects.
static CWnd* LibraryObject(AfxItem kind)
{
    switch (kind) {
    case AfxItem::LText:
    case AfxItem::CText:
    case AfxItem::RText:
    case AfxItem::Bitmap: return new CStatic;
    case AfxItem::GroupBox:
    case AfxItem::PushButton:
    case AfxItem::DefPushButton:
    case AfxItem::CheckBox:
    case AfxItem::RadioButton: return new CButton;
    case AfxItem::Edit: return new CEdit;
    case AfxItem::ComboBox: return new CComboBox;
    case AfxItem::Tree: return new CTreeCtrl;
    case AfxItem::Tab: return new CTabCtrl;
    case AfxItem::Slider: return new CSliderCtrl;
    case AfxItem::Spin: return new CSpinButtonCtrl;
    }
    return new CWnd;
}

// `make` registers the handle before any signal is connected. The signal lambdas read the widget's
// back pointer, and the ownerDraw and radioGroup steps need `h`. Geometry, stacking, enabled state
// and visibility are applied last, for every kind.
HWND afx::CreateControl(HWND parent, AfxItem kind, int id, const char* text, QRect r, DWORD style,
                        const char* const* entries, UINT image)
{
    QWidget* pw = parent->widget;
    QString t = QString::fromLatin1(text ? text : "");
    QWidget* w = nullptr;
    HWND h = nullptr;
    auto make = [&](QWidget* widget) {
        w = widget;
        CWnd* obj = LibraryObject(kind);
        h = NewHandle(w, obj, parent, id);
        h->own = obj;
        h->kind = kind;
        h->style = style;
    };
    switch (kind) {
    case AfxItem::LText:
    case AfxItem::CText:
    case AfxItem::RText: {
        auto* l = new AfxWidget<QLabel>(pw);
        l->setText(QString(t).replace('\r', '\n'));
        l->setWordWrap(true);
        Qt::Alignment a = kind == AfxItem::CText ? Qt::AlignHCenter : kind == AfxItem::RText ? Qt::AlignRight : Qt::AlignLeft;
        l->setAlignment(a | Qt::AlignTop);
        if (style & SS_SUNKEN) l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        make(l);
        break;
    }
    case AfxItem::GroupBox: make(new AfxWidget<QGroupBox>(t, pw)); break;
    case AfxItem::PushButton:
    case AfxItem::DefPushButton: {
        auto* b = new AfxWidget<QPushButton>(t, pw);
        b->setAutoDefault(kind == AfxItem::DefPushButton);
        b->setDefault(kind == AfxItem::DefPushButton);
        make(b);
        // The button type is a value in the low four bits rather than a flag, so it is masked and
        // compared.
        h->ownerDraw = (style & 0x0F) == BS_OWNERDRAW;
        QObject::connect(b, &QPushButton::clicked, b, [b] { afx::Command(b->h, BN_CLICKED); });
        break;
    }
    case AfxItem::CheckBox: {
        auto* b = new AfxWidget<QCheckBox>(t, pw);
        make(b);
        QObject::connect(b, &QCheckBox::clicked, b, [b] { afx::Command(b->h, BN_CLICKED); });
        break;
    }
    case AfxItem::RadioButton: {
        auto* b = new AfxWidget<QRadioButton>(t, pw);
        b->setAutoExclusive(false);
        make(b);
        // `make` has already appended this radio, so the entry before it is the previous control.
        // Consecutive radios share one QButtonGroup until WS_GROUP starts a new group.
        // Auto-exclusivity is off so that Qt's own sibling rule does not override the template's
        // grouping.
        HWND prev = parent->children.size() >= 2 ? parent->children[parent->children.size() - 2] : nullptr;
        if (!(style & WS_GROUP) && prev && prev->kind == AfxItem::RadioButton && prev->radioGroup) {
            h->radioGroup = prev->radioGroup;
        } else {
            h->radioGroup = new QButtonGroup(pw);
        }
        h->radioGroup->addButton(b);
        QObject::connect(b, &QRadioButton::clicked, b, [b] { afx::Command(b->h, BN_CLICKED); });
        break;
    }
    case AfxItem::Edit:
        if (style & ES_MULTILINE) {
            auto* e = new AfxWidget<QPlainTextEdit>(pw);
            e->setReadOnly(style & ES_READONLY);
            e->setLineWrapMode((style & WS_HSCROLL) ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
            e->setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
            e->setHorizontalScrollBarPolicy((style & WS_HSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
            // A multi-line edit's tab stops fall every 32 dialog units, as Win32's do.
            e->setTabStopDistance(Dx(32));
            e->setPlainText(t);
            make(e);
            QObject::connect(e, &QPlainTextEdit::textChanged, e, [e] { afx::Command(e->h, EN_CHANGE); });
        } else {
            auto* e = new AfxWidget<QLineEdit>(t, pw);
            e->setReadOnly(style & ES_READONLY);
            if (style & ES_CENTER) e->setAlignment(Qt::AlignHCenter);
            if (style & ES_RIGHT) e->setAlignment(Qt::AlignRight);
            make(e);
            QObject::connect(e, &QLineEdit::textChanged, e, [e] { afx::Command(e->h, EN_CHANGE); });
        }
        break;
    case AfxItem::ComboBox: {
        auto* c = new AfxCombo(pw);
        // Only CBS_DROPDOWN in the low two bits makes the box editable. The entry list ends at a
        // null pointer, and no item starts selected. The height is capped at Dy(14), which is 23
        // px.
        c->setEditable((style & 0x03) == CBS_DROPDOWN);
        c->setInsertPolicy(QComboBox::NoInsert);
        for (auto* e = entries; e && *e; ++e) c->addItem(QString::fromLatin1(*e));
        c->setCurrentIndex(-1);
        make(c);
        // `activated` fires only on a user's choice, so setting the index from code raises no
        // CBN_SELCHANGE.
        QObject::connect(c, &QComboBox::activated, c, [c](int) { afx::Command(c->h, CBN_SELCHANGE); });
        if (c->lineEdit())
            QObject::connect(c->lineEdit(), &QLineEdit::textEdited, c, [c] { afx::Command(c->h, CBN_EDITCHANGE); });
        r.setHeight(std::min(r.height(), Dy(14)));
        break;
    }
    case AfxItem::Bitmap: {
        auto* l = new AfxWidget<QLabel>(pw);
        // A found image sets the label's size, overriding the template's. A null image leaves an
        // empty label at the template size.
        QImage img = BitmapImage(image);
        if (!img.isNull()) {
            l->setPixmap(QPixmap::fromImage(img));
            r.setSize(img.size());
        }
        make(l);
        break;
    }
    case AfxItem::Tree: {
        auto* tr = new AfxWidget<QTreeWidget>(pw);
        tr->setHeaderHidden(true);
        tr->setColumnCount(1);
        tr->setRootIsDecorated(style & (TVS_LINESATROOT | TVS_HASBUTTONS));
        tr->setIconSize(QSize(16, 16));
        tr->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        tr->header()->setStretchLastSection(false);
        tr->setTextElideMode(Qt::ElideNone);
        make(tr);
        // Each item's lParam is kept as UserRole data in column 0. The old and new items go to the
        // parent as HTREEITEM pointers with their lParams, and a missing item gives 0.
        QObject::connect(tr, &QTreeWidget::currentItemChanged, tr, [tr](QTreeWidgetItem* now, QTreeWidgetItem* before) {
            NMTREEVIEW nm{};
            nm.hdr.code = TVN_SELCHANGED;
            nm.action = TVC_UNKNOWN;
            nm.itemOld.mask = TVIF_HANDLE | TVIF_PARAM;
            nm.itemOld.hItem = reinterpret_cast<HTREEITEM>(before);
            nm.itemOld.lParam = before ? static_cast<LPARAM>(before->data(0, Qt::UserRole).toLongLong()) : 0;
            nm.itemNew.mask = TVIF_HANDLE | TVIF_PARAM;
            nm.itemNew.hItem = reinterpret_cast<HTREEITEM>(now);
            nm.itemNew.lParam = now ? static_cast<LPARAM>(now->data(0, Qt::UserRole).toLongLong()) : 0;
            afx::Notify(tr->h, &nm.hdr);
        });
        break;
    }
    case AfxItem::Tab: {
        auto* tb = new AfxWidget<QTabBar>(pw);
        tb->setDrawBase(true);
        tb->setExpanding(false);
        make(tb);
        // Fires on every change of the current tab, including changes made from code.
        QObject::connect(tb, &QTabBar::currentChanged, tb, [tb](int) {
            NMHDR hdr{};
            hdr.code = TCN_SELCHANGE;
            afx::Notify(tb->h, &hdr);
        });
        break;
    }
    case AfxItem::Slider: {
        bool vertical = style & TBS_VERT;
        auto* s = new AfxWidget<QSlider>(vertical ? Qt::Vertical : Qt::Horizontal, pw);
        s->setRange(0, 100);
        if (style & TBS_AUTOTICKS) s->setTickPosition(vertical ? QSlider::TicksRight : QSlider::TicksBelow);
        make(s);
        // valueChanged also fires on values set from code, which is why DDX_Slider sets `quiet`
        // while loading.
        QObject::connect(s, &QSlider::valueChanged, s, [s, vertical](int v) {
            afx::Scroll(s->h, vertical ? WM_VSCROLL : WM_HSCROLL, TB_THUMBPOSITION, v);
        });
        break;
    }
    case AfxItem::Spin: {
        auto* s = new AfxSpin(pw, style & UDS_HORZ);
        make(s);
        h->spinLower = 100;  // the control's own default range, 100 down to 0
        h->spinUpper = 0;
        // The buddy is the control created just before the spin. With UDS_ALIGNRIGHT the buddy
        // gives up its right strip. For example, a buddy at x 10 and width 100 with a spin width
        // under 14 shrinks to width 86, and the spin takes x 96 to 109.
        if (style & UDS_AUTOBUDDY) {
            HWND prev = parent->children.size() >= 2 ? parent->children[parent->children.size() - 2] : nullptr;
            h->buddy = prev;
            if (prev && (style & UDS_ALIGNRIGHT)) {
                QRect br = prev->widget->geometry();
                int width = std::max(r.width(), 14);
                prev->widget->setGeometry(br.adjusted(0, 0, -width, 0));
                r = QRect(br.right() - width + 1, br.top(), width, br.height());
            }
        }
        break;
    }
    }
    w->setGeometry(r);
    // A group box goes to the bottom of the stacking order so it does not cover the controls
    // inside it.
    if (kind == AfxItem::GroupBox) w->lower();
    w->setEnabled(!(style & WS_DISABLED));
    w->setVisible(style & WS_VISIBLE);
    // Marks the control as explicitly hidden, so that showing the dialog later does not show it
    // along with its siblings.
    if (!(style & WS_VISIBLE)) w->setAttribute(Qt::WA_WState_ExplicitShowHide, true);
    return h;
}

// With `child`, a plain widget is made and linked under the parent's handle. Otherwise a top-level
// dialog widget carries the caption. The dialog's handle has id 0. Controls are created in
// template order, which the radio grouping and the spin's auto-buddy depend on.
QWidget* afx::CreateDialogWindow(CWnd* owner, const AFX_DLGTEMPLATE* t, QWidget* parent, bool child)
{
    AfxEnsureApplication();
    QWidget* w = child ? static_cast<QWidget*>(new AfxWidget<QWidget>(parent)) : new AfxDialogWidget(parent);
    w->setFont(DialogFont());
    w->resize(Dx(t->cx), Dy(t->cy));
    if (!child) w->setWindowTitle(QString::fromLatin1(t->caption ? t->caption : ""));
    HWND parentHandle = nullptr;
    if (child && parent)
        if (auto* holder = HolderOf(parent)) parentHandle = holder->h;
    HWND h = NewHandle(w, owner, parentHandle, 0);
    h->kind = AfxItem::LText;
    for (size_t i = 0; i < t->count; ++i) {
        const AFX_DLGITEM& it = t->items[i];
        CreateControl(h, it.kind, it.id, it.text, QRect(Dx(it.x), Dy(it.y), Dx(it.cx), Dy(it.cy)), it.style, it.entries,
                      it.image);
    }
    return w;
}

// ---- Modal loops ----------------------------------------------------------------------

namespace {
// Maps each modal window to its running event loop, so that EndModal can quit it.
std::map<QWidget*, QEventLoop*>& Loops()
{
    static std::map<QWidget*, QEventLoop*> loops;
    return loops;
}
}  // namespace

// Returns at once if the dialog already ended, for example through EndDialog in OnInitDialog. The
// loop is re-entered until `ended()` holds. The result is always 0; the caller keeps its own
// result.
int afx::RunModal(QWidget* window, std::function<bool()> ended)
{
    if (ended()) return 0;
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    QEventLoop loop;
    Loops()[window] = &loop;
    while (!ended()) loop.exec(QEventLoop::DialogExec);
    Loops().erase(window);
    window->hide();
    return 0;
}
// Quits only that window's loop, and does nothing if none is running.
void afx::EndModal(QWidget* window)
{
    auto it = Loops().find(window);
    if (it != Loops().end()) it->second->quit();
}

// ---- CDialog --------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CDialog, CWnd)
BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

// Uses the parent's top-level window when the parent is live. Otherwise it uses the current modal
// widget, if any, so nested dialogs stack on it.
static QWidget* ParentWidget(CWnd* parent)
{
    if (parent && afx::IsLive(parent->m_hWnd)) return parent->m_hWnd->widget->window();
    return QApplication::activeModalWidget();
}

// Returns -1 when there is no template or a window already exists. OnInitDialog may end the dialog
// before the loop. The loop runs until a result is set or the window dies. DestroyWindow always
// runs afterwards, and -1 comes back if the window was destroyed without EndDialog.
int CDialog::DoModal()
{
    AfxEnsureApplication();
    const AFX_DLGTEMPLATE* t = AfxFindDialog(m_nIDTemplate);
    if (!t || m_hWnd) return -1;
    QWidget* w = afx::CreateDialogWindow(this, t, ParentWidget(m_pParentWnd), false);
    m_nModalResult = -1;
    m_bInModal = true;
    OnInitDialog();
    if (m_nModalResult == -1 && afx::IsLive(m_hWnd)) {
        // In scripted mode, if afx::ScriptModal returns false, the dialog ends with IDCANCEL
        // before its loop starts.
        if (afxtest::Scripted() && !afx::ScriptModal(this)) EndDialog(IDCANCEL);
        afx::RunModal(w, [this] { return m_nModalResult != -1 || !afx::IsLive(m_hWnd); });
    }
    m_bInModal = false;
    DestroyWindow();
    return m_nModalResult;
}

void CDialog::EndDialog(int nResult)
{
    // The result is stored first, so RunModal's test holds by the time the loop quits.
    m_nModalResult = nResult;
    if (afx::IsLive(m_hWnd)) afx::EndModal(m_hWnd->widget);
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}
void CDialog::OnOK()
{
    // A failed validation keeps the dialog open, and Fail has already focused the offending
    // control.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// ---- Data exchange --------------------------------------------------------------------

HWND CDataExchange::PrepareCtrl(int nIDC)
{
    // A missing id is printed and thrown, which ends UpdateData with FALSE. The control found is
    // kept for Fail and DDV_MaxChars.
    CWnd* w = m_pDlgWnd ? m_pDlgWnd->GetDlgItem(nIDC) : nullptr;
    if (!w) {
        std::fprintf(stderr, "data exchange: no control %d in the dialog\n", nIDC);
        throw CUserException();
    }
    m_hWndLastControl = w->m_hWnd;
    m_bEditLastControl = FALSE;
    return w->m_hWnd;
}
HWND CDataExchange::PrepareEditCtrl(int nIDC)
{
    HWND h = PrepareCtrl(nIDC);
    m_bEditLastControl = TRUE;
    return h;
}
// Focuses the last prepared control and selects a single-line edit's text, then throws for
// UpdateData to catch.
void CDataExchange::Fail()
{
    if (afx::IsLive(m_hWndLastControl)) {
        QWidget* w = m_hWndLastControl->widget;
        w->setFocus(Qt::OtherFocusReason);
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
    }
    throw CUserException();
}

static CWnd* Ctl(HWND h) { return h->owner; }

// Shows the message and then throws through Fail, so it never returns to its caller.
static void Refuse(CDataExchange* pDX, const char* text)
{
    AfxMessageBox(text, MB_ICONEXCLAMATION);
    pDX->Fail();
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value)
{
    HWND h = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        Ctl(h)->GetWindowText(value);
    else
        Ctl(h)->SetWindowText(value);
}

// Whole text as a signed or unsigned decimal number within 32 bits.
static bool ParseNumber(const CString& text, bool isSigned, long long& out)
{
    CString s = text;
    s.Trim();
    if (s.IsEmpty()) return false;
    const char* p = s;
    // Checked after trimming, because strtoll would accept a minus sign for an unsigned value.
    // Trailing characters and overflow also fail. For example, "4294967295" passes unsigned and
    // fails signed.
    if (!isSigned && *p == '-') return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (errno || !end || *end) return false;
    if (isSigned ? (v < INT32_MIN || v > INT32_MAX) : (v < 0 || v > UINT32_MAX)) return false;
    out = v;
    return true;
}

template <class T>
static void NumberExchange(CDataExchange* pDX, int nIDC, T& value, bool isSigned)
{
    HWND h = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        CString text;
        Ctl(h)->GetWindowText(text);
        long long v = 0;
        if (!ParseNumber(text, isSigned, v)) Refuse(pDX, isSigned ? "Please enter an integer." : "Please enter a positive integer.");
        // Reached only after a successful parse, because Refuse throws on failure.
        value = static_cast<T>(v);
    } else {
        CString text;
        if (isSigned)
            text.Format("%lld", static_cast<long long>(value));
        else
            text.Format("%llu", static_cast<unsigned long long>(value));
        Ctl(h)->SetWindowText(text);
    }
}
void DDX_Text(CDataExchange* pDX, int nIDC, int& value) { NumberExchange(pDX, nIDC, value, true); }
void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value) { NumberExchange(pDX, nIDC, value, false); }

// The list exchanges work on the control itself, whatever object subclassed it.
void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index)
{
    // Works on the control's widget, whoever subclassed it. An index outside the list clears both
    // the selection and any edit text. `quiet` is set while loading and then restored, so the
    // parent hears nothing.
    HWND h = pDX->PrepareCtrl(nIDC);
    auto* c = qobject_cast<QComboBox*>(h->widget);
    if (!c) return;
    if (pDX->m_bSaveAndValidate) {
        index = c->currentIndex();
    } else {
        bool was = h->quiet;
        h->quiet = true;
        c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
        if (c->currentIndex() < 0 && c->isEditable()) c->setEditText(QString());
        h->quiet = was;
    }
}
// An editable box takes the text as it is. Otherwise the first item whose text matches, ignoring
// case, is selected, and no match leaves nothing selected.
void DDX_CBString(CDataExchange* pDX, int nIDC, CString& value)
{
    HWND h = pDX->PrepareCtrl(nIDC);
    auto* c = qobject_cast<QComboBox*>(h->widget);
    if (!c) return;
    if (pDX->m_bSaveAndValidate) {
        Ctl(h)->GetWindowText(value);
    } else if (c->isEditable()) {
        c->setEditText(QString::fromLatin1(static_cast<LPCTSTR>(value)));
    } else {
        bool was = h->quiet;
        h->quiet = true;
        c->setCurrentIndex(c->findText(QString::fromLatin1(static_cast<LPCTSTR>(value)), Qt::MatchFixedString));
        h->quiet = was;
    }
}
// nIDC may be any radio in the group, and value is its index in the order the buttons were added.
// Saving gives -1 when none is checked. Loading drops exclusivity so that -1 or an index out of
// range clears them all.
void DDX_Radio(CDataExchange* pDX, int nIDC, int& value)
{
    HWND h = pDX->PrepareCtrl(nIDC);
    QButtonGroup* g = h->radioGroup;
    if (!g) return;
    QList<QAbstractButton*> buttons = g->buttons();
    if (pDX->m_bSaveAndValidate) {
        value = -1;
        for (int i = 0; i < buttons.size(); ++i)
            if (buttons[i]->isChecked()) value = i;
    } else {
        g->setExclusive(false);
        for (int i = 0; i < buttons.size(); ++i) buttons[i]->setChecked(i == value);
        g->setExclusive(true);
    }
}
void DDX_Check(CDataExchange* pDX, int nIDC, int& value)
{
    HWND h = pDX->PrepareCtrl(nIDC);
    auto* b = qobject_cast<QAbstractButton*>(h->widget);
    // Any value other than BST_UNCHECKED checks the box.
    if (!b) return;
    if (pDX->m_bSaveAndValidate)
        value = b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    else
        b->setChecked(value != BST_UNCHECKED);
}
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& control)
{
    // An object already attached is skipped, so repeated UpdateData calls do not subclass again.
    // If the control is held by another object, the error is printed and thrown.
    if (control.m_hWnd) return;
    HWND h = pDX->PrepareCtrl(nIDC);
    if (!control.SubclassWindow(h)) {
        std::fprintf(stderr, "data exchange: control %d is taken\n", nIDC);
        throw CUserException();
    }
}
void DDX_Slider(CDataExchange* pDX, int nIDC, int& value)
{
    HWND h = pDX->PrepareCtrl(nIDC);
    auto* s = qobject_cast<QSlider*>(h->widget);
    if (!s) return;
    if (pDX->m_bSaveAndValidate) {
        value = s->value();
    } else {
        // `quiet` keeps the slider's valueChanged from sending a scroll message while loading.
        bool was = h->quiet;
        h->quiet = true;
        s->setValue(value);
        h->quiet = was;
    }
}

// Checks the value just read when saving. For example, nChars 5 and "abcdef" give "Please enter no
// more than 5 characters." Loading limits the last prepared control instead, so this must follow
// that control's DDX call.
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars)
{
    if (pDX->m_bSaveAndValidate) {
        if (value.GetLength() > nChars) {
            CString text = "Please enter no more than %1 characters.";
            text.Replace("%1", std::to_string(nChars).c_str());
            Refuse(pDX, text);
        }
    } else if (HWND h = pDX->m_hWndLastControl; afx::IsLive(h)) {
        QLineEdit* edit = qobject_cast<QLineEdit*>(h->widget);
        if (auto* c = qobject_cast<QComboBox*>(h->widget)) edit = c->lineEdit();
        afx::LimitText(h, edit, nChars);
    }
}

// Checks only when saving, and follows the DDX call that read the value, so Fail focuses that
// control. For example, 0 against 1 and 10 gives "Please enter an integer between 1 and 10."
template <class T>
static void Range(CDataExchange* pDX, T value, T lo, T hi)
{
    if (!pDX->m_bSaveAndValidate || (value >= lo && value <= hi)) return;
    CString text = "Please enter an integer between %1 and %2.";
    text.Replace("%1", std::to_string(lo).c_str());
    text.Replace("%2", std::to_string(hi).c_str());
    Refuse(pDX, text);
}
void DDV_MinMaxInt(CDataExchange* pDX, int value, int minVal, int maxVal) { Range(pDX, value, minVal, maxVal); }
void DDV_MinMaxUInt(CDataExchange* pDX, UINT value, UINT minVal, UINT maxVal) { Range(pDX, value, minVal, maxVal); }
