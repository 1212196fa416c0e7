/*
 * The table class Ostrel::Table: a server table seen from Perl as a hash
 * tied to it, plus what a hash cannot say about a table whose keys repeat
 * (every value of a key, one more entry, merging, a walk with a callback).
 *
 * Three Perl values take part: the inner table object (Ostrel::table, a
 * reference to the table's address) that tolvane_tie_table hands to
 * TIEHASH; the tie object (Ostrel::Table, a reference to the address of a
 * tied_table_rec) that TIEHASH makes; and the tied hash, itself blessed
 * into Ostrel::Table, that Perl code holds. Table.xs reaches the record
 * from either of the last two through hvrv2table. The record lives until
 * the DESTROY of the tied hash; the table belongs to its pool.
 *
 * The iteration keeps its position in the record: keys() and each() visit
 * every entry, so a key held by three entries is listed three times.
 */
#include <strings.h>

#include "interp/tolvane.h"

namespace {

/* Calls fn for the string of sv, or for each element's string when sv is
 * a reference to an array. */
template <typename Fn> void each_string(pTHX_ SV *sv, Fn fn) {
    if (SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVAV) {
        AV *av = (AV *)SvRV(sv);
        for (SSize_t i = 0; i <= AvFILL(av); ++i) {
            SV **e = av_fetch(av, i, 0);
            fn(e ? SvPV_nolen(*e) : "");
        }
    } else {
        fn(SvPV_nolen(sv));
    }
}

struct do_walk {
    SV *cv;
    table *filter;
};

/* The visitor of Ostrel::Table::do: the callback's result, as an integer,
 * says whether the walk goes on. */
int do_visit(void *data, const char *key, const char *val) {
    dTHX;
    do_walk *w = static_cast<do_walk *>(data);
    if (!key)
        return 1;
    if (w->filter && !ostrel_table_get(w->filter, key))
        return 1;
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    XPUSHs(sv_2mortal(newSVpv(key, 0)));
    XPUSHs(sv_2mortal(tolvane_string_sv(aTHX_ val)));
    PUTBACK;
    int count = call_sv(w->cv, G_SCALAR);
    SPAGAIN;
    SV *res = count > 0 ? POPs : &PL_sv_undef; /* SvIV evaluates its argument twice */
    int go_on = (int)SvIV(res);
    PUTBACK;
    FREETMPS;
    LEAVE;
    return go_on;
}

/* The guard of a tied table over a request's table: when the request's
 * pool is cleared the record forgets the table, so a Perl value that kept
 * the tied hash beyond the request gets an error instead of freed memory.
 * It runs in the pool's clearing, perhaps in another thread than Perl
 * code using the hash, so it takes the interpreter lock. */
void table_gone(void *data) {
    tied_table_rec *t = static_cast<tied_table_rec *>(data);
    tolvane_lock();
    t->utable = nullptr;
    t->iter_arr = nullptr;
    t->iter_elts = nullptr;
    t->guard_pool = nullptr;
    t->gone = 1;
    tolvane_unlock();
}

/* The guards live in a sub-pool of the request's pool: a pool runs its
 * own cleanups before it destroys its sub-pools, so the tables stay usable
 * by the cleanup handlers of the request. Only one request runs Perl code
 * at a time (its first handler takes a level of the interpreter lock that
 * its cleanup gives back), so one sub-pool is current. */
request_rec *guarded_request = nullptr;
pool *guard_subpool = nullptr;

void guard_subpool_gone(void *data) {
    tolvane_lock();
    if (guard_subpool == data) {
        guard_subpool = nullptr;
        guarded_request = nullptr;
    }
    tolvane_unlock();
}

pool *request_guard_pool(request_rec *r) {
    if (guarded_request != r || !guard_subpool) {
        guard_subpool = ostrel_pool_create_sub(r->pool);
        guarded_request = r;
        ostrel_register_cleanup(guard_subpool, guard_subpool, guard_subpool_gone,
                                ostrel_null_cleanup);
    }
    return guard_subpool;
}

} // namespace

tied_table_rec *tolvane_table_rec_of(SV *self) {
    dTHX;
    tied_table_rec *t = (tied_table_rec *)hvrv2table(self);
    if (t && t->gone)
        croak("Ostrel::Table used after the end of its request");
    return t;
}

SV *tolvane_table_tiehash(SV *inner) {
    dTHX;
    if (!SvROK(inner) || !sv_derived_from(inner, "Ostrel::table"))
        croak("table is not of type Ostrel::table");
    tied_table_rec *t = (tied_table_rec *)safecalloc(1, sizeof(tied_table_rec));
    t->utable = (table *)hvrv2table(inner);
    request_rec *cur = perl_request_rec(nullptr);
    if (t->utable && cur && t->utable->a.pool == cur->pool) {
        t->guard_pool = request_guard_pool(cur);
        ostrel_register_cleanup(t->guard_pool, t, table_gone, ostrel_null_cleanup);
    }
    SV *obj = newSV(0);
    sv_setref_pv(obj, "Ostrel::Table", (void *)t);
    return obj;
}

SV *tolvane_table_new(request_rec *r, int nalloc) {
    dTHX;
    if (!r)
        return newSV(0);
    return newSVsv(tolvane_tie_table(ostrel_make_table(r->pool, nalloc)));
}

/* Only the tied hash's DESTROY frees the record: the tie object is
 * destroyed too (when the tie goes), and must leave the record to it. */
void tolvane_table_destroy(SV *self) {
    dTHX;
    if (!SvROK(self) || SvTYPE(SvRV(self)) != SVt_PVHV)
        return;
    HV *hv = (HV *)SvRV(self);
    MAGIC *mg = SvMAGICAL((SV *)hv) ? mg_find((SV *)hv, PERL_MAGIC_tied) : nullptr;
    if (!mg || !mg->mg_obj || !SvROK(mg->mg_obj))
        return;
    SV *obj = SvRV(mg->mg_obj);
    tied_table_rec *t = INT2PTR(tied_table_rec *, SvIV(obj));
    if (!t)
        return;
    if (t->guard_pool)
        ostrel_kill_cleanup(t->guard_pool, t, table_gone);
    safefree(t);
    sv_setiv(obj, 0);
}

SV **tolvane_table_push_values(SV **sp, tied_table_rec *t, const char *key, int all) {
    dTHX;
    if (!t || !t->utable) {
        XPUSHs(&PL_sv_undef);
        return sp;
    }
    if (!all) {
        XPUSHs(sv_2mortal(tolvane_string_sv(aTHX_ ostrel_table_get(t->utable, key))));
        return sp;
    }
    const array_header *arr = ostrel_table_elts(t->utable);
    const table_entry *e = (const table_entry *)arr->elts;
    for (int i = 0; i < arr->nelts; ++i) {
        if (e[i].key && strcasecmp(e[i].key, key) == 0)
            XPUSHs(sv_2mortal(tolvane_string_sv(aTHX_ e[i].val)));
    }
    return sp;
}

SV *tolvane_table_exists(tied_table_rec *t, const char *key) {
    dTHX;
    if (!t || !t->utable)
        return newSV(0);
    return newSVsv(ostrel_table_get(t->utable, key) ? &PL_sv_yes : &PL_sv_no);
}

SV *tolvane_table_delete(tied_table_rec *t, SV *sv, int want_value) {
    dTHX;
    if (!t || !t->utable)
        return newSV(0);
    SV *old = want_value ? tolvane_string_sv(aTHX_ ostrel_table_get(t->utable, SvPV_nolen(sv)))
                         : newSV(0);
    each_string(aTHX_ sv, [t](const char *key) { ostrel_table_unset(t->utable, key); });
    return old;
}

void tolvane_table_store(tied_table_rec *t, const char *key, const char *val) {
    if (t && t->utable)
        ostrel_table_set(t->utable, key, val);
}

void tolvane_table_clear(tied_table_rec *t) {
    if (t && t->utable)
        ostrel_clear_table(t->utable);
}

SV *tolvane_table_firstkey(tied_table_rec *t) {
    dTHX;
    if (!t || !t->utable)
        return newSV(0);
    const array_header *arr = ostrel_table_elts(t->utable);
    t->iter_arr = arr;
    t->ix = 0;
    if (arr->nelts <= 0)
        return newSV(0);
    t->iter_elts = (table_entry *)arr->elts;
    return tolvane_table_nextkey(t);
}

SV *tolvane_table_nextkey(tied_table_rec *t) {
    dTHX;
    if (!t || !t->iter_arr)
        return newSV(0);
    /* Entries whose key was cleared are passed over. */
    while (t->ix < t->iter_arr->nelts) {
        const table_entry *e = (const table_entry *)t->iter_arr->elts;
        const char *key = e[t->ix++].key;
        if (key)
            return newSVpv(key, 0);
    }
    return newSV(0);
}

void tolvane_table_add_values(tied_table_rec *t, const char *key, SV *sv, int merge) {
    dTHX;
    if (!t || !t->utable)
        return;
    each_string(aTHX_ sv, [t, key, merge](const char *val) {
        if (merge)
            ostrel_table_merge(t->utable, key, val);
        else
            ostrel_table_add(t->utable, key, val);
    });
}

void tolvane_table_do(tied_table_rec *t, SV *cv, SV **keys, int nkeys) {
    dTHX;
    if (!t || !t->utable)
        return;
    do_walk w{cv, nullptr};
    if (nkeys > 0) {
        w.filter = ostrel_make_table(t->utable->a.pool, nkeys);
        for (int i = 0; i < nkeys; ++i)
            ostrel_table_set(w.filter, SvPV_nolen(keys[i]), "1");
    }
    ostrel_table_do(do_visit, &w, t->utable, nullptr);
}
