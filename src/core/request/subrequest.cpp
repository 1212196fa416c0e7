/*
 * Sub-requests, internal redirects and custom responses.
 */
#include "internal.h"

extern "C" {
request_rec *ostrel_sub_req_lookup_uri(const char *new_uri, const request_rec *r) { (void)new_uri; (void)r; return NULL; }
request_rec *ostrel_sub_req_lookup_file(const char *new_file, const request_rec *r) { (void)new_file; (void)r; return NULL; }
int ostrel_run_sub_req(request_rec *r) { (void)r; return HTTP_INTERNAL_SERVER_ERROR; }
void ostrel_destroy_sub_req(request_rec *r) { (void)r; }
void ostrel_internal_redirect(const char *new_uri, request_rec *r) { (void)new_uri; (void)r; }
void ostrel_internal_redirect_handler(const char *new_uri, request_rec *r) { (void)new_uri; (void)r; }
int ostrel_is_initial_req(request_rec *r) { return r->main == NULL && r->prev == NULL; }
void ostrel_custom_response(request_rec *r, int status, const char *string) { (void)r; (void)status; (void)string; }
const char *ostrel_response_code_string(request_rec *r, int error_index) { (void)r; (void)error_index; return NULL; }
}
