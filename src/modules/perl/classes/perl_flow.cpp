/*
 * The request class's sub-requests, custom responses, access requirements
 * and server paths: the parts of ostrel/subrequests.xsh and
 * ostrel/auth_server.xsh that hold more than a call into the server. Also how the body methods report a
 * body the server refused, so a handler cannot take a cut upload for a
 * whole one.
 *
 * Everything runs in the interpreter with the interpreter lock held.
 */
#include "interp/tolvane.h"

SV *tolvane_subrequest_object(request_rec *rr) {
    dTHX;
    if (!rr)
        return newSV(0);
    /* A request object (with the serial number of the record's life, so a
     * use after the parent request ended croaks), blessed into the
     * sub-request class. */
    SV *obj = newSVsv(tolvane_request_rec2sv(rr));
    sv_bless(obj, gv_stashpv("Ostrel::SubRequest", GV_ADD));
    return obj;
}

request_rec *tolvane_subrequest_record(SV *sv, int for_destroy) {
    dTHX;
    if (for_destroy) {
        if (!SvROK(sv))
            croak("r is not a reference");
    } else if (!SvROK(sv) || !sv_derived_from(sv, "Ostrel::SubRequest")) {
        croak("r is not of type Ostrel::SubRequest");
    }
    bool ended;
    request_rec *rr = tolvane_object_request(SvRV(sv), &ended);
    /* The record goes with its parent's pool: an object kept longer holds
     * an address that is no longer a sub-request. */
    if (rr && ended) {
        if (for_destroy)
            return nullptr;
        croak("Ostrel->run: request object used after its request ended");
    }
    return rr;
}

SV *tolvane_custom_response(request_rec *r, int status, SV *text) {
    dTHX;
    int idx = ostrel_index_of_response(status);
    const char *old = idx >= 0 ? ostrel_response_code_string(r, idx) : nullptr;
    SV *result = old ? newSVpv(old, 0) : newSV(0);
    if (text && idx >= 0) {
        if (text == &PL_sv_undef)
            ostrel_custom_response(r, status, nullptr);
        else
            ostrel_custom_response(r, status, SvOK(text) ? SvPV_nolen(text) : "");
    }
    return result;
}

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
    SV *result = old ? newSVpv(old, 0) : newSV(0);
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
    return path ? newSVpv(path, 0) : newSV(0);
}

/* errno for the body's failure: the status setup answered, else the
 * refusal the server recorded, else the status it gave the request. */
void tolvane_body_error(request_rec *r, int status) {
    dTHX;
    if (status == 0 && r)
        status = ostrel_body_error_status(r);
    if (status == 0 && r && r->status >= 400)
        status = r->status;
    switch (status) {
    case HTTP_REQUEST_ENTITY_TOO_LARGE:
        errno = EFBIG;
        break;
    case HTTP_BAD_REQUEST:
    case HTTP_LENGTH_REQUIRED:
        errno = EPROTO;
        break;
    case HTTP_NOT_IMPLEMENTED:
        errno = ENOSYS;
        break;
    default:
        errno = EIO;
        break;
    }
    SETERRNO(errno, 0);
}
