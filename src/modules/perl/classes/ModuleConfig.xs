/*
 * Directives defined in Perl, the Perl side: Ostrel::ModuleConfig::get
 * (the configuration object of the calling package for a request or a
 * server), the Ostrel::CmdParms methods a directive's sub uses (including
 * the tied-handle methods through which a container directive reads the
 * lines that follow it), and Ostrel::Directives::_declare behind
 * Ostrel::Directives->declare. Ostrel::Command objects have no methods.
 * The work is in moduleconfig.cpp, the declaring in
 * config/perl_directives.cpp; the glue checks arguments.
 */
#include "classes/perl_classes.h"
#include "config/perl_directives.h"

typedef cmd_parms *Ostrel__CmdParms;

MODULE = Ostrel::ModuleConfig		PACKAGE = Ostrel::ModuleConfig

PROTOTYPES: DISABLE

TYPEMAP: <<END
Ostrel::CmdParms	T_OSTREL_CMDPARMS

INPUT
T_OSTREL_CMDPARMS
	$var = tolvane_cmd_parms($arg)
END

SV *
get(...)
  CODE:
    if (items < 1 || items > 3)
        croak_xs_usage(cv, "self=Nullsv, obj, svkey=Nullsv");
    /* Called as a function the first argument is the object itself:
     * Ostrel::ModuleConfig::get($r) and Ostrel::ModuleConfig->get($r). */
    int first = SvROK(ST(0)) ? 0 : 1;
    if (first >= items)
        croak_xs_usage(cv, "self=Nullsv, obj, svkey=Nullsv");
    SV *obj = ST(first);
    SV *svkey = first + 1 < items ? ST(first + 1) : NULL;
    RETVAL = tolvane_module_config_get(obj, svkey, cv);
  OUTPUT:
    RETVAL

MODULE = Ostrel::ModuleConfig		PACKAGE = Ostrel::CmdParms

SV *
info(parms)
    Ostrel::CmdParms parms
  CODE:
    perl_cmd_info *ci = (perl_cmd_info *)parms->info;
    RETVAL = newSVpv(ci && ci->info ? ci->info : "", 0);
  OUTPUT:
    RETVAL

int
GETC(parms)
    Ostrel::CmdParms parms
  CODE:
    RETVAL = tolvane_cmd_parms_getc(parms);
  OUTPUT:
    RETVAL

SV *
getline(...)
  ALIAS:
    READ = 1
    READLINE = 2
  CODE:
    if (items < 1 || items > 3)
        tolvane_croak_usage(cv, "parms, buff=Nullsv, len=MAX_STRING_LEN");
    cmd_parms *parms = tolvane_cmd_parms(ST(0));
    SV *buff = items > 1 ? ST(1) : NULL;
    int len = items > 2 && SvOK(ST(2)) ? (int)SvIV(ST(2)) : MAX_STRING_LEN;
    RETVAL = tolvane_cmd_parms_getline(parms, buff, len, ix);
  OUTPUT:
    RETVAL

SV *
path(parms)
    Ostrel::CmdParms parms
  CODE:
    RETVAL = tolvane_string_sv(aTHX_ parms->path);
  OUTPUT:
    RETVAL

SV *
server(parms)
    Ostrel::CmdParms parms
  CODE:
    RETVAL = newSV(0);
    tolvane_bless_server(RETVAL, parms->server);
  OUTPUT:
    RETVAL

SV *
cmd(parms)
    Ostrel::CmdParms parms
  CODE:
    RETVAL = sv_bless(newRV_noinc(newSViv(PTR2IV(parms->cmd))),
                      gv_stashpv("Ostrel::Command", GV_ADD));
  OUTPUT:
    RETVAL

int
override(parms)
    Ostrel::CmdParms parms
  CODE:
    RETVAL = parms->override;
  OUTPUT:
    RETVAL

int
limited(parms)
    Ostrel::CmdParms parms
  CODE:
    RETVAL = parms->limited;
  OUTPUT:
    RETVAL

MODULE = Ostrel::ModuleConfig		PACKAGE = Ostrel::Directives

void
_declare(pkg, list)
    const char *pkg
    SV *list
  CODE:
    /* list: a reference to an array of array references
     * [name, func, args_how, req_override, errmsg, cmd_data], checked and
     * filled in by Ostrel::Directives->declare. */
    if (!SvROK(list) || SvTYPE(SvRV(list)) != SVt_PVAV)
        croak_xs_usage(cv, "pkg, [[name, func, args_how, req_override, errmsg, cmd_data], ...]");
    AV *av = (AV *)SvRV(list);
    SSize_t n = av_len(av) + 1;
    if (n > 1000)
        croak("%s: too many directives", pkg);
    perl_directive_decl *decls = n > 0 ? (perl_directive_decl *)alloca(sizeof(perl_directive_decl) * n) : NULL;
    for (SSize_t i = 0; i < n; ++i) {
        SV **e = av_fetch(av, i, 0);
        if (!e || !SvROK(*e) || SvTYPE(SvRV(*e)) != SVt_PVAV || av_len((AV *)SvRV(*e)) < 5)
            croak("Ostrel::Directives::_declare: entry %d is not [name, func, args_how, "
                  "req_override, errmsg, cmd_data]", (int)i);
        AV *d = (AV *)SvRV(*e);
        SV **f[6];
        for (int k = 0; k < 6; ++k)
            f[k] = av_fetch(d, k, 0);
        decls[i].name = f[0] && SvOK(*f[0]) ? SvPV_nolen(*f[0]) : NULL;
        decls[i].func = f[1] && SvOK(*f[1]) ? SvPV_nolen(*f[1]) : NULL;
        decls[i].args_how = f[2] && SvOK(*f[2]) ? (int)SvIV(*f[2]) : -1;
        decls[i].req_override = f[3] && SvOK(*f[3]) ? (int)SvIV(*f[3]) : OR_ALL;
        decls[i].errmsg = f[4] && SvOK(*f[4]) ? SvPV_nolen(*f[4]) : NULL;
        decls[i].cmd_data = f[5] && SvOK(*f[5]) ? SvPV_nolen(*f[5]) : NULL;
    }
    const char *err = tolvane_declare_directives(pkg, decls, (int)n);
    if (err)
        croak("%s\n", err);
