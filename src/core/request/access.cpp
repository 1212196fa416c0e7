/*
 * Host-based access control: Order, Allow from and Deny from.
 */
#include "internal.h"

extern "C" {
int ostrel_core_check_access(request_rec *r) { (void)r; return DECLINED; }
}
