/*
 * Ostrel::Log: the server's error log for Perl code, one method per
 * level. A log object is made from a request object (entries then carry
 * the client's address, on the request's server) or from a server object.
 * A message given as a code reference is called only when the server
 * writes entries of that level, so an expensive message costs nothing
 * when it is filtered out. Debug entries carry the file and line of the
 * Perl statement that wrote them.
 */
#include "classes/perl_classes.h"

namespace {

/* The level the server writes up to (a record not merged yet writes up
 * to warning, as the error log does). */
int effective_level(const server_rec *s) {
    return s && s->loglevel >= 0 ? s->loglevel : OSTREL_LOG_WARNING;
}

int request_is_alive(void *addr) {
    return tolvane_request_serial((const request_rec *)addr) != 0;
}

} // namespace

SV *tolvane_log_object(SV *sv, CV *cv) {
    dTHX;
    if (!SvROK(sv))
        croak("Argument is not a reference");
    SV *obj = newSV(0);
    if (sv_derived_from(sv, "Ostrel")) {
        request_rec *r = sv2request_rec(sv, "Ostrel", cv);
        if (!r) {
            SvREFCNT_dec(obj);
            croak("Argument is not an Ostrel or Ostrel::Server object");
        }
        tolvane_bless_request_bound(obj, "Ostrel::Log::Request", r, r);
    } else if (sv_derived_from(sv, "Ostrel::Server")) {
        server_rec *s = tolvane_server_of(sv);
        tolvane_bless_server(obj, s);
        sv_bless(obj, gv_stashpv("Ostrel::Log::Server", GV_ADD));
    } else {
        SvREFCNT_dec(obj);
        croak("Argument is not an Ostrel or Ostrel::Server object");
    }
    return obj;
}

void tolvane_log_write(int level, SV *obj, SV **parts, int nparts) {
    dTHX;
    request_rec *r = nullptr;
    server_rec *s = nullptr;
    if (SvROK(obj) && sv_isa(obj, "Ostrel::Log::Request")) {
        r = (request_rec *)tolvane_request_bound_address(obj, "Ostrel::Log::Request",
                                                         request_is_alive);
        s = r->server;
    } else if (SvROK(obj) && sv_isa(obj, "Ostrel::Log::Server")) {
        s = tolvane_server_record(obj);
    } else {
        croak("Argument is not an Ostrel or Ostrel::Server object");
    }

    const bool enabled = effective_level(s) >= level;
    const char *file = nullptr;
    int line = 0;
    if (level == OSTREL_LOG_DEBUG && enabled && PL_curcop) {
        /* the statement running now is the one that called the method */
        file = CopFILE(PL_curcop);
        line = (int)CopLINE(PL_curcop);
    }

    ENTER;
    SAVETMPS;
    SV *msg;
    if (nparts >= 2) {
        msg = sv_2mortal(newSVpvs(""));
        tolvane_join_values(msg, sv_2mortal(newSVpvs("")), parts, parts + nparts - 1);
    } else if (nparts == 1) {
        msg = parts[0];
    } else {
        msg = sv_2mortal(newSVpvs(""));
    }
    SV *text = msg;
    if (enabled && SvROK(msg) && SvTYPE(SvRV(msg)) == SVt_PVCV) {
        dSP;
        PUSHMARK(SP);
        PUTBACK;
        int n = call_sv(msg, G_SCALAR | G_NOARGS);
        SPAGAIN;
        text = n > 0 ? sv_mortalcopy(POPs) : &PL_sv_undef;
        PUTBACK;
    }
    const char *str = SvOK(text) ? SvPV_nolen(text) : "";
    const int flags = level | OSTREL_LOG_NOERRNO;
    if (file) {
        if (r)
            ostrel_log_rerror(file, line, flags, r, "%s(%d): %s", file, line, str);
        else
            ostrel_log_error(file, line, flags, s, "%s(%d): %s", file, line, str);
    } else if (r) {
        ostrel_log_rerror(nullptr, 0, flags, r, "%s", str);
    } else {
        ostrel_log_error(nullptr, 0, flags, s, "%s", str);
    }
    FREETMPS;
    LEAVE;
}

IV tolvane_server_loglevel(SV *server, SV *level) {
    dTHX;
    server_rec *s = tolvane_server_of(server);
    IV old = s->loglevel;
    if (level)
        s->loglevel = (int)SvIV(level);
    return old;
}
