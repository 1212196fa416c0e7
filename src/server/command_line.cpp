/*
 * The command line of the server: -f FILE, -d SERVERROOT, -D NAME
 * (repeatable), -t and -V. Parsing only records what was asked; the
 * start-up code in server_main.cpp acts on it.
 */
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "server.h"

namespace ostrel_server {

void print_usage(const char *argv0) {
    std::fprintf(stderr,
                 "Usage: %s -f FILE [-d SERVERROOT] [-D NAME]... [-t] [-V]\n"
                 "  -f FILE        the configuration file (default conf/ostrel.conf\n"
                 "                 under the server root)\n"
                 "  -d SERVERROOT  the server root\n"
                 "  -D NAME        define NAME for <IfDefine NAME>\n"
                 "  -t             check the configuration and exit\n"
                 "  -V             print the version and build facts and exit\n",
                 argv0);
}

void print_version() {
    std::printf("Server version: %s\n", ostrel_get_server_version());
    std::printf("Server built: %s\n", ostrel_get_server_built());
    std::printf("Module interface version: %d:%d\n", MODULE_MAGIC_NUMBER_MAJOR,
                MODULE_MAGIC_NUMBER_MINOR);
    std::printf("Server compiled with....\n");
    std::printf(" -D OSTREL_PROCESS_MODEL=\"processes+threads+epoll\"\n");
    std::printf(" -D DYNAMIC_MODULE_LIMIT=%d\n", DYNAMIC_MODULE_LIMIT);
    std::printf(" -D HUGE_STRING_LEN=%d\n", HUGE_STRING_LEN);
#ifdef __VERSION__
    std::printf(" -D OSTREL_COMPILER=\"%s\"\n", __VERSION__);
#endif
#ifdef NDEBUG
    std::printf(" -D NDEBUG\n");
#endif
    std::printf(" -D OSTREL_CXX_STANDARD=%ld\n", (long)__cplusplus);
}

/* getopt would do, but its reordering and its own messages differ between
 * libraries; the grammar here is small enough to walk by hand. Options
 * take their argument attached ("-fFILE") or as the next word. */
int parse_command_line(int argc, char **argv, command_line *cl) {
    const char *argv0 = argc > 0 && argv[0] ? argv[0] : "ostrel";
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] != '-' || a[1] == '\0' || std::strlen(a) < 2) {
            std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv0, a);
            print_usage(argv0);
            return 1;
        }
        char opt = a[1];
        switch (opt) {
        case 't':
        case 'V':
            if (a[2] != '\0') {
                std::fprintf(stderr, "%s: unknown option '%s'\n", argv0, a);
                print_usage(argv0);
                return 1;
            }
            if (opt == 't')
                cl->test_config = true;
            else
                cl->show_version = true;
            break;
        case 'f':
        case 'd':
        case 'D': {
            const char *val = a[2] ? a + 2 : nullptr;
            if (!val) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "%s: option -%c needs an argument\n", argv0, opt);
                    print_usage(argv0);
                    return 1;
                }
                val = argv[++i];
            }
            if (opt == 'f')
                cl->confname = val;
            else if (opt == 'd')
                cl->server_root = val;
            else
                cl->defines.emplace_back(val);
            break;
        }
        case 'h':
        default:
            std::fprintf(stderr, "%s: unknown option '%s'\n", argv0, a);
            print_usage(argv0);
            return 1;
        }
    }
    return 0;
}

} // namespace ostrel_server
