/*
 * URI translation: modules first, then Alias, then DocumentRoot.
 */
#include "internal.h"

extern "C" {
int ostrel_translate_name(request_rec *r) { (void)r; return DECLINED; }
int ostrel_core_translate(request_rec *r) { (void)r; return DECLINED; }
}
