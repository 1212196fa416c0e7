/*
 * The access log.
 */
#include "internal.h"

extern "C" {
int ostrel_core_log_transaction(request_rec *r) { (void)r; return DECLINED; }
}
