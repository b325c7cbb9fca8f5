// The dialog templates of the line configuration page and its five dialogs.
#include <iterator>

#include "applet/LineConfigPage.h"
#include "applet/resource.h"

namespace {

// Builds in-memory dialog templates for the line configuration page and five dialogs (layer 1,
// layer 2, layer 3, directory numbers, advanced) and registers them. Each item row gives a control
// kind, its ID, its text, its x, y, width and height, and optionally a style and a null-terminated
// list of entries. Each template pairs a dialog ID, caption and size with its item array, and
// std::size keeps the item count in step with the array. All six templates go into one resource
// table, which RegisterLineConfigResources hands to AfxRegisterResources. kShown makes a control
// visible and reachable with the Tab key.
constexpr DWORD kShown = WS_VISIBLE | WS_TABSTOP;
// A drop list cannot be typed into, so the user can only pick one of its entries; WS_VSCROLL lets
// a list longer than its drop height scroll.
constexpr DWORD kDropList = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
// Expand buttons, connecting lines, and lines at the root too, so even top-level items show their
// links.
constexpr DWORD kTree = WS_VISIBLE | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT;

// The entries of the interface type list, ended by nullptr, in the same order as the kLineModes of
// the values file, whose position maps to the stored LineMode value (T1 is 0, E1 is 1).
const char* const kLineModes[] = {"T1", "E1", nullptr};

// The tree wide enough for the key's whole path, the lists beside it for the adapter names.
const AFX_DLGITEM kPageItems[] = {
    {AfxItem::Tab, IDC_LC_TABS, nullptr, 7, 4, 378, 14},
    {AfxItem::Tree, IDC_LC_TREE, "Tree1", 7, 20, 232, 160, kTree},
    {AfxItem::LText, IDC_STATIC, "Interface Type", 246, 20, 139, 8},
    {AfxItem::ComboBox, IDC_LC_INTERFACE_TYPE, nullptr, 246, 30, 139, 60, kDropList, kLineModes},
    {AfxItem::LText, IDC_STATIC, "Adapter ID", 246, 46, 139, 8},
    {AfxItem::ComboBox, IDC_LC_ADAPTER_ID, nullptr, 246, 56, 139, 80, kDropList},
    {AfxItem::GroupBox, IDC_STATIC, "Socket Module ID", 246, 72, 139, 76},
    {AfxItem::LText, IDC_LC_MODULE_LABEL_FIRST, "0:", 250, 84, 10, 8},
    {AfxItem::ComboBox, IDC_LC_MODULE_FIRST, nullptr, 262, 82, 119, 80, kDropList},
    {AfxItem::LText, IDC_LC_MODULE_LABEL_FIRST + 1, "1:", 250, 100, 10, 8},
    {AfxItem::ComboBox, IDC_LC_MODULE_FIRST + 1, nullptr, 262, 98, 119, 80, kDropList},
    {AfxItem::LText, IDC_LC_MODULE_LABEL_FIRST + 2, "2:", 250, 116, 10, 8},
    {AfxItem::ComboBox, IDC_LC_MODULE_FIRST + 2, nullptr, 262, 114, 119, 80, kDropList},
    {AfxItem::LText, IDC_LC_MODULE_LABEL_FIRST + 3, "3:", 250, 132, 10, 8},
    {AfxItem::ComboBox, IDC_LC_MODULE_FIRST + 3, nullptr, 262, 130, 119, 80, kDropList},
    {AfxItem::GroupBox, IDC_STATIC, "Standard configurations", 246, 150, 139, 30},
    {AfxItem::PushButton, IDC_LC_PRI_T1, "PRI T1", 250, 162, 42, 14},
    {AfxItem::PushButton, IDC_LC_PRI_E1, "PRI E1", 295, 162, 42, 14},
    {AfxItem::PushButton, IDC_LC_T1_RBS, "T1 RBS", 340, 162, 42, 14},
    {AfxItem::PushButton, IDC_LC_LAYER1, "Layer 1 Configuration", 7, 186, 90, 14},
    {AfxItem::PushButton, IDC_LC_LAYER2, "Layer 2 Configuration", 101, 186, 90, 14},
    {AfxItem::PushButton, IDC_LC_LAYER3, "Layer 3 Configuration", 195, 186, 90, 14},
    {AfxItem::PushButton, IDC_LC_NUMBERS, "Directory Numbers", 7, 204, 90, 14},
    {AfxItem::PushButton, IDC_LC_ADVANCED, "Advanced...", 101, 204, 90, 14},
    {AfxItem::PushButton, IDC_LC_UPDATE, "Update", 7, 222, 90, 14},
    {AfxItem::PushButton, IDC_LC_EXPORT, "Export to log file", 101, 222, 90, 14},
};
// The four socket labels and lists take consecutive IDs from IDC_LC_MODULE_LABEL_FIRST and
// IDC_LC_MODULE_FIRST, so socket n is reached as FIRST + n; the three IDs after each FIRST must
// not be used by other controls.
const AFX_DLGTEMPLATE kPage = {IDD_LINE_CONFIG, "Signalling", 392, 245, kPageItems, std::size(kPageItems)};

// Each list's entries are filled from its table when the dialog opens.
const AFX_DLGITEM kLayer1Items[] = {
    {AfxItem::LText, IDC_STATIC, "Line Code", 10, 12, 70, 8},
    {AfxItem::ComboBox, IDC_L1_LINE_CODE, nullptr, 86, 10, 100, 80, kDropList},
    {AfxItem::LText, IDC_STATIC, "Framing Format", 10, 30, 70, 8},
    {AfxItem::ComboBox, IDC_L1_FRAMING, nullptr, 86, 28, 100, 80, kDropList},
    {AfxItem::LText, IDC_STATIC, "D Ch Rate", 10, 48, 70, 8},
    {AfxItem::ComboBox, IDC_L1_DCH_RATE, nullptr, 86, 46, 100, 80, kDropList},
    {AfxItem::LText, IDC_STATIC, "DS0 Idle Code", 10, 66, 70, 8},
    {AfxItem::ComboBox, IDC_L1_IDLE_CODE, nullptr, 86, 64, 100, 80, kDropList},
    {AfxItem::LText, IDC_STATIC, "Tx Pulse Template", 10, 84, 70, 8},
    {AfxItem::ComboBox, IDC_L1_PULSE, nullptr, 86, 82, 100, 80, kDropList},
    {AfxItem::DefPushButton, IDOK, "OK", 80, 106, 50, 14},
    {AfxItem::PushButton, IDCANCEL, "Cancel", 136, 106, 50, 14},
};
// The OK button ends at y 120, inside the 128-unit height.
const AFX_DLGTEMPLATE kLayer1 = {IDD_LAYER1_CONFIG, "Layer 1 Configuration", 196, 128, kLayer1Items,
                                 std::size(kLayer1Items)};

// Each spin control comes right after its edit box because UDS_AUTOBUDDY pairs it with the control
// just before it, and UDS_SETBUDDYINT writes its position into that edit as a number; ES_NUMBER
// lets the edit take digits only.
const AFX_DLGITEM kLayer2Items[] = {
    {AfxItem::LText, IDC_STATIC, "Modulus", 10, 12, 70, 8},
    {AfxItem::ComboBox, IDC_L2_MODULUS, nullptr, 110, 10, 76, 60, kDropList},
    {AfxItem::LText, IDC_STATIC, "Signalling Link Window Size", 10, 32, 98, 8},
    {AfxItem::Edit, IDC_L2_WINDOW, nullptr, 110, 30, 40, 13, kShown | ES_NUMBER},
    {AfxItem::Spin, IDC_L2_SPIN, nullptr, 150, 30, 10, 13,
     WS_VISIBLE | UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS},
    {AfxItem::Slider, IDC_L2_SLIDER, nullptr, 10, 50, 176, 20, kShown | TBS_AUTOTICKS},
    {AfxItem::DefPushButton, IDOK, "OK", 80, 78, 50, 14},
    {AfxItem::PushButton, IDCANCEL, "Cancel", 136, 78, 50, 14},
};
// Sized so the OK and Cancel row at y 78 to 92 fits the 100-unit height.
const AFX_DLGTEMPLATE kLayer2 = {IDD_LAYER2_CONFIG, "Layer 2 Configuration", 196, 100, kLayer2Items,
                                 std::size(kLayer2Items)};

// The Robbed Bit Signalling group box and its four labels get IDs of their own, unlike the
// IDC_STATIC labels, so each can be looked up one by one; the labels need consecutive IDs from
// IDC_L3_RBS_LABEL_FIRST.
const AFX_DLGITEM kLayer3Items[] = {
    {AfxItem::LText, IDC_STATIC, "Signalling Protocol", 10, 12, 70, 8},
    {AfxItem::ComboBox, IDC_L3_PROTOCOL, nullptr, 86, 10, 120, 80, kDropList},
    {AfxItem::LText, IDC_STATIC, "D Channel Inversion", 10, 30, 70, 8},
    {AfxItem::ComboBox, IDC_L3_INVERSION, nullptr, 86, 28, 120, 80, kDropList},
    {AfxItem::LText, IDC_STATIC, "B Channel Protocol", 10, 48, 70, 8},
    {AfxItem::ComboBox, IDC_L3_BCHANNEL, nullptr, 86, 46, 120, 80, kDropList},
    {AfxItem::GroupBox, IDC_L3_RBS_GROUP, "Robbed Bit Signalling", 7, 64, 202, 82},
    {AfxItem::LText, IDC_L3_RBS_LABEL_FIRST, "Type", 14, 78, 66, 8},
    {AfxItem::ComboBox, IDC_L3_RBS_TYPE, nullptr, 86, 76, 116, 80, kDropList},
    {AfxItem::LText, IDC_L3_RBS_LABEL_FIRST + 1, "Call Type", 14, 94, 66, 8},
    {AfxItem::ComboBox, IDC_L3_RBS_CALL_TYPE, nullptr, 86, 92, 116, 80, kDropList},
    {AfxItem::LText, IDC_L3_RBS_LABEL_FIRST + 2, "Protocol", 14, 110, 66, 8},
    {AfxItem::ComboBox, IDC_L3_RBS_PROTOCOL, nullptr, 86, 108, 116, 80, kDropList},
    {AfxItem::LText, IDC_L3_RBS_LABEL_FIRST + 3, "Wink Duration", 14, 126, 66, 8},
    {AfxItem::ComboBox, IDC_L3_RBS_WINK, nullptr, 86, 124, 116, 80, kDropList},
    {AfxItem::DefPushButton, IDOK, "OK", 102, 152, 50, 14},
    {AfxItem::PushButton, IDCANCEL, "Cancel", 158, 152, 50, 14},
};
// Wider than the layer 1 and 2 dialogs to fit the 202-unit group box and the 120-unit protocol
// lists.
const AFX_DLGTEMPLATE kLayer3 = {IDD_LAYER3_CONFIG, "Layer 3 Configuration", 216, 174, kLayer3Items,
                                 std::size(kLayer3Items)};

// The channel edit and its spin follow the same pairing rule as in layer 2. The number list is
// CBS_DROPDOWN rather than a drop list, so a number can be typed as well as picked. WS_GROUP marks
// the first radio button as the start of a group.
const AFX_DLGITEM kNumberItems[] = {
    {AfxItem::LText, IDC_STATIC, "Channel", 14, 10, 44, 8},
    {AfxItem::LText, IDC_STATIC, "Directory Number", 64, 10, 100, 8},
    {AfxItem::Edit, IDC_DN_CHANNEL, nullptr, 14, 22, 34, 13, kShown | ES_NUMBER},
    {AfxItem::Spin, IDC_DN_SPIN, nullptr, 48, 22, 10, 13,
     WS_VISIBLE | UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS},
    {AfxItem::ComboBox, IDC_DN_LIST, nullptr, 64, 22, 172, 100, kShown | WS_VSCROLL | CBS_DROPDOWN},
    {AfxItem::GroupBox, IDC_STATIC, "Fill", 7, 44, 236, 66},
    {AfxItem::LText, IDC_STATIC, "1st Dir. Nbr:", 14, 59, 50, 8},
    {AfxItem::Edit, IDC_DN_FIRST, nullptr, 64, 57, 172, 13},
    {AfxItem::RadioButton, IDC_DN_INCREMENT, "Increment number", 14, 76, 100, 10, kShown | WS_GROUP},
    {AfxItem::RadioButton, IDC_DN_SAME, "Same Number for all", 14, 90, 100, 10},
    {AfxItem::PushButton, IDC_DN_FILL, "Fill", 186, 88, 50, 14},
    {AfxItem::DefPushButton, IDOK, "OK", 130, 118, 50, 14},
    {AfxItem::PushButton, IDCANCEL, "Cancel", 186, 118, 50, 14},
};
// Its caption is "Numbers", though the button that names it on the page reads "Directory Numbers".
const AFX_DLGTEMPLATE kNumbers = {IDD_NUMBERS_CONFIG, "Numbers", 250, 140, kNumberItems, std::size(kNumberItems)};

// This tree has no text, unlike the page tree's "Tree1". The two numeric fields take digits only.
const AFX_DLGITEM kAdvancedItems[] = {
    {AfxItem::LText, IDC_STATIC, "Registry Parameters", 7, 6, 130, 8},
    {AfxItem::Tree, IDC_ADV_TREE, nullptr, 7, 16, 150, 170, kTree},
    {AfxItem::LText, IDC_STATIC, "Timer Resolution", 164, 16, 90, 8},
    {AfxItem::Edit, IDC_ADV_TIMER, nullptr, 164, 26, 90, 13, kShown | ES_NUMBER},
    {AfxItem::LText, IDC_STATIC, "QStack Multiplier", 164, 44, 90, 8},
    {AfxItem::Edit, IDC_ADV_QSTACK, nullptr, 164, 54, 90, 13, kShown | ES_NUMBER},
    {AfxItem::LText, IDC_STATIC, "Network Side", 164, 72, 90, 8},
    {AfxItem::ComboBox, IDC_ADV_NETWORK_SIDE, nullptr, 164, 82, 90, 60, kDropList},
    {AfxItem::LText, IDC_STATIC, "IRQ Statistics", 164, 100, 90, 8},
    {AfxItem::ComboBox, IDC_ADV_IRQ, nullptr, 164, 110, 90, 60, kDropList},
    {AfxItem::LText, IDC_STATIC, "ISDN thru CSM", 164, 128, 90, 8},
    {AfxItem::ComboBox, IDC_ADV_CSM, nullptr, 164, 138, 90, 60, kDropList},
    {AfxItem::LText, IDC_STATIC, "Sampling type", 164, 156, 90, 8},
    {AfxItem::ComboBox, IDC_ADV_SAMPLING, nullptr, 164, 166, 90, 60, kDropList},
    {AfxItem::LText, IDC_STATIC, "Outgoing Analog", 164, 184, 90, 8},
    {AfxItem::ComboBox, IDC_ADV_OUTGOING_ANALOG, nullptr, 164, 194, 90, 60, kDropList},
    {AfxItem::DefPushButton, IDOK, "OK", 148, 216, 50, 14},
    {AfxItem::PushButton, IDCANCEL, "Cancel", 204, 216, 50, 14},
};
// The OK and Cancel row sits below the last list, which ends at y 208.
const AFX_DLGTEMPLATE kAdvanced = {IDD_ADVANCED_CONFIG, "Advanced...", 262, 238, kAdvancedItems,
                                   std::size(kAdvancedItems)};

// All six templates in one array; the count given to the resource table comes from std::size, so a
// template added here is counted with no other change.
const AFX_DLGTEMPLATE* const kDialogs[] = {&kPage, &kLayer1, &kLayer2, &kLayer3, &kNumbers, &kAdvanced};
// Only the dialog pair is filled; the other three pointer and count pairs stay nullptr and 0.
const AFX_RESOURCES kResources = {nullptr, 0, kDialogs, std::size(kDialogs), nullptr, 0, nullptr, 0};

}  // namespace

// The table and every template it points to have static storage, so the pointer passed here stays
// valid for as long as the program runs.
void RegisterLineConfigResources() { AfxRegisterResources(&kResources); }
