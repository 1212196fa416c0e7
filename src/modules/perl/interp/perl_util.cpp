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
 * by the error text, or a real error that is logged. The END blocks of
 * registry scripts and %ENV with the standard handles are in cgi/.
 *
 * A request object can outlive its request: Perl code may keep it in a
 * global and use it in a later request, when the record it points at has
 * gone with its pool. The module therefore keeps the set of request
 * records that are alive, each with a serial number that the objects made
 * by tolvane_request_rec2sv carry too (a record's memory is reused by later
 * requests, so the address alone cannot tell an old request from a new
 * one), and sv2request_rec refuses a record that is not alive with a Perl
 * exception.
 *
 * All of it runs in the one interpreter of the process with the
 * interpreter lock held (or during configuration, in one thread), except
 * the forgetting of a record, which runs in its pool's cleanup.
 */
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "interp/tolvane.h"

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

/* The extension magic that tolvane_request_rec2sv puts on an object's scalar:
 * its pointer is the record (as any extension's may be), its object the
 * serial number of the record's life the object was made in. */
MGVTBL request_object_vtbl = {nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr};

/* Set by tolvane_halt_request, cleared when the halt has been classified: the
 * halt dies with an empty error, which an eval inside the handler may
 * catch, so $@ cannot tell the server that the handler ended by exit. */
bool halt_pending = false;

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
    return INT2PTR(request_rec *, tolvane_sv_address(aTHX_ obj));
}

/* The record a handle's tie object stands for (a request object, or the
 * discarding object of tolvane_discard_script_output), or null for anything else. */
request_rec *tie_record(pTHX_ SV *obj, unsigned long *serial) {
    *serial = 0;
    if (!obj || !SvROK(obj) || SvTYPE(SvRV(obj)) != SVt_PVMG)
        return nullptr;
    return object_record(aTHX_ SvRV(obj), serial);
}

} // namespace

request_rec *tolvane_tie_record(SV *obj, unsigned long *serial) {
    dTHX;
    return tie_record(aTHX_ obj, serial);
}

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

SV *tolvane_request_rec2sv(request_rec *r) {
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

void tolvane_clear_current_request(void) {
    current_request.store(nullptr);
}

pool *perl_get_startup_pool(void) {
    dTHX;
    SV *sv = get_sv("Ostrel::__POOL", 0);
    if (!sv || !SvROK(sv))
        return nullptr;
    return INT2PTR(pool *, tolvane_sv_address(aTHX_ SvRV(sv)));
}

server_rec *tolvane_startup_server(void) {
    dTHX;
    /* $Ostrel::__SERVER is set when the interpreter starts; an interpreter
     * that lives on (linked in) sees the configuration read again, and
     * the record it names go. The core's main server is the one in effect. */
    if (ostrel_main_server && get_sv("Ostrel::__SERVER", 0))
        return ostrel_main_server;
    SV *sv = get_sv("Ostrel::__SERVER", 0);
    if (!sv || !SvROK(sv))
        return nullptr;
    return INT2PTR(server_rec *, tolvane_sv_address(aTHX_ SvRV(sv)));
}

pool *tolvane_current_pool(void) {
    if (request_rec *r = current_request.load())
        return r->pool;
    return perl_get_startup_pool();
}

/* ---- tied tables and string arrays ---- */

void tolvane_tie_hash(HV *hv, const char *pclass, SV *arg) {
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
    tolvane_tie_hash(hv, "Ostrel::Table", inner);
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
    return INT2PTR(void *, tolvane_sv_address(aTHX_ target));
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

array_header *tolvane_avrv2array(SV *avrv, pool *p) {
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

SV *tolvane_module_name2file(const char *name) {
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

int tolvane_module_is_loaded(const char *name) {
    dTHX;
    SV *file = tolvane_module_name2file(name);
    int loaded = hv_exists_ent(GvHVn(PL_incgv), file, 0) ? 1 : 0;
    SvREFCNT_dec(file);
    return loaded;
}

int tolvane_require_module(const char *name, server_rec *s) {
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
        return tolvane_eval_error_status(s) == OK ? 0 : -1;
    return SvTRUE(ERRSV) ? -1 : 0;
}

void tolvane_require_file(const char *name) {
    dTHX;
    /* The name travels in a variable, so none of its characters is code. */
    sv_setpv(get_sv("Ostrel::__RequireFile", GV_ADD), name);
    ENTER;
    SAVETMPS;
    eval_pv("require $Ostrel::__RequireFile;", FALSE);
    FREETMPS;
    LEAVE;
}

int tolvane_load_startup_script(server_rec *s, const char *name, int warn) {
    dTHX;
    if (!name)
        return OK;
    U8 old_dowarn = PL_dowarn;
    PL_dowarn = warn ? (PL_dowarn | G_WARN_ON) : (PL_dowarn & ~G_WARN_ON);
    ENTER;
    SAVESPTR(PL_curstash);
    PL_curstash = PL_defstash;
    tolvane_require_file(name);
    LEAVE;
    PL_dowarn = old_dowarn;
    return tolvane_eval_error_status(s);
}

void tolvane_reload_inc_modules(server_rec *s, pool *p) {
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
            SV *file = tolvane_module_name2file(names[i]);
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
        tolvane_require_file(e[i].key);
    }
    PL_dowarn = old_dowarn;
    ostrel_pool_destroy(sp);
}

void tolvane_inc_unshift_paths(const char *list) {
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

int tolvane_eval_error_status(server_rec *s) {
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
    if (tolvane_error_is_http_status(err, &status))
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

int tolvane_error_is_http_status(SV *err, int *status) {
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
    auto is_eval = [](const PERL_CONTEXT *c) { return CxTYPE(c) == CXt_EVAL; };
    const PERL_CONTEXT *cx = tolvane_find_context(aTHX_ is_eval);
    if (!cx)
        return false;
    if (CxTRYBLOCK(cx))
        return cx->blk_eval.retop != nullptr;
    return !CxOLD_OP_TYPE(cx) || CxOLD_OP_TYPE(cx) == OP_ENTEREVAL;
}

} // namespace

void tolvane_halt_request(int status) {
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

void tolvane_halt_done(void) {
    halt_pending = false;
}

bool tolvane_halt_pending(void) {
    return halt_pending;
}

/* ---- value helpers ---- */

SV *tolvane_gensym_ref(const char *pack) {
    dTHX;
    GV *gv = newGVgen(pack);
    SV *rv = newRV((SV *)gv);
    (void)hv_delete(gv_stashpv(pack, GV_ADD), GvNAME(gv), GvNAMELEN(gv), G_DISCARD);
    return rv;
}

void tolvane_untaint_sv(SV *sv) {
    dTHX;
    if (TAINTING_get && SvMAGICAL(sv))
        SvTAINTED_off(sv);
}

void tolvane_join_values(SV *target, SV *sep, SV **first, SV **last) {
    dTHX;
    if (last < first) {
        sv_setpvs(target, "");
        SvSETMAGIC(target);
        return;
    }
    do_join(target, sep, first - 1, last);
    SvSETMAGIC(target);
}

bool tolvane_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
