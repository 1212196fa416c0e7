/*
 * The boot table of the module's Perl classes: the init function handed to
 * perl_parse registers one "bootstrap" sub per class family before Perl
 * parses anything, so the companion modules (Ostrel.pm, ...) can call
 * Class->bootstrap without loading a shared library. Perl's own dynamic
 * loader is registered too, so handlers can use the system's XS modules
 * (POSIX, List::Util, Digest::MD5, ...).
 */
#include "interp/tolvane.h"

#ifndef TOLVANE_PERLXSI_TAG
#define TOLVANE_PERLXSI_TAG "src/modules/perl/interp/perlxsi"
#endif

extern "C" {
XS_EXTERNAL(boot_DynaLoader);
}

namespace {

/* Runs when perl_parse unwinds the save stack level of the init function:
 * by then the interpreter can compile code. */
void load_dynaloader(pTHX_ void *) {
    tolvane_require_module("DynaLoader", nullptr);
}

} // namespace

extern "C" void tolvane_xs_init(pTHX) {
    static const char file[] = TOLVANE_PERLXSI_TAG;
    /* The request class and Ostrel::SubRequest (Ostrel.xs and its topics). */
    newXS("Ostrel::bootstrap", boot_Ostrel, file);
    newXS("Ostrel::Constants::bootstrap", boot_Ostrel__Constants, file);
    newXS("Ostrel::ModuleConfig::bootstrap", boot_Ostrel__ModuleConfig, file);
    newXS("Ostrel::Log::bootstrap", boot_Ostrel__Log, file);
    newXS("Ostrel::URI::bootstrap", boot_Ostrel__URI, file);
    newXS("Ostrel::Util::bootstrap", boot_Ostrel__Util, file);
    newXS("Ostrel::Connection::bootstrap", boot_Ostrel__Connection, file);
    newXS("Ostrel::Server::bootstrap", boot_Ostrel__Server, file);
    newXS("Ostrel::File::bootstrap", boot_Ostrel__File, file);
    newXS("Ostrel::Table::bootstrap", boot_Ostrel__Table, file);
    /* The compiled half of the PSGI adapter (Plack::Handler::Ostrel). */
    newXS("Ostrel::PSGI::bootstrap", boot_Ostrel__PSGI, file);
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, file);
    SAVEDESTRUCTOR_X(load_dynaloader, nullptr);
}
