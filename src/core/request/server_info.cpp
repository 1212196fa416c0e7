/*
 * Server and client facts.
 */
#include "internal.h"

extern "C" {
const char *ostrel_get_server_name(request_rec *r) { return r->server->server_hostname; }
unsigned ostrel_get_server_port(const request_rec *r) { return r->server->port ? r->server->port : 80; }
const char *ostrel_get_remote_host(conn_rec *conn, void *dir_config, int type) { (void)dir_config; (void)type; return conn->remote_ip; }
const char *ostrel_get_remote_logname(request_rec *r) { (void)r; return NULL; }
char *ostrel_construct_url(pool *p, const char *uri, request_rec *r) { (void)r; return ostrel_pstrdup(p, uri); }
void ostrel_chdir_file(const char *file) { (void)file; }
int ostrel_allow_options(request_rec *r) { (void)r; return 0; }
int ostrel_allow_overrides(request_rec *r) { (void)r; return 0; }
const char *ostrel_document_root(request_rec *r) { (void)r; return ""; }
}
