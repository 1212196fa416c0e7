/*
 * The core module's init hook.
 */
#include "internal.h"

extern "C" {
void ostrel_core_init(server_rec *s, pool *p) { (void)s; (void)p; }
}
