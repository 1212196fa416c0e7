/*
 * The server's version string and build date. Modules add components
 * ("tolvane/1.0") from their init hooks; the string is "ostrel/VERSION"
 * followed by the components in the order added. Every distinct string
 * built is kept for the life of the process, so a pointer handed out stays
 * valid even after a restart resets the components and they are added
 * again (the same text is found, not rebuilt, so nothing grows per restart).
 */
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "ostrel/util.h"

#ifndef OSTREL_BUILT
#define OSTREL_BUILT __DATE__ " " __TIME__
#endif

namespace {

std::mutex version_lock;
/* Never destroyed: threads still answering requests while the process
 * exits may read the version string after static destructors ran. */
std::vector<std::string> &components() {
    static auto *c = new std::vector<std::string>;
    return *c;
}
std::set<std::string> &built_strings() {
    static auto *s = new std::set<std::string>;
    return *s;
}
/* Read on every response without the lock; always points into built_strings(). */
std::atomic<const char *> current{nullptr};

/* Called with version_lock held. */
void rebuild() {
    std::string v = "ostrel/" OSTREL_VERSION;
    for (const std::string &c : components()) {
        v += ' ';
        v += c;
    }
    current.store(built_strings().insert(v).first->c_str(), std::memory_order_release);
}

} // namespace

extern "C" {

const char *ostrel_get_server_version(void) {
    if (const char *v = current.load(std::memory_order_acquire))
        return v;
    try {
        std::lock_guard<std::mutex> g(version_lock);
        if (!current.load(std::memory_order_relaxed))
            rebuild();
        return current.load(std::memory_order_relaxed);
    } catch (...) {
        return "ostrel/" OSTREL_VERSION;
    }
}

/* The component goes into the Server header: it ends at a CR or LF, other
 * control characters and spaces at its ends are dropped, so it cannot
 * break the header. */
void ostrel_add_version_component(const char *component) {
    if (!component)
        return;
    std::string c;
    for (const char *s = component; *s; ++s) {
        unsigned char ch = static_cast<unsigned char>(*s);
        if (ch == '\r' || ch == '\n')
            break;
        if (ch >= 0x20 && ch != 0x7f)
            c += static_cast<char>(ch);
    }
    size_t b = c.find_first_not_of(' ');
    if (b == std::string::npos)
        return;
    c = c.substr(b, c.find_last_not_of(' ') - b + 1);
    try {
        std::lock_guard<std::mutex> g(version_lock);
        components().push_back(c);
        rebuild();
    } catch (...) {
        /* out of memory at start-up: the component is left out */
    }
}

void ostrel_reset_version_components(void) {
    try {
        std::lock_guard<std::mutex> g(version_lock);
        components().clear();
        rebuild();
    } catch (...) {
    }
}

const char *ostrel_get_server_built(void) {
    return OSTREL_BUILT;
}

} // extern "C"
