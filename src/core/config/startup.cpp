/*
 * The start-up cycle and the facts it keeps: the configuration pool, the
 * main server, ServerRoot, the -D definitions and the process settings.
 *
 * A read makes the main server with its defaults, runs the file, then
 * completes what the file left out (host name, port, document root) and
 * merges every virtual host over the main server. At start the file is
 * read twice, with the module init hooks after each read and the
 * configuration pool cleared in between, so modules see the same life
 * cycle they see at a restart. Per-directory files are read here too, at
 * request time, with the overrides the configuration allows.
 */
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "config_private.h"

extern "C" {

pool *ostrel_pconf = nullptr;
server_rec *ostrel_main_server = nullptr;
const char *ostrel_server_root = nullptr;
const char *ostrel_server_confname = nullptr;
array_header *ostrel_server_pre_read_config = nullptr;
array_header *ostrel_server_config_defines = nullptr;
ostrel_process_config ostrel_process_conf = {nullptr, nullptr, nullptr, nullptr, 0,
                                             0,       16,      1,       nullptr,
                                             0,       0,       nullptr, 0,     0,
                                             0,       0,       0};

} // extern "C"

namespace {

// Kept apart from g_root because ServerRoot overwrites that one; each read starts again from this
// value when it isn't empty.
std::string g_root_from_cmdline; /* -d */
std::string g_root;              /* what ostrel_server_root points at */
std::string g_confname;
// True during the first of the two start-up reads, its init hooks included.
bool g_first_pass = false;
bool g_restarting = false;
// Per thread, so a thread serving requests doesn't see the mark while another thread reads.
thread_local bool g_reading = false; /* on the thread that reads */

/* Marks ostrel_read_config running for the life of the object. */
struct ReadingMark {
    ReadingMark() { g_reading = true; }
    // Runs on every way out of the read, exceptions included, so the mark can't stay set after a
    // failure.
    ~ReadingMark() { g_reading = false; }
};

// Drops trailing slashes but keeps a lone one: "/srv/www//" becomes "/srv/www" and "/" stays "/".
// The exported pointer is taken last, because assigning the string may move its buffer.
void set_root(const std::string &root) {
    g_root = root;
    while (g_root.size() > 1 && g_root.back() == '/')
        g_root.pop_back();
    ostrel_server_root = g_root.c_str();
}

// "/etc/a.conf" gives "/etc", "/a.conf" gives "/", and a bare "a.conf" gives ".".
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Joins without tidying: "../x" under /srv gives "/srv/../x". If the working directory can't be
// found, the path comes back still relative.
std::string absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

/* The root when neither -d nor ServerRoot says: the directory above the
 * file's "conf" directory, else the file's own directory. */
std::string default_root(const std::string &confname) {
    // "/srv/conf/a.conf" has the directory "/srv/conf", whose last part is "conf", so the root is
    // "/srv"; "/etc/a.conf" gives "/etc".
    std::string dir = dir_of(confname);
    size_t slash = dir.rfind('/');
    std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (last == "conf")
        return dir_of(dir);
    return dir;
}

void reset_process_conf() {
    ostrel_process_conf.listeners = nullptr;
    ostrel_process_conf.pid_fname = nullptr;
    ostrel_process_conf.user_name = nullptr;
    ostrel_process_conf.group_name = nullptr;
    ostrel_process_conf.user_id = getuid();
    ostrel_process_conf.group_id = getgid();
    ostrel_process_conf.threads_per_child = 16;
    ostrel_process_conf.server_processes = 1;
    ostrel_process_conf.name_virtual_hosts = nullptr;
    ostrel_process_conf.response_memory_limit = 0;
    ostrel_process_conf.body_memory_limit = 0;
    ostrel_process_conf.temp_dir = nullptr;
    ostrel_process_conf.body_min_rate = 0;
    ostrel_process_conf.graceful_timeout = 0;
    ostrel_process_conf.tls_tickets = 0;
    ostrel_process_conf.tls_ticket_lifetime = 0;
    ostrel_process_conf.tls_session_cache = 0;
}

server_rec *make_main_server(pool *p) {
    server_rec *s = static_cast<server_rec *>(ostrel_pcalloc(p, sizeof(server_rec)));
    s->defn_name = ostrel_pstrdup(p, ostrel_server_confname);
    s->srm_confname = ostrel_pstrdup(p, ostrel_server_confname);
    // Zero means that no port was given; fixup_servers then picks one.
    s->port = 0;
    s->error_log_fd = -1;
    s->loglevel = OSTREL_LOG_WARNING;
    s->timeout = 300;
    s->keep_alive = 1;
    s->keep_alive_timeout = 5;
    s->keep_alive_max = 100;
    s->limit_req_line = 8190;
    s->limit_req_fieldsize = 8190;
    s->limit_req_fields = 100;
    s->names = ostrel_make_array(p, 4, sizeof(char *));
    s->wild_names = ostrel_make_array(p, 4, sizeof(char *));
    s->server_uid = getuid();
    s->server_gid = getgid();
    // The vectors come last because each module's create function is handed s and may look at the
    // defaults set above.
    s->module_config = ostrel_config::create_server_vector(p, s);
    s->lookup_defaults = ostrel_config::create_dir_vector(p, nullptr);
    return s;
}

// Socket addresses hold the port in network byte order, hence ntohs. A family other than IPv4 or
// IPv6 gives 0.
unsigned short port_of(const struct sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

/* What the file did not say about the main server, and every virtual
 * host merged over it. */
void fixup_servers(pool *p, server_rec *main) {
    // The main server is completed before the loop below, since the virtual hosts inherit its
    // name, port and finished settings.
    if (!main->server_hostname) {
        char host[256];
        if (gethostname(host, sizeof host) == 0) {
            // gethostname need not terminate a name that it had to cut short.
            host[sizeof host - 1] = '\0';
            main->server_hostname = ostrel_pstrdup(p, host);
        } else {
            main->server_hostname = ostrel_pstrdup(p, "localhost");
        }
    }
    if (main->port == 0) {
        main->port = DEFAULT_HTTP_PORT;
        // With no port set, the first listener decides: if it is on 8080, the main server's port
        // is 8080, not the default.
        if (ostrel_process_conf.listeners)
            main->port = port_of(ostrel_process_conf.listeners->addr);
    }
    main->server_uid = ostrel_process_conf.user_id;
    main->server_gid = ostrel_process_conf.group_id;
    ostrel_config::finish_core_server_config(p, main);

    for (server_rec *v = main->next; v; v = v->next) {
        // Merges in place: the results go into the virtual host's own vector, and a slot it left
        // empty then shares the main server's record.
        ostrel_config::merge_server_vectors(p, main->module_config, v->module_config);
        v->lookup_defaults =
            ostrel_merge_per_dir_configs(p, main->lookup_defaults, v->lookup_defaults);
        if (!v->server_admin)
            v->server_admin = main->server_admin;
        // Name and descriptor are inherited as a pair, so a host without its own log writes to the
        // descriptor the main server has.
        if (!v->error_fname) {
            v->error_fname = main->error_fname;
            v->error_log_fd = main->error_log_fd;
        }
        // Unset is negative here and -1 for keep_alive_max and keep_alive, which leaves 0 as a
        // value of its own, such as keep-alive off. For the timeouts, the buffer size and the
        // request limits, 0 itself means unset.
        if (v->loglevel < 0)
            v->loglevel = main->loglevel;
        if (v->timeout == 0)
            v->timeout = main->timeout;
        if (v->keep_alive_timeout == 0)
            v->keep_alive_timeout = main->keep_alive_timeout;
        if (v->keep_alive_max == -1)
            v->keep_alive_max = main->keep_alive_max;
        if (v->keep_alive == -1)
            v->keep_alive = main->keep_alive;
        if (v->send_buffer_size == 0)
            v->send_buffer_size = main->send_buffer_size;
        if (v->limit_req_line == 0)
            v->limit_req_line = main->limit_req_line;
        if (v->limit_req_fieldsize == 0)
            v->limit_req_fieldsize = main->limit_req_fieldsize;
        if (v->limit_req_fields == 0)
            v->limit_req_fields = main->limit_req_fields;
        // An unset port comes from the host's first address if that names one, else from the main
        // server: a first address with port 8443 gives 8443.
        if (v->port == 0)
            v->port = v->addrs && v->addrs->host_port ? v->addrs->host_port : main->port;
        if (!v->server_hostname) {
            /* The first concrete address as written, else the main name. */
            for (server_addr_rec *a = v->addrs; a && !v->server_hostname; a = a->next) {
                if (a->host_any)
                    continue;
                std::string t = a->virthost;
                if (!t.empty() && t[0] == '[') {
                    t = t.substr(1, t.find(']') - 1);
                } else {
                    size_t c = t.find(':');
                    if (c != std::string::npos && t.find(':', c + 1) == std::string::npos)
                        t.erase(c);
                }
                v->server_hostname = ostrel_pstrdup(p, t.c_str());
            }
            if (!v->server_hostname)
                v->server_hostname = main->server_hostname;
        }
        if (!v->path) {
            v->path = main->path;
            v->pathlen = main->pathlen;
        }
        v->server_uid = main->server_uid;
        v->server_gid = main->server_gid;
        ostrel_config::finish_core_server_config(p, v);
    }
}

// The parser's message may sit in the temporary pool, so it is copied into the pool passed here.
const char *read_error(pool *p, const char *msg) {
    return ostrel_pstrdup(p, msg);
}

} // namespace

namespace ostrel_config {

// Holds until the next read, which begins by setting the root from -d or from the file's place.
void set_server_root_from_config(const char *root) {
    set_root(root);
}

bool reading_config() {
    return g_reading;
}

} // namespace ostrel_config

extern "C" {

// Has to be called before the read, which also resolves a relative configuration file name against
// this root.
void ostrel_set_server_root(const char *root) {
    if (!root)
        return;
    g_root_from_cmdline = absolute(root);
    set_root(g_root_from_cmdline);
}

void ostrel_add_config_define(const char *name) {
    if (!name || !*name)
        return;
    if (!ostrel_server_config_defines)
        ostrel_server_config_defines = ostrel_make_array(ostrel_pool_root(), 4, sizeof(char *));
    // A repeated name is stored once.
    if (ostrel_exists_config_define(name))
        return;
    *static_cast<char **>(ostrel_push_array(ostrel_server_config_defines)) =
        ostrel_pstrdup(ostrel_pool_root(), name);
}

int ostrel_exists_config_define(const char *name) {
    if (!name || !ostrel_server_config_defines)
        return 0;
    char **names = reinterpret_cast<char **>(ostrel_server_config_defines->elts);
    for (int i = 0; i < ostrel_server_config_defines->nelts; i++)
        if (strcmp(names[i], name) == 0)
            return 1;
    return 0;
}

// The result is a fresh copy in p, even for an absolute name. With root "/srv", "logs/e" gives
// "/srv/logs/e"; root "/" has its own case so that the result is "/logs/e" and not "//logs/e".
char *ostrel_server_root_relative(pool *p, const char *fname) {
    if (!fname)
        return nullptr;
    if (fname[0] == '/' || !ostrel_server_root || !*ostrel_server_root)
        return ostrel_pstrdup(p, fname);
    if (strcmp(ostrel_server_root, "/") == 0)
        return ostrel_pstrcat(p, "/", fname, nullptr);
    return ostrel_pstrcat(p, ostrel_server_root, "/", fname, nullptr);
}

int ostrel_is_first_config_pass(void) {
    return g_first_pass ? 1 : 0;
}

int ostrel_is_restarting(void) {
    return g_restarting ? 1 : 0;
}

int ostrel_is_reading_config(void) {
    return g_reading ? 1 : 0;
}

namespace {
bool g_check_only = false;
}

void ostrel_set_config_check_only(int on) {
    g_check_only = on != 0;
}

int ostrel_is_config_check_only(void) {
    return g_check_only ? 1 : 0;
}

} // extern "C"

static server_rec *read_config(pool *pconf, pool *ptemp, const char *confname, const char **err) {
    ostrel_config::ensure_module_list();
    ReadingMark reading;
    ostrel_pconf = pconf;
    if (!confname || !*confname) {
        if (err)
            *err = "ostrel: no configuration file given";
        return nullptr;
    }
    std::string conf = confname;
    if (conf[0] != '/')
        conf = g_root_from_cmdline.empty() ? absolute(conf) : g_root_from_cmdline + "/" + conf;
    g_confname = conf;
    ostrel_server_confname = g_confname.c_str();
    if (!g_root_from_cmdline.empty())
        set_root(g_root_from_cmdline);
    else
        set_root(default_root(conf));

    reset_process_conf();
    ostrel_reset_version_components();
    if (!ostrel_server_config_defines)
        ostrel_server_config_defines = ostrel_make_array(ostrel_pool_root(), 4, sizeof(char *));
    if (!ostrel_server_pre_read_config)
        ostrel_server_pre_read_config = ostrel_make_array(ostrel_pool_root(), 1, sizeof(char *));
    ostrel_config::read_state() = ostrel_config::ReadState();

    server_rec *s = make_main_server(pconf);
    ostrel_main_server = s;
    const char *e = ostrel_process_resource_config(s, ostrel_server_confname, pconf, ptemp);
    if (e) {
        if (err)
            *err = read_error(pconf, e);
        ostrel_main_server = nullptr;
        return nullptr;
    }
    fixup_servers(pconf, s);
    /* certificates and keys load now, so that -t and a restart's check
     * find a broken one */
    if (const char *te = ostrel_tls_configure(pconf, s)) {
        if (err)
            *err = read_error(pconf, te);
        ostrel_main_server = nullptr;
        return nullptr;
    }
    return s;
}

extern "C" {

// Turns C++ exceptions into an error text, so none derived from std::exception reaches a C caller.
// The text is in pconf and is lost when that pool is cleared.
server_rec *ostrel_read_config(pool *pconf, pool *ptemp, const char *confname, const char **err) {
    if (err)
        *err = nullptr;
    try {
        return read_config(pconf, ptemp, confname, err);
    } catch (const std::exception &e) {
        if (err)
            *err = ostrel_pstrcat(
                pconf, "ostrel: internal error reading the configuration: ", e.what(), nullptr);
        ostrel_main_server = nullptr;
        return nullptr;
    }
}

void ostrel_clear_config(void) {
    // The pool is cleared before the modules are unloaded, so that a cleanup a module put on it
    // can still run that module's code.
    if (ostrel_pconf)
        ostrel_pool_clear(ostrel_pconf);
    ostrel_main_server = nullptr;
    ostrel_config::unload_modules();
    reset_process_conf();
}

/* One read into a fresh configuration pool, then the init hooks. The
 * error text is copied to the root pool so it outlives a clear. */
static server_rec *read_and_init(const char *confname, const char **err) {
    if (!ostrel_pconf)
        ostrel_pconf = ostrel_pool_create_sub(ostrel_pool_root());
    pool *ptemp = ostrel_pool_create_sub(ostrel_pool_root());
    const char *e = nullptr;
    server_rec *s = ostrel_read_config(ostrel_pconf, ptemp, confname, &e);
    if (!s) {
        if (err)
            *err = ostrel_pstrdup(ostrel_pool_root(),
                                  e ? e : "ostrel: reading the configuration failed");
        ostrel_pool_destroy(ptemp);
        return nullptr;
    }
    // Gone before the init hooks run, so nothing they need may be allocated from it.
    ostrel_pool_destroy(ptemp);
    ostrel_init_modules(ostrel_pconf, s);
    return s;
}

server_rec *ostrel_startup_read(const char *confname, const char **err) {
    if (err)
        *err = nullptr;
    ostrel_clear_config();
    g_first_pass = true;
    server_rec *s = read_and_init(confname, err);
    g_first_pass = false;
    if (!s)
        return nullptr;
    // Frees everything the first pass built, s included; only its success matters, and the caller
    // gets the server of the second read.
    ostrel_clear_config();
    return read_and_init(confname, err);
}

server_rec *ostrel_restart_read(const char *confname, const char **err) {
    if (err)
        *err = nullptr;
    // Set before the clear, so code run by the unloading sees a restart too. The old configuration
    // is gone before the new one is read, so a failed read leaves no main server.
    g_restarting = true;
    ostrel_clear_config();
    server_rec *s = read_and_init(confname, err);
    g_restarting = false;
    return s;
}

// A null return with a null *result means there is no file to apply, and a null return with a
// vector means it was read. A non-null return is the error text, and *result stays null.
const char *ostrel_parse_htaccess(ostrel_conf_vector **result, request_rec *r, int override,
                                  const char *dir, const char *access_name) {
    *result = nullptr;
    if (!dir || !access_name || !*access_name)
        return nullptr;
    pool *p = r->pool;
    size_t n = strlen(dir);
    char *filename = (n > 0 && dir[n - 1] == '/')
                         ? ostrel_pstrcat(p, dir, access_name, nullptr)
                         : ostrel_pstrcat(p, dir, "/", access_name, nullptr);
    configfile_t *cfp = ostrel_pcfg_openfile(p, filename);
    if (!cfp) {
        // A missing file is the normal case and not an error; ENOTDIR means that part of the path
        // isn't a directory, so no file can be there either.
        if (errno == ENOENT || errno == ENOTDIR)
            return nullptr;
        return ostrel_pstrcat(p, filename,
                              ": unable to read the per-directory configuration "
                              "file: ",
                              strerror(errno), nullptr);
    }
    // Made in the request's pool, so the records last as long as the request.
    ostrel_conf_vector *v = ostrel_config::create_dir_vector(p, dir);
    cmd_parms parms;
    memset(&parms, 0, sizeof parms);
    parms.override = override;
    parms.limited = -1;
    parms.config_file = cfp;
    parms.pool = p;
    parms.temp_pool = p;
    parms.server = r->server;
    parms.path = ostrel_pstrdup(p, dir);
    parms.context = v;
    const char *err;
    /* A fresh stack: this normally runs on a worker thread, outside any
     * section, but a module may read a file while a section is open. */
    ostrel_config::ReadState saved;
    // Puts the empty state in place and keeps the current one in saved.
    std::swap(saved, ostrel_config::read_state());
    // The section scope ends with this block, before the states are swapped back, so it closes on
    // the same stack it opened on. Catching here also makes sure that the swap and the close below
    // still happen.
    try {
        ostrel_config::SectionScope scope(ostrel_config::Section::Htaccess, "per-directory file");
        err = ostrel_srm_command_loop(&parms, v);
    } catch (const std::exception &e) {
        err = ostrel_pstrcat(p, filename, ": internal error: ", e.what(), nullptr);
    }
    std::swap(saved, ostrel_config::read_state());
    ostrel_cfg_closefile(cfp);
    if (err)
        return err;
    *result = v;
    return nullptr;
}

} // extern "C"
