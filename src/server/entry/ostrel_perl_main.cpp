/*
 * The server executable with the Perl module linked in: the same server
 * as ostrel, whose module list starts with perl_module (its dynamic-load
 * handle stays null, so the interpreter lives as long as the process and
 * restarts run the Perl restart handlers).
 */
#include "../server_main.h"

extern "C" module perl_module;

int main(int argc, char **argv) {
    module *builtin[] = {&perl_module, nullptr};
    return ostrel_server_main(argc, argv, builtin);
}
