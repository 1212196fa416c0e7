/*
 * The cost of the status module's request hooks, without the noise of a
 * load test: calls the post-read and logger hooks (what every request
 * pays for the scoreboard) on one request record in a loop, with
 * ExtendedStatus Off and On, and prints the nanoseconds per request.
 * Built and run by bench_status in bench/run.sh.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core_config.h"
#include "internal.h"
#include "status/scoreboard_layout.h"

namespace {

double ns_per_request(request_rec *r, int n) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        status_module.post_read_request(r);
        status_module.logger(r);
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

/* Runs the module's child_init over a main server whose record says
 * ExtendedStatus on or off (the record's first field). */
void set_extended(pool *p, bool on) {
    static server_rec s;
    s.module_config = static_cast<ostrel_conf_vector *>(
        ostrel_pcalloc(p, sizeof(void *) * ostrel_num_modules_for_vectors()));
    int *rec = static_cast<int *>(ostrel_pcalloc(p, sizeof(int)));
    *rec = on ? 1 : 0;
    ostrel_set_module_config(s.module_config, &status_module, rec);
    status_module.child_init(&s, p);
}

} // namespace

int main() {
    ostrel_top_module(); /* registers the built-in modules */
    ostrel_process_conf.server_processes = 1;
    ostrel_process_conf.threads_per_child = 1;
    if (ostrel_scoreboard_create() != 0)
        return 1;
    ostrel_scoreboard_worker_start(0, 1);
    pool *p = ostrel_pool_create_sub(ostrel_pool_root());

    server_rec srv;
    memset(&srv, 0, sizeof srv);
    srv.server_hostname = const_cast<char *>("www.example.com");
    srv.port = 8080;
    conn_rec c;
    memset(&c, 0, sizeof c);
    c.remote_ip = const_cast<char *>("192.168.100.200");
    request_rec r;
    memset(&r, 0, sizeof r);
    r.server = &srv;
    r.connection = &c;
    r.the_request = const_cast<char *>("GET /some/page/of/the/site.html?query=1 HTTP/1.1");
    r.status = 200;
    r.bytes_sent = 1024;

    const int n = 5000000;
    for (bool on : {false, true}) {
        set_extended(p, on);
        ns_per_request(&r, n / 10); /* warm up */
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            double ns = ns_per_request(&r, n);
            best = ns < best ? ns : best;
        }
        std::printf("ExtendedStatus %s: %.0f ns per request\n", on ? "On" : "Off", best);
    }
    return 0;
}
