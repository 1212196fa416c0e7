/*
 * Per-request setup and cleanup. The first handler of a request (and each
 * handler after it, for what it changes) sets the request up: the
 * per-request record, PerlSendHeader's mark, the CGI and PerlSetEnv
 * variables in %ENV, PERL5LIB on @INC, the interpreter lock (one level,
 * kept to the request's end) and the cleanup that puts the interpreter
 * back as the next request expects it: the PerlCleanupHandler handlers
 * and the code registered to run then, the registry's END blocks, then
 * the request's notes, %ENV, @INC, the standard handles and the
 * punctuation variables print reads.
 */
#include <pthread.h>

#include "interp/interp_life.h"
#include "interp/perl_guard.h"
#include "interp/tolvane.h"

namespace {

/* How often the running request was set up: its first setup takes the
 * lock and registers the cleanup, which puts this back to 0. */
long setup_depth = 0;
/* Requests set up in this process (seqno). */
long request_counter = 0;

void export_dir_env(request_rec *r, perl_dir_rec *cld) {
    if (!(cld->flags & DIR_ENV_PENDING))
        return;
    tolvane_env_store_table(cld->env);
    const array_header *arr = ostrel_table_elts(cld->env);
    const table_entry *e = (const table_entry *)arr->elts;
    for (int i = 0; i < arr->nelts; ++i) {
        if (e[i].key && e[i].val)
            ostrel_table_setn(r->subprocess_env, e[i].key, e[i].val);
    }
    cld->flags &= ~DIR_ENV_PENDING;
}

void export_cgi_env(request_rec *r) {
    tolvane_env_store_table(tolvane_cgi_env_table(r));
}

/* Calls Ostrel::__request_end, the Perl side's end of a request (Ostrel.pm:
 * it resets what modules such as CGI.pm keep of a request in globals). */
void run_request_end(pTHX_ request_rec *r) {
    CV *end = get_cv("Ostrel::__request_end", 0);
    if (!end)
        return;
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    PUTBACK;
    call_sv((SV *)end, G_DISCARD | G_EVAL | G_NOARGS);
    if (SvTRUE(ERRSV))
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server, "%s",
                         SvPV_nolen(ERRSV));
    FREETMPS;
    LEAVE;
}

void request_cleanup(void *data) {
    request_rec *r = (request_rec *)data;
    tolvane_set_context();
    dTHX;
    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    int status = DECLINED;
    tolvane_run_phase("PerlCleanupHandler", r, cld ? cld->cleanup_handlers : nullptr, &status);
    tolvane_run_runtime_cleanups(r);
    tolvane_run_rgy_endav();
    run_request_end(aTHX_ r);
    perl_req_rec *rr = tolvane_req_rec(r, 0);
    if (rr && rr->pnotes_hash) {
        hv_clear(rr->pnotes_hash);
        SvREFCNT_dec((SV *)rr->pnotes_hash);
        rr->pnotes_hash = nullptr;
    }
    /* The Perl side's per-request state (Ostrel.pm: unread input, parsed
     * forms), keyed by the records of this request. */
    if (HV *state = get_hv("Ostrel::__PerRequest", 0))
        hv_clear(state);
    tolvane_untie_std_handles(r);
    tolvane_clear_perl_env();
    tolvane_restore_inc(aTHX);
    /* Through the variable's magic, which is what sets the separator. */
    sv_setpvs_mg(get_sv("/", GV_ADD), "\n");
    /* print honours $, and $\: a handler that set them leaves them set
     * for nobody else. */
    sv_setsv_mg(get_sv(",", GV_ADD), &PL_sv_undef);
    sv_setsv_mg(get_sv("\\", GV_ADD), &PL_sv_undef);
    hv_clear(GvHVn(PL_errgv));
    setup_depth = 0;
    if (HV *stacked = tolvane_stacked_handlers()) {
        SV **keep = hv_fetchs(stacked, "PerlChildExitHandler", 0);
        SV *kept = keep ? SvREFCNT_inc(*keep) : nullptr;
        hv_clear(stacked);
        if (kept)
            (void)hv_stores(stacked, "PerlChildExitHandler", kept);
        tolvane_forget_pushed_handlers();
    }
    if (perl_request_rec(nullptr) == r)
        tolvane_clear_current_request();
    tolvane_reap_children();
    tolvane_unlock();
}

} // namespace

/* ---- per-request record and setup ---- */

perl_req_rec *tolvane_req_rec(request_rec *r, int create) {
    if (!r->request_config)
        return nullptr;
    perl_req_rec *rr = (perl_req_rec *)ostrel_get_module_config(r->request_config, &perl_module);
    if (!rr && create) {
        rr = (perl_req_rec *)ostrel_pcalloc(r->pool, sizeof(perl_req_rec));
        ostrel_set_module_config(r->request_config, &perl_module, rr);
    }
    return rr;
}

int tolvane_sent_header(request_rec *r, int val) {
    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    if (!cld)
        return 1;
    if (val == DONE) {
        r->assbackwards = 1;
        cld->flags |= DIR_HEADERS_SENT;
    } else if (val != 0) {
        cld->flags |= DIR_HEADERS_SENT;
    }
    if (cld->send_header == 1)
        return (cld->flags & DIR_HEADERS_SENT) ? 1 : 0;
    return 1;
}

long tolvane_seqno(long inc) {
    if (inc)
        request_counter += inc;
    return request_counter;
}

void tolvane_request_setup(request_rec *r) {
    dTHX;
    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    if (!cld)
        return;
    if (cld->send_header == 1) {
        cld->flags &= ~DIR_HEADERS_SENT;
        if (r->subprocess_env)
            ostrel_table_set(r->subprocess_env, "PERL_SEND_HEADER", "On");
    } else {
        cld->flags |= DIR_HEADERS_SENT;
    }
    perl_req_rec *rr = tolvane_req_rec(r, 0);
    if (!rr) {
        rr = tolvane_req_rec(r, 1);
    } else if (rr->env_pending == 1 && cld->setup_env != -1) {
        export_cgi_env(r);
        rr->env_pending = 0;
    }
    if (rr && rr->applied_env != cld->env) {
        cld->flags |= DIR_ENV_PENDING;
        export_dir_env(r, cld);
        rr->applied_env = cld->env;
        /* A location's PERL5LIB reached after the request's first handler
         * (a server-wide PerlTransHandler, say) goes on @INC now; the
         * first handler's own is put there below. */
        const char *lib = setup_depth > 0 ? ostrel_table_get(cld->env, "PERL5LIB") : nullptr;
        if (lib)
            tolvane_inc_unshift_paths(lib);
    }
    if (setup_depth++ > 0)
        return;

    if (!r->main)
        perl_request_rec(r);
    /* PERL5LIB goes on @INC at every request: @INC is put back at the end
     * of each, so a mark kept in the (shared, merged) per-directory record
     * would leave it off for all but the first request there. The mark is
     * still set, for code that reads it. */
    if (r->subprocess_env) {
        if (const char *lib = ostrel_table_get(r->subprocess_env, "PERL5LIB")) {
            tolvane_inc_unshift_paths(lib);
            cld->flags |= DIR_LIB_PUSHED;
        }
    }
    tolvane_export_request_pass_env(r);
    tolvane_lock();
    /* The connection's next requests wait for their turn at the worker,
     * not on the interpreter lock. */
    ostrel_note_serial_work();
    ostrel_register_cleanup(r->pool, r, request_cleanup, ostrel_null_cleanup);
    if (rr)
        rr->request_cleanup_set = 1;
    sv_setpvf(get_sv("Ostrel::CurrentThreadId", GV_ADD), "0x%lx", (unsigned long)pthread_self());
    if (r->server && r->server->error_log_fd >= 0)
        ostrel_error_log2stderr(r->server);
    ++request_counter;
    const array_header *vars = ostrel_table_elts(cld->vars);
    if (vars->nelts > 100000)
        std::fprintf(stderr, "[warning] PerlSetVar->nelts = %d\n", vars->nelts);
    else
        (void)ostrel_table_get(cld->vars, "MaxTolvaneRequestsPerChild");
    tolvane_set_process_ids();
}

void tolvane_forget_request_depth(void) {
    setup_depth = 0;
}
