/*
 * Virtual host selection.
 */
#include "internal.h"

extern "C" {
void ostrel_update_vhost_given_ip(conn_rec *c) { (void)c; }
void ostrel_update_vhost_from_headers(request_rec *r) { (void)r; }
int ostrel_matches_request_vhost(request_rec *r, const char *host, unsigned port) { (void)r; (void)host; (void)port; return 0; }
}
