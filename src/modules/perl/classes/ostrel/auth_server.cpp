/*
 * The request class's access requirements and server paths that hold more
 * than a call into the server: the Require lines as Perl values, the
 * document root, and paths relative to the server root
 * (ostrel/auth_server.xsh).
 *
 * Everything runs in the interpreter with the interpreter lock held.
 */
#include "interp/tolvane.h"

SV *tolvane_requires(request_rec *r) {
    dTHX;
    const array_header *reqs = ostrel_requires(r);
    if (!reqs)
        return newSV(0);
    AV *list = newAV();
    int bit = r->method_number >= 0 && r->method_number < METHODS ? r->method_number : M_INVALID;
    const require_line *lines = (const require_line *)reqs->elts;
    for (int i = 0; i < reqs->nelts; ++i) {
        if (!(lines[i].method_mask & (1 << bit)))
            continue;
        HV *h = newHV();
        (void)hv_stores(h, "method_mask", newSViv(lines[i].method_mask));
        (void)hv_stores(h, "requirement",
                        newSVpv(lines[i].requirement ? lines[i].requirement : "", 0));
        av_push(list, newRV_noinc((SV *)h));
    }
    return newRV_noinc((SV *)list);
}

/* The server keeps its own copy of a new root (see
 * ostrel_set_document_root): pointing it into a Perl scalar, as a plain
 * assignment would, lets another thread read a string Perl is changing or
 * has freed. $Ostrel::Server::DocumentRoot shows the last root set. */
SV *tolvane_document_root(request_rec *r, SV *val) {
    dTHX;
    const char *old = ostrel_document_root(r);
    SV *result = tolvane_string_sv(aTHX_ old);
    if (val && r->server) {
        /* An empty root would map every URI onto the file system's root;
         * a relative one is below the server root, as for DocumentRoot. */
        STRLEN len = 0;
        const char *root = SvOK(val) ? SvPV(val, len) : "";
        if (len == 0) {
            SvREFCNT_dec(result);
            croak("Ostrel::document_root: the document root must not be empty");
        }
        if (root[0] != '/')
            root = ostrel_server_root_relative(r->pool, root);
        sv_setpv(get_sv("Ostrel::Server::DocumentRoot", GV_ADD), root);
        ostrel_set_document_root(r->server, root);
    }
    return result;
}

SV *tolvane_server_root_relative(SV *rsv, const char *name, CV *cv) {
    dTHX;
    request_rec *r = rsv && SvROK(rsv) ? sv2request_rec(rsv, "Ostrel", cv) : nullptr;
    pool *p = r ? r->pool : perl_get_startup_pool();
    if (!p)
        croak("Ostrel::server_root_relative: no startup pool available");
    const char *path = ostrel_server_root_relative(p, name ? name : "");
    return tolvane_string_sv(aTHX_ path);
}
