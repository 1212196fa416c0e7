/*
 * Fuzz target for the configuration reader: the input is a configuration
 * fed through a custom source into the directive loop, with a fresh main
 * server and pools for every input. Include and LoadModule are taken over
 * by a small module (asked before the core) so an input cannot read or
 * load files from the machine; everything else runs as in a real read.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size, pos;
};

int input_getch(void *param) {
    Input *in = static_cast<Input *>(param);
    return in->pos < in->size ? in->data[in->pos++] : EOF;
}

const char *ignore(cmd_parms *, void *, const char *) {
    return nullptr;
}

#define F(fn) reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(fn))

const command_rec fuzz_cmds[] = {
    {"Include", F(ignore), nullptr, OR_ALL | RSRC_CONF | ACCESS_CONF, RAW_ARGS, nullptr},
    {"LoadModule", F(ignore), nullptr, OR_ALL | RSRC_CONF | ACCESS_CONF, RAW_ARGS, nullptr},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

module fuzz_module = {MODULE_MAGIC_NUMBER_MAJOR,
                      MODULE_MAGIC_NUMBER_MINOR,
                      -1,
                      "fuzz.c",
                      nullptr,
                      nullptr,
                      MODULE_MAGIC_COOKIE,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      fuzz_cmds,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};

server_rec *make_server(pool *p) {
    server_rec *s = static_cast<server_rec *>(ostrel_pcalloc(p, sizeof(server_rec)));
    s->error_log_fd = -1;
    s->names = ostrel_make_array(p, 2, sizeof(char *));
    s->wild_names = ostrel_make_array(p, 2, sizeof(char *));
    s->module_config = ostrel_create_per_dir_config(p);
    for (module *m = ostrel_top_module(); m; m = m->next)
        if (m->create_server_config)
            ostrel_set_module_config(s->module_config, m, m->create_server_config(p, s));
    s->lookup_defaults = ostrel_create_default_per_dir_config(p);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool registered = false;
    if (!registered) {
        ostrel_register_builtin_module(&fuzz_module);
        registered = true;
    }
    pool *p = ostrel_pool_create_sub(ostrel_pool_root());
    pool *ptemp = ostrel_pool_create_sub(p);
    server_rec *s = make_server(p);
    ostrel_main_server = s;

    Input in{data, size, 0};
    cmd_parms parms;
    memset(&parms, 0, sizeof parms);
    parms.override = (RSRC_CONF | OR_ALL) & ~(OR_AUTHCFG | OR_LIMIT);
    parms.limited = -1;
    parms.pool = p;
    parms.temp_pool = ptemp;
    parms.server = s;
    parms.context = s->lookup_defaults;
    parms.config_file = ostrel_pcfg_open_custom(p, "fuzz", &in, input_getch, nullptr, nullptr);
    const char *err = ostrel_srm_command_loop(&parms, s->lookup_defaults);
    (void)err;

    /* Process-wide settings point into the pool that is about to go. */
    ostrel_main_server = nullptr;
    ostrel_process_conf.listeners = nullptr;
    ostrel_process_conf.pid_fname = nullptr;
    ostrel_process_conf.user_name = nullptr;
    ostrel_process_conf.group_name = nullptr;
    ostrel_process_conf.name_virtual_hosts = nullptr;
    ostrel_pool_destroy(p);
    return 0;
}
