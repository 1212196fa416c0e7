/*
 * The lives of the objects the module's smaller classes hand to Perl.
 *
 * A log object of a request, a connection object and a URI object stand
 * for records that go with a request's (or its connection's) pool; a server
 * object stands for a server record that goes with the configuration pool.
 * Perl code may keep any of them in a global and use it later, when the
 * memory behind it belongs to something else. So each object made here
 * carries a mark: the request it was made for and the serial number of
 * that request record's life (see tolvane_request_alive), or the
 * configuration generation it was made in. The methods check the mark
 * before they touch the record and raise a Perl exception when its life
 * is over.
 *
 * Objects made by Perl code itself (bless \$address, 'Ostrel::Server')
 * carry no mark; they are accepted when the record they name is one the
 * module can vouch for right now (a server of the configuration in
 * effect, the connection of the request in progress).
 */
#include <unistd.h>

#include "classes/perl_classes.h"

namespace {

/* Marks of request-bound objects: mg_ptr is the request, mg_obj the serial
 * number of its life. Marks of server objects: mg_obj is the generation. */
MGVTBL request_bound_vtbl = {nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr};
MGVTBL server_vtbl = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

unsigned long generation = 1;
/* The configuration pool the generation's end is registered on, or null
 * when it must be registered again (after the pool was cleared). */
pool *generation_pool = nullptr;
pid_t config_pid = 0;

void end_generation(void *) {
    ++generation;
    generation_pool = nullptr;
}

IV address_of(pTHX_ SV *inner) {
    return SvIOK(inner) ? SvIVX(inner) : SvIV(inner);
}

} // namespace

void tolvane_bless_request_bound(SV *sv, const char *pclass, void *addr, request_rec *r) {
    dTHX;
    sv_setref_pv(sv, pclass, addr);
    if (!r || !addr)
        return;
    unsigned long serial = tolvane_request_alive(r);
    SV *serial_sv = newSVuv(serial);
    sv_magicext(SvRV(sv), serial_sv, PERL_MAGIC_ext, &request_bound_vtbl, (const char *)r, 0);
    SvREFCNT_dec(serial_sv); /* the magic holds it now */
}

void *tolvane_request_bound_address(SV *obj, const char *what, int (*check_unmarked)(void *)) {
    dTHX;
    SV *inner = SvRV(obj);
    void *addr = INT2PTR(void *, address_of(aTHX_ inner));
    MAGIC *mg = SvMAGICAL(inner) ? mg_findext(inner, PERL_MAGIC_ext, &request_bound_vtbl) : nullptr;
    if (mg) {
        const request_rec *r = (const request_rec *)mg->mg_ptr;
        if (tolvane_request_serial(r) != (unsigned long)SvUV(mg->mg_obj))
            croak("%s object used after its request ended", what);
    } else if (!addr || (check_unmarked && !check_unmarked(addr))) {
        croak("%s object does not belong to a request in progress", what);
    }
    return addr;
}

unsigned long tolvane_config_generation(void) {
    /* Only the process that reads the configuration clears its pool; a
     * worker process (forked from it) never does, and must not allocate
     * from that pool while it serves requests. The first call comes from
     * the Server class's bootstrap, during the configuration. */
    if (!generation_pool && ostrel_pconf && (config_pid == 0 || config_pid == getpid())) {
        config_pid = getpid();
        generation_pool = ostrel_pconf;
        ostrel_register_cleanup(ostrel_pconf, nullptr, end_generation, ostrel_null_cleanup);
    }
    return generation;
}

server_rec *tolvane_main_server(void) {
    return ostrel_main_server ? ostrel_main_server : tolvane_startup_server();
}

int tolvane_server_is_current(const server_rec *s) {
    for (const server_rec *v = ostrel_main_server; v; v = v->next)
        if (v == s)
            return 1;
    return 0;
}

void tolvane_bless_server(SV *sv, server_rec *s) {
    dTHX;
    sv_setref_pv(sv, "Ostrel::Server", (void *)s);
    SV *gen = newSVuv(tolvane_config_generation());
    sv_magicext(SvRV(sv), gen, PERL_MAGIC_ext, &server_vtbl, nullptr, 0);
    SvREFCNT_dec(gen);
}

server_rec *tolvane_server_of(SV *sv) {
    dTHX;
    if (!sv || !SvROK(sv) || SvTYPE(SvRV(sv)) >= SVt_PVAV || !sv_derived_from(sv, "Ostrel::Server"))
        croak("server is not of type Ostrel::Server");
    return tolvane_server_record(sv);
}

server_rec *tolvane_server_record(SV *sv) {
    dTHX;
    SV *inner = SvRV(sv);
    if (SvTYPE(inner) >= SVt_PVAV)
        croak("server is not of type Ostrel::Server");
    server_rec *s = INT2PTR(server_rec *, address_of(aTHX_ inner));
    MAGIC *mg = SvMAGICAL(inner) ? mg_findext(inner, PERL_MAGIC_ext, &server_vtbl) : nullptr;
    if ((mg && (unsigned long)SvUV(mg->mg_obj) != tolvane_config_generation()) ||
        !tolvane_server_is_current(s))
        croak("Ostrel::Server object used after its configuration was replaced");
    return s;
}

void tolvane_tag_xsubs(const char *file, const char *tag) {
    dTHX;
    /* Every package the module's boot functions register subs in. */
    static const char *const packages[] = {
        "Ostrel",         "Ostrel::SubRequest", "Ostrel::Log",
        "Ostrel::Server", "Ostrel::Connection", "Ostrel::File",
        "Ostrel::URI",    "Ostrel::Util",
    };
    for (const char *name : packages) {
        HV *stash = gv_stashpv(name, 0);
        if (!stash)
            continue;
        HE *he;
        (void)hv_iterinit(stash);
        while ((he = hv_iternext(stash))) {
            SV *entry = HeVAL(he);
            if (SvTYPE(entry) != SVt_PVGV)
                continue;
            CV *code = GvCV((GV *)entry);
            if (!code || !CvISXSUB(code) || !CvFILE(code) || std::strcmp(CvFILE(code), file) != 0)
                continue;
            if (CvDYNFILE(code)) {
                Safefree(CvFILE(code));
                CvDYNFILE_off(code);
            }
            CvFILE(code) = const_cast<char *>(tag);
        }
    }
}

const char *tolvane_cv_name(CV *cv) {
    if (cv && CvGV(cv))
        return GvNAME(CvGV(cv));
    return "unknown method";
}

void tolvane_croak_usage(CV *cv, const char *params) {
    dTHX;
    croak("Usage: %s(%s)", tolvane_cv_name(cv), params);
}
