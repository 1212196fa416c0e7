/*
 * URI translation: every module's translate handler in list order until
 * one answers; the core answers last with the first Alias whose prefix
 * matches on a path-segment boundary, else DocumentRoot followed by the
 * URI. The URI was decoded and freed of "." and ".." segments before
 * this runs, so the file name stays below the root or alias target.
 */
#include <string.h>

#include "request_private.h"

using namespace ostrel_request;

namespace {

/* Length of the URI prefix an alias matches, or 0. Slashes in a row in
 * the URI count as one, as they name the same path. */
size_t alias_match(const char *uri, const char *fake) {
    const char *u = uri, *f = fake;
    while (*f) {
        if (*f == '/') {
            if (*u != '/')
                return 0;
            while (*f == '/')
                ++f;
            while (*u == '/')
                ++u;
        } else if (*f++ != *u++) {
            return 0;
        }
    }
    /* The prefix must end on a segment boundary. */
    if (f > fake && f[-1] != '/' && *u != '\0' && *u != '/')
        return 0;
    return static_cast<size_t>(u - uri);
}

} // namespace

extern "C" {

int ostrel_translate_name(request_rec *r) {
    for (module *m = ostrel_top_module(); m; m = m->next) {
        if (!m->translate_handler)
            continue;
        int rc = m->translate_handler(r);
        if (rc != DECLINED)
            return rc == HTTP_OK ? OK : rc;
    }
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                      "no module translated the URI %s", r->uri ? r->uri : "");
    return HTTP_INTERNAL_SERVER_ERROR;
}

int ostrel_core_translate(request_rec *r) {
    if (r->proxyreq)
        return HTTP_FORBIDDEN;
    if (!r->uri || r->uri[0] != '/') {
        /* "*" (OPTIONS for the server) names no file. */
        return OK;
    }
    core_server_config *conf = srv_conf(r->server);
    if (conf && conf->aliases) {
        const alias_entry *a = reinterpret_cast<const alias_entry *>(conf->aliases->elts);
        for (int i = 0; i < conf->aliases->nelts; ++i) {
            if (!a[i].fake || !a[i].real)
                continue;
            size_t n = alias_match(r->uri, a[i].fake);
            if (n == 0)
                continue;
            const char *rest = r->uri + n;
            size_t rl = strlen(a[i].real);
            bool real_slash = rl > 0 && a[i].real[rl - 1] == '/';
            while (real_slash && *rest == '/')
                ++rest;
            const char *sep = (!real_slash && *rest && *rest != '/') ? "/" : "";
            r->filename = ostrel_pstrcat(r->pool, a[i].real, sep, rest, NULL);
            set_file_root(r, a[i].real);
            return OK;
        }
    }
    const char *root = ostrel_document_root(r);
    size_t len = strlen(root);
    while (len > 0 && root[len - 1] == '/')
        --len;
    size_t ulen = strlen(r->uri);
    char *fn = static_cast<char *>(ostrel_palloc(r->pool, len + ulen + 1));
    memcpy(fn, root, len);
    memcpy(fn + len, r->uri, ulen + 1);
    r->filename = fn;
    set_file_root(r, root);
    return OK;
}

} // extern "C"
