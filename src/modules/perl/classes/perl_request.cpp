/*
 * The request class's data methods: the field accessors of the request
 * record, the request's tables (headers, notes, subprocess environment),
 * the CGI-style header applier cgi_header_out, the per-request Perl notes
 * and the PerlSetVar/PerlAddVar variables. Ostrel.xs checks the argument
 * counts and converts the request argument; everything else is here.
 *
 * The contract every setter keeps: the result is the value the field or
 * key held before the call; strings are copied into the request's pool
 * (tables copy through their own set and add operations). Results are new
 * SVs that the XS glue makes mortal. All of it runs in the interpreter
 * with the interpreter lock held.
 */
#include <strings.h>
#include <string>

#include "interp/tolvane.h"
#include "classes/perl_classes.h" /* marked connection and server objects */

namespace {

SV *new_string_sv(pTHX_ const char *s) {
    return s ? newSVpv(s, 0) : newSV(0);
}

SV *tainted(pTHX_ SV *sv, int taint) {
    if (taint && TAINTING_get && SvOK(sv))
        SvTAINTED_on(sv);
    return sv;
}

const char **string_field_of(request_rec *r, int field) {
    switch (field) {
    case RF_THE_REQUEST:
        return (const char **)&r->the_request;
    case RF_HOSTNAME:
        return &r->hostname;
    case RF_STATUS_LINE:
        return &r->status_line;
    case RF_METHOD:
        return &r->method;
    case RF_CONTENT_TYPE:
        return &r->content_type;
    case RF_HANDLER:
        return &r->handler;
    case RF_CONTENT_ENCODING:
        return &r->content_encoding;
    case RF_CONTENT_LANGUAGE:
        return &r->content_language;
    case RF_URI:
        return (const char **)&r->uri;
    case RF_FILENAME:
        return (const char **)&r->filename;
    case RF_PATH_INFO:
        return (const char **)&r->path_info;
    case RF_QUERY_STRING:
        return (const char **)&r->args;
    case RF_PROTOCOL:
        return (const char **)&r->protocol;
    default:
        return nullptr;
    }
}

int *int_field_of(request_rec *r, int field) {
    switch (field) {
    case RF_STATUS:
        return &r->status;
    case RF_PROXYREQ:
        return &r->proxyreq;
    case RF_ALLOWED:
        return &r->allowed;
    case RF_METHOD_NUMBER:
        return &r->method_number;
    case RF_HEADER_ONLY:
        return &r->header_only;
    default:
        return nullptr;
    }
}

request_rec *last_of_chain(request_rec *r) {
    while (r->next)
        r = r->next;
    return r;
}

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

void set_string_field(request_rec *r, const char **field, const char *val) {
    *field = val ? ostrel_pstrdup(r->pool, val) : nullptr;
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

const char *tolvane_cv_name(CV *cv) {
    if (cv && CvGV(cv))
        return GvNAME(CvGV(cv));
    return "unknown method";
}

/* ---- fields ---- */

SV *tolvane_string_field(request_rec *r, int field, SV *val) {
    dTHX;
    if (!r)
        return newSV(0);
    const char **f = string_field_of(r, field);
    if (!f)
        return newSV(0);
    SV *old = new_string_sv(aTHX_ * f);
    if (field == RF_QUERY_STRING)
        tainted(aTHX_ old, 1);
    if (val) {
        set_string_field(r, f, SvOK(val) ? SvPV_nolen(val) : nullptr);
        /* the file status stays the old file's (see finfo) */
        if (field == RF_FILENAME)
            if (perl_req_rec *rr = tolvane_req_rec(r, 1))
                rr->finfo_stale = 1;
    }
    return old;
}

SV *tolvane_int_field(request_rec *r, int field, SV *val) {
    dTHX;
    int *f = r ? int_field_of(r, field) : nullptr;
    if (!f)
        return newSV(0);
    SV *old = newSViv(*f);
    if (val)
        *f = SvOK(val) ? (int)SvIV(val) : 0;
    return old;
}

SV *tolvane_request_time(request_rec *r) {
    dTHX;
    return r ? newSVnv((NV)r->request_time) : newSV(0);
}

SV *tolvane_request_link(request_rec *r, int which) {
    dTHX;
    if (!r)
        return newSV(0);
    request_rec *to = nullptr;
    switch (which) {
    case RF_MAIN:
        to = r->main;
        break;
    case RF_PREV:
        to = r->prev;
        break;
    case RF_NEXT:
        to = r->next;
        break;
    default:
        to = last_of_chain(r);
        break;
    }
    return newSVsv(tolvane_request_rec2sv(to));
}

SV *tolvane_is_main(request_rec *r) {
    dTHX;
    return r ? newSViv(r->main ? 0 : 1) : newSV(0);
}

SV *tolvane_is_initial_req(request_rec *r) {
    dTHX;
    return r ? newSViv(ostrel_is_initial_req(r)) : newSV(0);
}

SV *tolvane_connection_object(request_rec *r) {
    dTHX;
    SV *sv = newSV(0);
    if (r && r->connection)
        tolvane_bless_request_bound(sv, "Ostrel::Connection", r->connection, r);
    return sv;
}

SV *tolvane_server_object(SV *rsv, CV *cv) {
    dTHX;
    request_rec *r = SvROK(rsv) ? sv2request_rec(rsv, "Ostrel", cv) : nullptr;
    server_rec *s = r && r->server ? r->server : tolvane_startup_server();
    if (!s)
        croak("Ostrel->server: no startup server_rec available");
    SV *sv = newSV(0);
    tolvane_bless_server(sv, s);
    return sv;
}

/* The server counts the body bytes of each request as it writes them, so
 * the counter of the last request in the chain is the figure itself. */
SV *tolvane_bytes_sent(request_rec *r, SV *val) {
    dTHX;
    if (!r)
        return newSV(0);
    request_rec *last = last_of_chain(r);
    SV *old = newSViv((IV)last->bytes_sent);
    if (val)
        last->bytes_sent = (long)SvIV(val);
    return old;
}

SV *tolvane_no_cache(request_rec *r, SV *val) {
    dTHX;
    if (!r)
        return newSV(0);
    SV *old = newSViv(r->no_cache);
    if (val)
        r->no_cache = SvOK(val) ? (int)SvIV(val) : 0;
    if (r->no_cache) {
        ostrel_table_setn(r->headers_out, "Pragma", "no-cache");
        ostrel_table_setn(r->headers_out, "Cache-control", "no-cache");
    } else if (val) {
        ostrel_table_unset(r->headers_out, "Pragma");
        ostrel_table_unset(r->headers_out, "Cache-control");
    }
    return old;
}

SV *tolvane_content_languages(request_rec *r, SV *avrv, int want_result) {
    dTHX;
    if (!r)
        return newSV(0);
    if (avrv && SvROK(avrv) && SvTYPE(SvRV(avrv)) == SVt_PVAV)
        r->content_languages = tolvane_avrv2array(avrv, r->pool);
    if (!want_result)
        return newSV(0);
    return array_header2avrv(r->content_languages);
}

namespace {

/* Loads Perl's stat cache (what the file tests on "_" read) from a file
 * status; a zero mode means the file does not exist. */
void load_stat_cache(pTHX_ const struct stat &st, const char *name) {
    PL_statcache.st_dev = st.st_dev;
    PL_statcache.st_ino = st.st_ino;
    PL_statcache.st_mode = st.st_mode;
    PL_statcache.st_nlink = st.st_nlink;
    PL_statcache.st_uid = st.st_uid;
    PL_statcache.st_gid = st.st_gid;
    PL_statcache.st_rdev = st.st_rdev;
    PL_statcache.st_size = (Off_t)st.st_size;
    PL_statcache.st_atime = st.st_atime;
    PL_statcache.st_mtime = st.st_mtime;
    PL_statcache.st_ctime = st.st_ctime;
    PL_laststype = OP_STAT;
    if (st.st_mode) {
        PL_laststatval = 0;
        sv_setpv(PL_statname, name ? name : "");
    } else {
        PL_laststatval = -1;
        sv_setpvs(PL_statname, "");
    }
}

} // namespace

/* Loads Perl's stat cache from the request's file status, so a handler
 * tests the request's file without another system call. */
SV *tolvane_finfo(request_rec *r, SV *statbuf, int want_result) {
    dTHX;
    if (!r)
        return newSV(0);
    if (statbuf) {
        if (!SvROK(statbuf) || !SvOBJECT(SvRV(statbuf)))
            croak("statbuf is not an object");
        STRLEN len;
        const char *bytes = SvPV(SvRV(statbuf), len);
        if (len != sizeof(r->finfo))
            croak("statbuf size mismatch, got %d, wanted %d", (int)len, (int)sizeof(r->finfo));
        std::memcpy(&r->finfo, bytes, sizeof(r->finfo));
        if (perl_req_rec *rr = tolvane_req_rec(r, 0))
            rr->finfo_stale = 0;
    }
    load_stat_cache(aTHX_ r->finfo, r->filename);
    if (!want_result)
        return newSV(0);
    return newRV((SV *)gv_fetchpv("_", GV_ADD, SVt_PVIO));
}

int tolvane_load_file_status(request_rec *r) {
    dTHX;
    if (!r || !r->filename)
        return 0;
    perl_req_rec *rr = tolvane_req_rec(r, 0);
    if (rr && rr->finfo_stale) {
        struct stat st;
        if (stat(r->filename, &st) != 0)
            std::memset(&st, 0, sizeof st);
        load_stat_cache(aTHX_ st, r->filename);
    } else {
        load_stat_cache(aTHX_ r->finfo, r->filename);
    }
    return PL_laststatval == 0;
}

SV *tolvane_location(request_rec *r) {
    dTHX;
    perl_dir_rec *cld = r && r->per_dir_config ? tolvane_dir_rec(r->per_dir_config) : nullptr;
    return new_string_sv(aTHX_ cld ? cld->location : nullptr);
}

/* ---- tables ---- */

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
    SV *old = tainted(aTHX_ new_string_sv(aTHX_ ostrel_table_get(t, k)), taint);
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
        PUSHs(sv_2mortal(tainted(aTHX_ new_string_sv(aTHX_ e[i].val), taint)));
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
    SV *old = tainted(aTHX_ new_string_sv(aTHX_ ostrel_table_get(r->headers_out, k)), 1);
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
