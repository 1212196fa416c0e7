/*
 * Authentication and authorization helpers.
 */
#include "internal.h"

extern "C" {
const char *ostrel_auth_type(request_rec *r) { (void)r; return NULL; }
const char *ostrel_auth_name(request_rec *r) { (void)r; return NULL; }
const array_header *ostrel_requires(request_rec *r) { (void)r; return NULL; }
int ostrel_satisfies(request_rec *r) { (void)r; return SATISFY_ALL; }
int ostrel_some_auth_required(request_rec *r) { (void)r; return 0; }
int ostrel_get_basic_auth_pw(request_rec *r, const char **pw) { (void)r; *pw = NULL; return DECLINED; }
void ostrel_note_auth_failure(request_rec *r) { (void)r; }
void ostrel_note_basic_auth_failure(request_rec *r) { (void)r; }
int ostrel_core_check_auth(request_rec *r) { (void)r; return DECLINED; }
}
