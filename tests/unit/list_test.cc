/*
 * Exercises the intrusive one-way list and the stack, whose elements carry their own links, so
 * adding and removing changes the caller's objects in place. Each test runs one container through
 * a single sequence, and every step relies on the state left by the one before. Refused calls sit
 * between the valid ones to show that they leave the order alone.
 */
#include <gtest/gtest.h>

#include "orvane/perm_utils.h"

namespace {

// link must stay the first member: values() casts a link's address straight back to an Item.
struct Item {
    oneway_list_elem_t link;
    int value;
};

std::vector<int> values(const oneway_list_head_t& head)
{
    std::vector<int> out;
    for (auto* e = head.first_elem; e != nullptr; e = e->next_elem)
        out.push_back(reinterpret_cast<Item*>(e)->value);
    return out;
}

}  // namespace

TEST(OnewayList, InsertRemoveAnywhere)
{
    oneway_list_head_t head{};
    EXPECT_TRUE(IS_ONEWAY_LIST_EMPTY(&head));
    EXPECT_TRUE(IS_ONEWAY_LIST_EMPTY(nullptr));
    Item a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4};
    ASSERT_EQ(ADD2_ONEWAY_LIST_HEAD(&head, &a), OVLIST_ERR_OK);
    ASSERT_EQ(ADD2_ONEWAY_LIST_HEAD(&head, &b), OVLIST_ERR_OK);
    ASSERT_EQ(ADD2_ONEWAY_LIST_HEAD(&head, &c), OVLIST_ERR_OK);
    EXPECT_EQ(values(head), (std::vector<int>{3, 2, 1}));

    // b sits between two neighbours and c is first; either way an element already on the list is
    // refused.
    EXPECT_EQ(ADD2_ONEWAY_LIST_HEAD(&head, &b), OVLIST_ERR_UNITIALIZED_ELEM);
    EXPECT_EQ(ADD2_ONEWAY_LIST_HEAD(&head, &c), OVLIST_ERR_UNITIALIZED_ELEM);
    EXPECT_EQ(ADD2_ONEWAY_LIST_HEAD(nullptr, &d), OVLIST_ERR_NULL_HEAD);
    EXPECT_EQ(ADD2_ONEWAY_LIST_HEAD(&head, nullptr), OVLIST_ERR_NULLELEM);

    // The new element comes first, the one already listed second.
    ASSERT_EQ(ADD2_ONEWAY_LIST_BEFORE(&d, &a), OVLIST_ERR_OK);
    EXPECT_EQ(values(head), (std::vector<int>{3, 2, 4, 1}));
    Item e{{}, 5};
    EXPECT_EQ(ADD2_ONEWAY_LIST_BEFORE(&e, &c), OVLIST_ERR_UNDEFINED);  // the head cannot be given

    ASSERT_EQ(DELFROM_ONEWAY_LIST(&head, &d), OVLIST_ERR_OK);  // middle
    ASSERT_EQ(DELFROM_ONEWAY_LIST(&head, &c), OVLIST_ERR_OK);  // head
    ASSERT_EQ(DELFROM_ONEWAY_LIST(&head, &a), OVLIST_ERR_OK);  // tail
    EXPECT_EQ(values(head), (std::vector<int>{2}));
    // Removal clears both links, which marks the element as free to be added again.
    EXPECT_EQ(d.link.next_elem, nullptr);
    EXPECT_EQ(d.link.ptr2prev, nullptr);
    EXPECT_EQ(DELFROM_ONEWAY_LIST(&head, &c), OVLIST_ERR_UNDEFINED);  // no longer on the list
    ASSERT_EQ(DELFROM_ONEWAY_LIST(&head, &b), OVLIST_ERR_OK);
    EXPECT_EQ(DELFROM_ONEWAY_LIST(&head, &b), OVLIST_ERR_LIST_EMPTY);
}

TEST(OrvaneStack, LastInFirstOut)
{
    orvane_stack_head_t stack{};
    jsonstack_t one{}, two{};
    one.state = 1;
    two.state = 2;
    ASSERT_EQ(PUSH_ELEM(&stack, &one), OVLIST_ERR_OK);
    ASSERT_EQ(PUSH_ELEM(&stack, &two), OVLIST_ERR_OK);
    EXPECT_EQ(stack.totalelems, 2u);

    jsonstack_t* out = nullptr;
    ASSERT_EQ(POP_ELEM(&stack, &out), OVLIST_ERR_OK);
    EXPECT_EQ(out, &two);
    // A refused pop takes nothing off, so the next one still returns one.
    jsonstack_t* not_empty = &two;
    EXPECT_EQ(POP_ELEM(&stack, &not_empty), OVLIST_ERR_UNDEFINED);  // the slot must be null
    out = nullptr;
    ASSERT_EQ(POP_ELEM(&stack, &out), OVLIST_ERR_OK);
    EXPECT_EQ(out, &one);
    out = nullptr;
    EXPECT_EQ(POP_ELEM(&stack, &out), OVLIST_ERR_LIST_EMPTY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(stack.totalelems, 0u);
}
