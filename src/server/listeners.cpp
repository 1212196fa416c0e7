/*
 * The listening sockets. The master binds them (as root when started so,
 * before any privilege is dropped), keeps them across restarts when their
 * address stays, and the workers inherit them across fork. They are
 * non-blocking and close-on-exec, so neither a worker's event loop nor a
 * program a module runs can block on or inherit them. A listener kept
 * across a restart takes the new read's TLS setting and context.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server.h"

namespace ostrel_server {

// Turns the configured listen addresses into open sockets and keeps that set in one process-wide
// vector. sync_listeners builds a duplicate-free wish list, takes over descriptors whose address
// matches an entry already in the vector, opens the rest through open_listener, and swaps the new
// set in only when every address has a socket. It then copies the descriptors into the
// configuration's listen_rec chain, so vector and chain share descriptors and the vector is what
// closes them. close_listeners empties both sides.
std::vector<listener> listeners;

// The length is checked along with the family, so a short address is never read past its end. If
// inet_ntop fails, the host stays "?".
std::string format_address(const struct sockaddr *sa, socklen_t len) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        // Brackets keep the address's own colons apart from the port's: port 80 on the loopback
        // address gives "[::1]:80".
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "(unknown address family)";
}

namespace {

// Compares the fields that matter rather than raw bytes, since padding such as sin_zero may differ
// between equal addresses. Duplicate removal, reuse of open sockets and the final write-back all
// depend on this one test.
bool same_address(const sockaddr_storage &a, socklen_t alen, const sockaddr_storage &b,
                  socklen_t blen) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const sockaddr_in &x = reinterpret_cast<const sockaddr_in &>(a);
        const sockaddr_in &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6 &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const sockaddr_in6 &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
               x.sin6_scope_id == y.sin6_scope_id;
    }
    return alen == blen && std::memcmp(&a, &b, alen) == 0;
}

/* Binds one listening socket; -1 with *err on failure. */
int open_listener(const listener &l, std::string *err) {
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&l.addr);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = "could not make a socket for " + l.text + ": " + std::strerror(errno);
        return -1;
    }
    // Lets bind succeed while connections of an earlier run on the same port still linger in
    // TIME_WAIT.
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        *err = "could not set SO_REUSEADDR on " + l.text + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (sa->sa_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, sa, l.addr_len) < 0) {
        *err = "could not bind to " + l.text + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 511) < 0) {
        *err = "could not listen on " + l.text + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool sync_listeners(server_rec *main_server, std::string *err) {
    /* What the configuration asks for, without duplicates. */
    std::vector<listener> wanted;
    for (listen_rec *lr = ostrel_process_conf.listeners; lr; lr = lr->next) {
        if (lr->addr_len == 0)
            continue;
        bool dup = false;
        for (const listener &w : wanted)
            if (same_address(w.addr, w.addr_len, lr->addr, lr->addr_len))
                dup = true;
        if (dup)
            continue;
        listener l;
        l.addr = lr->addr;
        l.addr_len = lr->addr_len;
        l.text = format_address(reinterpret_cast<const sockaddr *>(&l.addr), l.addr_len);
        l.tls = lr->tls != 0;
        l.tls_ctx = lr->tls_ctx;
        wanted.push_back(l);
    }
    if (wanted.empty()) {
        /* No Listen: every IPv4 address on the main server's port. */
        listener l;
        std::memset(&l.addr, 0, sizeof l.addr);
        sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&l.addr);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        unsigned short port =
            main_server && main_server->port ? main_server->port : DEFAULT_HTTP_PORT;
        in->sin_port = htons(port);
        l.addr_len = sizeof(sockaddr_in);
        l.text = format_address(reinterpret_cast<const sockaddr *>(&l.addr), l.addr_len);
        wanted.push_back(l);
    }

    /* Keep the ones already open, bind the new ones. */
    std::vector<listener> result;
    std::vector<bool> kept(listeners.size(), false);
    for (listener &w : wanted) {
        for (size_t i = 0; i < listeners.size(); ++i) {
            if (!kept[i] &&
                same_address(listeners[i].addr, listeners[i].addr_len, w.addr, w.addr_len)) {
                w.fd = listeners[i].fd;
                kept[i] = true;
                break;
            }
        }
        if (w.fd < 0) {
            w.fd = open_listener(w, err);
            if (w.fd < 0) {
                for (listener &r : result) {
                    /* close only what this call opened; kept ones stay */
                    bool was_kept = false;
                    for (size_t i = 0; i < listeners.size(); ++i)
                        if (kept[i] && listeners[i].fd == r.fd)
                            was_kept = true;
                    if (!was_kept)
                        ::close(r.fd);
                }
                return false;
            }
        }
        result.push_back(w);
    }
    for (size_t i = 0; i < listeners.size(); ++i)
        if (!kept[i] && listeners[i].fd >= 0)
            ::close(listeners[i].fd);
    listeners.swap(result);

    for (listen_rec *lr = ostrel_process_conf.listeners; lr; lr = lr->next) {
        lr->fd = -1;
        for (const listener &l : listeners)
            if (same_address(l.addr, l.addr_len, lr->addr, lr->addr_len))
                lr->fd = l.fd;
    }
    return true;
}

// Can be called again: begin_stop and the end of run_master both do, and the second call finds an
// empty vector. Workers hold their own copies, so a port keeps listening until the last copy is
// closed.
void close_listeners() {
    for (listener &l : listeners) {
        if (l.fd >= 0)
            ::close(l.fd);
        l.fd = -1;
    }
    listeners.clear();
    for (listen_rec *lr = ostrel_process_conf.listeners; lr; lr = lr->next)
        lr->fd = -1;
}

} // namespace ostrel_server
