// Strings, run-time classes, resources, the application object, message boxes, the
// answer queue of scripted runs, and file paths.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <variant>

#include "platform/mfc/afxtest.h"
#include "platform/mfc/mfc_internal.h"
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QStyleFactory>
#include <QThread>

// Under LeakSanitizer: fontconfig, which Qt's font database uses, keeps its caches for
// the life of the process. Nothing else is left out of the leak check.
extern "C" const char* __lsan_default_suppressions();
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// ---- CString -------------------------------------------------------------------------

void CString::Format(const char* fmt, ...)
{
    // Two passes: the first vsnprintf, run on a copy of the argument list, only measures, and the
    // second writes. The copy is needed because a va_list cannot be read a second time once it has
    // been read.
    va_list args, copy;
    va_start(args, fmt);
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A format error gives a negative length and leaves the string empty; the old text is not
    // kept.
    if (n < 0) {
        s_.clear();
    } else {
        // One extra byte holds the terminator that vsnprintf always writes, and the resize then
        // drops it. For "%d" with 42, the buffer is 3 bytes and the result is 2.
        std::string out(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<size_t>(n));
        s_ = std::move(out);
    }
    va_end(args);
}

// Forces an int position into 0..max: -3 gives 0, and 100 against a 3-character string gives 3.
static size_t Clamp(int v, size_t max) { return v < 0 ? 0 : std::min(static_cast<size_t>(v), max); }

// Out-of-range counts never throw: Left(-1) is empty, and Left(99) on "abc" is "abc".
CString CString::Left(int n) const { return CString(s_.substr(0, Clamp(n, s_.size()))); }
int CString::Find(const char* sub, int start) const
{
    // A null needle searches for the empty string, which matches at the clamped start itself. So
    // Find(nullptr, 2) on "abc" gives 2.
    auto p = s_.find(sub ? sub : "", Clamp(start, s_.size()));
    return p == std::string::npos ? -1 : static_cast<int>(p);
}
int CString::ReverseFind(char ch) const
{
    // The last occurrence wins; the result is -1 when the character is absent.
    auto p = s_.rfind(ch);
    return p == std::string::npos ? -1 : static_cast<int>(p);
}
int CString::Replace(const char* from, const char* to)
{
    std::string f = from ? from : "", t = to ? to : "";
    // An empty or null pattern would match everywhere, so nothing is replaced and 0 is returned.
    if (f.empty()) return 0;
    int n = 0;
    // The search resumes past the inserted text, so replacements are never rescanned. For example,
    // "aaa" with "a" replaced by "aa" matches at 0, 2 and 4, ends as "aaaaaa" and returns 3.
    for (size_t p = s_.find(f); p != std::string::npos; p = s_.find(f, p + t.size())) {
        s_.replace(p, f.size(), t);
        ++n;
    }
    return n;
}
CString& CString::TrimLeft()
{
    // Counts the leading whitespace first and erases it in one call. The unsigned char cast keeps
    // isspace defined for bytes above 127.
    size_t i = 0;
    while (i < s_.size() && std::isspace(static_cast<unsigned char>(s_[i]))) ++i;
    s_.erase(0, i);
    return *this;
}
// Pops trailing whitespace one byte at a time, so an all-blank string ends empty.
CString& CString::TrimRight()
{
    while (!s_.empty() && std::isspace(static_cast<unsigned char>(s_.back()))) s_.pop_back();
    return *this;
}
BOOL CString::LoadString(UINT id)
{
    const char* s = AfxFindString(id);
    // An unknown id leaves the current text as it was and reports FALSE.
    if (!s) return FALSE;
    s_ = s;
    return TRUE;
}

// ---- Run-time classes -----------------------------------------------------------------

const CRuntimeClass CObject::classCObject = {"CObject", static_cast<int>(sizeof(CObject)), nullptr, nullptr};

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const
{
    // Walks from this class up through each base getter, so a class counts as derived from itself.
    // The root has no getter, which ends the walk with FALSE.
    for (const CRuntimeClass* c = this; c; c = c->m_pfnGetBaseClass ? c->m_pfnGetBaseClass() : nullptr)
        if (c == base) return TRUE;
    return FALSE;
}

// ---- Resources ------------------------------------------------------------------------

namespace {
// A function-local static is built on first use, so tables can be registered from other static
// initializers whatever their order.
std::vector<const AFX_RESOURCES*>& Tables()
{
    static std::vector<const AFX_RESOURCES*> tables;
    return tables;
}
}  // namespace

void AfxRegisterResources(const AFX_RESOURCES* table)
{
    // Null tables and tables already registered are ignored, so registering twice does not make
    // lookups see a table twice.
    if (table && std::find(Tables().begin(), Tables().end(), table) == Tables().end()) Tables().push_back(table);
}
// Tables are searched in registration order, so when two tables share an id the one registered
// first wins. The other finders below follow the same rule.
const AFX_DLGTEMPLATE* AfxFindDialog(UINT id)
{
    for (auto* t : Tables())
        for (size_t i = 0; i < t->dialog_count; ++i)
            if (t->dialogs[i]->id == id) return t->dialogs[i];
    return nullptr;
}
const AFX_MENU* AfxFindMenu(UINT id)
{
    for (auto* t : Tables())
        for (size_t i = 0; i < t->menu_count; ++i)
            if (t->menus[i].id == id) return &t->menus[i];
    return nullptr;
}
const char* AfxFindString(UINT id)
{
    for (auto* t : Tables())
        for (size_t i = 0; i < t->string_count; ++i)
            if (t->strings[i].id == id) return t->strings[i].text;
    return nullptr;
}
const AFX_BITMAPRES* AfxFindBitmap(UINT id)
{
    for (auto* t : Tables())
        for (size_t i = 0; i < t->bitmap_count; ++i)
            if (t->bitmaps[i].id == id) return &t->bitmaps[i];
    return nullptr;
}

// ---- Application ----------------------------------------------------------------------

namespace {
CWinApp* g_app = nullptr;
QApplication* g_qapp = nullptr;  // made by the library when the host had none
// QApplication keeps a reference to its argc, so the count and the argument vector are globals
// that outlive it rather than locals.
int g_argc = 1;
char g_arg0[] = "vornet";
char* g_argv[] = {g_arg0, nullptr};
}  // namespace

// An application constructed without a name takes its module's: the file name of the
// library or program that holds the object, without "lib" and its extension.
static std::string ModuleNameOf(const void* object)
{
    Dl_info info{};
    // A failed lookup, or a module without a file name, gives "", which leaves the constructor's
    // name null.
    if (dladdr(object, &info) == 0 || info.dli_fname == nullptr) return "";
    std::string name = info.dli_fname;
    // For example, "/opt/app/libfoo.so.1" loses its folder to give "libfoo.so.1", then everything
    // from the first dot to give "libfoo", then the prefix to give "foo". A name starting with a
    // dot keeps it, and the name "lib" alone is kept whole.
    if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (size_t dot = name.find('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    if (name.size() > 3 && name.compare(0, 3, "lib") == 0) name.erase(0, 3);
    return name;
}

// The newest application object becomes the global one that AfxGetApp returns.
CWinApp::CWinApp(LPCTSTR lpszAppName) : m_pszAppName(lpszAppName)
{
    g_app = this;
    if (m_pszAppName == nullptr) {
        // The object's own address locates the module that holds it. moduleName_ owns the
        // characters that m_pszAppName then points to, so they live as long as the object.
        moduleName_ = ModuleNameOf(this);
        if (!moduleName_.empty()) m_pszAppName = moduleName_.c_str();
    }
}
CWinApp::~CWinApp()
{
    // Only the current global is cleared, so destroying an older application does not unset a
    // newer one.
    if (g_app == this) g_app = nullptr;
}
CWinApp* AfxGetApp() { return g_app; }
HINSTANCE AfxGetResourceHandle() { return nullptr; }

void AfxEnsureApplication()
{
    // An existing QCoreApplication, whether made by the host or by an earlier call, is used as it
    // is. Only when none exists does the library make its own, with the Fusion style and the
    // dialog font.
    if (QCoreApplication::instance()) return;
    g_qapp = new QApplication(g_argc, g_argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setFont(afx::DialogFont());
}

void AfxPumpMessages()
{
    if (!QCoreApplication::instance()) return;
    // Each of the four rounds delivers posted events and then processes the rest, since handling
    // one event can post more. Events still posted after the fourth round wait for a later pump.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

bool afx::OnUiThread()
{
    auto* app = QCoreApplication::instance();
    // Returns false when no application exists yet, since there is then no UI thread to compare
    // against.
    return app && QThread::currentThread() == app->thread();
}

// ---- The answer queue -----------------------------------------------------------------

namespace {
// One scripted answer. The kind says which payload is read: the answer for a message box or menu,
// the path for a file dialog, or the action for a modal dialog.
struct Entry {
    afx::Prompt kind;
    int answer = 0;
    std::string path;
    std::function<void(CWnd*)> action;
};
// Holds the whole scripted-run state: whether scripting is on, the answers still queued in the
// order prompts must arrive, how many prompts were not answered as scripted, and each message box
// and menu shown.
struct Script {
    bool on = false;
    std::deque<Entry> queue;
    int misses = 0;
    std::vector<afxtest::MessageBoxShown> boxes;
    std::vector<afxtest::MenuShown> menus;
};
Script& S()
{
    // A function-local static, so the script exists before any static code asks for it.
    static Script s;
    return s;
}
const char* KindName(afx::Prompt k)
{
    switch (k) {
    case afx::Prompt::MessageBox: return "message box";
    case afx::Prompt::Menu: return "menu";
    case afx::Prompt::File: return "file dialog";
    case afx::Prompt::Modal: return "modal dialog";
    }
    // Reached only for a value outside the four named kinds.
    return "?";
}
// The front entry when it is of the kind asked for; else a miss.
std::optional<Entry> Take(afx::Prompt kind, const std::string& what)
{
    // Answers are strictly ordered. A front entry of another kind is not skipped: it stays queued
    // for a later prompt, while this prompt counts as a miss and is reported on stderr together
    // with the kind expected next.
    auto& s = S();
    if (!s.queue.empty() && s.queue.front().kind == kind) {
        Entry e = std::move(s.queue.front());
        s.queue.pop_front();
        return e;
    }
    ++s.misses;
    std::fprintf(stderr, "afxtest: no scripted answer for %s \"%s\"%s%s\n", KindName(kind), what.c_str(),
                 s.queue.empty() ? "" : "; next entry is a ", s.queue.empty() ? "" : KindName(s.queue.front().kind));
    return std::nullopt;
}
}  // namespace

namespace afxtest {
void BeginScript()
{
    // Starting a script discards the queue, misses and records of any earlier one.
    S() = Script{};
    S().on = true;
}
// Resetting to a default Script also turns scripting off.
void EndScript() { S() = Script{}; }
bool Scripted() { return S().on; }
void AnswerMessageBox(int id) { S().queue.push_back({afx::Prompt::MessageBox, id, {}, {}}); }
void ChooseMenu(UINT command) { S().queue.push_back({afx::Prompt::Menu, static_cast<int>(command), {}, {}}); }
void AnswerFileDialog(const std::string& path) { S().queue.push_back({afx::Prompt::File, 0, path, {}}); }
void RunModal(std::function<void(CWnd*)> action) { S().queue.push_back({afx::Prompt::Modal, 0, {}, std::move(action)}); }
size_t Pending() { return S().queue.size(); }
int Misses() { return S().misses; }
const std::vector<MessageBoxShown>& MessageBoxes() { return S().boxes; }
const std::vector<MenuShown>& Menus() { return S().menus; }
}  // namespace afxtest

static bool AnswerFits(UINT type, int answer)
{
    // The low four bits of the type select the button set. An answer must name one of that set's
    // buttons, and an unknown set accepts no answer.
    switch (type & 0x0F) {
    case MB_OK: return answer == IDOK;
    case MB_OKCANCEL: return answer == IDOK || answer == IDCANCEL;
    case MB_ABORTRETRYIGNORE: return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
    case MB_YESNOCANCEL: return answer == IDYES || answer == IDNO || answer == IDCANCEL;
    case MB_YESNO: return answer == IDYES || answer == IDNO;
    case MB_RETRYCANCEL: return answer == IDRETRY || answer == IDCANCEL;
    }
    return false;
}

int afx::ScriptMessageBox(const std::string& text, const std::string& caption, UINT type)
{
    // A box that cannot be answered takes its "no" way out: Cancel, No, or OK alone.
    UINT buttons = type & 0x0F;
    // For example, MB_YESNO falls back to IDNO, MB_ABORTRETRYIGNORE to IDABORT and MB_YESNOCANCEL
    // to IDCANCEL. The same fallback is used when the queue has no answer for this box.
    int fallback = buttons == MB_OK ? IDOK : buttons == MB_YESNO ? IDNO : buttons == MB_ABORTRETRYIGNORE ? IDABORT : IDCANCEL;
    int answer = fallback;
    if (auto e = Take(Prompt::MessageBox, text)) {
        // An answer that does not fit is still taken off the queue but not used: it counts as a
        // miss, and the box returns the fallback.
        if (AnswerFits(type, e->answer)) {
            answer = e->answer;
        } else {
            ++S().misses;
            std::fprintf(stderr, "afxtest: answer %d does not fit message box \"%s\"\n", e->answer, text.c_str());
        }
    }
    // Every box is recorded with the answer it returned, whether scripted or fallback.
    S().boxes.push_back({text, caption, type, answer});
    return answer;
}

UINT afx::ScriptMenu(HMENU menu)
{
    afxtest::MenuShown shown;
    // Only plain commands with text are offered. Popup items and items without text are left out
    // of the record.
    for (auto& it : menu->items)
        if (!it.popup && !it.text.empty())
            shown.items.push_back({it.text, it.id, (it.flags & MF_CHECKED) != 0, (it.flags & MF_GRAYED) != 0});
    UINT chosen = 0;
    // The first item's text names the menu in the miss message.
    if (auto e = Take(Prompt::Menu, menu->items.empty() ? "" : menu->items.front().text)) {
        chosen = static_cast<UINT>(e->answer);
        // Choosing 0 dismisses the menu and is always allowed. Any other id must match an offered
        // item that is not grayed; otherwise the menu is dismissed and a miss is counted.
        bool offered = chosen == 0;
        for (auto& it : shown.items) offered |= it.id == chosen && !it.grayed;
        if (!offered) {
            ++S().misses;
            std::fprintf(stderr, "afxtest: menu offers no enabled command %u\n", chosen);
            chosen = 0;
        }
    }
    shown.chosen = chosen;
    S().menus.push_back(shown);
    return chosen;
}

bool afx::ScriptFile(std::string& path)
{
    auto e = Take(Prompt::File, "");
    // An entry with an empty path answers the dialog as cancelled, without counting a miss.
    if (!e || e->path.empty()) return false;
    path = e->path;
    return true;
}

bool afx::ScriptModal(CWnd* dialog)
{
    CString caption;
    dialog->GetWindowText(caption);
    // The dialog's caption identifies it in the miss message.
    auto e = Take(Prompt::Modal, caption.str());
    if (!e) return false;
    HWND h = dialog->m_hWnd;
    // The action is queued on the dialog's widget, so it runs from the event loop after this call
    // returns. The handle and the dialog are captured so the lambda can check afterwards whether
    // the window survived.
    QTimer::singleShot(0, h->widget, [h, dialog, action = std::move(e->action)] {
        action(dialog);
        // Nobody else will close it: a dialog the action left open is cancelled.
        if (!afx::IsLive(h) || h->owner != dialog) return;
        // A result of -1 means the dialog has not ended. Property sheets and other dialogs expose
        // that result through separate accessors.
        auto* sheet = dynamic_cast<CPropertySheet*>(dialog);
        auto* dlg = dynamic_cast<CDialog*>(dialog);
        bool open = sheet ? AfxWindowAccess::Result(sheet) == -1 : dlg && AfxWindowAccess::Result(dlg) == -1;
        if (!open) return;
        // A dialog left open counts as a miss and is ended with IDCANCEL, so its modal run can
        // return.
        ++S().misses;
        std::fprintf(stderr, "afxtest: the scripted action left its dialog open; cancelled\n");
        if (sheet)
            sheet->EndDialog(IDCANCEL);
        else
            dlg->EndDialog(IDCANCEL);
    });
    return true;
}

// ---- Message boxes --------------------------------------------------------------------

static int ShowMessageBox(QWidget* parent, LPCTSTR text, LPCTSTR caption, UINT type)
{
    // A null text shows as an empty box.
    std::string t = text ? text : "";
    // Without a caption: the application's name, else its module's name.
    std::string c = caption                               ? caption
                    : g_app && g_app->m_pszAppName ? g_app->m_pszAppName
                    : g_app && g_app->m_pszExeName ? g_app->m_pszExeName
                                                   : "Error";
    // In a scripted run, no Qt application is made and nothing is shown; the queue supplies the
    // answer.
    if (afxtest::Scripted()) return afx::ScriptMessageBox(t, c, type);
    AfxEnsureApplication();
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromLatin1(c.c_str()));
    QString qt = QString::fromLatin1(t.c_str());
    // Windows "\r\n" line ends and lone "\r" both become "\n" for Qt.
    qt.replace("\r\n", "\n").replace('\r', '\n');
    box.setText(qt);
    // Bits 4 to 7 pick the icon; a type without an icon shows none.
    switch (type & 0xF0) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    // Pairs each Qt button with the id the caller gets back when that button is pressed.
    struct B {
        QMessageBox::StandardButton b;
        int id;
    };
    std::vector<B> buttons;
    switch (type & 0x0F) {
    case MB_OKCANCEL: buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE:
        buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
    case MB_YESNOCANCEL:
        buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case MB_RETRYCANCEL: buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    // MB_OK and any unknown button set show OK alone.
    default: buttons = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons all;
    for (auto& b : buttons) all |= b.b;
    box.setStandardButtons(all);
    auto pressed = static_cast<QMessageBox::StandardButton>(box.exec());
    for (auto& b : buttons)
        if (b.b == pressed) return b.id;
    // A result that matches none of the listed buttons gives No for MB_YESNO, OK for MB_OK and
    // Cancel for every other set.
    return (type & 0x0F) == MB_YESNO ? IDNO : (type & 0x0F) == MB_OK ? IDOK : IDCANCEL;
}

int CWnd::MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption, UINT nType)
{
    // A window without a handle shows the box without a parent.
    return ShowMessageBox(m_hWnd ? m_hWnd->widget : nullptr, lpszText, lpszCaption, nType);
}
int MessageBox(HWND hWnd, LPCTSTR lpText, LPCTSTR lpCaption, UINT uType)
{
    // Only a live handle becomes the parent. A null caption becomes "Error" here, instead of the
    // application's name.
    return ShowMessageBox(hWnd && afx::IsLive(hWnd) ? hWnd->widget : nullptr, lpText, lpCaption ? lpCaption : "Error", uType);
}
// The box is always shown without a parent and with the caption taken from the application; the
// help id is ignored.
int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) { return ShowMessageBox(nullptr, lpszText, nullptr, nType); }

// ---- Files ----------------------------------------------------------------------------

// A machine's path names a drive folder of the run's root, as the file dialog's answers do.
std::string AfxMapPath(const char* path)
{
    // A null path maps as an empty one, and the text passes through Latin-1 in both directions.
    return afx::HostPathOf(QString::fromLatin1(path ? path : "")).toLatin1().toStdString();
}
