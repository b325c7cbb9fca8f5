// Bitmaps, fonts, device contexts and menus.
#include "platform/mfc/afxtest.h"
#include "platform/mfc/mfc_internal.h"
#include <QAction>
#include <QFontInfo>
#include <QFontMetrics>
#include <QMenu>
#include <QPen>
#include <QPoint>

// Returns a null image when the id has no resource or the resource has no XPM data. Converting to
// ARGB32 gives every loaded bitmap 32 bits per pixel, which is the depth GetBitmap reports.
QImage afx::BitmapImage(UINT id)
{
    const AFX_BITMAPRES* res = AfxFindBitmap(id);
    if (!res || !res->xpm) return {};
    return QImage(res->xpm).convertToFormat(QImage::Format_ARGB32);
}

// ---- GDI objects ----------------------------------------------------------------------

CGdiObject::~CGdiObject() = default;
// Returns FALSE when nothing is held. Otherwise the subclass's Destroy deletes the concrete
// handle, and the handle is cleared so a second call or the destructor does nothing.
BOOL CGdiObject::DeleteObject()
{
    if (!m_hObject) return FALSE;
    Destroy();
    m_hObject = nullptr;
    return TRUE;
}

CBitmap::~CBitmap() { DeleteObject(); }
void CBitmap::Destroy() { delete static_cast<HBITMAP>(m_hObject); }
BOOL CBitmap::LoadBitmap(UINT id)
{
    // Any bitmap already held is released first, so a failed load leaves the object empty rather
    // than holding the old image.
    DeleteObject();
    QImage img = afx::BitmapImage(id);
    if (img.isNull()) return FALSE;
    m_hObject = new HBITMAP__{img};
    return TRUE;
}
int CBitmap::GetBitmap(BITMAP* p) const
{
    auto* h = static_cast<HBITMAP>(m_hObject);
    // Reports one plane at 32 bits per pixel, with the row stride taken from the image. The return
    // value is the size of the filled structure, or 0 when there is no bitmap or no output
    // pointer.
    if (!h || !p) return 0;
    *p = BITMAP{0, h->image.width(), h->image.height(), static_cast<LONG>(h->image.bytesPerLine()), 1, 32, nullptr};
    return static_cast<int>(sizeof(BITMAP));
}
CBitmap* CBitmap::FromHandle(HBITMAP h)
{
    // A temporary object per handle that does not own it.
    static thread_local std::map<HBITMAP, CBitmap> temporaries;
    // Each thread keeps one wrapper per handle, so repeated calls for the same handle return the
    // same object. Its handle is refreshed on every call.
    if (!h) return nullptr;
    CBitmap& b = temporaries[h];
    b.m_hObject = h;
    struct Release {
        // Release is constructed after the map, so it is destroyed before it. Nulling each
        // wrapper's handle here stops the map's CBitmap destructors from deleting handles they
        // never owned.
        ~Release()
        {
            for (auto& [handle, bitmap] : temporaries) bitmap.m_hObject = nullptr;
        }
    };
    static thread_local Release release;
    (void)release;
    return &b;
}

HBITMAP LoadBitmap(HINSTANCE, UINT id)
{
    QImage img = afx::BitmapImage(id);
    // The caller owns the returned handle.
    return img.isNull() ? nullptr : new HBITMAP__{img};
}

CFont::~CFont() { DeleteObject(); }
void CFont::Destroy() { delete static_cast<HFONT>(m_hObject); }
BOOL CFont::CreateFont(int nHeight, int, int, int, int nWeight, BYTE bItalic, BYTE bUnderline, BYTE cStrikeOut, BYTE,
                       BYTE, BYTE, BYTE, BYTE nPitchAndFamily, LPCTSTR lpszFacename)
{
    DeleteObject();
    // A null or empty face name falls back to the default family.
    QFont f(QString::fromLatin1(lpszFacename && *lpszFacename ? lpszFacename : "DejaVu Sans"));
    // "MS Sans Serif" and other faces this host lacks fall back to a Swiss face.
    if (!QFontInfo(f).exactMatch() && (nPitchAndFamily & 0xF0) == FF_SWISS) f.setFamily("DejaVu Sans");
    // A positive height is the cell height; a negative one the character height.
    int px = nHeight > 0 ? std::max(6, nHeight * 4 / 5) : nHeight < 0 ? -nHeight : 10;
    f.setPixelSize(px);
    // Only two weights are kept: FW_BOLD and above become bold, and anything lighter is normal.
    f.setWeight(nWeight >= FW_BOLD ? QFont::Bold : QFont::Normal);
    f.setItalic(bItalic);
    f.setUnderline(bUnderline);
    f.setStrikeOut(cStrikeOut);
    m_hObject = new HFONT__{f};
    return TRUE;
}

// ---- Device contexts ------------------------------------------------------------------

CDC::CDC() = default;
CDC::~CDC() { DeleteDC(); }
// Returns the CDC that created the handle, through the back link set in CreateCompatibleDC.
CDC* CDC::FromHandle(HDC h) { return h ? h->dc : nullptr; }
BOOL CDC::CreateCompatibleDC(CDC*)
{
    DeleteDC();
    m_hDC = new HDC__;
    // The back link lets FromHandle find this object from the handle.
    m_hDC->dc = this;
    return TRUE;
}
BOOL CDC::DeleteDC()
{
    // Only memory contexts are ours; a painting context belongs to the paint.
    if (!m_hDC || m_hDC->painter) return FALSE;
    delete m_hDC;
    m_hDC = nullptr;
    return TRUE;
}
// The returned previous bitmap is the per-thread temporary wrapper from CBitmap::FromHandle, not
// the caller's object. Passing null deselects the bitmap.
CBitmap* CDC::SelectObject(CBitmap* pBitmap)
{
    if (!m_hDC) return nullptr;
    HBITMAP old = m_hDC->bitmap;
    m_hDC->bitmap = pBitmap ? static_cast<HBITMAP>(*pBitmap) : nullptr;
    return old ? CBitmap::FromHandle(old) : nullptr;
}

namespace {
// Runs `draw` with a painter on the context: the paint's, or one on the selected bitmap.
template <class F>
bool Paint(HDC h, F draw)
{
    // A painting context draws on the paint's painter. A memory context draws on its selected
    // bitmap. A context with neither draws nothing and reports false.
    if (!h) return false;
    if (h->painter) {
        draw(*h->painter);
        return true;
    }
    if (!h->bitmap) return false;
    QPainter p(&h->bitmap->image);
    draw(p);
    return true;
}
}  // namespace

BOOL CDC::BitBlt(int x, int y, int nWidth, int nHeight, CDC* pSrcDC, int xSrc, int ySrc, DWORD)
{
    if (!pSrcDC || !pSrcDC->m_hDC || !pSrcDC->m_hDC->bitmap) return FALSE;
    QImage src = pSrcDC->m_hDC->bitmap->image;  // a copy: source and target may be one bitmap
    return Paint(m_hDC, [&](QPainter& p) {
        // The same width and height are used for source and target, so the image is copied without
        // scaling.
        p.drawImage(QRect(x, y, nWidth, nHeight), src, QRect(xSrc, ySrc, nWidth, nHeight));
    });
}
void CDC::DrawFocusRect(LPCRECT r)
{
    if (!r) return;
    Paint(m_hDC, [&](QPainter& p) {
        p.save();
        p.setPen(QPen(Qt::black, 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // The rectangle's right and bottom edges are exclusive, hence the -1 on the inclusive Qt
        // corner.
        p.drawRect(QRect(QPoint(r->left, r->top), QPoint(r->right - 1, r->bottom - 1)));
        p.restore();
    });
}

// ---- Menus ----------------------------------------------------------------------------

static HMENU BuildMenu(const AFX_MENUITEM* items)
{
    auto* m = new HMENU__;
    // The item list ends at the first entry with no text, no id and no popup. An entry without
    // text becomes a separator.
    for (const AFX_MENUITEM* it = items; it && (it->text || it->id || it->popup); ++it) {
        HMENU__::Item item;
        item.text = it->text ? it->text : "";
        item.id = it->id;
        item.flags = it->flags | (it->text ? 0u : static_cast<UINT>(MF_SEPARATOR));
        if (it->popup) {
            // Popups are built recursively, and FreeMenu frees them the same way.
            item.popup = BuildMenu(it->popup);
            item.flags |= MF_POPUP;
        }
        m->items.push_back(item);
    }
    return m;
}
static void FreeMenu(HMENU m)
{
    if (!m) return;
    for (auto& it : m->items) FreeMenu(it.popup);
    delete m;
}
static HMENU__::Item* FindItem(HMENU m, UINT id, UINT flags)
{
    if (!m) return nullptr;
    // By position, only the top level is indexed. By command, the search is depth-first into
    // popups, and a popup item never matches by its own id.
    if (flags & MF_BYPOSITION) return id < m->items.size() ? &m->items[id] : nullptr;
    for (auto& it : m->items) {
        if (!it.popup && it.id == id) return &it;
        if (auto* found = FindItem(it.popup, id, flags)) return found;
    }
    return nullptr;
}

HMENU LoadMenu(HINSTANCE, UINT id)
{
    const AFX_MENU* res = AfxFindMenu(id);
    return res ? BuildMenu(res->items) : nullptr;
}
BOOL DestroyMenu(HMENU hMenu)
{
    FreeMenu(hMenu);
    return hMenu != nullptr;
}

CMenu::~CMenu() { DestroyMenu(); }
// Submenu wrappers have their handle cleared before deletion, so their own destructor frees
// nothing. Their popups belong to this menu's tree, and FreeMenu frees that tree when this menu
// owns it.
BOOL CMenu::DestroyMenu()
{
    for (CMenu* s : submenus_) {
        s->m_hMenu = nullptr;
        delete s;
    }
    submenus_.clear();
    if (!m_hMenu) return FALSE;
    if (owned_) FreeMenu(m_hMenu);
    m_hMenu = nullptr;
    owned_ = false;
    return TRUE;
}
BOOL CMenu::Attach(HMENU h)
{
    // Attaching takes ownership, so DestroyMenu or the destructor frees the whole tree.
    if (m_hMenu || !h) return FALSE;
    m_hMenu = h;
    owned_ = true;
    return TRUE;
}
CMenu* CMenu::GetSubMenu(int nPos) const
{
    if (!m_hMenu || nPos < 0 || static_cast<size_t>(nPos) >= m_hMenu->items.size()) return nullptr;
    HMENU popup = m_hMenu->items[static_cast<size_t>(nPos)].popup;
    if (!popup) return nullptr;
    // Wrappers are cached, so asking twice for the same popup returns the same CMenu.
    for (CMenu* s : submenus_)
        if (s->m_hMenu == popup) return s;
    auto* s = new CMenu;
    // The handle is set directly rather than through Attach.
    s->m_hMenu = popup;  // owned by this menu
    submenus_.push_back(s);
    return s;
}
UINT CMenu::CheckMenuItem(UINT nIDCheckItem, UINT nCheck)
{
    // nCheck carries both the lookup mode (MF_BYPOSITION) and the new check state. Only its
    // MF_CHECKED bit is stored.
    auto* it = FindItem(m_hMenu, nIDCheckItem, nCheck);
    // Returns 0xFFFFFFFF when no item matches; otherwise it returns the previous MF_CHECKED bit.
    if (!it) return static_cast<UINT>(-1);
    UINT old = it->flags & MF_CHECKED;
    it->flags = (it->flags & ~MF_CHECKED) | (nCheck & MF_CHECKED);
    return old;
}

static void FillQMenu(QMenu* q, HMENU m)
{
    for (auto& it : m->items) {
        if (it.flags & MF_SEPARATOR) {
            q->addSeparator();
        } else if (it.popup) {
            FillQMenu(q->addMenu(QString::fromLatin1(it.text.c_str())), it.popup);
        } else {
            QAction* a = q->addAction(QString::fromLatin1(it.text.c_str()));
            a->setData(it.id);
            // Only items checked right now are made checkable.
            a->setCheckable(it.flags & MF_CHECKED);
            a->setChecked(it.flags & MF_CHECKED);
            a->setEnabled(!(it.flags & (MF_GRAYED | MF_DISABLED)));
        }
    }
}

BOOL CMenu::TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, LPCRECT)
{
    if (!m_hMenu) return FALSE;
    UINT chosen = 0;
    if (afxtest::Scripted()) {
        // In a scripted run, the queued answer replaces the real menu, and 0 stands for a
        // dismissed menu.
        chosen = afx::ScriptMenu(m_hMenu);
    } else {
        AfxEnsureApplication();
        QMenu q(pWnd && afx::IsLive(pWnd->m_hWnd) ? pWnd->m_hWnd->widget : nullptr);
        FillQMenu(&q, m_hMenu);
        if (QAction* a = q.exec(QPoint(x, y))) chosen = a->data().toUInt();
    }
    // With TPM_RETURNCMD the chosen command id is returned and nothing is posted.
    if (nFlags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    // Otherwise the choice is posted as WM_COMMAND, so the handler runs later from the message
    // loop, not inside this call.
    if (chosen && pWnd) pWnd->PostMessage(WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    return chosen != 0;
}
