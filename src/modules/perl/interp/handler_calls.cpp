/*
 * Perl handlers resolved and called: a phase's configured and pushed
 * handler lists run in turn, each entry resolved from its text (a sub's
 * name, "Class->method", a method handler, an anonymous sub) once and kept,
 * then called with the request object under the interpreter's lock;
 * handlers pushed at run time (push_handlers) are kept per request.
 *
 * Everything runs in the interpreter with the interpreter lock held,
 * except the check whether a phase has anything to run at all.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>

#include "interp/perl_guard.h"
#include "interp/tolvane.h"

namespace {

/* Handlers pushed since the last request cleanup cleared the pushed-handler
 * table (PerlChildExitHandler, which the cleanup keeps, aside): while it is
 * 0, a phase with no configured handlers has nothing to run and need not
 * wait for the interpreter lock. */
std::atomic<long> pushed_since_cleanup{0};
/* What a handler entry's text resolved to, kept by the text so that the
 * next call skips the parse and the lookups: the compiled sub of a
 * "sub {...}" entry, or the sub's full name, or the class and method of a
 * method call. A sub that has gone since (its package cleared) is
 * resolved afresh, loading its package again. Entries naming an object
 * ("$obj->method") are resolved at every call: the variable may change.
 * Touched under the interpreter's turn only; emptied at every reading of
 * the configuration and when the interpreter ends. */
struct resolved_handler {
    SV *code = nullptr; /* a compiled anonymous sub (a reference, held) */
    std::string name;   /* a sub's full name, or the method's class */
    std::string method; /* the method, for a method call */
};
std::unordered_map<std::string, resolved_handler> resolved_handlers;

void forget_resolved_handlers(pTHX) {
    for (auto &kv : resolved_handlers)
        if (kv.second.code)
            SvREFCNT_dec(kv.second.code);
    resolved_handlers.clear();
}

} // namespace

void tolvane_forget_resolved_handlers(void) {
    dTHX;
    forget_resolved_handlers(aTHX);
}

bool tolvane_handlers_pushed(void) {
    return pushed_since_cleanup.load(std::memory_order_acquire) != 0;
}

void tolvane_forget_pushed_handlers(void) {
    pushed_since_cleanup.store(0, std::memory_order_release);
}

/* ---- running handlers ---- */

namespace {
struct phase_run {
    const char *label;
    request_rec *r;
    AV *handlers;
    int *status;
};

void run_phase_lists(void *data) {
    auto *p = static_cast<phase_run *>(data);
    if (tolvane_handlers_present(p->handlers))
        *p->status = tolvane_run_handler_list(p->label, p->r, p->handlers);
    if (*p->status == OK || *p->status == DECLINED) {
        int pushed = tolvane_run_handler_list(p->label, p->r, nullptr);
        if (pushed != HANDLERS_ABSENT)
            *p->status = pushed;
    }
}
} // namespace

void tolvane_run_phase(const char *label, request_rec *r, AV *handlers, int *status) {
    if (!tolvane_interpreter())
        return;
    tolvane_set_context();
    /* Every record a phase hook sees is known alive, so objects that other
     * code makes for it (sub-requests) are accepted until its pool goes. */
    tolvane_request_alive(r);
    if (r->notes) {
        ostrel_table_setn(r->notes, "PERL_CUR_HOOK", label);
    } else {
        dTHX;
        sv_setpv(get_sv("Ostrel::__CurrentCallback", GV_ADD), label);
    }
    /* Most requests have no Perl handler in most phases: those phases skip
     * the interpreter lock, which another thread may hold for a whole
     * request, instead of queueing on it only to find nothing to run. */
    if (!handlers && pushed_since_cleanup.load(std::memory_order_acquire) == 0)
        return;
    tolvane_lock();
    phase_run run = {label, r, handlers, status};
    if (tolvane_catch_exit(r, run_phase_lists, &run))
        *status = SERVER_ERROR;
    tolvane_unlock();
}

int tolvane_run_handler_list(const char *label, request_rec *r, AV *handlers) {
    if (!tolvane_interpreter())
        return handlers ? DECLINED : HANDLERS_ABSENT;
    tolvane_set_context();
    dTHX;
    int status = DECLINED;
    bool pushed = false;
    if (handlers && SvTYPE((SV *)handlers) != SVt_PVAV) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_DEBUG | OSTREL_LOG_NOERRNO, r->server,
                         "[warning] %s stack is not an ARRAY!", label);
        sv_dump((SV *)handlers);
        return DECLINED;
    }
    if (!handlers) {
        SV **svp = tolvane_stacked_handlers()
                       ? hv_fetch(tolvane_stacked_handlers(), label, (I32)std::strlen(label), 0)
                       : nullptr;
        if (!svp)
            return HANDLERS_ABSENT;
        if (!SvROK(*svp) || SvTYPE(SvRV(*svp)) != SVt_PVAV)
            return DECLINED;
        handlers = (AV *)SvRV(*svp);
        pushed = true;
    }
    /* Held while the list runs: a handler may replace the list it is on. */
    SvREFCNT_inc_simple_void_NN((SV *)handlers);
    for (SSize_t i = 0; i <= AvFILL(handlers); ++i) {
        SV **svp = av_fetch(handlers, i, 0);
        if (!svp || !SvTRUE(*svp))
            continue;
        /* The entry is held too: the handler may empty its own list. */
        SV *entry = SvREFCNT_inc_simple_NN(*svp);
        status = perl_call_handler(entry, r, nullptr);
        SvREFCNT_dec(entry);
        if (status != OK && status != DECLINED)
            break;
    }
    if (pushed)
        av_clear(handlers);
    SvREFCNT_dec((SV *)handlers);
    return status;
}

int tolvane_is_method_handler(HV *stash, SV *name) {
    dTHX;
    if (!name || !SvOK(name))
        return 0;
    CV *cv = nullptr;
    HV *st;
    GV *gv;
    cv = sv_2cv(name, &st, &gv, 0);
    if (!cv && stash) {
        GV *mgv = gv_fetchmethod(stash, SvPV_nolen(name));
        if (mgv && isGV(mgv))
            cv = GvCV(mgv);
    }
    if (!cv)
        return 0;
    if (CvMETHOD(cv))
        return 1;
    if (SvPOK(cv) && SvCUR(cv) >= 2 && strnEQ(SvPVX(cv), "$$", 2))
        return 1;
    return 0;
}

namespace {

int is_method_handler_named(pTHX_ HV *stash, const char *method) {
    SV *name = newSVpv(method, 0);
    int answer = tolvane_is_method_handler(stash, name);
    SvREFCNT_dec(name);
    return answer;
}
} // namespace

/*
 * Resolves one handler entry and calls it for r. A plain string names a
 * sub, a package (whose "handler" is meant), Class->method, $object->method
 * or is the source of an anonymous sub; anything else (a code reference)
 * is called as it is. Errors are trapped and become statuses; the error
 * text goes to the log and to the request's "error-notes".
 */
int perl_call_handler(SV *sv, request_rec *r, AV *args) {
    tolvane_set_context();
    dTHX;
    dSP;
    int status = OK;
    int call_depth = tolvane_call_enter(r, sv);
    ENTER;
    SAVETMPS;
    SV *pclass = newSVsv(sv);
    const char *method = "handler";
    bool is_method = false, defined_sub = false, explicit_arrow = false;
    bool skip_call = false;
    HV *stash = nullptr;
    CV *dispatcher = nullptr;
    int count = 0;
    SV *ret = nullptr;

    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    if (cld && cld->dispatch_handler) {
        dispatcher = get_cv(cld->dispatch_handler, 0);
        if (!dispatcher && *cld->dispatch_handler)
            std::fprintf(stderr, "tolvane: unable to fetch PerlDispatchHandler `%s'\n",
                         cld->dispatch_handler);
    }
    if (r->per_dir_config)
        tolvane_request_setup(r);

    const resolved_handler *known = nullptr;
    CV *known_cv = nullptr; /* a named sub's, found by the check that it is there */
    if (!dispatcher && SvTYPE(sv) == SVt_PV && SvPOK(sv) && !resolved_handlers.empty()) {
        /* the key's buffer is kept (the cache is used under the turn
         * only), so a lookup allocates nothing */
        static std::string key;
        key.assign(SvPVX(sv), SvCUR(sv));
        auto it = resolved_handlers.find(key);
        if (it != resolved_handlers.end() && (it->second.code || !it->second.method.empty() ||
                                              (known_cv = get_cv(it->second.name.c_str(), 0))))
            known = &it->second;
    }
    if (known) {
        if (known->code) {
            sv = known->code;
        } else if (!known->method.empty()) {
            SvREFCNT_dec(pclass);
            pclass = newSVpvn(known->name.data(), known->name.size());
            method = known->method.c_str();
            is_method = true;
        } else {
            sv = (SV *)known_cv;
        }
    } else if (!dispatcher && SvTYPE(sv) == SVt_PV && SvPOK(sv)) {
        std::string text(SvPVX(sv), SvCUR(sv));
        char *lookup = ostrel_pstrdup(r->pool, SvPVX(pclass));
        if (strnEQ(lookup, "sub ", 4)) {
            SV *code = eval_pv(lookup, FALSE);
            if (SvTRUE(ERRSV)) {
                skip_call = true;
            } else {
                sv = code;
                if (SvROK(code) && SvTYPE(SvRV(code)) == SVt_PVCV)
                    resolved_handlers[text].code = SvREFCNT_inc_simple_NN(code);
            }
        } else {
            if (char *arrow = std::strstr(lookup, "->")) {
                *arrow = '\0';
                SvREFCNT_dec(pclass);
                pclass = newSVpv(lookup, 0);
                method = arrow + 2;
                is_method = true;
                explicit_arrow = true;
            }
            if (SvPVX(pclass)[0] == '$') {
                SV *obj = eval_pv(SvPVX(pclass), FALSE);
                if (SvTRUE(ERRSV)) {
                    skip_call = true;
                } else if (SvROK(obj) && sv_isobject(obj)) {
                    SvREFCNT_dec(pclass);
                    pclass = newSVsv(obj);
                    stash = SvSTASH(SvRV(obj));
                }
            }
            if (!skip_call) {
                if (!stash && !SvROK(pclass))
                    stash = gv_stashpv(SvPV_nolen(pclass), 0);
                if (!stash)
                    stash = gv_stashpv(lookup, 0);
                if (!is_method)
                    defined_sub = get_cv(lookup, 0) != nullptr;
                if (!defined_sub && stash && !explicit_arrow &&
                    gv_fetchmethod_autoload(stash, method, FALSE))
                    is_method = is_method_handler_named(aTHX_ stash, method);
                /* A package that merely exists (a variable of it was
                 * mentioned) is not loaded yet unless it has the method. */
                bool loadable = !stash || (!explicit_arrow && !tolvane_module_is_loaded(lookup) &&
                                           !gv_fetchmethod_autoload(stash, method, FALSE));
                if (loadable && !defined_sub) {
                    if (tolvane_require_module(lookup, r->server) == 0) {
                        stash = gv_stashpv(lookup, 0);
                        if (stash && !explicit_arrow)
                            is_method = is_method_handler_named(aTHX_ stash, method);
                    }
                    SPAGAIN;
                }
                if (!is_method && !defined_sub) {
                    /* The entry is rewritten so the next call finds the sub
                     * at once (code reading the list sees the sub's name). */
                    if (SvREADONLY(sv))
                        sv = sv_2mortal(newSVsv(sv));
                    sv_catpvs(sv, "::handler");
                }
                /* Kept for the next call: a method of a class named in the
                 * entry, or a sub that now exists. */
                if (!SvROK(pclass) && SvPOK(pclass) && SvPVX(pclass)[0] != '$') {
                    if (is_method) {
                        resolved_handler &k = resolved_handlers[text];
                        k.name = SvPV_nolen(pclass);
                        k.method = method;
                    } else if (get_cv(SvPV_nolen(sv), 0)) {
                        resolved_handlers[text].name = SvPV_nolen(sv);
                    }
                }
            }
        }
    }

    if (!skip_call) {
        /* Resolving the entry ran Perl (eval_pv, require) on this stack,
         * which may have moved it. */
        SPAGAIN;
        ENTER;
        SAVETMPS;
        PUSHMARK(SP);
        if (is_method)
            XPUSHs(sv_2mortal(pclass));
        else
            SvREFCNT_dec(pclass);
        pclass = nullptr;
        XPUSHs(tolvane_request_rec2sv(r));
        if (dispatcher) {
            XPUSHs(sv);
            sv = (SV *)dispatcher;
        }
        if (args) {
            for (SSize_t i = 0; i <= AvFILL(args); ++i) {
                SV **a = av_fetch(args, i, 0);
                XPUSHs(a ? sv_2mortal(SvREFCNT_inc_simple_NN(*a)) : &PL_sv_undef);
            }
        }
        PUTBACK;
        if (is_method)
            count = call_method(method, G_SCALAR | G_EVAL);
        else
            count = call_sv(sv, G_SCALAR | G_EVAL);
        SPAGAIN;
        /* Taken now: what runs before it is read may call into Perl. */
        if (count == 1)
            ret = POPs;
        PUTBACK;
        /* A process the handler forked goes no further into the server. */
        if (tolvane_in_forked_child())
            tolvane_child_exit(SvTRUE(ERRSV) ? 255 : 0);
    } else {
        SvREFCNT_dec(pclass);
        pclass = nullptr;
    }

    const char *uri = r->uri ? r->uri : "";
    int e = tolvane_eval_error_status(r->server);
    if (e == SERVER_ERROR) {
        SV *err = ERRSV;
        (void)hv_store(GvHVn(PL_errgv), uri, (I32)std::strlen(uri), newSVsv(err), 0);
        if (r->notes)
            ostrel_table_set(r->notes, "error-notes", SvPV_nolen(err));
        /* died with its response under way: the client must not take
         * what went out for all of it */
        if (!r->main)
            ostrel_response_cut(r);
        status = SERVER_ERROR;
    } else if (e == DECLINED) {
        status = r->status != HTTP_OK ? r->status : OK;
    } else if (e != OK) {
        status = e;
    } else if (ret) {
        IV v = SvIV(ret);
        if (v == 1 || v == HTTP_OK || v > 600) {
            status = OK;
        } else {
            status = (int)v;
            if (v == SERVER_ERROR && get_sv("Ostrel::ERRSV_CAN_BE_HTTP", 0)) {
                SV **stored = hv_fetch(GvHVn(PL_errgv), uri, (I32)std::strlen(uri), 0);
                if (stored)
                    tolvane_error_is_http_status(*stored, &status);
            }
        }
    } else {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server, "%s",
                         "perl_call did not return a status arg, assuming OK");
        status = OK;
    }
    if (!skip_call) {
        FREETMPS;
        LEAVE;
    }
    tolvane_halt_done();
    FREETMPS;
    LEAVE;
    tolvane_call_leave(call_depth);
    return status;
}

int tolvane_push_handlers(SV *self, const char *label, SV *entry, AV *handlers) {
    dTHX;
    if (!self || !entry || !SvTRUE(entry) || !tolvane_stacked_handlers())
        return 0;
    bool fresh = false;
    I32 len = (I32)std::strlen(label);
    if (!handlers && std::strcmp(label, "PerlChildExitHandler") != 0)
        pushed_since_cleanup.fetch_add(1, std::memory_order_release);
    if (!handlers) {
        SV **svp = hv_fetch(tolvane_stacked_handlers(), label, len, 0);
        if (svp && SvTRUE(*svp) && SvROK(*svp) && SvTYPE(SvRV(*svp)) == SVt_PVAV) {
            handlers = (AV *)SvRV(*svp);
        } else {
            handlers = newAV();
            fresh = true;
        }
    }
    if (!(SvROK(entry) && SvTYPE(SvRV(entry)) == SVt_PVCV) && !SvPOK(entry))
        warn("tolvane_push_handlers: Not a subroutine name or CODE reference!");
    av_push(handlers, SvREFCNT_inc_simple_NN(entry));
    if (fresh)
        (void)hv_store(tolvane_stacked_handlers(), label, len, newRV_noinc((SV *)handlers), 0);
    return 1;
}
