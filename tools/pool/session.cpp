// basalt-pool: the helpers every protocol module shares.
#include "tools/pool/session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace basalt::testpool {

// The JSON library does the escaping. json_string gives null for text that is not valid UTF-8, and
// the result is then an empty JSON string, so a reply built around it still parses.
std::string quoted(const std::string& s) {
    json_t* j = json_string(s.c_str());
    // A bare string is neither array nor object, so json_dumps needs JSON_ENCODE_ANY to write it.
    char* out = j ? json_dumps(j, JSON_ENCODE_ANY) : nullptr;
    std::string r = out ? out : "\"\"";
    std::free(out);
    json_decref(j);
    return r;
}

// Only borrows `v`: the caller keeps its reference, and the text that json_dumps allocated is
// freed here.
std::string dump(json_t* v) {
    char* s = v ? json_dumps(v, JSON_ENCODE_ANY | JSON_COMPACT) : nullptr;
    std::string r = s ? s : "null";
    std::free(s);
    return r;
}

// Whole zero bytes add 8 each and the first other byte ends the count: 00 00 1f gives 8 + 8 + 3 =
// 19. All zeros give 8 * n.
int leading_zero_bits(const uint8_t* d, int n) {
    int bits = 0;
    for (int i = 0; i < n; ++i) {
        if (!d[i]) {
            bits += 8;
            continue;
        }
        for (int b = 7; b >= 0 && !(d[i] >> b & 1); --b) ++bits;
        break;
    }
    return bits;
}

// Zero gives 64, since the loop then runs through every bit.
int leading_zero_bits64(uint64_t h) {
    int n = 0;
    for (int b = 63; b >= 0 && !(h >> b & 1); --b) ++n;
    return n;
}

// The caller sets `known_answer` first, as it decides both results here. A known answer that
// misses the target is still accepted, but with `mismatch` set.
void hash_verdict(Verdict& v, bool meets, bool differs) {
    if (v.known_answer && (differs || !meets)) {
        v.note = "recomputed hash differs from the known answer's";
        v.mismatch = true;
    }
    v.accepted = meets || v.known_answer;
    if (!v.accepted) v.reason = "Low difficulty share";
}

bool read_vectors(const std::string& path, const std::string& none,
                  const std::function<bool(json_t*)>& add, std::string& error) {
    // Opened here rather than by the JSON reader so that a missing file reads as one.
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        error = "cannot read vectors file " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string malformed = "vectors file " + path + ": malformed: ";
    json_error_t err;
    json_t* root = json_loadf(f, 0, &err);
    std::fclose(f);
    if (!root) {
        error = malformed + "line " + std::to_string(err.line) + ": " + err.text;
        return false;
    }
    json_t* list = json_object_get(root, "vectors");
    if (!json_is_array(list)) {
        json_decref(root);
        error = malformed + "no \"vectors\" list";
        return false;
    }
    std::size_t i;
    json_t* v;
    std::size_t added = 0;
    json_array_foreach(list, i, v) {
        // `v` is borrowed from `root`, which is released after the loop, so `add` must copy
        // whatever it keeps.
        if (add(v)) ++added;
    }
    json_decref(root);
    if (!added) {
        error = malformed + none;
        return false;
    }
    return true;
}

namespace stratum {

std::string ok(const std::string& id) {
    return "{\"id\":" + id + ",\"result\":true,\"error\":null}";
}

// `id` goes in as it is, so it must already be JSON text, such as dump() returns. The reason is
// free text and has to be quoted.
std::string share_reply(const std::string& id, const Verdict& v) {
    return v.accepted ? ok(id)
                      : "{\"id\":" + id + ",\"result\":false,\"error\":[23," + quoted(v.reason) +
                            ",null]}";
}

std::string subscribed(const std::string& id, int conn, const std::string& nonce1_hex, int n2size) {
    return "{\"id\":" + id + ",\"result\":[[[\"mining.notify\",\"" + std::to_string(conn) +
           "\"]],\"" + nonce1_hex + "\"," + std::to_string(n2size) + "],\"error\":null}";
}

std::string set_extranonce(const std::string& nonce1_hex, int n2size) {
    return "{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[\"" + nonce1_hex + "\"," +
           std::to_string(n2size) + "]}";
}

std::string notify(const std::string& job_id, const std::string& hash_hex,
                   const std::string& target) {
    return "{\"id\":null,\"method\":\"mining.notify\",\"params\":[" + quoted(job_id) + ",\"" +
           hash_hex + "\",0,\"" + target + "\",true]}";
}

// Prefix "x", connection 3, serial 7 and label "0" give "x3-7-0".
std::string job_id(const Options& opts, const char* prefix, int conn, std::size_t serial,
                   const std::string& label) {
    std::string id = prefix + std::to_string(conn) + "-" + std::to_string(serial) + "-" + label;
    if (opts.long_job_id) id += "-" + std::string(64, 'L');
    return id;
}

}  // namespace stratum
}  // namespace basalt::testpool
