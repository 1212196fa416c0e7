/*
 * The Perl module's core: the module record the server finds in the
 * library, the request-phase hooks, the life of the interpreter and the
 * per-request setup and cleanup. The handlers themselves are resolved and
 * called in handler_calls.cpp.
 *
 * One interpreter serves the whole process. It is started by the first
 * directive that needs Perl or by the init hook, checked against the
 * companion module Ostrel.pm, kept across restarts when the module is
 * linked into the server (running the restart handlers and, with
 * PerlFreshRestart, reloading modules), and destroyed with the
 * configuration pool when the module was loaded from its own library. All
 * Perl work is serialised by one recursive lock; a server thread that has
 * not called Perl yet attaches to the interpreter first. The first handler
 * of a request keeps one level of the lock until the request's pool is
 * cleared, so the interpreter looks to each request as if it served only
 * that one.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "interp/perl_guard.h"
#include "interp/tolvane.h"

#ifndef TOLVANE_SOURCE_TAG
#define TOLVANE_SOURCE_TAG "src/modules/perl/tolvane"
#endif

namespace {

PerlInterpreter *tolvane_perl = nullptr;
/* 0 none; 1 started in the first configuration pass; 2 entered again. */
int interp_state = 0;
ostrel_mutex *interp_lock = nullptr;
AV *inc_snapshot = nullptr;
HV *stacked_handlers = nullptr;
long setup_depth = 0;
long request_counter = 0;
bool sys_init_done = false;

/* The main server's PerlPassEnv list the interpreter's %ENV was last
 * given at a request (export_request_pass_env); a new interpreter has
 * been given none. */
static const array_header *pass_env_made_for = nullptr;

perl_srv_rec *srv_rec_of(server_rec *s) {
    return s ? tolvane_srv_rec(s) : nullptr;
}

/* Sets $Ostrel::Server::NAME and makes $Ostrel::ALIAS the same scalar. */
void set_server_var(pTHX_ const char *name, const char *alias, IV value) {
    SV *sv = get_sv(name, GV_ADDMULTI);
    sv_setiv(sv, value);
    GV *gv = gv_fetchpv(alias, GV_ADDMULTI, SVt_PV);
    if (GvSV(gv) != sv) {
        SV *old = GvSV(gv);
        GvSV(gv) = SvREFCNT_inc_simple_NN(sv);
        SvREFCNT_dec(old);
    }
}

void set_starting(pTHX_ IV v) {
    set_server_var(aTHX_ "Ostrel::Server::Starting", "Ostrel::ServerStarting", v);
}
void set_restarting(pTHX_ IV v) {
    set_server_var(aTHX_ "Ostrel::Server::ReStarting", "Ostrel::ServerReStarting", v);
}

void retake_inc_snapshot(pTHX) {
    if (inc_snapshot) {
        av_undef(inc_snapshot);
        SvREFCNT_dec((SV *)inc_snapshot);
    }
    AV *inc = GvAVn(PL_incgv);
    inc_snapshot = av_make(AvFILL(inc) + 1, AvARRAY(inc));
}

/* Whether @INC holds what the snapshot holds (the same strings, the same
 * hooks), as it does after nearly every request: then it need not be
 * rebuilt. */
bool inc_as_snapshot(pTHX_ AV *inc) {
    if (!inc || SvRMAGICAL((SV *)inc) || AvFILL(inc) != AvFILL(inc_snapshot))
        return false;
    for (SSize_t i = 0; i <= AvFILL(inc); ++i) {
        SV *now = AvARRAY(inc)[i], *was = AvARRAY(inc_snapshot)[i];
        if (!now || !was || SvMAGICAL(now))
            return false;
        if (SvROK(was)) {
            if (!SvROK(now) || SvRV(now) != SvRV(was))
                return false;
            continue;
        }
        if (SvROK(now) || !SvPOK(now) || !SvPOK(was) || SvUTF8(now) != SvUTF8(was) ||
            SvCUR(now) != SvCUR(was) || std::memcmp(SvPVX(now), SvPVX(was), SvCUR(now)) != 0)
            return false;
    }
    return true;
}

[[noreturn]] void startup_failure(const char *what) {
    std::fprintf(stderr, "tolvane: perl_%s: %s\n", what, std::strerror(errno ? errno : EINVAL));
    std::exit(1);
}

/* Loads Ostrel.pm and insists on the exact version this module was built
 * for: a mismatched companion would give handlers methods that do not
 * match the compiled ones. */
void check_ostrel_version(pTHX) {
    tolvane_require_module("Ostrel", nullptr);
    SV *version = get_sv("Ostrel::VERSION", 0);
    if (!version) {
        std::fprintf(stderr, "Ostrel.pm failed to load!\n");
        if (SvTRUE(ERRSV))
            std::fprintf(stderr, "%s", SvPV_nolen(ERRSV));
        std::exit(1);
    }
    if (std::strcmp(SvPV_nolen(version), TOLVANE_NEED_OSTREL_PM) == 0)
        return;
    std::fprintf(stderr, "Ostrel.pm version %s required!\n", TOLVANE_NEED_OSTREL_PM);
    SV **where = hv_fetchs(GvHVn(PL_incgv), "Ostrel.pm", 0);
    SV *msg = newSVpvf("%" SVf " is version %" SVf "\n", SVfARG(where ? *where : &PL_sv_undef),
                       SVfARG(version));
    std::fprintf(stderr, "%s", SvPV_nolen(msg));
    SvREFCNT_dec(msg);
    std::fprintf(stderr, "Perhaps you forgot to 'make install' or need to uninstall an old "
                         "version?\n");
    AV *inc = GvAVn(PL_incgv);
    for (SSize_t i = 0; i <= AvFILL(inc); ++i) {
        SV **dir = av_fetch(inc, i, 0);
        if (!dir || SvROK(*dir))
            continue;
        SV *path = newSVpvf("%" SVf "/Ostrel.pm", SVfARG(*dir));
        FILE *f = std::fopen(SvPV_nolen(path), "r");
        if (f) {
            std::fprintf(stderr, "Found: %s\n", SvPV_nolen(path));
            std::fclose(f);
        }
        SvREFCNT_dec(path);
    }
    std::exit(1);
}

/* Runs when the configuration pool of a server with the module linked in
 * is cleared before the configuration is read again. */
void linked_cleanup(void *) {
    if (!tolvane_perl)
        return;
    tolvane_set_context();
    dTHX;
    retake_inc_snapshot(aTHX);
    tolvane_require_module("Ostrel", nullptr);
    set_starting(aTHX_ 0);
}

/* Runs when the configuration pool is cleared and the server is about to
 * unload the module's library: the interpreter and every Perl extension
 * library go with it, so the next load starts from nothing. */
void unload_cleanup(void *) {
    if (!tolvane_perl)
        return;
    tolvane_set_context();
    dTHX;
    std::vector<void *> handles;
    AV *librefs = get_av("DynaLoader::dl_librefs", 0);
    if (librefs) {
        for (SSize_t i = 0; i <= AvFILL(librefs); ++i) {
            SV **svp = av_fetch(librefs, i, 0);
            if (!svp)
                continue;
            void *h = INT2PTR(void *, SvIV(*svp));
            if (h)
                handles.push_back(h);
        }
        av_clear(librefs);
    }
    if (AV *mods = get_av("DynaLoader::dl_modules", 0))
        av_clear(mods);
    PL_perl_destruct_level = 2;
    tolvane_shutdown();
    if (tolvane_perl)
        return; /* a negative PERL_DESTRUCT_LEVEL kept it: its code stays too */
    for (void *h : handles)
        dlclose(h);
    PERL_SYS_TERM();
    sys_init_done = false;
}

void run_restart_phase(server_rec *s, pool *p, perl_srv_rec *cfg) {
    request_rec *fake = (request_rec *)ostrel_pcalloc(p, sizeof(request_rec));
    fake->pool = p;
    fake->server = s;
    fake->uri = ostrel_pstrdup(p, "PerlRestartHandler");
    fake->status = HTTP_OK;
    int status = DECLINED;
    tolvane_run_phase("PerlRestartHandler", fake, cfg ? cfg->restart_handlers : nullptr, &status);
}

void fresh_restart(pTHX_ server_rec *s, pool *p) {
    SV *registry = get_sv("Ostrel::Registry", 0);
    HV *root = gv_stashpv("Ostrel::ROOT", 0);
    ENTER;
    /* Every reloaded sub is a redefined one: those warnings are dropped,
     * others still reach the log. The handler is set as local
     * $SIG{__WARN__} would set it, so that a reloaded module's own local
     * handler gives it back afterwards. */
    HV *sig = GvHVn(gv_fetchpvs("SIG", GV_ADD, SVt_PVHV));
    SV *key = newSVpvs_flags("__WARN__", SVs_TEMP);
    HE *he = hv_fetch_ent(sig, key, 1, 0);
    SV **slot = &HeVAL(he);
    save_helem_flags(sig, key, slot, SAVEf_SETMAGIC);
    sv_setsv_mg(*slot, eval_pv("sub { warn $_[0] unless $_[0] =~ "
                               "/\\A(?:Constant s|S)ubroutine \\S+ redefined at / }",
                               TRUE));
    if (registry)
        sv_setsv(registry, &PL_sv_undef);
    if (root)
        hv_clear(root);
    if (PL_endav) {
        SvREFCNT_dec((SV *)PL_endav);
        PL_endav = nullptr;
    }
    tolvane_reload_inc_modules(s, p);
    LEAVE;
}

/* Starts the interpreter: the argument vector from the taint and warning
 * switches, the boot table, the environment, the Perl variables the
 * module publishes, the search path, and the configured modules. */
void start_interpreter(server_rec *s, pool *p, perl_srv_rec *cfg) {
    if (!sys_init_done) {
        int argc = 0;
        char **argv = nullptr, **env = nullptr;
        PERL_SYS_INIT3(&argc, &argv, &env);
        sys_init_done = true;
    }
    static char arg0[] = "", arg_taint[] = "-T", arg_warn[] = "-w", arg_script[] = "/dev/null";
    char *argv[5];
    int argc = 0;
    argv[argc++] = arg0;
    if (cfg && cfg->taint_check)
        argv[argc++] = arg_taint;
    if (cfg && cfg->warn)
        argv[argc++] = arg_warn;
    argv[argc++] = arg_script;
    argv[argc] = nullptr;

    tolvane_perl = perl_alloc();
    if (!tolvane_perl)
        startup_failure("alloc");
    PERL_SET_CONTEXT(tolvane_perl);
    perl_construct(tolvane_perl);
    dTHXa(tolvane_perl);
    tolvane_guard_install(aTHX);
    if (perl_parse(tolvane_perl, tolvane_xs_init, argc, argv, nullptr) != 0)
        startup_failure("parse");

    tolvane_clear_perl_env();
    tolvane_export_pass_env(p, cfg);
    pass_env_made_for = nullptr;

    SV *cwd = get_sv("Ostrel::Server::CWD", GV_ADD);
    if (const char *pwd = getenv("PWD"))
        sv_setpv(cwd, pwd);
    else
        sv_setsv(cwd, eval_pv("require Cwd; Cwd::getcwd()", TRUE));
    tolvane_untaint_sv(cwd);

    SV *rv = newRV_noinc(newSViv(PTR2IV(p)));
    sv_setsv(get_sv("Ostrel::__POOL", GV_ADD), rv);
    SvREFCNT_dec(rv);
    rv = newRV_noinc(newSViv(PTR2IV(s)));
    sv_setsv(get_sv("Ostrel::__SERVER", GV_ADD), rv);
    SvREFCNT_dec(rv);
    sv_setiv(get_sv("Ostrel::ERRSV_CAN_BE_HTTP", GV_ADD), 1);

    tolvane_set_taint_mode(s, cfg ? (int)cfg->taint_check : 0);

    (void)gv_fetchpv("Ostrel::__SendHeader", GV_ADDMULTI, SVt_PV);
    (void)gv_fetchpv("Ostrel::__CurrentCallback", GV_ADDMULTI, SVt_PV);
    set_restarting(aTHX_ 0);
    set_starting(aTHX_ interp_state);

    if (!perl_module.dynamic_load_handle)
        ostrel_register_cleanup(p, nullptr, linked_cleanup, ostrel_null_cleanup);

    if (!stacked_handlers)
        stacked_handlers = (HV *)SvREFCNT_inc(get_hv("Ostrel::PerlStackedHandlers", GV_ADDMULTI));

    if (!interp_lock)
        interp_lock = ostrel_create_turn_mutex("tolvane");
    /* Perl work is serial: worker processes share connections out evenly. */
    ostrel_note_serial_work();

    if (perl_run(tolvane_perl) != 0)
        startup_failure("run");

    setenv("TOLVANE_ENV_FIXUP", "0", 1);
    unsetenv("TOLVANE_ENV_FIXUP");
    TAINT_NOT;

    AV *inc = GvAVn(PL_incgv);
    av_push(inc, newSVpv(ostrel_server_root_relative(p, ""), 0));
    av_push(inc, newSVpv(ostrel_server_root_relative(p, "lib/perl"), 0));

    if (gv_stashpv("CORE::GLOBAL", 0)) {
        GV *exit_gv = gv_fetchpv("CORE::GLOBAL::exit", GV_ADDMULTI, SVt_PVCV);
        CV *ostrel_exit = get_cv("Ostrel::exit", GV_ADD);
        if (GvCV(exit_gv) != ostrel_exit) {
            CV *old = GvCV(exit_gv);
            GvCV_set(exit_gv, (CV *)SvREFCNT_inc_simple_NN((SV *)ostrel_exit));
            SvREFCNT_dec((SV *)old);
        }
        GvIMPORTED_CV_on(exit_gv);
    }

    /* The companion module comes with the interpreter, so start-up files
     * and modules can call the request class's methods at load time. */
    check_ostrel_version(aTHX);

    if (cfg && cfg->require_list) {
        char **files = (char **)cfg->require_list->elts;
        for (int i = 0; i < cfg->require_list->nelts; ++i) {
            if (tolvane_load_startup_script(s, files[i], 1) != OK) {
                std::fprintf(stderr, "Require of Perl file `%s' failed, exiting...\n", files[i]);
                std::exit(1);
            }
        }
    }
    if (cfg && cfg->module_list) {
        char **names = (char **)cfg->module_list->elts;
        for (int i = 0; i < cfg->module_list->nelts; ++i) {
            if (tolvane_require_module(names[i], s) != 0) {
                std::fprintf(stderr, "Can't load Perl module `%s', exiting...\n", names[i]);
                std::exit(1);
            }
        }
    }
    retake_inc_snapshot(aTHX);

    if (perl_module.dynamic_load_handle)
        ostrel_register_cleanup(p, p, unload_cleanup, ostrel_null_cleanup);
}

/* ---- request-phase hooks ---- */

int phase_hook(const char *label, request_rec *r, AV *handlers) {
    int status = DECLINED;
    if (!tolvane_perl)
        return status;
    tolvane_run_phase(label, r, handlers, &status);
    return status;
}

/* The server asks, for a request whose client waits for 100 Continue,
 * whether Perl code would run in a phase: the first Perl handler of a
 * request keeps the interpreter until the request ends, so its body is
 * gathered before that, not read on the thread while it holds the
 * interpreter. */
int perl_phase_probe(request_rec *r, int phase) {
    if (!tolvane_perl)
        return 0;
    if (tolvane_handlers_pushed())
        return 1; /* handlers pushed at run time may run anywhere */
    perl_srv_rec *cls = srv_rec_of(r->server);
    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    switch (phase) {
    case OSTREL_PHASE_POST_READ:
        return cls && (tolvane_handlers_present(cls->init_handlers) ||
                       tolvane_handlers_present(cls->post_read_request_handlers));
    case OSTREL_PHASE_TRANSLATE:
        return cls && tolvane_handlers_present(cls->trans_handlers);
    case OSTREL_PHASE_HEADER_PARSER:
        return cld &&
               (tolvane_handlers_present(cld->init_handlers) || tolvane_handlers_present(cld->header_parser_handlers));
    case OSTREL_PHASE_ACCESS:
        return cld && (tolvane_handlers_present(cld->access_handlers) ||
                       tolvane_handlers_present(cld->authen_handlers) ||
                       tolvane_handlers_present(cld->authz_handlers));
    case OSTREL_PHASE_TYPE:
        return cld && tolvane_handlers_present(cld->type_handlers);
    case OSTREL_PHASE_FIXUPS:
        return cld && tolvane_handlers_present(cld->fixup_handlers);
    default:
        return 0;
    }
}

void unregister_phase_probe(void *) {
    ostrel_unregister_phase_probe(perl_phase_probe);
}

void perl_init_hook(server_rec *s, pool *p) {
    ostrel_add_version_component(TOLVANE_VERSION);
    if (tolvane_is_running()) {
        tolvane_set_context();
        dTHX;
        tolvane_forget_resolved_handlers();
        pass_env_made_for = nullptr;
        tolvane_env_config_changed();
        if (get_sv("Ostrel::Server::AddPerlVersion", 0)) {
            SV *v = newSVpvs("");
            /* Perl's own %vd writes the dotted version of the vstring. */
            static const char fmt[] = "Perl/v%vd";
            SV *args[1] = {PL_patchlevel};
            sv_vsetpvfn(v, fmt, sizeof fmt - 1, nullptr, args, 1, nullptr);
            ostrel_add_version_component(SvPV_nolen(v));
            SvREFCNT_dec(v);
        }
    }
    tolvane_startup(s, p);
    /* registered after the library's unload cleanup, so that it runs
     * before it (cleanups run last registered first) */
    ostrel_register_phase_probe(perl_phase_probe);
    ostrel_register_cleanup(p, nullptr, unregister_phase_probe, ostrel_null_cleanup);
}

/* The proxy-request test of the post-read hook: an absolute URI for a host
 * this server does not serve. */
bool is_proxy_request(request_rec *r) {
    const uri_components &u = r->parsed_uri;
    if (!u.scheme)
        return false;
    if (!u.hostname)
        return true;
    if (std::strcmp(u.scheme, "http") != 0)
        return true;
    unsigned port = u.port_str ? u.port : DEFAULT_HTTP_PORT;
    return !ostrel_matches_request_vhost(r, u.hostname, port);
}

int perl_post_read_hook(request_rec *r) {
    int status = DECLINED;
    if (!tolvane_perl)
        return status;
    perl_srv_rec *cls = srv_rec_of(r->server);
    if (!cls)
        return status;
    if (cls->trans_handlers && is_proxy_request(r)) {
        r->proxyreq = 1;
        r->uri = r->unparsed_uri;
    }
    tolvane_run_phase("PerlInitHandler", r, cls->init_handlers, &status);
    tolvane_run_phase("PerlPostReadRequestHandler", r, cls->post_read_request_handlers, &status);
    return status;
}

int perl_trans_hook(request_rec *r) {
    perl_srv_rec *cls = srv_rec_of(r->server);
    return phase_hook("PerlTransHandler", r, cls ? cls->trans_handlers : nullptr);
}

int perl_header_parser_hook(request_rec *r) {
    int status = DECLINED;
    if (!tolvane_perl)
        return status;
    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    tolvane_run_phase("PerlInitHandler", r, cld ? cld->init_handlers : nullptr, &status);
    tolvane_run_phase("PerlHeaderParserHandler", r, cld ? cld->header_parser_handlers : nullptr,
                      &status);
    return status;
}

#define DIR_PHASE_HOOK(fn, label, slot)                                                            \
    int fn(request_rec *r) {                                                                       \
        perl_dir_rec *cld = tolvane_dir_rec_of(r);                                                         \
        return phase_hook(label, r, cld ? cld->slot : nullptr);                                    \
    }

DIR_PHASE_HOOK(perl_authen_hook, "PerlAuthenHandler", authen_handlers)
DIR_PHASE_HOOK(perl_authz_hook, "PerlAuthzHandler", authz_handlers)
DIR_PHASE_HOOK(perl_access_hook, "PerlAccessHandler", access_handlers)
DIR_PHASE_HOOK(perl_type_hook, "PerlTypeHandler", type_handlers)
DIR_PHASE_HOOK(perl_fixup_hook, "PerlFixupHandler", fixup_handlers)
DIR_PHASE_HOOK(perl_log_hook, "PerlLogHandler", log_handlers)

int perl_content_hook(request_rec *r) {
    int status = DECLINED;
    if (!tolvane_perl)
        return status;
    tolvane_set_context();
    dTHX;
    tolvane_lock();
    GV *siggv = gv_fetchpv("SIG", GV_ADD, SVt_PVHV);
    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    if (cld && cld->send_header == 1)
        cld->flags &= ~DIR_HEADERS_SENT;
    perl_request_rec(r);

    ENTER;
    SAVETMPS;
    /* %SIG and the END list as they were: a handler that replaces %SIG
     * or compiles END blocks leaves no trace in the next request. */
    HV *saved_sig = (HV *)SvREFCNT_inc((SV *)GvHV(siggv));
    AV *saved_endav = PL_endav;
    PL_endav = nullptr;
    /* A sub-request or an internal redirect runs inside the content phase
     * of its parent: the parent gets its handles back afterwards. */
    SV *saved_stdout = tolvane_save_std_tie("STDOUT");
    SV *saved_stdin = tolvane_save_std_tie("STDIN");
    tolvane_tie_stdout(r);
    tolvane_tie_stdin(r);
    perl_req_rec *rr = tolvane_req_rec(r, 1);
    if (rr)
        rr->env_pending = 1;
    request_rec *outer_capture;
    tolvane_child_output_begin(r, &outer_capture);
    tolvane_run_phase("PerlHandler", r, cld ? cld->content_handlers : nullptr, &status);
    if (tolvane_child_output_end(r, outer_capture) != 0 && status == OK)
        status = SERVER_ERROR;
    if (rr)
        rr->env_pending = 0;
    if (status == OK && cld && cld->send_header == 1 && !(cld->flags & DIR_HEADERS_SENT) &&
        tolvane_cgi_header_unfinished(r)) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server,
                         "malformed header from script %s: CGI header without the empty line "
                         "that ends it",
                         r->uri ? r->uri : "");
        status = SERVER_ERROR;
    }
    tolvane_restore_std_tie("STDOUT", r, saved_stdout);
    tolvane_restore_std_tie("STDIN", r, saved_stdin);
    FREETMPS;
    LEAVE;
    if (GvHV(siggv) != saved_sig) {
        HV *now = GvHV(siggv);
        GvHV(siggv) = saved_sig;
        SvREFCNT_dec((SV *)now);
    } else {
        SvREFCNT_dec((SV *)saved_sig);
    }
    if (PL_endav != saved_endav) {
        SvREFCNT_dec((SV *)PL_endav);
        PL_endav = saved_endav;
    }

    if (r->prev && r->prev->status != HTTP_OK && tolvane_sent_header(r, 0))
        status = OK;
    tolvane_unlock();
    return status;
}

const handler_rec perl_handlers[] = {
    {"perl-script", perl_content_hook},
    {DIR_MAGIC_TYPE, perl_content_hook},
    {nullptr, nullptr},
};

/* ---- per-request setup and cleanup ---- */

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
    if (inc_snapshot && !inc_as_snapshot(aTHX_ GvAV(PL_incgv))) {
        AV *old = GvAV(PL_incgv);
        GvAV(PL_incgv) = av_make(AvFILL(inc_snapshot) + 1, AvARRAY(inc_snapshot));
        if (old) {
            av_undef(old);
            SvREFCNT_dec((SV *)old);
        }
    }
    /* Through the variable's magic, which is what sets the separator. */
    sv_setpvs_mg(get_sv("/", GV_ADD), "\n");
    /* print honours $, and $\: a handler that set them leaves them set
     * for nobody else. */
    sv_setsv_mg(get_sv(",", GV_ADD), &PL_sv_undef);
    sv_setsv_mg(get_sv("\\", GV_ADD), &PL_sv_undef);
    hv_clear(GvHVn(PL_errgv));
    setup_depth = 0;
    if (stacked_handlers) {
        SV **keep = hv_fetchs(stacked_handlers, "PerlChildExitHandler", 0);
        SV *kept = keep ? SvREFCNT_inc(*keep) : nullptr;
        hv_clear(stacked_handlers);
        if (kept)
            (void)hv_stores(stacked_handlers, "PerlChildExitHandler", kept);
        tolvane_forget_pushed_handlers();
    }
    if (perl_request_rec(nullptr) == r)
        tolvane_clear_current_request();
    tolvane_reap_children();
    tolvane_unlock();
}

} // namespace

/* ---- the module record ---- */

extern "C" {
module perl_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    TOLVANE_SOURCE_TAG,
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    perl_init_hook,
    tolvane_create_dir_rec,
    tolvane_merge_dir_rec,
    tolvane_create_srv_rec,
    tolvane_merge_srv_rec,
    tolvane_cmds,
    perl_handlers,
    perl_trans_hook,
    perl_authen_hook,
    perl_authz_hook,
    perl_access_hook,
    perl_type_hook,
    perl_fixup_hook,
    perl_log_hook,
    perl_header_parser_hook,
    nullptr,
    nullptr,
    perl_post_read_hook,
};
}

/* ---- interpreter state ---- */

/* The state for the section self-boot, which tells the first read apart. */
int tolvane_interp_state(void) {
    return interp_state;
}

int tolvane_is_running(void) {
    return interp_state != 0;
}

PerlInterpreter *tolvane_interpreter(void) {
    return tolvane_perl;
}

void tolvane_set_context(void) {
    if (tolvane_perl && PERL_GET_CONTEXT != tolvane_perl)
        PERL_SET_CONTEXT(tolvane_perl);
}

void tolvane_lock(void) {
    if (interp_lock)
        ostrel_acquire_mutex(interp_lock);
}

void tolvane_unlock(void) {
    if (interp_lock)
        ostrel_release_mutex(interp_lock);
}

HV *tolvane_stacked_handlers(void) {
    return stacked_handlers;
}

AV **tolvane_handler_slot(request_rec *r, const char *label) {
    struct hook_entry {
        const char *label;
        bool server;
        size_t offset;
    };
    static const hook_entry hooks[] = {
        {"PerlPostReadRequestHandler", true, offsetof(perl_srv_rec, post_read_request_handlers)},
        {"PerlTransHandler", true, offsetof(perl_srv_rec, trans_handlers)},
        {"PerlHeaderParserHandler", false, offsetof(perl_dir_rec, header_parser_handlers)},
        {"PerlAccessHandler", false, offsetof(perl_dir_rec, access_handlers)},
        {"PerlAuthenHandler", false, offsetof(perl_dir_rec, authen_handlers)},
        {"PerlAuthzHandler", false, offsetof(perl_dir_rec, authz_handlers)},
        {"PerlTypeHandler", false, offsetof(perl_dir_rec, type_handlers)},
        {"PerlFixupHandler", false, offsetof(perl_dir_rec, fixup_handlers)},
        {"PerlHandler", false, offsetof(perl_dir_rec, content_handlers)},
        {"PerlLogHandler", false, offsetof(perl_dir_rec, log_handlers)},
        {"PerlCleanupHandler", false, offsetof(perl_dir_rec, cleanup_handlers)},
    };
    for (const hook_entry &h : hooks) {
        if (std::strcmp(h.label, label) != 0)
            continue;
        char *rec = h.server ? (char *)srv_rec_of(r->server) : (char *)tolvane_dir_rec_of(r);
        return rec ? (AV **)(rec + h.offset) : nullptr;
    }
    return nullptr;
}

void tolvane_startup(server_rec *s, pool *p) {
    perl_srv_rec *cfg = srv_rec_of(s);
    if (interp_state != 0) {
        tolvane_set_context();
        dTHX;
        retake_inc_snapshot(aTHX);
        check_ostrel_version(aTHX);
    }
    if (interp_state == 1) {
        dTHX;
        interp_state = 2;
        set_starting(aTHX_ 2);
        if (!perl_module.dynamic_load_handle)
            ostrel_register_cleanup(p, nullptr, linked_cleanup, ostrel_null_cleanup);
        return;
    }
    if (interp_state == 2) {
        dTHX;
        set_restarting(aTHX_ 1);
        set_starting(aTHX_ 2);
        run_restart_phase(s, p, cfg);
        if (cfg && cfg->fresh_restart)
            fresh_restart(aTHX_ s, p);
        set_restarting(aTHX_ 0);
        set_starting(aTHX_ 0);
        return;
    }
    interp_state = 1;
    start_interpreter(s, p, cfg);
}

void tolvane_shutdown(void) {
    if (!tolvane_perl)
        return;
    tolvane_set_context();
    dTHX;
    if (const char *level = getenv("PERL_DESTRUCT_LEVEL"))
        PL_perl_destruct_level = std::atoi(level);
    if (PL_perl_destruct_level < 0)
        return;
    tolvane_run_endav();
    tolvane_forget_resolved_handlers();
    tolvane_release_rgy_endav_table();
    tolvane_forget_spare_env_values();
    tolvane_clear_current_request();
    if (inc_snapshot) {
        av_undef(inc_snapshot);
        SvREFCNT_dec((SV *)inc_snapshot);
        inc_snapshot = nullptr;
    }
    if (AV *cleanups = get_av("Ostrel::__RuntimeCleanups", 0))
        av_undef(cleanups);
    if (stacked_handlers) {
        hv_undef(stacked_handlers);
        SvREFCNT_dec((SV *)stacked_handlers);
        stacked_handlers = nullptr;
    }
    tolvane_guard_remove();
    perl_destruct(tolvane_perl);
    perl_free(tolvane_perl);
    tolvane_perl = nullptr;
    PERL_SET_CONTEXT(nullptr);
    interp_state = 0;
    setup_depth = 0;
}

/* ---- per-request record, setup and environment ---- */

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

void tolvane_export_pass_env(pool *p, perl_srv_rec *cfg) {
    if (!cfg || !cfg->pass_env)
        return;
    char **entries = (char **)cfg->pass_env->elts;
    for (int i = 0; i < cfg->pass_env->nelts; ++i) {
        const char *name = entries[i];
        const char *val = getenv(name);
        /* NAME:default passes NAME, or the default when NAME is unset. */
        const char *colon = val ? nullptr : std::strchr(name, ':');
        if (colon && colon > name) {
            name = ostrel_pstrndup(p, name, (size_t)(colon - name));
            val = getenv(name);
            if (!val)
                val = colon + 1;
        }
        if (!val)
            continue;
        tolvane_env_store(name, ostrel_pstrdup(p, val));
    }
}

/* A request's PerlPassEnv and PerlSetEnv variables. Those of the main
 * server stay in %ENV once made (tolvane_clear_perl_env keeps them), and what a
 * handler does to them stays, as in any process: they are made at the
 * first request of a configuration only. A virtual host's own are made at
 * each of its requests. */
static void export_request_pass_env(request_rec *r) {
    perl_srv_rec *cfg = srv_rec_of(r->server);
    if (!cfg || !cfg->pass_env || cfg->pass_env->nelts == 0)
        return;
    const array_header *&made_for = pass_env_made_for;
    static int made_count = 0;
    bool main = r->server == ostrel_main_server;
    if (main && made_for == cfg->pass_env && made_count == cfg->pass_env->nelts)
        return;
    tolvane_export_pass_env(r->pool, cfg);
    if (main) {
        made_for = cfg->pass_env;
        made_count = cfg->pass_env->nelts;
    }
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
    export_request_pass_env(r);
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
