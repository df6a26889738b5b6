// Loads the known-answer vector files for the proof-of-work tests.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace powtest {

struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

inline JsonPtr load_vectors(const std::string& name) {
    const std::string path = std::string(BASALT_VECTORS_DIR) + "/" + name;
    json_error_t err;
    return JsonPtr(json_load_file(path.c_str(), 0, &err));
}

inline std::vector<uint8_t> hex(const char* s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; s && s[i] && s[i + 1]; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(s + i, 2), nullptr, 16)));
    return out;
}

inline const char* str(const json_t* v, const char* key) {
    return json_string_value(json_object_get(v, key));
}

// A "0x..." string or a plain JSON integer.
inline uint64_t num(const json_t* v, const char* key) {
    const json_t* f = json_object_get(v, key);
    if (json_is_string(f)) return std::stoull(json_string_value(f), nullptr, 0);
    return static_cast<uint64_t>(json_integer_value(f));
}

// An array of "0x..." numbers (a proof's edges, say).
inline std::vector<uint32_t> numbers(const json_t* v, const char* key) {
    std::vector<uint32_t> out;
    size_t i;
    json_t* e;
    json_array_foreach(json_object_get(v, key), i, e)
        out.push_back(static_cast<uint32_t>(std::stoul(json_string_value(e), nullptr, 0)));
    return out;
}

// The four SipHash keys of a cycle vector, hexadecimal.
inline void keys_of(const json_t* v, uint64_t keys[4]) {
    for (size_t w = 0; w < 4; ++w)
        keys[w] = std::stoull(json_string_value(json_array_get(json_object_get(v, "keys"), w)),
                              nullptr, 16);
}

}  // namespace powtest
