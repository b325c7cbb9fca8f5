// Linked lists: operations as a table, the only item, and items freed with the list.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "QLCommon/Ll.h"

namespace {

// Collects the list's items in order by walking a fresh iterator from ll_First until ll_Next
// answers null; each item is read as an int, so only lists of ints may be passed.
std::vector<int> Contents(ll_tList* list)
{
    std::vector<int> out;
    ll_tIterator it;
    ll_CreateIterator(&it, list);
    for (void* p = ll_First(&it); p != nullptr; p = ll_Next(&it))
        out.push_back(*static_cast<int*>(p));
    return out;
}

TEST(LinkedList, OperationsAsATable)
{
    ll_tList list;
    // With LL_COPY_ITEMS the list keeps its own copy of each appended value, whose size ll_Append
    // is given, so later checks read the list's storage.
    ll_CreateList(&list, LL_COPY_ITEMS, ll_alloc, ll_Free);
    int v[] = {10, 20, 30, 40};
    for (int& x : v)
        ll_Append(&list, &x, sizeof x);
    ll_tIterator it;
    ll_CreateIterator(&it, &list);
    struct Step {
        const char* what;
        std::function<void*()> op;
        int expectCurrent;  // -1: none
        std::vector<int> expectList;
    };
    int five = 5, twentyFive = 25;
    // The steps run in order on one iterator, each starting from the state the previous step left.
    // After "insert head" the current item is still 20, though 5 now leads the list. Removing the
    // last item (40) leaves 30 current, and removing the head (5) leaves 10 current.
    std::vector<Step> steps = {
        {"first", [&] { return ll_First(&it); }, 10, {10, 20, 30, 40}},
        {"next", [&] { return ll_Next(&it); }, 20, {10, 20, 30, 40}},
        {"insert after", [&] { ll_Insert(&it, LL_AFTER, &twentyFive, 4); return ll_Current(&it); }, 20,
         {10, 20, 25, 30, 40}},
        {"insert head", [&] { ll_InsertHead(&list, &five, 4); return ll_Current(&it); }, 20, {5, 10, 20, 25, 30, 40}},
        {"last", [&] { return ll_Last(&it); }, 40, {5, 10, 20, 25, 30, 40}},
        {"next past the end stays", [&] { ll_Next(&it); return ll_Current(&it); }, 40, {5, 10, 20, 25, 30, 40}},
        {"remove the last moves back", [&] { return ll_RemoveCurrent(&it); }, 30, {5, 10, 20, 25, 30}},
        {"first then remove moves on", [&] { ll_First(&it); return ll_RemoveCurrent(&it); }, 10, {10, 20, 25, 30}},
        {"prev at the head stays", [&] { ll_Prev(&it); return ll_Current(&it); }, 10, {10, 20, 25, 30}},
    };
    // A step expecting an item must get one (ASSERT ends the test otherwise); then the item's
    // value and the whole list are compared, with s.what labelling any failure.
    for (auto& s : steps) {
        void* p = s.op();
        if (s.expectCurrent < 0) {
            EXPECT_EQ(p, nullptr) << s.what;
        } else {
            ASSERT_NE(p, nullptr) << s.what;
        }
        if (p != nullptr) {
            EXPECT_EQ(*static_cast<int*>(p), s.expectCurrent) << s.what;
        }
        EXPECT_EQ(Contents(&list), s.expectList) << s.what;
    }
    // After two removals the six items are down to four: 10, 20, 25, 30.
    EXPECT_EQ(ll_Count(&list), 4u);

    // The head into a buffer too small answers the item's size and changes nothing.
    uint16_t small;
    // sizeof small is 2, below the item's 4 bytes.
    EXPECT_EQ(ll_RemoveHead(&list, &small, sizeof small), 4);
    EXPECT_EQ(ll_Count(&list), 4u);
    int got = 0;
    // A buffer large enough receives the head's value, and the call answers 0.
    EXPECT_EQ(ll_RemoveHead(&list, &got, sizeof got), 0);
    EXPECT_EQ(got, 10);

    // ll_TakeFirst hands the item itself to the caller, who then frees it with ll_Free.
    void* taken = ll_TakeFirst(&list);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*static_cast<int*>(taken), 20);
    ll_Free(taken);

    ll_tList copy;
    // The copy keeps the source's flags and its remaining items, 25 and 30.
    std::memset(&copy, 0, sizeof copy);
    ll_CopyList(&copy, &list);
    EXPECT_TRUE(ll_IsCreated(&copy));
    EXPECT_EQ(copy.flags, LL_COPY_ITEMS);
    EXPECT_EQ(Contents(&copy), (std::vector<int>{25, 30}));
    ll_DestroyList(&copy);

    ll_RemoveAll(&list);
    // Removing from an empty list answers -1.
    EXPECT_EQ(ll_RemoveHead(&list, &got, sizeof got), -1);
    ll_CreateIterator(&it, &list);
    EXPECT_EQ(ll_Current(&it), nullptr);
    ll_DestroyList(&list);
}

TEST(LinkedList, RemovingTheOnlyItemEmptiesIt)
{
    ll_tList list;
    ll_CreateList(&list, LL_COPY_ITEMS, nullptr, nullptr);
    int x = 1;
    ll_Append(&list, &x, sizeof x);
    ll_tIterator it;
    ll_CreateIterator(&it, &list);
    // Removing the only item leaves nothing current, so null is returned and both ends of the list
    // are reset.
    EXPECT_EQ(ll_RemoveCurrent(&it), nullptr);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(ll_Current(&it), nullptr);
    ll_DestroyList(&list);
}

TEST(LinkedList, ItemsNotCopiedAreReferencedAndFreedWithTheList)
{
    ll_tList list;
    // Flags of 1 rather than LL_COPY_ITEMS: the list references the caller's item, which then
    // counts one reference.
    ll_CreateList(&list, 1, nullptr, nullptr);
    void* item = ll_alloc(8);
    ll_Append(&list, item, 8);
    EXPECT_EQ(ll_ItemRefCount(item), 1);
    ll_Free(item);  // still in the list: only traced
    EXPECT_EQ(ll_Count(&list), 1u);
    ll_DestroyList(&list);  // frees it (the leak checker would say otherwise)
}

}  // namespace
