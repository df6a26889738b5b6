/*
 * Loads known mining answers from JSON files into one list per coin. load_dir maps an algorithm
 * name to file names and hands each to load_file, which parses the JSON and passes the objects in
 * its "vectors" list to add_entry. That function picks the format from the keys present and
 * decodes hex and numbers through the small helpers above it. New entries collect in a copy that
 * replaces the object once the whole file has passed.
 */
#include "sim/vectors.h"

#include <jansson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/wire.h"

namespace basalt::sim {
namespace {

// Drops the one reference json_loadf hands over. Pointers from json_object_get and json_array_get
// are borrowed, so they are valid only while the root lives.
struct JsonFree {
    void operator()(json_t* j) const { json_decref(j); }
};
// unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// jansson's getters return null for a missing key or another type, and both become "", which the
// length checks in the callers then reject.
std::string text(json_t* obj, const char* key) {
    const char* s = json_string_value(json_object_get(obj, key));
    return s ? s : "";
}

// `out` must have room for `len` bytes. The exact length is checked before the copy, so a failure
// leaves `out` untouched.
bool bytes(json_t* obj, const char* key, size_t len, uint8_t* out) {
    std::string raw;
    if (!hex_decode(text(obj, key), raw) || raw.size() != len) return false;
    std::memcpy(out, raw.data(), len);
    return true;
}

// Integers are either JSON numbers or "0x..." strings.
bool number_value(json_t* v, uint64_t& out) {
    if (json_is_integer(v)) {
        // jansson integers are signed 64-bit, so a value of 2^63 or more has to come as a hex
        // string.
        out = static_cast<uint64_t>(json_integer_value(v));
        return true;
    }
    const char* s = json_string_value(v);
    if (!s || std::strncmp(s, "0x", 2) != 0 || s[2] == 0) return false;
    uint64_t r = 0;
    for (const char* p = s + 2; *p; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        // Once the top four bits are in use another shift would lose them, so at most 16
        // significant digits pass; leading zeros cost nothing. "0x1f" gives 1, then 1 << 4 | 15 =
        // 31.
        if (r >> 60) return false;
        r = r << 4 | static_cast<uint64_t>(d);
    }
    out = r;
    return true;
}

bool number(json_t* obj, const char* key, uint64_t& out) {
    return number_value(json_object_get(obj, key), out);
}

// A failure midway leaves `out` partly filled; add_entry then drops the whole golden, so nothing
// of it is kept.
bool edges(json_t* obj, const char* key, std::vector<uint32_t>& out) {
    json_t* arr = json_object_get(obj, key);
    if (!json_is_array(arr) || json_array_size(arr) != 42) return false;
    out.clear();
    for (size_t i = 0; i < 42; ++i) {
        uint64_t e = 0;
        // The bound is tested before the narrowing cast. A negative JSON integer has wrapped to a
        // huge value by now (-1 is 2^64 - 1) and fails here too.
        if (!number_value(json_array_get(arr, i), e) || e > 0xFFFFFFFFu) return false;
        out.push_back(static_cast<uint32_t>(e));
    }
    return true;
}

// One entry: added to the goldens, left out (another kind, or an answer the chips never
// report), or unusable although its fields say which coin it is for (`why` says how).
enum class Entry { added, skipped, bad };

// The first key that matches fixes the format, and a bad field then makes the entry bad instead of
// trying the next format. Each golden is built in a local and pushed only after its fields decode.
Entry add_entry(Goldens& g, json_t* v, std::string& why) {
    uint64_t n = 0;
    if (json_object_get(v, "eaglesong_input_hex")) {
        CkbGolden c;
        if (!bytes(v, "eaglesong_input_hex", 48, c.input.data()) ||
            !number(v, "leading_zero_bits", n)) {
            why = "eaglesong_input_hex (48 bytes) or leading_zero_bits unreadable";
            return Entry::bad;
        }
        c.zero_bits = static_cast<int>(n);
        g.ckb.push_back(c);
        return Entry::added;
    }
    if (json_object_get(v, "leading_zero_bits_first8")) {
        VbkGolden b;
        if (!bytes(v, "header_hex", 64, b.header.data()) ||
            !number(v, "leading_zero_bits_first8", n)) {
            why = "header_hex (64 bytes) or leading_zero_bits_first8 unreadable";
            return Entry::bad;
        }
        // The chips only report hashes with at least 32 leading zero bits.
        if (n < 32) return Entry::skipped;
        b.zero_bits = static_cast<int>(n);
        g.vbk.push_back(b);
        return Entry::added;
    }
    // Both remaining formats are cycle proofs and need a literal JSON true here. The two hash
    // formats have to be tested earlier, since an entry without this key ends as skipped.
    if (!json_is_true(json_object_get(v, "is_42_cycle"))) return Entry::skipped;
    if (json_object_get(v, "cycle_edges")) {
        AeGolden a;
        if (!bytes(v, "header_hash_hex", 32, a.header_hash.data()) ||
            !number(v, "nonce_u64", a.nonce) || !edges(v, "cycle_edges", a.edges)) {
            why = "header_hash_hex (32 bytes), nonce_u64 or cycle_edges (42) unreadable";
            return Entry::bad;
        }
        g.ae.push_back(a);
        return Entry::added;
    }
    if (json_object_get(v, "header_hex")) {
        std::string raw;
        Grin29Golden c;
        if (!hex_decode(text(v, "header_hex"), raw) || raw.size() != 246 ||
            !number(v, "nonce_u64", c.nonce) || !edges(v, "edges", c.edges)) {
            why = "header_hex (246 bytes), nonce_u64 or edges (42) unreadable";
            return Entry::bad;
        }
        // Of the 246 bytes only the first 238 are kept; the last 8 are dropped, as the nonce comes
        // from nonce_u64.
        std::memcpy(c.pre_pow.data(), raw.data(), 238);
        g.grin29.push_back(c);
        return Entry::added;
    }
    return Entry::skipped;  // a key-level proof: no header for the chips to work on
}

}  // namespace

bool Goldens::load_file(const std::string& path, std::string& error) {
    // Opened here rather than by the JSON reader so that a missing file reads as one.
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "r"));
    if (!f) {
        error = "cannot read vectors file " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string malformed = "vectors file " + path + ": malformed: ";
    json_error_t jerr;
    std::unique_ptr<json_t, JsonFree> root(json_loadf(f.get(), 0, &jerr));
    if (!root) {
        error = malformed + "line " + std::to_string(jerr.line) + ": " + jerr.text;
        return false;
    }
    // A root that is not an object gives null here, which json_is_array turns down as well.
    json_t* list = json_object_get(root.get(), "vectors");
    if (!json_is_array(list)) {
        error = malformed + "no \"vectors\" list";
        return false;
    }
    // Added to a copy, so that a file that fails adds nothing.
    Goldens more = *this;
    size_t added = 0;
    for (size_t i = 0; i < json_array_size(list); ++i) {
        json_t* v = json_array_get(list, i);
        if (!json_is_object(v)) continue;
        std::string why;
        switch (add_entry(more, v, why)) {
            case Entry::added:
                ++added;
                break;
            case Entry::skipped:
                break;
            case Entry::bad:
                error = malformed + "vector " + std::to_string(i) + ": " + why;
                return false;
        }
    }
    // Counts this file's entries alone, so goldens loaded earlier cannot hide a file that adds
    // none.
    if (added == 0) {
        error = malformed + "no known answer the chips report";
        return false;
    }
    *this = std::move(more);
    return true;
}

// An unknown name gets an empty list, with which load_dir succeeds and loads nothing.
std::vector<std::string> Goldens::files_for(const std::string& algo) {
    if (algo == "ckb") return {"ckb_pow.json"};
    if (algo == "vbk") return {"vbk_golden.json", "vblake.json"};
    if (algo == "grin29") return {"cuckarood29.json"};
    if (algo == "ae") return {"ae_cuckoo.json"};
    return {};
}

// Stops at the first file that fails; what earlier files added stays in the object.
bool Goldens::load_dir(const std::string& dir, const std::string& algo, std::string& error) {
    for (const std::string& f : files_for(algo))
        if (!load_file(dir + "/" + f, error)) return false;
    return true;
}

}  // namespace basalt::sim
