/* Compiles every public header as C. */
#include "orvane/export.h"
#include "orvane/orvane_stack.h"
#include "orvane/orvane_utils.h"
#include "orvane/perm_utils.h"
#include "orvane/permmap_image.h"

int ov_c_headers_check(void);
/* Returns 0 when the element popped is the very one pushed, so the stack macros are expanded in C
   as well. */
int ov_c_headers_check(void)
{
    orvane_stack_head_t stack = {0};
    jsonstack_t elem = {0};
    jsonstack_t *out = NULL;
    PUSH_ELEM(&stack, &elem);
    POP_ELEM(&stack, &out);
    return out == &elem ? 0 : 1;
}
