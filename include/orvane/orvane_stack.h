/*
 * Intrusive doubly linked lists and the stack built on them.
 *
 * An element embeds a oneway_list_elem_t as its first member, so a pointer to
 * the element and a pointer to its link are the same address. The element at
 * the head has a null ptr2prev; every other element's ptr2prev points at the
 * link of the element before it. The helpers are inline so that C and C++
 * users share one definition; the upper-case names are the interface.
 */
#ifndef ORVANE_STACK_H
#define ORVANE_STACK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

typedef enum e_OvListErr {
    OVLIST_ERR_OK = 0,
    OVLIST_ERR_LIST_EMPTY = 1,
    OVLIST_ERR_NULL_HEAD = 2,
    OVLIST_ERR_UNITIALIZED_ELEM = 3, /* the element is already linked */
    OVLIST_ERR_NULLELEM = 4,
    OVLIST_ERR_UNDEFINED = 5,
} e_OvListErr_t;

typedef struct oneway_list_elem_s {
    struct oneway_list_elem_s *next_elem;
    struct oneway_list_elem_s *ptr2prev;
} oneway_list_elem_t;

typedef struct oneway_list_head_s {
    oneway_list_elem_t *first_elem;
} oneway_list_head_t;

typedef struct orvane_stack_head_s {
    uint32_t totalelems;
    oneway_list_head_t sthead;
} orvane_stack_head_t;

static inline e_OvListErr_t ov_list_add_head(oneway_list_head_t *head, oneway_list_elem_t *elem)
{
    if (head == NULL)
        return OVLIST_ERR_NULL_HEAD;
    if (elem == NULL)
        return OVLIST_ERR_NULLELEM;
    if (elem->next_elem != NULL || elem->ptr2prev != NULL || head->first_elem == elem)
        return OVLIST_ERR_UNITIALIZED_ELEM;
    elem->next_elem = head->first_elem;
    if (head->first_elem != NULL)
        head->first_elem->ptr2prev = elem;
    head->first_elem = elem;
    return OVLIST_ERR_OK;
}

/* Links elem in front of next. The head element cannot be given as next:
 * without the list head its predecessor slot cannot be updated, so that case
 * answers OVLIST_ERR_UNDEFINED and changes nothing. */
static inline e_OvListErr_t ov_list_add_before(oneway_list_elem_t *elem, oneway_list_elem_t *next)
{
    if (elem == NULL || next == NULL)
        return OVLIST_ERR_NULLELEM;
    if (elem->next_elem != NULL || elem->ptr2prev != NULL)
        return OVLIST_ERR_UNITIALIZED_ELEM;
    if (next->ptr2prev == NULL)
        return OVLIST_ERR_UNDEFINED;
    elem->ptr2prev = next->ptr2prev;
    elem->next_elem = next;
    next->ptr2prev->next_elem = elem;
    next->ptr2prev = elem;
    return OVLIST_ERR_OK;
}

static inline e_OvListErr_t ov_list_remove(oneway_list_head_t *head, oneway_list_elem_t *elem)
{
    if (head == NULL)
        return OVLIST_ERR_NULL_HEAD;
    if (elem == NULL)
        return OVLIST_ERR_NULLELEM;
    if (head->first_elem == NULL)
        return OVLIST_ERR_LIST_EMPTY;
    if (elem->ptr2prev == NULL) {
        if (head->first_elem != elem)
            return OVLIST_ERR_UNDEFINED; /* not on this list */
        head->first_elem = elem->next_elem;
    } else {
        elem->ptr2prev->next_elem = elem->next_elem;
    }
    if (elem->next_elem != NULL)
        elem->next_elem->ptr2prev = elem->ptr2prev;
    elem->next_elem = NULL;
    elem->ptr2prev = NULL;
    return OVLIST_ERR_OK;
}

static inline int ov_list_is_empty(const oneway_list_head_t *head)
{
    return head == NULL || head->first_elem == NULL;
}

static inline e_OvListErr_t ov_stack_push(orvane_stack_head_t *stack, oneway_list_elem_t *elem)
{
    if (stack == NULL)
        return OVLIST_ERR_NULL_HEAD;
    e_OvListErr_t err = ov_list_add_head(&stack->sthead, elem);
    if (err == OVLIST_ERR_OK)
        stack->totalelems++;
    return err;
}

/* Takes the top element into the pointer variable at `slot` (of any
 * element pointer type), which must hold null on entry. An empty stack leaves
 * it null and answers OVLIST_ERR_LIST_EMPTY. The slot is read and written
 * with memcpy: the element pointer types differ, so going through a cast
 * pointer-to-pointer would break the aliasing rules. */
static inline e_OvListErr_t ov_stack_pop(orvane_stack_head_t *stack, void *slot)
{
    if (stack == NULL)
        return OVLIST_ERR_NULL_HEAD;
    void *current = NULL;
    if (slot == NULL)
        return OVLIST_ERR_UNDEFINED;
    memcpy(&current, slot, sizeof current);
    if (current != NULL)
        return OVLIST_ERR_UNDEFINED;
    oneway_list_elem_t *top = stack->sthead.first_elem;
    if (top == NULL)
        return stack->totalelems == 0 ? OVLIST_ERR_LIST_EMPTY : OVLIST_ERR_UNDEFINED;
    e_OvListErr_t err = ov_list_remove(&stack->sthead, top);
    if (err != OVLIST_ERR_OK)
        return err;
    stack->totalelems--;
    current = top;
    memcpy(slot, &current, sizeof current);
    return OVLIST_ERR_OK;
}

#define ADD2_ONEWAY_LIST_HEAD(head, elem) ov_list_add_head((head), (oneway_list_elem_t *)(elem))
#define ADD2_ONEWAY_LIST_BEFORE(elem, next) \
    ov_list_add_before((oneway_list_elem_t *)(elem), (oneway_list_elem_t *)(next))
#define DELFROM_ONEWAY_LIST(head, elem) ov_list_remove((head), (oneway_list_elem_t *)(elem))
#define IS_ONEWAY_LIST_EMPTY(head) ov_list_is_empty(head)
#define PUSH_ELEM(stack, elem) ov_stack_push((stack), (oneway_list_elem_t *)(elem))
#define POP_ELEM(stack, slot) ov_stack_pop((stack), (slot))

ORVANE_EXTERN_C_END

#endif /* ORVANE_STACK_H */
