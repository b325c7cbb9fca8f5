// User actions and pictures for tests and tools.
#include <cmath>
#include <cstdio>

#include "platform/mfc/afxtest.h"
#include "platform/mfc/mfc_internal.h"
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QScrollBar>
#include <QSlider>
#include <QTabBar>
#include <QTextBlock>
#include <QTreeWidget>
#include <QTreeWidgetItem>

void AfxSpinStep(HWND h, int delta);

namespace afxtest {
namespace {
QWidget* Control(CWnd* parent, int id, const char* action)
{
    CWnd* w = parent ? parent->GetDlgItem(id) : nullptr;
    if (!w || !afx::IsLive(w->m_hWnd)) {
        std::fprintf(stderr, "afxtest: %s: no control %d\n", action, id);
        return nullptr;
    }
    QWidget* q = w->m_hWnd->widget;
    if (q->isHidden() || !q->isEnabled()) {
        std::fprintf(stderr, "afxtest: %s: control %d is hidden or disabled\n", action, id);
        return nullptr;
    }
    return q;
}
void Mouse(CWnd* control, int x, int y, Qt::MouseButton button)
{
    if (!control || !afx::IsLive(control->m_hWnd)) return;
    QWidget* w = control->m_hWnd->widget;
    QPointF local(x, y);
    QPointF global = w->mapToGlobal(QPoint(x, y));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    if (!afx::IsLive(control->m_hWnd)) return;
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, button, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}
}  // namespace

void Click(CWnd* parent, int id)
{
    // Control() logs and returns null for a missing, hidden or disabled control, so the cast here
    // yields null and no click happens.
    if (auto* b = qobject_cast<QAbstractButton*>(Control(parent, id, "click"))) b->click();
}
void SetText(CWnd* parent, int id, const std::string& text)
{
    QWidget* w = Control(parent, id, "type");
    QString q = QString::fromLatin1(text.c_str());
    // Typing replaces the selection; the control's limit holds it.
    if (auto* l = qobject_cast<QLineEdit*>(w)) {
        l->selectAll();
        l->insert(q);
    } else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
        // The plain text edit takes the whole text as its content, with Windows line breaks turned
        // into single newlines first.
        e->setPlainText(q.replace("\r\n", "\n"));
    } else if (auto* c = qobject_cast<QComboBox*>(w); c && c->lineEdit()) {
        c->lineEdit()->selectAll();
        c->lineEdit()->insert(q);
    }
}
void SelectCombo(CWnd* parent, int id, int index)
{
    auto* c = qobject_cast<QComboBox*>(Control(parent, id, "select"));
    // An index outside the list is ignored: with three items, index 3 changes nothing.
    if (!c || index < 0 || index >= c->count()) return;
    c->setCurrentIndex(index);
    // setCurrentIndex alone does not emit activated, which Qt sends only for user choices, so it
    // is emitted here to run handlers that wait for the user's pick.
    emit c->activated(index);
    c->hidePopup();
}
void SelectTab(CWnd* parent, int id, int index)
{
    if (auto* t = qobject_cast<QTabBar*>(Control(parent, id, "select tab"))) t->setCurrentIndex(index);
}
void SelectSheetPage(CWnd* sheet, int index) { SelectTab(sheet, 0x3020, index); }
void SpinBy(CWnd* parent, int id, int delta)
{
    // Control() only checks the control, so its handle is looked up again here.
    if (!Control(parent, id, "spin")) return;
    HWND h = parent->GetDlgItem(id)->m_hWnd;
    // The spin moves one step at a time, so a delta of -3 makes three steps of -1; the loop stops
    // early if a step's handler destroys the control.
    for (int i = 0; i < std::abs(delta) && afx::IsLive(h); ++i) AfxSpinStep(h, delta > 0 ? 1 : -1);
}
void MoveSlider(CWnd* parent, int id, int pos)
{
    if (auto* s = qobject_cast<QSlider*>(Control(parent, id, "slide"))) s->setValue(pos);
}
void SelectTreeItem(CWnd* parent, int id, HTREEITEM item)
{
    if (auto* t = qobject_cast<QTreeWidget*>(Control(parent, id, "select item")))
        t->setCurrentItem(reinterpret_cast<QTreeWidgetItem*>(item));
}
std::pair<int, int> ContentsBeyondView(CWnd* parent, int id)
{
    auto* area = qobject_cast<QAbstractScrollArea*>(Control(parent, id, "measure"));
    if (area == nullptr) return {-1, -1};
    // Item views lay out their items lazily; forcing the layout here brings the scroll-bar ranges
    // up to date before they are read.
    if (auto* view = qobject_cast<QAbstractItemView*>(area)) view->doItemsLayout();
    // A maximum of 0 means the contents fit on that axis; {-1, -1} means the control could not be
    // found.
    return {area->horizontalScrollBar()->maximum(), area->verticalScrollBar()->maximum()};
}
void RightClick(CWnd* control, int x, int y) { Mouse(control, x, y, Qt::RightButton); }
void LeftClick(CWnd* control, int x, int y) { Mouse(control, x, y, Qt::LeftButton); }
void CloseWindow(CWnd* window)
{
    if (!window || !afx::IsLive(window->m_hWnd)) return;
    QCloseEvent e;
    // The close event goes to the widget's own handler, which may accept or ignore it, as it would
    // for a close by the user.
    QCoreApplication::sendEvent(window->m_hWnd->widget, &e);
}
std::string ToolTip(CWnd* control)
{
    std::string text;
    if (control && afx::ToolTipFor(control->m_hWnd, text)) return text;
    // An empty string stands both for a missing control and for a control with no tooltip.
    return {};
}
int TextLineRight(CWnd* parent, int id, int line)
{
    auto* e = qobject_cast<QPlainTextEdit*>(Control(parent, id, "measure"));
    if (!e) return -1;
    QTextBlock block = e->document()->findBlockByNumber(line);
    if (!block.isValid() || !block.layout() || block.layout()->lineCount() == 0) return -1;
    QRectF box = e->document()->documentLayout()->blockBoundingRect(block);
    // Only the first visual line of the block is measured: the block's left edge plus the text's
    // natural width, rounded up, so a left of 4 and a width of 100.2 give 105.
    return static_cast<int>(std::ceil(box.left() + block.layout()->lineAt(0).naturalTextWidth()));
}
int TextViewWidth(CWnd* parent, int id)
{
    auto* e = qobject_cast<QPlainTextEdit*>(Control(parent, id, "measure"));
    // What the window shows of the view: a view wider than its page is cut by it.
    return e ? e->viewport()->visibleRegion().boundingRect().right() + 1 : -1;
}

bool SaveImage(CWnd* window, const std::string& path)
{
    if (!window || !afx::IsLive(window->m_hWnd)) return false;
    QWidget* w = window->m_hWnd->widget;
    // The widget is rendered into a pixmap and written as PNG; false also means the file could not
    // be saved.
    return w->grab().save(QString::fromStdString(path), "PNG");
}
}  // namespace afxtest
