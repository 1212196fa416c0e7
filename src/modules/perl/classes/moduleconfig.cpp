/*
 * Ostrel::ModuleConfig and Ostrel::CmdParms (ModuleConfig.xs): the
 * configuration object of a package that declared directives, for a
 * request or a server, and the directive's parameters with the reading of
 * the lines that follow a container directive. The declaring itself
 * (Ostrel::Directives::_declare) and the module records it builds are in
 * config/perl_directives.cpp.
 */
#include "classes/perl_classes.h"
#include "config/perl_directives.h"

SV *tolvane_module_config_get(SV *obj, SV *svkey, CV *cv) {
    dTHX;
    const char *pkg;
    if (svkey && SvOK(svkey)) {
        pkg = SvPV_nolen(svkey);
        if (!gv_stashpv(pkg, 0))
            return newSV(0);
    } else {
        pkg = CopSTASHPV(PL_curcop);
        if (!pkg)
            return newSV(0);
    }
    module *mod = tolvane_declared_module(pkg);
    if (!mod)
        return newSV(0);
    ostrel_conf_vector *vector = nullptr;
    if (obj && SvROK(obj) && sv_derived_from(obj, "Ostrel")) {
        request_rec *r = sv2request_rec(obj, "Ostrel", cv);
        vector = r ? r->per_dir_config : nullptr;
    } else if (obj && SvROK(obj) && sv_derived_from(obj, "Ostrel::Server")) {
        server_rec *s = tolvane_server_of(obj);
        vector = s ? s->module_config : nullptr;
    } else {
        croak("Argument is not an Ostrel or Ostrel::Server object");
    }
    perl_module_cfg *cfg = (perl_module_cfg *)ostrel_get_module_config(vector, mod);
    if (!cfg || !cfg->obj)
        return newSV(0);
    return newSVsv(cfg->obj);
}

cmd_parms *tolvane_cmd_parms(SV *sv) {
    dTHX;
    if (!sv || !SvROK(sv) || !sv_derived_from(sv, "Ostrel::CmdParms"))
        croak("parms is not of type Ostrel::CmdParms");
    SV *inner = SvRV(sv);
    if (SvTYPE(inner) == SVt_PVGV || SvTYPE(inner) == SVt_PVIO)
        croak("parms is not of type Ostrel::CmdParms");
    cmd_parms *parms = INT2PTR(cmd_parms *, SvIV(inner));
    if (!parms)
        croak("Ostrel::CmdParms object used after its directive was processed");
    return parms;
}

SV *tolvane_cmd_parms_getline(cmd_parms *parms, SV *buff, int len, int ix) {
    dTHX;
    if (len < 2)
        croak("len must be at least 2");
    pool *p = parms->temp_pool ? parms->temp_pool : parms->pool;
    char *line = (char *)ostrel_palloc(p, (size_t)len);
    int rc = parms->config_file ? ostrel_cfg_getline(line, (size_t)len, parms->config_file) : 1;
    if (rc < 0)
        croak("%s:%u: line too long", parms->config_file->name, parms->config_file->line_number);
    bool got = rc == 0;
    if (!got)
        line[0] = '\0';
    SV *result;
    switch (ix) {
    case 0:
        result = newSViv(got ? 1 : 0);
        break;
    case 1:
        result = newSViv(got ? (IV)std::strlen(line) : 0);
        break;
    default:
        /* undef at the end, so `while (my $l = <$fh>)` passes blank lines */
        return got ? newSVpv(line, 0) : newSV(0);
    }
    if (buff) {
        sv_setpv(buff, line);
        SvSETMAGIC(buff);
    }
    return result;
}

int tolvane_cmd_parms_getc(cmd_parms *parms) {
    if (!parms->config_file)
        return -1;
    int c = ostrel_cfg_getc(parms->config_file);
    return c == EOF ? -1 : c;
}
