/*
 * The master process: reads the configuration, binds the listeners,
 * forks the worker processes and replaces those that die, and turns
 * SIGTERM/SIGINT into a graceful stop and SIGHUP into a restart.
 */
#include <cstdio>

#include "server.h"

namespace ostrel_server {

int run_master(const std::string &confname)
{
    const char *err = nullptr;
    server_rec *s = ostrel_startup_read(confname.c_str(), &err);
    if (!s) {
        std::fprintf(stderr, "%s\n", err ? err : "ostrel: could not read the configuration");
        return 1;
    }
    return 0;
}

} // namespace ostrel_server
