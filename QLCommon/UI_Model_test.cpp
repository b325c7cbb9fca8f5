// The view model a property page builds on: menus and the model that has none.
#include <gtest/gtest.h>

#include "QLCommon/UI_Model.h"

namespace {

TEST(UIModel, MenuLessModelIgnoresMenuCallsAndOwnsItsMenu)
{
    struct Menu : CUI_Menu {
        int* tracked;
        int* deleted;
        ~Menu() override { (*deleted)++; }
        void TrackPopup(int, int, void*) override { (*tracked)++; }
        void OnMenuCommand(unsigned, uintptr_t) override { (*tracked) += 10; }
    };
    CUI_Model bare;
    // A model with no menu set accepts both menu calls with no effect and still reports its
    // default view text.
    bare.ShowMenu(0, 0, nullptr);
    bare.OnMenuCommand(1, 0);
    EXPECT_EQ(bare.GetViewText(), "Test");
    int tracked = 0, deleted = 0;
    {
        CUI_Model model;
        auto* m = new Menu;
        m->tracked = &tracked;
        m->deleted = &deleted;
        model.SetMenu(m);
        model.ShowMenu(1, 2, nullptr);
        model.OnMenuCommand(5, 0);
    }
    // One TrackPopup adds 1 and one menu command adds 10, giving 11. The model deleting the menu
    // it was handed when it leaves scope makes deleted equal 1.
    EXPECT_EQ(tracked, 11);
    EXPECT_EQ(deleted, 1);
}

}  // namespace
