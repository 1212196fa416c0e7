/*
 * The configuration reader: line reading and word splitting, the argument
 * kinds and where-allowed checks of the directive loop, passing a declined
 * directive on, sections with their errors and line numbers, conditionals,
 * Include, LoadModule failures, virtual hosts from address texts, and the
 * merging of per-directory records.
 *
 * Two small modules registered as built-ins supply test directives; they
 * write what they were called with into a log the tests compare.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// Handlers of two small modules append what they receive to g_log. The ConfigTest fixture writes a
// text to a temporary file, runs ostrel_read_config on it, and the tests compare either the joined
// log, the error text or the records the read built; MergeTest goes on to fold directory records
// together. Tests of line sources, words and the module list do without the fixture. The log, the
// module list and the process-wide pointers are shared by the whole binary, so SetUp and TearDown
// reset the log and the pointers, and loops clear the log before a case that compares it.
std::vector<std::string> g_log;

struct test_dir {
    const char *dir;
};

// Server defaults are created with a null dir, shown as "(none)", so t_where can tell them from a
// section's record. The string is copied into the same pool as the record and lives as long.
void *create_test_dir(pool *p, char *dir) {
    test_dir *d = static_cast<test_dir *>(ostrel_pcalloc(p, sizeof(test_dir)));
    d->dir = dir ? ostrel_pstrdup(p, dir) : "(none)";
    return d;
}

// An optional argument left out arrives as a null pointer, which std::string may not be built
// from; "NULL" in the log makes the gap visible.
std::string s(const char *v) {
    return v ? v : "NULL";
}

const char *t_raw(cmd_parms *, void *, const char *a) {
    g_log.push_back("raw:" + s(a));
    return nullptr;
}
// Serves several table rows, so it logs the name from the table, not the one typed: "ttake1 lower"
// gives "TTake1:lower". For TIter it runs once per word.
const char *t_one(cmd_parms *cmd, void *, const char *a) {
    g_log.push_back(std::string(cmd->cmd->name) + ":" + s(a));
    return nullptr;
}
// For TTake12 the second word may be missing, and b is then null. For TIter2 the first word is
// repeated: "k v1 v2" makes the calls (k, v1) and (k, v2).
const char *t_two(cmd_parms *cmd, void *, const char *a, const char *b) {
    g_log.push_back(std::string(cmd->cmd->name) + ":" + s(a) + "," + s(b));
    return nullptr;
}
const char *t_three(cmd_parms *cmd, void *, const char *a, const char *b, const char *c) {
    g_log.push_back(std::string(cmd->cmd->name) + ":" + s(a) + "," + s(b) + "," + s(c));
    return nullptr;
}
// The reader has already turned On or Off, in either case of letters, into 1 or 0; another word is
// refused before this runs.
const char *t_flag(cmd_parms *, void *, int on) {
    g_log.push_back("flag:" + std::to_string(on));
    return nullptr;
}
const char *t_none(cmd_parms *, void *) {
    g_log.push_back("none");
    return nullptr;
}
/* Reports the section it runs in: cmd->path and the record's dir. */
const char *t_where(cmd_parms *cmd, void *mconfig) {
    // The last number is -1 outside <Limit>; inside it is a mask with one bit for each method
    // named.
    g_log.push_back("where:" + s(cmd->path) + ":" + s(static_cast<test_dir *>(mconfig)->dir) + ":" +
                    std::to_string(cmd->limited));
    return nullptr;
}
// The first half of a pair sharing one directive name. Returning DECLINE_CMD makes the reader
// offer the line to the next module that has the directive, so "TShared other" logs
// "A:declined|B:other", while "mine" stops here.
const char *a_shared(cmd_parms *, void *, const char *a) {
    if (strcmp(a, "mine") == 0) {
        g_log.push_back("A:mine");
        return nullptr;
    }
    g_log.push_back("A:declined");
    return DECLINE_CMD;
}
const char *b_shared(cmd_parms *, void *, const char *a) {
    g_log.push_back("B:" + s(a));
    return nullptr;
}

// Drops the handler's type to fit the table, so the compiler cannot notice a row whose argument
// kind does not match its function.
#define F(fn) reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(fn))

// The last column ends up in messages: a wrong TTake1 reports "TTake1 takes one argument, one
// word". TServerOnly lacks OR_ALL, which is why it is refused inside <Directory> while the others
// are accepted there. The row of nulls ends the table.
const command_rec a_cmds[] = {
    {"TRaw", F(t_raw), nullptr, OR_ALL | RSRC_CONF, RAW_ARGS, "anything"},
    {"TTake1", F(t_one), nullptr, OR_ALL | RSRC_CONF, TAKE1, "one word"},
    {"TTake2", F(t_two), nullptr, OR_ALL | RSRC_CONF, TAKE2, "two words"},
    {"TTake12", F(t_two), nullptr, OR_ALL | RSRC_CONF, TAKE12, "one or two words"},
    {"TTake3", F(t_three), nullptr, OR_ALL | RSRC_CONF, TAKE3, "three words"},
    {"TTake23", F(t_three), nullptr, OR_ALL | RSRC_CONF, TAKE23, "two or three words"},
    {"TTake123", F(t_three), nullptr, OR_ALL | RSRC_CONF, TAKE123, "1-3 words"},
    {"TIter", F(t_one), nullptr, OR_ALL | RSRC_CONF, ITERATE, "words"},
    {"TIter2", F(t_two), nullptr, OR_ALL | RSRC_CONF, ITERATE2, "a key and words"},
    {"TFlag", F(t_flag), nullptr, OR_ALL | RSRC_CONF, FLAG, "On or Off"},
    {"TNone", F(t_none), nullptr, OR_ALL | RSRC_CONF, NO_ARGS, nullptr},
    {"TWhere", F(t_where), nullptr, OR_ALL | RSRC_CONF, NO_ARGS, nullptr},
    {"TServerOnly", F(t_one), nullptr, RSRC_CONF, TAKE1, "a word"},
    {"TShared", F(a_shared), nullptr, OR_ALL | RSRC_CONF, TAKE1, "a word"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

// The lower-case spelling is deliberate for the tests: it must count as the same directive as
// TShared in the other table, because names are matched without regard to case.
const command_rec b_cmds[] = {
    {"tshared", F(b_shared), nullptr, OR_ALL | RSRC_CONF, TAKE1, "a word"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

std::vector<int> g_init_passes;
// Records for each configuration pass whether it was the first, so a startup leaves {1, 0} and a
// restart leaves {0}.
void a_init(server_rec *, pool *) {
    g_init_passes.push_back(ostrel_is_first_config_pass());
}

// Has the init hook and the larger table. The name with its ".c" is what the <IfModule> cases ask
// for, and the index stays -1 until the module is registered.
module cfgtest_a = {MODULE_MAGIC_NUMBER_MAJOR,
                    MODULE_MAGIC_NUMBER_MINOR,
                    -1,
                    "mod_cfgtest_a.c",
                    nullptr,
                    nullptr,
                    MODULE_MAGIC_COOKIE,
                    a_init,
                    create_test_dir,
                    nullptr,
                    nullptr,
                    nullptr,
                    a_cmds,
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
// Shares create_test_dir with the other module and has no init hook, so g_init_passes gets one
// entry per pass, not two.
module cfgtest_b = {MODULE_MAGIC_NUMBER_MAJOR,
                    MODULE_MAGIC_NUMBER_MINOR,
                    -1,
                    "mod_cfgtest_b.c",
                    nullptr,
                    nullptr,
                    MODULE_MAGIC_COOKIE,
                    nullptr,
                    create_test_dir,
                    nullptr,
                    nullptr,
                    nullptr,
                    b_cmds,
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

// Runs before every fixture test and in ConfigModules as well, so the same two records are
// registered repeatedly; the tests rely on that leaving each linked once and in the same order.
void register_test_modules() {
    /* b first, so a (added later) is asked first. */
    ostrel_register_builtin_module(&cfgtest_b);
    ostrel_register_builtin_module(&cfgtest_a);
}

// Gives a test its own server root, two pools and helpers to write and read a configuration. A
// test may call read several times; the pools are kept until TearDown, so records from an earlier
// read are not freed by a later one.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        register_test_modules();
        char tmpl[] = "/tmp/ostrel-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The file goes into a directory named "conf" because the reader then takes the directory
        // above as server root. Relative names such as "conf/one.conf" or "sub.conf" in the tests
        // resolve under root for that reason.
        mkdir((root + "/conf").c_str(), 0755);
        conf = root + "/conf/test.conf";
        pconf = ostrel_pool_create_sub(ostrel_pool_root());
        ptemp = ostrel_pool_create_sub(ostrel_pool_root());
        g_log.clear();
    }
    void TearDown() override {
        ostrel_pool_destroy(ptemp);
        ostrel_pool_destroy(pconf);
        // Both globals can refer to memory of the pools just destroyed, so they are cleared before
        // another test looks at them.
        ostrel_pconf = nullptr;
        ostrel_main_server = nullptr;
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A relative name lands under root, an absolute one is used as it is. The stream is a
    // temporary that closes at the end of the statement, so the text is complete on disk before a
    // reader opens it; earlier contents are replaced.
    void write(const std::string &rel, const std::string &text) {
        std::string path = rel[0] == '/' ? rel : root + "/" + rel;
        std::ofstream(path) << text;
    }

    /* Reads text as the configuration; returns the main server or NULL. */
    server_rec *read(const std::string &text) {
        write("conf/test.conf", text);
        // Without this a message from an earlier case in a loop could pass for the result of the
        // present one.
        err = nullptr;
        return ostrel_read_config(pconf, ptemp, conf.c_str(), &err);
    }

    /* The error for text, with the configuration file's name shortened to "F". */
    std::string error_of(const std::string &text) {
        if (read(text))
            return "(no error)";
        std::string e = err ? err : "(null)";
        // Shortens the first occurrence of the main file's path: "/tmp/.../conf/test.conf:3: text"
        // becomes "F:3: text". Errors in included files keep their full path, which tests of
        // Include compare against root.
        size_t at = e.find(conf);
        if (at != std::string::npos)
            e.replace(at, conf.size(), "F");
        return e;
    }

    std::string root, conf;
    pool *pconf = nullptr, *ptemp = nullptr;
    const char *err = nullptr;
};

// Puts the log on one line with "|" between entries: {"A:declined", "B:other"} becomes
// "A:declined|B:other". An empty log gives "", which the skipped conditional sections expect.
std::string joined(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &x : v)
        out += (out.empty() ? "" : "|") + x;
    return out;
}

/* ---- sources and words ---- */

struct StringSource {
    std::string text;
    // Index of the next character to hand out; it stops at the size of text, so asking again after
    // the end gives EOF again.
    size_t pos = 0;
};
// The cast to unsigned char keeps a byte of 0xFF from coming out as -1, which would look like EOF
// and end the input early.
int string_getch(void *param) {
    StringSource *ss = static_cast<StringSource *>(param);
    return ss->pos < ss->text.size() ? static_cast<unsigned char>(ss->text[ss->pos++]) : EOF;
}

TEST(ConfigSource, CustomSourceLines) {
    pool *p = ostrel_pool_create_sub(ostrel_pool_root());
    StringSource ss;
    ss.text = "  first line  \n\n# comment\njoined \\\n  across \\\nlines\n\tlast";
    configfile_t *cfp = ostrel_pcfg_open_custom(p, "gen", &ss, string_getch, nullptr, nullptr);
    char buf[64];
    const struct {
        const char *line;
        unsigned number;
    } expected[] = {
        {"first line", 1}, {"", 2}, {"# comment", 3}, {"joined   across lines", 6}, {"last", 7}};
    for (const auto &e : expected) {
        ASSERT_EQ(ostrel_cfg_getline(buf, sizeof buf, cfp), 0);
        EXPECT_STREQ(buf, e.line);
        EXPECT_EQ(cfp->line_number, e.number) << e.line;
    }
    // The three results are 0 for a line, 1 for the end of the input and -1 for an error.
    EXPECT_EQ(ostrel_cfg_getline(buf, sizeof buf, cfp), 1);
    EXPECT_STREQ(cfp->name, "gen");

    /* A line longer than the buffer is an error, not a truncation. */
    StringSource big;
    big.text = std::string(100, 'x') + "\nshort\n";
    cfp = ostrel_pcfg_open_custom(p, "big", &big, string_getch, nullptr, nullptr);
    // One hundred characters do not fit the 64-byte buffer.
    EXPECT_EQ(ostrel_cfg_getline(buf, sizeof buf, cfp), -1);
    ostrel_pool_destroy(p);
}

TEST(ConfigSource, FileSourceMatchesCustom) {
    pool *p = ostrel_pool_create_sub(ostrel_pool_root());
    char path[] = "/tmp/ostrel-cfgsrc-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    /* More than one read chunk, with a continued line across the boundary. */
    std::string text;
    // The lines come to 16890 bytes: 10 of 6, 90 of 7, 900 of 8 and 1000 of 9 characters, newline
    // included.
    for (int i = 0; i < 2000; i++)
        text += "Line" + std::to_string(i) + "\n";
    text += "a \\\nb\r\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    configfile_t *cfp = ostrel_pcfg_openfile(p, path);
    ASSERT_NE(cfp, nullptr);
    char buf[MAX_STRING_LEN];
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(ostrel_cfg_getline(buf, sizeof buf, cfp), 0);
        ASSERT_EQ(std::string(buf), "Line" + std::to_string(i));
    }
    ASSERT_EQ(ostrel_cfg_getline(buf, sizeof buf, cfp), 0);
    EXPECT_STREQ(buf, "a b");
    EXPECT_EQ(cfp->line_number, 2002u);
    EXPECT_EQ(ostrel_cfg_getline(buf, sizeof buf, cfp), 1);
    EXPECT_EQ(ostrel_cfg_closefile(cfp), 0);
    unlink(path);
    // After unlink the file cannot be opened, and a null return reports that.
    EXPECT_EQ(ostrel_pcfg_openfile(p, path), nullptr);
    ostrel_pool_destroy(p);
}

// A closing quote ends a word even with no blank after it, so 'it''s' is two words. Inside quotes
// a backslash is removed before a quote or another backslash; in the unquoted \.php$ it stays, so
// patterns need no doubling. A quote left open takes the rest of the line.
TEST(ConfigWords, GetwordConf) {
    pool *p = ostrel_pool_create_sub(ostrel_pool_root());
    const struct {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"  \"two words\" next", {"two words", "next"}},
        {"'single q' \"\"", {"single q", ""}},
        {"\"esc \\\" quote\" \\.php$", {"esc \" quote", "\\.php$"}},
        {"\"back\\\\slash\"", {"back\\slash"}},
        {"\"unterminated rest", {"unterminated rest"}},
        {"'it''s'", {"it", "s"}},
    };
    for (const auto &c : cases) {
        const char *l = c.line;
        std::vector<std::string> got;
        // Ends because the call moves l past the word and the blanks after it, up to the
        // terminating null.
        while (*l)
            got.push_back(ostrel_getword_conf(p, &l));
        EXPECT_EQ(got, c.words) << c.line;
    }
    const char *l = "key=value=more";
    // Splits at the first separator and drops it; the second "=" stays in the rest.
    EXPECT_STREQ(ostrel_getword(p, &l, '='), "key");
    EXPECT_STREQ(l, "value=more");
    l = "x  y";
    // The run of blanks counts as one separator, so no empty word appears between x and y.
    EXPECT_STREQ(ostrel_getword_white(p, &l), "x");
    EXPECT_STREQ(l, "y");
    ostrel_pool_destroy(p);
}

/* ---- the directive loop ---- */

TEST_F(ConfigTest, ArgumentKinds) {
    // The rows go over the limits of each argument kind: too few, enough and too many words. An
    // optional word that is missing shows as NULL, and the iterating kinds show one entry per
    // call. A row has either log or error set, and the loop picks its check by error.
    const struct {
        const char *line;
        const char *log;   /* what the directive function saw */
        const char *error; /* or the error, file shortened to F */
    } cases[] = {
        {"TRaw  the rest \"as is\"", "raw:the rest \"as is\"", nullptr},
        {"TTake1 \"one word\"", "TTake1:one word", nullptr},
        {"ttake1 lower", "TTake1:lower", nullptr},
        {"TTake1", nullptr, "F:1: TTake1 takes one argument, one word"},
        {"TTake1 a b", nullptr, "F:1: TTake1 takes one argument, one word"},
        {"TTake2 a b", "TTake2:a,b", nullptr},
        {"TTake2 a", nullptr, "F:1: TTake2 takes two arguments, two words"},
        {"TTake12 a", "TTake12:a,NULL", nullptr},
        {"TTake12 a b", "TTake12:a,b", nullptr},
        {"TTake12 a b c", nullptr, "F:1: TTake12 takes 1-2 arguments, one or two words"},
        {"TTake3 a b c", "TTake3:a,b,c", nullptr},
        {"TTake3 a b", nullptr, "F:1: TTake3 takes three arguments, three words"},
        {"TTake23 a b", "TTake23:a,b,NULL", nullptr},
        {"TTake23 a", nullptr, "F:1: TTake23 takes two or three arguments, two or three words"},
        {"TTake123 a", "TTake123:a,NULL,NULL", nullptr},
        {"TTake123 a b c d", nullptr, "F:1: TTake123 takes one, two or three arguments, 1-3 words"},
        {"TIter a \"b c\" d", "TIter:a|TIter:b c|TIter:d", nullptr},
        {"TIter", nullptr, "F:1: TIter requires at least one argument, words"},
        {"TIter2 k v1 v2", "TIter2:k,v1|TIter2:k,v2", nullptr},
        {"TIter2 k", nullptr, "F:1: TIter2 requires at least two arguments, a key and words"},
        {"TFlag on", "flag:1", nullptr},
        {"TFlag OFF", "flag:0", nullptr},
        {"TFlag maybe", nullptr, "F:1: TFlag must be On or Off"},
        {"TNone", "none", nullptr},
        {"TNone x", nullptr, "F:1: TNone takes no arguments"},
        {"TShared mine", "A:mine", nullptr},
        {"TShared other", "A:declined|B:other", nullptr},
        {"Bogus x", nullptr,
         "F:1: Invalid command 'Bogus', perhaps misspelled or defined by a module not included "
         "in the server configuration"},
    };
    for (const auto &c : cases) {
        g_log.clear();
        std::string e = error_of(std::string("# comment\n\n") + c.line + "\n");
        if (c.error) {
            /* Two lines precede the directive. */
            std::string want = c.error;
            want.replace(want.find(":1:"), 3, ":3:");
            EXPECT_EQ(e, want) << c.line;
        } else {
            EXPECT_EQ(e, "(no error)") << c.line;
            EXPECT_EQ(joined(g_log), c.log) << c.line;
        }
    }
}

TEST_F(ConfigTest, SectionErrorsNameTheLine) {
    write("sub.conf", "TTake1 ok\nTTake1 a b\n");
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"TNone\n<Directory /tmp>\nTNone\n", "F:2: <Directory> was not closed."},
        {"<Location /x>\nTNone\n", "F:1: <Location> was not closed."},
        {"</Location>\n", "F:1: </Location> without matching <Location> section"},
        {"<Directory /tmp>\n</Location>\n", "F:2: Expected </Directory> but saw </Location>"},
        {"<Directory /tmp>\n<Directory /var>\n</Directory>\n</Directory>\n",
         "F:2: <Directory> cannot occur within <Directory> section"},
        {"<Location /a>\n<Directory /var>\n</Directory>\n</Location>\n",
         "F:2: <Directory> cannot occur within <Location> section"},
        {"<VirtualHost 127.0.0.1:8080>\n<VirtualHost 127.0.0.1:8081>\n",
         "F:2: <VirtualHost> cannot occur within <VirtualHost> section"},
        {"<Directory /tmp>\n<Limit GET>\n<Limit POST>\n",
         "F:3: <Limit> cannot occur within <Limit> section"},
        {"<Limit BREW>\n</Limit>\n", "F:1: unknown method \"BREW\" in <Limit>"},
        {"\n<DirectoryMatch \"(\">\n</DirectoryMatch>\n",
         "F:2: Regular expression could not be compiled"},
        {"<Location ~ \"[\">\n</Location>\n", "F:1: Regular expression could not be compiled"},
        {"<Directory /tmp\n</Directory>\n", "F:1: <Directory> directive missing closing '>'"},
        {"<Directory>\n</Directory>\n", "F:1: <Directory> takes one argument"},
        {"\xEF\xBB\xBFTNone\nTNone x\n", "F:2: TNone takes no arguments"},
        {"<Directory /tmp>\nDocumentRoot /tmp\n</Directory>\n",
         "F:2: DocumentRoot not allowed here"},
        {"<Location /x>\nAllowOverride None\n</Location>\n",
         "F:2: AllowOverride cannot occur within <Location> section"},
        {"<Directory /tmp>\nTServerOnly x\n</Directory>\n", "F:2: TServerOnly not allowed here"},
        {"Require valid-user\n", "F:1: Require not allowed here"},
        {"<VirtualHost 127.0.0.1:8080>\nListen 9000\n</VirtualHost>\n",
         "F:2: Listen cannot occur within <VirtualHost> section"},
        {"<IfModule nosuch.c>\nanything\n<IfModule other>\n</IfModule>\n",
         "F:1: <IfModule> was not closed."},
        {"<IfDefine NOPE>\n<Directory /x>\n</IfDefine>\nTTake1\n",
         "F:4: TTake1 takes one argument, one word"},
        {"TNone\nTTake1 \\\n a \\\n b\n", "F:4: TTake1 takes one argument, one word"},
        {"Include sub.conf\n", nullptr}, /* checked below: names sub.conf:2 */
    };
    for (const auto &c : cases) {
        std::string e = error_of(c.text);
        if (c.error)
            EXPECT_EQ(e, c.error) << c.text;
        else
            EXPECT_EQ(e, root + "/sub.conf:2: TTake1 takes one argument, one word") << c.text;
    }
}

TEST_F(ConfigTest, TooLongLine) {
    std::string e = error_of("TNone\nTRaw " + std::string(MAX_STRING_LEN + 10, 'x') + "\nTNone\n");
    EXPECT_EQ(e, "F:2: line too long");
    /* Just under the limit is fine. */
    EXPECT_EQ(error_of("TRaw " + std::string(MAX_STRING_LEN - 10, 'y') + "\n"), "(no error)");
}

TEST_F(ConfigTest, SectionsSetPathVectorAndLimit) {
    // Covers each place a section's record can be kept: <Directory> and <Location> in the server's
    // two lists, <Files> in the directory around it or, at top level, in the server's defaults.
    ASSERT_NE(read("TWhere\n"
                   "<Directory /srv/www>\n TWhere\n <Limit GET POST>\n  TWhere\n </Limit>\n"
                   " <Files *.txt>\n  TWhere\n </Files>\n</Directory>\n"
                   "<Location /loc>\n TWhere\n</Location>\n"
                   "<Files ~ \"\\.cgi$\">\n TWhere\n</Files>\n"),
              nullptr)
        << err;
    int get_post = (1 << M_GET) | (1 << M_POST);
    // A <Directory> path gets a closing slash, a <Location> path does not. Within <Limit> the path
    // and record stay those of the directory and the mask alone changes. The fourth entry shows -1
    // again, so the mask ends with </Limit>.
    EXPECT_EQ(joined(g_log), "where:NULL:(none):-1|where:/srv/www/:/srv/www/:-1|"
                             "where:/srv/www/:/srv/www/:" +
                                 std::to_string(get_post) +
                                 "|where:*.txt:*.txt:-1|where:/loc:/loc:-1|"
                                 "where:\\.cgi$:\\.cgi$:-1");
    server_rec *s = ostrel_main_server;
    core_server_config *sconf = ostrel_core_srv_conf(s);
    ASSERT_EQ(sconf->sec->nelts, 1);
    ASSERT_EQ(sconf->sec_url->nelts, 1);
    // The array holds pointers to configuration vectors, so elts is cast to a pointer to pointers
    // before indexing.
    ostrel_conf_vector *dir = reinterpret_cast<ostrel_conf_vector **>(sconf->sec->elts)[0];
    core_dir_config *dconf = ostrel_core_dir_conf(dir);
    EXPECT_STREQ(dconf->d, "/srv/www/");
    EXPECT_EQ(dconf->d_components, 3u);
    EXPECT_EQ(dconf->r, nullptr);
    /* <Files> inside the directory belongs to it; the top-level one to the server. */
    ASSERT_EQ(dconf->sec->nelts, 1);
    core_dir_config *files =
        ostrel_core_dir_conf(reinterpret_cast<ostrel_conf_vector **>(dconf->sec->elts)[0]);
    EXPECT_STREQ(files->d, "*.txt");
    EXPECT_TRUE(files->d_is_fnmatch);
    core_dir_config *top = ostrel_core_dir_conf(s->lookup_defaults);
    ASSERT_EQ(top->sec->nelts, 1);
    core_dir_config *cgi =
        ostrel_core_dir_conf(reinterpret_cast<ostrel_conf_vector **>(top->sec->elts)[0]);
    ASSERT_NE(cgi->r, nullptr);
    // regexec returns 0 for a match. The "$" of the pattern has to survive the word splitting, or
    // "x.cgi.txt" would match as well.
    EXPECT_EQ(regexec(cgi->r, "x.cgi", 0, nullptr, 0), 0);
    EXPECT_NE(regexec(cgi->r, "x.cgi.txt", 0, nullptr, 0), 0);
}

TEST_F(ConfigTest, Conditionals) {
    // Defines belong to the process and not to one read, so this single call serves all the cases.
    // Their names are compared with regard to case, as the last check shows.
    ostrel_add_config_define("CFGTEST_ON");
    // Both "mod_cfgtest_a.c" and the name without ".c" find the module, and "!" turns a condition
    // round. "Not a directive" would fail the read if a skipped body were looked at, and the
    // skipped inner <IfModule core.c> must not end the outer section with its closing tag.
    const struct {
        const char *text;
        const char *log;
    } cases[] = {
        {"<IfDefine CFGTEST_ON>\nTTake1 yes\n</IfDefine>\n", "TTake1:yes"},
        {"<IfDefine !CFGTEST_ON>\nTTake1 no\n</IfDefine>\n", ""},
        {"<IfDefine CFGTEST_OFF>\nTTake1 no\n</IfDefine>\n", ""},
        {"<IfDefine !CFGTEST_OFF>\nTTake1 yes\n</IfDefine>\n", "TTake1:yes"},
        {"<IfModule mod_cfgtest_a.c>\nTTake1 yes\n</IfModule>\n", "TTake1:yes"},
        {"<IfModule mod_cfgtest_a>\nTTake1 yes\n</IfModule>\n", "TTake1:yes"},
        {"<IfModule !mod_cfgtest_a.c>\nTTake1 no\n</IfModule>\n", ""},
        {"<IfModule core.c>\nTTake1 yes\n</IfModule>\n", "TTake1:yes"},
        {"<IfModule mod_absent.c>\nTTake1 no\n</IfModule>\nTTake1 after\n", "TTake1:after"},
        /* A skipped section skips nested ones of its kind, and whatever is inside. */
        {"<IfModule mod_absent.c>\n<IfModule core.c>\nTTake1 no\n</IfModule>\nNot a directive\n"
         "</IfModule>\nTTake1 after\n",
         "TTake1:after"},
        {"<IfDefine CFGTEST_ON>\n<IfModule core.c>\n<Directory /d>\nTTake1 deep\n</Directory>\n"
         "</IfModule>\n</IfDefine>\n",
         "TTake1:deep"},
    };
    for (const auto &c : cases) {
        g_log.clear();
        EXPECT_NE(read(c.text), nullptr) << c.text << ": " << (err ? err : "");
        EXPECT_EQ(joined(g_log), c.log) << c.text;
    }
    EXPECT_TRUE(ostrel_exists_config_define("CFGTEST_ON"));
    EXPECT_FALSE(ostrel_exists_config_define("cfgtest_on"));
}

TEST_F(ConfigTest, IncludeFilesDirectoriesAndLoops) {
    mkdir((root + "/conf/d").c_str(), 0755);
    write("conf/d/b.conf", "TTake1 b\n");
    write("conf/d/a.conf", "TTake1 a\n");
    write("conf/d/.hidden", "TTake1 hidden\n");
    write("conf/one.conf", "TTake1 one\n");
    // A directory is read in order of name, so a comes before b although b was written first, and
    // names beginning with a dot are left out. A pattern that matches nothing is accepted, unlike
    // the plain missing name further down.
    ASSERT_NE(read("Include conf/one.conf\nInclude conf/d\nInclude conf/d/*.conf\n"
                   "Include conf/nothing-*.conf\nTTake1 end\n"),
              nullptr)
        << err;
    EXPECT_EQ(joined(g_log), "TTake1:one|TTake1:a|TTake1:b|TTake1:a|TTake1:b|TTake1:end");

    /* An included file inside a section runs in that section. */
    write("conf/inner.conf", "TWhere\n");
    g_log.clear();
    ASSERT_NE(read("<Directory /x>\nInclude conf/inner.conf\n</Directory>\n"), nullptr) << err;
    EXPECT_EQ(joined(g_log), "where:/x/:/x/:-1");

    write("conf/loop1.conf", "Include conf/loop2.conf\n");
    write("conf/loop2.conf", "\nInclude conf/loop1.conf\n");
    std::string e = error_of("Include conf/loop1.conf\n");
    EXPECT_EQ(e, root + "/conf/loop2.conf:2: Include of " + root +
                     "/conf/loop1.conf would read it again (a loop)");
    e = error_of("\nInclude conf/missing.conf\n");
    EXPECT_EQ(e, "F:2: Could not open configuration file " + root +
                     "/conf/missing.conf: No such file or directory");
    /* A section must close in the file that opened it. */
    write("conf/open.conf", "<Directory /x>\n");
    e = error_of("Include conf/open.conf\n</Directory>\n");
    EXPECT_EQ(e, root + "/conf/open.conf:1: <Directory> was not closed.");
}

TEST_F(ConfigTest, LoadModuleErrors) {
    write("conf/not-a-module.so", "plain text\n");
    Dl_info info;
    // Looks up which shared object holds dlopen; it may be a different library from one system to
    // another, so the path is taken from the running process.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&dlopen), &info), 0);
    std::string libdl = info.dli_fname; /* a real shared object that holds no module */
    // The four failures come at successive stages: no file, a file the loader refuses, an object
    // without the symbol, and a symbol that exists but is no module record. For the last, dlopen
    // itself is named as the module. Only the beginning of each message is compared, since the
    // loader's own wording varies.
    const struct {
        std::string line;
        std::string prefix;
    } cases[] = {
        {"LoadModule x_module modules/none.so",
         "F:1: Cannot load " + root + "/modules/none.so into server: "},
        {"LoadModule x_module conf/not-a-module.so",
         "F:1: Cannot load " + root + "/conf/not-a-module.so into server: "},
        {"LoadModule x_module " + libdl,
         "F:1: Can't locate API module structure `x_module' in file " + libdl + ": "},
        {"LoadModule dlopen " + libdl,
         "F:1: API module structure `dlopen' in file " + libdl +
             " is garbled - perhaps this is not an ostrel module DSO?"},
        {"<VirtualHost *:80>\nLoadModule x_module m.so\n</VirtualHost>",
         "F:2: LoadModule cannot occur within <VirtualHost> section"},
    };
    for (const auto &c : cases) {
        std::string e = error_of(c.line + "\n");
        EXPECT_EQ(e.substr(0, c.prefix.size()), c.prefix) << e;
    }
}

TEST_F(ConfigTest, LoadModuleAndClearUnloads) {
    /* The test module is built next to this binary: build/tests -> build/modules. */
    char exe[4096];
    // readlink does not end its result with a null, so one byte is kept back and the terminator is
    // set by hand.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string path = std::string(exe);
    path = path.substr(0, path.rfind('/')) + "/../modules/mod_test.so";
    // Skips the test, and does not fail it, when the module has not been built.
    if (access(path.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no " << path;
    int before = ostrel_total_modules();
    ASSERT_NE(read("LoadModule test_module " + path + "\n"), nullptr) << err;
    module *m = ostrel_top_module();
    ASSERT_NE(m->dynamic_load_handle, nullptr);
    // Indexes are handed out without gaps from 0, so the new module's index equals the number of
    // modules before it.
    EXPECT_EQ(m->module_index, before);
    EXPECT_EQ(ostrel_find_linked_module("mod_test.c"), m);
    EXPECT_EQ(ostrel_find_linked_module("test_module"), m);
    // ostrel_clear_config takes no pool, so the global is pointed at the pool this read used.
    // After the clear, m refers to an unloaded object and must not be used; the checks ask by name
    // and by count instead.
    ostrel_pconf = pconf;
    ostrel_clear_config();
    EXPECT_EQ(ostrel_find_linked_module("mod_test.c"), nullptr);
    EXPECT_EQ(ostrel_total_modules(), before);
}

TEST_F(ConfigTest, StartupReadsTwiceAndRunsInitEachTime) {
    write("conf/test.conf", "Listen 127.0.0.1:18080\nThreadsPerChild 4\nTimeout 30\n");
    g_init_passes.clear();
    const char *e = nullptr;
    server_rec *s = ostrel_startup_read(conf.c_str(), &e);
    ASSERT_NE(s, nullptr) << e;
    // Startup runs the init hooks once for each of its two reads, and the first-pass flag is set
    // in the first alone.
    EXPECT_EQ(g_init_passes, (std::vector<int>{1, 0}));
    EXPECT_EQ(s->port, 18080);
    EXPECT_EQ(s->timeout, 30);
    EXPECT_EQ(ostrel_process_conf.threads_per_child, 4);
    EXPECT_STREQ(ostrel_server_root, root.c_str());
    ASSERT_NE(ostrel_process_conf.listeners, nullptr);
    // Although the file was read twice there is one listener, so the second read starts with an
    // empty list.
    EXPECT_EQ(ostrel_process_conf.listeners->next, nullptr);

    g_init_passes.clear();
    write("conf/test.conf", "Listen 18081\n");
    s = ostrel_restart_read(conf.c_str(), &e);
    ASSERT_NE(s, nullptr) << e;
    EXPECT_EQ(g_init_passes, (std::vector<int>{0}));
    // The new file does not mention ThreadsPerChild. The 4 of the first file must not linger, so
    // the default is back.
    EXPECT_EQ(ostrel_process_conf.threads_per_child, 16);
    EXPECT_EQ(s->port, 18081);

    write("conf/test.conf", "Listen 0\n");
    EXPECT_EQ(ostrel_restart_read(conf.c_str(), &e), nullptr);
    EXPECT_EQ(std::string(e),
              conf + ":1: Listen: port must be a number from 1 to 65535, not \"0\"");
    ostrel_clear_config();
    // Startup and restart work in the global pool and not in the fixture's. It is destroyed and
    // cleared here, while TearDown frees the fixture's two.
    ostrel_pool_destroy(ostrel_pconf);
    ostrel_pconf = nullptr;
}

/* ---- servers ---- */

TEST_F(ConfigTest, VirtualHostAddresses) {
    // A zeroed record on the stack is enough of a main server, since the loop needs something to
    // inherit from and a list to be linked into.
    server_rec main_server;
    memset(&main_server, 0, sizeof main_server);
    // Port 0 stands for no port given or "*". Zero in the family column and -1 in the count column
    // mean that the value depends on the machine: localhost may give IPv4, IPv6 or both. A bare
    // "::1" is read as an address and not as a host with port 1. With two addresses the first is
    // the one checked.
    const struct {
        const char *text;
        int family;
        unsigned short port;
        int any;
        int count;
        const char *error;
    } cases[] = {
        {"127.0.0.1:8080", AF_INET, 8080, 0, 1, nullptr},
        {"127.0.0.1", AF_INET, 0, 0, 1, nullptr},
        {"[::1]:8080", AF_INET6, 8080, 0, 1, nullptr},
        {"::1", AF_INET6, 0, 0, 1, nullptr},
        {"*:8080", AF_INET, 8080, 1, 1, nullptr},
        {"_default_", AF_INET, 0, 1, 1, nullptr},
        {"_default_:*", AF_INET, 0, 1, 1, nullptr},
        {"localhost:81", 0, 81, 0, -1, nullptr},
        {"127.0.0.1:80 127.0.0.2:81", AF_INET, 80, 0, 2, nullptr},
        {"127.0.0.1:99999", 0, 0, 0, 0, "Invalid port in \"127.0.0.1:99999\""},
        {"[::1", 0, 0, 0, 0, "Missing ']' in address \"[::1\""},
        {"no-such-host.invalid", 0, 0, 0, 0, "Cannot resolve host name no-such-host.invalid"},
    };
    for (const auto &c : cases) {
        server_rec *v = nullptr;
        const char *e = ostrel_init_virtual_host(pconf, c.text, &main_server, &v);
        if (c.error) {
            ASSERT_NE(e, nullptr) << c.text;
            EXPECT_EQ(std::string(e).substr(0, strlen(c.error)), c.error);
            continue;
        }
        ASSERT_EQ(e, nullptr) << c.text << ": " << e;
        ASSERT_NE(v->addrs, nullptr);
        EXPECT_TRUE(v->is_virtual);
        if (c.family) {
            EXPECT_EQ(v->addrs->host_addr.ss_family, c.family) << c.text;
        }
        EXPECT_EQ(v->addrs->host_port, c.port) << c.text;
        EXPECT_EQ(v->addrs->host_any, c.any) << c.text;
        int count = 0;
        for (server_addr_rec *a = v->addrs; a; a = a->next)
            count++;
        if (c.count > 0)
            EXPECT_EQ(count, c.count) << c.text;
        else
            EXPECT_GE(count, 1) << c.text;
        EXPECT_NE(ostrel_core_srv_conf(v), nullptr);
    }
    /* Linked after the main server in the order created. */
    int n = 0;
    for (server_rec *v = main_server.next; v; v = v->next)
        n++;
    // Nine of the twelve rows are valid, so an address text that fails must not leave a server in
    // the list.
    EXPECT_EQ(n, 9);
    EXPECT_STREQ(main_server.next->addrs->virthost, "127.0.0.1:8080");
}

TEST_F(ConfigTest, VirtualHostsInheritTheMainServer) {
    // DocumentRoot is refused for a name that is not a directory, as the last check shows, so both
    // must exist before the read.
    mkdir((root + "/htdocs").c_str(), 0755);
    mkdir((root + "/vdocs").c_str(), 0755);
    server_rec *s = read("ServerName main.example:8000\nTimeout 42\nServerAdmin a@b\n"
                         "LogLevel info\nDocumentRoot htdocs\nAlias /icons/ /usr/share/icons/\n"
                         "<VirtualHost 127.0.0.1:8081>\nServerName v1.example\n"
                         "DocumentRoot vdocs\nKeepAlive Off\nServerAlias www.v1 *.v1\n"
                         "</VirtualHost>\n<VirtualHost 127.0.0.2:8082>\n</VirtualHost>\n");
    ASSERT_NE(s, nullptr) << err;
    // The port is split off the name: "main.example:8000" gives the host name and 8000.
    EXPECT_STREQ(s->server_hostname, "main.example");
    EXPECT_EQ(s->port, 8000);
    server_rec *v1 = s->next;
    ASSERT_NE(v1, nullptr);
    server_rec *v2 = v1->next;
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(v2->next, nullptr);
    EXPECT_STREQ(v1->server_hostname, "v1.example");
    // Without a ServerName the host takes the address text as its name; it does not inherit
    // main.example.
    EXPECT_STREQ(v2->server_hostname, "127.0.0.2");
    // The port comes from the address in <VirtualHost>, not from the main server's 8000.
    EXPECT_EQ(v1->port, 8081);
    EXPECT_EQ(v1->timeout, 42);
    EXPECT_EQ(v1->keep_alive, 0);
    // KeepAlive Off in the first host must not show up in the second, so the two cannot share that
    // setting.
    EXPECT_EQ(v2->keep_alive, 1);
    EXPECT_EQ(v2->keep_alive_max, 100);
    EXPECT_STREQ(v2->server_admin, "a@b");
    EXPECT_EQ(v2->loglevel, OSTREL_LOG_INFO);
    EXPECT_EQ(v1->limit_req_line, 8190);
    ASSERT_EQ(v1->names->nelts, 1);
    ASSERT_EQ(v1->wild_names->nelts, 1);
    EXPECT_STREQ(reinterpret_cast<char **>(v1->wild_names->elts)[0], "*.v1");
    EXPECT_EQ(ostrel_core_srv_conf(v1)->ap_document_root, root + "/vdocs");
    EXPECT_EQ(ostrel_core_srv_conf(v2)->ap_document_root, root + "/htdocs");
    EXPECT_EQ(ostrel_core_srv_conf(v2)->aliases->nelts, 1);
    // Six lines come before the first <VirtualHost>, which makes 7 its defining line.
    EXPECT_EQ(v1->defn_line_number, 7u);
    // The expected text is 37 characters long; whatever follows it is not compared.
    EXPECT_EQ(std::string(error_of("DocumentRoot nowhere\n")).substr(0, 37),
              "F:1: DocumentRoot must be a directory");
}

TEST_F(ConfigTest, ServerDirectives) {
    // Number rows stand at the edges of their ranges, such as 0 and 1024 for threads, 65 for
    // processes and one above 2147483647 for the body limit. "1x" shows that a number with
    // trailing letters is refused and not read as 1. "::1:80" is refused because it could be read
    // as an address in itself.
    const struct {
        const char *line;
        const char *error; /* NULL when accepted */
    } cases[] = {
        {"Listen 8080", nullptr},
        {"Listen [::1]:8080", nullptr},
        {"Listen 127.0.0.1:8080", nullptr},
        {"Listen 0", "Listen: port must be a number from 1 to 65535, not \"0\""},
        {"Listen 127.0.0.1:", "Listen: port must be a number from 1 to 65535, not \"\""},
        {"Listen ::1:80", "Listen: an IPv6 address goes in brackets: ::1:80"},
        {"ThreadsPerChild 0", "ThreadsPerChild must be a whole number from 1 to 1024"},
        {"ThreadsPerChild 1024", nullptr},
        {"ServerProcesses 65", "ServerProcesses must be a whole number from 1 to 64"},
        {"Timeout -1", "Timeout must be a whole number from 0 to 31536000"},
        {"Timeout 1x", "Timeout must be a whole number from 0 to 31536000"},
        {"KeepAlive 5", nullptr},
        {"KeepAlive maybe", "KeepAlive must be On or Off"},
        {"LogLevel loud", "LogLevel requires level keyword"},
        {"User #12345", nullptr},
        {"User no-such-user-here", "User: unknown user no-such-user-here"},
        {"Group no-such-group-here", "Group: unknown group no-such-group-here"},
        {"LimitRequestBody 2147483648", "LimitRequestBody must be a whole number from 0 to "
                                        "2147483647"},
        {"ServerName host:0", "ServerName: invalid port in host:0"},
        {"ErrorDocument 404 \"Not here", nullptr},
        {"ErrorDocument 999 /x", "ErrorDocument: \"999\" is not an HTTP status code"},
        {"Options +Bogus", "Illegal option Bogus"},
        {"<Location />\nSatisfy some\n</Location>", "Satisfy must be any or all, not some"},
        {"<Directory />\nOrder up,down\n</Directory>", "unknown order \"up,down\""},
        {"<Directory />\nAllow 10.0.0.1 10.0.0.2\n</Directory>",
         "Allow must be followed by 'from'"},
        {"<Directory />\nDeny from 10.0.0.300\n</Directory>", "Deny from: invalid IP address"},
        {"AddType text 'x'", "AddType: \"text\" is not a MIME type (type/subtype)"},
        {"HostnameLookups Maybe", "HostnameLookups must be On, Off or Double, not Maybe"},
    };
    for (const auto &c : cases) {
        std::string e = error_of(std::string(c.line) + "\n");
        if (!c.error) {
            EXPECT_EQ(e, "(no error)") << c.line;
            continue;
        }
        size_t colon = e.find(": ", 2);
        std::string msg = colon == std::string::npos ? e : e.substr(colon + 2);
        EXPECT_EQ(msg.substr(0, strlen(c.error)), c.error) << c.line << " gave " << e;
    }
}

TEST_F(ConfigTest, ListenAndServerFacts) {
    server_rec *s =
        read("Listen 127.0.0.1:9001\nListen [::1]:9002\nListen 9003\nListen 9001\n"
             "Listen 127.0.0.1:9001\nPidFile run/ostrel.pid\nLogFormat \"%h %s\" short\n"
             "CustomLog logs/access short\nTransferLog logs/transfer\n"
             "CustomLog logs/literal \"%h\"\nNameVirtualHost *:9001\n"
             "CustomLog logs/combined combined\n");
    ASSERT_NE(s, nullptr) << err;
    // Of several Listen lines the first gives the server its port.
    EXPECT_EQ(s->port, 9001);
    int n = 0;
    // A descriptor of -1 shows that reading the configuration opens no socket.
    for (listen_rec *l = ostrel_process_conf.listeners; l; l = l->next, n++)
        EXPECT_EQ(l->fd, -1);
    EXPECT_EQ(n, 4); /* "9001" and "127.0.0.1:9001" are different; the repeats are one */
    listen_rec *v6 = ostrel_process_conf.listeners->next;
    EXPECT_EQ(v6->addr.ss_family, AF_INET6);
    EXPECT_EQ(v6->addr_len, sizeof(struct sockaddr_in6));
    EXPECT_EQ(ostrel_process_conf.pid_fname, root + "/run/ostrel.pid");
    core_server_config *sc = ostrel_core_srv_conf(s);
    ASSERT_EQ(sc->custom_logs->nelts, 4);
    // This array holds the structs themselves, unlike the section lists, which hold pointers, so
    // it is cast to a plain custom_log pointer.
    custom_log *logs = reinterpret_cast<custom_log *>(sc->custom_logs->elts);
    EXPECT_EQ(logs[0].fname, root + "/logs/access");
    // A format is stored resolved. "short" is looked up among the LogFormat names, TransferLog
    // without a name gets the common format, "%h" is no known name and so is taken literally, and
    // "combined" is known without being defined in the file.
    EXPECT_STREQ(logs[0].format, "%h %s");
    EXPECT_STREQ(logs[1].format, "%h %l %u %t \"%r\" %>s %b");
    EXPECT_STREQ(logs[2].format, "%h");
    EXPECT_STREQ(logs[3].format, "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"");
    ASSERT_NE(ostrel_process_conf.name_virtual_hosts, nullptr);
    EXPECT_EQ(ostrel_process_conf.name_virtual_hosts->nelts, 1);
}

/* ---- per-directory records and their merging ---- */

class MergeTest : public ConfigTest {
  protected:
    /* Reads the configuration and merges the server defaults with the
     * <Directory> sections in order, as a directory walk would. */
    core_dir_config *merged(const std::string &text, int upto = 100) {
        // The local record pointer is named like the free function s, which it hides within this
        // method.
        server_rec *s = read(text);
        if (!s) {
            // ASSERT macros return without a value and cannot be used in a function that returns
            // one, so the failure is recorded and null returned; callers check for it.
            ADD_FAILURE() << err;
            return nullptr;
        }
        core_server_config *sc = ostrel_core_srv_conf(s);
        ostrel_conf_vector *v = s->lookup_defaults;
        // Sections are applied in the order of the file. upto stops early: with 2, the first two
        // of three sections count, which lets a test look at the state before the last one.
        for (int i = 0; i < sc->sec->nelts && i < upto; i++)
            v = ostrel_merge_per_dir_configs(
                pconf, v, reinterpret_cast<ostrel_conf_vector **>(sc->sec->elts)[i]);
        return ostrel_core_dir_conf(v);
    }
};

TEST_F(MergeTest, Options) {
    // Limits the comparison to the bits the cases deal with; others in opts are ignored.
    const int mask = OPT_ALL | OPT_INCNOEXEC | OPT_SYM_OWNER | OPT_MULTI;
    // Names without a sign replace what was inherited, while "+" and "-" change it. In the first
    // row Indexes and FollowSymLinks, plus ExecCGI and minus Indexes, leave FollowSymLinks and
    // ExecCGI. The "+MultiViews" row has no plain name at all, so it builds on the server
    // defaults, and Includes and ExecCGI remain from there.
    const struct {
        const char *a, *b;
        int opts;
    } cases[] = {
        {"Indexes FollowSymLinks", "+ExecCGI -Indexes", OPT_SYM_LINKS | OPT_EXECCGI},
        {"Indexes", "ExecCGI", OPT_EXECCGI},
        {"None", "+Indexes", OPT_INDEXES},
        {"All", "-ExecCGI -Includes", OPT_INDEXES | OPT_SYM_LINKS},
        {"+MultiViews", "-FollowSymLinks", OPT_INCLUDES | OPT_EXECCGI | OPT_MULTI},
        {"Indexes +ExecCGI", "+Includes", OPT_INDEXES | OPT_EXECCGI | OPT_INCLUDES},
        {"None", "-Indexes", OPT_NONE},
    };
    for (const auto &c : cases) {
        core_dir_config *d =
            merged(std::string("<Directory /a>\nOptions ") + c.a +
                   "\n</Directory>\n<Directory /a/b>\nOptions " + c.b + "\n</Directory>\n");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->opts & mask, c.opts) << c.a << " then " << c.b;
    }
    /* Server defaults: everything but MultiViews and Indexes (listings
     * only where they are asked for). */
    core_dir_config *d = merged("");
    EXPECT_EQ(d->opts & mask, OPT_ALL & ~OPT_INDEXES);
}

TEST_F(MergeTest, AuthAccessAndOverlays) {
    std::string text = "<Directory /a>\nAuthType Basic\nAuthName \"Realm A\"\nRequire valid-user\n"
                       "Order deny,allow\nDeny from all\nAllow from 10.1\nAddType text/x-a .a\n"
                       "ErrorDocument 404 /missing.html\nAllowOverride AuthConfig Limit\n"
                       "SetHandler a-handler\n</Directory>\n"
                       "<Directory /a/b>\nAddType text/x-b b\nErrorDocument 500 \"Broken\n"
                       "DirectoryIndex index.html index.pl\n</Directory>\n"
                       "<Directory /a/b/c>\n<Limit POST>\nRequire user bob\n</Limit>\n"
                       "Allow from 192.168.0.0/16\nSetHandler None\n</Directory>\n";
    // Merges /a and /a/b. The second section sets no authentication, access or handler, so those
    // checks show what is inherited, and the type and error document checks show tables being
    // added to.
    core_dir_config *ab = merged(text, 2);
    ASSERT_NE(ab, nullptr);
    EXPECT_STREQ(ab->ap_auth_type, "Basic");
    EXPECT_STREQ(ab->ap_auth_name, "Realm A");
    ASSERT_NE(ab->ap_requires, nullptr);
    ASSERT_EQ(ab->ap_requires->nelts, 1);
    require_line *rl = reinterpret_cast<require_line *>(ab->ap_requires->elts);
    EXPECT_STREQ(rl[0].requirement, "valid-user");
    // A Require outside <Limit> gets -1, a mask with every bit set, so it applies to any method.
    EXPECT_EQ(rl[0].method_mask, -1);
    EXPECT_EQ(ab->order[M_GET], ORDER_DENY_ALLOW);
    EXPECT_EQ(ab->denys->nelts, 1);
    ASSERT_EQ(ab->allows->nelts, 1);
    access_entry *al = reinterpret_cast<access_entry *>(ab->allows->elts);
    EXPECT_EQ(al[0].kind, ACCESS_IP4);
    // "10.1" is a partial address: the two bytes given become 10 and 1 with mask bytes of 0xff,
    // and the rest of the mask is 0.
    EXPECT_EQ(al[0].addr[0], 10);
    EXPECT_EQ(al[0].addr[1], 1);
    EXPECT_EQ(al[0].mask[1], 0xff);
    EXPECT_EQ(al[0].mask[2], 0);
    EXPECT_STREQ(ostrel_table_get(ab->add_types, ".a"), "text/x-a");
    // The directive gave the extension as "b"; it is stored with the dot, just like ".a".
    EXPECT_STREQ(ostrel_table_get(ab->add_types, ".b"), "text/x-b");
    EXPECT_EQ(ab->override, OR_AUTHCFG | OR_LIMIT);
    EXPECT_STREQ(ab->handler, "a-handler");
    ASSERT_NE(ab->index_names, nullptr);
    EXPECT_EQ(ab->index_names->nelts, 2);
    ASSERT_NE(ab->response_code_strings, nullptr);
    EXPECT_STREQ(ab->response_code_strings[ostrel_index_of_response(404)], "/missing.html");
    // The opening quote stays in the string and marks it as literal text, whereas the 404 entry is
    // a path.
    EXPECT_STREQ(ab->response_code_strings[ostrel_index_of_response(500)], "\"Broken");
    EXPECT_STREQ(ab->d, "/a/b/");

    core_dir_config *abc = merged(text);
    ASSERT_NE(abc, nullptr);
    // One entry means that the inner Require replaced the inherited valid-user line and was not
    // added to it, even though it is limited to POST.
    ASSERT_EQ(abc->ap_requires->nelts, 1);
    rl = reinterpret_cast<require_line *>(abc->ap_requires->elts);
    EXPECT_STREQ(rl[0].requirement, "user bob");
    EXPECT_EQ(rl[0].method_mask, 1 << M_POST);
    EXPECT_STREQ(abc->ap_auth_name, "Realm A");
    /* The most specific Allow/Deny replaces the lists; Order is kept. */
    EXPECT_EQ(abc->denys->nelts, 0);
    ASSERT_EQ(abc->allows->nelts, 1);
    al = reinterpret_cast<access_entry *>(abc->allows->elts);
    EXPECT_EQ(al[0].addr[0], 192);
    EXPECT_EQ(al[0].mask[1], 0xff);
    EXPECT_EQ(al[0].mask[2], 0);
    EXPECT_EQ(abc->order[M_POST], ORDER_DENY_ALLOW);
    // SetHandler None is stored as the word "none" in lower case. A null here would look like
    // nothing set, and a-handler would be inherited.
    EXPECT_STREQ(abc->handler, "none");
}

TEST_F(ConfigTest, AccessEntries) {
    const struct {
        const char *from;
        access_kind kind;
        std::vector<int> addr, mask; /* leading bytes */
        const char *text;
    } cases[] = {
        {"all", ACCESS_ALL, {}, {}, nullptr},
        {"env=LOCAL", ACCESS_ENV, {}, {}, "LOCAL"},
        {"10.2.3.4", ACCESS_IP4, {10, 2, 3, 4}, {255, 255, 255, 255}, nullptr},
        {"10.1.", ACCESS_IP4, {10, 1, 0, 0}, {255, 255, 0, 0}, nullptr},
        {"10.0.0.0/8", ACCESS_IP4, {10, 0, 0, 0}, {255, 0, 0, 0}, nullptr},
        {"10.9.9.9/255.255.0.0", ACCESS_IP4, {10, 9, 0, 0}, {255, 255, 0, 0}, nullptr},
        {"172.16.0.0/12", ACCESS_IP4, {172, 16, 0, 0}, {255, 240, 0, 0}, nullptr},
        {"::1", ACCESS_IP6, {0, 0}, {255, 255}, nullptr},
        {"2001:db8::/32",
         ACCESS_IP6,
         {0x20, 0x01, 0x0d, 0xb8, 0},
         {255, 255, 255, 255, 0},
         nullptr},
        {".Example.COM", ACCESS_HOST, {}, {}, ".example.com"},
        {"host1.example.com", ACCESS_HOST, {}, {}, "host1.example.com"},
    };
    for (const auto &c : cases) {
        server_rec *s =
            read(std::string("<Directory /x>\nAllow from ") + c.from + "\n</Directory>\n");
        ASSERT_NE(s, nullptr) << c.from << ": " << err;
        core_server_config *sc = ostrel_core_srv_conf(s);
        core_dir_config *d =
            ostrel_core_dir_conf(reinterpret_cast<ostrel_conf_vector **>(sc->sec->elts)[0]);
        ASSERT_EQ(d->allows->nelts, 1);
        access_entry *e = reinterpret_cast<access_entry *>(d->allows->elts);
        EXPECT_EQ(e->kind, c.kind) << c.from;
        EXPECT_EQ(e->limited, -1);
        // The vectors may be shorter than the stored arrays, and are empty for entries that are no
        // address, in which case nothing is compared.
        for (size_t i = 0; i < c.addr.size(); i++)
            EXPECT_EQ(e->addr[i], c.addr[i]) << c.from << i;
        for (size_t i = 0; i < c.mask.size(); i++)
            EXPECT_EQ(e->mask[i], c.mask[i]) << c.from << i;
        if (c.text) {
            EXPECT_STREQ(e->from, c.text);
        }
    }
}

TEST_F(ConfigTest, PerDirectoryFile) {
    ASSERT_NE(read("TNone\n"), nullptr) << err;
    mkdir((root + "/site").c_str(), 0755);
    request_rec r;
    // The request is zeroed, and the pool and server are the two fields these calls need set.
    memset(&r, 0, sizeof r);
    r.pool = ptemp;
    r.server = ostrel_main_server;
    std::string dir = root + "/site";
    // A value that is not null and is not dereferenced, so the null check after the call proves
    // that the function wrote the result.
    ostrel_conf_vector *v = reinterpret_cast<ostrel_conf_vector *>(1);

    /* No file: no vector, no error. */
    EXPECT_EQ(ostrel_parse_htaccess(&v, &r, OR_ALL, dir.c_str(), ".htaccess"), nullptr);
    EXPECT_EQ(v, nullptr);

    write("site/.htaccess",
          "AuthName \"Site\"\n<Files secret.txt>\nRequire valid-user\n</Files>\n");
    // OR_AUTHCFG is enough for AuthName and for Require, including the Require inside <Files>.
    ASSERT_EQ(ostrel_parse_htaccess(&v, &r, OR_AUTHCFG, dir.c_str(), ".htaccess"), nullptr);
    ASSERT_NE(v, nullptr);
    core_dir_config *d = ostrel_core_dir_conf(v);
    EXPECT_STREQ(d->ap_auth_name, "Site");
    // The directory is kept as passed, without the closing slash that a <Directory> section adds.
    EXPECT_STREQ(d->d, dir.c_str());
    EXPECT_EQ(d->sec->nelts, 1);

    write("site/.htaccess", "AuthName x\n\nOptions None\n");
    const char *e = ostrel_parse_htaccess(&v, &r, OR_AUTHCFG, dir.c_str(), ".htaccess");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e), dir + "/.htaccess:3: Options not allowed here");
    EXPECT_EQ(v, nullptr);

    // <Directory> is refused even when OR_ALL allows each kind of override, since a per-directory
    // file already belongs to one directory.
    write("site/.htaccess", "<Directory /x>\n</Directory>\n");
    e = ostrel_parse_htaccess(&v, &r, OR_ALL, dir.c_str(), ".htaccess");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e), dir + "/.htaccess:1: <Directory not allowed here");

    // Root can read a file whatever its mode, so the check makes sense for other users alone. A
    // file that exists but cannot be read is an error, while a missing one is not.
    if (geteuid() != 0) {
        chmod((root + "/site/.htaccess").c_str(), 0);
        e = ostrel_parse_htaccess(&v, &r, OR_ALL, dir.c_str(), ".htaccess");
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::string(e).find("Permission denied"), std::string::npos) << e;
    }
}

TEST_F(ConfigTest, ServerRootDefaults) {
    /* The file's directory is "conf": the root is the directory above it. */
    ASSERT_NE(read("TNone\n"), nullptr) << err;
    EXPECT_STREQ(ostrel_server_root, root.c_str());
    EXPECT_EQ(std::string(ostrel_server_root_relative(pconf, "logs/x")), root + "/logs/x");
    EXPECT_STREQ(ostrel_server_root_relative(pconf, "/abs/x"), "/abs/x");
    /* Elsewhere: the file's own directory; ServerRoot overrides both. */
    write("other.conf", "TNone\n");
    // This file lies directly in root and not in a "conf" directory, so its own directory becomes
    // the server root, which is the same path as before.
    ASSERT_NE(ostrel_read_config(pconf, ptemp, (root + "/other.conf").c_str(), &err), nullptr);
    EXPECT_STREQ(ostrel_server_root, root.c_str());
    mkdir((root + "/srv").c_str(), 0755);
    ASSERT_NE(read("ServerRoot " + root + "/srv/\n"), nullptr) << err;
    // The slash at the end of the directive's value is dropped, so joining a relative name gives
    // one slash and not two.
    EXPECT_EQ(std::string(ostrel_server_root), root + "/srv");
    EXPECT_EQ(error_of("ServerRoot /no/such/dir\n"),
              "F:1: ServerRoot must be a valid directory (/no/such/dir)");
}

TEST(ConfigModules, OrderAndIndexes) {
    register_test_modules();
    /* Later modules are asked first; the core module answers last. */
    module *top = ostrel_top_module();
    ASSERT_NE(top, nullptr);
    // Walks to the end of the list, where the core module must be although it has the lowest
    // index: modules are added at the front and numbered upwards.
    module *last = top;
    while (last->next)
        last = last->next;
    EXPECT_EQ(last, &core_module);
    EXPECT_EQ(core_module.module_index, 0);
    EXPECT_GT(cfgtest_a.module_index, cfgtest_b.module_index);
    bool a_before_b = false;
    for (module *m = top; m; m = m->next) {
        // Stops at the later of the two, so the flag can be set only if the other module was met
        // first.
        if (m == &cfgtest_b)
            break;
        if (m == &cfgtest_a)
            a_before_b = true;
    }
    EXPECT_TRUE(a_before_b);
    EXPECT_EQ(ostrel_find_linked_module("mod_cfgtest_b.c"), &cfgtest_b);
    EXPECT_EQ(ostrel_find_linked_module("mod_nothing.c"), nullptr);

    // Works on a copy, with index and link reset so that it looks like a module not yet added.
    // Both calls have to refuse it: the copy is on the stack, and a linked one would leave a
    // dangling entry in the list.
    module bad = cfgtest_b;
    bad.module_index = -1;
    bad.next = nullptr;
    bad.magic = 0;
    EXPECT_NE(ostrel_add_module(&bad), nullptr);
    // The right magic gets the record past the first check, so the second refusal comes from the
    // version, which the message must name.
    bad.magic = MODULE_MAGIC_COOKIE;
    bad.version = 1;
    EXPECT_NE(std::string(ostrel_add_module(&bad)).find("interface version 1"), std::string::npos);
}

} // namespace
