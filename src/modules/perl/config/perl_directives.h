/*
 * Perl in the configuration: directives that Perl packages declare
 * (perl_directives.cpp, with the classes of ModuleConfig.xs) and <Perl>
 * sections, PerlConfig text and the self-boot (perl_sections.cpp). The
 * directive functions of the module's own table (perl_config.cpp) call in
 * here for <Perl> and for the self-boot of PerlModule and PerlRequire.
 */
#ifndef TOLVANE_PERL_DIRECTIVES_H
#define TOLVANE_PERL_DIRECTIVES_H

#include "interp/tolvane.h"

/* The command data of a directive declared in Perl. */
typedef struct perl_cmd_info {
    char *subname; /* the full name of the sub that implements it */
    char *info;    /* free text, read back with $parms->info */
} perl_cmd_info;

/* The per-directory and per-server record of a package that declares
 * directives: the configuration object (one reference) and the package. */
typedef struct perl_module_cfg {
    SV *obj;
    char *class_name;
    int cleanup_set; /* a cleanup releasing obj is registered */
} perl_module_cfg;

extern "C" {
TOLVANE_EXPORT const char *perl_cmd_perl_TAKE1(cmd_parms *cmd, perl_module_cfg *cfg, char *one);
TOLVANE_EXPORT const char *perl_cmd_perl_TAKE2(cmd_parms *cmd, perl_module_cfg *cfg, char *one,
                                               char *two);
TOLVANE_EXPORT const char *perl_cmd_perl_TAKE123(cmd_parms *cmd, perl_module_cfg *cfg, char *one,
                                                 char *two, char *three);
TOLVANE_EXPORT const char *perl_cmd_perl_FLAG(cmd_parms *cmd, perl_module_cfg *cfg, int flag);
TOLVANE_EXPORT void *perl_perl_merge_dir_config(pool *p, void *basev, void *addv);
TOLVANE_EXPORT void perl_perl_cmd_cleanup(void *data);
TOLVANE_EXPORT void perl_clear_symtab(HV *symtab);
}

/* ---- declared directives (perl_directives.cpp) ---- */

/* One directive as Ostrel::Directives->declare hands it over. */
typedef struct perl_directive_decl {
    const char *name;
    const char *func; /* full sub name */
    int args_how;
    int req_override;
    const char *errmsg;
    const char *cmd_data;
} perl_directive_decl;

/* Builds (or rebuilds) the module record of package pkg with these
 * directives and adds it to the configuration being read. NULL or the
 * error text. */
const char *tolvane_declare_directives(const char *pkg, const perl_directive_decl *decls, int n);
/* Adds the packages declared earlier in this interpreter that the
 * configuration being read asked for by requiring their files (a package
 * loaded before a restart declares nothing again when it is not
 * reloaded), and that it does not have yet. */
void tolvane_activate_declared(void);
/* The require operator's note of the files a configuration asks for:
 * installed with the interpreter, removed at its end. */
void tolvane_directives_install(pTHX);
void tolvane_directives_remove(void);
/* The module record of a package that declared directives, while a
 * configuration holds it; null otherwise. */
module *tolvane_declared_module(const char *pkg);

/* ---- Ostrel::ModuleConfig and Ostrel::CmdParms (classes/moduleconfig.cpp) ---- */

/* Ostrel::ModuleConfig::get: the configuration object or undef. */
SV *tolvane_module_config_get(SV *obj, SV *svkey, CV *cv);
/* The record behind an Ostrel::CmdParms object; croaks for anything else. */
cmd_parms *tolvane_cmd_parms(SV *sv);
/* getline (ix 0), READ (1) and READLINE (2); the result is a new SV. */
SV *tolvane_cmd_parms_getline(cmd_parms *parms, SV *buff, int len, int ix);
/* The next character of the parameters' configuration source, -1 at end. */
int tolvane_cmd_parms_getc(cmd_parms *parms);

/* ---- sections (perl_sections.cpp) ---- */

const char *tolvane_code_section(cmd_parms *cmd, void *rec, const char *arg);
/* The self-boot of PerlModule / PerlRequire for name (a module or file);
 * NULL or the error text. */
const char *tolvane_section_boot(cmd_parms *cmd, void *rec, const char *name);
/* Whether PERL_SECTIONS_SELF_BOOT asks for a self-boot now. */
bool tolvane_self_boot_wanted(void);

#endif
