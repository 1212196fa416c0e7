/*
 * Fuzzes the request reader: the input is sent through a real socket pair
 * as a client would send it, then requests are read from it as the worker
 * does (head collection, ostrel_read_request, the request body under the
 * policy the first byte picks, a response, the end of the response) until
 * the connection ends or must close. The first byte also picks small or
 * default limits so that both the limit paths and the parser are reached.
 */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"

namespace {

struct fuzz_server {
    pool *root;
    server_rec s;
    core_dir_config *dconf;

    fuzz_server() {
        root = ostrel_pool_create_sub(ostrel_pool_root());
        memset(&s, 0, sizeof s);
        s.timeout = 1;
        s.keep_alive = 1;
        s.keep_alive_timeout = 1;
        s.keep_alive_max = 100;
        s.loglevel = OSTREL_LOG_DEBUG;
        s.error_log_fd = open("/dev/null", O_WRONLY);
        s.server_hostname = ostrel_pstrdup(root, "fuzz.example");
        ostrel_top_module();
        s.lookup_defaults = ostrel_create_per_dir_config(root);
        dconf = static_cast<core_dir_config *>(ostrel_pcalloc(root, sizeof(core_dir_config)));
        ostrel_set_module_config(s.lookup_defaults, &core_module, dconf);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz_server fs;
    if (size < 1)
        return 0;
    uint8_t knobs = data[0];
    data++;
    size--;
    if (size > 200000)
        return 0;
    bool small = knobs & 1;
    fs.s.limit_req_line = small ? 64 : 8190;
    fs.s.limit_req_fieldsize = small ? 32 : 8190;
    fs.s.limit_req_fields = small ? 4 : 100;
    fs.dconf->limit_req_body = (knobs & 2) ? 16 : 0;
    static const int policies[] = {REQUEST_NO_BODY, REQUEST_CHUNKED_ERROR, REQUEST_CHUNKED_DECHUNK,
                                   REQUEST_CHUNKED_PASS};
    int policy = policies[(knobs >> 2) & 3];

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t off = 0;
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    while (off < size) {
        ssize_t n = write(sv[1], data + off, size - off);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    /* The client is gone once its bytes are sent: responses fail fast. */
    close(sv[1]);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);

    pool *p = ostrel_pool_create_sub(fs.root);
    BUFF *b = ostrel_stream_create(p, sv[0]);
    conn_rec *c = ostrel_new_connection(p, &fs.s, b, nullptr, 0, nullptr, 0, 1);
    for (int i = 0; i < 16; i++) {
        while (!ostrel_stream_head_ready(b, 65536))
            if (ostrel_stream_fill_nonblocking(b) <= 0 && !ostrel_stream_head_ready(b, 65536))
                break;
        request_rec *r = ostrel_read_request(c);
        if (!r)
            break;
        if (r->status == HTTP_OK && ostrel_setup_client_block(r, policy) == OK &&
            ostrel_should_client_block(r)) {
            char buf[37];
            while (ostrel_get_client_block(r, buf, sizeof buf) > 0) {
            }
        }
        ostrel_discard_request_body(r);
        if (r->status == HTTP_OK) {
            /* the validators and ranges of a 100-byte entity */
            r->mtime = 784111777;
            ostrel_table_setn(r->headers_out, "ETag", "\"e\"");
            ostrel_table_setn(r->headers_out, "Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
            int cond = ostrel_meets_conditions(r);
            if (cond != OK)
                r->status = cond;
            ostrel_set_content_length(r, 100);
            if (cond == OK && ostrel_set_byterange(r)) {
                ostrel_send_http_header(r);
                long off, len;
                static const char entity[101] = {0};
                while (ostrel_each_byterange(r, &off, &len))
                    if (off >= 0 && len >= 0 && off + len <= 100)
                        ostrel_rwrite(entity + off, (int)len, r);
            }
        }
        ostrel_send_http_header(r);
        ostrel_rputs("body", r);
        ostrel_finalize_request_protocol(r);
        int keep = c->keepalive == 1 && !c->aborted;
        ostrel_pool_destroy(r->pool);
        if (!keep)
            break;
    }
    ostrel_stream_close(b);
    ostrel_pool_destroy(p);
    return 0;
}
