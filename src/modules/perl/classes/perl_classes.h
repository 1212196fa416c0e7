/*
 * The Perl classes of the server's world: Ostrel::Log, Ostrel::Server,
 * Ostrel::Connection, Ostrel::File, Ostrel::URI and Ostrel::Util, and the
 * request methods that log, read the request's file, unescape URLs and
 * answer conditional and partial requests. These are the plain functions
 * behind Log.xs, Server.xs, Connection.xs, File.xs, URI.xs, Util.xs and
 * ostrel/log_files.xsh; the XS files only check argument counts and convert.
 *
 * Objects of these classes point at records the server owns, which end
 * with a request (log objects of a request, connection objects, URI
 * objects) or with the configuration (server objects). Each object made
 * here carries a mark of the life it was made in, and every method checks
 * it first: an object kept past its life raises a Perl exception instead
 * of reaching freed memory (objects.cpp).
 */
#ifndef TOLVANE_PERL_CLASSES_H
#define TOLVANE_PERL_CLASSES_H

#include "interp/tolvane.h"

/* ---- object lives (objects.cpp) ---- */

/* Sets sv to a new reference to a scalar holding addr, blessed into
 * pclass and marked as living as long as request r. */
void tolvane_bless_request_bound(SV *sv, const char *pclass, void *addr, request_rec *r);
/* The address held by the object obj (a reference to a scalar), after
 * checking the request its mark names is still alive; what names the
 * class in the message. An object without a mark (made by Perl code) is
 * accepted while the request it would belong to, as check_unmarked tells,
 * is alive. */
void *tolvane_request_bound_address(SV *obj, const char *what, int (*check_unmarked)(void *addr));
/* The configuration generation: it changes whenever the configuration
 * pool is cleared (restart, stop, the first pass's end). */
unsigned long tolvane_config_generation(void);
/* Sets sv to a new Ostrel::Server object for s. */
void tolvane_bless_server(SV *sv, server_rec *s);
/* The server record of an Ostrel::Server object; croaks with "server is
 * not of type Ostrel::Server" for anything else, and when the record is
 * not one of the configuration's servers any more. */
server_rec *tolvane_server_of(SV *sv);
/* The same check without the class test, for objects of other classes
 * that hold a server record (Ostrel::Log::Server). */
server_rec *tolvane_server_record(SV *sv);
/* Whether s is one of the servers of the configuration in effect. */
int tolvane_server_is_current(const server_rec *s);
/* The main server of the configuration in effect (null before any). */
server_rec *tolvane_main_server(void);
/* Gives the subs that one boot function registered (those whose file is
 * file, the generated source's path) the source tag of their class
 * family ("Ostrel", "Log", ...), which Perl reports as their file. */
void tolvane_tag_xsubs(const char *file, const char *tag);

/* ---- Ostrel::Log (log.cpp) ---- */

SV *tolvane_log_object(SV *sv, CV *cv);
/* Writes the message parts (nparts values at parts) at level through the
 * log object obj. */
void tolvane_log_write(int level, SV *obj, SV **parts, int nparts);
IV tolvane_server_loglevel(SV *server, SV *level);

/* ---- request logging, file reading, unescaping (ostrel/log_files.cpp) ---- */

void tolvane_log_reason(request_rec *r, SV *reason, SV *filename);
/* log_error (0), warn (1), Ostrel::Server::log_error (2) and
 * Ostrel::Server::warn (3); false when nothing was logged on purpose
 * (a server object during the first configuration pass). */
int tolvane_log_error(int ix, SV **args, int nargs, CV *cv);
SV *tolvane_slurp_filename(request_rec *r);
SV *tolvane_unescape_url(SV *sv);
SV *tolvane_unescape_url_info(SV *url);

/* ---- Ostrel::Server (server.cpp) ---- */

void tolvane_server_register_cleanup(SV *self, SV *code);
SV *tolvane_server_next(server_rec *s);

/* ---- Ostrel::Connection (connection.cpp) ---- */

conn_rec *tolvane_conn_of(SV *sv);
SV *tolvane_conn_local_addr(conn_rec *c);
SV *tolvane_conn_remote_addr(conn_rec *c, SV *addr);
/* remote_ip (0), remote_host (1), user (2), auth_type (3). */
SV *tolvane_conn_string(conn_rec *c, int which, SV *val);
/* undef for a plain connection, else a hash reference of its TLS facts. */
SV *tolvane_conn_secure(conn_rec *c);

/* ---- Ostrel::File and the conditional-response methods (file.cpp) ---- */

SV *tolvane_file_new(SV *pclass, SV *filename);
int tolvane_file_open(SV *self, SV *filename);
int tolvane_file_close(SV *self);

/* ---- Ostrel::URI (uri.cpp) ---- */

SV *tolvane_parsed_uri(request_rec *r);
SV *tolvane_uri_parse(request_rec *r, SV *uri);
void tolvane_uri_destroy(SV *uri);
SV *tolvane_uri_unparse(SV *uri, unsigned flags);
SV *tolvane_uri_rpath(SV *uri);
/* The string components, in the order of enum tolvane_uri_part. */
enum tolvane_uri_part {
    URI_SCHEME,
    URI_HOSTINFO,
    URI_USER,
    URI_PASSWORD,
    URI_HOSTNAME,
    URI_PATH,
    URI_QUERY,
    URI_FRAGMENT,
    URI_PATH_INFO,
    URI_PORT
};
SV *tolvane_uri_part(SV *uri, int which, SV *val, CV *cv);

/* ---- Ostrel::Util (util.cpp) ---- */

SV *tolvane_size_string(SV *size);
SV *tolvane_escape_uri(SV *segment);
SV *tolvane_escape_html(SV *s);
SV *tolvane_ht_time(SV *t, SV *fmt, SV *gmt);
SV *tolvane_parsedate(SV *date);
int tolvane_validate_password(SV *passwd, SV *hash);

#endif
