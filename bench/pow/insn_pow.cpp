// insn_pow CHECK N: runs one proof-of-work check N times on a known-answer vector, for
// counting instructions under an emulator (scripts/insn-count.sh). The vectors are loaded
// and the check is called once before the counted loop, so a run with N = 0 has the same
// fixed cost and (count(N) - count(0)) / N is the cost of one call. Every call must find
// its share or cycle: the program exits non-zero otherwise. Plain C++ (no benchmark
// library), so it builds for the board too.
#include <blake2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pow/ae.h"
#include "pow/blake2b.h"
#include "pow/ckb.h"
#include "pow/grin29.h"
#include "pow/vbk.h"
#include "reference.h"
#include "vectors.h"

using namespace powtest;

namespace {

using Call = std::function<bool()>;

// The first vector of `file` that has `key` (the vectors' files stay loaded).
json_t* vector_with(const char* file, const char* key) {
    static std::vector<JsonPtr> loaded;
    loaded.push_back(load_vectors(file));
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(loaded.back().get(), "vectors"), i, v) {
        if (json_object_get(v, key)) return v;
    }
    return nullptr;
}

Call ckb(bool from_midstate) {
    json_t* v = vector_with("ckb_pow.json", "eaglesong_input_hex");
    if (!v) return nullptr;
    struct Work {
        std::vector<uint8_t> input, nonce, target;
        uint8_t zeros;
        uint32_t expected;
        CkbMidstate mid;
    };
    auto w = std::make_shared<Work>();
    w->input = hex(str(v, "eaglesong_input_hex"));
    w->nonce = hex(str(v, "nonce_field_hex"));
    w->target = hex(str(v, "target_hex"));
    w->zeros = static_cast<uint8_t>(num(v, "leading_zero_bits"));
    w->expected = static_cast<uint32_t>(num(v, "target_leading_zero_bits"));
    ckb_midstate(w->mid, w->input.data());
    if (from_midstate)
        return [w] {
            return check_nonce_ckb_from(w->mid, w->nonce.data(), w->zeros, w->expected,
                                        w->target.data()) == CHECK_SHARE;
        };
    return [w] {
        return check_nonce_ckb_core(w->input.data(), w->nonce.data(), w->zeros, w->expected,
                                    w->target.data()) == CHECK_SHARE;
    };
}

Call vbk() {
    json_t* v = vector_with("vbk_golden.json", "header_hex");
    if (!v) return nullptr;
    auto header = std::make_shared<std::vector<uint8_t>>(hex(str(v, "header_hex")));
    const auto nonce = static_cast<uint32_t>(num(v, "nonce_u32"));
    const auto zeros = static_cast<uint8_t>(num(v, "leading_zero_bits_first8"));
    return [header, nonce, zeros] {
        uint8_t target[VBK_TARGET_LEN];
        std::memset(target, 0xFF, sizeof target);
        return check_nonce_vbk_core(header->data(), nonce, zeros, 32, target) == CHECK_SHARE;
    };
}

// A GRIN29 header-level proof: the header, its nonce, the keys and the chip's record (the
// cycle's edges in descending order, so the check sorts them).
struct Grin29Proof {
    std::vector<uint8_t> header;
    uint64_t nonce = 0;
    uint64_t keys[4] = {};
    uint32_t record[PROOFSIZE] = {};
};

std::shared_ptr<Grin29Proof> grin29_proof() {
    json_t* v = vector_with("cuckarood29.json", "header_hex");
    if (!v) return nullptr;
    auto p = std::make_shared<Grin29Proof>();
    p->header = hex(str(v, "header_hex"));
    p->nonce = num(v, "nonce_u64");
    keys_of(v, p->keys);
    const auto edges = numbers(v, "edges");
    if (edges.size() != PROOFSIZE || p->header.size() != GRIN29_HEADER_LEN) return nullptr;
    for (int i = 0; i < PROOFSIZE; ++i) p->record[i] = edges[PROOFSIZE - 1 - i];
    return p;
}

// Whose BLAKE2b a count runs: ours (dispatched, or the portable twin) or the hash library's,
// the plain reference code on a core without vectors.
enum class Blake2bPath { Dispatched, Portable, Library };

void blake2b_by(Blake2bPath path, uint8_t digest[32], const uint8_t* in, size_t length) {
    switch (path) {
        case Blake2bPath::Dispatched:
            return blake2b_digest(digest, 32, in, length);
        case Blake2bPath::Portable:
            return blake2b_digest_scalar(digest, 32, in, length);
        case Blake2bPath::Library:
            ::blake2b(digest, in, nullptr, 32, length, 0);
            return;
    }
}

// BLAKE2b-256 of the 246-byte header with the nonce in place: the digest's words are the
// proof's keys.
Call blake2b_246(Blake2bPath path) {
    auto p = grin29_proof();
    if (!p) return nullptr;
    for (int i = 0; i < 8; ++i) p->header[238 + i] = static_cast<uint8_t>(p->nonce >> (56 - 8 * i));
    auto want = std::make_shared<std::vector<uint8_t>>();
    for (uint64_t k : p->keys)
        for (int i = 0; i < 8; ++i) want->push_back(static_cast<uint8_t>(k >> (8 * i)));
    return [p, want, path] {
        uint8_t digest[32];
        blake2b_by(path, digest, p->header.data(), GRIN29_HEADER_LEN);
        return std::memcmp(digest, want->data(), sizeof digest) == 0;
    };
}

Call grin29_verify() {
    auto p = grin29_proof();
    if (!p) return nullptr;
    return [p] {
        uint32_t record[PROOFSIZE];
        std::memcpy(record, p->record, sizeof record);
        return grin29_find_cycle(p->keys, record, 0);
    };
}

// The block SipHash of the record's 42 edges alone, dispatched, portable or the plain
// reference (each edge's block hashed on its own); every node must equal the one-edge
// version's.
enum class SipPath { Dispatched, Portable, Plain };

Call grin29_sip(SipPath path) {
    auto p = grin29_proof();
    if (!p) return nullptr;
    auto want = std::make_shared<std::vector<uint64_t>>();
    for (uint32_t e : p->record) want->push_back(sip_node(p->keys, e));
    return [p, want, path] {
        uint64_t out[PROOFSIZE];
        if (path == SipPath::Plain)
            for (int i = 0; i < PROOFSIZE; ++i)
                out[i] = powref::grin29_sip_node(p->keys, p->record[i]);
        else
            (path == SipPath::Portable ? sip_nodes_scalar : sip_nodes)(p->keys, p->record,
                                                                       PROOFSIZE, out);
        return std::memcmp(out, want->data(), sizeof out) == 0;
    };
}

// The whole check: keys, cycle, cycle hash, target.
Call grin29_check() {
    auto p = grin29_proof();
    if (!p) return nullptr;
    return [p] {
        uint32_t record[PROOFSIZE];
        std::memcpy(record, p->record, sizeof record);
        return check_nonce_grin29_core(p->header.data(), p->nonce, ~0ull, record, 4 * PROOFSIZE, 0,
                                       0) == CHECK_SHARE;
    };
}

struct AeProof {
    uint8_t slot[AE_PREIMAGE_LEN] = {};
    uint32_t nonce = 0;
    uint64_t keys[4] = {};
    uint32_t record[AE_PROOFSIZE] = {};
};

std::shared_ptr<AeProof> ae_proof() {
    json_t* v = vector_with("ae_cuckoo.json", "cycle_edges");
    if (!v) return nullptr;
    auto p = std::make_shared<AeProof>();
    const auto hash = hex(str(v, "header_hash_hex"));
    const uint64_t nonce = num(v, "nonce_u64");
    base64_encode(reinterpret_cast<char*>(p->slot), hash.data(), hash.size());
    for (int i = 0; i < 4; ++i) p->slot[44 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
    p->nonce = static_cast<uint32_t>(nonce);
    keys_of(v, p->keys);
    const auto edges = numbers(v, "cycle_edges");
    if (edges.size() != AE_PROOFSIZE) return nullptr;
    for (int i = 0; i < AE_PROOFSIZE; ++i) p->record[i] = edges[AE_PROOFSIZE - 1 - i];
    return p;
}

Call ae_verify() {
    auto p = ae_proof();
    if (!p) return nullptr;
    return [p] {
        uint32_t record[AE_PROOFSIZE];
        std::memcpy(record, p->record, sizeof record);
        return ae_find_cycle(p->keys, record, 0);
    };
}

// The node values of the record's 42 edges alone, dispatched or portable; every node must
// equal the one-node version's.
Call ae_nodes_of(bool portable) {
    auto p = ae_proof();
    if (!p) return nullptr;
    auto want = std::make_shared<std::vector<uint32_t>>();
    for (uint32_t e : p->record) {
        want->push_back(ae_node(p->keys, 2 * e));
        want->push_back(ae_node(p->keys, 2 * e + 1));
    }
    return [p, want, portable] {
        uint32_t nodes[2 * AE_PROOFSIZE];
        (portable ? ae_nodes_scalar : ae_nodes)(p->keys, p->record, AE_PROOFSIZE, nodes);
        return std::memcmp(nodes, want->data(), sizeof nodes) == 0;
    };
}

Call ae_check() {
    auto p = ae_proof();
    if (!p) return nullptr;
    return [p] {
        uint32_t record[AE_PROOFSIZE];
        std::memcpy(record, p->record, sizeof record);
        return check_nonce_ae_core(p->slot, p->nonce, ~0ull, record, 4 * AE_PROOFSIZE, 0, 0) ==
               CHECK_SHARE;
    };
}

const struct {
    const char* name;
    std::function<Call()> prepare;
    const char* what;
} kChecks[] = {
    {"ckb", [] { return ckb(false); }, "CKB check, whole input"},
    {"ckb-midstate", [] { return ckb(true); }, "CKB check from the work's midstate"},
    {"vbk", vbk, "VBK check"},
    {"blake2b-246", [] { return blake2b_246(Blake2bPath::Dispatched); },
     "BLAKE2b-256 of a 246-byte GRIN29 header"},
    {"blake2b-246-portable", [] { return blake2b_246(Blake2bPath::Portable); },
     "BLAKE2b-256 of a 246-byte GRIN29 header, portable path"},
    {"blake2b-246-library", [] { return blake2b_246(Blake2bPath::Library); },
     "BLAKE2b-256 of a 246-byte GRIN29 header, the hash library's"},
    {"grin29-verify", grin29_verify, "GRIN29 cycle search over a 42-edge record, keys given"},
    {"grin29-sip", [] { return grin29_sip(SipPath::Dispatched); },
     "GRIN29 block SipHash of 42 edges"},
    {"grin29-sip-portable", [] { return grin29_sip(SipPath::Portable); },
     "GRIN29 block SipHash of 42 edges, portable path"},
    {"grin29-sip-plain", [] { return grin29_sip(SipPath::Plain); },
     "GRIN29 block SipHash of 42 edges, plain reference"},
    {"grin29-check", grin29_check, "GRIN29 check: keys, cycle, cycle hash"},
    {"ae-verify", ae_verify, "AE cycle search over a 42-edge record, keys given"},
    {"ae-nodes", [] { return ae_nodes_of(false); }, "AE node values of 42 edges"},
    {"ae-nodes-portable", [] { return ae_nodes_of(true); },
     "AE node values of 42 edges, portable path"},
    {"ae-check", ae_check, "AE check: keys, cycle, cycle hash"},
};

int usage() {
    std::fprintf(stderr, "usage: insn_pow CHECK N\nchecks:\n");
    for (const auto& c : kChecks) std::fprintf(stderr, "  %-22s %s\n", c.name, c.what);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    char* end = nullptr;
    const unsigned long long n = std::strtoull(argv[2], &end, 10);
    if (!*argv[2] || *end) return usage();
    for (const auto& c : kChecks) {
        if (std::strcmp(c.name, argv[1]) != 0) continue;
        const Call call = c.prepare();
        if (!call) {
            std::fprintf(stderr, "insn_pow: no vectors for %s under %s\n", c.name,
                         BASALT_VECTORS_DIR);
            return 1;
        }
        // The first call is outside the count: whatever it sets up once is fixed cost.
        if (!call()) {
            std::fprintf(stderr, "insn_pow: %s failed\n", c.name);
            return 1;
        }
        for (unsigned long long i = 0; i < n; ++i) {
            if (!call()) {
                std::fprintf(stderr, "insn_pow: %s failed on call %llu\n", c.name, i + 1);
                return 1;
            }
        }
        return 0;
    }
    return usage();
}
