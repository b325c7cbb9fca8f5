// Common controls: image lists, tree, tab, slider and spin controls, tooltips.
#pragma once

#include "platform/mfc/afxwin.h"

struct _TREEITEM;
typedef _TREEITEM* HTREEITEM;
// Placeholder handles for hParent and hInsertAfter, built from negative integers rather than
// naming real items. TVI_ROOT is also the default parent of InsertItem.
#define TVI_ROOT (reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x10000)))
#define TVI_FIRST (reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFF)))
#define TVI_LAST (reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFE)))

// Mask bits of TVITEM.mask that say which of its fields are read or filled.
enum : UINT {
    TVIF_TEXT = 0x0001, TVIF_IMAGE = 0x0002, TVIF_PARAM = 0x0004, TVIF_STATE = 0x0008,
    TVIF_HANDLE = 0x0010, TVIF_SELECTEDIMAGE = 0x0020, TVIF_CHILDREN = 0x0040,
};
// TVE_TOGGLE is the two other codes ORed together.
enum : UINT { TVE_COLLAPSE = 0x0001, TVE_EXPAND = 0x0002, TVE_TOGGLE = 0x0003 };
enum : int { TVSIL_NORMAL = 0, TVSIL_STATE = 2 };
enum : UINT { TVGN_ROOT = 0, TVGN_NEXT = 1, TVGN_PARENT = 3, TVGN_CHILD = 4, TVGN_CARET = 9 };
enum : UINT { TVC_UNKNOWN = 0, TVC_BYMOUSE = 1, TVC_BYKEYBOARD = 2 };

// Notification codes (negative values as the common controls number them).
constexpr UINT TVN_SELCHANGED = static_cast<UINT>(-402);
// These arrive through WM_NOTIFY, so message maps take them with ON_NOTIFY, and the handler gets
// the control's NMHDR.
constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);
constexpr UINT TCN_SELCHANGING = static_cast<UINT>(-552);
constexpr UINT TTN_NEEDTEXTA = static_cast<UINT>(-520);
constexpr UINT TTN_NEEDTEXTW = static_cast<UINT>(-530);
// The narrow form is the default because TCHAR is char in this library.
constexpr UINT TTN_NEEDTEXT = TTN_NEEDTEXTA;
constexpr UINT UDN_DELTAPOS = static_cast<UINT>(-722);

// Only the fields named by mask are meaningful; pszText with cchTextMax gives a caller's buffer
// and its size in chars.
struct TVITEM {
    UINT mask;
    HTREEITEM hItem;
    UINT state;
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    int iSelectedImage;
    int cChildren;
    LPARAM lParam;
};
typedef TVITEM TV_ITEM;
typedef TVITEM* LPTVITEM;

// hInsertAfter is TVI_FIRST, TVI_LAST or a sibling already under hParent.
struct TVINSERTSTRUCT {
    HTREEITEM hParent;
    HTREEITEM hInsertAfter;
    TVITEM item;
};
typedef TVINSERTSTRUCT TV_INSERTSTRUCT;
typedef TVINSERTSTRUCT* LPTVINSERTSTRUCT;

// Passed as the NMHDR of TVN_SELCHANGED; action holds one of the TVC_ codes, and itemOld and
// itemNew hold the items losing and gaining the selection.
struct NMTREEVIEW {
    NMHDR hdr;
    UINT action;
    TVITEM itemOld;
    TVITEM itemNew;
    POINT ptDrag;
};
typedef NMTREEVIEW NM_TREEVIEW;
typedef NMTREEVIEW* LPNMTREEVIEW;

enum : UINT { TTF_IDISHWND = 0x0001 };
// A TTN_NEEDTEXT handler either points lpszText at a string or copies the text into szText, which
// holds at most 79 chars plus the terminator.
struct TOOLTIPTEXTA {
    NMHDR hdr;
    LPSTR lpszText;
    char szText[80];
    HINSTANCE hinst;
    // With TTF_IDISHWND set, hdr.idFrom carries the tool's window handle rather than its control
    // id.
    UINT uFlags;
    LPARAM lParam;
};
struct TOOLTIPTEXTW {
    NMHDR hdr;
    wchar_t* lpszText;
    wchar_t szText[80];
    HINSTANCE hinst;
    UINT uFlags;
    LPARAM lParam;
};
typedef TOOLTIPTEXTA TOOLTIPTEXT;

// Carried by UDN_DELTAPOS: iPos is the position before the change and iDelta the step requested.
struct NMUPDOWN {
    NMHDR hdr;
    int iPos;
    int iDelta;
};

// Image lists.
enum : UINT { ILC_MASK = 0x0001, ILC_COLOR = 0x0000, ILC_COLOR4 = 0x0004, ILC_COLOR8 = 0x0008, ILC_COLOR24 = 0x0018 };
struct HIMAGELIST__;
typedef HIMAGELIST__* HIMAGELIST;

// Copying is deleted because the object holds the list's handle in m_hImageList.
class CImageList : public CObject {
public:
    CImageList() = default;
    ~CImageList() override;
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;
    // Images of cx by cy pixels; nInitial and nGrow size the list (nGrow 0: no growth).
    BOOL Create(int cx, int cy, UINT nFlags, int nInitial, int nGrow);
    // Adds the bitmap as one image per cx-wide strip; the index of the first, or -1.
    int Add(CBitmap* pbmImage, CBitmap* pbmMask);
    // Pixels of colour crMask are taken as transparent instead of a separate mask bitmap.
    int Add(CBitmap* pbmImage, COLORREF crMask);
    int GetImageCount() const;
    BOOL DeleteImageList();
    // Null until Create succeeds.
    HIMAGELIST m_hImageList = nullptr;
    operator HIMAGELIST() const { return m_hImageList; }
};

class CTreeCtrl : public CWnd {
    DECLARE_DYNAMIC(CTreeCtrl)
public:
    HTREEITEM InsertItem(LPTVINSERTSTRUCT lpInsertStruct);
    // The defaults append the item as the last one at the top level.
    HTREEITEM InsertItem(LPCTSTR lpszItem, HTREEITEM hParent = TVI_ROOT, HTREEITEM hInsertAfter = TVI_LAST);
    HTREEITEM InsertItem(LPCTSTR lpszItem, int nImage, int nSelectedImage, HTREEITEM hParent = TVI_ROOT,
                         HTREEITEM hInsertAfter = TVI_LAST);
    BOOL DeleteAllItems();
    BOOL Expand(HTREEITEM hItem, UINT nCode);
    // nImageListType is TVSIL_NORMAL or TVSIL_STATE; the result is the list set before.
    CImageList* SetImageList(CImageList* pImageList, int nImageListType);
    HTREEITEM GetRootItem() const;
    HTREEITEM GetChildItem(HTREEITEM hItem) const;
    HTREEITEM GetNextSiblingItem(HTREEITEM hItem) const;
    CString GetItemText(HTREEITEM hItem) const;
    // Any pointer-sized value may be stored per item with SetItemData and read back here.
    DWORD_PTR GetItemData(HTREEITEM hItem) const;
    BOOL SetItemData(HTREEITEM hItem, DWORD_PTR dwData);
    BOOL SetItem(TVITEM* pItem);
    BOOL GetItemImage(HTREEITEM hItem, int& nImage, int& nSelectedImage) const;
    BOOL SetItemImage(HTREEITEM hItem, int nImage, int nSelectedImage);

private:
    CImageList* images_ = nullptr;
};

class CTabCtrl : public CWnd {
    DECLARE_DYNAMIC(CTabCtrl)
public:
    LONG InsertItem(int nItem, LPCTSTR lpszItem);
    BOOL DeleteItem(int nItem);
    BOOL DeleteAllItems();
    int GetItemCount() const;
    int GetCurSel() const;
    int SetCurSel(int nItem);
};

// Sliders and spins tell their parent through WM_HSCROLL and WM_VSCROLL, whose handlers
// receive them as CScrollBar pointers.
class CSliderCtrl : public CScrollBar {
    DECLARE_DYNAMIC(CSliderCtrl)
public:
    void SetRange(int nMin, int nMax, BOOL bRedraw = FALSE);
    int GetRangeMax() const;
    int GetPos() const;
    void SetPos(int nPos);
    void SetTicFreq(int nFreq);
};

class CSpinButtonCtrl : public CScrollBar {
    DECLARE_DYNAMIC(CSpinButtonCtrl)
public:
    void SetRange(short nLower, short nUpper);
    // SetRange takes short bounds; SetRange32 takes full int bounds.
    void SetRange32(int nLower, int nUpper);
    void GetRange(int& lower, int& upper) const;
    int SetBase(int nBase);
    int SetPos(int nPos);
    int GetPos() const;
};
