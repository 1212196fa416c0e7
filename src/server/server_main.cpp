/*
 * Start-up of the server executable: reads the command line, registers the
 * modules compiled into the executable, and either checks the
 * configuration (-t), prints the version (-V), or hands over to the master
 * process (master.cpp), which reads the configuration, binds the
 * listeners and runs the worker processes until it is told to stop.
 */
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "server.h"
#include "server_main.h"

using namespace ostrel_server;

namespace {

bool file_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

/* The configuration file name the reader gets. Without -f it is
 * conf/ostrel.conf under the server root (-d, else the current directory).
 * A relative -f names a file from the current directory when one is
 * there, else under the -d root. */
std::string resolve_confname(const command_line &cl) {
    std::string root = cl.server_root;
    if (cl.confname.empty())
        return (root.empty() ? std::string() : root + "/") + "conf/ostrel.conf";
    if (cl.confname[0] == '/' || root.empty() || file_exists(cl.confname))
        return cl.confname;
    return root + "/" + cl.confname;
}

/* Descriptors 0 to 2 must be open: otherwise a listener or log could get
 * one of them, and pointing standard error at the error log (dup2 onto 2)
 * would then silently replace it. */
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}

} // namespace

int ostrel_server_main(int argc, char **argv, module **extra_builtin_modules) {
    ensure_standard_descriptors();
    command_line cl;
    if (parse_command_line(argc, argv, &cl) != 0)
        return 1;
    if (cl.show_version) {
        print_version();
        std::fflush(stdout);
        return 0;
    }

    if (extra_builtin_modules) {
        for (module **m = extra_builtin_modules; *m; ++m)
            ostrel_register_builtin_module(*m);
    }
    if (!cl.server_root.empty())
        ostrel_set_server_root(cl.server_root.c_str());
    for (const std::string &d : cl.defines)
        ostrel_add_config_define(d.c_str());

    std::string confname = resolve_confname(cl);

    if (cl.test_config) {
        ostrel_set_config_check_only(1);
        const char *err = nullptr;
        server_rec *s = ostrel_startup_read(confname.c_str(), &err);
        if (!s) {
            std::fprintf(stderr, "%s\n", err ? err : "ostrel: could not read the configuration");
            return 1;
        }
        std::printf("Syntax OK\n");
        std::fflush(stdout);
        /* Module cleanups (interpreters and the like) run here as they
         * would at a stop. */
        ostrel_clear_config();
        return 0;
    }

    return run_master(confname);
}
