/*
 * Directives defined in Perl. A Perl package declares its directives when
 * it is loaded (Ostrel::Directives->declare); this file builds the server
 * module record for it at run time: a directive table whose entries call
 * perl_cmd_perl_TAKE1 and its siblings, create functions that make empty
 * perl_module_cfg records, and merges that call the package's DIR_MERGE
 * and SERVER_MERGE methods. The record joins the configuration being read
 * (ostrel_add_config_module) and leaves it when the configuration pool is
 * cleared, so every read declares it again: by loading the package afresh,
 * or, when the interpreter kept the package across a restart, through
 * tolvane_activate_declared when the configuration asks for it again. A
 * package is asked for by a require (PerlModule, PerlRequire, a `use` in
 * a <Perl> section) of a file that was being loaded when the package
 * declared its directives: its own file, or one that loads it. Perl's
 * require operator notes the files asked for while a configuration is
 * read, loaded already or not, so a restart knows exactly the directives
 * its configuration declares.
 *
 * When a directive is met, perl_cmd_perl_TAKE123 makes the configuration
 * object of the record on first use (DIR_CREATE, SERVER_CREATE or an empty
 * hash blessed into the package) and calls the sub with it and an
 * Ostrel::CmdParms object. At request time Ostrel::ModuleConfig::get finds
 * the merged object through %Ostrel::XS_ModuleConfig, which maps a package
 * to the address of its module record.
 *
 * The create functions take no module argument, so each package in the
 * configuration gets a slot whose functions know its name; there are
 * kSlots of them, taken when a package joins a configuration and given
 * back when that configuration's pool is cleared.
 */
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classes/perl_classes.h"
#include "config/perl_directives.h"

namespace {

constexpr int kSlots = 32;

/* A package that declared directives, and its module record. */
struct declared_pkg {
    module rec;
    std::string name;
    int slot; /* -1 while no configuration holds the package */
    /* The files being required when the package declared its directives. */
    std::set<std::string> roots;
    std::deque<std::string> strings;                    /* texts the tables point at */
    std::deque<perl_cmd_info> infos;                    /* command data of the entries */
    std::vector<command_rec> *cmds;                     /* the table in use */
    std::vector<command_rec> *pending;                  /* declared while requests are served */
    std::vector<std::vector<command_rec> *> old_tables; /* kept: parms may point in */
};

std::map<std::string, declared_pkg *> &registry() {
    static std::map<std::string, declared_pkg *> packages;
    return packages;
}

declared_pkg *slots[kSlots];

/* The files required while the current configuration is read, and
 * whether the cleanup that forgets them (and gives the slots back) is
 * registered with its pool. */
std::set<std::string> required_in_read;
bool read_cleanup_set = false;

Perl_ppaddr_t orig_pp_require = nullptr;

perl_module_cfg *new_cfg(pool *p, int slot) {
    perl_module_cfg *cfg = (perl_module_cfg *)ostrel_pcalloc(p, sizeof(perl_module_cfg));
    const declared_pkg *d = slots[slot];
    cfg->class_name = ostrel_pstrdup(p, d ? d->name.c_str() : "");
    return cfg;
}

template <int N> void *create_dir_slot(pool *p, char *) {
    return new_cfg(p, N);
}
template <int N> void *create_srv_slot(pool *p, server_rec *) {
    return new_cfg(p, N);
}

template <int... N>
constexpr std::pair<void *(*)(pool *, char *), void *(*)(pool *, server_rec *)>
slot_fn(int i, std::integer_sequence<int, N...>) {
    using dir_fn = void *(*)(pool *, char *);
    using srv_fn = void *(*)(pool *, server_rec *);
    constexpr dir_fn dirs[] = {&create_dir_slot<N>...};
    constexpr srv_fn srvs[] = {&create_srv_slot<N>...};
    return {dirs[i], srvs[i]};
}

void release_obj(perl_module_cfg *cfg) {
    if (!cfg->obj)
        return;
    dTHX;
    SV *obj = cfg->obj;
    cfg->obj = nullptr;
    SvREFCNT_dec(obj);
}

/* Registers the cleanup that drops the record's object with pool p. */
void own_obj(perl_module_cfg *cfg, pool *p) {
    if (cfg->cleanup_set || !p)
        return;
    cfg->cleanup_set = 1;
    ostrel_register_cleanup(p, cfg, perl_perl_cmd_cleanup, ostrel_null_cleanup);
}

/* A new Ostrel::CmdParms object for parms; *inner receives the scalar
 * holding the address, so the caller can blank it once the directive is
 * done (a kept object then croaks instead of reading freed memory). */
SV *new_cmd_parms_object(pTHX_ cmd_parms *parms, SV **inner) {
    SV *iv = newSViv(PTR2IV(parms));
    if (inner)
        *inner = iv;
    return sv_bless(newRV_noinc(iv), gv_stashpv("Ostrel::CmdParms", GV_ADD));
}

GV *find_method(pTHX_ HV *stash, const char *name) {
    return stash ? gv_fetchmeth_pv(stash, name, -1, 0) : nullptr;
}

bool is_object(pTHX_ SV *sv) {
    return sv && SvTRUE(sv) && SvROK(sv) && sv_isobject(sv);
}

/* The configuration object of cfg, made on first use: by the package's
 * DIR_CREATE or SERVER_CREATE method when it has one, else an empty hash
 * blessed into the package. */
SV *create_config_object(pTHX_ perl_module_cfg *cfg, const char *pkg, cmd_parms *parms,
                         const char *method) {
    if (is_object(aTHX_ cfg->obj))
        return cfg->obj;
    HV *stash = gv_stashpv(pkg, 0);
    GV *gv = find_method(aTHX_ stash, method);
    if (gv && GvCV(gv)) {
        dSP;
        ENTER;
        SAVETMPS;
        PUSHMARK(SP);
        XPUSHs(sv_2mortal(newSVpv(pkg, 0)));
        SV *inner = nullptr;
        if (parms)
            XPUSHs(sv_2mortal(new_cmd_parms_object(aTHX_ parms, &inner)));
        PUTBACK;
        int count = call_sv((SV *)GvCV(gv), G_SCALAR | G_EVAL);
        SPAGAIN;
        SV *ret = count == 1 ? POPs : nullptr;
        PUTBACK;
        if (tolvane_eval_error_status(parms ? parms->server : nullptr) == OK && ret) {
            release_obj(cfg);
            cfg->obj = newSVsv(ret);
            if (parms)
                own_obj(cfg, parms->pool);
        }
        if (inner)
            sv_setiv(inner, 0);
        FREETMPS;
        LEAVE;
        return cfg->obj;
    }
    if (cfg->obj && SvTRUE(cfg->obj))
        return cfg->obj;
    release_obj(cfg);
    cfg->obj = sv_bless(newRV_noinc((SV *)newHV()), gv_stashpv(pkg, GV_ADD));
    if (parms)
        own_obj(cfg, parms->pool);
    return cfg->obj;
}

/* The declared package whose module record is at this address, if any. */
declared_pkg *pkg_of_record(const module *m) {
    for (auto &entry : registry())
        if (&entry.second->rec == m)
            return entry.second;
    return nullptr;
}

/* The module record of a package from %Ostrel::XS_ModuleConfig; only
 * records this file made and the configuration holds are answered. */
module *find_module_record(pTHX_ const char *pkg) {
    HV *hv = get_hv("Ostrel::XS_ModuleConfig", GV_ADD);
    SV **svp = hv_fetch(hv, pkg, (I32)std::strlen(pkg), 0);
    if (!svp || !*svp || !SvROK(*svp))
        return nullptr;
    module *m = INT2PTR(module *, SvIV(SvRV(*svp)));
    if (!pkg_of_record(m) || m->module_index < 0)
        return nullptr;
    return m;
}

void publish_record(pTHX_ declared_pkg *d) {
    HV *hv = get_hv("Ostrel::XS_ModuleConfig", GV_ADD);
    (void)hv_store(hv, d->name.c_str(), (I32)d->name.size(), newRV_noinc(newSViv(PTR2IV(&d->rec))),
                   0);
}

bool is_published(pTHX_ declared_pkg *d) {
    HV *hv = get_hv("Ostrel::XS_ModuleConfig", GV_ADD);
    return hv_exists(hv, d->name.c_str(), (I32)d->name.size());
}

void install_table(declared_pkg *d, std::vector<command_rec> *table) {
    if (d->cmds)
        d->old_tables.push_back(d->cmds);
    d->cmds = table;
    d->rec.cmds = table->data();
    if (d->pending == table)
        d->pending = nullptr;
}

/* The configuration pool is cleared: its packages leave it. */
void end_of_read(void *) {
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i])
            slots[i]->slot = -1;
        slots[i] = nullptr;
    }
    required_in_read.clear();
    read_cleanup_set = false;
}

void note_read(void) {
    if (read_cleanup_set || !ostrel_pconf)
        return;
    read_cleanup_set = true;
    ostrel_register_cleanup(ostrel_pconf, nullptr, end_of_read, ostrel_null_cleanup);
}

const char *error_text(const char *fmt, ...);

/* Gives d a slot of the configuration being read. */
const char *take_slot(declared_pkg *d) {
    if (d->slot >= 0)
        return nullptr;
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (!slots[i])
            slot = i;
    if (slot < 0)
        return error_text("%s: no room for more than %d packages with directives in one "
                          "configuration",
                          d->name.c_str(), kSlots);
    note_read();
    d->slot = slot;
    slots[slot] = d;
    auto fns = slot_fn(slot, std::make_integer_sequence<int, kSlots>{});
    d->rec.create_dir_config = fns.first;
    d->rec.create_server_config = fns.second;
    return nullptr;
}

/* Adds d to the configuration being read unless it is there already. */
const char *activate(pTHX_ declared_pkg *d) {
    if (d->rec.module_index >= 0)
        return nullptr;
    if (const char *err = take_slot(d))
        return err;
    if (d->pending)
        install_table(d, d->pending);
    if (const char *err = ostrel_add_config_module(&d->rec))
        return err;
    publish_record(aTHX_ d);
    return nullptr;
}

/* The files on the chain of requires running now, innermost first. */
void requires_running(pTHX_ std::set<std::string> &out) {
    auto note_require = [&](const PERL_CONTEXT *cx) {
        if (CxTYPE(cx) == CXt_EVAL && CxOLD_OP_TYPE(cx) == OP_REQUIRE && cx->blk_eval.old_namesv)
            out.insert(SvPV_nolen(cx->blk_eval.old_namesv));
        return false; /* on to the outer ones */
    };
    (void)tolvane_find_context(aTHX_ note_require);
}

/* require, while a configuration is read: the file asked for is noted,
 * whether it is loaded now or was loaded before. */
OP *directives_pp_require(pTHX) {
    if (ostrel_is_reading_config() && !registry().empty()) {
        SV *sv = *PL_stack_sp;
        if (sv && SvPOK(sv) && !SvNIOKp(sv) && !SvVOK(sv)) {
            note_read();
            required_in_read.insert(SvPV_nolen(sv));
        }
    }
    return orig_pp_require(aTHX);
}

const char *perl_merge_srv_config_impl(pool *p, perl_module_cfg *base, perl_module_cfg *add,
                                       const char *method);

void *perl_merge_srv_config(pool *p, void *basev, void *addv) {
    return (void *)perl_merge_srv_config_impl(p, (perl_module_cfg *)basev, (perl_module_cfg *)addv,
                                              "SERVER_MERGE");
}

/* The shared merge: the object of either side when only one has one;
 * with both, the class's merge method when it has one, else the more
 * specific side. */
const char *perl_merge_srv_config_impl(pool *p, perl_module_cfg *base, perl_module_cfg *add,
                                       const char *method) {
    SV *bobj = base ? base->obj : nullptr;
    SV *aobj = add ? add->obj : nullptr;
    if (!bobj && !aobj)
        return nullptr;
    if (!aobj)
        return (const char *)base;
    if (!bobj)
        return (const char *)add;
    if (!tolvane_interpreter())
        return (const char *)add;
    tolvane_perl_lock guard;
    dTHX;
    if (!sv_isobject(bobj))
        return (const char *)add;
    GV *gv = find_method(aTHX_ SvSTASH(SvRV(bobj)), method);
    if (!gv || !GvCV(gv))
        return (const char *)add;
    perl_module_cfg *mrg = (perl_module_cfg *)ostrel_pcalloc(p, sizeof(perl_module_cfg));
    mrg->class_name = base->class_name;
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    XPUSHs(bobj);
    XPUSHs(aobj);
    PUTBACK;
    int count = call_sv((SV *)GvCV(gv), G_SCALAR | G_EVAL);
    SPAGAIN;
    SV *ret = count == 1 ? POPs : nullptr;
    PUTBACK;
    bool ok = tolvane_eval_error_status(nullptr) == OK && ret && SvOK(ret);
    if (ok) {
        mrg->obj = newSVsv(ret);
        if (sv_isobject(ret))
            mrg->class_name = ostrel_pstrdup(p, HvNAME(SvSTASH(SvRV(ret))));
        own_obj(mrg, p);
    }
    FREETMPS;
    LEAVE;
    /* A failed merge was logged; the more specific object still holds. */
    return ok ? (const char *)mrg : (const char *)add;
}

const char *perl_cmd_perl_NO_ARGS(cmd_parms *cmd, perl_module_cfg *cfg) {
    return perl_cmd_perl_TAKE123(cmd, cfg, nullptr, nullptr, nullptr);
}

cmd_func func_for(int args_how) {
    switch (args_how) {
    case RAW_ARGS:
    case TAKE1:
    case ITERATE:
        return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(perl_cmd_perl_TAKE1));
    case TAKE2:
    case ITERATE2:
    case TAKE12:
        return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(perl_cmd_perl_TAKE2));
    case FLAG:
        return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(perl_cmd_perl_FLAG));
    case NO_ARGS:
        return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(perl_cmd_perl_NO_ARGS));
    default:
        return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(perl_cmd_perl_TAKE123));
    }
}

/* The compiled module that already has a directive of this name. */
const module *builtin_owner(const char *name) {
    for (module *m = ostrel_top_module(); m; m = m->next) {
        if (pkg_of_record(m))
            continue;
        if (ostrel_find_command(name, m->cmds))
            return m;
    }
    return nullptr;
}

const char *error_text(const char *fmt, ...) {
    static thread_local std::string text;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    text = buf;
    return text.c_str();
}

} // namespace

/* ---- declaring ---- */

module *tolvane_declared_module(const char *pkg) {
    dTHX;
    return find_module_record(aTHX_ pkg);
}

const char *tolvane_declare_directives(const char *pkg, const perl_directive_decl *decls, int n) {
    dTHX;
    if (!pkg || !*pkg)
        return "no package given";
    if (n <= 0)
        return error_text("%s declares no directives", pkg);
    for (int i = 0; i < n; ++i) {
        const char *name = decls[i].name;
        if (!name || !*name)
            return error_text("%s: a directive without a name", pkg);
        for (const char *c = name; *c; ++c)
            if (std::isspace((unsigned char)*c) || *c == '>')
                return error_text("%s: directive name `%s' holds a blank or '>'", pkg, name);
        if (decls[i].args_how < RAW_ARGS || decls[i].args_how > TAKE123)
            return error_text("%s: directive `%s' has an unknown args_how %d", pkg, name,
                              decls[i].args_how);
        if (!decls[i].func || !*decls[i].func)
            return error_text("%s: directive `%s' has no sub", pkg, name);
        for (int j = 0; j < i; ++j)
            if (strcasecmp(decls[j].name, name) == 0)
                return error_text("%s: directive `%s' is declared twice", pkg, name);
        if (const module *m = builtin_owner(name))
            return error_text("%s: directive `%s' is already defined by module %s", pkg, name,
                              m->name ? m->name : "(unnamed)");
    }

    auto &reg = registry();
    declared_pkg *d;
    auto it = reg.find(pkg);
    if (it != reg.end()) {
        d = it->second;
        /* Loaded again while requests are served (a reload): the table
         * the configuration was read with stays, threads may be reading
         * it; the next read takes the new one. */
        if (d->rec.module_index >= 0 && !ostrel_is_reading_config()) {
            publish_record(aTHX_ d);
            return nullptr;
        }
    } else {
        d = new declared_pkg();
        d->name = pkg;
        d->slot = -1;
        d->cmds = nullptr;
        d->pending = nullptr;
        reg[pkg] = d;
        std::memset(&d->rec, 0, sizeof d->rec);
        d->rec.version = MODULE_MAGIC_NUMBER_MAJOR;
        d->rec.minor_version = MODULE_MAGIC_NUMBER_MINOR;
        d->rec.module_index = -1;
        d->rec.magic = MODULE_MAGIC_COOKIE;
        d->rec.name = d->name.c_str();
        d->rec.merge_dir_config = perl_perl_merge_dir_config;
        d->rec.merge_server_config = perl_merge_srv_config;
    }

    /* Its own file and what loads it name the package in a later read. */
    {
        SV *file = tolvane_module_name2file(pkg);
        d->roots.insert(SvPV_nolen(file));
        SvREFCNT_dec(file);
        requires_running(aTHX_ d->roots);
    }

    auto *table = new std::vector<command_rec>();
    for (int i = 0; i < n; ++i) {
        const perl_directive_decl &dd = decls[i];
        d->strings.emplace_back(dd.name);
        const char *name = d->strings.back().c_str();
        d->strings.emplace_back(dd.func);
        char *sub = &d->strings.back()[0];
        d->strings.emplace_back(dd.cmd_data ? dd.cmd_data : "");
        char *info = &d->strings.back()[0];
        const char *errmsg = nullptr;
        if (dd.errmsg) {
            d->strings.emplace_back(dd.errmsg);
            errmsg = d->strings.back().c_str();
        }
        d->infos.push_back({sub, info});
        table->push_back({name, func_for(dd.args_how), &d->infos.back(), dd.req_override,
                          (enum cmd_how)dd.args_how, errmsg});
    }
    table->push_back({nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr});
    if (d->rec.module_index >= 0 && !ostrel_is_reading_config()) {
        /* Declared again while requests are served (a reload): the table
         * the configuration was read with stays, as threads may be
         * reading it; the next read takes the new one. */
        if (d->pending)
            d->old_tables.push_back(d->pending);
        d->pending = table;
        publish_record(aTHX_ d);
        return nullptr;
    }
    install_table(d, table);

    /* Outside a configuration read (a handler loading the package) the
     * declaration waits for the next read. */
    publish_record(aTHX_ d);
    if (d->rec.module_index < 0 && ostrel_is_reading_config())
        return activate(aTHX_ d);
    return nullptr;
}

void tolvane_activate_declared(void) {
    dTHX;
    for (auto &entry : registry()) {
        declared_pkg *d = entry.second;
        /* A new interpreter (the module's library reloaded) knows none. */
        if (d->rec.module_index >= 0 || !is_published(aTHX_ d))
            continue;
        bool asked = false;
        for (const std::string &f : d->roots)
            asked = asked || required_in_read.count(f) > 0;
        if (asked)
            (void)activate(aTHX_ d);
    }
}

void tolvane_directives_install(pTHX) {
    tolvane_replace_op(OP_REQUIRE, directives_pp_require, &orig_pp_require);
}

void tolvane_directives_remove(void) {
    tolvane_restore_op(OP_REQUIRE, directives_pp_require, orig_pp_require);
}

/* ---- the directive functions ---- */

extern "C" {

const char *perl_cmd_perl_TAKE1(cmd_parms *cmd, perl_module_cfg *cfg, char *one) {
    return perl_cmd_perl_TAKE123(cmd, cfg, one, nullptr, nullptr);
}

const char *perl_cmd_perl_TAKE2(cmd_parms *cmd, perl_module_cfg *cfg, char *one, char *two) {
    return perl_cmd_perl_TAKE123(cmd, cfg, one, two, nullptr);
}

const char *perl_cmd_perl_FLAG(cmd_parms *cmd, perl_module_cfg *cfg, int flag) {
    char buf[2];
    std::snprintf(buf, sizeof buf, "%d", flag ? 1 : 0);
    return perl_cmd_perl_TAKE123(cmd, cfg, buf, nullptr, nullptr);
}

const char *perl_cmd_perl_TAKE123(cmd_parms *cmd, perl_module_cfg *cfg, char *one, char *two,
                                  char *three) {
    perl_cmd_info *info = (perl_cmd_info *)cmd->info;
    if (!info || !info->subname)
        return "directive declared in Perl has no sub";
    if (!cfg)
        return ostrel_pstrcat(cmd->pool, cmd->cmd->name, ": no configuration record here", nullptr);
    if (!tolvane_interpreter())
        return ostrel_pstrcat(cmd->pool, cmd->cmd->name, ": the Perl interpreter is not running",
                              nullptr);
    tolvane_perl_lock guard;
    dTHX;
    CV *sub = get_cvn_flags(info->subname, std::strlen(info->subname), GV_ADD);
    bool has_proto = SvPOK(sub);
    bool empty_proto = has_proto && SvCUR(sub) == 0;
    bool wants_handle = has_proto && SvCUR(sub) > 0 && SvPVX(sub)[SvCUR(sub) - 1] == '*';
    const char *pkg = CvSTASH(sub) && HvNAME(CvSTASH(sub)) ? HvNAME(CvSTASH(sub)) : cfg->class_name;

    module *mod = find_module_record(aTHX_ cfg->class_name);
    const char *result = nullptr;
    ENTER;
    SAVETMPS;
    SV *obj = create_config_object(aTHX_ cfg, pkg, cmd, "DIR_CREATE");
    if (mod && cmd->server) {
        perl_module_cfg *scfg =
            (perl_module_cfg *)ostrel_get_module_config(cmd->server->module_config, mod);
        if (scfg)
            (void)create_config_object(aTHX_ scfg, pkg, cmd, "SERVER_CREATE");
    }

    SV *inner = nullptr;
    SV *parms_obj = sv_2mortal(new_cmd_parms_object(aTHX_ cmd, &inner));
    dSP;
    PUSHMARK(SP);
    if (!empty_proto) {
        XPUSHs(obj ? obj : &PL_sv_undef);
        XPUSHs(parms_obj);
        if (cmd->cmd->args_how != NO_ARGS) {
            char *words[3] = {one, two, three};
            for (char *w : words)
                if (w)
                    XPUSHs(sv_2mortal(newSVpv(w, 0)));
        }
        if (wants_handle) {
            SV *globref = sv_2mortal(tolvane_gensym_ref("Ostrel::CmdParms"));
            IO *io = GvIOn((GV *)SvRV(globref));
            sv_unmagic((SV *)io, PERL_MAGIC_tiedscalar);
            sv_magic((SV *)io, parms_obj, PERL_MAGIC_tiedscalar, nullptr, 0);
            XPUSHs(globref);
        }
    }
    PUTBACK;
    int count = call_sv((SV *)sub, G_SCALAR | G_EVAL);
    SPAGAIN;
    SV *ret = count == 1 ? POPs : nullptr;
    PUTBACK;
    if (SvTRUE(ERRSV)) {
        char *text = ostrel_pstrdup(cmd->pool, SvPV_nolen(ERRSV));
        size_t len = std::strlen(text);
        while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
            text[--len] = '\0';
        result = *text ? text : "directive failed";
    } else if (ret && SvPOK(ret) && std::strcmp(SvPVX(ret), DECLINE_CMD) == 0) {
        result = DECLINE_CMD;
    }
    sv_setiv(inner, 0);
    FREETMPS;
    LEAVE;
    return result;
}

void *perl_perl_merge_dir_config(pool *p, void *basev, void *addv) {
    return (void *)perl_merge_srv_config_impl(p, (perl_module_cfg *)basev, (perl_module_cfg *)addv,
                                              "DIR_MERGE");
}

void perl_perl_cmd_cleanup(void *data) {
    perl_module_cfg *cfg = (perl_module_cfg *)data;
    cfg->cleanup_set = 0;
    if (!cfg->obj || !tolvane_interpreter()) {
        cfg->obj = nullptr;
        return;
    }
    tolvane_perl_lock guard;
    release_obj(cfg);
}

} // extern "C"
