/*
 * mod_test: a module the end-to-end tests load to drive the server's request
 * services from a content handler, before any scripting module exists. Each
 * handler exercises one group of http.h (request body, sub-requests,
 * internal redirects, custom responses, byte ranges, Basic credentials, CGI
 * variables, response headers, server facts) and prints what it saw as
 * "key: value" lines, so a test can compare plain text.
 *
 * Loaded with `LoadModule test_module modules/mod_test.so`; the handlers are
 * chosen with SetHandler or AddHandler by their names ("test-echo", ...).
 * One directive, `TestAuthUser NAME PASSWORD` (per directory), makes the
 * module's check_user_id hook accept that pair for Basic authentication, so
 * `Require valid-user` can be tested without a password file.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ostrel/ostrel.h"

extern "C" module test_module;

namespace {

/* Per-directory record: the one user TestAuthUser admits, or NULL. */
struct test_dir_config {
    const char *user;
    const char *password;
};

void *create_test_dir_config(pool *p, char *)
{
    return ostrel_pcalloc(p, sizeof(test_dir_config));
}

void *merge_test_dir_config(pool *p, void *basev, void *addv)
{
    const test_dir_config *base = static_cast<const test_dir_config *>(basev);
    const test_dir_config *add = static_cast<const test_dir_config *>(addv);
    test_dir_config *conf = static_cast<test_dir_config *>(ostrel_palloc(p, sizeof(*conf)));
    *conf = add->user ? *add : *base;
    return conf;
}

const char *set_test_auth_user(cmd_parms *, void *confv, const char *user, const char *pw)
{
    test_dir_config *conf = static_cast<test_dir_config *>(confv);
    conf->user = user;
    conf->password = pw;
    return NULL;
}

/* Directive functions take their own argument lists; the table stores them
 * through the generic function type (void (*)() converts to anything). */
template <typename F> cmd_func as_cmd_func(F f)
{
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(f));
}

const command_rec test_cmds[] = {
    {"TestAuthUser", as_cmd_func(set_test_auth_user), NULL, OR_AUTHCFG, TAKE2,
     "a user name and the password the test module accepts for it"},
    {NULL, NULL, NULL, 0, RAW_ARGS, NULL}};

/* The query string, URL-unescaped, in the request pool ("" when none). */
char *query_of(request_rec *r)
{
    char *q = ostrel_pstrdup(r->pool, r->args ? r->args : "");
    if (ostrel_unescape_url(q) != OK)
        return ostrel_pstrdup(r->pool, "");
    return q;
}

/* The value of name in an "a=1&b=2" query, unescaped, or NULL. */
const char *query_param(request_rec *r, const char *name)
{
    const char *line = r->args ? r->args : "";
    size_t len = strlen(name);
    while (*line) {
        char *pair = ostrel_getword(r->pool, &line, '&');
        if (strncmp(pair, name, len) == 0 && pair[len] == '=') {
            char *val = pair + len + 1;
            for (char *c = val; *c; ++c)
                if (*c == '+')
                    *c = ' ';
            if (ostrel_unescape_url(val) != OK)
                return NULL;
            return val;
        }
    }
    return NULL;
}

const char *or_null(const char *s)
{
    return s ? s : "(null)";
}

/* Starts a text/plain response; returns 0 when the body must not be sent. */
int start_text(request_rec *r)
{
    r->content_type = "text/plain";
    ostrel_send_http_header(r);
    return !r->header_only;
}

/* test-echo: reads the whole request body (chunked bodies dechunked) and
 * sends it back after a "length: N" line. */
int echo_handler(request_rec *r)
{
    int rc = ostrel_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (rc != OK)
        return rc;
    std::string body;
    if (ostrel_should_client_block(r)) {
        char buf[8192];
        long n;
        while ((n = ostrel_get_client_block(r, buf, sizeof buf)) > 0)
            body.append(buf, static_cast<size_t>(n));
        if (n < 0) {
            unsigned long limit = ostrel_get_limit_req_body(r);
            if (limit != 0 && body.size() + sizeof buf > limit)
                return HTTP_REQUEST_ENTITY_TOO_LARGE;
            return HTTP_BAD_REQUEST;
        }
    }
    if (start_text(r)) {
        ostrel_rprintf(r, "length: %lu\n", static_cast<unsigned long>(body.size()));
        ostrel_rwrite(body.data(), static_cast<int>(body.size()), r);
    }
    return OK;
}

/* test-careless: reads the body the way careless code does, ignoring
 * every error, and answers 200 with what it saw ("read N last R"). */
int careless_handler(request_rec *r)
{
    ostrel_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    long total = 0, n = 0;
    if (ostrel_should_client_block(r)) {
        char buf[8192];
        while ((n = ostrel_get_client_block(r, buf, sizeof buf)) > 0)
            total += n;
    }
    if (start_text(r))
        ostrel_rprintf(r, "read %ld last %ld\n", total, n);
    return OK;
}

/* test-subreq: looks the query's URI up as a sub-request and prints what
 * the walks decided; "?run=/uri" also runs it, so its body follows. */
int subreq_handler(request_rec *r)
{
    const char *run_uri = query_param(r, "run");
    const char *uri = run_uri ? run_uri : query_of(r);
    if (*uri == '\0')
        return HTTP_BAD_REQUEST;
    request_rec *sub = ostrel_sub_req_lookup_uri(uri, r);
    if (sub == NULL)
        return HTTP_INTERNAL_SERVER_ERROR;
    if (start_text(r)) {
        ostrel_rprintf(r, "status: %d\n", sub->status);
        ostrel_rprintf(r, "filename: %s\n", or_null(sub->filename));
        ostrel_rprintf(r, "content_type: %s\n", or_null(sub->content_type));
        ostrel_rprintf(r, "handler: %s\n", or_null(sub->handler));
        ostrel_rprintf(r, "initial: %d\n", ostrel_is_initial_req(sub));
        if (run_uri && sub->status == HTTP_OK) {
            ostrel_rputs("--- body ---\n", r);
            int run = ostrel_run_sub_req(sub);
            ostrel_rprintf(r, "\n--- end ---\nrun: %d\n", run);
        }
    }
    ostrel_destroy_sub_req(sub);
    return OK;
}

/* test-redirect: an internal redirect to the query string. */
int redirect_handler(request_rec *r)
{
    const char *uri = query_of(r);
    if (*uri != '/')
        return HTTP_BAD_REQUEST;
    ostrel_internal_redirect(uri, r);
    return OK;
}

/* test-custom: "?status=N&text=T" sets the custom response for N (404 by
 * default) and answers N, so the server's ErrorDocument handling runs. */
int custom_handler(request_rec *r)
{
    const char *st = query_param(r, "status");
    const char *text = query_param(r, "text");
    int status = st ? atoi(st) : HTTP_NOT_FOUND;
    if (status < 400 || status > 599)
        return HTTP_BAD_REQUEST;
    if (text)
        ostrel_custom_response(r, status, text);
    return status;
}

/* test-range: sends r->filename with the server's conditional and byte
 * range services, the way a module serving its own files would. */
int range_handler(request_rec *r)
{
    if (r->method_number != M_GET)
        return DECLINED;
    if (r->finfo.st_mode == 0 || !S_ISREG(r->finfo.st_mode))
        return HTTP_NOT_FOUND;
    FILE *f = fopen(r->filename, "rb");
    if (f == NULL) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR, r, "test-range: cannot open %s",
                          r->filename);
        return HTTP_FORBIDDEN;
    }
    ostrel_update_mtime(r, r->finfo.st_mtime);
    ostrel_set_last_modified(r);
    ostrel_set_etag(r);
    int rc = ostrel_meets_conditions(r);
    if (rc != OK) {
        fclose(f);
        return rc;
    }
    ostrel_set_content_length(r, static_cast<long>(r->finfo.st_size));
    int ranged = ostrel_set_byterange(r);
    if (!ranged && r->status == HTTP_RANGE_NOT_SATISFIABLE) {
        fclose(f);
        return HTTP_RANGE_NOT_SATISFIABLE;
    }
    ostrel_send_http_header(r);
    if (!r->header_only) {
        if (!ranged) {
            ostrel_send_fd(f, r);
        } else {
            long offset, length;
            while (ostrel_each_byterange(r, &offset, &length)) {
                if (fseek(f, offset, SEEK_SET) != 0)
                    break;
                ostrel_send_fd_length(f, r, length);
            }
        }
    }
    fclose(f);
    return OK;
}

/* test-auth: Basic credentials checked in the handler itself: only
 * alice/secret gets in, everyone else a 401 with WWW-Authenticate. */
int auth_handler(request_rec *r)
{
    const char *pw = NULL;
    int rc = ostrel_get_basic_auth_pw(r, &pw);
    if (rc == DECLINED)
        return HTTP_INTERNAL_SERVER_ERROR; /* no AuthType Basic here */
    const char *user = r->connection->user;
    if (rc != OK || user == NULL || strcmp(user, "alice") != 0 || pw == NULL ||
        strcmp(pw, "secret") != 0) {
        ostrel_note_basic_auth_failure(r);
        return HTTP_UNAUTHORIZED;
    }
    if (start_text(r))
        ostrel_rprintf(r, "user: %s\nauth_type: %s\n", user, or_null(ostrel_auth_type(r)));
    return OK;
}

int print_entry(void *data, const char *key, const char *val)
{
    ostrel_rprintf(static_cast<request_rec *>(data), "%s=%s\n", key, or_null(val));
    return 1;
}

/* test-env: the CGI variables the server provides, one "KEY=value" a line. */
int env_handler(request_rec *r)
{
    ostrel_add_common_vars(r);
    ostrel_add_cgi_vars(r);
    if (start_text(r))
        ostrel_table_do(print_entry, r, r->subprocess_env, NULL);
    return OK;
}

/* test-header: one response header carrying CR LF (the server must drop it
 * and log it) beside a harmless one. */
int header_handler(request_rec *r)
{
    ostrel_table_set(r->headers_out, "X-Test-Bad", "evil\r\nX-Injected: yes");
    ostrel_table_set(r->headers_out, "X-Test-Bad-Lf", "evil\nX-Injected-Lf: yes");
    ostrel_table_set(r->headers_out, "X-Test-Good", "fine");
    if (start_text(r))
        ostrel_rputs("headers set\n", r);
    return OK;
}

/* test-info: the server and client facts a module asks for. */
int info_handler(request_rec *r)
{
    if (start_text(r)) {
        ostrel_rprintf(r, "server_name: %s\n", or_null(ostrel_get_server_name(r)));
        ostrel_rprintf(r, "server_port: %u\n", ostrel_get_server_port(r));
        ostrel_rprintf(r, "url: %s\n", or_null(ostrel_construct_url(r->pool, r->uri, r)));
        ostrel_rprintf(r, "initial: %d\n", ostrel_is_initial_req(r));
        ostrel_rprintf(r, "remote_host: %s\n",
                       or_null(ostrel_get_remote_host(r->connection, r->per_dir_config,
                                                      REMOTE_NOLOOKUP)));
        ostrel_rprintf(r, "uri: %s\n", or_null(r->uri));
        ostrel_rprintf(r, "args: %s\n", or_null(r->args));
        ostrel_rprintf(r, "method: %s\n", or_null(r->method));
        ostrel_rprintf(r, "protocol: %s\n", or_null(r->protocol));
        ostrel_rprintf(r, "hostname: %s\n", or_null(r->hostname));
        ostrel_rprintf(r, "prev_uri: %s\n", r->prev ? or_null(r->prev->uri) : "(none)");
        ostrel_rprintf(r, "redirect_url: %s\n",
                       or_null(ostrel_table_get(r->subprocess_env, "REDIRECT_URL")));
        ostrel_rprintf(r, "keepalives: %d\n", r->connection->keepalives);
        ostrel_rprintf(r, "pid: %ld\n", static_cast<long>(getpid()));
    }
    return OK;
}

/* test-slow: waits the query's milliseconds (at most a minute) before it
 * answers; the graceful stop and timeout tests keep requests in flight
 * with it. */
int slow_handler(request_rec *r)
{
    long ms = atol(query_of(r));
    if (ms < 0)
        ms = 0;
    if (ms > 60000)
        ms = 60000;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    if (start_text(r))
        ostrel_rprintf(r, "slept: %ld\npid: %ld\n", ms, static_cast<long>(getpid()));
    return OK;
}

/* Authentication for TestAuthUser: accepts the configured pair, refuses
 * any other user of a Basic realm that names one, declines elsewhere. */
int test_check_user_id(request_rec *r)
{
    const test_dir_config *conf =
        static_cast<const test_dir_config *>(ostrel_get_module_config(r->per_dir_config,
                                                                      &test_module));
    if (conf == NULL || conf->user == NULL)
        return DECLINED;
    const char *pw = NULL;
    int rc = ostrel_get_basic_auth_pw(r, &pw);
    if (rc != OK)
        return rc;
    const char *user = r->connection->user;
    if (user && strcmp(user, conf->user) == 0 && pw && strcmp(pw, conf->password) == 0)
        return OK;
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                      "test auth: user %s refused", or_null(user));
    ostrel_note_basic_auth_failure(r);
    return HTTP_UNAUTHORIZED;
}

const handler_rec test_handlers[] = {
    {"test-echo", echo_handler},     {"test-subreq", subreq_handler},
    {"test-careless", careless_handler},
    {"test-redirect", redirect_handler}, {"test-custom", custom_handler},
    {"test-range", range_handler},   {"test-auth", auth_handler},
    {"test-env", env_handler},       {"test-header", header_handler},
    {"test-info", info_handler},     {"test-slow", slow_handler},
    {NULL, NULL}};

} // namespace

extern "C" {
OSTREL_API module test_module = {
    STANDARD_MODULE_STUFF,
    NULL,                   /* init */
    create_test_dir_config, /* per-directory config */
    merge_test_dir_config,  /* merge per-directory */
    NULL,                   /* per-server config */
    NULL,                   /* merge per-server */
    test_cmds,              /* directives */
    test_handlers,          /* content handlers */
    NULL,                   /* URI translation */
    test_check_user_id,     /* authentication */
    NULL,                   /* authorization */
    NULL,                   /* access check */
    NULL,                   /* MIME type */
    NULL,                   /* fix-ups */
    NULL,                   /* logger */
    NULL,                   /* header parser */
    NULL,                   /* child init */
    NULL,                   /* child exit */
    NULL                    /* post read request */
};
}
