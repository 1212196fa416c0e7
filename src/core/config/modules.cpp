/*
 * The module list. Modules are kept in one singly linked list through
 * module.next; a module added later is put in front, so it is asked first
 * in every phase and the core module, added first, answers last. Indexes
 * into configuration vectors are handed out in order of addition; built-in
 * modules keep theirs for the life of the process, modules loaded with
 * LoadModule get theirs afresh every time they are loaded.
 *
 * A module may also be added while the configuration is read (a Perl
 * package that declares directives, for one): it stays in the list until
 * the configuration pool is cleared, which takes it out again.
 *
 * LoadModule opens the shared object, finds the module record by its
 * symbol name and checks that it was built for this interface. Loaded
 * modules are unloaded when the configuration pool is cleared, after the
 * pool's cleanups ran (a cleanup may live in the module's code).
 */
#include <dlfcn.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config_private.h"
#include "status/scoreboard.h"

namespace {

/* Built-in modules beyond the core one that may be registered. */
constexpr int kMaxBuiltinModules = 32;

struct LoadedModule {
    module *record;
    void *handle;
    std::string symbol;
};

module *g_top = nullptr;
bool g_initialized = false;
int g_next_index = 0;
std::vector<module *> g_builtins;
std::vector<LoadedModule> g_loaded;

bool in_list(const module *m) {
    for (module *x = g_top; x; x = x->next)
        if (x == m)
            return true;
    return false;
}

/* The module's name without a directory part. */
const char *base_name(const char *name) {
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

std::string stem(const char *name) {
    std::string s = base_name(name);
    size_t dot = s.rfind('.');
    if (dot != std::string::npos && dot > 0)
        s.erase(dot);
    return s;
}

/* The built-in module that the record m, loaded from a file, is another
 * copy of (the same module, known by its name), or null. */
const module *linked_copy_of(const module *m) {
    for (const module *b : g_builtins)
        if (b != &core_module && m != b && m->name && b->name &&
            strcmp(base_name(m->name), b->name) == 0)
            return b;
    return nullptr;
}

const char *linked_copy_error(pool *p, const char *name, const module *linked) {
    return ostrel_pstrcat(p, "module ", name, " (", linked->name ? linked->name : "?",
                          ") is built into this server executable; a second copy cannot be "
                          "loaded: remove this LoadModule line",
                          nullptr);
}

} // namespace

namespace ostrel_process {
void note_worker_process();
}

namespace ostrel_config {

void ensure_module_list() {
    if (g_initialized)
        return;
    g_initialized = true;
    g_builtins.push_back(&core_module);
    ostrel_add_module(&core_module);
    /* The status page and its scoreboard hooks, asked before the core. */
    g_builtins.push_back(&status_module);
    ostrel_add_module(&status_module);
}

/* True when name names module m: its file name as in the record, or that
 * name without its extension (so "mod_test.c" and "mod_test" both match). */
bool module_name_matches(const module *m, const char *name) {
    if (!m->name || !name)
        return false;
    if (strcmp(base_name(m->name), name) == 0)
        return true;
    return stem(m->name) == stem(name);
}

const char *load_module(cmd_parms *cmd, const char *name, const char *path) {
    pool *p = cmd->pool;
    char *fullpath = ostrel_server_root_relative(p, path);
    for (const LoadedModule &l : g_loaded) {
        if (l.symbol == name) {
            /* Loaded already (a repeated line, or a configuration read while
             * the running one is still loaded): the file must still be
             * there, so that the next real load finds it. */
            if (access(fullpath, R_OK) != 0)
                return ostrel_pstrcat(p, "Cannot load ", fullpath,
                                      " into server: ", strerror(errno), nullptr);
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, nullptr,
                             "module %s is already loaded, skipping", name);
            return nullptr;
        }
    }
    dlerror();
    void *handle = dlopen(fullpath, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char *e = dlerror();
        return ostrel_pstrcat(p, "Cannot load ", fullpath,
                              " into server: ", e ? e : "unknown error", nullptr);
    }
    dlerror();
    module *m = static_cast<module *>(dlsym(handle, name));
    if (!m) {
        const char *e = dlerror();
        const char *msg =
            ostrel_pstrcat(p, "Can't locate API module structure `", name, "' in file ", fullpath,
                           ": ", e ? e : "undefined symbol", nullptr);
        dlclose(handle);
        return msg;
    }
    if (m->magic != MODULE_MAGIC_COOKIE) {
        dlclose(handle);
        return ostrel_pstrcat(p, "API module structure `", name, "' in file ", fullpath,
                              " is garbled - perhaps this is not an ostrel module DSO?", nullptr);
    }
    if (m->version != MODULE_MAGIC_NUMBER_MAJOR) {
        const char *msg = ostrel_psprintf(p,
                                          "Module %s is built for interface version %ld, the "
                                          "server's is %ld",
                                          name, m->version, (long)MODULE_MAGIC_NUMBER_MAJOR);
        dlclose(handle);
        return msg;
    }
    /* A module built into the executable (the server with the Perl
     * module linked in) cannot run a second copy beside itself: both would
     * claim the same process-wide state. */
    if (const module *linked = linked_copy_of(m)) {
        dlclose(handle);
        return linked_copy_error(p, name, linked);
    }
    if (in_list(m)) {
        /* The same record under another name, or linked into the executable. */
        dlclose(handle);
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING | OSTREL_LOG_NOERRNO, nullptr,
                         "module %s is already in the server, skipping", name);
        return nullptr;
    }
    m->module_index = -1;
    m->dynamic_load_handle = handle;
    if (const char *err = ostrel_add_module(m)) {
        m->dynamic_load_handle = nullptr;
        dlclose(handle);
        return err;
    }
    g_loaded.push_back({m, handle, name});
    give_records_to_servers(m, p, ostrel_main_server ? ostrel_main_server : cmd->server);
    return nullptr;
}

/* Servers read so far get the module's records, as they would have had it
 * been added before them. */
void give_records_to_servers(module *m, pool *p, server_rec *first) {
    for (server_rec *s = first; s; s = s->next) {
        if (m->create_server_config && s->module_config)
            ostrel_set_module_config(s->module_config, m, m->create_server_config(p, s));
        if (m->create_dir_config && s->lookup_defaults)
            ostrel_set_module_config(s->lookup_defaults, m, m->create_dir_config(p, nullptr));
    }
}

void unload_modules() {
    /* Forget every module that is not built in, then unload, last loaded first. */
    std::vector<module *> keep;
    for (module *m = g_top; m; m = m->next)
        if (std::find(g_builtins.begin(), g_builtins.end(), m) != g_builtins.end())
            keep.push_back(m);
    for (module *m = g_top; m;) {
        module *next = m->next;
        if (std::find(keep.begin(), keep.end(), m) == keep.end()) {
            m->next = nullptr;
            m->module_index = -1;
        }
        m = next;
    }
    for (auto it = g_loaded.rbegin(); it != g_loaded.rend(); ++it) {
        it->record->dynamic_load_handle = nullptr;
        dlclose(it->handle);
    }
    g_loaded.clear();

    /* Rebuild in registration order so the list order stays the same. */
    g_top = nullptr;
    int max_index = -1;
    for (module *m : g_builtins) {
        m->next = g_top;
        g_top = m;
        max_index = std::max<int>(max_index, static_cast<int>(m->module_index));
    }
    g_next_index = max_index + 1;
}

} // namespace ostrel_config

extern "C" {

int ostrel_num_modules_for_vectors(void) {
    return 1 + kMaxBuiltinModules + DYNAMIC_MODULE_LIMIT;
}

int ostrel_total_modules(void) {
    ostrel_config::ensure_module_list();
    return g_next_index;
}

module *ostrel_top_module(void) {
    ostrel_config::ensure_module_list();
    return g_top;
}

const char *ostrel_add_module(module *m) {
    ostrel_config::ensure_module_list();
    if (!m)
        return "no module record given";
    const char *name = m->name ? m->name : "(unnamed)";
    if (m->magic != MODULE_MAGIC_COOKIE)
        return ostrel_psprintf(ostrel_pool_root(),
                               "Module \"%s\" is not an ostrel module (bad magic cookie)",
                               base_name(name));
    if (m->version != MODULE_MAGIC_NUMBER_MAJOR)
        return ostrel_psprintf(ostrel_pool_root(),
                               "Module %s is built for interface version %ld, the server's is %ld",
                               base_name(name), m->version, (long)MODULE_MAGIC_NUMBER_MAJOR);
    if (in_list(m))
        return nullptr;
    if (m->module_index < 0) {
        if (g_next_index >= ostrel_num_modules_for_vectors())
            return ostrel_psprintf(ostrel_pool_root(),
                                   "Module \"%s\" could not be added: the limit of %d "
                                   "modules is reached",
                                   base_name(name), ostrel_num_modules_for_vectors());
        m->module_index = g_next_index++;
    }
    if (m->name)
        m->name = base_name(m->name);
    m->next = g_top;
    g_top = m;
    return nullptr;
}

void ostrel_register_builtin_module(module *m) {
    ostrel_config::ensure_module_list();
    if (!m || std::find(g_builtins.begin(), g_builtins.end(), m) != g_builtins.end())
        return;
    if (static_cast<int>(g_builtins.size()) > kMaxBuiltinModules) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, nullptr,
                         "too many built-in modules, %s not registered",
                         m->name ? m->name : "(unnamed)");
        return;
    }
    if (const char *err = ostrel_add_module(m)) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, nullptr, "%s", err);
        return;
    }
    g_builtins.push_back(m);
}

/* Takes a module out of the active list; its index is given out again
 * only after the next clear of the configuration. */
void ostrel_remove_module(module *m) {
    if (!m)
        return;
    for (module **link = &g_top; *link; link = &(*link)->next) {
        if (*link == m) {
            *link = m->next;
            break;
        }
    }
    m->next = nullptr;
    m->module_index = -1;
}

static void remove_config_module(void *data) {
    ostrel_remove_module(static_cast<module *>(data));
}

const char *ostrel_add_config_module(module *m) {
    if (!ostrel_config::reading_config() || !ostrel_pconf)
        return "modules can only be added while the configuration is read";
    if (!m)
        return "no module record given";
    if (in_list(m))
        return nullptr;
    m->module_index = -1;
    if (const char *err = ostrel_add_module(m))
        return err;
    ostrel_register_cleanup(ostrel_pconf, m, remove_config_module, ostrel_null_cleanup);
    ostrel_config::give_records_to_servers(m, ostrel_pconf, ostrel_main_server);
    return nullptr;
}

module *ostrel_find_linked_module(const char *name) {
    for (module *m = ostrel_top_module(); m; m = m->next)
        if (ostrel_config::module_name_matches(m, name))
            return m;
    /* A loaded module is also known by the symbol LoadModule named. */
    if (name)
        for (const LoadedModule &l : g_loaded)
            if (l.symbol == name)
                return l.record;
    return nullptr;
}

void ostrel_init_modules(pool *p, server_rec *s) {
    for (module *m = ostrel_top_module(); m; m = m->next)
        if (m->init)
            m->init(s, p);
}

void ostrel_child_init_modules(pool *p, server_rec *s) {
    ostrel_process::note_worker_process();
    for (module *m = ostrel_top_module(); m; m = m->next)
        if (m->child_init)
            m->child_init(s, p);
}

void ostrel_child_exit_modules(pool *p, server_rec *s) {
    for (module *m = ostrel_top_module(); m; m = m->next)
        if (m->child_exit)
            m->child_exit(s, p);
}

} // extern "C"
