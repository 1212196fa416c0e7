/*
 * The module record and configuration reading: directive tables, the
 * parameters handed to directive functions, configuration sources, the
 * directive loop, configuration vectors and the start-up definitions.
 */
#ifndef OSTREL_CONFIG_H
#define OSTREL_CONFIG_H

#include <regex.h>
#include "records.h"

OSTREL_EXTERN_C_BEGIN

/* Directive argument kinds. */
enum cmd_how {
    RAW_ARGS,  /* the rest of the line, unparsed */
    TAKE1,
    TAKE2,
    ITERATE,   /* one argument, the function is called for each word */
    ITERATE2,  /* two: first word, then called for each further word */
    FLAG,      /* On or Off */
    NO_ARGS,
    TAKE12,
    TAKE3,
    TAKE23,
    TAKE123
};

/* Where a directive is allowed (command_rec.req_override, cmd_parms.override). */
#define OR_NONE 0
#define OR_LIMIT 1
#define OR_OPTIONS 2
#define OR_FILEINFO 4
#define OR_AUTHCFG 8
#define OR_INDEXES 16
#define OR_UNSET 32
#define ACCESS_CONF 64
#define RSRC_CONF 128
#define OR_ALL (OR_LIMIT | OR_OPTIONS | OR_FILEINFO | OR_AUTHCFG | OR_INDEXES)

typedef struct cmd_parms cmd_parms;
typedef struct command_rec command_rec;

/* Directive functions get (cmd, per-directory record of the module, words...)
 * according to args_how; they return NULL or an error message (or
 * DECLINE_CMD to pass the directive on). The cast is the caller's. */
typedef const char *(*cmd_func)();

struct command_rec {
    const char *name;
    cmd_func func;
    void *cmd_data; /* handed back in cmd_parms.info */
    int req_override;
    enum cmd_how args_how;
    const char *errmsg; /* usage text */
};

/* A configuration source: a file or a module's own reader. */
typedef struct configfile_t {
    int (*getch)(void *param);                        /* next char, EOF at end */
    void *(*getstr)(void *buf, size_t bufsiz, void *param); /* a line or NULL */
    int (*close)(void *param);
    void *param;
    const char *name;
    unsigned line_number;
} configfile_t;

struct cmd_parms {
    void *info;   /* the command's cmd_data */
    int override; /* what is allowed here */
    int limited;  /* method mask (1 << M_xxx) an enclosing <Limit> lists, or -1 for all */
    configfile_t *config_file;
    pool *pool;
    struct pool *temp_pool; /* "struct": the member above hides the type name in C++ */
    server_rec *server;
    char *path;   /* the enclosing section's argument, or NULL */
    const command_rec *cmd;
    const char *end_token; /* the closing text the enclosing section expects */
    ostrel_conf_vector *context; /* per-directory vector being filled */
};

/* Content handler table entry; the table ends with {NULL, NULL}. */
typedef struct handler_rec {
    const char *content_type; /* a handler name or a MIME type (a "text/" prefix with a star allowed) */
    int (*handler)(request_rec *r);
} handler_rec;

/* The module record. 25 machine words; the order is the interface. */
struct module_struct {
    long version;           /* MODULE_MAGIC_NUMBER_MAJOR */
    long minor_version;     /* MODULE_MAGIC_NUMBER_MINOR */
    long module_index;      /* set by the server; -1 until loaded */
    const char *name;
    void *dynamic_load_handle; /* set when loaded by LoadModule */
    module *next;
    unsigned long magic;    /* MODULE_MAGIC_COOKIE */

    void (*init)(server_rec *s, pool *p);
    void *(*create_dir_config)(pool *p, char *dir);
    void *(*merge_dir_config)(pool *p, void *base, void *add);
    void *(*create_server_config)(pool *p, server_rec *s);
    void *(*merge_server_config)(pool *p, void *base, void *add);

    const command_rec *cmds;
    const handler_rec *handlers;

    int (*translate_handler)(request_rec *r);
    int (*check_user_id)(request_rec *r);
    int (*auth_checker)(request_rec *r);
    int (*access_checker)(request_rec *r);
    int (*type_checker)(request_rec *r);
    int (*fixer_upper)(request_rec *r);
    int (*logger)(request_rec *r);
    int (*header_parser)(request_rec *r);
    void (*child_init)(server_rec *s, pool *p);
    void (*child_exit)(server_rec *s, pool *p);
    int (*post_read_request)(request_rec *r);
};

/* Fills the first seven fields of a module record. */
#define STANDARD_MODULE_STUFF                                                  \
    MODULE_MAGIC_NUMBER_MAJOR, MODULE_MAGIC_NUMBER_MINOR, -1, __FILE__, NULL, NULL, \
        MODULE_MAGIC_COOKIE

/* The core module; its slot holds the server's own configuration. */
OSTREL_API extern module core_module;

/* Configuration vectors. */
OSTREL_API void *ostrel_get_module_config(ostrel_conf_vector *cv, const module *m);
OSTREL_API void ostrel_set_module_config(ostrel_conf_vector *cv, const module *m, void *val);
/* A vector with every slot empty, sized for all modules. */
OSTREL_API ostrel_conf_vector *ostrel_create_request_config(pool *p);
OSTREL_API ostrel_conf_vector *ostrel_create_per_dir_config(pool *p);
/* Merges two per-directory vectors through each module's merge function. */
OSTREL_API ostrel_conf_vector *ostrel_merge_per_dir_configs(pool *p, ostrel_conf_vector *base,
                                                           ostrel_conf_vector *add);

/* Configuration sources. */
OSTREL_API configfile_t *ostrel_pcfg_openfile(pool *p, const char *name);
OSTREL_API configfile_t *ostrel_pcfg_open_custom(pool *p, const char *descr, void *param,
                                                 int (*getch)(void *param),
                                                 void *(*getstr)(void *buf, size_t bufsiz,
                                                                 void *param),
                                                 int (*close_func)(void *param));
/* Reads one logical line (backslash continuation joined, leading and
 * trailing space removed) into buf. Returns 0 on success, 1 at end of
 * source; a line longer than bufsize is an error (-1). */
OSTREL_API int ostrel_cfg_getline(char *buf, size_t bufsize, configfile_t *cfp);
OSTREL_API int ostrel_cfg_getc(configfile_t *cfp);
OSTREL_API int ostrel_cfg_closefile(configfile_t *cfp);

/* The directive loop: reads lines from parms->config_file and runs them
 * until the end of the source or the section's end token. Returns NULL or
 * an error message (already carrying file and line). */
OSTREL_API const char *ostrel_srm_command_loop(cmd_parms *parms, void *config);
/* While a sink is set (on this thread), a directive line that fails is
 * handed to it and the directive loop goes on with the next line; a line
 * that opens a section ("<...") and fails still ends the loop, so a body is
 * never read in the wrong place. For modules that feed the loop lines they
 * made themselves. Returns nothing; the previous sink comes back in *old. */
typedef struct ostrel_cmd_error_sink {
    void (*report)(void *data, cmd_parms *parms, const char *err);
    void *data;
} ostrel_cmd_error_sink;
OSTREL_API void ostrel_set_cmd_error_sink(const ostrel_cmd_error_sink *sink,
                                          ostrel_cmd_error_sink *old);
/* Executes one directive line in the given per-directory vector. */
OSTREL_API const char *ostrel_handle_command(cmd_parms *parms, ostrel_conf_vector *config,
                                             const char *line);
/* The first loaded module's entry for name at or after module *mod; *mod is
 * set to the module that has it. */
OSTREL_API const command_rec *ostrel_find_command_in_modules(const char *name, module **mod);
OSTREL_API const command_rec *ostrel_find_command(const char *name, const command_rec *cmds);
/* Reads an Include'd or the main file. */
OSTREL_API const char *ostrel_process_resource_config(server_rec *s, const char *fname,
                                                      pool *p, pool *ptemp);

/* Word splitting: ostrel_getword_conf takes the next word (with "..." or
 * '...' quoting and backslash escapes) and advances *line. */
OSTREL_API char *ostrel_getword_conf(pool *p, const char **line);
OSTREL_API char *ostrel_getword_white(pool *p, const char **line);
OSTREL_API char *ostrel_getword(pool *p, const char **line, char stop);
OSTREL_API char *ostrel_getword_nc(pool *p, char **line, char stop);

/* Section registration. */
OSTREL_API void ostrel_add_per_dir_conf(server_rec *s, void *dir_config);
OSTREL_API void ostrel_add_per_url_conf(server_rec *s, void *url_config);
OSTREL_API void ostrel_add_file_conf(void *dir_config, void *file_config);
/* Creates a virtual host for the address text and links it after main_server. */
OSTREL_API const char *ostrel_init_virtual_host(pool *p, const char *hostname,
                                                server_rec *main_server, server_rec **ps);
/* The <Limit section handler: its function for modules that read sections themselves. */
OSTREL_API const char *ostrel_limit_section(cmd_parms *cmd, void *dummy, const char *arg);
/* NULL when the directive is allowed here, else the error text. */
#define NOT_IN_VIRTUALHOST 0x01
#define NOT_IN_LIMIT 0x02
#define NOT_IN_DIRECTORY 0x04
#define NOT_IN_LOCATION 0x08
#define NOT_IN_FILES 0x10
#define NOT_IN_DIR_LOC_FILE (NOT_IN_DIRECTORY | NOT_IN_LOCATION | NOT_IN_FILES)
#define GLOBAL_ONLY (NOT_IN_VIRTUALHOST | NOT_IN_LIMIT | NOT_IN_DIR_LOC_FILE)
OSTREL_API const char *ostrel_check_cmd_context(cmd_parms *cmd, unsigned forbidden);

/* Regular expressions (POSIX extended), freed with the pool. */
OSTREL_API regex_t *ostrel_pregcomp(pool *p, const char *pattern, int cflags);
OSTREL_API void ostrel_pregfree(pool *p, regex_t *reg);

/* Modules. */
OSTREL_API module *ostrel_top_module(void); /* the list of active modules */
OSTREL_API module *ostrel_find_linked_module(const char *name);
/* Adds a module (built-in or loaded) to the active list and gives it an index. */
OSTREL_API const char *ostrel_add_module(module *m);
OSTREL_API int ostrel_total_modules(void);
/* Adds a module while the configuration is read: it gets an index, records
 * in every server read so far, and its place first in the directive
 * search; clearing the configuration pool takes it out again. NULL or the
 * error text (also when no configuration is being read). */
OSTREL_API const char *ostrel_add_config_module(module *m);
/* Takes a module out of the active list. */
OSTREL_API void ostrel_remove_module(module *m);

/* Start-up facts. */
OSTREL_API extern pool *ostrel_pconf;  /* the configuration pool */
OSTREL_API extern server_rec *ostrel_main_server;
OSTREL_API extern const char *ostrel_server_root;
OSTREL_API extern const char *ostrel_server_confname;
OSTREL_API extern array_header *ostrel_server_pre_read_config;  /* unused */
OSTREL_API extern array_header *ostrel_server_config_defines;   /* -D names (char *) */
OSTREL_API int ostrel_exists_config_define(const char *name);
/* The path made absolute against ServerRoot; absolute paths stay. */
OSTREL_API char *ostrel_server_root_relative(pool *p, const char *fname);
/* Non-zero during the first of the two start-up reads of the configuration. */
OSTREL_API int ostrel_is_first_config_pass(void);
/* Non-zero while the configuration is being re-read for a restart. */
OSTREL_API int ostrel_is_restarting(void);
/* Non-zero while ostrel_read_config reads a configuration (on its thread). */
OSTREL_API int ostrel_is_reading_config(void);
/* Set by `ostrel -t`: the configuration is read only to be checked, so a
 * failure that a real start would only log should fail the check. */
OSTREL_API void ostrel_set_config_check_only(int on);
OSTREL_API int ostrel_is_config_check_only(void);

/* Reads the whole configuration and returns the main server, or NULL with
 * *err set. Used by the server's start-up cycle. */
OSTREL_API server_rec *ostrel_read_config(pool *pconf, pool *ptemp, const char *confname,
                                          const char **err);
/* Runs every module's init hook. */
OSTREL_API void ostrel_init_modules(pool *p, server_rec *s);
OSTREL_API void ostrel_child_init_modules(pool *p, server_rec *s);
OSTREL_API void ostrel_child_exit_modules(pool *p, server_rec *s);

OSTREL_EXTERN_C_END

#endif
