// An ordered map of byte-copied keys and values (a red-black tree: std::map).
//
// Keys and values are copied in; lookups hand out fresh heap copies that the caller
// frees with free(). The comparison gets the raw key bytes (a then b) and returns
// negative, 0 or positive. The optional destroy callbacks receive a temporary copy
// of a key's or value's bytes when it leaves the map (remove, delete, iterator
// replace); they release whatever the bytes refer to, and the map frees the copy.
// No locks: callers guard a map with their own mutex.
#pragma once

#include <cstddef>

using clib_compare = int (*)(void* a, void* b);
using clib_destroy = void (*)(void* raw);
using clib_error = int;

constexpr clib_error CLIB_ERROR_SUCCESS = 0;
constexpr clib_error CLIB_ERROR_MEMORY = 2;
constexpr clib_error CLIB_ERROR_RAW_MEMORY = 3;
constexpr clib_error CLIB_RBTREE_KEY_DUPLICATE = 401;
constexpr clib_error CLIB_MAP_NOT_INITIALIZED = 501;

// A heap copy of a byte block and its length.
struct clib_object {
    void* raw_data;
    size_t size;
};

void clib_copy(void* dst, const void* src, size_t size);
void clib_get(void* dst, const void* src, size_t size);
char* clib_strdup(const char* s);

clib_object* new_clib_object(const void* bytes, size_t size);        // null when memory runs out
clib_error get_raw_clib_object(const clib_object* obj, void** out);  // 0, or 3 on no memory
clib_error replace_raw_clib_object(clib_object* obj, const void* bytes, size_t size);
void delete_clib_object(clib_object* obj);

// Tree level.
struct c_rb;
struct c_rb_node {
    clib_object* key;
    clib_object* value;  // null when inserted without a value
};

c_rb* new_c_rb(clib_compare compare, clib_destroy destroy_key, clib_destroy destroy_value);
clib_error insert_c_rb(c_rb* tree, const void* key, size_t key_size, const void* value,
                       size_t value_size);
c_rb_node* find_c_rb(c_rb* tree, const void* key);
// Unlinks the node and hands it to the caller, who frees it with free_c_rb_node.
c_rb_node* remove_c_rb(c_rb* tree, const void* key);
void free_c_rb_node(c_rb* tree, c_rb_node* node);
clib_error delete_c_rb(c_rb* tree);
c_rb_node* minimum_c_rb(c_rb* tree);
c_rb_node* maximum_c_rb(c_rb* tree);
c_rb_node* tree_successor(c_rb* tree, c_rb_node* node);  // null after the maximum

// Map level.
struct c_map {
    c_rb* root;
};

c_map* new_c_map(clib_compare compare, clib_destroy destroy_key, clib_destroy destroy_value);
// 0; 401 when an equal key is present (nothing changes); 2 when memory runs out;
// 501 for a null map. A null value stores no value object.
clib_error insert_c_map(c_map* map, const void* key, size_t key_size, const void* value,
                        size_t value_size);
int exists_c_map(c_map* map, const void* key);
// 1 with a fresh copy of the value in *value (null when none was stored), or 0.
int find_c_map(c_map* map, const void* key, void** value);
clib_error remove_c_map(c_map* map, const void* key);  // 0 also when absent; 501 for null
clib_error delete_c_map(c_map* map);

// Walks the values in ascending key order. A node stored without a value gives a
// null step, which reads as the end: maps that are walked store values.
struct c_iterator {
    clib_object* (*get_next)(c_iterator* it);  // null at the end
    void* (*get_value)(clib_object* value);    // fresh copy, caller frees
    void (*replace_value)(c_iterator* it, const void* bytes, size_t size);
    c_map* container;
    c_rb_node* current;  // null before the first step
    bool at_end;         // the walk passed the maximum; next keeps returning null
};

c_iterator* new_iterator_c_map(c_map* map);
void delete_iterator_c_map(c_iterator* it);
