/*
 * The entry point of the server executable. Both the plain executable and
 * executables with modules compiled in call ostrel_server_main from their
 * main(); extra_builtin_modules is a NULL-terminated array of modules to
 * register before the configuration is read (NULL for none).
 */
#ifndef OSTREL_SERVER_MAIN_H
#define OSTREL_SERVER_MAIN_H

#include "ostrel/ostrel.h"

OSTREL_EXTERN_C_BEGIN

int ostrel_server_main(int argc, char **argv, module **extra_builtin_modules);

OSTREL_EXTERN_C_END

#endif
