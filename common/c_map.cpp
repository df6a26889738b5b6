/*
 * Keeps byte-copied keys and values in a std::map whose entries point at heap nodes. insert_c_rb
 * copies the bytes into clib_objects and stores the new entry's iterator in the node, so removal
 * by node and stepping to the successor need no second search. Lookups at map level hand out
 * copies made by get_raw_clib_object, while the tree functions return the nodes themselves. Nodes
 * are released through free_c_rb_node, which runs the destroy callbacks before it frees the bytes.
 */
#include "common/c_map.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace {

void* copy_bytes(const void* bytes, size_t size) {
    // Asks for at least one byte, because malloc(0) may return null and null must mean only that
    // memory ran out.
    void* raw = std::malloc(size ? size : 1);
    if (raw && size) std::memcpy(raw, bytes, size);
    return raw;
}

// A lookup key: raw bytes that have not been copied into an object.
struct Probe {
    const void* raw;
};

// is_transparent lets find() take a Probe, so a lookup compares the caller's bytes directly and
// allocates nothing. A negative result from compare means "less"; two keys are equal when neither
// is less than the other.
struct KeyLess {
    using is_transparent = void;
    clib_compare compare;
    bool operator()(const clib_object* a, const clib_object* b) const {
        return compare(a->raw_data, b->raw_data) < 0;
    }
    bool operator()(const clib_object* a, Probe b) const {
        return compare(a->raw_data, const_cast<void*>(b.raw)) < 0;
    }
    bool operator()(Probe a, const clib_object* b) const {
        return compare(const_cast<void*>(a.raw), b->raw_data) < 0;
    }
};

struct RbNode;
using Tree = std::map<const clib_object*, RbNode*, KeyLess>;

struct RbNode : c_rb_node {
    Tree::iterator self;  // map iterators stay valid until their own erase
};

// The downcast holds because insert_c_rb creates its nodes as RbNode. Null stays null, which
// remove_c_rb relies on.
RbNode* impl(c_rb_node* n) { return static_cast<RbNode*>(n); }

// Hands the destroy callback a temporary copy of the bytes.
void run_destroy(clib_destroy fn, const clib_object* obj) {
    if (!fn || !obj) return;
    void* copy = nullptr;
    if (get_raw_clib_object(obj, &copy) != CLIB_ERROR_SUCCESS) return;
    fn(copy);
    std::free(copy);
}

}  // namespace

struct c_rb {
    explicit c_rb(clib_compare cmp) : nodes(KeyLess{cmp}) {}
    Tree nodes;
    clib_destroy destroy_key = nullptr;
    clib_destroy destroy_value = nullptr;
};

void clib_copy(void* dst, const void* src, size_t size) {
    if (dst && src && size) std::memcpy(dst, src, size);
}

void clib_get(void* dst, const void* src, size_t size) {
    if (dst && src && size) std::memcpy(dst, src, size);
}

char* clib_strdup(const char* s) {
    if (!s) return nullptr;
    return static_cast<char*>(copy_bytes(s, std::strlen(s) + 1));
}

clib_object* new_clib_object(const void* bytes, size_t size) {
    // A null source becomes an empty object: size 0 with a one-byte block, so raw_data is non-null
    // in a finished object.
    if (!bytes) size = 0;
    auto* obj = static_cast<clib_object*>(std::malloc(sizeof(clib_object)));
    if (!obj) return nullptr;
    obj->raw_data = copy_bytes(bytes, size);
    if (!obj->raw_data) {
        std::free(obj);
        return nullptr;
    }
    obj->size = size;
    return obj;
}

clib_error get_raw_clib_object(const clib_object* obj, void** out) {
    if (!out) return CLIB_ERROR_RAW_MEMORY;
    *out = obj ? copy_bytes(obj->raw_data, obj->size) : nullptr;
    // A null object also reports CLIB_ERROR_RAW_MEMORY. An empty object succeeds, since its copy
    // is still a real block to free.
    return *out ? CLIB_ERROR_SUCCESS : CLIB_ERROR_RAW_MEMORY;
}

clib_error replace_raw_clib_object(clib_object* obj, const void* bytes, size_t size) {
    if (!obj) return CLIB_ERROR_RAW_MEMORY;
    if (!bytes) size = 0;
    // The copy is made before the old block is freed. A failure therefore leaves the object
    // unchanged, and bytes may even point into its current data.
    void* raw = copy_bytes(bytes, size);
    if (!raw) return CLIB_ERROR_RAW_MEMORY;
    std::free(obj->raw_data);
    obj->raw_data = raw;
    obj->size = size;
    return CLIB_ERROR_SUCCESS;
}

void delete_clib_object(clib_object* obj) {
    if (!obj) return;
    std::free(obj->raw_data);
    std::free(obj);
}

c_rb* new_c_rb(clib_compare compare, clib_destroy destroy_key, clib_destroy destroy_value) {
    if (!compare) return nullptr;
    auto* tree = new (std::nothrow) c_rb(compare);
    if (!tree) return nullptr;
    tree->destroy_key = destroy_key;
    tree->destroy_value = destroy_value;
    return tree;
}

clib_error insert_c_rb(c_rb* tree, const void* key, size_t key_size, const void* value,
                       size_t value_size) {
    if (!tree || !key) return CLIB_MAP_NOT_INITIALIZED;
    // Searching first means a duplicate allocates nothing, and the emplace below is sure to add a
    // new entry.
    if (tree->nodes.find(Probe{key}) != tree->nodes.end()) return CLIB_RBTREE_KEY_DUPLICATE;
    auto* node = new (std::nothrow) RbNode;
    if (!node) return CLIB_ERROR_MEMORY;
    node->key = new_clib_object(key, key_size);
    node->value = value ? new_clib_object(value, value_size) : nullptr;
    // One clean-up serves either failed copy, since delete_clib_object accepts null. A null value
    // from the caller is not a failure.
    if (!node->key || (value && !node->value)) {
        delete_clib_object(node->key);
        delete_clib_object(node->value);
        delete node;
        return CLIB_ERROR_MEMORY;
    }
    try {
        // The map key is the node's own key object, not another copy, so that object must live as
        // long as the entry is used for comparisons.
        node->self = tree->nodes.emplace(node->key, node).first;
    } catch (const std::bad_alloc&) {
        delete_clib_object(node->key);
        delete_clib_object(node->value);
        delete node;
        return CLIB_ERROR_MEMORY;
    }
    return CLIB_ERROR_SUCCESS;
}

c_rb_node* find_c_rb(c_rb* tree, const void* key) {
    if (!tree || !key) return nullptr;
    auto it = tree->nodes.find(Probe{key});
    return it == tree->nodes.end() ? nullptr : it->second;
}

c_rb_node* remove_c_rb(c_rb* tree, const void* key) {
    RbNode* node = impl(find_c_rb(tree, key));
    if (!node) return nullptr;
    // Erasing by iterator calls no comparison. The node, its key and its value survive, because
    // the map holds only pointers to them.
    tree->nodes.erase(node->self);
    // The erase invalidated the iterator, so an unlinked node can no longer be passed to
    // tree_successor.
    node->self = Tree::iterator{};
    return node;
}

// Does not unlink: the node must already be out of the tree, or the whole tree must be on its way
// out as in delete_c_rb. The tree only supplies the callbacks; with a null tree the memory is
// freed without them.
void free_c_rb_node(c_rb* tree, c_rb_node* node) {
    if (!node) return;
    if (tree) {
        run_destroy(tree->destroy_key, node->key);
        run_destroy(tree->destroy_value, node->value);
    }
    delete_clib_object(node->key);
    delete_clib_object(node->value);
    delete impl(node);
}

clib_error delete_c_rb(c_rb* tree) {
    if (!tree) return CLIB_MAP_NOT_INITIALIZED;
    for (auto& [key, node] : tree->nodes) {
        (void)key;
        // The entry stays in the map with a dangling key pointer. This works because neither the
        // rest of the loop nor the map's destructor compares keys.
        free_c_rb_node(tree, node);
    }
    delete tree;
    return CLIB_ERROR_SUCCESS;
}

c_rb_node* minimum_c_rb(c_rb* tree) {
    if (!tree || tree->nodes.empty()) return nullptr;
    return tree->nodes.begin()->second;
}

c_rb_node* maximum_c_rb(c_rb* tree) {
    if (!tree || tree->nodes.empty()) return nullptr;
    return tree->nodes.rbegin()->second;
}

c_rb_node* tree_successor(c_rb* tree, c_rb_node* node) {
    if (!tree || !node) return nullptr;
    // Steps a copy, so the node's own iterator keeps pointing at its entry.
    auto it = impl(node)->self;
    ++it;
    return it == tree->nodes.end() ? nullptr : it->second;
}

c_map* new_c_map(clib_compare compare, clib_destroy destroy_key, clib_destroy destroy_value) {
    auto* map = static_cast<c_map*>(std::malloc(sizeof(c_map)));
    if (!map) return nullptr;
    map->root = new_c_rb(compare, destroy_key, destroy_value);
    // A null compare also ends here, since new_c_rb refuses it.
    if (!map->root) {
        std::free(map);
        return nullptr;
    }
    return map;
}

clib_error insert_c_map(c_map* map, const void* key, size_t key_size, const void* value,
                        size_t value_size) {
    if (!map) return CLIB_MAP_NOT_INITIALIZED;
    return insert_c_rb(map->root, key, key_size, value, value_size);
}

int exists_c_map(c_map* map, const void* key) { return map && find_c_rb(map->root, key) ? 1 : 0; }

int find_c_map(c_map* map, const void* key, void** value) {
    if (!map || !value) return 0;
    *value = nullptr;
    c_rb_node* node = find_c_rb(map->root, key);
    if (!node) return 0;
    // Returns 0 when the copy fails, just as for an absent key. A key stored without a value skips
    // the copy and returns 1 with *value null.
    if (node->value && get_raw_clib_object(node->value, value) != CLIB_ERROR_SUCCESS) return 0;
    return 1;
}

clib_error remove_c_map(c_map* map, const void* key) {
    if (!map) return CLIB_MAP_NOT_INITIALIZED;
    // For an absent key remove_c_rb gives null, which free_c_rb_node ignores, so the result is
    // still success.
    free_c_rb_node(map->root, remove_c_rb(map->root, key));
    return CLIB_ERROR_SUCCESS;
}

clib_error delete_c_map(c_map* map) {
    if (!map) return CLIB_MAP_NOT_INITIALIZED;
    delete_c_rb(map->root);
    std::free(map);
    return CLIB_ERROR_SUCCESS;
}

namespace {

// Returns the node's own value object, not a copy. With keys 1 and 2, the calls give the value of
// 1, the value of 2, then null. at_end is needed because current is null both before the first
// step and after the last; without it the next call would start over at the minimum.
clib_object* iterator_next(c_iterator* it) {
    if (!it || it->at_end) return nullptr;
    c_rb* tree = it->container->root;
    it->current = it->current ? tree_successor(tree, it->current) : minimum_c_rb(tree);
    if (!it->current) {
        it->at_end = true;
        return nullptr;
    }
    return it->current->value;
}

void* iterator_value(clib_object* value) {
    void* copy = nullptr;
    if (!value || get_raw_clib_object(value, &copy) != CLIB_ERROR_SUCCESS) return nullptr;
    return copy;
}

void iterator_replace(c_iterator* it, const void* bytes, size_t size) {
    if (!it || !it->current) return;
    c_rb_node* node = it->current;
    if (!node->value) {
        node->value = new_clib_object(bytes, size);
        return;
    }
    // The callback needs the old bytes, so it runs before they are replaced. A node that had no
    // value takes the branch above and triggers no callback.
    run_destroy(it->container->root->destroy_value, node->value);
    replace_raw_clib_object(node->value, bytes, size);
}

}  // namespace

c_iterator* new_iterator_c_map(c_map* map) {
    if (!map) return nullptr;
    // Zeroed memory leaves current null and at_end false, the state iterator_next takes as "not
    // started".
    auto* it = static_cast<c_iterator*>(std::calloc(1, sizeof(c_iterator)));
    if (!it) return nullptr;
    it->get_next = iterator_next;
    it->get_value = iterator_value;
    it->replace_value = iterator_replace;
    it->container = map;
    return it;
}

void delete_iterator_c_map(c_iterator* it) { std::free(it); }
