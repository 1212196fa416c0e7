/*
 * The interpreter's life: it is started by the first directive that needs
 * Perl or by the init hook, with the argument vector of the taint and
 * warning switches, the boot table, the environment, the variables the
 * module publishes, the search path and the configured modules, and
 * checked against the companion module Ostrel.pm. It is kept across
 * restarts when the module is linked into the server (running the restart
 * handlers and, with PerlFreshRestart, reloading modules), and destroyed
 * with the configuration pool when the module was loaded from its own
 * library. One interpreter serves the whole process; all Perl work is
 * serialised by one recursive lock, and a server thread that has not
 * called Perl yet attaches to the interpreter first. The @INC of start-up
 * is kept here too, for each request's cleanup to put back.
 */
#include <dlfcn.h>

#include <vector>

#include "interp/interp_life.h"
#include "interp/perl_guard.h"
#include "interp/tolvane.h"

PerlInterpreter *tolvane_perl = nullptr;
ostrel_mutex *tolvane_interp_lock = nullptr;

namespace {

/* 0 none; 1 started in the first configuration pass; 2 entered again. */
int interp_state = 0;
AV *inc_snapshot = nullptr;
HV *stacked_handlers = nullptr;
bool sys_init_done = false;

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
    tolvane_env_config_changed(); /* the first request makes them again */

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

    if (!tolvane_interp_lock)
        tolvane_interp_lock = ostrel_create_turn_mutex("tolvane");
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

} // namespace

/* ---- interpreter state ---- */

/* The state for the section self-boot, which tells the first read apart. */
int tolvane_interp_state(void) {
    return interp_state;
}

int tolvane_is_running(void) {
    return interp_state != 0;
}

HV *tolvane_stacked_handlers(void) {
    return stacked_handlers;
}

void tolvane_startup(server_rec *s, pool *p) {
    perl_srv_rec *cfg = tolvane_srv_rec_of(s);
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
    tolvane_forget_request_depth();
}

void tolvane_restore_inc(pTHX) {
    if (inc_snapshot && !inc_as_snapshot(aTHX_ GvAV(PL_incgv))) {
        AV *old = GvAV(PL_incgv);
        GvAV(PL_incgv) = av_make(AvFILL(inc_snapshot) + 1, AvARRAY(inc_snapshot));
        if (old) {
            av_undef(old);
            SvREFCNT_dec((SV *)old);
        }
    }
}
