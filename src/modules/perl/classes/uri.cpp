/*
 * Ostrel::URI: the server's parsed form of a URI, from the request
 * ($r->parsed_uri) or from a string (Ostrel::URI->parse). The record is
 * the module's own (freed by DESTROY); its strings live in the request's
 * pool, so the record also keeps the request and the serial number of its
 * life, and every method refuses an object whose request has ended.
 *
 * A component set from Perl may not hold a NUL (it would cut the string
 * short unseen) nor CR or LF (a URI is often sent back in a header).
 */
#include <cstddef>
#include <unordered_set>

#include "classes/perl_classes.h"

namespace {

struct uri_object_rec {
    uri_components uri;
    pool *p;
    request_rec *r;
    char *path_info;
    unsigned long serial;
};

/* The records that exist: an object Perl code made from an address (or a
 * copy of an object's address blessed anew) names no record unless the
 * address is one of these, and a record is freed once. */
std::unordered_set<const uri_object_rec *> &live_records() {
    static auto *set = new std::unordered_set<const uri_object_rec *>;
    return *set;
}

uri_object_rec *new_record(pTHX_ request_rec *r) {
    uri_object_rec *rec;
    Newxz(rec, 1, uri_object_rec);
    live_records().insert(rec);
    rec->p = r->pool;
    rec->r = r;
    rec->serial = tolvane_request_alive(r);
    return rec;
}

SV *uri_object(pTHX_ uri_object_rec *rec) {
    SV *sv = newSV(0);
    sv_setref_pv(sv, "Ostrel::URI", (void *)rec);
    return sv;
}

uri_object_rec *record_of(pTHX_ SV *uri) {
    if (!uri || !SvROK(uri) || SvTYPE(SvRV(uri)) >= SVt_PVAV ||
        !sv_derived_from(uri, "Ostrel::URI"))
        croak("uri is not of type Ostrel::URI");
    SV *inner = SvRV(uri);
    uri_object_rec *rec = INT2PTR(uri_object_rec *, tolvane_sv_address(aTHX_ inner));
    if (!rec || !live_records().count(rec))
        croak("Ostrel::URI object used after it was destroyed");
    if (tolvane_request_serial(rec->r) != rec->serial)
        croak("Ostrel::URI object used after its request ended");
    return rec;
}

/* The record's string of each component, in the order of enum
 * tolvane_uri_part. */
const size_t part_fields[] = {
    offsetof(uri_object_rec, uri.scheme),   offsetof(uri_object_rec, uri.hostinfo),
    offsetof(uri_object_rec, uri.user),     offsetof(uri_object_rec, uri.password),
    offsetof(uri_object_rec, uri.hostname), offsetof(uri_object_rec, uri.path),
    offsetof(uri_object_rec, uri.query),    offsetof(uri_object_rec, uri.fragment),
    offsetof(uri_object_rec, path_info),    offsetof(uri_object_rec, uri.port_str),
};
static_assert(sizeof part_fields / sizeof part_fields[0] == URI_PORT + 1,
              "one field for each component");

char **part_field(uri_object_rec *rec, int which) {
    if (which < 0 || which > URI_PORT)
        which = URI_PORT;
    return (char **)((char *)rec + part_fields[which]);
}

} // namespace

SV *tolvane_parsed_uri(request_rec *r) {
    dTHX;
    if (!r)
        return newSV(0);
    uri_object_rec *rec = new_record(aTHX_ r);
    rec->uri = r->parsed_uri;
    rec->path_info = r->path_info;
    return uri_object(aTHX_ rec);
}

SV *tolvane_uri_parse(request_rec *r, SV *uri) {
    dTHX;
    if (!r)
        croak("Ostrel::URI::parse: no request to parse for");
    const char *text = uri ? SvPV_nolen(uri) : ostrel_construct_url(r->pool, r->uri, r);
    uri_object_rec *rec = new_record(aTHX_ r);
    /* a text that is no URI leaves what the parser could fill */
    (void)ostrel_parse_uri_components(r->pool, text ? text : "", &rec->uri);
    if (!uri)
        rec->uri.query = r->args;
    return uri_object(aTHX_ rec);
}

void tolvane_uri_destroy(SV *uri) {
    dTHX;
    if (!uri || !SvROK(uri))
        croak("uri is not a reference");
    SV *inner = SvRV(uri);
    if (SvTYPE(inner) >= SVt_PVAV || !sv_derived_from(uri, "Ostrel::URI"))
        croak("uri is not of type Ostrel::URI");
    uri_object_rec *rec = INT2PTR(uri_object_rec *, tolvane_sv_address(aTHX_ inner));
    if (!rec || !live_records().erase(rec))
        return;
    Safefree(rec);
    /* a second DESTROY (called by hand) finds nothing to free */
    sv_setiv(inner, 0);
}

SV *tolvane_uri_unparse(SV *uri, unsigned flags) {
    dTHX;
    uri_object_rec *rec = record_of(aTHX_ uri);
    return tolvane_string_sv(aTHX_ ostrel_unparse_uri_components(rec->p, &rec->uri, flags));
}

SV *tolvane_uri_rpath(SV *uri) {
    dTHX;
    uri_object_rec *rec = record_of(aTHX_ uri);
    if (!rec->uri.path)
        return newSV(0);
    if (!rec->path_info)
        return newSVpv(rec->uri.path, 0);
    long n = (long)std::strlen(rec->uri.path) - (long)std::strlen(rec->path_info);
    return n >= 1 ? newSVpvn(rec->uri.path, (STRLEN)n) : newSV(0);
}

SV *tolvane_uri_part(SV *uri, int which, SV *val, CV *cv) {
    dTHX;
    uri_object_rec *rec = record_of(aTHX_ uri);
    char **field = part_field(rec, which);
    SV *old = tolvane_string_sv(aTHX_ * field);
    if (!val)
        return old;
    if (!SvOK(val)) {
        *field = nullptr;
        if (which == URI_PORT)
            rec->uri.port = 0;
        return old;
    }
    STRLEN len;
    const char *s = SvPV(val, len);
    if (std::memchr(s, '\0', len) || std::memchr(s, '\r', len) || std::memchr(s, '\n', len)) {
        SvREFCNT_dec(old);
        croak("Ostrel::URI::%s: a URI component may not hold NUL, CR or LF", tolvane_cv_name(cv));
    }
    *field = ostrel_pstrndup(rec->p, s, len);
    if (which == URI_PORT)
        rec->uri.port = (unsigned short)SvIV(val);
    return old;
}
