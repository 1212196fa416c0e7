/*
 * Small request methods of Ostrel used around the response: entries in
 * the server's error log for a request or a server (log_reason,
 * log_error, warn and their Ostrel::Server forms), the request's file read
 * into memory (slurp_filename) and the decoding of URL escapes
 * (unescape_url, unescape_url_info).
 */
#include "classes/perl_classes.h"

namespace {

/* Whether v designates a request: an object (or hash-based object) of
 * the request class, or the class name itself while a request is current.
 * A plain string is a message, never a request. */
request_rec *request_argument(pTHX_ SV *v, CV *cv) {
    if (SvROK(v))
        return sv_derived_from(v, "Ostrel") || SvTYPE(SvRV(v)) == SVt_PVHV
                   ? sv2request_rec(v, "Ostrel", cv)
                   : nullptr;
    if (SvPOK(v) && sv_derived_from(v, "Ostrel") && perl_request_rec(nullptr))
        return sv2request_rec(v, "Ostrel", cv);
    return nullptr;
}

bool is_server_object(pTHX_ SV *v) {
    return SvROK(v) && sv_derived_from(v, "Ostrel::Server");
}

/* The name of the request or server class (or of a class derived from
 * one), as Ostrel->warn(...) passes it: the invocant, not a message. */
bool is_class_name(pTHX_ SV *v) {
    return !SvROK(v) && SvPOK(v) &&
           (sv_derived_from(v, "Ostrel") || sv_derived_from(v, "Ostrel::Server"));
}

/* The string value of sv as bytes the server's routines may change in
 * place: the caller's own buffer when it may be written, else a copy. */
char *writable_bytes(pTHX_ SV *sv, STRLEN *len, SV **owner) {
    if (SvREADONLY(sv) || !SvOK(sv)) {
        *owner = sv_2mortal(newSVsv(sv));
        if (!SvOK(*owner))
            sv_setpvs(*owner, "");
    } else {
        *owner = sv;
    }
    (void)SvPV_force(*owner, *len);
    if (SvUTF8(*owner))
        sv_utf8_downgrade(*owner, TRUE);
    return SvPV_force(*owner, *len);
}

/* The end of an in-place decoding that left n bytes. */
void finish_decoding(pTHX_ SV *sv, STRLEN n) {
    SvCUR_set(sv, n);
    *SvEND(sv) = '\0';
    if (SvUTF8(sv) && !is_utf8_string((const U8 *)SvPVX(sv), n))
        SvUTF8_off(sv);
    SvPOK_only_UTF8(sv);
    SvSETMAGIC(sv);
}

} // namespace

void tolvane_log_reason(request_rec *r, SV *reason, SV *filename) {
    dTHX;
    if (!r)
        return;
    const char *file = filename ? SvPV_nolen(filename) : r->uri;
    const char *host =
        r->connection ? ostrel_get_remote_host(r->connection, r->per_dir_config, REMOTE_NAME) : "";
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server,
                     "access to %s failed for %s, reason: %s", file ? file : "", host ? host : "",
                     SvPV_nolen(reason));
}

int tolvane_log_error(int ix, SV **args, int nargs, CV *cv) {
    dTHX;
    if (nargs == 0)
        return 1; /* no message: nothing to write */
    server_rec *s = nullptr;
    int start = 0;
    if (nargs >= 2) {
        if (request_rec *r = request_argument(aTHX_ args[0], cv)) {
            s = r->server;
            start = 1;
        } else if (is_server_object(aTHX_ args[0])) {
            s = tolvane_server_of(args[0]);
            start = 1;
            if (ostrel_is_first_config_pass())
                return 0;
        } else {
            s = tolvane_main_server();
            if (is_class_name(aTHX_ args[0]))
                start = 1;
        }
    } else {
        /* a request or server object alone has no message */
        if (SvROK(args[0]) &&
            (sv_derived_from(args[0], "Ostrel") || sv_derived_from(args[0], "Ostrel::Server")))
            return 1;
        s = tolvane_main_server();
    }
    if (!s)
        croak("Ostrel::warn: no server_rec!");
    const int level = (ix % 2 == 0 ? OSTREL_LOG_ERR : OSTREL_LOG_WARNING) | OSTREL_LOG_NOERRNO;
    if (nargs - start > 1) {
        SV *msg = newSVpvs("");
        tolvane_join_values(msg, sv_2mortal(newSVpvs("")), args + start, args + nargs - 1);
        ostrel_log_error(OSTREL_LOG_MARK, level, s, "%s", SvPV_nolen(msg));
        SvREFCNT_dec(msg);
    } else {
        ostrel_log_error(OSTREL_LOG_MARK, level, s, "%s", SvPV_nolen(args[start]));
    }
    return 1;
}

SV *tolvane_slurp_filename(request_rec *r) {
    dTHX;
    if (!r)
        return newSV(0);
    if (!r->filename || !*r->filename)
        croak("Ostrel::slurp_filename: the request has no file name");
    PerlIO *f = PerlIO_open(r->filename, "rb");
    if (!f)
        croak("Ostrel::slurp_filename: cannot open %s: %s", r->filename, Strerror(errno));
    STRLEN size = r->finfo.st_size > 0 ? (STRLEN)r->finfo.st_size : 0;
    SV *content = newSV(size + 1);
    sv_setpvs(content, "");
    STRLEN have = 0;
    for (;;) {
        if (SvLEN(content) - have < 8192 + 1)
            SvGROW(content, have + 8192 + 1);
        SSize_t n = PerlIO_read(f, SvPVX(content) + have, SvLEN(content) - have - 1);
        if (n <= 0)
            break;
        have += (STRLEN)n;
    }
    bool failed = PerlIO_error(f);
    int err = errno;
    PerlIO_close(f);
    if (failed) {
        SvREFCNT_dec(content);
        croak("Ostrel::slurp_filename: cannot read %s: %s", r->filename, Strerror(err));
    }
    SvCUR_set(content, have);
    *SvEND(content) = '\0';
    if (TAINTING_get)
        SvTAINTED_on(content);
    return newRV_noinc(content);
}

SV *tolvane_unescape_url(SV *sv) {
    dTHX;
    STRLEN len;
    if (SvUTF8(sv))
        sv_utf8_downgrade(sv, TRUE);
    char *p = SvPV_force(sv, len);
    ostrel_unescape_url(p); /* its status tells of bad escapes; they stay as written */
    finish_decoding(aTHX_ sv, std::strlen(p));
    return newSVsv(sv);
}

SV *tolvane_unescape_url_info(SV *url) {
    dTHX;
    if (!SvOK(url))
        return newSV(0);
    STRLEN len;
    SV *owner;
    char *p = writable_bytes(aTHX_ url, &len, &owner);
    if (len == 0)
        return newSV(0);
    STRLEN w = ostrel_percent_decode(p, len, p, 1, nullptr);
    finish_decoding(aTHX_ owner, w);
    return newSVsv(owner);
}
