/*
 * The directive loop: reads lines from a configuration source, skips blank
 * lines and comments, recognises the end of the enclosing section and runs
 * every other line through ostrel_handle_command, which finds the directive
 * in the active modules, checks where it is allowed and splits its
 * arguments as its table entry says. Errors leave the loop as
 * "FILE:LINE: message"; an error that already has that form (from a nested
 * section or an included file) is passed on unchanged.
 */
#include <errno.h>
#include <glob.h>
#include <limits.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>

#include "config_private.h"

namespace {

// Bounds ReadState::includes, which holds the files being read at this moment, the outermost one
// included: 32 may be open at once and the 33rd is refused.
constexpr size_t kMaxIncludeDepth = 32;

// Handler shapes: the parameters, the module's per-directory record, then the words of the line.
// Optional words that are absent arrive as null.
typedef const char *(*raw_fn)(cmd_parms *, void *, const char *);
typedef const char *(*none_fn)(cmd_parms *, void *);
typedef const char *(*take2_fn)(cmd_parms *, void *, const char *, const char *);
typedef const char *(*take3_fn)(cmd_parms *, void *, const char *, const char *, const char *);
typedef const char *(*flag_fn)(cmd_parms *, void *, int);

/* The table's function pointer as the type its argument kind calls for. */
template <typename Fn> Fn as(cmd_func f) {
    // Nothing checks that func really has type Fn; the table entry's args_how must describe it
    // truthfully, or the call is undefined behaviour. The step through void (*)(void) keeps
    // compilers from warning about the mismatched function types.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(f));
}

/* Error texts made by format_error, so nested loops can tell them apart.
 * Remembered per thread; the set is cleared when it grows large, which at
 * worst makes a very old text look unformatted. */
thread_local std::unordered_set<const char *> t_formatted;

const char *usage(const command_rec *cmd) {
    return cmd->errmsg ? cmd->errmsg : "";
}

// Puts the entry's usage text after the complaint when there is one: name "Port", what "takes one
// argument" and errmsg "a port number" give "Port takes one argument, a port number".
const char *count_error(cmd_parms *parms, const command_rec *cmd, const char *what) {
    if (cmd->errmsg && *cmd->errmsg)
        return ostrel_pstrcat(parms->pool, cmd->name, " ", what, ", ", usage(cmd), nullptr);
    return ostrel_pstrcat(parms->pool, cmd->name, " ", what, nullptr);
}

bool is_decline(const char *r) {
    // Compares the text and not the address, so a module's own copy of the string also counts as a
    // decline.
    return r && strcmp(r, DECLINE_CMD) == 0;
}

// Checks that the directive is allowed here, splits args by args_how and calls the handler. Null
// means success, DECLINE_CMD asks handle_command to try the next module, and other text is an
// error.
const char *invoke_cmd(const command_rec *cmd, cmd_parms *parms, void *mconfig, const char *args) {
    pool *p = parms->pool;
    // info and cmd are set before the handler runs and are not put back afterwards. A handler that
    // reads nested lines with the same parms finds them changed when that loop returns.
    parms->info = cmd->cmd_data;
    parms->cmd = cmd;
    // One bit in common is enough: req_override lists the places where the directive may stand,
    // override those open at this point.
    if ((parms->override & cmd->req_override) == 0) {
        /* A section opened where it cannot be says which section is in the way. */
        if (cmd->name[0] == '<') {
            const ostrel_config::SectionFrame *frame = nullptr;
            // There is no break, so the last matching frame wins, which is the innermost when
            // frames are appended as sections open. Names are held without ">", hence the "> " in
            // the message.
            for (const auto &f : ostrel_config::read_state().sections)
                if (f.kind == ostrel_config::Section::Directory ||
                    f.kind == ostrel_config::Section::Location ||
                    f.kind == ostrel_config::Section::Files)
                    frame = &f;
            if (frame)
                return ostrel_pstrcat(p, cmd->name, "> cannot occur within ", frame->name,
                                      "> section", nullptr);
        }
        return ostrel_pstrcat(p, cmd->name, " not allowed here", nullptr);
    }

    switch (cmd->args_how) {
    case RAW_ARGS:
        return as<raw_fn>(cmd->func)(parms, mconfig, args);
    case NO_ARGS:
        if (*args)
            return ostrel_pstrcat(p, cmd->name, " takes no arguments", nullptr);
        return as<none_fn>(cmd->func)(parms, mconfig);
    case TAKE1: {
        const char *w = ostrel_getword_conf(p, &args);
        // An empty word means the argument is missing, and text left in args means there are too
        // many; both get the same message.
        if (!*w || *args)
            return count_error(parms, cmd, "takes one argument");
        return as<raw_fn>(cmd->func)(parms, mconfig, w);
    }
    case TAKE2: {
        const char *w = ostrel_getword_conf(p, &args);
        const char *w2 = ostrel_getword_conf(p, &args);
        if (!*w || !*w2 || *args)
            return count_error(parms, cmd, "takes two arguments");
        return as<take2_fn>(cmd->func)(parms, mconfig, w, w2);
    }
    case TAKE12: {
        const char *w = ostrel_getword_conf(p, &args);
        const char *w2 = ostrel_getword_conf(p, &args);
        if (!*w || *args)
            return count_error(parms, cmd, "takes 1-2 arguments");
        // An empty second word becomes null, so the handler can test the pointer to see whether it
        // was given.
        return as<take2_fn>(cmd->func)(parms, mconfig, w, *w2 ? w2 : nullptr);
    }
    case TAKE3: {
        const char *w = ostrel_getword_conf(p, &args);
        const char *w2 = ostrel_getword_conf(p, &args);
        const char *w3 = ostrel_getword_conf(p, &args);
        if (!*w || !*w2 || !*w3 || *args)
            return count_error(parms, cmd, "takes three arguments");
        return as<take3_fn>(cmd->func)(parms, mconfig, w, w2, w3);
    }
    case TAKE23: {
        const char *w = ostrel_getword_conf(p, &args);
        const char *w2 = ostrel_getword_conf(p, &args);
        const char *w3 = ostrel_getword_conf(p, &args);
        if (!*w || !*w2 || *args)
            return count_error(parms, cmd, "takes two or three arguments");
        return as<take3_fn>(cmd->func)(parms, mconfig, w, w2, *w3 ? w3 : nullptr);
    }
    case TAKE123: {
        const char *w = ostrel_getword_conf(p, &args);
        const char *w2 = ostrel_getword_conf(p, &args);
        const char *w3 = ostrel_getword_conf(p, &args);
        if (!*w || *args)
            return count_error(parms, cmd, "takes one, two or three arguments");
        return as<take3_fn>(cmd->func)(parms, mconfig, w, *w2 ? w2 : nullptr, *w3 ? w3 : nullptr);
    }
    case ITERATE: {
        if (!*args)
            return count_error(parms, cmd, "requires at least one argument");
        const char *result = nullptr;
        // The handler runs once per word, and its effects stay even if a later word fails: for "a
        // b c" with an error at b, a has been applied and c is not tried. A decline does not stop
        // the loop, but the last word's result is what the caller sees.
        while (*args) {
            const char *w = ostrel_getword_conf(p, &args);
            result = as<raw_fn>(cmd->func)(parms, mconfig, w);
            if (result && !is_decline(result))
                return result;
        }
        return result;
    }
    case ITERATE2: {
        const char *w = ostrel_getword_conf(p, &args);
        if (!*w || !*args)
            return count_error(parms, cmd, "requires at least two arguments");
        const char *result = nullptr;
        // The first word is repeated with each later one: "a b c" calls the handler with (a, b)
        // and then (a, c).
        while (*args) {
            const char *w2 = ostrel_getword_conf(p, &args);
            result = as<take2_fn>(cmd->func)(parms, mconfig, w, w2);
            if (result && !is_decline(result))
                return result;
        }
        return result;
    }
    case FLAG: {
        const char *w = ostrel_getword_conf(p, &args);
        if (!*w || *args || (strcasecmp(w, "on") != 0 && strcasecmp(w, "off") != 0))
            return ostrel_pstrcat(p, cmd->name, " must be On or Off", nullptr);
        // Only "on" and "off" get past the check above, so whatever is not "off" is passed as 1.
        return as<flag_fn>(cmd->func)(parms, mconfig, strcasecmp(w, "off") != 0);
    }
    }
    // Reached when args_how holds a value that no case above handles.
    return ostrel_pstrcat(p, "Invalid command form for ", cmd->name, nullptr);
}

/* "</Directory>" for the word "</Directory>", "</Directory" or "</Directory >". */
std::string end_word(const char *line) {
    const char *s = line;
    std::string w;
    while (*s && *s != '>' && !isspace(static_cast<unsigned char>(*s)))
        w += *s++;
    while (*s && isspace(static_cast<unsigned char>(*s)))
        s++;
    // The ">" is kept when the line has one, even after blanks, so "</Files >" gives "</Files>"; a
    // line without it gives the word without it. Text after the ">" is ignored.
    if (*s == '>')
        w += '>';
    return w;
}

/* "<Directory>" for "</Directory>". */
std::string opening_of(const std::string &end) {
    // substr(2) drops "</" and throws when end is shorter than two characters, so callers must
    // pass a word that starts with "</".
    std::string s = "<" + end.substr(2);
    if (s.empty() || s.back() != '>')
        s += '>';
    return s;
}

/* Opens and runs one file with the parameters of cmd. */
const char *process_one_file(cmd_parms *cmd, const char *fname) {
    ostrel_config::ReadState &st = ostrel_config::read_state();
    char resolved[PATH_MAX];
    // The resolved path makes two spellings of one file, or a symbolic link to it, compare equal.
    // If it cannot be resolved, the name is used as written.
    std::string key = realpath(fname, resolved) ? resolved : fname;
    // The list holds files still being read, not those already finished, so including one file
    // twice in a row is allowed; only re-entering an open one is an error.
    for (const std::string &f : st.includes)
        if (f == key)
            return ostrel_pstrcat(cmd->pool, "Include of ", fname, " would read it again (a loop)",
                                  nullptr);
    if (st.includes.size() >= kMaxIncludeDepth)
        return ostrel_psprintf(cmd->pool, "Includes nested deeper than %zu files at %s",
                               kMaxIncludeDepth, fname);

    configfile_t *cfp = ostrel_pcfg_openfile(cmd->pool, fname);
    if (!cfp)
        return ostrel_pstrcat(cmd->pool, "Could not open configuration file ", fname, ": ",
                              strerror(errno), nullptr);
    // Pushed after the open has succeeded, so the error returns above leave the list as it was.
    st.includes.push_back(key);
    configfile_t *old_cfp = cmd->config_file;
    const char *old_end = cmd->end_token;
    cmd->config_file = cfp;
    // With no end token, an included file cannot close a section opened by the file that includes
    // it, and a section it opens must be closed before its own end.
    cmd->end_token = nullptr;
    // The file's directives go into the context in force at the including line. The loop turns
    // standard exceptions into error texts, so the restoring steps below still run.
    const char *err = ostrel_srm_command_loop(cmd, cmd->context);
    cmd->config_file = old_cfp;
    cmd->end_token = old_end;
    ostrel_cfg_closefile(cfp);
    st.includes.pop_back();
    return err;
}

bool has_wildcard(const char *s) {
    return strpbrk(s, "*?[") != nullptr;
}

} // namespace

namespace ostrel_config {

ReadState &read_state() {
    // One state per thread, so configurations read in parallel do not see each other's open
    // sections or files.
    thread_local ReadState state;
    return state;
}

bool inside(Section kind) {
    // Looks at the whole stack of open sections, not just the innermost.
    for (const SectionFrame &f : read_state().sections)
        if (f.kind == kind)
            return true;
    return false;
}

const char *format_error(pool *p, const char *file, unsigned line, const char *msg) {
    // Builds a new text in p, such as "a.conf:12: Port takes one argument"; msg itself is left
    // alone.
    const char *e = ostrel_psprintf(p, "%s:%u: %s", file ? file : "(config)", line, msg);
    if (t_formatted.size() > 4096)
        t_formatted.clear();
    // The address is remembered, not the text, so a copy of a formatted error is no longer
    // recognised by is_formatted.
    t_formatted.insert(e);
    return e;
}

bool is_formatted(const char *msg) {
    return msg && t_formatted.count(msg) != 0;
}

// Reads one file, the files matching a pattern, or the files of a directory, and stops at the
// first error. Null means success, including when a pattern matches nothing.
const char *process_included(cmd_parms *cmd, const char *fname) {
    struct stat st;
    // A name that exists exactly as written is taken literally even if it contains "*", "?" or
    // "[".
    if (has_wildcard(fname) && stat(fname, &st) != 0) {
        glob_t g;
        int rc = glob(fname, 0, nullptr, &g);
        if (rc == GLOB_NOMATCH) {
            globfree(&g);
            return nullptr; /* a pattern that matches nothing includes nothing */
        }
        if (rc != 0) {
            globfree(&g);
            return ostrel_pstrcat(cmd->pool, "Could not expand Include pattern ", fname, nullptr);
        }
        const char *err = nullptr;
        for (size_t i = 0; i < g.gl_pathc && !err; i++) {
            struct stat fst;
            // Directories that match are skipped. A match that cannot be examined is still handed
            // on, so that failing to open it is reported.
            if (stat(g.gl_pathv[i], &fst) == 0 && S_ISDIR(fst.st_mode))
                continue;
            // Copied into the pool because globfree releases the path, while the name may still be
            // needed after that.
            err = process_one_file(cmd, ostrel_pstrdup(cmd->pool, g.gl_pathv[i]));
        }
        globfree(&g);
        return err;
    }
    if (stat(fname, &st) == 0 && S_ISDIR(st.st_mode)) {
        /* Every file of the directory, in name order; hidden files skipped. */
        std::string pattern = std::string(fname) + "/*";
        glob_t g;
        int rc = glob(pattern.c_str(), 0, nullptr, &g);
        const char *err = nullptr;
        // An empty directory gives GLOB_NOMATCH, so nothing is read and err stays null.
        if (rc == 0) {
            for (size_t i = 0; i < g.gl_pathc && !err; i++) {
                struct stat fst;
                // Unlike the pattern case, anything that is not a regular file, or that cannot be
                // examined, is passed over silently.
                if (stat(g.gl_pathv[i], &fst) != 0 || !S_ISREG(fst.st_mode))
                    continue;
                err = process_one_file(cmd, ostrel_pstrdup(cmd->pool, g.gl_pathv[i]));
            }
        }
        globfree(&g);
        return err;
    }
    return process_one_file(cmd, fname);
}

} // namespace ostrel_config

extern "C" {

const command_rec *ostrel_find_command(const char *name, const command_rec *cmds) {
    if (!name || !cmds)
        return nullptr;
    // The table must end with an entry whose name is null. Names match without regard to case, and
    // the first match wins.
    for (; cmds->name; ++cmds)
        if (strcasecmp(name, cmds->name) == 0)
            return cmds;
    return nullptr;
}

const command_rec *ostrel_find_command_in_modules(const char *name, module **mod) {
    // *mod is both input and output: the search starts at that module, and on a hit *mod becomes
    // the owner, so a caller can resume from its next. On a miss *mod is unchanged.
    module *m = *mod;
    for (; m; m = m->next) {
        if (const command_rec *c = ostrel_find_command(name, m->cmds)) {
            *mod = m;
            return c;
        }
    }
    return nullptr;
}

static const char *handle_command(cmd_parms *parms, ostrel_conf_vector *config, const char *line) {
    const char *args = line;
    if (!line)
        return nullptr;
    while (*args && isspace(static_cast<unsigned char>(*args)))
        args++;
    // command_loop has a similar test, but this function is also reached directly through
    // ostrel_handle_command.
    if (!*args || *args == '#')
        return nullptr;
    // Words needed just for this line go to the temporary pool; error texts use parms->pool, since
    // they outlive it.
    pool *tp = parms->temp_pool ? parms->temp_pool : parms->pool;
    const char *name = ostrel_getword_conf(tp, &args);
    if (!*name)
        return nullptr;

    /* "<Directory>" written without an argument: let the section say what it needs. */
    size_t name_len = strlen(name);
    // Section names can stand in the table without ">". For "<Directory>" the whole word is looked
    // up first; if that fails, "<Directory" is tried, and on a hit the ">" moves to the front of
    // args, as if a blank had been written before it.
    if (name[0] == '<' && name_len > 2 && name[name_len - 1] == '>') {
        module *probe = ostrel_top_module();
        if (!ostrel_find_command_in_modules(name, &probe)) {
            char *bare = ostrel_pstrndup(tp, name, name_len - 1);
            probe = ostrel_top_module();
            if (ostrel_find_command_in_modules(bare, &probe)) {
                args = ostrel_pstrcat(tp, ">", args, nullptr);
                name = bare;
            }
        }
    }

    // Saved because a section's handler can run nested lines with another context; the enclosing
    // one is put back before returning.
    ostrel_conf_vector *old_context = parms->context;
    parms->context = config;
    module *mod = ostrel_top_module();
    const char *result = nullptr;
    for (;;) {
        const command_rec *cmd = ostrel_find_command_in_modules(name, &mod);
        if (!cmd) {
            result = ostrel_pstrcat(parms->pool, "Invalid command '", name,
                                    "', perhaps misspelled or defined by a module not "
                                    "included in the server configuration",
                                    nullptr);
            break;
        }
        void *mconfig = ostrel_get_module_config(config, mod);
        // The module's record for this context is made when its first directive turns up and is
        // stored, so later directives fill the same record. A module without create_dir_config
        // gets whatever the lookup returned.
        if (!mconfig && mod->create_dir_config && config) {
            mconfig = mod->create_dir_config(parms->pool, parms->path);
            ostrel_set_module_config(config, mod, mconfig);
        }
        result = invoke_cmd(cmd, parms, mconfig, args);
        // Null also ends the search: once a module accepts the line, later modules with the same
        // directive do not see it.
        if (!is_decline(result))
            break;
        // If the last module declines, mod becomes null, the next lookup fails and the line is
        // reported as an invalid command.
        mod = mod->next;
    }
    parms->context = old_context;
    return result;
}

namespace {

thread_local int t_loop_depth = 0;
thread_local ostrel_cmd_error_sink t_error_sink = {nullptr, nullptr};

/* Counts nesting, so the outermost loop starts with no remembered errors
 * (texts from an earlier read may share addresses with new ones). */
struct LoopDepth {
    LoopDepth() {
        // Clearing happens on entry and not on exit, so ostrel_process_resource_config can still
        // ask is_formatted about the error after the loop has returned.
        if (t_loop_depth++ == 0)
            t_formatted.clear();
    }
    // Runs on each way out of command_loop, exceptions included, so the count stays balanced.
    ~LoopDepth() { t_loop_depth--; }
};

/* "NAME:DIGITS: " at the start of msg, for texts copied by a module. */
bool carries_position(const char *msg, const char *name) {
    size_t n = strlen(name);
    // With name "a.conf", "a.conf:12: bad" passes, while "a.conf: bad" fails for lack of a digit.
    // The ":" test also ensures that the character read next is at worst the terminator.
    if (strncmp(msg, name, n) != 0 || msg[n] != ':')
        return false;
    const char *s = msg + n + 1;
    if (!isdigit(static_cast<unsigned char>(*s)))
        return false;
    while (isdigit(static_cast<unsigned char>(*s)))
        s++;
    return s[0] == ':' && s[1] == ' ';
}

} // namespace

const char *ostrel_handle_command(cmd_parms *parms, ostrel_conf_vector *config, const char *line) {
    if (!parms)
        return "no directive parameters";
    // Standard exceptions become an error text here, so they do not unwind into a C caller.
    try {
        return handle_command(parms, config, line);
    } catch (const std::exception &e) {
        return ostrel_pstrcat(parms->pool, "internal error: ", e.what(), nullptr);
    }
}

} // extern "C"

namespace {

const char *command_loop(cmd_parms *parms, void *config) {
    configfile_t *cfp = parms->config_file;
    LoopDepth depth;
    pool *p = parms->pool;
    // For a section this is the line that opened it, being the last one read; it is reported if
    // the end token never comes.
    unsigned start_line = cfp->line_number;
    // Taken once at the start, since nested sections may change parms->end_token while this loop
    // is still running.
    const char *end_token = parms->end_token;
    /* The line buffer lives on the heap: sections nest through recursion. */
    char *l =
        static_cast<char *>(ostrel_palloc(parms->temp_pool ? parms->temp_pool : p, MAX_STRING_LEN));
    for (;;) {
        int rc = ostrel_cfg_getline(l, MAX_STRING_LEN, cfp);
        if (rc == 1)
            break;
        if (rc < 0)
            return ostrel_config::format_error(p, cfp->name, cfp->line_number, "line too long");
        if (!*l || *l == '#')
            continue;
        if (l[0] == '<' && l[1] == '/') {
            std::string w = end_word(l);
            if (end_token && strcasecmp(w.c_str(), end_token) == 0)
                return nullptr;
            module *mod = ostrel_top_module();
            std::string name = w;
            // A closing word that some module lists as a directive falls through to
            // ostrel_handle_command. Otherwise "</Files>" inside a Directory section gives
            // "Expected </Directory> but saw </Files>", and outside a section "</Files> without
            // matching <Files> section".
            if (!ostrel_find_command_in_modules(name.c_str(), &mod)) {
                const char *msg;
                if (end_token)
                    msg =
                        ostrel_pstrcat(p, "Expected ", end_token, " but saw ", w.c_str(), nullptr);
                else
                    msg = ostrel_pstrcat(p, w.c_str(), " without matching ", opening_of(w).c_str(),
                                         " section", nullptr);
                return ostrel_config::format_error(p, cfp->name, cfp->line_number, msg);
            }
        }
        const char *err =
            ostrel_handle_command(parms, static_cast<ostrel_conf_vector *>(config), l);
        // With a sink set, a plain directive's error is reported and reading goes on. Section
        // lines still stop the loop, because carrying on after a failed opening could run the
        // section's body in the enclosing context. Errors that already have a position stop it
        // too.
        if (err && t_error_sink.report && l[0] != '<' && !ostrel_config::is_formatted(err)) {
            t_error_sink.report(t_error_sink.data, parms, err);
            continue;
        }
        if (err) {
            if (ostrel_config::is_formatted(err) || carries_position(err, cfp->name))
                return err;
            return ostrel_config::format_error(p, cfp->name, cfp->line_number, err);
        }
    }
    // The source ended while a section was still open, so the opening line is named rather than
    // the last one.
    if (end_token) {
        std::string open = opening_of(end_token);
        return ostrel_config::format_error(
            p, cfp->name, start_line, ostrel_pstrcat(p, open.c_str(), " was not closed.", nullptr));
    }
    return nullptr;
}

} // namespace

extern "C" {

/* The loop is C++ inside (sections recurse through it); nothing thrown
 * inside leaves through the C interface. */
const char *ostrel_srm_command_loop(cmd_parms *parms, void *config) {
    if (!parms || !parms->config_file)
        return "no configuration source";
    try {
        return command_loop(parms, config);
    } catch (const std::exception &e) {
        return ostrel_config::format_error(
            parms->pool, parms->config_file->name, parms->config_file->line_number,
            ostrel_pstrcat(parms->pool, "internal error: ", e.what(), nullptr));
    }
}

void ostrel_set_cmd_error_sink(const ostrel_cmd_error_sink *sink, ostrel_cmd_error_sink *old) {
    // The old sink is handed out first, so a caller can install its own for a while and then pass
    // the old one back. A null sink turns reporting off; the setting affects the calling thread
    // alone.
    if (old)
        *old = t_error_sink;
    t_error_sink = sink ? *sink : ostrel_cmd_error_sink{nullptr, nullptr};
}

const char *ostrel_process_resource_config(server_rec *s, const char *fname, pool *p, pool *ptemp) {
    cmd_parms parms;
    memset(&parms, 0, sizeof parms);
    // invoke_cmd tests directives against this mask, so one whose req_override has just the
    // OR_AUTHCFG or OR_LIMIT bits is refused outside a section.
    parms.override = (RSRC_CONF | OR_ALL) & ~(OR_AUTHCFG | OR_LIMIT);
    parms.limited = -1;
    parms.pool = p;
    parms.temp_pool = ptemp ? ptemp : p;
    parms.server = s;
    // Top-level directives fill the server's per-directory defaults; s must not be null.
    parms.context = s->lookup_defaults;
    try {
        const char *err = ostrel_config::process_included(&parms, fname);
        // A formatted text is returned as it is, because a copy would have a new address and lose
        // its mark. Others are copied into p, so they do not depend on the temporary pool.
        if (err && !ostrel_config::is_formatted(err))
            err = ostrel_pstrdup(p, err);
        return err;
    } catch (const std::exception &e) {
        return ostrel_pstrcat(p, "internal error reading ", fname, ": ", e.what(), nullptr);
    }
}

} // extern "C"
