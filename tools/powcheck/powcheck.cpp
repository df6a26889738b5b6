// basalt-powcheck: runs every known-answer vector of the given files through the daemon's
// own proof-of-work code and prints one PASS or FAIL line per vector.
#include <jansson.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pow/ae.h"
#include "pow/beam.h"
#include "pow/blake2b.h"
#include "pow/ckb.h"
#include "pow/crc.h"
#include "pow/eaglesong.h"
#include "pow/grin29.h"
#include "pow/vbk.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Digits are lower case, and mismatches are found by comparing such strings, so both sides of a
// comparison have to come from here.
std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// The longest result is "0x", 16 digits and the terminator, 19 characters in all.
std::string num_hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// Collects the mismatches of one vector; a vector passes when there are none.
class Vector {
public:
    // Borrows the JSON value, which must outlive this object.
    explicit Vector(const json_t* v) : v_(v) {}

    const json_t* get(const char* key) const { return json_object_get(v_, key); }
    bool has(const char* key) const { return get(key) != nullptr; }

    // Decodes a hex member. Bad or missing text is recorded as a failure and gives an empty result
    // rather than stopping the check, so a caller that hands the bytes to code expecting a fixed
    // length must test the size first.
    Bytes bytes(const char* key) {
        const char* s = json_string_value(get(key));
        Bytes out;
        if (!s) {
            fail(key, "missing", "a hex string");
            return out;
        }
        const size_t n = std::strlen(s);
        if (n % 2) {
            fail(key, "odd-length hex", s);
            return out;
        }
        for (size_t i = 0; i < n; i += 2) {
            char pair[3] = {s[i], s[i + 1], 0};
            char* end = nullptr;
            const unsigned long b = std::strtoul(pair, &end, 16);
            // strtoul stops at the first character it cannot use, so for "1g" `end` points at the
            // "g" and not at the terminator.
            if (*end) {
                fail(key, "bad hex", s);
                return {};
            }
            out.push_back(static_cast<uint8_t>(b));
        }
        return out;
    }

    // Takes strings as well because a JSON integer is read as signed 64-bit, while keys and nonces
    // can use all 64 bits. Base 0 lets a string be decimal or, with 0x in front, hex.
    uint64_t number(const json_t* f, const char* key) {
        if (json_is_integer(f)) return static_cast<uint64_t>(json_integer_value(f));
        if (json_is_string(f)) return std::strtoull(json_string_value(f), nullptr, 0);
        fail(key, "missing", "a number");
        return 0;
    }
    uint64_t number(const char* key) { return number(get(key), key); }

    // A missing key or one that is not a list gives an empty result without a failure, so callers
    // that need a certain count check it themselves.
    std::vector<uint32_t> numbers(const char* key) {
        std::vector<uint32_t> out;
        size_t i;
        json_t* e;
        json_array_foreach(get(key), i, e) out.push_back(static_cast<uint32_t>(number(e, key)));
        return out;
    }

    void expect(const char* what, const std::string& got, const std::string& want) {
        if (got != want) fail(what, got, want);
    }
    // Numbers are compared as hex text, so a FAIL line shows them in hex.
    void expect(const char* what, uint64_t got, uint64_t want) {
        expect(what, num_hex(got), num_hex(want));
    }
    // The expected value is decoded and encoded again, so upper-case hex in the file still
    // matches. If the member is missing, bytes() records that first and the report says so.
    void expect_bytes(const char* what, const uint8_t* got, size_t n, const char* key) {
        expect(what, to_hex(got, n), to_hex(bytes(key)));
    }

    void fail(const char* what, const std::string& got, const std::string& want) {
        // Only the first mismatch is kept. Later ones often follow from it, and each vector prints
        // a single line.
        if (failure_.empty()) failure_ = std::string(what) + ": got " + got + ", want " + want;
    }
    const std::string& failure() const { return failure_; }

private:
    const json_t* v_;
    std::string failure_;
};

void check_blake2b(Vector& v) {
    const Bytes in = v.bytes("input_hex");
    uint8_t digest[32];
    blake2b(digest, in.data(), in.size());
    v.expect_bytes("digest", digest, sizeof digest, "digest_hex");
}

void check_crc(Vector& v) {
    // A vector without a kind gets an empty one and is checked as a CRC5 over "crc_input_hex".
    const std::string kind =
        json_string_value(v.get("kind")) ? json_string_value(v.get("kind")) : "";
    if (kind == "crc16") {
        const Bytes in = v.bytes("input_hex");
        const auto init = static_cast<uint16_t>(v.number("init"));
        v.expect("crc16", BM_CRC16_WITH_KEY(in.data(), in.size(), init), v.number("crc"));
        // BM_CRC16 takes no start value, so it is compared only for vectors that start from
        // 0xFFFF, where both functions must give the same result.
        if (init == 0xFFFF)
            v.expect("crc16 default", BM_CRC16(in.data(), in.size()), v.number("crc"));
        return;
    }
    const char* field = kind == "crc5" ? "input_hex" : "crc_input_hex";
    const Bytes in = v.bytes(field);
    const uint64_t bits = v.number("bit_count");
    // Checked before the call because BM_CRC5 gets a bare pointer and a bit count: 3 bytes of
    // input allow at most 24 bits.
    if (bits > 8 * in.size()) {
        v.fail("bit_count", num_hex(bits), "at most 8 x input length");
        return;
    }
    v.expect("crc5", BM_CRC5(in.data(), static_cast<unsigned>(bits)), v.number("crc"));
    if (kind == "crc5_frame" || kind == "crc5_reply") {
        const Bytes whole = v.bytes(kind == "crc5_frame" ? "frame_hex" : "packet_hex");
        // The checksum sits in the low five bits of the last byte, and the mask drops the other
        // three: 0xB3 gives 0x13.
        if (!whole.empty()) v.expect("crc5 in last byte", whole.back() & 0x1Fu, v.number("crc"));
    }
}

void check_eaglesong(Vector& v) {
    const Bytes in = v.bytes("input_hex");
    uint8_t digest[32];
    EaglesongHash(digest, in.data(), in.size());
    v.expect_bytes("digest", digest, sizeof digest, "digest_hex");
    v.expect("leading zero bits", leading_zero_bits(digest, sizeof digest),
             v.number("leading_zero_bits"));
}

void check_ckb(Vector& v) {
    const Bytes input = v.bytes("eaglesong_input_hex");
    const Bytes nonce = v.bytes("nonce_field_hex");
    const Bytes target = v.bytes("target_hex");
    // The functions below take bare pointers, so the lengths have to be right before anything is
    // passed on.
    if (input.size() != CKB_INPUT_LEN || nonce.size() != CKB_NONCE_LEN ||
        target.size() != CKB_TARGET_LEN) {
        v.fail("field lengths", "unexpected", "48/16/32 bytes");
        return;
    }
    // Checks the vector against itself: the 48 input bytes must be the 32-byte hash followed by
    // the 16-byte nonce field.
    v.expect("input = pow hash + nonce field", to_hex(input),
             to_hex(v.bytes("pow_hash_hex")) + to_hex(nonce));
    const auto lz = static_cast<uint8_t>(v.number("leading_zero_bits"));
    const auto expected = static_cast<uint32_t>(v.number("target_leading_zero_bits"));
    uint8_t digest[32];
    const int r =
        check_nonce_ckb_core(input.data(), nonce.data(), lz, expected, target.data(), digest);
    v.expect_bytes("digest", digest, sizeof digest, "digest_hex");
    v.expect("leading zero bits", leading_zero_bits(digest, sizeof digest), lz);
    // Only a share passes, so a vector in this file has to meet its own target.
    v.expect("check result", static_cast<uint64_t>(r), CHECK_SHARE);
}

void check_vblake(Vector& v) {
    const Bytes header = v.bytes("header_hex");
    if (header.size() != VBK_HEADER_LEN) {
        v.fail("header length", num_hex(header.size()), "64");
        return;
    }
    uint8_t digest[VBK_DIGEST_LEN];
    vblake_hash(digest, header.data());
    v.expect_bytes("digest", digest, sizeof digest, "digest_hex");
    // Counted over the first 8 digest bytes only, as the pool's judge does, so it is at most 64.
    const uint64_t lz = v.number("leading_zero_bits_first8");
    v.expect("leading zero bits", leading_zero_bits(digest, 8), lz);
    // The nonce is in the vector twice, as a number and inside the header. Bytes 12 34 56 78 must
    // equal 0x12345678, or the share check below would be given a nonce that the header does not
    // hold.
    const auto nonce = static_cast<uint32_t>(v.number("nonce_u32"));
    v.expect("nonce in header bytes 60-63",
             (uint64_t{header[60]} << 24) | (header[61] << 16) | (header[62] << 8) | header[63],
             nonce);
    // Every digest with 32 or more leading zero bits is a share against the loosest target.
    uint8_t target[VBK_TARGET_LEN];
    std::memset(target, 0xFF, sizeof target);
    const int r = check_nonce_vbk_core(header.data(), nonce, static_cast<uint8_t>(lz), 32, target);
    // The verdict turns on the zero bits alone: a vector with 31 must come back as a hardware
    // error, one with 32 as a share.
    v.expect("check result", static_cast<uint64_t>(r), lz >= 32 ? CHECK_SHARE : CHECK_HW_ERROR);
}

// Writes only the entries the list has, up to four, so callers pass an array that is already
// zeroed.
void keys_from(Vector& v, uint64_t keys[4]) {
    const std::vector<uint32_t> dummy;
    size_t i;
    json_t* e;
    json_array_foreach(v.get("keys"), i, e) if (i < 4) keys[i] = v.number(e, "keys");
}

// A list that is short or missing is compared as zeros, so it shows up as a mismatch unless the
// computed key is zero too.
void expect_keys(Vector& v, const uint64_t keys[4]) {
    uint64_t want[4] = {};
    keys_from(v, want);
    for (int i = 0; i < 4; ++i) v.expect("key", keys[i], want[i]);
}

// Works from either of two kinds of vector. With a header, the siphash keys are derived from it
// and the nonce, then compared with the listed ones; without, the listed keys are taken as given.
// The edges and the cycle are then checked with those keys, but the full share check at the end
// needs the header.
void check_grin29(Vector& v) {
    uint64_t keys[4] = {};
    Bytes header;
    uint64_t nonce = 0;
    if (v.has("header_hex")) {
        header = v.bytes("header_hex");
        nonce = v.number("nonce_u64");
        if (header.size() != GRIN29_HEADER_LEN) {
            v.fail("header length", num_hex(header.size()), "246");
            return;
        }
        grin29_keys(keys, header.data(), nonce);
        expect_keys(v, keys);
    } else {
        keys_from(v, keys);
    }
    size_t i;
    json_t* c;
    json_array_foreach(v.get("edge_components"), i, c) {
        Vector comp(c);
        const auto edge = static_cast<uint32_t>(comp.number("edge"));
        const uint64_t sip = sip_node(keys, edge);
        v.expect("sipblock", to_hex(Bytes{}) + num_hex(sip),
                 num_hex(std::strtoull(json_string_value(json_object_get(c, "sipblock_hex")),
                                       nullptr, 16)));
        // The two node numbers are 28 bits each, from the low and the high half of the block:
        // 0x123456789abcdef gives u = 0x9abcdef and v = 0x2345678.
        v.expect("u", sip & 0x0FFFFFFF, comp.number("u"));
        v.expect("v", (sip >> 32) & 0x0FFFFFFF, comp.number("v"));
    }
    std::vector<uint32_t> edges = v.numbers("edges");
    const bool want_cycle = json_is_true(v.get("is_42_cycle"));
    // The search works on `edges` itself, so the listed order is kept here for the comparison
    // below and for the share check.
    const std::vector<uint32_t> original = edges;
    const bool found = grin29_find_cycle(keys, edges, 0);
    v.expect("is 42-cycle", found ? "true" : "false", want_cycle ? "true" : "false");
    // Ends a vector that is meant not to be a cycle, and one where the search disagreed, which has
    // been recorded just above. Neither has a cycle to hash.
    if (!found || !want_cycle) return;
    for (int k = 0; k < PROOFSIZE; ++k) v.expect("cycle edge", edges[k], original[k]);
    uint8_t digest[32];
    const uint64_t h = grin29_cycle_hash(edges.data(), digest);
    v.expect_bytes("cycle hash", digest, sizeof digest, "cycle_hash_hex");
    v.expect("H", h, v.number("H"));
    if (!header.empty()) {
        // Handed over in reverse, so the share check has to find the cycle's order by itself.
        std::vector<uint32_t> record(original.rbegin(), original.rend());  // any order
        const int r = check_nonce_grin29_core(header.data(), nonce, h, record, 4 * PROOFSIZE, 0, 0);
        v.expect("check result", static_cast<uint64_t>(r), CHECK_SHARE);
    }
}

void check_ae(Vector& v) {
    if (!v.has("header_hash_hex")) {  // cycle hash only
        const std::vector<uint32_t> edges = v.numbers("edges");
        // ae_cycle_hash() gets a bare pointer and no count, so the list must have the full number
        // of edges.
        if (edges.size() != AE_PROOFSIZE) {
            v.fail("edge count", num_hex(edges.size()), "42");
            return;
        }
        uint8_t digest[32];
        const uint64_t h = ae_cycle_hash(edges.data(), digest);
        v.expect_bytes("cycle hash", digest, sizeof digest, "cycle_hash_hex");
        v.expect("H", h, v.number("H"));
        return;
    }
    const Bytes hash = v.bytes("header_hash_hex");
    // The slot layout depends on this: 32 bytes encode to 44 base64 characters, which leaves
    // exactly bytes 44 to 47 for the upper nonce word.
    if (hash.size() != 32) {
        v.fail("header hash length", num_hex(hash.size()), "32");
        return;
    }
    const uint64_t nonce64 = v.number("nonce_u64");
    // The chip searches the low half of the nonce and the work slot carries the high half:
    // 0x1122334455667788 splits into 0x55667788 and 0x11223344.
    const auto chip_nonce = static_cast<uint32_t>(nonce64);
    const auto upper = static_cast<uint32_t>(nonce64 >> 32);

    // The work slot's pre-image: base64 of the header hash, the upper nonce word.
    uint8_t slot[AE_PREIMAGE_LEN] = {};
    base64_encode(reinterpret_cast<char*>(slot), hash.data(), hash.size());
    // The upper word goes in big-endian, so 0x11223344 is stored as 11 22 33 44.
    slot[44] = static_cast<uint8_t>(upper >> 24);
    slot[45] = static_cast<uint8_t>(upper >> 16);
    slot[46] = static_cast<uint8_t>(upper >> 8);
    slot[47] = static_cast<uint8_t>(upper);
    uint8_t pre[AE_PREIMAGE_LEN];
    // Builds the pre-image that is hashed from the slot and the chip's nonce. `slot` is kept as
    // well, because the share check at the end starts from it.
    ae_fill_preimage(pre, slot, chip_nonce);
    v.expect_bytes("pre-image", pre, sizeof pre, "preimage_hex");
    const Bytes le = v.bytes("nonce_le_hex");
    char text[12];
    base64_encode(text, le.data(), le.size() < 8 ? le.size() : 8);
    // 8 bytes encode to 12 characters, which fill `text` with no room for a terminator, so the
    // string is built by length.
    v.expect("nonce base64", std::string(text, 12), json_string_value(v.get("nonce_base64")));

    uint64_t keys[4];
    ae_keys(keys, pre);
    expect_keys(v, keys);

    size_t i;
    json_t* e;
    json_array_foreach(v.get("edges"), i, e) {
        Vector ed(e);
        const auto nu = static_cast<uint32_t>(ed.number("n_u"));
        const auto nv = static_cast<uint32_t>(ed.number("n_v"));
        v.expect(
            "siphash u", ae_siphash(keys, nu),
            std::strtoull(json_string_value(json_object_get(e, "siphash_u_hex")), nullptr, 16));
        v.expect(
            "siphash v", ae_siphash(keys, nv),
            std::strtoull(json_string_value(json_object_get(e, "siphash_v_hex")), nullptr, 16));
        v.expect("node u", ae_node(keys, nu), ed.number("node_u"));
        v.expect("node v", ae_node(keys, nv), ed.number("node_v"));
    }
    // Vectors that list only keys and edges are done at this point.
    if (!v.has("cycle_edges")) return;

    const std::vector<uint32_t> cycle = v.numbers("cycle_edges");
    std::vector<uint32_t> record(cycle.rbegin(), cycle.rend());  // the chip's order is any order
    const bool want = json_is_true(v.get("is_42_cycle"));
    const bool found = ae_find_cycle(keys, record, 0);
    v.expect("is 42-cycle", found ? "true" : "false", want ? "true" : "false");
    // The size is tested as well because the loop and the hash below read AE_PROOFSIZE edges.
    if (!found || !want || cycle.size() != AE_PROOFSIZE) return;
    // The search must have put the reversed record back into the listed order, since the cycle
    // hash depends on it.
    for (int k = 0; k < AE_PROOFSIZE; ++k) v.expect("cycle edge", record[k], cycle[k]);
    uint8_t digest[32];
    const uint64_t h = ae_cycle_hash(record.data(), digest);
    v.expect_bytes("cycle hash", digest, sizeof digest, "cycle_hash_hex");
    v.expect("H", h, v.number("H"));
    // `record` is in cycle order by now, so a new reversed copy gives the share check unordered
    // edges again.
    std::vector<uint32_t> again(cycle.rbegin(), cycle.rend());
    const int r = check_nonce_ae_core(slot, chip_nonce, h, again, 4 * AE_PROOFSIZE, 0, 0);
    v.expect("check result", static_cast<uint64_t>(r), CHECK_SHARE);
}

// The unpacked value must equal the listed one exactly, with no tolerance. The file may write the
// difficulty as an integer or a real, as json_number_value reads both.
void check_beam(Vector& v) {
    const auto packed = static_cast<uint32_t>(v.number("packed"));
    const double got = beam_unpack_difficulty(packed);
    const double want = json_number_value(v.get("difficulty"));
    if (got != want) v.fail("difficulty", std::to_string(got), std::to_string(want));
}

struct FileKind {
    const char* name;
    void (*check)(Vector&);
};

// The file's base name picks the checker, so a vector file must keep its name to be checked. The
// pool's golden headers have the same members as the vblake vectors and share their checker.
constexpr FileKind kFileKinds[] = {
    {"blake2b_256.json", check_blake2b},  {"crc.json", check_crc},
    {"eaglesong.json", check_eaglesong},  {"ckb_pow.json", check_ckb},
    {"vblake.json", check_vblake},        {"vbk_golden.json", check_vblake},
    {"cuckarood29.json", check_grin29},   {"ae_cuckoo.json", check_ae},
    {"beam_difficulty.json", check_beam},
};

// Returns the number of failures (a file that cannot be read counts as one).
int check_file(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const FileKind* kind = nullptr;
    for (const auto& k : kFileKinds)
        if (std::strcmp(k.name, base) == 0) kind = &k;
    // A name without a checker counts as a failure, so it also shows in the exit status.
    if (!kind) {
        std::printf("%s FAIL: no checker for this file\n", path);
        return 1;
    }
    json_error_t err;
    json_t* root = json_load_file(path, 0, &err);
    json_t* list = root ? json_object_get(root, "vectors") : nullptr;
    if (!json_is_array(list)) {
        std::printf("%s FAIL: cannot read vectors (%s)\n", path,
                    root ? "no \"vectors\" list" : err.text);
        json_decref(root);
        return 1;
    }
    int failures = 0;
    size_t i;
    json_t* item;
    json_array_foreach(list, i, item) {
        // Each entry starts with no failure recorded, so one bad vector does not affect the next.
        Vector v(item);
        kind->check(v);
        if (v.failure().empty()) {
            std::printf("%s %zu PASS\n", base, i);
        } else {
            std::printf("%s %zu FAIL %s\n", base, i, v.failure().c_str());
            ++failures;
        }
    }
    // Released only after the loop, because each Vector borrows its entry from `root`.
    json_decref(root);
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s VECTORS.json...\n", argv[0]);
        // 2 means wrong usage, which a script can tell from 1, a failed check.
        return 2;
    }
    int failures = 0;
    for (int i = 1; i < argc; ++i) failures += check_file(argv[i]);
    // The count is reduced to 0 or 1, since an exit status keeps only the low 8 bits and 256
    // failures would read as success.
    return failures ? 1 : 0;
}
