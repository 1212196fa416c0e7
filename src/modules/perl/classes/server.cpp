/*
 * Ostrel::Server: the walk along the server list and register_cleanup,
 * which runs Perl code when the configuration pool is cleared (at a
 * restart and at the stop of the process that read the configuration).
 * The field accessors are in Server.xs; server objects and their check
 * are in objects.cpp.
 */
#include "classes/perl_classes.h"

namespace {

/* One register_cleanup call: the placeholder request the code is called
 * with and the code, which the record owns. */
struct server_cleanup_rec {
    request_rec *r;
    SV *code;
};

void run_server_cleanup(void *data) {
    server_cleanup_rec *rec = static_cast<server_cleanup_rec *>(data);
    /* The interpreter may have gone first (a cleanup registered while it
     * started up): its values went with it. */
    if (!tolvane_interpreter() || !rec->code)
        return;
    tolvane_lock();
    tolvane_set_context();
    {
        dTHX;
        SV *code = rec->code;
        rec->code = nullptr;
        perl_call_handler(code, rec->r, nullptr);
        SvREFCNT_dec(code);
    }
    tolvane_unlock();
}

} // namespace

void tolvane_server_register_cleanup(SV *self, SV *code) {
    dTHX;
    pool *p = perl_get_startup_pool();
    if (!p)
        croak(
            "Ostrel::Server::register_cleanup: no start-up pool (the server has not started Perl)");
    server_rec *s = SvROK(self) && sv_derived_from(self, "Ostrel::Server") ? tolvane_server_of(self)
                                                                           : tolvane_main_server();
    server_cleanup_rec *rec =
        static_cast<server_cleanup_rec *>(ostrel_pcalloc(p, sizeof(server_cleanup_rec)));
    request_rec *r = static_cast<request_rec *>(ostrel_pcalloc(p, sizeof(request_rec)));
    r->pool = p;
    r->server = s;
    r->uri = ostrel_pstrdup(p, "Ostrel::Server::register_cleanup");
    r->status = HTTP_OK;
    rec->r = r;
    /* Always a copy of our own: the caller's variable may change or go
     * before the pool is cleared. */
    rec->code = newSVsv(code);
    ostrel_register_cleanup(p, rec, run_server_cleanup, ostrel_null_cleanup);
}

SV *tolvane_server_next(server_rec *s) {
    dTHX;
    SV *sv = newSV(0);
    if (s->next)
        tolvane_bless_server(sv, s->next);
    return sv;
}
