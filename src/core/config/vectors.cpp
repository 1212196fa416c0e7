/*
 * Configuration vectors: one void* slot per module index, sized for every
 * built-in module plus DYNAMIC_MODULE_LIMIT loaded ones so a vector made
 * before a LoadModule still has a slot for the new module. Records are made
 * and merged through each module's own functions; a module without a merge
 * function gets the more specific record when it has one.
 */
#include <cstring>

#include "config_private.h"

extern "C" {

void *ostrel_get_module_config(ostrel_conf_vector *cv, const module *m) {
    if (!cv || !m || m->module_index < 0 || m->module_index >= ostrel_num_modules_for_vectors())
        return nullptr;
    return cv[m->module_index];
}

void ostrel_set_module_config(ostrel_conf_vector *cv, const module *m, void *val) {
    if (!cv || !m || m->module_index < 0 || m->module_index >= ostrel_num_modules_for_vectors())
        return;
    cv[m->module_index] = val;
}

ostrel_conf_vector *ostrel_create_request_config(pool *p) {
    return static_cast<ostrel_conf_vector *>(
        ostrel_pcalloc(p, sizeof(void *) * static_cast<size_t>(ostrel_num_modules_for_vectors())));
}

ostrel_conf_vector *ostrel_create_per_dir_config(pool *p) {
    return ostrel_create_request_config(p);
}

ostrel_conf_vector *ostrel_create_default_per_dir_config(pool *p) {
    return ostrel_config::create_dir_vector(p, nullptr);
}

ostrel_conf_vector *ostrel_merge_per_dir_configs(pool *p, ostrel_conf_vector *base,
                                                 ostrel_conf_vector *add) {
    ostrel_conf_vector *conf = ostrel_create_per_dir_config(p);
    if (!base && !add)
        return conf;
    for (module *m = ostrel_top_module(); m; m = m->next) {
        if (m->module_index < 0)
            continue;
        void *b = base ? base[m->module_index] : nullptr;
        void *a = add ? add[m->module_index] : nullptr;
        if (m->merge_dir_config && a && b)
            conf[m->module_index] = m->merge_dir_config(p, b, a);
        else
            conf[m->module_index] = a ? a : b;
    }
    return conf;
}

} // extern "C"

namespace ostrel_config {

ostrel_conf_vector *create_dir_vector(pool *p, const char *dir) {
    ostrel_conf_vector *conf = ostrel_create_per_dir_config(p);
    for (module *m = ostrel_top_module(); m; m = m->next) {
        if (m->create_dir_config && m->module_index >= 0)
            conf[m->module_index] = m->create_dir_config(p, const_cast<char *>(dir));
    }
    return conf;
}

ostrel_conf_vector *create_server_vector(pool *p, server_rec *s) {
    ostrel_conf_vector *conf = ostrel_create_per_dir_config(p);
    for (module *m = ostrel_top_module(); m; m = m->next) {
        if (m->create_server_config && m->module_index >= 0)
            conf[m->module_index] = m->create_server_config(p, s);
    }
    return conf;
}

ostrel_conf_vector *merge_server_vectors(pool *p, ostrel_conf_vector *base,
                                         ostrel_conf_vector *virt) {
    for (module *m = ostrel_top_module(); m; m = m->next) {
        if (m->module_index < 0)
            continue;
        void *b = base[m->module_index];
        void *v = virt[m->module_index];
        if (!v)
            virt[m->module_index] = b;
        else if (m->merge_server_config && b)
            virt[m->module_index] = m->merge_server_config(p, b, v);
    }
    return virt;
}

} // namespace ostrel_config
