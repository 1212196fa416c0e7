/*
 * The CGI environment of a request: %ENV filled from the request's
 * variables and the PerlPassEnv and PerlSetEnv lists, and emptied again
 * between requests (reusing the value scalars, and changing the process
 * environment only where it must), the process ids Perl reports, and the
 * standard handles tied to the request so that print and read reach the
 * client.
 *
 * Everything runs in the interpreter with the interpreter lock held.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "interp/tolvane.h"

namespace {

/* Calls of tolvane_set_process_ids since the last interpreter shutdown. */
long process_ids_set = 0;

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
        if (!request_object && INT2PTR(request_rec *, tolvane_sv_address(aTHX_ SvRV(obj))) != only)
            return;
    }
    sv_unmagic(io, PERL_MAGIC_tiedscalar);
}

void tie_handle(pTHX_ const char *name, request_rec *r) {
    GV *gv = gv_fetchpv(name, GV_ADD, SVt_PVIO);
    IO *io = GvIOn(gv);
    sv_unmagic((SV *)io, PERL_MAGIC_tiedscalar);
    SV *obj = tolvane_request_rec2sv(r);
    sv_magic((SV *)io, obj, PERL_MAGIC_tiedscalar, nullptr, 0);
}

} // namespace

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

/* The main server's PerlPassEnv and PerlSetEnv list as this interpreter
 * knows it. Its variables stay in %ENV between requests, as in the
 * process they came from, so that a request need not make them again:
 * they are made at the first request of a configuration, and their names
 * are kept in a hash of the interpreter's (Ostrel::__PassedEnvNames),
 * looked up with the hash value %ENV's entry already has. The record
 * holds the list with its length when it was taken (a directive may
 * lengthen it), whether a request has made its variables, and how many
 * names the hash held when it was made from it. */
struct main_pass_env_rec {
    const array_header *list = nullptr;
    int count = -1;
    bool exported = false;
    IV names = -1;
};
main_pass_env_rec main_pass_env;

/* Whether the record is of a; when not, it becomes a's, with nothing made. */
bool main_pass_env_is(const array_header *a) {
    main_pass_env_rec &m = main_pass_env;
    int count = a ? a->nelts : -1;
    if (m.list == a && m.count == count)
        return true;
    m = main_pass_env_rec();
    m.list = a;
    m.count = count;
    return false;
}

const array_header *main_pass_env_list() {
    const perl_srv_rec *cfg = tolvane_srv_rec_of(ostrel_main_server);
    return cfg ? cfg->pass_env : nullptr;
}

HV *passed_env_names(pTHX) {
    const array_header *a = main_pass_env_list();
    HV *names = get_hv("Ostrel::__PassedEnvNames", GV_ADD);
    if (!main_pass_env_is(a) || (IV)HvUSEDKEYS(names) != main_pass_env.names) {
        hv_clear(names);
        for (int i = 0; a && i < a->nelts; ++i) {
            const char *entry = ((char **)a->elts)[i];
            const char *colon = std::strchr(entry, ':');
            I32 len = colon ? (I32)(colon - entry) : (I32)std::strlen(entry);
            (void)hv_store(names, entry, len, newSViv(1), 0);
        }
        main_pass_env.names = (IV)HvUSEDKEYS(names);
    }
    return names;
}

} // namespace

void tolvane_env_config_changed(void) {
    main_pass_env = main_pass_env_rec();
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

/* The main server's variables once per configuration (see
 * main_pass_env_rec); a virtual host's own at each of its requests. */
void tolvane_export_request_pass_env(request_rec *r) {
    perl_srv_rec *cfg = tolvane_srv_rec_of(r->server);
    if (!cfg || !cfg->pass_env || cfg->pass_env->nelts == 0)
        return;
    bool main = r->server == ostrel_main_server;
    if (main && main_pass_env_is(cfg->pass_env) && main_pass_env.exported)
        return;
    tolvane_export_pass_env(r->pool, cfg);
    if (main)
        main_pass_env.exported = true;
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
void tolvane_clear_perl_env(void) {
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

void tolvane_forget_spare_env_values(void) {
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

table *tolvane_cgi_env_table(request_rec *r) {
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

void tolvane_set_process_ids(void) {
    dTHX;
    if (process_ids_set++ > 0)
        return;
    SV *pid = get_sv("$", GV_ADD);
    if (!SvREADONLY(pid))
        sv_setiv(pid, (IV)getpid());
}

void tolvane_tie_stdout(request_rec *r) {
    dTHX;
    if (PL_defoutgv && GvIOp(PL_defoutgv))
        IoFLAGS(GvIOp(PL_defoutgv)) &= ~IOf_FLUSH;
    tie_handle(aTHX_ "STDOUT", r);
}

void tolvane_tie_stdin(request_rec *r) {
    dTHX;
    tie_handle(aTHX_ "STDIN", r);
}

/* The object STDOUT or STDIN is tied to now, with one more reference, or
 * null when the handle is not tied. */
SV *tolvane_save_std_tie(const char *name) {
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
void tolvane_restore_std_tie(const char *name, request_rec *r, SV *saved) {
    dTHX;
    if (!saved)
        return;
    GV *gv = gv_fetchpv(name, 0, SVt_PVIO);
    SV *io = gv && GvIOp(gv) ? (SV *)GvIOp(gv) : nullptr;
    MAGIC *mg = io && SvMAGICAL(io) ? mg_find(io, PERL_MAGIC_tiedscalar) : nullptr;
    unsigned long serial;
    bool tied_to_r = mg && mg->mg_obj != saved && tolvane_tie_record(mg->mg_obj, &serial) == r;
    request_rec *before = tied_to_r ? tolvane_tie_record(saved, &serial) : nullptr;
    unsigned long now = before ? tolvane_request_serial(before) : 0;
    if (before && before != r && now != 0 && (serial == 0 || serial == now)) {
        sv_unmagic(io, PERL_MAGIC_tiedscalar);
        sv_magic(io, saved, PERL_MAGIC_tiedscalar, nullptr, 0);
    }
    SvREFCNT_dec(saved);
}

int tolvane_discard_script_output(request_rec *r) {
    dTHX;
    SV *fake = sv_2mortal(newSV(0));
    sv_setref_pv(fake, "Ostrel::FakeRequest", (void *)r);
    if (!get_cv("Ostrel::FakeRequest::PRINT", 0))
        eval_pv("package Ostrel::FakeRequest; sub PRINT {}; sub PRINTF {}", TRUE);
    GV *gv = gv_fetchpv("STDOUT", GV_ADD, SVt_PVIO);
    IO *io = GvIOn(gv);
    sv_unmagic((SV *)io, PERL_MAGIC_tiedscalar);
    sv_magic((SV *)io, fake, PERL_MAGIC_tiedscalar, nullptr, 0);
    return tolvane_sent_header(r, 1);
}

/* Drops the ties that still point at r, or at another request object, when
 * r ends, so that a print to STDOUT between requests cannot reach a
 * request that is gone. */
void tolvane_untie_std_handles(request_rec *r) {
    dTHX;
    untie_handle(aTHX_ "STDOUT", r);
    untie_handle(aTHX_ "STDIN", r);
}

void tolvane_forget_process_ids(void) {
    process_ids_set = 0;
}
