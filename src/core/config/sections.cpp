/*
 * Section directives: <VirtualHost>, <Directory>, <DirectoryMatch>,
 * <Location>, <LocationMatch>, <Files>, <FilesMatch>, <Limit>, and the
 * conditional <IfModule> and <IfDefine>; the Include directive; the
 * where-allowed check; registration of sections with their server; and
 * regular expressions that live in a pool.
 *
 * A section runs the directive loop on the same source with its own end
 * token, its own per-directory vector (for the directory-like sections)
 * and its argument in cmd->path; on return the caller's values are put
 * back. The kinds of the open sections are also kept on a per-thread stack
 * so the where-allowed check sees through <IfModule>, <Limit> and Include.
 */
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "config_private.h"

using ostrel_config::inside;
using ostrel_config::Section;
using ostrel_config::SectionScope;

namespace {

// Releases what regcomp allocated for the expression. The regex_t structure itself is pool memory,
// so it is not freed here.
void regex_cleanup(void *data) {
    regfree(static_cast<regex_t *>(data));
}

/* The text between the directive name and the closing '>' of a section line. */
const char *section_argument(cmd_parms *cmd, const char *arg, char **out) {
    // Searches from the right, so a '>' inside the argument is kept: for the text "~ a>b>" the
    // result is "~ a>b". The directive name is stored with its '<' but without a '>', which is why
    // the messages add one.
    const char *gt = strrchr(arg, '>');
    if (!gt)
        return ostrel_pstrcat(cmd->pool, cmd->cmd->name, "> directive missing closing '>'",
                              nullptr);
    // Only white space may follow the closing '>'. Anything else is refused, so that a directive
    // written on the same line is not silently lost.
    for (const char *t = gt + 1; *t; t++)
        if (!isspace(static_cast<unsigned char>(*t)))
            return ostrel_pstrcat(cmd->pool, "Unexpected text after '>' in ", cmd->cmd->name, ">",
                                  nullptr);
    *out = ostrel_pstrndup(cmd->pool, arg, static_cast<size_t>(gt - arg));
    return nullptr;
}

/* Restores the caller's section parameters when a section ends. */
struct SavedParms {
    // The structure borrows its pointers and owns none of them. It has to be created before the
    // section changes cmd, because the constructor records the values found at that moment.
    cmd_parms *cmd;
    char *path;
    int override;
    int limited;
    const char *end_token;
    server_rec *server;
    ostrel_conf_vector *context;
    explicit SavedParms(cmd_parms *c)
        : cmd(c), path(c->path), override(c->override), limited(c->limited),
          end_token(c->end_token), server(c->server), context(c->context) {}
    // Runs on every way out of the section, errors included, and only after the return value of
    // the command loop has been computed. The context is put back too, since the loop may have
    // been handed the section's own vector.
    ~SavedParms() {
        cmd->path = path;
        cmd->override = override;
        cmd->limited = limited;
        cmd->end_token = end_token;
        cmd->server = server;
        cmd->context = context;
    }
};

// The depth of a path, counted by its slashes: "/usr/local/" gives 3 and "/usr/" gives 2. The root
// is a special case with 0, although it contains one slash. A missing final slash lowers the count
// by one, so section_directory adds it before this is called.
unsigned count_components(const char *path) {
    if (strcmp(path, "/") == 0)
        return 0;
    unsigned n = 0;
    for (const char *s = path; *s; s++)
        if (*s == '/')
            n++;
    return n;
}

// Records in the section's core settings what the section applies to. The text d is copied into
// the pool, while r is stored as it is and must live as long as conf. Nothing happens when the
// vector has no core settings.
void describe_section(core_dir_config *conf, pool *p, const char *d, regex_t *r) {
    if (!conf)
        return;
    conf->d = ostrel_pstrdup(p, d);
    conf->r = r;
    // With a regular expression the wildcard flag stays 0, because characters such as '*' in d
    // then belong to the expression and must not be taken for a file name pattern.
    conf->d_is_fnmatch = r ? 0 : ostrel_is_matchexp(d);
    conf->d_components = count_components(d);
}

/* Skips a false <IfModule>/<IfDefine> up to its end, counting nested ones. */
const char *skip_section(cmd_parms *cmd, const char *open, const char *end) {
    configfile_t *cfp = cmd->config_file;
    // Kept for the message about a missing end: by then line_number has moved on to the end of the
    // file, while the useful place is where the section was opened.
    unsigned start = cfp->line_number;
    size_t open_len = strlen(open);
    char *l = static_cast<char *>(
        ostrel_palloc(cmd->temp_pool ? cmd->temp_pool : cmd->pool, MAX_STRING_LEN));
    // The opening line was already read by the caller, so one section is open at the start. Only
    // sections of the same kind are counted: inside a skipped <IfModule>, an <IfDefine> and its
    // end are passed over like other lines.
    int depth = 1;
    for (;;) {
        int rc = ostrel_cfg_getline(l, MAX_STRING_LEN, cfp);
        // A result of 1 is the end of the input and leads to the "was not closed" message below. A
        // negative result stops the skipping at once, since a line that was cut short could hide a
        // section start or end.
        if (rc == 1)
            break;
        if (rc < 0)
            return ostrel_config::format_error(cmd->pool, cfp->name, cfp->line_number,
                                               "line too long");
        // The character after the name must be '>' or white space, so a longer directive name that
        // merely begins with the same letters does not raise the depth.
        if (strncasecmp(l, open, open_len) == 0 &&
            (l[open_len] == '>' || isspace(static_cast<unsigned char>(l[open_len]))))
            depth++;
        else if (l[0] == '<' && l[1] == '/') {
            // Cuts the closing tag at the first '>' or white space, so "</IfModule>" and
            // "</IfModule >" both give "</IfModule".
            std::string w;
            for (const char *s = l; *s && *s != '>' && !isspace(static_cast<unsigned char>(*s));
                 s++)
                w += *s;
            // The end token includes its '>', which w lacks, hence the length minus one:
            // "</IfModule>" has 11 characters and 10 are compared. The equal size rules out longer
            // names. The depth is lowered last, so only a matching end counts, and reaching 0 ends
            // the skipping.
            if (strncasecmp(w.c_str(), end, strlen(end) - 1) == 0 && w.size() == strlen(end) - 1 &&
                --depth == 0)
                return nullptr;
        }
    }
    return ostrel_config::format_error(
        cmd->pool, cfp->name, start, ostrel_pstrcat(cmd->pool, open, "> was not closed.", nullptr));
}

/* Runs the lines up to end_token in the enclosing vector (conditionals, Limit). */
const char *run_nested(cmd_parms *cmd, const char *end_token) {
    // Changes only the end token. The directives go on writing to the vector that was current
    // outside, so the body acts as if its lines stood directly in the enclosing section.
    SavedParms saved(cmd);
    cmd->end_token = end_token;
    return ostrel_srm_command_loop(cmd, cmd->context);
}

// Turns the port part of an address into a number. An absent port and "*" both give 0, while a
// written "0" is refused, so 0 in the result can only mean that no particular port was named. The
// whole address in text is used just for the messages.
const char *parse_port(pool *p, const std::string &text, const std::string &port,
                       unsigned short *out) {
    if (port.empty() || port == "*") {
        *out = 0;
        return nullptr;
    }
    long v = 0;
    for (char c : port) {
        // Testing v before the next digit is added keeps it from overflowing, however long the
        // text is: for "9999999" v is 99999 after five digits, and the sixth is refused.
        if (c < '0' || c > '9' || v > 65535)
            return ostrel_pstrcat(p, "Invalid port in \"", text.c_str(), "\"", nullptr);
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535)
        return ostrel_pstrcat(p, "Invalid port in \"", text.c_str(), "\"", nullptr);
    *out = static_cast<unsigned short>(v);
    return nullptr;
}

/* One virtual host address text to its records (a name may give several). */
const char *parse_vhost_address(pool *p, const char *text, server_addr_rec ***tail) {
    std::string w = text, host, port;
    if (w[0] == '[') {
        size_t close = w.find(']');
        if (close == std::string::npos)
            return ostrel_pstrcat(p, "Missing ']' in address \"", text, "\"", nullptr);
        host = w.substr(1, close - 1);
        std::string rest = w.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return ostrel_pstrcat(p, "Invalid address \"", text, "\"", nullptr);
            port = rest.substr(1);
            if (port.empty())
                return ostrel_pstrcat(p, "Invalid port in \"", text, "\"", nullptr);
        }
    } else {
        size_t colon = w.find(':');
        if (colon != std::string::npos && w.find(':', colon + 1) == std::string::npos) {
            host = w.substr(0, colon);
            port = w.substr(colon + 1);
            if (port.empty())
                return ostrel_pstrcat(p, "Invalid port in \"", text, "\"", nullptr);
        } else {
            host = w; /* a bare IPv6 address, or no port */
        }
    }
    unsigned short portnum = 0;
    if (const char *e = parse_port(p, w, port, &portnum))
        return e;
    if (host.empty())
        return ostrel_pstrcat(p, "Invalid address \"", text, "\"", nullptr);

    auto add = [&](const struct sockaddr *sa, socklen_t len, int any) {
        server_addr_rec *sar =
            static_cast<server_addr_rec *>(ostrel_pcalloc(p, sizeof(server_addr_rec)));
        if (sa)
            memcpy(&sar->host_addr, sa, len);
        sar->host_any = any;
        sar->host_port = portnum;
        sar->virthost = ostrel_pstrdup(p, text);
        if (sar->host_addr.ss_family == AF_INET)
            reinterpret_cast<struct sockaddr_in *>(&sar->host_addr)->sin_port = htons(portnum);
        else if (sar->host_addr.ss_family == AF_INET6)
            reinterpret_cast<struct sockaddr_in6 *>(&sar->host_addr)->sin6_port = htons(portnum);
        **tail = sar;
        *tail = &sar->next;
    };

    /* "*", "_default_" (any IPv4 address) and literal addresses need no
     * lookup. */
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof sin6);
    sin6.sin6_family = AF_INET6;
    bool any = host == "*" || strcasecmp(host.c_str(), "_default_") == 0;
    if (any)
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (any || inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
        add(reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, any ? 1 : 0);
        return nullptr;
    }
    if (inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
        add(reinterpret_cast<struct sockaddr *>(&sin6), sizeof sin6, 0);
        return nullptr;
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res)
        return ostrel_pstrcat(p, "Cannot resolve host name ", host.c_str(), " (", gai_strerror(rc),
                              ")", nullptr);
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next)
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
            add(ai->ai_addr, ai->ai_addrlen, 0);
    freeaddrinfo(res);
    return nullptr;
}

/* The argument of a Directory, Location or Files section: one word, or
 * "~" and a regular expression (always a regular expression for the Match
 * forms). Fills *word and *r (NULL for a plain argument). */
const char *section_pattern(cmd_parms *cmd, const char *arg, const char *name, const char **word,
                            regex_t **r) {
    char *inner;
    if (const char *err = section_argument(cmd, arg, &inner))
        return err;
    // A non-null cmd->info marks the Match form of a directive. There the word is an expression
    // from the start, and a "~" is not treated as a prefix.
    bool match = cmd->info != nullptr;
    const char *rest = inner;
    const char *w = ostrel_getword_conf(cmd->pool, &rest);
    if (!match && strcmp(w, "~") == 0) {
        w = ostrel_getword_conf(cmd->pool, &rest);
        match = true;
    }
    // Rejects both an absent argument, including a "~" with nothing after it, and text left over
    // after the word. A pattern containing blanks therefore has to be quoted.
    if (!*w || *rest)
        return ostrel_pstrcat(cmd->pool, name, "> takes one argument", nullptr);
    *r = nullptr;
    if (match && !(*r = ostrel_pregcomp(cmd->pool, w, REG_EXTENDED)))
        return "Regular expression could not be compiled";
    *word = w;
    return nullptr;
}

} // namespace

namespace ostrel_config {

/* Makes the per-directory vector of a Directory, Location or Files
 * section and reads the section's directives into it. In a per-directory
 * file the allowed overrides stay as they are. */
static const char *read_dir_section(cmd_parms *cmd, Section kind, const char *name, char *path,
                                    regex_t *r, const char *end_token, ostrel_conf_vector **out) {
    // The vector is made and described before any of its directives run. The caller registers it
    // only after the loop succeeded, so a section that ended in an error is never attached to a
    // server or directory.
    ostrel_conf_vector *v = create_dir_vector(cmd->pool, path);
    describe_section(ostrel_core_dir_conf(v), cmd->pool, path, r);
    SavedParms saved(cmd);
    bool htaccess = inside(Section::Htaccess);
    SectionScope scope(kind, name);
    cmd->path = path;
    // In the server configuration a section may use these directives whatever the enclosing
    // override was. In a per-directory file, raising the value would let a <Files> section there
    // get round the limits set for that file.
    if (!htaccess)
        cmd->override = OR_ALL | ACCESS_CONF;
    cmd->end_token = end_token;
    *out = v;
    return ostrel_srm_command_loop(cmd, v);
}

const char *section_virtualhost(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err =
            ostrel_check_cmd_context(cmd, NOT_IN_VIRTUALHOST | NOT_IN_DIR_LOC_FILE | NOT_IN_LIMIT))
        return err;
    char *addrs;
    if (const char *err = section_argument(cmd, arg, &addrs))
        return err;
    if (!*addrs)
        return "<VirtualHost> needs at least one address";
    // The new server is linked behind this one by ostrel_init_virtual_host. The context check
    // above has refused nested virtual hosts, so cmd->server is not itself a virtual one.
    server_rec *main_server = cmd->server;
    server_rec *s = nullptr;
    if (const char *err = ostrel_init_virtual_host(cmd->pool, addrs, main_server, &s))
        return err;
    // Taken before the body is read, so the line number is that of the opening <VirtualHost> line.
    s->defn_name = cmd->config_file->name;
    s->defn_line_number = cmd->config_file->line_number;

    SavedParms saved(cmd);
    SectionScope scope(Section::VirtualHost, "<VirtualHost");
    cmd->server = s;
    cmd->end_token = "</VirtualHost>";
    // Directives in the body that are per directory land in the host's own defaults. The server is
    // already in the list by now, so a module added from within the body can give it records when
    // the list is walked.
    return ostrel_srm_command_loop(cmd, s->lookup_defaults);
}

/* A <Directory>, <Location> or <Files> section (base "Directory", ...),
 * or its Match form when cmd->info is set: checks where it stands, reads
 * its pattern and then its body into *v. plain_path, when given, makes the
 * stored path of a pattern that is not a regular expression. */
static const char *read_pattern_section(cmd_parms *cmd, const char *arg, Section kind,
                                        const char *base, int forbidden,
                                        char *(*plain_path)(pool *, const char *),
                                        ostrel_conf_vector **v) {
    const char *form = cmd->info ? "Match" : "";
    const char *name = ostrel_pstrcat(cmd->pool, "<", base, form, nullptr);
    if (const char *err = ostrel_check_cmd_context(cmd, forbidden))
        return err;
    const char *w = nullptr;
    regex_t *r = nullptr;
    if (const char *err = section_pattern(cmd, arg, name, &w, &r))
        return err;
    char *path = r || !plain_path ? ostrel_pstrdup(cmd->pool, w) : plain_path(cmd->pool, w);
    return read_dir_section(cmd, kind, name, path, r,
                            ostrel_pstrcat(cmd->pool, "</", base, form, ">", nullptr), v);
}

/* A directory below the server root, ending in a slash. */
static char *directory_path(pool *p, const char *w) {
    char *path = ostrel_server_root_relative(p, w);
    size_t n = strlen(path);
    if (n == 0 || path[n - 1] != '/')
        path = ostrel_pstrcat(p, path, "/", nullptr);
    return path;
}

const char *section_directory(cmd_parms *cmd, void *, const char *arg) {
    ostrel_conf_vector *v;
    if (const char *err =
            read_pattern_section(cmd, arg, Section::Directory, "Directory",
                                 NOT_IN_DIR_LOC_FILE | NOT_IN_LIMIT, directory_path, &v))
        return err;
    ostrel_add_per_dir_conf(cmd->server, v);
    return nullptr;
}

const char *section_location(cmd_parms *cmd, void *, const char *arg) {
    ostrel_conf_vector *v;
    if (const char *err = read_pattern_section(cmd, arg, Section::Location, "Location",
                                               NOT_IN_DIR_LOC_FILE | NOT_IN_LIMIT, nullptr, &v))
        return err;
    ostrel_add_per_url_conf(cmd->server, v);
    return nullptr;
}

const char *section_files(cmd_parms *cmd, void *, const char *arg) {
    ostrel_conf_vector *parent = cmd->context;
    ostrel_conf_vector *v;
    if (const char *err =
            read_pattern_section(cmd, arg, Section::Files, "Files",
                                 NOT_IN_LIMIT | NOT_IN_LOCATION | NOT_IN_FILES, nullptr, &v))
        return err;
    core_dir_config *pconf = parent ? ostrel_core_dir_conf(parent) : nullptr;
    if (!pconf)
        pconf = ostrel_core_dir_conf(cmd->server->lookup_defaults);
    ostrel_add_file_conf(pconf, v);
    return nullptr;
}

/* <IfModule NAME> and <IfDefine NAME>: the body is read when the test of
 * NAME holds (or fails, for "!NAME"), else skipped. name is "<IfModule". */
static const char *conditional_section(cmd_parms *cmd, const char *arg, const char *name,
                                       const char *end_token, bool (*holds)(const char *)) {
    char *inner;
    if (const char *err = section_argument(cmd, arg, &inner))
        return err;
    const char *rest = inner;
    const char *w = ostrel_getword_conf(cmd->pool, &rest);
    if (!*w || *rest)
        return ostrel_pstrcat(cmd->pool, name, "> takes one argument", nullptr);
    bool negate = *w == '!';
    if (negate)
        w++;
    // The body is read when exactly one of the two is true. For "!NAME" with NAME absent, holds
    // gives false and negate is true, so it is read; with NAME present both are true and it is
    // skipped.
    if (holds(w) != negate) {
        SectionScope scope(Section::Conditional, name);
        return run_nested(cmd, end_token);
    }
    return skip_section(cmd, name, end_token);
}

// The test looks at the module list as it is when this line is reached, so the place of a
// LoadModule line matters. By module_name_matches, a record named "mod_test.c" is found as
// "mod_test.c" and as "mod_test"; the symbol given to LoadModule works too.
const char *section_ifmodule(cmd_parms *cmd, void *, const char *arg) {
    return conditional_section(cmd, arg, "<IfModule", "</IfModule>", [](const char *w) {
        return ostrel_find_linked_module(w) != nullptr;
    });
}

const char *section_ifdefine(cmd_parms *cmd, void *, const char *arg) {
    return conditional_section(cmd, arg, "<IfDefine", "</IfDefine>",
                               [](const char *w) { return ostrel_exists_config_define(w) != 0; });
}

const char *directive_include(cmd_parms *cmd, void *, const char *arg) {
    return process_included(cmd, ostrel_server_root_relative(cmd->pool, arg));
}

} // namespace ostrel_config

extern "C" {

// Reads the methods into a bit mask, then runs the body in the enclosing vector with that mask in
// cmd->limited. The section has no vector of its own, so it is up to the directives inside to take
// note of the mask.
const char *ostrel_limit_section(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, NOT_IN_LIMIT))
        return err;
    char *inner;
    if (const char *err = section_argument(cmd, arg, &inner))
        return err;
    const char *rest = inner;
    int mask = 0;
    while (*rest) {
        const char *m = ostrel_getword_conf(cmd->pool, &rest);
        int num = ostrel_config::method_number(m);
        if (num == M_INVALID)
            return ostrel_pstrcat(cmd->pool, "unknown method \"", m, "\" in <Limit>", nullptr);
        // One bit for each method number: numbers 0 and 2 give 1 | 4 = 5. Repeating a method
        // changes nothing.
        mask |= 1 << num;
    }
    if (!mask)
        return "<Limit> needs at least one method";
    SavedParms saved(cmd);
    SectionScope scope(Section::Limit, "<Limit");
    cmd->limited = mask;
    cmd->end_token = "</Limit>";
    return ostrel_srm_command_loop(cmd, cmd->context);
}

// Returns null when the directive may stand here, else a message from cmd->pool. The bits in
// forbidden name the places that are refused. It reads the stack of open sections as well as cmd,
// so section functions call it before they open their own SectionScope.
const char *ostrel_check_cmd_context(cmd_parms *cmd, unsigned forbidden) {
    const char *name = cmd->cmd && cmd->cmd->name ? cmd->cmd->name : "directive";
    // Section directives are named without the closing bracket, so "<Files" is shown as "<Files>".
    // An empty name fails the first test, and its last character is never looked at.
    const char *gt = (name[0] == '<' && name[strlen(name) - 1] != '>') ? ">" : "";
    if ((forbidden & NOT_IN_VIRTUALHOST) &&
        ((cmd->server && cmd->server->is_virtual) || inside(Section::VirtualHost)))
        return ostrel_pstrcat(cmd->pool, name, gt, " cannot occur within <VirtualHost> section",
                              nullptr);
    // A limited value of -1 means that no <Limit> is open; any other value is a method mask.
    if ((forbidden & NOT_IN_LIMIT) && (cmd->limited != -1 || inside(Section::Limit)))
        return ostrel_pstrcat(cmd->pool, name, gt, " cannot occur within <Limit> section", nullptr);
    /* The innermost directory-like section decides. */
    const ostrel_config::SectionFrame *frame = nullptr;
    for (const auto &f : ostrel_config::read_state().sections)
        if (f.kind == Section::Directory || f.kind == Section::Location ||
            f.kind == Section::Files || f.kind == Section::Htaccess)
            frame = &f;
    if (frame) {
        // A per-directory file counts as forbidden only when the complete NOT_IN_DIR_LOC_FILE mask
        // is given. A directive that rules out just some of these sections, as <Files> does, is
        // still accepted there.
        bool bad = (frame->kind == Section::Directory && (forbidden & NOT_IN_DIRECTORY)) ||
                   (frame->kind == Section::Location && (forbidden & NOT_IN_LOCATION)) ||
                   (frame->kind == Section::Files && (forbidden & NOT_IN_FILES)) ||
                   (frame->kind == Section::Htaccess &&
                    (forbidden & NOT_IN_DIR_LOC_FILE) == NOT_IN_DIR_LOC_FILE);
        if (bad) {
            if (frame->kind == Section::Htaccess)
                return ostrel_pstrcat(cmd->pool, name, gt,
                                      " cannot occur in a per-directory configuration file",
                                      nullptr);
            return ostrel_pstrcat(cmd->pool, name, gt, " cannot occur within ", frame->name,
                                  "> section", nullptr);
        }
    } else if ((forbidden & NOT_IN_DIR_LOC_FILE) == NOT_IN_DIR_LOC_FILE && cmd->path) {
        // Reached when no directory-like section is on the stack but cmd->path is set, which also
        // marks a per-directory context.
        return ostrel_pstrcat(cmd->pool, name, gt,
                              " cannot occur within <Directory/Location/Files> section", nullptr);
    }
    return nullptr;
}

void ostrel_add_per_dir_conf(server_rec *s, void *dir_config) {
    core_server_config *sconf = ostrel_core_srv_conf(s);
    if (!sconf)
        return;
    *static_cast<void **>(ostrel_push_array(sconf->sec)) = dir_config;
}

void ostrel_add_per_url_conf(server_rec *s, void *url_config) {
    core_server_config *sconf = ostrel_core_srv_conf(s);
    if (!sconf)
        return;
    *static_cast<void **>(ostrel_push_array(sconf->sec_url)) = url_config;
}

void ostrel_add_file_conf(void *dir_config, void *file_config) {
    core_dir_config *conf = static_cast<core_dir_config *>(dir_config);
    if (!conf)
        return;
    // A file section is dropped without a message when the settings have no array to hold it.
    if (!conf->sec)
        return;
    *static_cast<void **>(ostrel_push_array(conf->sec)) = file_config;
}

const char *ostrel_init_virtual_host(pool *p, const char *hostname, server_rec *main_server,
                                     server_rec **ps) {
    // The record starts zeroed, so fields not set here are null or 0. The fields below get -1
    // instead, as 0 would be a real value: descriptor 0, for instance, is a valid file.
    server_rec *s = static_cast<server_rec *>(ostrel_pcalloc(p, sizeof(server_rec)));
    s->is_virtual = 1;
    s->error_log_fd = -1;
    s->loglevel = -1;
    s->keep_alive = -1;
    s->keep_alive_max = -1;
    s->names = ostrel_make_array(p, 4, sizeof(char *));
    s->wild_names = ostrel_make_array(p, 4, sizeof(char *));
    if (main_server) {
        s->srm_confname = main_server->srm_confname;
        s->access_confname = main_server->access_confname;
    }
    server_addr_rec **tail = &s->addrs;
    const char *rest = hostname ? hostname : "";
    // The host name argument may hold several addresses separated by blanks. An error in one ends
    // the function before the server is linked, leaving the main server's list unchanged.
    while (*rest) {
        const char *w = ostrel_getword_conf(p, &rest);
        if (!*w)
            continue;
        if (const char *err = parse_vhost_address(p, w, &tail))
            return err;
    }
    if (!s->addrs)
        return "<VirtualHost> needs at least one address";
    // Both vectors exist before the server joins the list, so code that walks the list does not
    // meet a half-built record.
    s->module_config = ostrel_config::create_server_vector(p, s);
    s->lookup_defaults = ostrel_config::create_dir_vector(p, nullptr);
    if (main_server) {
        // Appending at the end keeps the virtual hosts in configuration order, with the main
        // server first.
        server_rec *last = main_server;
        while (last->next)
            last = last->next;
        last->next = s;
    }
    *ps = s;
    return nullptr;
}

regex_t *ostrel_pregcomp(pool *p, const char *pattern, int cflags) {
    regex_t *re = static_cast<regex_t *>(ostrel_palloc(p, sizeof(regex_t)));
    // A failed regcomp leaves nothing that regfree may be given, so the cleanup is registered only
    // after success. The caller gets null without the reason for the failure.
    if (regcomp(re, pattern, cflags) != 0)
        return nullptr;
    ostrel_register_cleanup(p, re, regex_cleanup, ostrel_null_cleanup);
    return re;
}

// Frees an expression before its pool is cleared. The pool must be the one given to
// ostrel_pregcomp, because the cleanup was registered there. Null is ignored.
void ostrel_pregfree(pool *p, regex_t *reg) {
    if (reg)
        ostrel_run_cleanup(p, reg, regex_cleanup);
}

} // extern "C"
