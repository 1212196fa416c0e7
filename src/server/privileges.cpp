/*
 * Identities and the PID file. The master keeps the identity it was
 * started with (root may bind low ports and open logs anywhere); a worker
 * of a master started as root takes the User and Group identities right
 * after the fork, before any module's per-process code runs. Without User
 * and Group the workers keep the master's identity: a server root made by
 * root (often mode 0700) would otherwise be unreadable to them.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "server.h"

namespace ostrel_server {

namespace {

std::string pid_file_written; /* the path this process wrote, "" for none */

/* "#123" is a number, anything else a name. */
bool resolve_user(const char *name, uid_t *uid, gid_t *primary_gid, std::string *err) {
    if (name[0] == '#') {
        char *end = nullptr;
        unsigned long v = std::strtoul(name + 1, &end, 10);
        if (!name[1] || *end) {
            *err = std::string("bad user id: ") + name;
            return false;
        }
        *uid = static_cast<uid_t>(v);
        struct passwd *pw = getpwuid(*uid);
        *primary_gid = pw ? pw->pw_gid : static_cast<gid_t>(-1);
        return true;
    }
    struct passwd *pw = getpwnam(name);
    if (!pw) {
        *err = std::string("unknown user: ") + name;
        return false;
    }
    *uid = pw->pw_uid;
    *primary_gid = pw->pw_gid;
    return true;
}

bool resolve_group(const char *name, gid_t *gid, std::string *err) {
    if (name[0] == '#') {
        char *end = nullptr;
        unsigned long v = std::strtoul(name + 1, &end, 10);
        if (!name[1] || *end) {
            *err = std::string("bad group id: ") + name;
            return false;
        }
        *gid = static_cast<gid_t>(v);
        return true;
    }
    struct group *gr = getgrnam(name);
    if (!gr) {
        *err = std::string("unknown group: ") + name;
        return false;
    }
    *gid = gr->gr_gid;
    return true;
}

} // namespace

std::string configured_pid_file() {
    const char *name = ostrel_process_conf.pid_fname;
    if (!name || !*name)
        return std::string();
    const char *path = ostrel_server_root_relative(ostrel_pconf, name);
    return path ? path : name;
}

bool write_pid_file(const std::string &path, std::string *err) {
    if (!pid_file_written.empty() && pid_file_written != path)
        remove_pid_file();
    if (path.empty())
        return true;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = "could not write the PID file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    int saved = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        *err = "could not write the PID file " + path + ": " + std::strerror(saved);
        ::unlink(path.c_str());
        return false;
    }
    pid_file_written = path;
    return true;
}

void remove_pid_file() {
    if (pid_file_written.empty())
        return;
    ::unlink(pid_file_written.c_str());
    pid_file_written.clear();
}

/* The identity the workers take, resolved by the master after each read
 * so that an unknown user fails the start-up with a clear message. */
struct identity {
    bool change = false;
    std::string user; /* for initgroups; "" when given by number or absent */
    bool set_uid = false;
    uid_t uid = 0;
    gid_t gid = 0;
};
identity worker_identity;

bool resolve_identity(std::string *err) {
    worker_identity = identity();
    if (::geteuid() != 0)
        return true;
    const char *user = ostrel_process_conf.user_name;
    const char *group = ostrel_process_conf.group_name;
    if ((!user || !*user) && (!group || !*group))
        return true;
    identity id;
    gid_t gid = static_cast<gid_t>(-1);
    if (user && *user) {
        if (!resolve_user(user, &id.uid, &gid, err))
            return false;
        id.set_uid = true;
        if (user[0] != '#')
            id.user = user;
    }
    if (group && *group && !resolve_group(group, &gid, err))
        return false;
    if (gid == static_cast<gid_t>(-1))
        gid = ::getegid();
    id.gid = gid;
    id.change = true;
    worker_identity = id;
    return true;
}

bool drop_privileges(std::string *err) {
    const identity &id = worker_identity;
    if (!id.change || ::geteuid() != 0)
        return true;
    /* Supplementary groups first, while we still may set them. */
    if (!id.user.empty()) {
        if (::initgroups(id.user.c_str(), id.gid) < 0) {
            *err = "initgroups for " + id.user + " failed: " + std::strerror(errno);
            return false;
        }
    } else if (::setgroups(1, &id.gid) < 0) {
        *err = std::string("setgroups failed: ") + std::strerror(errno);
        return false;
    }
    if (::setgid(id.gid) < 0) {
        *err = "setgid(" + std::to_string(static_cast<long>(id.gid)) +
               ") failed: " + std::strerror(errno);
        return false;
    }
    if (id.set_uid && ::setuid(id.uid) < 0) {
        *err = "setuid(" + std::to_string(static_cast<long>(id.uid)) +
               ") failed: " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace ostrel_server
