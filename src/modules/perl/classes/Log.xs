/*
 * Ostrel::Log: a log object from a request or server object ($r->log,
 * $s->log), one method per level (emerg ... debug) and the server's log
 * level (Ostrel::Server::loglevel). The work is in log.cpp.
 */
#include "classes/perl_classes.h"

/* Makes alias name the same sub as target, as *alias = \&target does (the
 * target becomes a stub when it is not defined yet). */
static void tolvane_log_alias(pTHX_ const char *alias, const char *target)
{
    CV *code = get_cvn_flags(target, strlen(target), GV_ADD);
    GV *gv = gv_fetchpv(alias, GV_ADD, SVt_PVCV);
    SV *rv = sv_2mortal(newRV_inc((SV *)code));
    sv_setsv((SV *)gv, rv);
}

/* Appends Ostrel::Log to @ISA of a log class, once. */
static void tolvane_log_isa(pTHX_ const char *isa_name)
{
    AV *isa = get_av(isa_name, GV_ADD);
    for (SSize_t i = 0; i <= AvFILL(isa); ++i) {
        SV **e = av_fetch(isa, i, 0);
        if (e && strEQ(SvPV_nolen(*e), "Ostrel::Log"))
            return;
    }
    av_push(isa, newSVpvs("Ostrel::Log"));
}

static void tolvane_log_boot(pTHX)
{
    static const char *const names[8] = {"EMERG", "ALERT",  "CRIT", "ERR",
                                         "WARNING", "NOTICE", "INFO", "DEBUG"};
    HV *stash = gv_stashpv("Ostrel::Log", GV_ADD);
    for (int i = 0; i < 8; ++i)
        if (!get_cv(form("Ostrel::Log::%s", names[i]), 0))
            newCONSTSUB(stash, names[i], newSViv(i));
    tolvane_log_isa(aTHX_ "Ostrel::Log::Request::ISA");
    tolvane_log_isa(aTHX_ "Ostrel::Log::Server::ISA");
    tolvane_log_alias(aTHX_ "Ostrel::log", "Ostrel::Log::log");
    tolvane_log_alias(aTHX_ "Ostrel::Server::log", "Ostrel::Log::log");
    tolvane_log_alias(aTHX_ "Ostrel::Log::emergency", "Ostrel::Log::emerg");
    tolvane_log_alias(aTHX_ "Ostrel::Log::critical", "Ostrel::Log::crit");
}

MODULE = Ostrel::Log		PACKAGE = Ostrel::Log

PROTOTYPES: DISABLE

BOOT:
    tolvane_log_boot(aTHX);
    tolvane_tag_xsubs(file, "Log");

SV *
log(sv)
    SV *sv
  CODE:
    RETVAL = tolvane_log_object(sv, cv);
  OUTPUT:
    RETVAL

void
emerg(s, ...)
    SV *s
  ALIAS:
    alert = 1
    crit = 2
    error = 3
    warn = 4
    notice = 5
    info = 6
    debug = 7
  CODE:
    tolvane_log_write(ix, s, &ST(1), items - 1);

MODULE = Ostrel::Log		PACKAGE = Ostrel::Server

IV
loglevel(server, ...)
    SV *server
  CODE:
    RETVAL = tolvane_server_loglevel(server, items > 1 ? ST(1) : NULL);
  OUTPUT:
    RETVAL
