/*
 * The request class's tables: headers in and out, notes, the subprocess
 * environment, as tied hashes or one entry at a time; the CGI-style header
 * applier cgi_header_out, the per-request Perl notes and the
 * PerlSetVar/PerlAddVar variables. The contract every setter keeps: the
 * result is the value the key held before the call; tables copy through
 * their own set and add operations. Results are new SVs that the XS glue
 * (ostrel/tables.xsh) makes mortal. All of it runs in the interpreter with
 * the interpreter lock held.
 */
#include <strings.h>

#include <cstdio>
#include <string>

#include "interp/tolvane.h"
#include "classes/perl_classes.h" /* server objects */

namespace {

/* Whether val is Perl's undef constant itself: a literal undef in the
 * call, which removes a key, unlike an undefined variable, which stores
 * the empty string. */
bool is_literal_undef(pTHX_ SV *val) {
    return val == &PL_sv_undef;
}

/* The integer a "%d" conversion reads at the start of s, if any. */
bool leading_int(const char *s, int *out) {
    return s && std::sscanf(s, "%d", out) == 1;
}

/* The Location header of CGI output: a local path while the status is 200
 * becomes an internal redirect when $Ostrel::DoInternalRedirect exists,
 * anything else a redirect: with the status the output gave (a Status
 * header: 301, 303, 201, ...), or 302 when it gave none. */
void apply_cgi_location(pTHX_ request_rec *r, const char *key, const char *val) {
    int status = r->status;
    if (val[0] == '/' && r->status == HTTP_OK && get_sv("Ostrel::DoInternalRedirect", 0)) {
        r->method = "GET";
        r->method_number = M_GET;
        ostrel_table_unset(r->headers_in, "Content-Length");
        tolvane_discard_script_output(r);
        /* The target is served as its own configuration says, as a CGI
         * script's local Location means; the server's variant that keeps
         * the handler would run perl-script on a static target. */
        ostrel_internal_redirect(val, r);
        status = HTTP_OK;
    } else if (status == HTTP_OK) {
        status = HTTP_MOVED_TEMPORARILY;
    }
    ostrel_table_set(r->headers_out, key, val);
    r->status = status;
}

} // namespace

table *tolvane_request_table(request_rec *r, int which) {
    if (!r)
        return nullptr;
    switch (which) {
    case RT_HEADERS_IN:
        return r->headers_in;
    case RT_HEADERS_OUT:
        return r->headers_out;
    case RT_ERR_HEADERS_OUT:
        return r->err_headers_out;
    case RT_SUBPROCESS_ENV:
        return r->subprocess_env;
    case RT_NOTES:
        return r->notes;
    default:
        return nullptr;
    }
}

SV *tolvane_table_entry(table *t, SV *key, SV *val, int taint) {
    dTHX;
    if (!t)
        return newSV(0);
    /* The value's string first, copied: making it may run Perl code (an
     * overloaded or tied value), which must not find the key's string
     * taken already. */
    bool unset = val && is_literal_undef(aTHX_ val);
    std::string v = val && !unset ? SvPV_nolen(val) : "";
    const char *k = SvPV_nolen(key);
    SV *old = tolvane_tainted(aTHX_ tolvane_string_sv(aTHX_ ostrel_table_get(t, k)), taint);
    if (unset)
        ostrel_table_unset(t, k);
    else if (val)
        ostrel_table_set(t, k, v.c_str());
    return old;
}

SV **tolvane_push_table_pairs(SV **sp, table *t, int taint) {
    dTHX;
    if (!t)
        return sp;
    const array_header *arr = ostrel_table_elts(t);
    const table_entry *e = (const table_entry *)arr->elts;
    EXTEND(sp, 2 * arr->nelts);
    for (int i = 0; i < arr->nelts; ++i) {
        if (!e[i].key)
            continue;
        PUSHs(sv_2mortal(newSVpv(e[i].key, 0)));
        PUSHs(sv_2mortal(tolvane_tainted(aTHX_ tolvane_string_sv(aTHX_ e[i].val), taint)));
    }
    return sp;
}

SV *tolvane_table_object(table *t) {
    dTHX;
    return newSVsv(tolvane_tie_table(t));
}

void tolvane_apply_cgi_header(request_rec *r, const char *k, const char *v) {
    dTHX;
    if (strncasecmp(k, "Content-type", 12) == 0) {
        r->content_type = ostrel_pstrdup(r->pool, v);
    } else if (strncasecmp(k, "Status", 6) == 0) {
        int status;
        if (leading_int(v, &status))
            r->status = status;
        r->status_line = ostrel_pstrdup(r->pool, v);
    } else if (strncasecmp(k, "Location", 8) == 0) {
        apply_cgi_location(aTHX_ r, k, v);
    } else if (strncasecmp(k, "Content-Length", 14) == 0 ||
               strncasecmp(k, "Transfer-Encoding", 17) == 0) {
        ostrel_table_set(r->headers_out, k, v);
    } else if (strncasecmp(k, "Set-Cookie", 10) == 0) {
        ostrel_table_add(r->err_headers_out, k, v);
    } else {
        ostrel_table_merge(r->err_headers_out, k, v);
    }
}

SV *tolvane_cgi_header_out(request_rec *r, SV *key, SV *val) {
    dTHX;
    if (!r)
        return newSV(0);
    const char *k = SvPV_nolen(key);
    SV *old =
        tolvane_tainted(aTHX_ tolvane_string_sv(aTHX_ ostrel_table_get(r->headers_out, k)), 1);
    if (val)
        tolvane_apply_cgi_header(r, k, SvPV_nolen(val));
    return old;
}

SV *tolvane_pnotes(request_rec *r, SV *key, SV *val) {
    dTHX;
    perl_req_rec *rr = r ? tolvane_req_rec(r, 0) : nullptr;
    if (!rr)
        return newSV(0);
    if (!rr->pnotes_hash)
        rr->pnotes_hash = newHV();
    if (!key)
        return newRV((SV *)rr->pnotes_hash);
    HE *he = hv_fetch_ent(rr->pnotes_hash, key, 0, 0);
    SV *old = he ? SvREFCNT_inc_simple_NN(HeVAL(he)) : newSV(0);
    if (val)
        (void)hv_store_ent(rr->pnotes_hash, key, SvREFCNT_inc_simple_NN(val), 0);
    return old;
}

/* PerlSetVar and PerlAddVar variables: the request's directory level
 * first; a key whose value there is not true falls through to the server
 * level, where a value given with it is stored too. An Ostrel::Server
 * object designates its own server. */
SV *tolvane_dir_config(SV *rsv, CV *cv, SV *key, SV *val) {
    dTHX;
    request_rec *r = sv2request_rec(rsv, "Ostrel", cv);
    if (r && r->per_dir_config) {
        perl_dir_rec *cld = tolvane_dir_rec(r->per_dir_config);
        table *vars = cld ? cld->vars : nullptr;
        if (!key)
            return vars ? tolvane_table_object(vars) : newSV(0);
        SV *found = tolvane_table_entry(vars, key, val, 0);
        if (SvTRUE(found))
            return found;
        SvREFCNT_dec(found);
    }
    server_rec *s = nullptr;
    if (r && r->server)
        s = r->server;
    else if (SvROK(rsv) && sv_derived_from(rsv, "Ostrel::Server"))
        s = tolvane_server_of(rsv);
    else
        s = tolvane_startup_server();
    if (!s || !s->module_config)
        return newSV(0);
    perl_srv_rec *cls = tolvane_srv_rec(s);
    table *vars = cls ? cls->vars : nullptr;
    if (!key)
        return vars ? tolvane_table_object(vars) : newSV(0);
    return tolvane_table_entry(vars, key, val, 0);
}
