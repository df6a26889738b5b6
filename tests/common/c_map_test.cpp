/*
 * Checks the ordered map, and the red-black tree calls beside it, with int keys and values passed
 * as raw bytes. The helpers turn ints into pointer and size pairs and back, and the destructor
 * callbacks log into globals, which a test has to reset before it relies on them. Inserts return
 * 0, 401 for a duplicate key or 501 for a null map, while lookups return 1 or 0 and hand out a
 * copy that the caller frees.
 */
#include "common/c_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

// Compares instead of subtracting, because x - y can overflow for distant ints. For 3 and 5 it
// gives 0 - 1 = -1.
int compare_int(void* a, void* b) {
    int x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return (x > y) - (x < y);
}

// Reads the int and frees its buffer, so each copy may be passed in only once.
int take_int(void* copy) {
    int v;
    std::memcpy(&v, copy, sizeof v);
    std::free(copy);
    return v;
}

// Passes the addresses of its own parameters, which are gone after the return, so the map has to
// keep copies.
int insert(c_map* m, int key, int value) {
    return insert_c_map(m, &key, sizeof key, &value, sizeof value);
}

std::vector<int> destroyed_values;
void record_value(void* raw) {
    int v;
    std::memcpy(&v, raw, sizeof v);
    destroyed_values.push_back(v);
}
int destroyed_keys = 0;
void count_key(void*) { destroyed_keys++; }

TEST(CMap, DuplicateKeyIsRefusedAndKeepsTheFirstValue) {
    c_map* m = new_c_map(compare_int, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(insert(m, 5, 50), 0);
    EXPECT_EQ(insert(m, 5, 99), 401);
    void* v = nullptr;
    ASSERT_EQ(find_c_map(m, &(const int&)5, &v), 1);
    EXPECT_EQ(take_int(v), 50);
    EXPECT_EQ(insert(nullptr, 1, 1), 501);
    EXPECT_EQ(remove_c_map(nullptr, &v), 501);
    delete_c_map(m);
}

TEST(CMap, LookupsOnEmptyAndAbsentKeys) {
    c_map* m = new_c_map(compare_int, nullptr, nullptr);
    int k = 3;
    // Starts non-null so that the check below proves a failed lookup resets the pointer.
    void* v = reinterpret_cast<void*>(1);
    EXPECT_EQ(find_c_map(m, &k, &v), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(exists_c_map(m, &k), 0);
    // Removing an absent key returns 0, just as a real removal does, so the result does not tell
    // them apart.
    EXPECT_EQ(remove_c_map(m, &k), 0);
    EXPECT_EQ(insert_c_map(m, &k, sizeof k, nullptr, 0), 0);  // a key without a value
    EXPECT_EQ(exists_c_map(m, &k), 1);
    // A key without a value is found with a null pointer; only the return code tells it from a
    // missing key.
    EXPECT_EQ(find_c_map(m, &k, &v), 1);
    EXPECT_EQ(v, nullptr);
    delete_c_map(m);
}

TEST(CMap, FoundValuesAreCopies) {
    c_map* m = new_c_map(compare_int, nullptr, nullptr);
    insert(m, 1, 10);
    int k = 1;
    void* v = nullptr;
    ASSERT_EQ(find_c_map(m, &k, &v), 1);
    // Zeroes the copy; if it shared memory with the map, the second lookup would give 0 instead of
    // 10.
    std::memset(v, 0, sizeof(int));
    std::free(v);
    ASSERT_EQ(find_c_map(m, &k, &v), 1);
    EXPECT_EQ(take_int(v), 10);
    delete_c_map(m);
}

TEST(CMap, IteratorWalksInKeyOrderAndReplacesValues) {
    destroyed_values.clear();
    c_map* m = new_c_map(compare_int, nullptr, record_value);
    // Inserted out of order, so 10, 20, 30 below can only come from walking by key.
    insert(m, 3, 30);
    insert(m, 1, 10);
    insert(m, 2, 20);

    c_iterator* it = new_iterator_c_map(m);
    std::vector<int> seen;
    while (clib_object* value = it->get_next(it)) {
        int v = take_int(it->get_value(value));
        seen.push_back(v);
        int doubled = v * 2;
        // Replacing destroys the old value but must leave the walk's position usable. The new
        // values 20, 40 and 60 are not in the log until the map is deleted.
        it->replace_value(it, &doubled, sizeof doubled);
    }
    EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(destroyed_values, (std::vector<int>{10, 20, 30}));  // each old value once
    EXPECT_EQ(it->get_next(it), nullptr);                         // stays at the end
    delete_iterator_c_map(it);

    int k = 3;
    void* v = nullptr;
    ASSERT_EQ(find_c_map(m, &k, &v), 1);
    EXPECT_EQ(take_int(v), 60);
    delete_c_map(m);
}

TEST(CMap, RemovalAndDeletionReleaseKeysAndValues) {
    destroyed_values.clear();
    destroyed_keys = 0;
    c_map* m = new_c_map(compare_int, count_key, record_value);
    for (int i = 0; i < 4; i++) insert(m, i, 100 + i);
    int k = 2;
    EXPECT_EQ(remove_c_map(m, &k), 0);
    EXPECT_EQ(exists_c_map(m, &k), 0);
    EXPECT_EQ(destroyed_values, std::vector<int>{102});
    EXPECT_EQ(destroyed_keys, 1);
    // Three entries remain, so deletion brings both totals from 1 to 4.
    delete_c_map(m);
    EXPECT_EQ(destroyed_keys, 4);
    EXPECT_EQ(destroyed_values.size(), 4u);
}

// Random inserts and removals against std::set: the tree-level walk must match.
TEST(CRb, AgreesWithAReferenceSet) {
    c_rb* tree = new_c_rb(compare_int, nullptr, nullptr);
    std::set<int> ref;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; i++) {
        // Only 200 keys, -100 to 99, over 3000 rounds make duplicates and absent keys frequent.
        // The remainder is taken unsigned and cast before 100 is subtracted, so it can go
        // negative.
        int key = static_cast<int>(rng() % 200) - 100;
        if (rng() % 3) {
            int rc = insert_c_rb(tree, &key, sizeof key, &key, sizeof key);
            EXPECT_EQ(rc, ref.insert(key).second ? 0 : 401);
        } else {
            // The tree hands back the detached node, or null for an absent key, and leaves freeing
            // it to the caller.
            c_rb_node* node = remove_c_rb(tree, &key);
            EXPECT_EQ(node != nullptr, ref.erase(key) == 1);
            free_c_rb_node(tree, node);
        }
    }
    std::vector<int> walked;
    // std::set iterates in ascending order, so the comparison checks both the order and the
    // contents of the walk.
    for (c_rb_node* n = minimum_c_rb(tree); n; n = tree_successor(tree, n)) {
        int k;
        std::memcpy(&k, n->key->raw_data, sizeof k);
        walked.push_back(k);
    }
    EXPECT_EQ(walked, std::vector<int>(ref.begin(), ref.end()));
    // An empty set has no last element, so stop before rbegin is dereferenced.
    ASSERT_FALSE(ref.empty());
    int max;
    std::memcpy(&max, maximum_c_rb(tree)->key->raw_data, sizeof max);
    EXPECT_EQ(max, *ref.rbegin());
    delete_c_rb(tree);
}

}  // namespace
