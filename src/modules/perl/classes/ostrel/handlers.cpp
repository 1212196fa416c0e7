/*
 * The request class's handler-stack and interpreter-control methods that
 * need more than a line of glue (ostrel/handlers.xsh): set_handlers and
 * its undo at the end of the request, the cleanup code registered at run
 * time (register_cleanup, post_connection), perl_hook's feature table,
 * module, as_string.
 *
 * Everything runs in the interpreter with the interpreter lock held; the
 * two pool cleanups here take the lock themselves, since the server runs
 * them when it clears a request's pool.
 */
#include "interp/tolvane.h"

namespace {

/* A new array holding the elements of from themselves (one more reference
 * each), not copies. */
AV *same_elements(pTHX_ AV *from) {
    AV *to = newAV();
    if (!from)
        return to;
    for (SSize_t i = 0; i <= AvFILL(from); ++i) {
        SV **e = av_fetch(from, i, 0);
        av_push(to, e ? SvREFCNT_inc_simple_NN(*e) : newSV(0));
    }
    return to;
}

void fill_from(pTHX_ AV *target, AV *from) {
    av_clear(target);
    for (SSize_t i = 0; from && i <= AvFILL(from); ++i) {
        SV **e = av_fetch(from, i, 0);
        av_push(target, e ? SvREFCNT_inc_simple_NN(*e) : newSV(0));
    }
}

/*
 * One set_handlers change, undone when the request's pool is cleared.
 * The list a slot holds is changed in place rather than swapped for
 * another array: the configured lists belong to per-directory records
 * that other requests share, and a request waiting for the interpreter
 * lock may already hold the slot's array. A slot that held no list gets
 * an array of its own, taken back by the undo (see take_spare_list).
 */
struct set_handlers_undo {
    AV **slot;
    AV *list;  /* the array the slot held or got */
    AV *saved; /* its elements before the change */
    int fresh; /* the slot held no list before */
};

/*
 * The arrays given to slots that held no list are not freed by the undo
 * but emptied and kept for the next such change: a request of another
 * thread may have read the slot before it waited for the interpreter
 * lock, and must then find an empty list, not freed memory. Every Perl
 * request holds the lock for its whole run, so by the time such a reader
 * runs, every kept array is empty again. They live in a Perl array, so
 * they go with the interpreter.
 */
AV *take_spare_list(pTHX) {
    AV *spares = get_av("Ostrel::__SpareHandlerLists", GV_ADD);
    if (AvFILL(spares) >= 0) {
        SV *rv = av_pop(spares);
        AV *list = (AV *)SvREFCNT_inc_simple_NN(SvRV(rv));
        SvREFCNT_dec(rv);
        return list;
    }
    return newAV();
}

void keep_spare_list(pTHX_ AV *list) {
    av_clear(list);
    av_push(get_av("Ostrel::__SpareHandlerLists", GV_ADD), newRV_noinc((SV *)list));
}

void undo_set_handlers(void *data) {
    set_handlers_undo *u = static_cast<set_handlers_undo *>(data);
    if (!tolvane_interpreter())
        return;
    tolvane_perl_lock guard;
    dTHX;
    if (u->fresh) {
        if (*u->slot == u->list)
            *u->slot = nullptr;
        keep_spare_list(aTHX_ u->list);
    } else {
        fill_from(aTHX_ u->list, u->saved);
    }
    SvREFCNT_dec((SV *)u->saved);
}

/* The cleanup code registered for one request. Each request has its own
 * list (in its perl_req_rec): a process-wide one would run code of one
 * request in another's cleanup, or in a sub-request's. Entries that
 * cleanup code registers run too (the bound is read again at each step);
 * a failing entry is logged by perl_call_handler and the next one runs. */
void run_cleanup_list(pTHX_ request_rec *r, perl_req_rec *rr) {
    AV *list = rr->runtime_cleanups;
    rr->runtime_cleanups_done = 1;
    if (!list)
        return;
    for (SSize_t i = 0; i <= AvFILL(list); ++i) {
        SV **e = av_fetch(list, i, 0);
        if (!e)
            continue;
        SV *entry = SvREFCNT_inc_simple_NN(*e);
        (void)perl_call_handler(entry, r, nullptr);
        SvREFCNT_dec(entry);
    }
    rr->runtime_cleanups = nullptr;
    av_undef(list);
    SvREFCNT_dec((SV *)list);
}

/* The pool cleanup of a request whose list request_cleanup does not run
 * (a sub-request, a redirected request). */
void runtime_cleanup_runner(void *data) {
    request_rec *r = static_cast<request_rec *>(data);
    perl_req_rec *rr = tolvane_interpreter() ? tolvane_req_rec(r, 0) : nullptr;
    if (!rr || rr->request_cleanup_set || rr->runtime_cleanups_done)
        return;
    tolvane_perl_lock guard;
    dTHX;
    run_cleanup_list(aTHX_ r, rr);
}

struct feature {
    const char *name;
    int answer;
};

const feature features[] = {
    {"Access", 1},         {"Authen", 1},
    {"Authz", 1},          {"Cleanup", 1},
    {"Dispatch", 1},       {"DirectiveHandlers", 1},
    {"Fixup", 1},          {"HeaderParser", 1},
    {"Init", 1},           {"Log", 1},
    {"MethodHandlers", 1}, {"PostReadRequest", 1},
    {"Restart", 1},        {"SSI", 1},
    {"Sections", 1},       {"StackedHandlers", 1},
    {"Trans", 1},          {"Type", 1},
    {"ChildInit", 0},      {"ChildExit", 0},
};

void append_table_lines(pTHX_ SV *out, const table *t) {
    if (!t)
        return;
    const array_header *arr = ostrel_table_elts(t);
    const table_entry *e = (const table_entry *)arr->elts;
    for (int i = 0; i < arr->nelts; ++i) {
        if (e[i].key)
            sv_catpvf(out, "%s: %s\n", e[i].key, e[i].val ? e[i].val : "");
    }
}

} // namespace

void tolvane_set_handlers(request_rec *r, const char *hook, SV *sv) {
    dTHX;
    AV **slot = tolvane_handler_slot(r, hook);
    if (slot) {
        bool empty_it = sv == &PL_sv_undef || (SvIOK(sv) && SvIV(sv) == DONE);
        bool replace = SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVAV;
        if (!empty_it && !replace)
            croak("Can't set_handler with that value");
        AV *now = *slot;
        if (now && SvREFCNT((SV *)now) == 0)
            now = nullptr;
        if (empty_it && !tolvane_handlers_present(now)) {
            /* Nothing configured: nothing to empty or undo. */
        } else {
            set_handlers_undo *u =
                (set_handlers_undo *)ostrel_pcalloc(r->pool, sizeof(set_handlers_undo));
            u->slot = slot;
            if (now) {
                u->list = now;
                u->saved = same_elements(aTHX_ now);
            } else {
                u->list = take_spare_list(aTHX);
                u->saved = newAV();
                u->fresh = 1;
                *slot = u->list;
            }
            if (empty_it)
                av_clear(u->list);
            else
                fill_from(aTHX_ u->list, (AV *)SvRV(sv));
            ostrel_register_cleanup(r->pool, u, undo_set_handlers, ostrel_null_cleanup);
        }
    }
    if (HV *stacked = tolvane_stacked_handlers())
        (void)hv_delete(stacked, hook, (I32)std::strlen(hook), G_DISCARD);
}

void tolvane_run_runtime_cleanups(request_rec *r) {
    dTHX;
    perl_req_rec *rr = tolvane_req_rec(r, 0);
    if (rr && !rr->runtime_cleanups_done) {
        tolvane_lock();
        run_cleanup_list(aTHX_ r, rr);
        tolvane_unlock();
    }
}

void tolvane_register_cleanup(request_rec *r, SV *sv) {
    dTHX;
    perl_req_rec *rr = tolvane_req_rec(r, 1);
    if (!rr)
        croak("Ostrel->register_cleanup: the request has no per-request record");
    if (rr->runtime_cleanups_done && !rr->runtime_cleanups) {
        /* The request's cleanups have run (this is code run after them,
         * an END block say): the new entry runs now. */
        (void)perl_call_handler(sv, r, nullptr);
        return;
    }
    if (!rr->runtime_cleanups) {
        /* A sub-request does not become the current request: its parent
         * still is, and the sub-request's record goes before the parent's. */
        if (!r->main)
            perl_request_rec(r);
        rr->runtime_cleanups = newAV();
        ostrel_register_cleanup(r->pool, r, runtime_cleanup_runner, ostrel_null_cleanup);
        if (perl_dir_rec *cld = r->per_dir_config ? tolvane_dir_rec(r->per_dir_config) : nullptr)
            cld->flags |= DIR_CLEANUP_SET;
    }
    av_push(rr->runtime_cleanups, SvREFCNT_inc_simple_NN(sv));
}

int tolvane_perl_hook(const char *name) {
    dTHX;
    for (const feature &f : features)
        if (std::strcmp(f.name, name) == 0)
            return f.answer;
    char copy[56];
    std::strncpy(copy, name, 55);
    copy[55] = '\0';
    char *api = std::strstr(copy, "Api");
    if (!api)
        return -1;
    *api = '\0';
    if (std::strcmp(copy, "Uri") == 0)
        std::strcpy(copy, "URI");
    SV *sub = newSVpvf("Ostrel::%s::bootstrap", copy);
    int answer = get_cv(SvPV_nolen(sub), 0) ? 1 : 0;
    SvREFCNT_dec(sub);
    return answer;
}

int tolvane_module(SV *sv, SV *name) {
    dTHX;
    STRLEN len;
    const char *n = SvPV(name, len);
    if (len >= 2 && n[len - 2] == '.' && n[len - 1] == 'c')
        return ostrel_find_linked_module(n) ? 1 : 0;
    /* The first argument is the invocant (Ostrel->module, $r->module, or
     * undef in a plain call); it does not change the answer. */
    if (sv)
        return tolvane_module_is_loaded(n) ? 1 : 0;
    return 0;
}

SV *tolvane_as_string(request_rec *r) {
    dTHX;
    SV *out = newSVpvs("");
    sv_catpvf(out, "%s\n", r->the_request ? r->the_request : "");
    append_table_lines(aTHX_ out, r->headers_in);
    sv_catpvf(out, "\n%s %s\n", r->protocol ? r->protocol : "",
              r->status_line ? r->status_line : ostrel_get_status_line(r->status));
    append_table_lines(aTHX_ out, r->headers_out);
    append_table_lines(aTHX_ out, r->err_headers_out);
    sv_catpvs(out, "\n");
    return out;
}
