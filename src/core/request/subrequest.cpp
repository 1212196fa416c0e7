/*
 * Sub-requests (a URI or file looked up through the same translation,
 * walks and checks as a request, run only on demand and sending no header
 * of their own), internal redirects (a new request linked to the old one
 * through prev/next, with the old environment under REDIRECT_ names), and
 * custom responses set for one request (and the requests it leads to).
 */
#include <string.h>
#include <strings.h>

#include "request_private.h"

namespace ostrel_request {

namespace {

/* The redirect depth after which the server gives up. */
const int max_redirects = 10;

/* Translation, walks and checks of a looked-up sub-request. */
int lookup_phases(request_rec *rnew, bool translate) {
    int rc;
    if (translate) {
        if ((rc = check_uri(rnew)) != OK)
            return rc;
        if ((rc = ostrel_translate_name(rnew)) != OK)
            return rc;
    }
    if ((rc = directory_walk(rnew)) != OK || (rc = file_walk(rnew)) != OK ||
        (rc = location_walk(rnew)) != OK)
        return rc;
    if ((rc = run_header_parser(rnew)) != OK)
        return rc;
    if ((rc = run_access_control(rnew)) != OK)
        return rc;
    if ((rc = run_type_checker(rnew)) != OK)
        return rc;
    return run_fixups(rnew);
}

/* Whether path (free of "." and ".." segments) is dir or below it. */
bool below(const char *path, const char *dir) {
    size_t dl = strlen(dir);
    while (dl > 1 && dir[dl - 1] == '/')
        --dl;
    return strncmp(path, dir, dl) == 0 && (path[dl] == '/' || path[dl] == '\0' || dl == 1);
}

/* The root a looked-up file must stay below, as the file of a request
 * for a URI would: the parent's root (its document root or alias
 * target), the server's document root, or one of the server's alias
 * targets. NULL when the file is below none of them. */
const char *file_lookup_root(const request_rec *r, const char *file) {
    const char *root = file_root(r);
    if (root && below(file, root))
        return root;
    const char *docroot = ostrel_document_root(const_cast<request_rec *>(r));
    if (docroot && below(file, docroot))
        return docroot;
    const core_server_config *conf = srv_conf(r->server);
    if (conf && conf->aliases) {
        const alias_entry *a = reinterpret_cast<const alias_entry *>(conf->aliases->elts);
        for (int i = 0; i < conf->aliases->nelts; ++i)
            if (a[i].real && below(file, a[i].real))
                return a[i].real;
    }
    return nullptr;
}

/* A sub-request of r: part of r's main request, with no header of its
 * own and a copy of r's environment. */
request_rec *new_sub_request(const request_rec *r) {
    request_rec *rnew = new_child_request(r);
    rnew->main = r->main ? r->main : const_cast<request_rec *>(r);
    rnew->assbackwards = 1;
    rnew->subprocess_env = ostrel_copy_table(rnew->pool, r->subprocess_env);
    return rnew;
}

/* Runs a sub-request's lookup phases (translating the URI when translate) and sets
 * the status its caller reads. */
void run_lookup(request_rec *rnew, bool translate) {
    int rc = lookup_phases(rnew, translate);
    rnew->status = (rc == OK || rc == DECLINED) ? HTTP_OK : rc;
    /* A missing file with no handler to make it up is known to fail. */
    if (rnew->status == HTTP_OK && rnew->filename && rnew->finfo.st_mode == 0 && !rnew->handler)
        rnew->status = HTTP_NOT_FOUND;
}

} // namespace

request_rec *new_child_request(const request_rec *r) {
    pool *p = ostrel_pool_create_sub(r->pool);
    request_rec *n = static_cast<request_rec *>(ostrel_pcalloc(p, sizeof(request_rec)));
    n->pool = p;
    n->connection = r->connection;
    n->server = r->server;
    n->hostname = r->hostname;
    n->request_time = r->request_time;
    n->the_request = r->the_request;
    n->protocol = r->protocol;
    n->proto_num = r->proto_num;
    n->headers_in = r->headers_in;
    n->headers_out = ostrel_make_table(p, 8);
    n->err_headers_out = ostrel_make_table(p, 4);
    n->notes = ostrel_make_table(p, 4);
    n->request_config = ostrel_create_request_config(p);
    n->per_dir_config = r->server->lookup_defaults;
    n->htaccess = r->htaccess;
    n->status = HTTP_OK;
    n->method = "GET";
    n->method_number = M_GET;
    n->read_body = REQUEST_NO_BODY;
    n->uri = const_cast<char *>("");
    n->unparsed_uri = const_cast<char *>("");
    return n;
}

request_rec *redirect_request(const char *uri, request_rec *r, int status) {
    int depth = 0;
    for (request_rec *q = r; q->prev; q = q->prev)
        ++depth;
    if (depth >= max_redirects) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "Request exceeded the limit of %d internal redirects due to probable "
                          "configuration error.",
                          max_redirects);
        if (r->status == HTTP_OK) {
            ostrel_die(HTTP_INTERNAL_SERVER_ERROR, r);
        } else {
            /* Already answering an error: answer it without the document. */
            ostrel_send_error_response(r, HTTP_INTERNAL_SERVER_ERROR);
        }
        return nullptr;
    }
    request_rec *n = new_child_request(r);
    n->method = r->method;
    n->method_number = r->method_number;
    n->assbackwards = r->assbackwards;
    n->header_only = r->header_only;
    n->main = r->main;
    n->err_headers_out = r->err_headers_out; /* a challenge survives the redirect */
    n->read_body = r->read_body;
    n->read_chunked = r->read_chunked;
    n->remaining = r->remaining;
    n->read_length = r->read_length;
    n->expecting_100 = r->expecting_100;
    n->no_local_copy = r->no_local_copy;
    n->proxyreq = r->proxyreq;

    /* The old environment under REDIRECT_ names. */
    n->subprocess_env = ostrel_make_table(n->pool, r->subprocess_env->a.nelts + 4);
    const table_entry *e = reinterpret_cast<const table_entry *>(r->subprocess_env->a.elts);
    for (int i = 0; i < r->subprocess_env->a.nelts; ++i)
        ostrel_table_addn(n->subprocess_env, ostrel_pstrcat(n->pool, "REDIRECT_", e[i].key, NULL),
                          e[i].val);
    if (r->args)
        ostrel_table_setn(n->subprocess_env, "REDIRECT_QUERY_STRING", r->args);
    ostrel_table_setn(n->subprocess_env, "REDIRECT_URL", r->uri);
    ostrel_table_setn(n->subprocess_env, "REDIRECT_STATUS",
                      ostrel_psprintf(n->pool, "%d", status != HTTP_OK ? status : r->status));

    n->unparsed_uri = ostrel_pstrdup(n->pool, uri);
    ostrel_parse_uri(n, uri);
    n->status = status;
    if (status != HTTP_OK)
        n->status_line = ostrel_get_status_line(status);
    n->prev = r;
    r->next = n;
    return n;
}

} // namespace ostrel_request

using namespace ostrel_request;

extern "C" {

request_rec *ostrel_sub_req_lookup_uri(const char *new_uri, const request_rec *r) {
    if (!new_uri || !r)
        return nullptr;
    request_rec *rnew = new_sub_request(r);
    const char *uri = new_uri;
    if (uri[0] != '/' && !ostrel_is_url(uri)) {
        const char *base = r->uri && r->uri[0] == '/' ? r->uri : "/";
        uri = ostrel_pstrcat(rnew->pool, ostrel_make_dirstr_parent(rnew->pool, base), uri, NULL);
    }
    rnew->unparsed_uri = ostrel_pstrdup(rnew->pool, uri);
    ostrel_parse_uri(rnew, uri);
    if (rnew->status != HTTP_OK)
        return rnew;
    run_lookup(rnew, true);
    return rnew;
}

request_rec *ostrel_sub_req_lookup_file(const char *new_file, const request_rec *r) {
    if (!new_file || !r)
        return nullptr;
    request_rec *rnew = new_sub_request(r);
    rnew->args = r->args;

    const char *fdir = r->filename ? ostrel_make_dirstr_parent(rnew->pool, r->filename) : "/";
    const char *udir =
        r->uri && r->uri[0] == '/' ? ostrel_make_dirstr_parent(rnew->pool, r->uri) : "/";
    if (new_file[0] == '/') {
        rnew->filename = ostrel_pstrdup(rnew->pool, new_file);
        /* A file below the parent's directory keeps a URI; others get none
         * that could be mistaken for the file. */
        size_t fl = strlen(fdir);
        if (strncmp(new_file, fdir, fl) == 0)
            rnew->uri = ostrel_pstrcat(rnew->pool, udir, new_file + fl, NULL);
        else
            rnew->uri = ostrel_pstrdup(rnew->pool, "INTERNALLY GENERATED file-relative req");
    } else {
        if (strchr(new_file, '/') && strstr(new_file, "..")) {
            /* Relative names stay below the directory. */
            char *check = ostrel_pstrcat(rnew->pool, "/", new_file, NULL);
            ostrel_getparents(check);
            new_file = check + 1;
        }
        rnew->filename = ostrel_pstrcat(rnew->pool, fdir, new_file, NULL);
        rnew->uri = ostrel_pstrcat(rnew->pool, udir, new_file, NULL);
    }
    rnew->unparsed_uri = rnew->uri;
    /* A file outside every tree the server serves is refused, as a URI
     * that led there would be; one inside is confined to its tree when
     * served (symbolic links included). */
    ostrel_getparents(rnew->filename);
    const char *root = file_lookup_root(r, rnew->filename);
    if (!root) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, rnew,
                          "sub-request for %s refused: outside the document tree", rnew->filename);
        rnew->status = HTTP_FORBIDDEN;
        return rnew;
    }
    set_file_root(rnew, root);
    run_lookup(rnew, false);
    return rnew;
}

int ostrel_run_sub_req(request_rec *r) {
    if (!r)
        return HTTP_INTERNAL_SERVER_ERROR;
    if (r->status != HTTP_OK)
        return r->status;
    long before = r->bytes_sent;
    int rc = invoke_handler(r);
    /* Its body is part of the main response. */
    if (r->main && r->bytes_sent > before)
        r->main->bytes_sent += r->bytes_sent - before;
    return rc;
}

void ostrel_destroy_sub_req(request_rec *r) {
    if (r && r->pool)
        ostrel_pool_destroy(r->pool);
}

void ostrel_internal_redirect(const char *new_uri, request_rec *r) {
    request_rec *n = redirect_request(new_uri, r, HTTP_OK);
    if (n)
        ostrel_process_request(n);
}

void ostrel_internal_redirect_handler(const char *new_uri, request_rec *r) {
    request_rec *n = redirect_request(new_uri, r, HTTP_OK);
    if (!n)
        return;
    if (r->handler)
        n->handler = r->handler;
    n->content_type = r->content_type;
    ostrel_process_request(n);
}

int ostrel_is_initial_req(request_rec *r) {
    return r->main == NULL && r->prev == NULL;
}

void ostrel_custom_response(request_rec *r, int status, const char *string) {
    int idx = ostrel_index_of_response(status);
    if (idx < 0 || idx >= RESPONSE_CODES)
        return;
    /* Kept in the request's own record, not in the per-directory record
     * later requests share; its redirects and sub-requests look it up
     * through their links (ostrel_response_code_string). */
    core_request_config *c = request_conf(r, true);
    if (!c)
        return;
    const char *text = nullptr;
    if (!string)
        text = nullptr;
    else if ((ostrel_is_url(string) || string[0] == '/') && string[0] != '"')
        text = ostrel_pstrdup(r->pool, string);
    else if (string[0] == '"')
        text = ostrel_pstrdup(r->pool, string);
    else
        text = ostrel_pstrcat(r->pool, "\"", string, NULL);
    c->responses[idx] = text;
    c->response_set[idx] = 1;
}

const char *ostrel_response_code_string(request_rec *r, int error_index) {
    if (error_index < 0 || error_index >= RESPONSE_CODES)
        return nullptr;
    for (const request_rec *q = r; q; q = override_parent(q)) {
        const core_request_config *c = request_conf(q, false);
        if (c && c->response_set[error_index])
            return c->responses[error_index];
    }
    core_dir_config *conf = dir_conf(r);
    if (!conf || !conf->response_code_strings)
        return nullptr;
    return conf->response_code_strings[error_index];
}

} // extern "C"
