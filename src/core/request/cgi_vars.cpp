/*
 * CGI variables.
 */
#include "internal.h"

extern "C" {
void ostrel_add_common_vars(request_rec *r) { (void)r; }
void ostrel_add_cgi_vars(request_rec *r) { (void)r; }
char **ostrel_create_environment(pool *p, table *t) { (void)t; return (char **)ostrel_pcalloc(p, sizeof(char *)); }
}
