/*
 * MIME typing.
 */
#include "internal.h"

extern "C" {
int ostrel_core_find_type(request_rec *r) { (void)r; return DECLINED; }
const char *ostrel_default_type(request_rec *r) { (void)r; return "text/plain"; }
}
