/*
 * Shared state and helpers of the configuration reader (src/core/config/).
 * Nothing here is seen outside these files: the section stack used for the
 * where-allowed checks, the marking of error texts that already carry a
 * file and line, the module list internals, and the core module's record
 * functions and directive table.
 */
#ifndef OSTREL_CONFIG_PRIVATE_H
#define OSTREL_CONFIG_PRIVATE_H

#include <string>
#include <vector>

#include "internal.h"

namespace ostrel_config {

/* The kinds of section a directive can be inside. */
enum class Section { Top, VirtualHost, Directory, Location, Files, Limit, Conditional, Htaccess };

/* One open section while a configuration is being read. */
struct SectionFrame {
    Section kind;
    const char *name; /* "<Directory" */
};

/* Per-thread reading state: the main read runs on one thread, per-directory
 * files are read by worker threads, each with its own stack. */
struct ReadState {
    std::vector<SectionFrame> sections;
    std::vector<std::string> includes; /* files being read, outermost first */
};
ReadState &read_state();

/* Pushes a section for the lifetime of the object. */
class SectionScope {
  public:
    SectionScope(Section kind, const char *name) { read_state().sections.push_back({kind, name}); }
    ~SectionScope() { read_state().sections.pop_back(); }
    SectionScope(const SectionScope &) = delete;
    SectionScope &operator=(const SectionScope &) = delete;
};

/* True when any enclosing section is of this kind. */
bool inside(Section kind);

/* Error texts: "FILE:LINE: message". Texts made here are remembered so an
 * enclosing directive loop passes them on instead of prefixing them again. */
const char *format_error(pool *p, const char *file, unsigned line, const char *msg);
bool is_formatted(const char *msg);

/* Vectors and record creation through every active module. */
ostrel_conf_vector *create_dir_vector(pool *p, const char *dir);
ostrel_conf_vector *create_server_vector(pool *p, server_rec *s);
/* Merges per-server vectors of a virtual host over the main server. */
ostrel_conf_vector *merge_server_vectors(pool *p, ostrel_conf_vector *base,
                                         ostrel_conf_vector *virt);

/* Modules. */
void ensure_module_list();
/* Loads a module for LoadModule; NULL or the error text. */
const char *load_module(cmd_parms *cmd, const char *name, const char *path);
void unload_modules();
/* Creates m's records in every server from first on (main server first). */
void give_records_to_servers(module *m, pool *p, server_rec *first);
/* True while ostrel_read_config runs (the file and the server fix-ups). */
bool reading_config();
bool module_name_matches(const module *m, const char *name);

/* Reading files: runs fname (a file, a directory of files or a pattern)
 * with the parameters of cmd (its context, override and path). */
const char *process_included(cmd_parms *cmd, const char *fname);

/* Section directives (sections.cpp), for the core directive table. */
const char *section_virtualhost(cmd_parms *cmd, void *dummy, const char *arg);
const char *section_directory(cmd_parms *cmd, void *dummy, const char *arg);
const char *section_location(cmd_parms *cmd, void *dummy, const char *arg);
const char *section_files(cmd_parms *cmd, void *dummy, const char *arg);
const char *section_ifmodule(cmd_parms *cmd, void *dummy, const char *arg);
const char *section_ifdefine(cmd_parms *cmd, void *dummy, const char *arg);
const char *directive_include(cmd_parms *cmd, void *dummy, const char *arg);

/* Core module. */
extern command_rec core_cmds[];              /* both tables below, joined */
extern const command_rec core_server_cmds[]; /* core_directives.cpp */
extern const command_rec core_dir_cmds[];    /* core_dir_directives.cpp */
bool parse_long(const char *s, long min, long max, long *out);
const char *range_error(cmd_parms *cmd, long min, long max);
void *create_core_dir_config(pool *p, char *dir);
void *merge_core_dir_configs(pool *p, void *basev, void *addv);
void *create_core_server_config(pool *p, server_rec *s);
void *merge_core_server_configs(pool *p, void *basev, void *addv);
/* After the whole file is read: resolve log format nicknames, defaults. */
void finish_core_server_config(pool *p, server_rec *s);

/* Start-up facts the directives change. */
void set_server_root_from_config(const char *root);
const char *first_listen_port_text();

/* Method name to number (M_xxx), M_INVALID when unknown. */
int method_number(const char *name);

} // namespace ostrel_config

#endif
