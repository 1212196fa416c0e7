/*
 * Content handlers and the default handler.
 */
#include "internal.h"

extern "C" {
int ostrel_default_handler(request_rec *r) { (void)r; return HTTP_NOT_FOUND; }
const handler_rec ostrel_core_handlers[] = {{"*/*", ostrel_default_handler}, {NULL, NULL}};
}
