/*
 * The request class's fields: the accessors of the request record's
 * fields, the request's relatives (main, prev, next, last), its
 * connection and server objects, and the facts read from the record and
 * its file. Every setter returns the value the field held before the call
 * and copies strings into the request's pool. Results are new SVs that
 * the XS glue (ostrel/fields.xsh) makes mortal. All of it runs in the
 * interpreter with the interpreter lock held.
 */
#include <strings.h>

#include <cstddef>
#include <string>

#include "interp/tolvane.h"
#include "classes/perl_classes.h" /* marked connection and server objects */

namespace {

/* The record's field behind each selector, in the order of the enums
 * (the string fields are char * or const char *). */
const size_t string_fields[] = {
    offsetof(request_rec, the_request),
    offsetof(request_rec, hostname),
    offsetof(request_rec, status_line),
    offsetof(request_rec, method),
    offsetof(request_rec, content_type),
    offsetof(request_rec, handler),
    offsetof(request_rec, content_encoding),
    offsetof(request_rec, content_language),
    offsetof(request_rec, uri),
    offsetof(request_rec, filename),
    offsetof(request_rec, path_info),
    offsetof(request_rec, args),
    offsetof(request_rec, protocol),
};
static_assert(sizeof string_fields / sizeof string_fields[0] == RF_PROTOCOL + 1,
              "one field for each string selector");
const size_t int_fields[] = {
    offsetof(request_rec, status),      offsetof(request_rec, proxyreq),
    offsetof(request_rec, allowed),     offsetof(request_rec, method_number),
    offsetof(request_rec, header_only),
};
static_assert(sizeof int_fields / sizeof int_fields[0] == RF_HEADER_ONLY + 1,
              "one field for each integer selector");

const char **string_field_of(request_rec *r, int field) {
    if (field < 0 || field > RF_PROTOCOL)
        return nullptr;
    return (const char **)((char *)r + string_fields[field]);
}

int *int_field_of(request_rec *r, int field) {
    if (field < 0 || field > RF_HEADER_ONLY)
        return nullptr;
    return (int *)((char *)r + int_fields[field]);
}

request_rec *last_of_chain(request_rec *r) {
    while (r->next)
        r = r->next;
    return r;
}

void set_string_field(request_rec *r, const char **field, const char *val) {
    *field = val ? ostrel_pstrdup(r->pool, val) : nullptr;
}

} // namespace

/* ---- fields ---- */

SV *tolvane_string_field(request_rec *r, int field, SV *val) {
    dTHX;
    if (!r)
        return newSV(0);
    const char **f = string_field_of(r, field);
    if (!f)
        return newSV(0);
    SV *old = tolvane_string_sv(aTHX_ * f);
    if (field == RF_QUERY_STRING)
        tolvane_tainted(aTHX_ old, 1);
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
    perl_dir_rec *cld = r ? tolvane_dir_rec_of(r) : nullptr;
    return tolvane_string_sv(aTHX_ cld ? cld->location : nullptr);
}
