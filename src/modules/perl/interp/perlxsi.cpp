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
#define TOLVANE_PERLXSI_TAG "src/modules/perl/perlxsi"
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

/* The boot table, in the order of registration. No class's boot depends
 * on another's having run. */
struct boot_entry {
    const char *name;
    XSUBADDR_t boot;
};
const boot_entry boot_table[] = {
    /* The request class and Ostrel::SubRequest (Ostrel.xs and its topics). */
    {"Ostrel::bootstrap", boot_Ostrel},
    {"Ostrel::Constants::bootstrap", boot_Ostrel__Constants},
    {"Ostrel::ModuleConfig::bootstrap", boot_Ostrel__ModuleConfig},
    {"Ostrel::Log::bootstrap", boot_Ostrel__Log},
    {"Ostrel::URI::bootstrap", boot_Ostrel__URI},
    {"Ostrel::Util::bootstrap", boot_Ostrel__Util},
    {"Ostrel::Connection::bootstrap", boot_Ostrel__Connection},
    {"Ostrel::Server::bootstrap", boot_Ostrel__Server},
    {"Ostrel::File::bootstrap", boot_Ostrel__File},
    {"Ostrel::Table::bootstrap", boot_Ostrel__Table},
    /* The compiled half of the PSGI adapter (Plack::Handler::Ostrel). */
    {"Ostrel::PSGI::bootstrap", boot_Ostrel__PSGI},
    {"DynaLoader::boot_DynaLoader", boot_DynaLoader},
};

} // namespace

extern "C" void tolvane_xs_init(pTHX) {
    static const char file[] = TOLVANE_PERLXSI_TAG;
    for (const boot_entry &e : boot_table)
        newXS(e.name, e.boot, file);
    SAVEDESTRUCTOR_X(load_dynaloader, nullptr);
}
