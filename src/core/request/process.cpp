/*
 * The request cycle: reading a request from a connection, running it
 * through every phase, error responses and the logging phase.
 */
#include "internal.h"

extern "C" {

int ostrel_process_connection_request(conn_rec *c) {
    request_rec *r = ostrel_read_request(c);
    if (!r) return 0;
    ostrel_process_request(r);
    ostrel_finalize_request_protocol(r);
    ostrel_pool_destroy(r->pool);
    return 0;
}

void ostrel_process_request(request_rec *r) { (void)r; }

void ostrel_die(int type, request_rec *r) { (void)type; (void)r; }

void ostrel_send_error_response(request_rec *r, int recursive_error) {
    (void)r; (void)recursive_error;
}

}
