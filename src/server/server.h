/*
 * Shared declarations between the parts of the server executable: the
 * parsed command line, the listeners, privileges and the PID file, the
 * master's process management and the worker process. Nothing here is
 * visible to modules.
 */
#ifndef OSTREL_SERVER_H
#define OSTREL_SERVER_H

#include <string>
#include <vector>

#include "internal.h"

namespace ostrel_server {

/* What the command line asked for. */
struct command_line {
    std::string confname;    /* -f, empty for the default */
    std::string server_root; /* -d, empty when not given */
    std::vector<std::string> defines; /* -D */
    bool test_config = false; /* -t */
    bool show_version = false; /* -V */
};

/* Parses argv. Returns 0 on success; on a bad command line prints the
 * usage text to standard error and returns 1. */
int parse_command_line(int argc, char **argv, command_line *cl);
void print_usage(const char *argv0);
void print_version();

/* Runs the master process (master.cpp): the start-up read, the
 * listeners, the workers, signals. Returns the exit status. */
int run_master(const std::string &confname);

} // namespace ostrel_server

#endif
