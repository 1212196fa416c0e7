/*
 * Unit tests of arrays and tables: the public layout, growth from zero
 * capacity, and the table operations over repeated, differently-cased keys
 * (get, set, add, merge, unset, overlay, walks with and without a filter).
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ostrel/tables.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct TablesTest : ::testing::Test {
    pool *p = nullptr;
    void SetUp() override { p = ostrel_pool_create_sub(ostrel_pool_root()); }
    void TearDown() override { ostrel_pool_destroy(p); }

    /* Reads the entries through the public layout, as modules do. */
    static Entries entries(const table *t) {
        const array_header *a = ostrel_table_elts(t);
        const table_entry *e = reinterpret_cast<const table_entry *>(a->elts);
        Entries out;
        for (int i = 0; i < a->nelts; ++i)
            out.emplace_back(e[i].key, e[i].val ? e[i].val : "(null)");
        return out;
    }
    table *make(const Entries &init, int capacity = 0) {
        table *t = ostrel_make_table(p, capacity);
        for (auto &kv : init)
            ostrel_table_add(t, kv.first.c_str(), kv.second.c_str());
        return t;
    }
};

const Entries kBase = {
    {"Accept", "a1"}, {"Host", "h"}, {"accept", "a2"}, {"X", "x"}, {"ACCEPT", "a3"}};

TEST_F(TablesTest, GetIsCaseInsensitiveAndReturnsTheFirst) {
    table *t = make(kBase);
    const struct {
        const char *key;
        const char *want;
    } cases[] = {{"accept", "a1"},     {"ACCEPT", "a1"},   {"hOsT", "h"},       {"x", "x"},
                 {"missing", nullptr}, {"Accep", nullptr}, {"Accept ", nullptr}};
    for (auto &c : cases) {
        const char *got = ostrel_table_get(t, c.key);
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.key;
        else
            EXPECT_EQ(got, nullptr) << c.key;
    }
    EXPECT_EQ(ostrel_table_get(t, nullptr), nullptr);
}

TEST_F(TablesTest, Mutations) {
    using Op = void (*)(table *, const char *, const char *);
    auto unset = [](table *t, const char *k, const char *) { ostrel_table_unset(t, k); };
    const struct {
        const char *name;
        Op op;
        const char *key;
        const char *val;
        Entries want;
    } cases[] = {
        {"set replaces all at the first position",
         ostrel_table_set,
         "accept",
         "new",
         {{"Accept", "new"}, {"Host", "h"}, {"X", "x"}}},
        {"set of a new key appends",
         ostrel_table_set,
         "New",
         "v",
         {{"Accept", "a1"},
          {"Host", "h"},
          {"accept", "a2"},
          {"X", "x"},
          {"ACCEPT", "a3"},
          {"New", "v"}}},
        {"setn behaves as set",
         ostrel_table_setn,
         "ACCEPT",
         "n",
         {{"Accept", "n"}, {"Host", "h"}, {"X", "x"}}},
        {"add appends even when present",
         ostrel_table_add,
         "host",
         "h2",
         {{"Accept", "a1"},
          {"Host", "h"},
          {"accept", "a2"},
          {"X", "x"},
          {"ACCEPT", "a3"},
          {"host", "h2"}}},
        {"merge joins into the first entry",
         ostrel_table_merge,
         "Accept",
         "m",
         {{"Accept", "a1, m"}, {"Host", "h"}, {"accept", "a2"}, {"X", "x"}, {"ACCEPT", "a3"}}},
        {"merge of a new key adds",
         ostrel_table_merge,
         "Via",
         "v",
         {{"Accept", "a1"},
          {"Host", "h"},
          {"accept", "a2"},
          {"X", "x"},
          {"ACCEPT", "a3"},
          {"Via", "v"}}},
        {"mergen joins too",
         ostrel_table_mergen,
         "x",
         "y",
         {{"Accept", "a1"}, {"Host", "h"}, {"accept", "a2"}, {"X", "x, y"}, {"ACCEPT", "a3"}}},
        {"unset removes every repeat", unset, "aCCept", nullptr, {{"Host", "h"}, {"X", "x"}}},
        {"unset of a missing key", unset, "none", nullptr, kBase},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int capacity : {0, 1, 16}) {
            table *t = make(kBase, capacity);
            c.op(t, c.key, c.val);
            EXPECT_EQ(entries(t), c.want) << "capacity " << capacity;
        }
    }
}

TEST_F(TablesTest, CopyingAndStoringVariants) {
    char key[] = "K", val[] = "v1";
    table *t = ostrel_make_table(p, 0);
    ostrel_table_set(t, key, val);
    ostrel_table_addn(t, "L", val);
    val[1] = '2';
    /* set copied its strings; addn kept the caller's pointer. */
    EXPECT_STREQ(ostrel_table_get(t, "K"), "v1");
    EXPECT_STREQ(ostrel_table_get(t, "L"), "v2");
    EXPECT_EQ(ostrel_table_get(t, "L"), val);
    ostrel_table_setn(t, "M", val);
    EXPECT_EQ(ostrel_table_get(t, "m"), val);
}

TEST_F(TablesTest, StartsEmptyAndClears) {
    for (int capacity : {0, 3}) {
        table *t = ostrel_make_table(p, capacity);
        EXPECT_TRUE(ostrel_is_empty_table(t));
        EXPECT_EQ(ostrel_table_get(t, "a"), nullptr);
        ostrel_table_unset(t, "a");
        for (int i = 0; i < 100; ++i)
            ostrel_table_add(t, ("k" + std::to_string(i)).c_str(), "v");
        EXPECT_EQ(ostrel_table_elts(t)->nelts, 100);
        EXPECT_GE(ostrel_table_elts(t)->nalloc, 100);
        EXPECT_STREQ(ostrel_table_get(t, "K99"), "v");
        ostrel_clear_table(t);
        EXPECT_TRUE(ostrel_is_empty_table(t));
        ostrel_table_set(t, "after", "clear");
        EXPECT_EQ(entries(t), (Entries{{"after", "clear"}}));
    }
}

TEST_F(TablesTest, OverlayAndCopy) {
    table *over = make({{"A", "o1"}, {"B", "o2"}});
    table *base = make({{"a", "b1"}, {"C", "b2"}});
    table *both = ostrel_overlay_tables(p, over, base);
    EXPECT_EQ(entries(both), (Entries{{"A", "o1"}, {"B", "o2"}, {"a", "b1"}, {"C", "b2"}}));
    EXPECT_STREQ(ostrel_table_get(both, "a"), "o1");

    /* The results are tables of their own: changing them leaves the sources. */
    ostrel_table_set(both, "C", "changed");
    table *copy = ostrel_copy_table(p, base);
    ostrel_table_add(copy, "D", "d");
    EXPECT_EQ(entries(base), (Entries{{"a", "b1"}, {"C", "b2"}}));
    EXPECT_EQ(entries(copy), (Entries{{"a", "b1"}, {"C", "b2"}, {"D", "d"}}));

    table *empty = ostrel_make_table(p, 0);
    EXPECT_EQ(entries(ostrel_overlay_tables(p, empty, empty)), Entries{});
    EXPECT_EQ(entries(ostrel_overlay_tables(p, empty, base)), entries(base));
}

struct Walk {
    Entries seen;
    int stop_after = -1; /* return 0 once this many were seen */
};
int walker(void *data, const char *key, const char *val) {
    Walk *w = static_cast<Walk *>(data);
    w->seen.emplace_back(key, val);
    return w->stop_after < 0 || static_cast<int>(w->seen.size()) < w->stop_after;
}

TEST_F(TablesTest, Walk) {
    table *t = make(kBase);
    const char *accept_x[] = {"X", "accept", nullptr};
    const char *none[] = {"nothing", nullptr};
    const char *empty[] = {nullptr};
    const struct {
        const char *name;
        const char *const *keys;
        int stop_after;
        Entries want;
    } cases[] = {
        {"all in order", nullptr, -1, kBase},
        {"stops when fn returns 0", nullptr, 2, {{"Accept", "a1"}, {"Host", "h"}}},
        {"filtered, per key in table order",
         accept_x,
         -1,
         {{"X", "x"}, {"Accept", "a1"}, {"accept", "a2"}, {"ACCEPT", "a3"}}},
        {"filtered stop ends the whole walk", accept_x, 2, {{"X", "x"}, {"Accept", "a1"}}},
        {"filter matching nothing", none, -1, {}},
        {"empty filter list", empty, -1, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Walk w;
        w.stop_after = c.stop_after;
        ostrel_table_do(walker, &w, t, c.keys);
        EXPECT_EQ(w.seen, c.want);
    }
}

TEST_F(TablesTest, Arrays) {
    for (int capacity : {0, 1, 5}) {
        SCOPED_TRACE(capacity);
        array_header *a = ostrel_make_array(p, capacity, sizeof(int));
        EXPECT_EQ(a->pool, p);
        EXPECT_EQ(a->elt_size, static_cast<int>(sizeof(int)));
        EXPECT_EQ(a->nelts, 0);
        for (int i = 0; i < 37; ++i) {
            int *slot = static_cast<int *>(ostrel_push_array(a));
            EXPECT_EQ(*slot, 0) << "pushed elements are zeroed";
            *slot = i;
        }
        EXPECT_EQ(a->nelts, 37);
        EXPECT_GE(a->nalloc, 37);

        array_header *b = ostrel_make_array(p, 0, sizeof(int));
        *static_cast<int *>(ostrel_push_array(b)) = 100;
        array_header *ab = ostrel_append_arrays(p, a, b);
        array_header *copy = ostrel_copy_array(p, a);
        ostrel_array_cat(a, b);
        ostrel_array_cat(a, a); /* doubling onto itself */
        ostrel_array_cat(b, nullptr);

        auto values = [](const array_header *arr) {
            const int *v = reinterpret_cast<const int *>(arr->elts);
            return std::vector<int>(v, v + arr->nelts);
        };
        std::vector<int> first(37);
        for (int i = 0; i < 37; ++i)
            first[i] = i;
        std::vector<int> with_b = first;
        with_b.push_back(100);
        std::vector<int> twice = with_b;
        twice.insert(twice.end(), with_b.begin(), with_b.end());
        EXPECT_EQ(values(copy), first);
        EXPECT_EQ(values(ab), with_b);
        EXPECT_EQ(values(a), twice);
        EXPECT_EQ(values(b), std::vector<int>{100});
    }

    /* An array a module laid out by hand with no storage yet. */
    array_header bare{p, static_cast<int>(sizeof(long)), 0, 0, nullptr};
    *static_cast<long *>(ostrel_push_array(&bare)) = 7;
    EXPECT_EQ(bare.nelts, 1);
    EXPECT_EQ(*reinterpret_cast<long *>(bare.elts), 7);
}

} // namespace
