// Controls and their MFC members.
#include "platform/mfc/mfc_internal.h"
#include <QAbstractButton>
#include <QByteArray>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QObject>
#include <QPlainTextEdit>
#include <QSize>
#include <QSlider>
#include <QTabBar>
#include <QTextCursor>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QTreeWidgetItemIterator>
#include <QValidator>

// SetPos below hands every new spin position to this function instead of storing it itself.
void AfxSpinSetPos(HWND h, int pos);

template <class Q>
static Q* W(const CWnd* w)
{
    // Returns null when the window is gone or its widget is not a Q. So each member below turns a
    // dead or mismatched control into its error value.
    return w && afx::IsLive(w->m_hWnd) ? qobject_cast<Q*>(w->m_hWnd->widget) : nullptr;
}

// Changes made by the program itself send no notification, as with the real controls.
struct Quiet {
    // Raises the handle's quiet flag for this scope and remembers its earlier value, so nested
    // Quiet scopes restore it correctly.
    explicit Quiet(HWND h) : h_(h)
    {
        if (h_) {
            was_ = h_->quiet;
            h_->quiet = true;
        }
    }
    ~Quiet()
    {
        // The handle may have been destroyed during the scope, so its flag is restored only if it
        // still lives.
        if (h_ && afx::IsLive(h_)) h_->quiet = was_;
    }
    HWND h_;
    bool was_ = false;
};

// ---- Buttons and statics --------------------------------------------------------------

IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CBitmapButton, CButton)
IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)

HBITMAP CButton::SetBitmap(HBITMAP h)
{
    // Without a live button widget, nothing changes and null is returned.
    auto* b = W<QAbstractButton>(this);
    if (!b) return nullptr;
    // The handle keeps the bitmap so it can be handed back as the previous one on the next call.
    HBITMAP old = m_hWnd->picture;
    m_hWnd->picture = h;
    b->setIcon(h ? QIcon(QPixmap::fromImage(h->image)) : QIcon());
    // The icon is shown at the bitmap's own size. Clearing the bitmap leaves the last icon size as
    // it was.
    if (h) b->setIconSize(h->image.size());
    return old;
}
void CButton::DrawItem(LPDRAWITEMSTRUCT) {}

BOOL CBitmapButton::LoadBitmaps(UINT nIDUp, UINT nIDDown, UINT nIDFocus, UINT nIDDisabled)
{
    // All four bitmaps are freed first, so a skipped id leaves that state empty rather than
    // holding an older image.
    m_bitmap.DeleteObject();
    m_bitmapSel.DeleteObject();
    m_bitmapFocus.DeleteObject();
    m_bitmapDisabled.DeleteObject();
    BOOL ok = m_bitmap.LoadBitmap(nIDUp);
    // Each optional bitmap is tried only for a nonzero id, and every load runs even after an
    // earlier failure. The result is FALSE if any attempted load failed: if the up bitmap loads
    // and the down bitmap fails, the result is FALSE with the up bitmap still loaded.
    if (nIDDown) ok = m_bitmapSel.LoadBitmap(nIDDown) && ok;
    if (nIDFocus) ok = m_bitmapFocus.LoadBitmap(nIDFocus) && ok;
    if (nIDDisabled) ok = m_bitmapDisabled.LoadBitmap(nIDDisabled) && ok;
    return ok;
}
void CBitmapButton::SizeToContent()
{
    BITMAP bm{};
    // Only the up bitmap sets the size. Without it, or without a live window, nothing changes.
    if (!afx::IsLive(m_hWnd) || !m_bitmap.GetBitmap(&bm)) return;
    m_hWnd->widget->resize(bm.bmWidth, bm.bmHeight);
}
void CBitmapButton::DrawItem(LPDRAWITEMSTRUCT lpDIS)
{
    CBitmap* bitmap = &m_bitmap;
    UINT state = lpDIS->itemState;
    // Selected beats focused, which beats disabled. A state whose bitmap was not loaded falls
    // through to the next, and finally to the up bitmap.
    if ((state & ODS_SELECTED) && static_cast<HBITMAP>(m_bitmapSel))
        bitmap = &m_bitmapSel;
    else if ((state & ODS_FOCUS) && static_cast<HBITMAP>(m_bitmapFocus))
        bitmap = &m_bitmapFocus;
    else if ((state & ODS_DISABLED) && static_cast<HBITMAP>(m_bitmapDisabled))
        bitmap = &m_bitmapDisabled;
    // Nothing is drawn when even the chosen bitmap is empty.
    if (!static_cast<HBITMAP>(*bitmap)) return;
    CDC* pDC = CDC::FromHandle(lpDIS->hDC);
    // The bitmap is selected into a memory DC and copied 1:1 to the item rectangle, without
    // stretching. The old selection is restored afterwards.
    CDC memDC;
    memDC.CreateCompatibleDC(pDC);
    CBitmap* old = memDC.SelectObject(bitmap);
    CRect r(lpDIS->rcItem);
    pDC->BitBlt(r.left, r.top, r.Width(), r.Height(), &memDC, 0, 0, SRCCOPY);
    memDC.SelectObject(old);
}

HBITMAP CStatic::SetBitmap(HBITMAP h)
{
    auto* l = W<QLabel>(this);
    if (!l) return nullptr;
    HBITMAP old = m_hWnd->picture;
    m_hWnd->picture = h;
    // A null bitmap clears the label.
    if (h)
        l->setPixmap(QPixmap::fromImage(h->image));
    else
        l->clear();
    return old;
}
// Reads the stored handle, not the label's pixmap.
HBITMAP CStatic::GetBitmap() const { return afx::IsLive(m_hWnd) ? m_hWnd->picture : nullptr; }

// ---- Edit -----------------------------------------------------------------------------

namespace {
// The edit's text limit holds what the user types, not what the program sets.
class LimitValidator : public QValidator {
public:
    LimitValidator(QObject* parent, HWND h) : QValidator(parent), h_(h) {}
    State validate(QString& input, int&) const override
    {
        // The limit is read from the handle on every check, so a later LimitText changes it
        // without a new validator. A limit of 0 or less allows any length, and a longer input is
        // rejected whole.
        return h_->limit > 0 && input.size() > h_->limit ? Invalid : Acceptable;
    }

private:
    HWND h_;
};
}  // namespace

void afx::LimitText(HWND h, QLineEdit* l, int n)
{
    h->limit = n;
    // Each edit gets a single validator, and later calls only change h->limit. Without a line
    // edit, the limit is still recorded on the handle.
    if (l && !l->validator()) l->setValidator(new LimitValidator(l, h));
}

void CEdit::SetLimitText(UINT nMax)
{
    if (!afx::IsLive(m_hWnd)) return;
    // A dead window ignores the call. A control that is not a line edit keeps the limit on its
    // handle only.
    afx::LimitText(m_hWnd, W<QLineEdit>(this), static_cast<int>(nMax));
}

// ---- Combo box ------------------------------------------------------------------------

int CComboBox::GetCount() const
{
    auto* c = W<QComboBox>(this);
    // Returns CB_ERR when there is no live combo.
    return c ? c->count() : CB_ERR;
}
int CComboBox::GetCurSel() const
{
    auto* c = W<QComboBox>(this);
    return c ? c->currentIndex() : CB_ERR;
}
int CComboBox::SetCurSel(int nSelect)
{
    auto* c = W<QComboBox>(this);
    if (!c) return CB_ERR;
    Quiet q(m_hWnd);
    // Any out-of-range index, -1 included, clears the selection and an editable combo's text, and
    // still reports CB_ERR.
    if (nSelect < 0 || nSelect >= c->count()) {
        c->setCurrentIndex(-1);
        if (c->isEditable()) c->setEditText(QString());
        return CB_ERR;
    }
    c->setCurrentIndex(nSelect);
    return nSelect;
}
int CComboBox::AddString(LPCTSTR text)
{
    auto* c = W<QComboBox>(this);
    if (!c) return CB_ERR;
    Quiet q(m_hWnd);
    // When nothing was selected, Qt may select the item just added. The empty selection and the
    // typed text are put back, so adding never selects anything.
    int keep = c->currentIndex();
    QString edit = c->isEditable() ? c->currentText() : QString();
    c->addItem(QString::fromLatin1(text ? text : ""));
    if (keep < 0) {
        c->setCurrentIndex(-1);
        if (c->isEditable()) c->setEditText(edit);
    }
    // The new item is always the last one.
    return c->count() - 1;
}
int CComboBox::InsertString(int nIndex, LPCTSTR text)
{
    auto* c = W<QComboBox>(this);
    // An index past the end fails, and -1 appends. With 3 items, InsertString(3, ...) appends at
    // 3, while InsertString(4, ...) gives CB_ERR.
    if (!c || nIndex > c->count()) return CB_ERR;
    Quiet q(m_hWnd);
    int keep = c->currentIndex();
    QString edit = c->isEditable() ? c->currentText() : QString();
    int at = nIndex < 0 ? c->count() : nIndex;
    c->insertItem(at, QString::fromLatin1(text ? text : ""));
    if (keep < 0) {
        c->setCurrentIndex(-1);
        if (c->isEditable()) c->setEditText(edit);
    }
    return at;
}
int CComboBox::DeleteString(UINT nIndex)
{
    auto* c = W<QComboBox>(this);
    if (!c || static_cast<int>(nIndex) >= c->count()) return CB_ERR;
    Quiet q(m_hWnd);
    c->removeItem(static_cast<int>(nIndex));
    // Returns how many items remain.
    return c->count();
}
void CComboBox::ResetContent()
{
    auto* c = W<QComboBox>(this);
    if (!c) return;
    Quiet q(m_hWnd);
    c->clear();
    // An editable combo also loses its typed text.
    if (c->isEditable()) c->setEditText(QString());
}
int CComboBox::GetLBText(int nIndex, CString& text) const
{
    auto* c = W<QComboBox>(this);
    if (!c || nIndex < 0 || nIndex >= c->count()) return CB_ERR;
    // The index must name an existing item. The return value is the copied text's length.
    text = CString(c->itemText(nIndex).toLatin1().toStdString());
    return text.GetLength();
}
// No storage is reserved; a live combo just gets the requested count back.
int CComboBox::InitStorage(int nItems, UINT) { return W<QComboBox>(this) ? nItems : CB_ERR; }

// ---- Image list -----------------------------------------------------------------------

CImageList::~CImageList() { DeleteImageList(); }
// Any earlier list is freed first. Both image sizes must be positive, or FALSE leaves the object
// without a list.
BOOL CImageList::Create(int cx, int cy, UINT, int, int nGrow)
{
    DeleteImageList();
    if (cx <= 0 || cy <= 0) return FALSE;
    m_hImageList = new HIMAGELIST__;
    m_hImageList->cx = cx;
    m_hImageList->cy = cy;
    m_hImageList->limit = nGrow == 0 ? -1 : 0;
    return TRUE;
}
static int AddStrips(CImageList* list, const QImage& img)
{
    HIMAGELIST il = list->m_hImageList;
    if (!il || img.isNull()) return -1;
    int first = static_cast<int>(il->images.size());
    // Cuts the image into cx-wide strips from the left. Width 48 with cx 16 gives 3 images; width
    // 40 gives 2, dropping the last 8 columns; an image no wider than cx gives exactly one.
    // Returns the index of the first new image, or -1 without a list or image.
    for (int x = 0; x + il->cx <= std::max(img.width(), il->cx); x += il->cx) {
        QImage strip = img.copy(x, 0, il->cx, il->cy);
        il->images.push_back(QPixmap::fromImage(strip));
        if (img.width() <= il->cx) break;
    }
    return first;
}
int CImageList::Add(CBitmap* pbmImage, CBitmap* pbmMask)
{
    if (!pbmImage || !static_cast<HBITMAP>(*pbmImage)) return -1;
    // Converted to ARGB32 so transparency can be written per pixel.
    QImage img = static_cast<HBITMAP>(*pbmImage)->image.convertToFormat(QImage::Format_ARGB32);
    if (pbmMask && static_cast<HBITMAP>(*pbmMask)) {
        const QImage& mask = static_cast<HBITMAP>(*pbmMask)->image;
        // Only the overlap of image and mask is examined; pixels outside it keep their colour.
        for (int y = 0; y < std::min(img.height(), mask.height()); ++y)
            for (int x = 0; x < std::min(img.width(), mask.width()); ++x)
                if (qGray(mask.pixel(x, y)) > 127) img.setPixel(x, y, 0);  // white mask bits: transparent
    }
    return AddStrips(this, img);
}
int CImageList::Add(CBitmap* pbmImage, COLORREF crMask)
{
    if (!pbmImage || !static_cast<HBITMAP>(*pbmImage)) return -1;
    QImage img = static_cast<HBITMAP>(*pbmImage)->image.convertToFormat(QImage::Format_ARGB32);
    QRgb key = qRgb(GetRValue(crMask), GetGValue(crMask), GetBValue(crMask));
    // The colour key compares red, green and blue and ignores alpha. Every matching pixel becomes
    // fully transparent.
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) == (key & 0xFFFFFF)) img.setPixel(x, y, 0);
    return AddStrips(this, img);
}
int CImageList::GetImageCount() const { return m_hImageList ? static_cast<int>(m_hImageList->images.size()) : 0; }
BOOL CImageList::DeleteImageList()
{
    if (!m_hImageList) return FALSE;
    // Deletes the handle that Create made. The destructor calls this as well.
    delete m_hImageList;
    m_hImageList = nullptr;
    return TRUE;
}
QPixmap afx::ImageListPixmap(CImageList* list, int index)
{
    // A missing list or an out-of-range index gives a null pixmap, which ShowImage turns into no
    // icon.
    if (!list || !list->m_hImageList || index < 0 || index >= list->GetImageCount()) return {};
    return list->m_hImageList->images[static_cast<size_t>(index)];
}

// ---- Tree -----------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CTreeCtrl, CWnd)

static QTreeWidgetItem* Item(HTREEITEM h) { return reinterpret_cast<QTreeWidgetItem*>(h); }
// A tree item handle is the QTreeWidgetItem pointer itself, so a handle is valid only while its
// item exists.
static HTREEITEM Handle(QTreeWidgetItem* i) { return reinterpret_cast<HTREEITEM>(i); }
// Roles past Qt::UserRole hold the caller's lParam and the two image indexes, all on column 0.
enum { kParam = Qt::UserRole, kImage = Qt::UserRole + 1, kSelImage = Qt::UserRole + 2 };

static void ShowImage(CImageList* images, QTreeWidgetItem* it)
{
    // Only the normal image index is displayed; the selected image is stored but never shown.
    QPixmap p = afx::ImageListPixmap(images, it->data(0, kImage).toInt());
    it->setIcon(0, p.isNull() ? QIcon() : QIcon(p));
}

HTREEITEM CTreeCtrl::InsertItem(LPTVINSERTSTRUCT s)
{
    auto* t = W<QTreeWidget>(this);
    if (!t || !s) return nullptr;
    Quiet q(m_hWnd);
    auto* it = new QTreeWidgetItem;
    const TVITEM& tv = s->item;
    if (tv.mask & TVIF_TEXT) it->setText(0, QString::fromLatin1(tv.pszText ? tv.pszText : ""));
    // Fields outside the mask are stored as 0, so an item without TVIF_IMAGE shows image 0
    // whenever a list is set.
    it->setData(0, kParam, static_cast<qlonglong>((tv.mask & TVIF_PARAM) ? tv.lParam : 0));
    it->setData(0, kImage, (tv.mask & TVIF_IMAGE) ? tv.iImage : 0);
    it->setData(0, kSelImage, (tv.mask & TVIF_SELECTEDIMAGE) ? tv.iSelectedImage : 0);
    ShowImage(images_, it);
    // A null parent or TVI_ROOT inserts at the top level.
    QTreeWidgetItem* parent = (s->hParent == TVI_ROOT || !s->hParent) ? t->invisibleRootItem() : Item(s->hParent);
    // TVI_FIRST inserts first. TVI_LAST, null, or a handle that is not a child of this parent
    // appends. Any other handle inserts right after that sibling.
    if (s->hInsertAfter == TVI_FIRST)
        parent->insertChild(0, it);
    else if (s->hInsertAfter == TVI_LAST || !s->hInsertAfter || parent->indexOfChild(Item(s->hInsertAfter)) < 0)
        parent->addChild(it);
    else
        parent->insertChild(parent->indexOfChild(Item(s->hInsertAfter)) + 1, it);
    return Handle(it);
}
HTREEITEM CTreeCtrl::InsertItem(LPCTSTR lpszItem, HTREEITEM hParent, HTREEITEM hInsertAfter)
{
    // Zero-initialised, so every field outside the mask is empty.
    TVINSERTSTRUCT s{};
    s.hParent = hParent;
    s.hInsertAfter = hInsertAfter;
    s.item.mask = TVIF_TEXT;
    s.item.pszText = const_cast<LPSTR>(lpszItem);
    return InsertItem(&s);
}
HTREEITEM CTreeCtrl::InsertItem(LPCTSTR lpszItem, int nImage, int nSelectedImage, HTREEITEM hParent, HTREEITEM hInsertAfter)
{
    TVINSERTSTRUCT s{};
    s.hParent = hParent;
    s.hInsertAfter = hInsertAfter;
    s.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    s.item.pszText = const_cast<LPSTR>(lpszItem);
    s.item.iImage = nImage;
    s.item.iSelectedImage = nSelectedImage;
    return InsertItem(&s);
}
BOOL CTreeCtrl::DeleteAllItems()
{
    auto* t = W<QTreeWidget>(this);
    if (!t) return FALSE;
    // Deletes every item, so all earlier handles become invalid.
    t->clear();
    return TRUE;
}
BOOL CTreeCtrl::Expand(HTREEITEM hItem, UINT nCode)
{
    if (!W<QTreeWidget>(this) || !hItem || hItem == TVI_ROOT) return FALSE;
    QTreeWidgetItem* it = Item(hItem);
    // Codes other than TVE_EXPAND and TVE_COLLAPSE toggle the current state.
    it->setExpanded(nCode == TVE_EXPAND ? true : nCode == TVE_COLLAPSE ? false : !it->isExpanded());
    return TRUE;
}
CImageList* CTreeCtrl::SetImageList(CImageList* pImageList, int nImageListType)
{
    auto* t = W<QTreeWidget>(this);
    // Only the normal list type is accepted; any other type is refused with null. The previous
    // list is returned.
    if (!t || nImageListType != TVSIL_NORMAL) return nullptr;
    CImageList* old = images_;
    images_ = pImageList;
    if (pImageList && pImageList->m_hImageList)
        t->setIconSize(QSize(pImageList->m_hImageList->cx, pImageList->m_hImageList->cy));
    QTreeWidgetItemIterator it(t);
    // Every existing item's icon is redrawn from the new list, or cleared when the list is null.
    for (; *it; ++it) ShowImage(images_, *it);
    return old;
}
HTREEITEM CTreeCtrl::GetRootItem() const
{
    auto* t = W<QTreeWidget>(this);
    return t && t->topLevelItemCount() ? Handle(t->topLevelItem(0)) : nullptr;
}
HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM hItem) const
{
    if (!W<QTreeWidget>(this) || !hItem) return nullptr;
    // TVI_ROOT asks for the first top-level item.
    if (hItem == TVI_ROOT) return GetRootItem();
    return Item(hItem)->childCount() ? Handle(Item(hItem)->child(0)) : nullptr;
}
HTREEITEM CTreeCtrl::GetNextSiblingItem(HTREEITEM hItem) const
{
    auto* t = W<QTreeWidget>(this);
    if (!t || !hItem) return nullptr;
    QTreeWidgetItem* it = Item(hItem);
    // Top-level items have no Qt parent, so they are looked up under the invisible root.
    QTreeWidgetItem* parent = it->parent() ? it->parent() : t->invisibleRootItem();
    int i = parent->indexOfChild(it) + 1;
    // i > 0 rules out an item not found under its parent, whose index -1 would become 0.
    return i > 0 && i < parent->childCount() ? Handle(parent->child(i)) : nullptr;
}
CString CTreeCtrl::GetItemText(HTREEITEM hItem) const
{
    if (!W<QTreeWidget>(this) || !hItem) return CString();
    return CString(Item(hItem)->text(0).toLatin1().toStdString());
}
DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM hItem) const
{
    if (!W<QTreeWidget>(this) || !hItem) return 0;
    // lParam round-trips through a qlonglong stored in the item.
    return static_cast<DWORD_PTR>(Item(hItem)->data(0, kParam).toLongLong());
}
BOOL CTreeCtrl::SetItemData(HTREEITEM hItem, DWORD_PTR dwData)
{
    if (!W<QTreeWidget>(this) || !hItem) return FALSE;
    Item(hItem)->setData(0, kParam, static_cast<qlonglong>(dwData));
    return TRUE;
}
BOOL CTreeCtrl::SetItem(TVITEM* p)
{
    if (!W<QTreeWidget>(this) || !p || !p->hItem) return FALSE;
    QTreeWidgetItem* it = Item(p->hItem);
    if (p->mask & TVIF_TEXT) it->setText(0, QString::fromLatin1(p->pszText ? p->pszText : ""));
    if (p->mask & TVIF_PARAM) it->setData(0, kParam, static_cast<qlonglong>(p->lParam));
    if (p->mask & TVIF_IMAGE) it->setData(0, kImage, p->iImage);
    if (p->mask & TVIF_SELECTEDIMAGE) it->setData(0, kSelImage, p->iSelectedImage);
    // The icon is refreshed even when the mask touched no image.
    ShowImage(images_, it);
    return TRUE;
}
BOOL CTreeCtrl::GetItemImage(HTREEITEM hItem, int& nImage, int& nSelectedImage) const
{
    if (!W<QTreeWidget>(this) || !hItem) return FALSE;
    nImage = Item(hItem)->data(0, kImage).toInt();
    nSelectedImage = Item(hItem)->data(0, kSelImage).toInt();
    return TRUE;
}
BOOL CTreeCtrl::SetItemImage(HTREEITEM hItem, int nImage, int nSelectedImage)
{
    TVITEM tv{};
    tv.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    tv.hItem = hItem;
    tv.iImage = nImage;
    tv.iSelectedImage = nSelectedImage;
    return SetItem(&tv);
}

// ---- Tab ------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CTabCtrl, CWnd)

LONG CTabCtrl::InsertItem(int nItem, LPCTSTR lpszItem)
{
    auto* t = W<QTabBar>(this);
    if (!t || nItem < 0) return -1;
    Quiet q(m_hWnd);
    // An index past the end appends, and the index Qt actually used is returned.
    return t->insertTab(std::min(nItem, t->count()), QString::fromLatin1(lpszItem ? lpszItem : ""));
}
BOOL CTabCtrl::DeleteItem(int nItem)
{
    auto* t = W<QTabBar>(this);
    if (!t || nItem < 0 || nItem >= t->count()) return FALSE;
    Quiet q(m_hWnd);
    t->removeTab(nItem);
    return TRUE;
}
BOOL CTabCtrl::DeleteAllItems()
{
    auto* t = W<QTabBar>(this);
    if (!t) return FALSE;
    // Tabs are removed one at a time from the front, with notifications held back.
    Quiet q(m_hWnd);
    while (t->count()) t->removeTab(0);
    return TRUE;
}
int CTabCtrl::GetItemCount() const
{
    auto* t = W<QTabBar>(this);
    return t ? t->count() : 0;
}
int CTabCtrl::GetCurSel() const
{
    auto* t = W<QTabBar>(this);
    return t ? t->currentIndex() : -1;
}
int CTabCtrl::SetCurSel(int nItem)
{
    auto* t = W<QTabBar>(this);
    if (!t || nItem < 0 || nItem >= t->count()) return -1;
    Quiet q(m_hWnd);
    int old = t->currentIndex();
    t->setCurrentIndex(nItem);
    // Returns the previous selection. An out-of-range index changes nothing and gives -1.
    return old;
}

// ---- Slider ---------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CSliderCtrl, CScrollBar)

void CSliderCtrl::SetRange(int nMin, int nMax, BOOL)
{
    if (auto* s = W<QSlider>(this)) {
        Quiet q(m_hWnd);
        // Qt may move the value into the new range; Quiet keeps that move from notifying.
        s->setRange(nMin, nMax);
    }
}
int CSliderCtrl::GetRangeMax() const
{
    auto* s = W<QSlider>(this);
    return s ? s->maximum() : 0;
}
int CSliderCtrl::GetPos() const
{
    auto* s = W<QSlider>(this);
    return s ? s->value() : 0;
}
void CSliderCtrl::SetPos(int nPos)
{
    if (auto* s = W<QSlider>(this)) {
        Quiet q(m_hWnd);
        s->setValue(nPos);
    }
}
void CSliderCtrl::SetTicFreq(int nFreq)
{
    if (auto* s = W<QSlider>(this)) {
        s->setTickInterval(nFreq);
        // Setting a frequency also shows ticks below the slider if none were shown. A tick
        // position chosen earlier is kept.
        if (s->tickPosition() == QSlider::NoTicks) s->setTickPosition(QSlider::TicksBelow);
    }
}

// ---- Spin -----------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CSpinButtonCtrl, CScrollBar)

void CSpinButtonCtrl::SetRange(short nLower, short nUpper) { SetRange32(nLower, nUpper); }
void CSpinButtonCtrl::SetRange32(int nLower, int nUpper)
{
    if (!afx::IsLive(m_hWnd)) return;
    // The bounds are stored as given, even when reversed, while the position is clamped between
    // the smaller and the larger. A range of 10..0 with position 20 gives 10.
    m_hWnd->spinLower = nLower;
    m_hWnd->spinUpper = nUpper;
    int lo = std::min(nLower, nUpper), hi = std::max(nLower, nUpper);
    m_hWnd->spinPos = std::clamp(m_hWnd->spinPos, lo, hi);
}
void CSpinButtonCtrl::GetRange(int& lower, int& upper) const
{
    lower = afx::IsLive(m_hWnd) ? m_hWnd->spinLower : 0;
    upper = afx::IsLive(m_hWnd) ? m_hWnd->spinUpper : 0;
}
int CSpinButtonCtrl::SetBase(int nBase)
{
    // Only bases 10 and 16 are accepted. Any other base, or a dead window, returns 0 and leaves
    // the base unchanged.
    if (!afx::IsLive(m_hWnd) || (nBase != 10 && nBase != 16)) return 0;
    int old = m_hWnd->spinBase;
    m_hWnd->spinBase = nBase;
    return old;
}
int CSpinButtonCtrl::SetPos(int nPos)
{
    if (!afx::IsLive(m_hWnd)) return 0;
    int old = m_hWnd->spinPos;
    // Returns the position from before the call; AfxSpinSetPos applies the new one.
    AfxSpinSetPos(m_hWnd, nPos);
    return old;
}
// Returns 0 for a dead window.
int CSpinButtonCtrl::GetPos() const { return afx::IsLive(m_hWnd) ? m_hWnd->spinPos : 0; }
