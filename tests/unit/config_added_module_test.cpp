/*
 * Modules added while the configuration is read (ostrel_add_config_module):
 * a directive of one module adds another, whose directives work from the
 * next line on, whose records exist in every server read so far, which
 * <IfModule> sees, and which clearing the configuration takes out again;
 * and the error sink through which such a module reads lines it made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// The tests here drive the configuration reader with modules defined in this file and files
// written to a temporary directory. In the first, a built-in module's directive adds a second
// module in the middle of a read, and that module's handler appends the record it was handed to
// g_seen, so one vector comparison shows both the order of the calls and the record behind each.
// The second test collects what an error sink receives in g_sunk. The module list and the
// process-wide pointers outlive a test, so both tests undo them at their end.
std::vector<std::string> g_seen;

// Handlers differ in their argument lists while the table has one function type. The cast hides a
// mismatch from the compiler, so the argument kind in the table row must fit the handler's real
// signature.
#define F(fn) reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(fn))

// The record is a bare string instead of a struct, so the handler can print it. A null dir marks
// the record of a server's defaults; a section passes its path, such as "/x".
void *create_added_dir(pool *p, char *dir) {
    return ostrel_pstrdup(p, dir ? dir : "(defaults)");
}
// Stores which sort of server the record was made for, which the test later reads back from the
// main server and from the virtual host.
void *create_added_server(pool *p, server_rec *s) {
    return ostrel_pstrdup(p, s->is_virtual ? "virtual" : "main");
}

// rec is the string create_added_dir returned for the enclosing section: "AddedDirective inside"
// within <Location /x> logs "/x:inside", and the same directive at top level logs "(defaults):"
// and its word.
const char *added_directive(cmd_parms *, void *rec, const char *arg) {
    g_seen.push_back(std::string(static_cast<const char *>(rec)) + ":" + arg);
    return nullptr;
}

const command_rec added_cmds[] = {
    {"AddedDirective", F(added_directive), nullptr, OR_ALL | RSRC_CONF, TAKE1, "a word"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

// The index of -1 means the module is not in the list; the test expects it back after the
// configuration is cleared. The name is what <IfModule> and ostrel_find_linked_module compare.
module added_module = {MODULE_MAGIC_NUMBER_MAJOR,
                       MODULE_MAGIC_NUMBER_MINOR,
                       -1,
                       "Added::Package",
                       nullptr,
                       nullptr,
                       MODULE_MAGIC_COOKIE,
                       nullptr,
                       create_added_dir,
                       nullptr,
                       create_added_server,
                       nullptr,
                       added_cmds,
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

// The result is passed on unchanged: null accepts the line, and an error text becomes the error of
// the AddTheModule line.
const char *add_it(cmd_parms *, void *) {
    return ostrel_add_config_module(&added_module);
}

const command_rec adder_cmds[] = {
    {"AddTheModule", F(add_it), nullptr, OR_ALL | RSRC_CONF, NO_ARGS, nullptr},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

module adder_module = {MODULE_MAGIC_NUMBER_MAJOR,
                       MODULE_MAGIC_NUMBER_MINOR,
                       -1,
                       "mod_adder.c",
                       nullptr,
                       nullptr,
                       MODULE_MAGIC_COOKIE,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       adder_cmds,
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

TEST(ConfigAddedModule, LivesForOneReadOfTheConfiguration) {
    ostrel_register_builtin_module(&adder_module);
    char tmpl[] = "/tmp/ostrel-added-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    mkdir((root + "/conf").c_str(), 0755);
    std::string conf = root + "/conf/test.conf";
    // The order of the lines matters. The virtual host comes before AddTheModule, so its server
    // exists when the module arrives and needs a record made afterwards. The first <IfModule>
    // comes before it too, so its body must be skipped and "too-early" must not reach g_seen.
    std::ofstream(conf) << "<VirtualHost 127.0.0.1:18090>\n"
                           "</VirtualHost>\n"
                           "<IfModule Added::Package>\n"
                           "AddedDirective too-early\n"
                           "</IfModule>\n"
                           "AddTheModule\n"
                           "AddedDirective top\n"
                           "<Location /x>\n"
                           "AddedDirective inside\n"
                           "</Location>\n"
                           "<IfModule Added::Package>\n"
                           "AddedDirective seen\n"
                           "</IfModule>\n";

    // No configuration is being read at this point, so the call has to return an error text
    // instead of linking the module.
    EXPECT_NE(ostrel_add_config_module(&added_module), nullptr) << "refused outside a read";

    const char *err = nullptr;
    server_rec *s = ostrel_startup_read(conf.c_str(), &err);
    ASSERT_NE(s, nullptr) << err;
    // The three accepted lines appear twice, six entries in all, because startup reads the file in
    // two passes. This works if the module is taken out between the passes and added again by the
    // second.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"(defaults):top", "/x:inside", "(defaults):seen",
                                                "(defaults):top", "/x:inside", "(defaults):seen"}))
        << "read twice, the module added again at each read";
    EXPECT_GE(added_module.module_index, 0);
    EXPECT_EQ(ostrel_find_linked_module("Added::Package"), &added_module);
    EXPECT_EQ(ostrel_top_module(), &added_module) << "asked first";
    ASSERT_NE(s->next, nullptr);
    EXPECT_STREQ(
        static_cast<const char *>(ostrel_get_module_config(s->module_config, &added_module)),
        "main");
    EXPECT_STREQ(
        static_cast<const char *>(ostrel_get_module_config(s->next->module_config, &added_module)),
        "virtual")
        << "a virtual host read before the module got its record";

    ostrel_clear_config();
    EXPECT_EQ(added_module.module_index, -1);
    EXPECT_EQ(ostrel_find_linked_module("Added::Package"), nullptr);
    for (module *m = ostrel_top_module(); m; m = m->next)
        EXPECT_NE(m, &added_module);

    // With the module gone its directive has to be unknown again, so the restart read fails on
    // this one line.
    std::ofstream(conf) << "AddedDirective unknown\n";
    EXPECT_EQ(ostrel_restart_read(conf.c_str(), &err), nullptr);
    EXPECT_NE(std::string(err).find("Invalid command 'AddedDirective'"), std::string::npos) << err;
    ostrel_clear_config();
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

std::vector<std::string> g_sunk;
// data is the tag given with the sink. Putting it before the message proves that the pointer comes
// back unchanged.
void sink_report(void *data, cmd_parms *, const char *err) {
    g_sunk.push_back(std::string(static_cast<const char *>(data)) + err);
}

TEST(ConfigErrorSink, BadLinesGoOnButBadSectionsStop) {
    char tmpl[] = "/tmp/ostrel-sink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    mkdir((root + "/conf").c_str(), 0755);
    std::string conf = root + "/conf/test.conf";
    std::ofstream(conf) << "NoSuchA\n<Location /x>\nNoSuchB\n</Location>\n<Bogus here>\nNoSuchC\n";
    pool *pconf = ostrel_pool_create_sub(ostrel_pool_root());
    pool *ptemp = ostrel_pool_create_sub(ostrel_pool_root());
    static char tag[] = "sunk:";
    ostrel_cmd_error_sink sink = {sink_report, tag}, old;
    ostrel_set_cmd_error_sink(&sink, &old);
    const char *err = nullptr;
    server_rec *s = ostrel_read_config(pconf, ptemp, conf.c_str(), &err);
    // Puts back whatever sink was there before; the read further down relies on this to get an
    // ordinary error for the same bad line.
    ostrel_set_cmd_error_sink(&old, nullptr);
    EXPECT_EQ(s, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find(":5: Invalid command '<Bogus'"), std::string::npos) << err;
    ASSERT_EQ(g_sunk.size(), 2u);
    // rfind with position 0 tests for a prefix. The sink gets the message without the file name
    // and line number that err carries.
    EXPECT_EQ(g_sunk[0].rfind("sunk:Invalid command 'NoSuchA'", 0), 0u) << g_sunk[0];
    EXPECT_EQ(g_sunk[1].rfind("sunk:Invalid command 'NoSuchB'", 0), 0u) << g_sunk[1];

    g_sunk.clear();
    std::ofstream(conf) << "NoSuchA\n";
    EXPECT_EQ(ostrel_read_config(pconf, ptemp, conf.c_str(), &err), nullptr) << "no sink: an error";
    EXPECT_TRUE(g_sunk.empty());
    ostrel_pool_destroy(ptemp);
    ostrel_pool_destroy(pconf);
    // The pools are gone, so the globals must not go on pointing into them when the next test
    // starts.
    ostrel_pconf = nullptr;
    ostrel_main_server = nullptr;
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace
