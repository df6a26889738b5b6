/*
 * Parses the board description with jansson into one static record and answers address lookups
 * from it. Both loaders parse the text first and then let load_json fill g_conf under
 * g_conf_mutex, the lock the accessors take too. The accessors give -1 until a load has passed
 * each check and set loaded, so a failed reload also retires the description that was there
 * before. Array slots that were not filled carry -1 in all their fields, and the counting
 * functions rely on that.
 */
#include "platform/hal_conf.h"

#include <jansson.h>

#include <cstring>
#include <memory>

#include "common/thread_annotations.h"
#include "platform/diag.h"

namespace {

struct ChainEntry {
    int32_t id, uart, plug, reset;
};
struct FanEntry {
    int32_t id, name, max;
};

struct BoardConf {
    ChainEntry chains[kHalMaxChains];
    FanEntry fans[kHalMaxFans];
    int32_t red, green, reset, ipreport;
    // Set as the last step of a complete load; while it is false the other fields may be half
    // filled.
    bool loaded;
};

basalt::Mutex g_conf_mutex;
BoardConf g_conf GUARDED_BY(g_conf_mutex) = {{}, {}, -1, -1, -1, -1, false};

// Drops the single reference that the jansson loaders hand to the caller, which frees the whole
// tree.
struct JsonFree {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonFree>;

// A missing or non-integer value becomes 0 and is not reported, so an entry without "id" is stored
// under id 0.
int32_t int_of(json_t* obj, const char* key) {
    json_t* v = json_object_get(obj, key);
    return json_is_integer(v) ? static_cast<int32_t>(json_integer_value(v)) : 0;
}

// The objects obtained from root are borrowed references: they live as long as the caller's
// JsonPtr and must not be released here.
int load_json(json_t* root) REQUIRES(g_conf_mutex) {
    BoardConf& c = g_conf;
    // Cleared before anything else, so that each early return leaves the accessors answering -1.
    c.loaded = false;
    // Bytes of 0xFF make each int32_t field -1, the mark of an unused slot.
    std::memset(c.chains, 0xFF, sizeof c.chains);
    std::memset(c.fans, 0xFF, sizeof c.fans);
    if (!root || !json_is_object(root)) {
        PLAT_PRINT("%s,%d bad json format\n", "hal_conf", __LINE__);
        return -1;
    }
    json_t* chain = json_object_get(root, "chain");
    if (!json_is_array(chain)) {
        PLAT_PRINT("%s,%d bad chain format\n", "hal_conf", __LINE__);
        return -2;
    }
    size_t n = json_array_size(chain);
    // Entries beyond the array size are ignored without an error.
    for (size_t i = 0; i < n && i < kHalMaxChains; ++i) {
        json_t* e = json_array_get(chain, i);
        if (!json_is_object(e)) {
            PLAT_PRINT("%s,%d bad object in chain\n", "hal_conf", __LINE__);
            return -3;
        }
        c.chains[i] = {int_of(e, "id"), int_of(e, "uart"), int_of(e, "plug"), int_of(e, "reset")};
    }
    json_t* fan = json_object_get(root, "fan");
    if (!json_is_array(fan)) {
        PLAT_PRINT("%s,%d bad fan format\n", "hal_conf", __LINE__);
        return -4;
    }
    n = json_array_size(fan);
    for (size_t i = 0; i < n && i < kHalMaxFans; ++i) {
        json_t* e = json_array_get(fan, i);
        if (!json_is_object(e)) {
            PLAT_PRINT("%s,%d bad object in fan\n", "hal_conf", __LINE__);
            return -5;
        }
        c.fans[i] = {int_of(e, "id"), int_of(e, "name"), int_of(e, "max")};
    }
    struct Key {
        const char* name;
        int32_t* dst;
        int code;
    };
    // Unlike the fields of chains and fans, these four must be present as integers; the first bad
    // one ends the load with its own code.
    const Key keys[] = {{"red", &c.red, -6},
                        {"green", &c.green, -7},
                        {"reset", &c.reset, -8},
                        {"ipreport", &c.ipreport, -9}};
    for (const Key& k : keys) {
        json_t* v = json_object_get(root, k.name);
        if (!json_is_integer(v)) {
            PLAT_PRINT("%s,%d bad %s\n", "hal_conf", __LINE__, k.name);
            return k.code;
        }
        *k.dst = static_cast<int32_t>(json_integer_value(v));
    }
    c.loaded = true;
    return 0;
}

}  // namespace

int hal_load_conf(const char* path) {
    // Parsed before the lock is taken, so readers do not wait for the file. A null path or a parse
    // error leaves root null, which load_json turns into -1.
    JsonPtr root(path ? json_load_file(path, 0, nullptr) : nullptr);
    basalt::LockGuard lock(g_conf_mutex);
    return load_json(root.get());
}

int hal_load_conf_text(const char* text, size_t length) {
    JsonPtr root(text ? json_loadb(text, length, 0, nullptr) : nullptr);
    basalt::LockGuard lock(g_conf_mutex);
    return load_json(root.get());
}

void hal_unload_conf() {
    basalt::LockGuard lock(g_conf_mutex);
    // The old values stay in place but cannot be reached until the next load.
    g_conf.loaded = false;
}

// Expands to a lock declaration and a return, so it has to be the whole body of a function.
#define CONF_VALUE(field)                 \
    basalt::LockGuard lock(g_conf_mutex); \
    return g_conf.loaded ? g_conf.field : -1

int hal_led_red_addr() { CONF_VALUE(red); }
int hal_led_green_addr() { CONF_VALUE(green); }
int hal_key_reset_addr() { CONF_VALUE(reset); }
int hal_key_ipreport_addr() { CONF_VALUE(ipreport); }
#undef CONF_VALUE

namespace {
// The member pointer selects which address to return. With duplicate ids the first entry wins; -1
// means nothing is loaded and -2 that the id is unknown.
int chain_field(int id, int32_t ChainEntry::*field) {
    basalt::LockGuard lock(g_conf_mutex);
    if (!g_conf.loaded) return -1;
    for (const ChainEntry& e : g_conf.chains)
        if (e.id == id) return e.*field;
    return -2;
}
}  // namespace

int hal_chain_uart_addr(int id) { return chain_field(id, &ChainEntry::uart); }
int hal_chain_plug_addr(int id) { return chain_field(id, &ChainEntry::plug); }
int hal_chain_reset_addr(int id) { return chain_field(id, &ChainEntry::reset); }

// Counts up to the first unused slot, so ids 0, 1 and 2 followed by empty slots give 3.
int hal_chain_max_num() {
    basalt::LockGuard lock(g_conf_mutex);
    if (!g_conf.loaded) return -1;
    int n = 0;
    while (n < kHalMaxChains && g_conf.chains[n].id != -1) ++n;
    return n;
}

int hal_fan_addr(int id) {
    basalt::LockGuard lock(g_conf_mutex);
    if (!g_conf.loaded) return -1;
    for (const FanEntry& f : g_conf.fans)
        if (f.id == id) return f.name;
    return -2;
}

// An unknown fan gives -1 here, the same as no description, whereas hal_fan_addr tells the two
// apart with -2.
int hal_fan_max_speed(int id) {
    basalt::LockGuard lock(g_conf_mutex);
    if (!g_conf.loaded) return -1;
    for (const FanEntry& f : g_conf.fans)
        if (f.id == id) return f.max;
    return -1;
}

// Looks at all slots and does not stop at the first one with id -1, unlike hal_chain_max_num.
int hal_fan_number() {
    basalt::LockGuard lock(g_conf_mutex);
    if (!g_conf.loaded) return -1;
    int n = 0;
    for (const FanEntry& f : g_conf.fans)
        if (f.id != -1) ++n;
    return n;
}
