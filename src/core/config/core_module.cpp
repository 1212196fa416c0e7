/*
 * The core module: its record, and the creation and merging of its
 * per-directory record (core_dir_config) and per-server record
 * (core_server_config). Every field starts "unset" (NULL, -1 or an _UNSET
 * value) so a merge can tell what a section said from what it did not say;
 * the server defaults themselves are the records made with dir == NULL.
 */
#include <cstring>

#include "config_private.h"

namespace ostrel_config {

namespace {

/* A merged record starts as a copy of one of the two it merges. */
template <typename Record> Record *copy_of(pool *p, const Record *from) {
    // The copy is shallow: arrays, tables and strings stay shared with the source record, so a
    // merge must put a new pointer into the copy instead of changing what the old one points to.
    // The memory need not be zeroed, since memcpy overwrites all of it.
    Record *conf = static_cast<Record *>(ostrel_palloc(p, sizeof(Record)));
    memcpy(conf, from, sizeof(Record));
    return conf;
}

} // namespace

// The record comes zeroed from ostrel_pcalloc, so a pointer field not set below is NULL, which the
// merge reads as unset. Fields whose unset marker is not zero have to be given it here.
void *create_core_dir_config(pool *p, char *dir) {
    core_dir_config *conf =
        static_cast<core_dir_config *>(ostrel_pcalloc(p, sizeof(core_dir_config)));
    if (dir) {
        conf->d = ostrel_pstrdup(p, dir);
        conf->d_is_fnmatch = ostrel_is_matchexp(dir);
        // The root directory is set to 0 components by hand; other paths take the number
        // ostrel_count_dirs returns.
        conf->d_components =
            strcmp(dir, "/") == 0 ? 0 : static_cast<unsigned>(ostrel_count_dirs(dir));
    }
    /* directory listings only where Options Indexes asks for them */
    conf->opts = dir ? OPT_UNSET : (OPT_UNSET | (OPT_ALL & ~OPT_INDEXES));
    conf->opts_add = conf->opts_remove = OPT_NONE;
    conf->override = dir ? OR_UNSET : (OR_UNSET | OR_ALL);
    conf->hostname_lookups = HOSTNAME_LOOKUP_UNSET;
    conf->use_canonical_name = -1;
    conf->satisfy = SATISFY_NOSPEC;
    // The arrays and tables are created even when empty, because the merge appends, overlays and
    // reads nelts without testing for NULL.
    conf->sec = ostrel_make_array(p, 2, sizeof(void *));
    conf->add_types = ostrel_make_table(p, 4);
    conf->add_handlers = ostrel_make_table(p, 4);
    for (int i = 0; i < METHODS; i++)
        conf->order[i] = ORDER_UNSET;
    conf->allows = ostrel_make_array(p, 1, sizeof(access_entry));
    conf->denys = ostrel_make_array(p, 1, sizeof(access_entry));
    return conf;
}

// Builds a third record and leaves both inputs as they were. It starts from base, so a field that
// no step below touches keeps the base value.
void *merge_core_dir_configs(pool *p, void *basev, void *addv) {
    core_dir_config *base = static_cast<core_dir_config *>(basev);
    core_dir_config *add = static_cast<core_dir_config *>(addv);
    core_dir_config *conf = copy_of(p, base);

    /* The merged record describes the more specific section. */
    conf->d = add->d;
    conf->d_is_fnmatch = add->d_is_fnmatch;
    conf->d_components = add->d_components;
    conf->r = add->r;

    // Example: the base has Indexes in opts and opts_add, and the section says -Indexes. The bit
    // leaves opts_add, enters opts_remove and is then masked out of opts. A bit the section does
    // not name keeps its base state.
    if (add->opts & OPT_UNSET) {
        /* Only +/- forms (or nothing): apply them over the base. */
        conf->opts_add = (conf->opts_add & ~add->opts_remove) | add->opts_add;
        conf->opts_remove = (conf->opts_remove & ~add->opts_add) | add->opts_remove;
        // Removal comes before addition, so a bit present in both masks ends up set.
        conf->opts = (conf->opts & ~conf->opts_remove) | conf->opts_add;
        // Adding Includes over a base that has OPT_INCNOEXEC must also clear that bit, or the
        // restriction would survive beside the wider option.
        if ((base->opts & OPT_INCNOEXEC) && (add->opts_add & OPT_INCLUDES))
            conf->opts = (conf->opts & ~OPT_INCNOEXEC) | OPT_INCLUDES;
    } else {
        /* An explicit Options line replaces everything said before. */
        conf->opts = add->opts;
        // These replace the masks copied from base. If the old masks stayed, the next merge with
        // this record as its base would apply them again, over the explicit line.
        conf->opts_add = add->opts_add;
        conf->opts_remove = add->opts_remove;
    }
    if (!(add->override & OR_UNSET))
        conf->override = add->override;

    if (add->ap_default_type)
        conf->ap_default_type = add->ap_default_type;
    // Texts merge slot by slot. If the base sets slot 3 and the section slot 5, the result has
    // both; if both set slot 3, the section wins. With only one array present, its pointer is
    // shared.
    if (add->response_code_strings) {
        if (!base->response_code_strings) {
            conf->response_code_strings = add->response_code_strings;
        } else {
            char **merged = static_cast<char **>(ostrel_palloc(p, sizeof(char *) * RESPONSE_CODES));
            for (int i = 0; i < RESPONSE_CODES; i++)
                merged[i] = add->response_code_strings[i] ? add->response_code_strings[i]
                                                          : base->response_code_strings[i];
            conf->response_code_strings = merged;
        }
    }
    if (add->hostname_lookups != HOSTNAME_LOOKUP_UNSET)
        conf->hostname_lookups = add->hostname_lookups;
    // The test is against -1, so a section that sets 0 still overrides the base.
    if (add->use_canonical_name != -1)
        conf->use_canonical_name = add->use_canonical_name;

    if (add->ap_auth_type)
        conf->ap_auth_type = add->ap_auth_type;
    if (add->ap_auth_name)
        conf->ap_auth_name = add->ap_auth_name;
    if (add->ap_requires)
        conf->ap_requires = add->ap_requires;
    if (add->satisfy != SATISFY_NOSPEC)
        conf->satisfy = add->satisfy;

    // A separate flag is needed because a limit of 0 is a real setting, meaning no limit, and
    // could not be told from a field never set.
    if (add->limit_req_body_set) {
        conf->limit_req_body = add->limit_req_body;
        conf->limit_req_body_set = 1;
    }

    conf->sec = ostrel_append_arrays(p, base->sec, add->sec);

    if (add->handler)
        conf->handler = add->handler;
    conf->add_types = ostrel_overlay_tables(p, add->add_types, base->add_types);
    conf->add_handlers = ostrel_overlay_tables(p, add->add_handlers, base->add_handlers);
    if (add->index_names)
        conf->index_names = add->index_names;

    for (int i = 0; i < METHODS; i++)
        if (add->order[i] != ORDER_UNSET)
            conf->order[i] = add->order[i];
    // The two lists are replaced as a pair. If the base has two allows and one deny, and the
    // section has a single deny, the result has no allows and that one deny. The order values
    // above are inherited separately, method by method.
    if (add->allows->nelts > 0 || add->denys->nelts > 0) {
        conf->allows = add->allows;
        conf->denys = add->denys;
    }
    return conf;
}

void *create_core_server_config(pool *p, server_rec *s) {
    core_server_config *conf =
        static_cast<core_server_config *>(ostrel_pcalloc(p, sizeof(core_server_config)));
    // A NULL server counts as a main server. A virtual host gets NULL for the access file name and
    // the type table, which lets the merge see that it has none of its own.
    bool virt = s && s->is_virtual;
    conf->access_name = virt ? nullptr : ostrel_pstrdup(p, ".htaccess");
    conf->sec = ostrel_make_array(p, 4, sizeof(void *));
    conf->sec_url = ostrel_make_array(p, 4, sizeof(void *));
    conf->aliases = ostrel_make_array(p, 2, sizeof(alias_entry));
    conf->custom_logs = ostrel_make_array(p, 1, sizeof(custom_log));
    conf->log_formats = ostrel_make_array(p, 2, sizeof(log_format_entry));
    conf->mime_types = virt ? nullptr : ostrel_make_table(p, 64);
    return conf;
}

// Unlike the directory merge, this one starts from the more specific record and fills its gaps
// from base, so fields not handled below keep the virtual host's value.
void *merge_core_server_configs(pool *p, void *basev, void *addv) {
    core_server_config *base = static_cast<core_server_config *>(basev);
    core_server_config *virt = static_cast<core_server_config *>(addv);
    core_server_config *conf = copy_of(p, virt);
    if (!conf->ap_document_root)
        conf->ap_document_root = base->ap_document_root;
    if (!conf->access_name)
        conf->access_name = base->access_name;
    /* The virtual host's own sections come first, then the main server's. */
    conf->sec = ostrel_append_arrays(p, virt->sec, base->sec);
    conf->sec_url = ostrel_append_arrays(p, virt->sec_url, base->sec_url);
    conf->aliases = ostrel_append_arrays(p, virt->aliases, base->aliases);
    // Logs are not combined: a host with any log of its own drops the main server's. Otherwise
    // both records point to the same array, and formats resolved in finish_core_server_config are
    // written into that shared array.
    if (virt->custom_logs->nelts == 0)
        conf->custom_logs = base->custom_logs;
    // The host's formats must come first, because the nickname search stops at the first match.
    conf->log_formats = ostrel_append_arrays(p, virt->log_formats, base->log_formats);
    if (!conf->default_log_format)
        conf->default_log_format = base->default_log_format;
    conf->tls = ostrel_tls_merge(p, base->tls, virt->tls);
    // The types file and its table travel together. A host naming its own file must not share the
    // main server's table, so it gets a fresh one.
    if (!conf->types_config) {
        conf->types_config = base->types_config;
        conf->mime_types = base->mime_types;
    } else if (!conf->mime_types) {
        conf->mime_types = ostrel_make_table(p, 64);
    }
    return conf;
}

/* The Common Log Format, and the nicknames every configuration may use
 * without defining them. */
static const char k_common_log_format[] = "%h %l %u %t \"%r\" %>s %b";
// These are searched after the configured formats, so a LogFormat with the same nickname takes
// precedence. The strings are literals behind const_cast and must not be written to.
static const log_format_entry k_builtin_formats[] = {
    {const_cast<char *>("common"), const_cast<char *>(k_common_log_format)},
    {const_cast<char *>("combined"),
     const_cast<char *>("%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"")},
    {const_cast<char *>("referer"), const_cast<char *>("%{Referer}i -> %U")},
    {const_cast<char *>("agent"), const_cast<char *>("%{User-Agent}i")},
};

// Fills what is still NULL once the settings are in. A virtual host's missing document root or
// types file is left NULL.
void finish_core_server_config(pool *p, server_rec *s) {
    core_server_config *conf = ostrel_core_srv_conf(s);
    if (!conf)
        return;
    if (!conf->ap_document_root && !s->is_virtual)
        conf->ap_document_root = ostrel_server_root_relative(p, "htdocs");
    if (!conf->types_config && !s->is_virtual) {
#ifdef OSTREL_DEFAULT_TYPES_CONFIG
        conf->types_config = ostrel_pstrdup(p, OSTREL_DEFAULT_TYPES_CONFIG);
#else
        conf->types_config = ostrel_pstrdup(p, "/etc/mime.types");
#endif
    }
    if (!conf->access_name)
        conf->access_name = ostrel_pstrdup(p, ".htaccess");
    // This must precede the loop below, which hands the default to logs without a format.
    if (!conf->default_log_format)
        conf->default_log_format = ostrel_pstrdup(p, k_common_log_format);
    /* Nicknames may be defined after the logs that use them: resolve now.
     * A text that names no format is a format itself. */
    custom_log *logs = reinterpret_cast<custom_log *>(conf->custom_logs->elts);
    log_format_entry *fmts = reinterpret_cast<log_format_entry *>(conf->log_formats->elts);
    for (int i = 0; i < conf->custom_logs->nelts; i++) {
        if (!logs[i].format) {
            logs[i].format = conf->default_log_format;
            continue;
        }
        // The flag also stops a second lookup: once format holds the resolved text, comparing that
        // text with further names could replace it again. Example: "common" with no configured
        // match becomes the built-in text, while "%h %U" matches nothing and stays.
        bool found = false;
        for (int j = 0; j < conf->log_formats->nelts && !found; j++) {
            if (strcmp(fmts[j].name, logs[i].format) == 0) {
                logs[i].format = fmts[j].format;
                found = true;
            }
        }
        for (const log_format_entry &b : k_builtin_formats) {
            if (!found && strcmp(b.name, logs[i].format) == 0) {
                logs[i].format = b.format;
                found = true;
            }
        }
    }
}

} // namespace ostrel_config

extern "C" {

// The index of -1 makes ostrel_add_module assign one; as the first module added, this one gets 0.
module core_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "core.c",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    ostrel_core_init,                         /* init */
    ostrel_config::create_core_dir_config,    /* create per-directory record */
    ostrel_config::merge_core_dir_configs,    /* merge per-directory records */
    ostrel_config::create_core_server_config, /* create per-server record */
    ostrel_config::merge_core_server_configs, /* merge per-server records */
    ostrel_config::core_cmds,                 /* directives */
    ostrel_core_handlers,                     /* content handlers */
    ostrel_core_translate,                    /* URI translation */
    nullptr,                                  /* check_user_id */
    ostrel_core_check_auth,                   /* auth_checker */
    ostrel_core_check_access,                 /* access_checker */
    ostrel_core_find_type,                    /* type_checker */
    nullptr,                                  /* fixer_upper */
    ostrel_core_log_transaction,              /* logger */
    nullptr,                                  /* header_parser */
    nullptr,                                  /* child_init */
    nullptr,                                  /* child_exit */
    nullptr                                   /* post_read_request */
};

} // extern "C"
