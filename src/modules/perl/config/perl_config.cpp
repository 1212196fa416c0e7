/*
 * The Perl module's configuration: its per-server and per-directory
 * records with their create and merge functions, and the directive table.
 *
 * Handler directives append handler names to per-phase Perl arrays that the
 * phase hooks run; variable and environment directives fill server tables;
 * PerlModule and PerlRequire load code at once, which is why the directives
 * that need Perl start the interpreter on their first use. Merges share the
 * handler arrays of their inputs and never touch Perl, so they may run in
 * request threads without the interpreter lock.
 */
#include <cstddef>
#include <cstdint>

#include "config/perl_directives.h"
#include "interp/perl_guard.h"

namespace {

enum start_variant { START_HANDLER, START_MODULE, START_SCRIPT };

perl_srv_rec *srv_of(cmd_parms *cmd) {
    return tolvane_srv_rec(cmd->server);
}

/* Starts the interpreter for a directive that needs Perl. */
void first_need_start(cmd_parms *cmd, start_variant variant) {
    bool was_running = tolvane_is_running();
    if (!was_running)
        tolvane_startup(cmd->server, cmd->pool);
    tolvane_perl_lock guard;
    if ((variant == START_HANDLER && !was_running) || variant == START_MODULE)
        tolvane_require_module("Ostrel", cmd->server);
}

/* The text of $@ for a configuration error, without its final newline. */
const char *perl_error_text(cmd_parms *cmd) {
    dTHX;
    char *text = ostrel_pstrdup(cmd->pool, SvPV_nolen(ERRSV));
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        text[--len] = '\0';
    return *text ? text : "Perl code failed to load";
}

void release_handler_list(void *data) {
    if (!tolvane_interpreter())
        return;
    tolvane_perl_lock guard;
    dTHX;
    SV *av = (SV *)data;
    if (SvREFCNT(av) != 0)
        SvREFCNT_dec(av);
}

const char *add_handler(const char *name, AV **slot, const char *text, pool *p) {
    tolvane_perl_lock guard;
    dTHX;
    SV *sv = newSVpv(text, 0);
    if (!*slot) {
        *slot = newAV();
        ostrel_register_cleanup(p, *slot, release_handler_list, ostrel_null_cleanup);
    }
    tolvane_push_handlers(&PL_sv_yes, name, sv, *slot);
    SvREFCNT_dec(sv);
    return nullptr;
}

/* The handler lists a directive finds by its command data: a phase's list
 * (tolvane_phase_list_of its name), or one run-time code does not reach. */
enum handler_list { PHASE_LIST, INIT_LIST, RESTART_LIST };

const char *perl_cmd_handler_handlers(cmd_parms *cmd, void *rec, const char *arg) {
    first_need_start(cmd, START_HANDLER);
    AV **list;
    switch ((intptr_t)cmd->info) {
    case INIT_LIST: /* the directory's inside sections, else the server's */
        list = cmd->path ? &((perl_dir_rec *)rec)->init_handlers : &srv_of(cmd)->init_handlers;
        break;
    case RESTART_LIST:
        list = &srv_of(cmd)->restart_handlers;
        break;
    default: {
        const tolvane_phase_list *l = tolvane_phase_list_of(cmd->cmd->name);
        list = (AV **)((l->server ? (char *)srv_of(cmd) : (char *)rec) + l->offset);
        break;
    }
    }
    return add_handler(cmd->cmd->name, list, arg, cmd->pool);
}

const char *perl_cmd_dispatch_handlers(cmd_parms *cmd, void *rec, const char *arg) {
    ((perl_dir_rec *)rec)->dispatch_handler = ostrel_pstrdup(cmd->pool, arg);
    return nullptr;
}

/* PerlModule and PerlRequire: the code is loaded at once when the
 * interpreter runs, else when it starts (the names wait in list). */
const char *load_or_queue(cmd_parms *cmd, const char *arg, start_variant variant,
                          array_header *list) {
    first_need_start(cmd, variant);
    if (!tolvane_is_running()) {
        *(char **)ostrel_push_array(list) = ostrel_pstrdup(cmd->pool, arg);
        return nullptr;
    }
    tolvane_perl_lock guard;
    bool failed = variant == START_MODULE ? tolvane_require_module(arg, nullptr) != 0
                                          : tolvane_load_startup_script(cmd->server, arg, 1) != OK;
    if (failed)
        return perl_error_text(cmd);
    tolvane_activate_declared();
    if (tolvane_self_boot_wanted())
        return tolvane_section_boot(cmd, nullptr, arg);
    return nullptr;
}

const char *perl_cmd_module(cmd_parms *cmd, void *, const char *arg) {
    return load_or_queue(cmd, arg, START_MODULE, srv_of(cmd)->module_list);
}

const char *perl_cmd_require(cmd_parms *cmd, void *, const char *arg) {
    return load_or_queue(cmd, arg, START_SCRIPT, srv_of(cmd)->require_list);
}

const char *perl_cmd_taint_check(cmd_parms *cmd, void *, int flag) {
    tolvane_set_taint_mode(cmd->server, flag);
    return nullptr;
}

const char *perl_cmd_warn(cmd_parms *cmd, void *, int flag) {
    srv_of(cmd)->warn = flag;
    if (flag && tolvane_is_running()) {
        tolvane_perl_lock guard;
        dTHX;
        PL_dowarn |= G_WARN_ON;
    }
    return nullptr;
}

const char *perl_cmd_fresh_restart(cmd_parms *cmd, void *, int flag) {
    srv_of(cmd)->fresh_restart = flag;
    return nullptr;
}

const char *perl_cmd_sendheader(cmd_parms *, void *rec, int flag) {
    perl_dir_rec *cld = (perl_dir_rec *)rec;
    cld->send_header = flag ? 1 : -1;
    cld->flags |= DIR_HEADERS_SENT;
    return nullptr;
}

const char *perl_cmd_env(cmd_parms *, void *rec, int flag) {
    ((perl_dir_rec *)rec)->setup_env = flag ? 1 : -1;
    return nullptr;
}

/* PerlSetVar (command data 0) and PerlAddVar (command data 1). */
const char *perl_cmd_var(cmd_parms *cmd, void *rec, const char *key, const char *val) {
    perl_dir_rec *cld = (perl_dir_rec *)rec;
    bool add = cmd->info != nullptr;
    if (add)
        ostrel_table_add(cld->vars, key, val);
    else
        ostrel_table_set(cld->vars, key, val);
    if (!cmd->path) {
        perl_srv_rec *cls = srv_of(cmd);
        if (add)
            ostrel_table_add(cls->vars, key, val);
        else
            ostrel_table_set(cls->vars, key, val);
    }
    return nullptr;
}

const char *perl_cmd_setenv(cmd_parms *cmd, void *rec, const char *key, const char *val) {
    perl_dir_rec *cld = (perl_dir_rec *)rec;
    ostrel_table_set(cld->env, key, val);
    cld->flags |= DIR_ENV_PENDING;
    if (!cmd->path) {
        if (tolvane_is_running()) {
            tolvane_perl_lock guard;
            dTHX;
            (void)hv_store(GvHVn(PL_envgv), key, (I32)std::strlen(key), newSVpv(val, 0), 0);
            tolvane_setenv(key, val);
        }
        *(char **)ostrel_push_array(srv_of(cmd)->pass_env) =
            ostrel_pstrcat(cmd->pool, key, ":", val, nullptr);
    }
    return nullptr;
}

const char *perl_cmd_pass_env(cmd_parms *cmd, void *, const char *arg) {
    if (tolvane_is_running()) {
        tolvane_perl_lock guard;
        dTHX;
        const char *val = getenv(arg);
        (void)hv_store(GvHVn(PL_envgv), arg, (I32)std::strlen(arg), newSVpv(val ? val : "", 0), 0);
    }
    *(char **)ostrel_push_array(srv_of(cmd)->pass_env) = ostrel_pstrdup(cmd->pool, arg);
    return nullptr;
}

const char *perl_section_end(cmd_parms *, void *) {
    return "</Perl> outside of any <Perl> section";
}

/* =pod and =back: skips POD text up to "=cut", or up to an "=over" line
 * that names ostrel (or httpd), after which lines are configuration again
 * until the next "=back". */
const char *perl_pod_skip(cmd_parms *cmd, void *, const char *arg) {
    if (arg && *arg && !std::strstr(arg, "httpd") && !std::strstr(arg, "ostrel") &&
        !std::strstr(arg, "pod"))
        return "Unknown =back format";
    char line[MAX_STRING_LEN];
    for (;;) {
        int rc = ostrel_cfg_getline(line, sizeof line, cmd->config_file);
        if (rc == 1)
            break;
        if (rc < 0)
            return "line too long";
        if (std::strncmp(line, "=cut", 4) == 0)
            break;
        if (std::strncmp(line, "=over", 5) == 0 &&
            (std::strstr(line, "httpd") || std::strstr(line, "ostrel")))
            break;
    }
    return nullptr;
}

const char *perl_pod_cut(cmd_parms *, void *) {
    return nullptr;
}

/* __END__: the rest of the file is not configuration (however long its
 * lines). */
const char *perl_config_stop(cmd_parms *cmd, void *, const char *) {
    char line[MAX_STRING_LEN];
    while (ostrel_cfg_getline(line, sizeof line, cmd->config_file) != 1) {
    }
    return nullptr;
}

#define CMD(name, fn, data, where, how, help)                                                      \
    {                                                                                              \
        name, reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(fn)), (void *)(data),    \
            where, how, help                                                                       \
    }
/* A handler directive, with the list it fills (enum handler_list). */
#define HANDLER_CMD(name, list, where, help)                                                       \
    CMD(name, perl_cmd_handler_handlers, list, where, ITERATE, help)

} // namespace

/* ---- records ---- */

void *tolvane_create_dir_rec(pool *p, char *dir) {
    /* Zeroed: no handlers, no flags, PerlSendHeader and PerlSetupEnv not given. */
    perl_dir_rec *cld = (perl_dir_rec *)ostrel_pcalloc(p, sizeof(perl_dir_rec));
    cld->location = ostrel_pstrdup(p, dir);
    cld->vars = ostrel_make_table(p, 5);
    cld->env = ostrel_make_table(p, 5);
    return cld;
}

void *tolvane_merge_dir_rec(pool *p, void *basev, void *addv) {
    perl_dir_rec *mrg = (perl_dir_rec *)ostrel_pcalloc(p, sizeof(perl_dir_rec));
    perl_dir_rec *base = (perl_dir_rec *)basev;
    perl_dir_rec *add = (perl_dir_rec *)addv;
    mrg->location = add->location ? add->location : base->location;
    int nvars = ostrel_table_elts(base->vars)->nelts;
    if (nvars > 100000)
        std::fprintf(stderr, "[warning] PerlSetVar->nelts = %d\n", nvars);
    mrg->vars = ostrel_overlay_tables(p, add->vars, base->vars);
    mrg->env = ostrel_overlay_tables(p, add->env, base->env);
    mrg->send_header = add->send_header ? add->send_header : base->send_header;
    mrg->setup_env = add->setup_env ? add->setup_env : base->setup_env;
    const long bits[] = {DIR_LIB_PUSHED, DIR_ENV_PENDING, DIR_HEADERS_SENT, DIR_CLEANUP_SET};
    for (long bit : bits) {
        if ((add->flags | base->flags) & bit)
            mrg->flags |= bit;
    }
#define MERGE_SLOT(f) mrg->f = add->f ? add->f : base->f
    MERGE_SLOT(dispatch_handler);
    MERGE_SLOT(content_handlers);
    MERGE_SLOT(authen_handlers);
    MERGE_SLOT(authz_handlers);
    MERGE_SLOT(access_handlers);
    MERGE_SLOT(type_handlers);
    MERGE_SLOT(fixup_handlers);
    MERGE_SLOT(log_handlers);
    MERGE_SLOT(cleanup_handlers);
    MERGE_SLOT(header_parser_handlers);
    MERGE_SLOT(init_handlers);
    return mrg;
}

void *tolvane_create_srv_rec(pool *p, server_rec *) {
    perl_srv_rec *cls = (perl_srv_rec *)ostrel_palloc(p, sizeof(perl_srv_rec));
    cls->pass_env = ostrel_make_array(p, 1, sizeof(char *));
    cls->module_list = ostrel_make_array(p, 1, sizeof(char *));
    cls->require_list = ostrel_make_array(p, 1, sizeof(char *));
    cls->taint_check = 0;
    cls->warn = 0;
    cls->fresh_restart = 0;
    cls->vars = ostrel_make_table(p, 5);
    cls->init_handlers = nullptr;
    cls->post_read_request_handlers = nullptr;
    cls->trans_handlers = nullptr;
    cls->restart_handlers = nullptr;
    return cls;
}

void *tolvane_merge_srv_rec(pool *p, void *basev, void *addv) {
    perl_srv_rec *mrg = (perl_srv_rec *)ostrel_pcalloc(p, sizeof(perl_srv_rec));
    perl_srv_rec *base = (perl_srv_rec *)basev;
    perl_srv_rec *add = (perl_srv_rec *)addv;
    mrg->pass_env = ostrel_append_arrays(p, add->pass_env, base->pass_env);
    mrg->taint_check = add->taint_check ? add->taint_check : base->taint_check;
    mrg->warn = add->warn ? add->warn : base->warn;
    mrg->fresh_restart = add->fresh_restart ? add->fresh_restart : base->fresh_restart;
    mrg->vars = ostrel_overlay_tables(p, add->vars, base->vars);
    MERGE_SLOT(init_handlers);
    MERGE_SLOT(post_read_request_handlers);
    MERGE_SLOT(trans_handlers);
    MERGE_SLOT(restart_handlers);
#undef MERGE_SLOT
    mrg->module_list = nullptr;
    mrg->require_list = nullptr;
    return mrg;
}

void tolvane_set_taint_mode(server_rec *s, int flag) {
    perl_srv_rec *cls = tolvane_srv_rec(s);
    if (cls)
        cls->taint_check = flag;
    if (!tolvane_is_running())
        return;
    tolvane_perl_lock guard;
    dTHX;
    SV *taint = get_sv("Ostrel::__T", GV_ADDMULTI);
    if (flag) {
        SvREADONLY_off(taint);
        sv_setiv(taint, 1);
        SvREADONLY_on(taint);
        TAINTING_set(TRUE);
    }
}

/* ---- the directive table ---- */

const command_rec tolvane_cmds[] = {
    CMD("<Perl>", tolvane_code_section, nullptr, OR_ALL, RAW_ARGS, "Perl code"),
    CMD("</Perl>", perl_section_end, nullptr, OR_ALL, NO_ARGS, "End Perl code"),
    CMD("=pod", perl_pod_skip, nullptr, OR_ALL, RAW_ARGS, "Start of POD"),
    CMD("=back", perl_pod_skip, nullptr, OR_ALL, RAW_ARGS, "End of =over"),
    CMD("=cut", perl_pod_cut, nullptr, OR_ALL, NO_ARGS, "End of POD"),
    CMD("__END__", perl_config_stop, nullptr, OR_ALL, RAW_ARGS, "Stop reading config"),
    CMD("PerlFreshRestart", perl_cmd_fresh_restart, nullptr, RSRC_CONF, FLAG,
        "Tell tolvane to reload modules and flush Ostrel::Registry cache on restart"),
    CMD("PerlTaintCheck", perl_cmd_taint_check, nullptr, RSRC_CONF, FLAG, "Turn on -T switch"),
    CMD("PerlWarn", perl_cmd_warn, nullptr, RSRC_CONF, FLAG, "Turn on -w switch"),
    CMD("PerlHandlerTimeout", tolvane_cmd_handler_timeout, nullptr, RSRC_CONF, TAKE12,
        "Seconds a Perl handler may run (and the grace before its worker is replaced)"),
    CMD("PerlScript", perl_cmd_require, nullptr, OR_ALL, ITERATE,
        "this directive is deprecated, use `PerlRequire'"),
    CMD("PerlRequire", perl_cmd_require, nullptr, OR_ALL, ITERATE,
        "A Perl script name, pulled in via require"),
    CMD("PerlModule", perl_cmd_module, nullptr, OR_ALL, ITERATE, "List of Perl modules"),
    CMD("PerlSetVar", perl_cmd_var, 0, OR_ALL, TAKE2, "Perl config var and value"),
    CMD("PerlAddVar", perl_cmd_var, 1, OR_ALL, ITERATE2, "Perl config var and value"),
    CMD("PerlSetEnv", perl_cmd_setenv, nullptr, OR_ALL, TAKE2, "Perl %ENV key and value"),
    CMD("PerlPassEnv", perl_cmd_pass_env, nullptr, RSRC_CONF, ITERATE,
        "pass environment variables to %ENV"),
    CMD("PerlSendHeader", perl_cmd_sendheader, nullptr, OR_ALL, FLAG,
        "Tell tolvane to parse and send HTTP headers"),
    CMD("PerlSetupEnv", perl_cmd_env, nullptr, OR_ALL, FLAG,
        "Tell tolvane to setup %ENV by default"),
    HANDLER_CMD("PerlHandler", PHASE_LIST, OR_ALL, "the Perl handler routine name"),
    HANDLER_CMD("PerlTransHandler", PHASE_LIST, RSRC_CONF,
                "the Perl Translation handler routine name"),
    HANDLER_CMD("PerlAuthenHandler", PHASE_LIST, OR_ALL,
                "the Perl Authentication handler routine name"),
    HANDLER_CMD("PerlAuthzHandler", PHASE_LIST, OR_ALL,
                "the Perl Authorization handler routine name"),
    HANDLER_CMD("PerlAccessHandler", PHASE_LIST, OR_ALL, "the Perl Access handler routine name"),
    HANDLER_CMD("PerlTypeHandler", PHASE_LIST, OR_ALL, "the Perl Type check handler routine name"),
    HANDLER_CMD("PerlFixupHandler", PHASE_LIST, OR_ALL, "the Perl Fixup handler routine name"),
    HANDLER_CMD("PerlLogHandler", PHASE_LIST, OR_ALL, "the Perl Log handler routine name"),
    HANDLER_CMD("PerlCleanupHandler", PHASE_LIST, OR_ALL, "the Perl Cleanup handler routine name"),
    HANDLER_CMD("PerlInitHandler", INIT_LIST, OR_ALL, "the Perl Init handler routine name"),
    HANDLER_CMD("PerlHeaderParserHandler", PHASE_LIST, OR_ALL,
                "the Perl Header Parser handler routine name"),
    HANDLER_CMD("PerlPostReadRequestHandler", PHASE_LIST, RSRC_CONF,
                "the Perl Post Read Request handler routine name"),
    CMD("PerlDispatchHandler", perl_cmd_dispatch_handlers, nullptr, OR_ALL, TAKE1,
        "the Perl Dispatch handler routine name"),
    HANDLER_CMD("PerlRestartHandler", RESTART_LIST, RSRC_CONF,
                "the Perl Restart handler routine name"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};
