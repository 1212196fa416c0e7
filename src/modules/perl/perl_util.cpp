/*
 * The bridge between the server's records and Perl values, and the support
 * for loading and evaluating Perl code.
 *
 * Request objects are references to a scalar holding a request record's
 * address, blessed into Ostrel; sv2request_rec turns whatever Perl code
 * hands a method back into a record. Server tables appear as hashes tied to
 * Ostrel::Table, server string arrays as array references. The loading
 * helpers require modules and files inside an eval and classify what is
 * left in $@: nothing, a halt through Ostrel::exit, an HTTP status carried
 * by the error text, or a real error that is logged. END blocks of scripts
 * compiled by the script registry are kept per package and run at the end
 * of each request. The CGI helpers keep %ENV clean between requests and tie
 * the standard handles to the request.
 *
 * A request object can outlive its request: Perl code may keep it in a
 * global and use it in a later request, when the record it points at has
 * gone with its pool. The module therefore keeps the set of request
 * records that are alive, each with a serial number that the objects made
 * by request_rec2sv carry too (a record's memory is reused by later
 * requests, so the address alone cannot tell an old request from a new
 * one), and sv2request_rec refuses a record that is not alive with a Perl
 * exception.
 *
 * All of it runs in the one interpreter of the process with the
 * interpreter lock held (or during configuration, in one thread), except
 * the forgetting of a record, which runs in its pool's cleanup.
 */
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tolvane.h"

namespace {

/* The request being served; see perl_request_rec. Cleared when that
 * request's pool goes, which may happen without the interpreter lock. */
std::atomic<request_rec *> current_request{nullptr};

/* The request records that are alive, with the serial number each got
 * when it was first seen. A record is added when a request object is made
 * for it, when it becomes the current request or when a phase hook of
 * the module sees it; a cleanup on its pool removes it. The pool cleanup
 * runs in the request's thread, possibly without the interpreter lock, so
 * the set has a lock of its own. */
struct live_records {
    std::mutex lock;
    std::unordered_map<const request_rec *, unsigned long> serials;
    unsigned long last_serial = 0;
};
live_records &live() {
    /* Never destroyed: cleanups may run at exit. A handler may fork while
     * another thread holds the lock, and the child (one thread, the
     * forking one) would find it held for ever: it is held across fork. */
    static live_records *set = [] {
        auto *made = new live_records;
        pthread_atfork([] { live().lock.lock(); }, [] { live().lock.unlock(); },
                       [] { live().lock.unlock(); });
        return made;
    }();
    return *set;
}

/* The extension magic that request_rec2sv puts on an object's scalar:
 * its pointer is the record (as any extension's may be), its object the
 * serial number of the record's life the object was made in. */
MGVTBL request_object_vtbl = {nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr};

/* Registry package name -> reference to an array of its END blocks. */
HV *rgy_endav_table = nullptr;

/* Set by halt_request, cleared when the halt has been classified: the
 * halt dies with an empty error, which an eval inside the handler may
 * catch, so $@ cannot tell the server that the handler ended by exit. */
bool halt_pending = false;

/* Calls of set_process_ids since the last interpreter shutdown. */
long process_ids_set = 0;

/* The short name of the calling sub, for error messages. */
const char *cv_short_name(CV *cv) {
    if (cv && CvGV(cv))
        return GvNAME(CvGV(cv));
    return "unknown method";
}

/* A module name as written in Perl: words of letters, digits and
 * underscores joined by "::". Anything else would be Perl code once
 * written into "require NAME". */
bool is_module_name(const char *name) {
    if (!name || !*name)
        return false;
    const char *p = name;
    while (*p) {
        if (!(isALPHA(*p) || *p == '_'))
            return false;
        while (isWORDCHAR(*p))
            ++p;
        if (!*p)
            return true;
        if (p[0] == ':' && p[1] == ':' && p[2])
            p += 2;
        else if (p[0] == '\'' && p[1])
            p += 1;
        else
            return false;
    }
    return true;
}

IV sv_address(pTHX_ SV *sv) {
    return SvIOK(sv) ? SvIVX(sv) : SvIV(sv);
}

void untie_handle(pTHX_ const char *name, request_rec *only) {
    GV *gv = gv_fetchpv(name, 0, SVt_PVIO);
    if (!gv || !GvIOp(gv))
        return;
    SV *io = (SV *)GvIOp(gv);
    MAGIC *mg = SvMAGICAL(io) ? mg_find(io, PERL_MAGIC_tiedscalar) : nullptr;
    if (!mg)
        return;
    if (only) {
        SV *obj = mg->mg_obj;
        if (!obj || !SvROK(obj) || SvTYPE(SvRV(obj)) != SVt_PVMG)
            return;
        /* Ties to r, and to any other request object: one of a sub-request
         * or an internal redirect of r, which ends with r. A tie of the
         * handler's own making stays. */
        bool request_object = sv_isobject(obj) && (sv_derived_from(obj, "Ostrel") ||
                                                   sv_derived_from(obj, "Ostrel::FakeRequest"));
        if (!request_object && INT2PTR(request_rec *, sv_address(aTHX_ SvRV(obj))) != only)
            return;
    }
    sv_unmagic(io, PERL_MAGIC_tiedscalar);
}

void tie_handle(pTHX_ const char *name, request_rec *r) {
    GV *gv = gv_fetchpv(name, GV_ADD, SVt_PVIO);
    IO *io = GvIOn(gv);
    sv_unmagic((SV *)io, PERL_MAGIC_tiedscalar);
    SV *obj = request_rec2sv(r);
    sv_magic((SV *)io, obj, PERL_MAGIC_tiedscalar, nullptr, 0);
}

} // namespace

/* ---- request objects and the current request ---- */

namespace {

/* The pool cleanup that ends a record's life for the module. */
void forget_request(void *data) {
    const request_rec *r = static_cast<const request_rec *>(data);
    {
        live_records &set = live();
        std::lock_guard<std::mutex> g(set.lock);
        set.serials.erase(r);
    }
    request_rec *expected = const_cast<request_rec *>(r);
    current_request.compare_exchange_strong(expected, nullptr);
}

/* The record a request object's scalar stands for, and the serial number
 * it carries (0 when it carries none: objects made by Perl code or by
 * other extensions hold only the address). */
request_rec *object_record(pTHX_ SV *obj, unsigned long *serial) {
    *serial = 0;
    MAGIC *mg = SvMAGICAL(obj) ? mg_find(obj, PERL_MAGIC_ext) : nullptr;
    if (mg && mg->mg_ptr) {
        if (mg->mg_virtual == &request_object_vtbl && mg->mg_obj)
            *serial = (unsigned long)SvUV(mg->mg_obj);
        return (request_rec *)mg->mg_ptr;
    }
    return INT2PTR(request_rec *, sv_address(aTHX_ obj));
}

/* The record a handle's tie object stands for (a request object, or the
 * discarding object of discard_script_output), or null for anything else. */
request_rec *tie_record(pTHX_ SV *obj, unsigned long *serial) {
    *serial = 0;
    if (!obj || !SvROK(obj) || SvTYPE(SvRV(obj)) != SVt_PVMG)
        return nullptr;
    return object_record(aTHX_ SvRV(obj), serial);
}

} // namespace

unsigned long tolvane_request_alive(request_rec *r) {
    if (!r)
        return 0;
    live_records &set = live();
    unsigned long serial;
    {
        std::lock_guard<std::mutex> g(set.lock);
        auto found = set.serials.find(r);
        if (found != set.serials.end())
            return found->second;
        serial = ++set.last_serial;
        set.serials.emplace(r, serial);
    }
    if (r->pool)
        ostrel_register_cleanup(r->pool, r, forget_request, ostrel_null_cleanup);
    return serial;
}

unsigned long tolvane_request_serial(const request_rec *r) {
    live_records &set = live();
    std::lock_guard<std::mutex> g(set.lock);
    auto found = set.serials.find(r);
    return found != set.serials.end() ? found->second : 0;
}

request_rec *tolvane_object_request(SV *inner, bool *ended) {
    dTHX;
    unsigned long want;
    request_rec *r = object_record(aTHX_ inner, &want);
    unsigned long serial = r ? tolvane_request_serial(r) : 0;
    *ended = r && (serial == 0 || (want != 0 && want != serial));
    return r;
}

SV *request_rec2sv(request_rec *r) {
    dTHX;
    SV *rv = sv_setref_pv(sv_newmortal(), "Ostrel", (void *)r);
    if (!r)
        return rv;
    unsigned long serial = tolvane_request_alive(r);
    SV *serial_sv = newSVuv(serial);
    MAGIC *mg = sv_magicext(SvRV(rv), serial_sv, PERL_MAGIC_ext, &request_object_vtbl, nullptr, 0);
    SvREFCNT_dec(serial_sv); /* the magic holds it now */
    mg->mg_ptr = (char *)r;  /* mg_len stays 0: Perl does not free the pointer */
    return rv;
}

request_rec *sv2request_rec(SV *in, const char *pclass, CV *cv) {
    dTHX;
    if (in == &PL_sv_undef)
        return nullptr;
    SV *sv = in;
    while (SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVHV) {
        HV *hv = (HV *)SvRV(sv);
        SV **svp = nullptr;
        if (hv_exists(hv, "_r", 2))
            svp = hv_fetch(hv, "_r", 2, 0);
        if (!svp && hv_exists(hv, "r", 1))
            svp = hv_fetch(hv, "r", 1, 0);
        if (!svp) {
            const char *cls = SvOBJECT((SV *)hv) ? HvNAME(SvSTASH((SV *)hv)) : "HASH";
            croak("method `%s' invoked by a `%s' object with no `r' key!", cv_short_name(cv),
                  cls ? cls : "HASH");
        }
        sv = *svp;
        SvGETMAGIC(sv);
        if (!(SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVHV))
            break;
    }
    if (SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVMG) {
        if (!sv_derived_from(sv, pclass))
            return nullptr;
        bool ended;
        request_rec *r = tolvane_object_request(SvRV(sv), &ended);
        if (r && ended)
            croak("Ostrel->%s: request object used after its request ended", cv_short_name(cv));
        return r;
    }
    request_rec *r = perl_request_rec(nullptr);
    if (!r)
        croak("Ostrel->%s called without setting Ostrel->request!", cv_short_name(cv));
    return r;
}

request_rec *perl_request_rec(request_rec *r) {
    if (r) {
        tolvane_request_alive(r);
        current_request.store(r);
        return nullptr;
    }
    return current_request.load();
}

void perl_clear_current_request(void) {
    current_request.store(nullptr);
}

pool *perl_get_startup_pool(void) {
    dTHX;
    SV *sv = get_sv("Ostrel::__POOL", 0);
    if (!sv || !SvROK(sv))
        return nullptr;
    return INT2PTR(pool *, sv_address(aTHX_ SvRV(sv)));
}

server_rec *perl_startup_server(void) {
    dTHX;
    /* $Ostrel::__SERVER is set when the interpreter starts; an interpreter
     * that lives on (linked in) sees the configuration read again, and
     * the record it names go. The core's main server is the one in effect. */
    if (ostrel_main_server && get_sv("Ostrel::__SERVER", 0))
        return ostrel_main_server;
    SV *sv = get_sv("Ostrel::__SERVER", 0);
    if (!sv || !SvROK(sv))
        return nullptr;
    return INT2PTR(server_rec *, sv_address(aTHX_ SvRV(sv)));
}

pool *perl_current_pool(void) {
    if (request_rec *r = current_request.load())
        return r->pool;
    return perl_get_startup_pool();
}

/* ---- tied tables and string arrays ---- */

void perl_tie_hash(HV *hv, const char *pclass, SV *arg) {
    dTHX;
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    XPUSHs(sv_2mortal(newSVpv(pclass, 0)));
    if (arg)
        XPUSHs(arg);
    PUTBACK;
    int count = call_method("TIEHASH", G_SCALAR | G_EVAL);
    SPAGAIN;
    SV *obj = count > 0 ? POPs : &PL_sv_undef;
    PUTBACK;
    if (SvTRUE(ERRSV))
        warn("perl_tie_hash: %s", SvPV_nolen(ERRSV));
    sv_unmagic((SV *)hv, PERL_MAGIC_tied);
    sv_magic((SV *)hv, obj, PERL_MAGIC_tied, nullptr, 0);
    FREETMPS;
    LEAVE;
}

SV *tolvane_tie_table(table *t) {
    dTHX;
    HV *hv = newHV();
    SV *inner = sv_newmortal();
    /* A request without the table (a restart handler's) gets a hash over
     * no table, which answers as an empty one: the address 0, not undef. */
    sv_setref_iv(inner, "Ostrel::table", PTR2IV(t));
    perl_tie_hash(hv, "Ostrel::Table", inner);
    SV *rv = newRV_noinc((SV *)hv);
    sv_bless(rv, gv_stashpv("Ostrel::Table", GV_ADD));
    return sv_2mortal(rv);
}

void *hvrv2table(SV *rv) {
    dTHX;
    if (!SvROK(rv))
        croak("hvrv2table: not a reference");
    SV *target = SvRV(rv);
    if (SvTYPE(target) == SVt_PVHV) {
        MAGIC *mg = SvMAGICAL(target) ? mg_find(target, PERL_MAGIC_tied) : nullptr;
        if (!mg)
            croak("HV is not magic!");
        SV *obj = mg->mg_obj;
        if (!obj || !SvROK(obj))
            croak("HV is not magic!");
        target = SvRV(obj);
    }
    return INT2PTR(void *, sv_address(aTHX_ target));
}

SV *array_header2avrv(array_header *arr) {
    dTHX;
    AV *av = newAV();
    if (arr) {
        char **elts = (char **)arr->elts;
        for (int i = 0; i < arr->nelts; ++i)
            av_push(av, newSVpv(elts[i] ? elts[i] : "", 0));
    }
    return newRV_noinc((SV *)av);
}

array_header *avrv2array(SV *avrv, pool *p) {
    dTHX;
    AV *av = (AV *)SvRV(avrv);
    array_header *arr = ostrel_make_array(p, (int)(AvFILL(av) + 1), sizeof(char *));
    for (SSize_t i = 0; i <= AvFILL(av); ++i) {
        SV **svp = av_fetch(av, i, 0);
        *(char **)ostrel_push_array(arr) = ostrel_pstrdup(p, svp ? SvPV_nolen(*svp) : "");
    }
    return arr;
}

/* ---- loading code ---- */

SV *module_name2file(const char *name) {
    dTHX;
    SV *sv = newSVpv(name, 0);
    char *s = SvPVX(sv);
    STRLEN len = SvCUR(sv);
    for (STRLEN i = 0; i + 1 < len; ++i) {
        if (s[i] == ':' && s[i + 1] == ':') {
            s[i] = '/';
            memmove(s + i + 1, s + i + 2, len - i - 1); /* includes the NUL */
            --len;
        }
    }
    SvCUR_set(sv, len);
    sv_catpvs(sv, ".pm");
    return sv;
}

int module_is_loaded(const char *name) {
    dTHX;
    SV *file = module_name2file(name);
    int loaded = hv_exists_ent(GvHVn(PL_incgv), file, 0) ? 1 : 0;
    SvREFCNT_dec(file);
    return loaded;
}

int require_module(const char *name, server_rec *s) {
    dTHX;
    if (!is_module_name(name)) {
        sv_setpvf(ERRSV, "Can't load `%s': not a Perl module name\n", name ? name : "");
        if (s)
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, s,
                             "Can't load `%s': not a Perl module name", name ? name : "");
        return -1;
    }
    ENTER;
    SAVETMPS;
    SV *code = sv_2mortal(newSVpvf("require %s", name));
    eval_sv(code, G_DISCARD);
    FREETMPS;
    LEAVE;
    if (s)
        return eval_error_status(s) == OK ? 0 : -1;
    return SvTRUE(ERRSV) ? -1 : 0;
}

void require_file(const char *name) {
    dTHX;
    /* The name travels in a variable, so none of its characters is code. */
    sv_setpv(get_sv("Ostrel::__RequireFile", GV_ADD), name);
    ENTER;
    SAVETMPS;
    eval_pv("require $Ostrel::__RequireFile;", FALSE);
    FREETMPS;
    LEAVE;
}

int load_startup_script(server_rec *s, const char *name, int warn) {
    dTHX;
    if (!name)
        return OK;
    U8 old_dowarn = PL_dowarn;
    PL_dowarn = warn ? (PL_dowarn | G_WARN_ON) : (PL_dowarn & ~G_WARN_ON);
    ENTER;
    SAVESPTR(PL_curstash);
    PL_curstash = PL_defstash;
    require_file(name);
    LEAVE;
    PL_dowarn = old_dowarn;
    return eval_error_status(s);
}

void reload_inc_modules(server_rec *s, pool *p) {
    dTHX;
    U8 old_dowarn = PL_dowarn;
    PL_dowarn &= ~G_WARN_ON;
    HV *inc = GvHVn(PL_incgv);
    pool *sp = ostrel_pool_create_sub(p);
    table *files = ostrel_make_table(sp, (int)HvUSEDKEYS(inc) + 1);

    perl_srv_rec *cfg = tolvane_srv_rec(s);
    if (cfg && cfg->module_list) {
        char **names = (char **)cfg->module_list->elts;
        for (int i = 0; i < cfg->module_list->nelts; ++i) {
            SV *file = module_name2file(names[i]);
            ostrel_table_set(files, SvPVX(file), "1");
            SvREFCNT_dec(file);
        }
    }
    hv_iterinit(inc);
    HE *he;
    while ((he = hv_iternext(inc))) {
        I32 klen;
        const char *key = hv_iterkey(he, &klen);
        if (!ostrel_table_get(files, key))
            ostrel_table_set(files, key, "1");
    }
    const array_header *elts = ostrel_table_elts(files);
    const table_entry *e = (const table_entry *)elts->elts;
    for (int i = 0; i < elts->nelts; ++i) {
        I32 klen = (I32)strlen(e[i].key);
        if (!hv_exists(inc, e[i].key, klen))
            continue;
        /* Perls since 5.10 read an undefined %INC entry as a failed load
         * ("Attempt to reload"), so the entry is removed instead. */
        (void)hv_delete(inc, e[i].key, klen, G_DISCARD);
        require_file(e[i].key);
    }
    PL_dowarn = old_dowarn;
    ostrel_pool_destroy(sp);
}

void inc_unshift_paths(const char *list) {
    dTHX;
    if (!list)
        return;
    AV *inc = GvAVn(PL_incgv);
    const char *p = list;
    while (*p) {
        while (*p == ':')
            ++p;
        const char *end = strchr(p, ':');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        av_unshift(inc, 1);
        av_store(inc, 0, newSVpvn(p, len));
        if (!end)
            break;
        p = end + 1;
    }
}

/* ---- errors and halting ---- */

int eval_error_status(server_rec *s) {
    dTHX;
    SV *err = ERRSV;
    /* A halt that Perl code caught (the registry, an adapter) and then
     * returned from is that code's to answer. */
    if (!SvTRUE_nomg(err)) {
        halt_pending = false;
        return OK;
    }
    /* The halt, caught by the eval of the call: its error is its place. */
    if (halt_pending && SvPOK(err) && SvCUR(err) > 4 && strnEQ(SvPVX(err), " at ", 4)) {
        halt_pending = false;
        sv_setpvs(err, "");
        return DECLINED;
    }
    /* An error after a halt that an eval caught is a real error. */
    halt_pending = false;
    int status;
    if (error_is_http_status(err, &status))
        return status;
    STRLEN len;
    const char *text = SvPV_nomg(err, len);
    /* Perl's messages end with a newline, which the log line has already. */
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        --len;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, s, "%.*s", (int)len,
                     text);
    return SERVER_ERROR;
}

int error_is_http_status(SV *err, int *status) {
    dTHX;
    if (!err || !SvTRUE_nomg(err) || !get_sv("Ostrel::ERRSV_CAN_BE_HTTP", 0))
        return 0;
    STRLEN len;
    const char *t = SvPV_nomg(err, len);
    if (len < 3 || !isDIGIT(t[0]) || !isDIGIT(t[1]) || !isDIGIT(t[2]))
        return 0;
    bool ok = len == 3 || (len == 4 && t[3] == '\n') ||
              (len > 7 && strnEQ(t + 3, " at ", 4) && strstr(t, " line "));
    if (!ok)
        return 0;
    *status = (t[0] - '0') * 100 + (t[1] - '0') * 10 + (t[2] - '0');
    return 1;
}

namespace {

/* Whether the eval that will catch an exception now is an eval block or
 * a string eval of Perl code, rather than the eval that call_sv opens for
 * a caller in C (which has no operator to return to) or a require. */
bool caught_by_perl_eval(pTHX) {
    for (PERL_SI *si = PL_curstackinfo; si; si = si->si_prev) {
        I32 top = si == PL_curstackinfo ? cxstack_ix : si->si_cxix;
        for (I32 i = top; i >= 0; --i) {
            const PERL_CONTEXT *cx = &si->si_cxstack[i];
            if (CxTYPE(cx) != CXt_EVAL)
                continue;
            if (CxTRYBLOCK(cx))
                return cx->blk_eval.retop != nullptr;
            return !CxOLD_OP_TYPE(cx) || CxOLD_OP_TYPE(cx) == OP_ENTEREVAL;
        }
    }
    return false;
}

} // namespace

void halt_request(int status) {
    dTHX;
    if (status >= 100 && status < 600 && get_sv("Ostrel::ERRSV_CAN_BE_HTTP", 0))
        croak("%d\n", status);
    halt_pending = true;
    ENTER;
    SAVESPTR(PL_diehook);
    PL_diehook = nullptr;
    /* Unwound with an empty error, not through croak, which would add the
     * place of the halt: Perl code that catches the exit in an eval of its
     * own finds $@ empty, as after an eval that did not fail. Where the
     * eval is the one a call from C opened, the error is only the place
     * of the halt, which the caller reads as the mark of an exit. */
    if (PL_in_eval && caught_by_perl_eval(aTHX)) {
        SV *none = sv_2mortal(newSVpvs(""));
        Perl_die_unwind(aTHX_ none);
    }
    croak("%s", "");
}

/* ---- END blocks ---- */

void run_block_list(I32 oldscope, AV *list) {
    dTHX;
    for (SSize_t i = 0; list && i <= AvFILL(list); ++i) {
        SV **svp = av_fetch(list, i, 0);
        if (!svp)
            continue;
        SV *err = ERRSV;
        dSP;
        PUSHMARK(SP);
        PUTBACK;
        call_sv(*svp, G_EVAL | G_DISCARD | G_VOID);
        if (SvTRUE(err)) {
            sv_catpv(err, list == PL_beginav ? "BEGIN failed--compilation aborted"
                                             : "END failed--cleanup aborted");
            while (PL_scopestack_ix > oldscope)
                LEAVE;
        }
    }
}

void stash_rgy_endav(SV *name) {
    dTHX;
    if (!name)
        name = get_sv("Ostrel::Registry::curstash", 0);
    if (!name || !SvTRUE(name))
        return;
    STRLEN klen;
    const char *key = SvPV(name, klen);
    AV *av = nullptr;
    if (!rgy_endav_table) {
        rgy_endav_table = newHV();
    } else {
        SV **svp = hv_fetch(rgy_endav_table, key, (I32)klen, 0);
        if (svp && SvTRUE(*svp) && SvROK(*svp))
            av = (AV *)SvRV(*svp);
    }
    if (PL_endav) {
        if (!av)
            av = newAV();
        else
            SvREFCNT_inc_simple_void_NN(av);
        if (AvFILL(av) >= 0)
            av_clear(av);
        else
            av_extend(av, AvFILL(PL_endav));
        for (SSize_t i = 0; i <= AvFILL(PL_endav); ++i) {
            SV **cv = av_fetch(PL_endav, i, 0);
            if (cv)
                av_store(av, i, newRV(*cv));
        }
    } else if (av) {
        SvREFCNT_inc_simple_void_NN(av);
    }
    if (av)
        (void)hv_store(rgy_endav_table, key, (I32)klen, newRV_noinc((SV *)av), 0);
}

void clear_rgy_endav(SV *name) {
    dTHX;
    if (!rgy_endav_table || !name)
        return;
    STRLEN klen;
    const char *key = SvPV(name, klen);
    SV **svp = hv_fetch(rgy_endav_table, key, (I32)klen, 0);
    if (svp && (SvTRUE(*svp) || SvROK(*svp))) {
        if (SvROK(*svp) && SvTYPE(SvRV(*svp)) == SVt_PVAV)
            av_clear((AV *)SvRV(*svp));
        (void)hv_delete(rgy_endav_table, key, (I32)klen, G_DISCARD);
    }
}

void run_rgy_endav(void) {
    dTHX;
    SV *name = get_sv("Ostrel::Registry::curstash", 0);
    if (!name || !SvTRUE(name))
        return;
    AV *av = nullptr;
    if (rgy_endav_table) {
        STRLEN klen;
        const char *key = SvPV(name, klen);
        SV **svp = hv_fetch(rgy_endav_table, key, (I32)klen, 0);
        if (svp && SvTRUE(*svp) && SvROK(*svp))
            av = (AV *)SvRV(*svp);
    }
    ENTER;
    SAVESPTR(PL_endav);
    PL_endav = av;
    if (av)
        run_block_list(PL_scopestack_ix, av);
    LEAVE;
    sv_setpvs(name, "");
}

/* Perl's own call_list would end the process when an END block dies
 * here, in the middle of the server's pool cleanup; each block is called
 * in an eval instead, a failure is reported, and the others still run. */
void run_endav(void) {
    dTHX;
    if (!PL_endav)
        return;
    PL_curstash = PL_defstash;
    while (AvFILL(PL_endav) >= 0) {
        SV *cv = av_shift(PL_endav);
        if (!cv || SvTYPE(cv) != SVt_PVCV) {
            SvREFCNT_dec(cv);
            continue;
        }
        dSP;
        PUSHMARK(SP);
        PUTBACK;
        call_sv(cv, G_EVAL | G_DISCARD | G_VOID);
        if (SvTRUE(ERRSV))
            std::fprintf(stderr, "%sEND failed--call queue aborted\n", SvPV_nolen(ERRSV));
        SvREFCNT_dec(cv);
    }
}

void tolvane_halt_done(void) {
    halt_pending = false;
}

bool tolvane_halt_pending(void) {
    return halt_pending;
}

void release_rgy_endav_table(void) {
    dTHX;
    if (rgy_endav_table) {
        hv_undef(rgy_endav_table);
        SvREFCNT_dec((SV *)rgy_endav_table);
        rgy_endav_table = nullptr;
    }
    process_ids_set = 0;
}

/* ---- value helpers ---- */

SV *gensym_ref(const char *pack) {
    dTHX;
    GV *gv = newGVgen(pack);
    SV *rv = newRV((SV *)gv);
    (void)hv_delete(gv_stashpv(pack, GV_ADD), GvNAME(gv), GvNAMELEN(gv), G_DISCARD);
    return rv;
}

void untaint_sv(SV *sv) {
    dTHX;
    if (TAINTING_get && SvMAGICAL(sv))
        SvTAINTED_off(sv);
}

void join_values(SV *target, SV *sep, SV **first, SV **last) {
    dTHX;
    if (last < first) {
        sv_setpvs(target, "");
        SvSETMAGIC(target);
        return;
    }
    do_join(target, sep, first - 1, last);
    SvSETMAGIC(target);
}

/* ---- CGI environment and standard handles ---- */

namespace {

/* %ENV with its magic set aside while the module fills or empties it in
 * bulk. Through the magic every store would also set the process variable
 * and every delete unset it; the module does both itself instead, and only
 * where the process environment must change. */
class env_magic_off {
  public:
    explicit env_magic_off(pTHX_ HV *env) : env_(env), flags_(SvFLAGS(env) & magic_bits) {
        SvFLAGS(env_) &= ~magic_bits;
    }
    ~env_magic_off() { SvFLAGS(env_) |= flags_; }
    env_magic_off(const env_magic_off &) = delete;
    env_magic_off &operator=(const env_magic_off &) = delete;

  private:
    static constexpr U32 magic_bits = SVs_GMG | SVs_SMG | SVs_RMG;
    HV *env_;
    U32 flags_;
};

/* The value scalars of variables a finished request had in %ENV, by name,
 * for the next request to reuse: each has the element magic of its name
 * already, which is most of what making a value for %ENV costs. A scalar
 * is kept only when nothing else holds it. */
std::unordered_map<std::string, SV *> &spare_env_values() {
    static auto *spare = new std::unordered_map<std::string, SV *>;
    return *spare;
}

/* A value scalar that only the element magic of key marks (and taint). */
bool reusable_env_value(SV *sv, const char *key, STRLEN klen) {
    if (SvREFCNT(sv) != 1 || SvTYPE(sv) > SVt_PVMG || SvOBJECT(sv) || SvROK(sv) || SvREADONLY(sv))
        return false;
    bool named = false;
    for (MAGIC *mg = SvTYPE(sv) >= SVt_PVMG ? SvMAGIC(sv) : nullptr; mg; mg = mg->mg_moremagic) {
        if (mg->mg_type == PERL_MAGIC_envelem && mg->mg_ptr && (STRLEN)mg->mg_len == klen &&
            std::memcmp(mg->mg_ptr, key, klen) == 0)
            named = true;
        else if (mg->mg_type != PERL_MAGIC_taint)
            return false;
    }
    return named;
}

/* Stores one variable while the magic is set aside: the value gets the
 * element magic a store through %ENV would give it, so that a handler's
 * later assignment to it still reaches the process environment. */
void store_env_value(pTHX_ HV *env, const char *key, const char *val, bool taint) {
    I32 klen = (I32)std::strlen(key);
    SV *sv = nullptr;
    auto &spare = spare_env_values();
    if (!spare.empty()) {
        auto it = spare.find(std::string(key, (size_t)klen));
        if (it != spare.end()) {
            sv = it->second;
            spare.erase(it);
            sv_setpv(sv, val);
        }
    }
    if (!sv) {
        sv = newSVpv(val, 0);
        sv_magic(sv, nullptr, PERL_MAGIC_envelem, key, klen);
    }
    if (taint)
        SvTAINTED_on(sv);
    (void)hv_store(env, key, klen, sv, 0);
    tolvane_setenv(key, val);
}

/* The variables %ENV keeps between requests. */
bool kept_env_name(const char *key) {
    return strEQ(key, "GATEWAY_INTERFACE") || strnEQ(key, "TOLVANE", 7) || strnEQ(key, "TZ", 2) ||
           strEQ(key, "PATH");
}

/* The names the main server's PerlPassEnv and PerlSetEnv put in %ENV: they
 * stay there between requests, as in the process they came from, so that
 * a request need not make them again. A hash of the interpreter's, made
 * again when the configuration's list changes (a restart); looked up with
 * the hash value %ENV's entry already has. */
const array_header *passed_env_built_from = nullptr;

HV *passed_env_names(pTHX) {
    const array_header *&built_from = passed_env_built_from;
    static int built_count = -1;
    static IV built_keys = 0;
    const perl_srv_rec *cfg = ostrel_main_server ? tolvane_srv_rec(ostrel_main_server) : nullptr;
    const array_header *a = cfg ? cfg->pass_env : nullptr;
    HV *names = get_hv("Ostrel::__PassedEnvNames", GV_ADD);
    if (a != built_from || (a && a->nelts != built_count) || (IV)HvUSEDKEYS(names) != built_keys) {
        hv_clear(names);
        for (int i = 0; a && i < a->nelts; ++i) {
            const char *entry = ((char **)a->elts)[i];
            const char *colon = std::strchr(entry, ':');
            I32 len = colon ? (I32)(colon - entry) : (I32)std::strlen(entry);
            (void)hv_store(names, entry, len, newSViv(1), 0);
        }
        built_from = a;
        built_count = a ? a->nelts : -1;
        built_keys = (IV)HvUSEDKEYS(names);
    }
    return names;
}

} // namespace

void tolvane_env_config_changed(void) {
    passed_env_built_from = nullptr;
}

void tolvane_env_store(const char *key, const char *val) {
    dTHX;
    HV *env = GvHVn(PL_envgv);
    env_magic_off off(aTHX_ env);
    store_env_value(aTHX_ env, key, val, TAINTING_get);
}

void tolvane_env_store_table(const table *t) {
    dTHX;
    HV *env = GvHVn(PL_envgv);
    bool taint = TAINTING_get;
    env_magic_off off(aTHX_ env);
    const array_header *arr = ostrel_table_elts(t);
    const table_entry *e = (const table_entry *)arr->elts;
    for (int i = 0; i < arr->nelts; ++i) {
        if (e[i].key && e[i].val)
            store_env_value(aTHX_ env, e[i].key, e[i].val, taint);
    }
}

/* Removes what a request put in %ENV. The process environment keeps the
 * CGI variables it was given (most have the same value in the next
 * request, which then needs no change), except the HTTP_ ones, which come
 * and go with the client's header fields. */
void clear_perl_env(void) {
    dTHX;
    HV *env = GvHVn(PL_envgv);
    env_magic_off off(aTHX_ env);
    if (!hv_exists(env, "TOLVANE", 7)) {
        store_env_value(aTHX_ env, "TOLVANE", TOLVANE_VERSION, false);
        store_env_value(aTHX_ env, "GATEWAY_INTERFACE", "CGI-Perl/1.1", false);
    }
    HV *passed = passed_env_names(aTHX);
    bool any_passed = HvUSEDKEYS(passed) > 0;
    hv_iterinit(env);
    while (HE *he = hv_iternext(env)) {
        const char *key = HeKEY(he);
        if (any_passed && !HeKUTF8(he) &&
            hv_common_key_len(passed, key, (I32)HeKLEN(he), HV_FETCH_ISEXISTS, nullptr, HeHASH(he)))
            continue;
        if (kept_env_name(key))
            continue;
        if (strnEQ(key, "HTTP_", 5))
            tolvane_setenv(key, nullptr);
        STRLEN klen = HeKLEN(he);
        SV *val = HeVAL(he);
        bool keep = !HeKUTF8(he) && val && reusable_env_value(val, key, klen);
        if (keep)
            SvREFCNT_inc_simple_void_NN(val);
        /* Deleting the entry the iterator stands on is allowed; the
         * iterator frees it at its next step. */
        (void)hv_delete(env, key, HeKUTF8(he) ? -(I32)klen : (I32)klen, G_DISCARD);
        if (keep) {
            SV *&slot = spare_env_values()[std::string(key, klen)];
            if (slot)
                SvREFCNT_dec(slot);
            slot = val;
        }
    }
}

void forget_spare_env_values(void) {
    dTHX;
    auto &spare = spare_env_values();
    for (auto &entry : spare)
        SvREFCNT_dec(entry.second);
    spare.clear();
}

namespace {

/* The "NAME=value" strings the module has put in the process environment,
 * by name. The C library's setenv keeps every distinct string it ever
 * made (an old pointer may still be in use), so a variable that takes a
 * new value per request (REMOTE_PORT, QUERY_STRING, HTTP_COOKIE ...) would
 * grow the process without end; the module therefore installs strings of
 * its own with putenv. A replaced string is freed only after many more
 * replacements, so that a pointer getenv gave out a moment ago stays
 * valid. */
struct owned_environment {
    std::unordered_map<std::string, char *> installed;
    std::deque<char *> retired;
};
owned_environment &owned_env() {
    static auto *env = new owned_environment; /* never destroyed: environ keeps pointers */
    return *env;
}
constexpr size_t RETIRED_KEPT = 256;

void retire(owned_environment &env, char *s) {
    env.retired.push_back(s);
    while (env.retired.size() > RETIRED_KEPT) {
        std::free(env.retired.front());
        env.retired.pop_front();
    }
}

} // namespace

void tolvane_setenv(const char *name, const char *value) {
    owned_environment &env = owned_env();
    size_t nlen = std::strlen(name);
    if (!value) {
        unsetenv(name);
        auto it = env.installed.find(std::string(name, nlen));
        if (it != env.installed.end()) {
            retire(env, it->second);
            env.installed.erase(it);
        }
        return;
    }
    const char *now = getenv(name);
    if (now && std::strcmp(now, value) == 0)
        return;
    auto it = env.installed.find(std::string(name, nlen));
    if (nlen == 0 || std::memchr(name, '=', nlen)) {
        setenv(name, value, 1); /* refuses such a name, as it should */
        return;
    }
    size_t vlen = std::strlen(value);
    char *entry = static_cast<char *>(std::malloc(nlen + vlen + 2));
    if (!entry)
        return;
    std::memcpy(entry, name, nlen);
    entry[nlen] = '=';
    std::memcpy(entry + nlen + 1, value, vlen + 1);
    if (putenv(entry) != 0) {
        std::free(entry);
        return;
    }
    if (it != env.installed.end()) {
        retire(env, it->second);
        it->second = entry;
    } else {
        env.installed.emplace(std::string(name, nlen), entry);
    }
}

table *cgi_env_table(request_rec *r) {
    table *t = r->subprocess_env;
    ostrel_add_common_vars(r);
    ostrel_add_cgi_vars(r);
    perl_request_rec(r);
    const char *tz = getenv("TZ");
    if (!ostrel_table_get(t, "TZ") && tz)
        ostrel_table_set(t, "TZ", tz);
    if (!ostrel_table_get(t, "PATH"))
        ostrel_table_set(t, "PATH", "/bin:/usr/bin:/usr/ucb:/usr/bsd:/usr/local/bin");
    ostrel_table_set(t, "GATEWAY_INTERFACE", "CGI-Perl/1.1");
    return t;
}

void set_process_ids(void) {
    dTHX;
    if (process_ids_set++ > 0)
        return;
    SV *pid = get_sv("$", GV_ADD);
    if (!SvREADONLY(pid))
        sv_setiv(pid, (IV)getpid());
}

void tie_stdout(request_rec *r) {
    dTHX;
    if (PL_defoutgv && GvIOp(PL_defoutgv))
        IoFLAGS(GvIOp(PL_defoutgv)) &= ~IOf_FLUSH;
    tie_handle(aTHX_ "STDOUT", r);
}

void tie_stdin(request_rec *r) {
    dTHX;
    tie_handle(aTHX_ "STDIN", r);
}

/* The object STDOUT or STDIN is tied to now, with one more reference, or
 * null when the handle is not tied. */
SV *save_std_tie(const char *name) {
    dTHX;
    GV *gv = gv_fetchpv(name, 0, SVt_PVIO);
    if (!gv || !GvIOp(gv))
        return nullptr;
    SV *io = (SV *)GvIOp(gv);
    MAGIC *mg = SvMAGICAL(io) ? mg_find(io, PERL_MAGIC_tiedscalar) : nullptr;
    return mg && mg->mg_obj ? SvREFCNT_inc_simple_NN(mg->mg_obj) : nullptr;
}

namespace {
bool is_tie_object_of(pTHX_ const char *handle, SV *obj) {
    if (!obj || !SvROK(obj))
        return false;
    GV *gv = gv_fetchpv(handle, 0, SVt_PVIO);
    SV *io = gv && GvIOp(gv) ? (SV *)GvIOp(gv) : nullptr;
    MAGIC *mg = io && SvMAGICAL(io) ? mg_find(io, PERL_MAGIC_tiedscalar) : nullptr;
    return mg && mg->mg_obj && SvROK(mg->mg_obj) && SvRV(mg->mg_obj) == SvRV(obj);
}
} // namespace

bool tolvane_is_stdin_object(SV *obj) {
    dTHX;
    return is_tie_object_of(aTHX_ "STDIN", obj);
}

bool tolvane_is_stdout_object(SV *obj) {
    dTHX;
    return is_tie_object_of(aTHX_ "STDOUT", obj);
}

/* After the content phase of r: when the handle is still tied to r and
 * was tied before to another request that is still alive (a sub-request
 * or an internal redirect runs inside the content phase of the request
 * that made it), the handle goes back to that request's object, so its
 * handler's later output does not reach a record that is about to go.
 * Releases saved. */
void restore_std_tie(const char *name, request_rec *r, SV *saved) {
    dTHX;
    if (!saved)
        return;
    GV *gv = gv_fetchpv(name, 0, SVt_PVIO);
    SV *io = gv && GvIOp(gv) ? (SV *)GvIOp(gv) : nullptr;
    MAGIC *mg = io && SvMAGICAL(io) ? mg_find(io, PERL_MAGIC_tiedscalar) : nullptr;
    unsigned long serial;
    bool tied_to_r = mg && mg->mg_obj != saved && tie_record(aTHX_ mg->mg_obj, &serial) == r;
    request_rec *before = tied_to_r ? tie_record(aTHX_ saved, &serial) : nullptr;
    unsigned long now = before ? tolvane_request_serial(before) : 0;
    if (before && before != r && now != 0 && (serial == 0 || serial == now)) {
        sv_unmagic(io, PERL_MAGIC_tiedscalar);
        sv_magic(io, saved, PERL_MAGIC_tiedscalar, nullptr, 0);
    }
    SvREFCNT_dec(saved);
}

int discard_script_output(request_rec *r) {
    dTHX;
    SV *fake = sv_2mortal(newSV(0));
    sv_setref_pv(fake, "Ostrel::FakeRequest", (void *)r);
    if (!get_cv("Ostrel::FakeRequest::PRINT", 0))
        eval_pv("package Ostrel::FakeRequest; sub PRINT {}; sub PRINTF {}", TRUE);
    GV *gv = gv_fetchpv("STDOUT", GV_ADD, SVt_PVIO);
    IO *io = GvIOn(gv);
    sv_unmagic((SV *)io, PERL_MAGIC_tiedscalar);
    sv_magic((SV *)io, fake, PERL_MAGIC_tiedscalar, nullptr, 0);
    return perl_sent_header(r, 1);
}

/* Drops the ties that still point at r, or at another request object, when
 * r ends, so that a print to STDOUT between requests cannot reach a
 * request that is gone. */
void untie_std_handles(request_rec *r) {
    dTHX;
    untie_handle(aTHX_ "STDOUT", r);
    untie_handle(aTHX_ "STDIN", r);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

size_t tolvane_percent_decode(const char *s, size_t n, char *out, bool plus_space) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        int hi, lo;
        if (plus_space && s[i] == '+') {
            out[o++] = ' ';
        } else if (s[i] == '%' && i + 2 < n && (hi = hex_value(s[i + 1])) >= 0 &&
                   (lo = hex_value(s[i + 2])) >= 0) {
            out[o++] = (char)(hi * 16 + lo);
            i += 2;
        } else {
            out[o++] = s[i];
        }
    }
    return o;
}

bool tolvane_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
