/*
 * The core module's init hook, run after every read of the configuration:
 * opens each server's CustomLog and TransferLog files (relative to the
 * server root, O_APPEND so that every writer's line lands whole at the
 * end) and loads the TypesConfig file into the server's mime_types table.
 * Both are released with the configuration pool.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "request_private.h"

#ifndef OSTREL_DEFAULT_TYPES_CONFIG
#define OSTREL_DEFAULT_TYPES_CONFIG "/etc/mime.types"
#endif

namespace {

void close_log(void *data) {
    custom_log *log = static_cast<custom_log *>(data);
    if (log->fd >= 0)
        close(log->fd);
    log->fd = -1;
}

/* The format names every server knows without a LogFormat line. */
const char *builtin_format(const char *name) {
    static const char *const formats[][2] = {
        {"common", "%h %l %u %t \"%r\" %>s %b"},
        {"combined", "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\""},
        {"referer", "%{Referer}i -> %U"},
        {"agent", "%{User-Agent}i"},
    };
    for (const auto &f : formats)
        if (strcmp(name, f[0]) == 0)
            return f[1];
    return nullptr;
}

/* A format given by a name that no LogFormat defined: a built-in one. */
void resolve_format(custom_log *log, const core_server_config *sconf) {
    if (!log->format || strchr(log->format, '%'))
        return;
    if (sconf->log_formats) {
        const log_format_entry *f =
            reinterpret_cast<const log_format_entry *>(sconf->log_formats->elts);
        for (int i = 0; i < sconf->log_formats->nelts; ++i)
            if (f[i].name && strcmp(f[i].name, log->format) == 0) {
                log->format = f[i].format;
                return;
            }
    }
    if (const char *b = builtin_format(log->format))
        log->format = const_cast<char *>(b);
}

void open_logs(server_rec *s, pool *p) {
    core_server_config *sconf = ostrel_request::srv_conf(s);
    if (!sconf || !sconf->custom_logs)
        return;
    custom_log *logs = reinterpret_cast<custom_log *>(sconf->custom_logs->elts);
    for (int i = 0; i < sconf->custom_logs->nelts; ++i) {
        custom_log *log = &logs[i];
        resolve_format(log, sconf);
        if (log->fd >= 0 || !log->fname)
            continue; /* shared with the main server, or nothing to open */
        if (log->fname[0] == '|') {
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, s,
                             "piped access logs are not supported: %s", log->fname);
            continue;
        }
        const char *path = ostrel_server_root_relative(p, log->fname);
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, s,
                             "could not open the access log file %s", path);
            continue;
        }
        log->fd = fd;
        ostrel_register_cleanup(p, log, close_log, close_log);
    }
}

/* Loads the types file of s; a virtual host naming the main server's file
 * (or none) shares the main server's table. */
void load_types(server_rec *s, pool *p, const core_server_config *main_conf) {
    core_server_config *sconf = ostrel_request::srv_conf(s);
    if (!sconf)
        return;
    if (main_conf && main_conf != sconf &&
        (!sconf->types_config || !main_conf->types_config ||
         strcmp(sconf->types_config, main_conf->types_config) == 0)) {
        sconf->mime_types = main_conf->mime_types;
        return;
    }
    const char *fname = sconf->types_config && *sconf->types_config
                            ? ostrel_server_root_relative(p, sconf->types_config)
                            : OSTREL_DEFAULT_TYPES_CONFIG;
    table *t = ostrel_make_table(p, 1024);
    if (ostrel_request::load_types_file(p, t, fname) < 0)
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING, s,
                         "could not open the types file %s; using built-in types", fname);
    sconf->mime_types = t;
}

} // namespace

extern "C" {

void ostrel_core_init(server_rec *s, pool *p) {
    server_rec *main_s = s;
    core_server_config *main_conf = ostrel_request::srv_conf(main_s);
    load_types(main_s, p, nullptr);
    open_logs(main_s, p);
    for (server_rec *v = main_s->next; v; v = v->next) {
        load_types(v, p, main_conf);
        open_logs(v, p);
    }
}

} // extern "C"
