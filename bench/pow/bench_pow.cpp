// Time of one nonce check per coin on real proofs from the known-answer vectors, and the raw
// hash rates of Eaglesong and vBlake.
#include <benchmark/benchmark.h>
#include <blake2.h>
#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pow/ae.h"
#include "pow/blake2b.h"
#include "pow/ckb.h"
#include "pow/eaglesong.h"
#include "pow/grin29.h"
#include "pow/vbk.h"
#include "reference.h"
#include "vectors.h"

#if defined(__x86_64__)
// Declared by hand with C linkage. The linker does not check a C function's parameters, so the
// order here (output, input, key, then the three lengths) must match the library's definition.
extern "C" int blake2b_ref(uint8_t* out, const void* in, const void* key, size_t outlen,
                           size_t inlen, size_t keylen);
#endif

namespace {

// Returns the first entry of the file's "vectors" array that has needed_key, or null if the file
// does not load or no entry matches. The result is borrowed from its root, which keep holds for
// the life of the process, so callers must not release it.
json_t* vector_of(const char* file, const char* needed_key) {
    static std::vector<json_t*> keep;
    json_error_t err;
    json_t* root = json_load_file((std::string(BASALT_VECTORS_DIR) + "/" + file).c_str(), 0, &err);
    if (!root) return nullptr;
    keep.push_back(root);
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root, "vectors"), i,
                       v) if (json_object_get(v, needed_key)) return v;
    return nullptr;
}

// Decodes two digits at a time: "0aff" gives the bytes 10 and 255. A missing key gives an empty
// vector, and an odd last digit is ignored.
std::vector<uint8_t> hex(json_t* v, const char* key) {
    const char* s = json_string_value(json_object_get(v, key));
    std::vector<uint8_t> out;
    for (size_t i = 0; s && s[i] && s[i + 1]; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(s + i, 2), nullptr, 16)));
    return out;
}

// The number is stored as a JSON string and must be present. Base 0 lets the prefix choose the
// radix: "0x10" is 16, "10" is 10 and "010" is 8.
uint64_t num(json_t* v, const char* key) {
    return std::stoull(json_string_value(json_object_get(v, key)), nullptr, 0);
}

// The CKB check three ways: the whole input hashed (check_nonce_ckb_core), from the work's
// midstate (what the chain's check runs for every nonce after a work's first), and the plain
// reference version (the sponge as it was: three permutations of the plain round loop).
enum class CkbPath { Core, Midstate, Plain };

// Path is a compile-time constant, so if constexpr leaves a single call in each instantiation and
// no branch is timed.
template <CkbPath Path>
void BM_CkbCheck(benchmark::State& state) {
    json_t* v = vector_of("ckb_pow.json", "eaglesong_input_hex");
    if (!v) return state.SkipWithError("no vectors");
    const auto input = hex(v, "eaglesong_input_hex");
    const auto nonce = hex(v, "nonce_field_hex");
    const auto target = hex(v, "target_hex");
    CkbMidstate mid;
    // Computed once before the loop, so the midstate variant's time leaves out the cost of making
    // it.
    ckb_midstate(mid, input.data());
    // The arguments 52 and 51 stand where insn_pow.cpp passes the vector's leading_zero_bits and
    // target_leading_zero_bits. They are fixed here, so choosing a vector with other counts means
    // changing them too.
    for (auto _ : state) {
        if constexpr (Path == CkbPath::Core)
            benchmark::DoNotOptimize(
                check_nonce_ckb_core(input.data(), nonce.data(), 52, 51, target.data()));
        else if constexpr (Path == CkbPath::Midstate)
            benchmark::DoNotOptimize(
                check_nonce_ckb_from(mid, nonce.data(), 52, 51, target.data()));
        else
            benchmark::DoNotOptimize(
                powref::ckb_check(input.data(), nonce.data(), 52, 51, target.data()));
    }
}
// Name() replaces the template spelling in the report. The shared prefix lets a filter on
// BM_CkbCheck select all three variants.
BENCHMARK_TEMPLATE(BM_CkbCheck, CkbPath::Core)->Name("BM_CkbCheck");
BENCHMARK_TEMPLATE(BM_CkbCheck, CkbPath::Midstate)->Name("BM_CkbCheck/midstate");
BENCHMARK_TEMPLATE(BM_CkbCheck, CkbPath::Plain)->Name("BM_CkbCheck/plain");

void BM_VbkCheck(benchmark::State& state) {
    json_t* v = vector_of("vbk_golden.json", "header_hex");
    if (!v) return state.SkipWithError("no vectors");
    const auto header = hex(v, "header_hex");
    const auto nonce = static_cast<uint32_t>(num(v, "nonce_u32"));
    uint8_t target[VBK_TARGET_LEN];
    // An all-ones target is the largest possible value, so the comparison with it cannot turn the
    // hash down.
    std::memset(target, 0xFF, sizeof target);
    for (auto _ : state)
        benchmark::DoNotOptimize(check_nonce_vbk_core(header.data(), nonce, 33, 32, target));
}
BENCHMARK(BM_VbkCheck);

void BM_Grin29Check(benchmark::State& state) {
    json_t* v = vector_of("cuckarood29.json", "header_hex");
    if (!v) return state.SkipWithError("no vectors");
    const auto header = hex(v, "header_hex");
    const uint64_t nonce = num(v, "nonce_u64");
    const auto proof = powtest::numbers(v, "edges");
    // Turns the vector's edge list round into the chip's descending order, so the check has real
    // sorting to do.
    std::vector<uint32_t> record(proof.rbegin(), proof.rend());
    // The arguments after the nonce are the largest 64-bit target, the record, and its length in
    // bytes: 42 edges of 4 bytes are 168. The record's copy, with its allocation, is part of the
    // measured time.
    for (auto _ : state) {
        std::vector<uint32_t> r = record;  // the check sorts the record in place
        benchmark::DoNotOptimize(
            check_nonce_grin29_core(header.data(), nonce, ~0ull, r, 168, 0, 0));
    }
}
BENCHMARK(BM_Grin29Check)->Unit(benchmark::kMicrosecond);

void BM_AeCheck(benchmark::State& state) {
    json_t* v = vector_of("ae_cuckoo.json", "cycle_edges");
    if (!v) return state.SkipWithError("no vectors");
    const auto hash = hex(v, "header_hash_hex");
    const uint64_t nonce = num(v, "nonce_u64");
    uint8_t slot[AE_PREIMAGE_LEN] = {};
    // Base64 turns the 32-byte hash into 44 characters, which fill bytes 0 to 43 of the slot. The
    // nonce bytes are written afterwards, so a terminator from the encoder could not overwrite
    // them.
    base64_encode(reinterpret_cast<char*>(slot), hash.data(), hash.size());
    // Stores the nonce's upper half, highest byte first, in bytes 44 to 47; the lower half goes to
    // the check as an argument. For 0x0102030405060708 the slot gets 01 02 03 04 and the argument
    // is 0x05060708.
    for (int i = 0; i < 4; ++i) slot[44 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
    const auto proof = powtest::numbers(v, "cycle_edges");
    std::vector<uint32_t> record(proof.rbegin(), proof.rend());
    for (auto _ : state) {
        std::vector<uint32_t> r = record;
        benchmark::DoNotOptimize(
            check_nonce_ae_core(slot, static_cast<uint32_t>(nonce), ~0ull, r, 168, 0, 0));
    }
}
BENCHMARK(BM_AeCheck)->Unit(benchmark::kMicrosecond);

// The cycle searches alone, keys given, over a proof's 42 edges in the chip's (reversed)
// order: SipHash of the record's edges, the graph, the cycle's edges sorted.
template <size_t ProofSize, typename FindCycle>
void verify(benchmark::State& state, const char* file, const char* needed_key,
            const char* edges_key, FindCycle find_cycle) {
    json_t* v = vector_of(file, needed_key);
    if (!v) return state.SkipWithError("no vectors");
    uint64_t keys[4];
    powtest::keys_of(v, keys);
    const auto proof = powtest::numbers(v, edges_key);
    const std::vector<uint32_t> record(proof.rbegin(), proof.rend());
    // Holds exactly ProofSize edges, and the copy below writes as many as the vector lists, so
    // that list must not be longer.
    uint32_t r[ProofSize];
    for (auto _ : state) {
        // The search reorders r, so each pass starts from a fresh copy; otherwise later passes
        // would time input that is already sorted. Copying into a stack array avoids the
        // allocation that the full checks above include.
        std::copy(record.begin(), record.end(), r);
        benchmark::DoNotOptimize(find_cycle(keys, r));
    }
}

void BM_Grin29Verify(benchmark::State& state) {
    verify<PROOFSIZE>(state, "cuckarood29.json", "header_hex", "edges",
                      [](const uint64_t* k, uint32_t* r) {
                          // Inside the lambda r is a bare pointer, so its length is supplied again
                          // with PROOFSIZE.
                          return grin29_find_cycle(k, {r, PROOFSIZE}, 0);
                      });
}
BENCHMARK(BM_Grin29Verify)->Unit(benchmark::kMicrosecond);

// "cycle_edges" serves twice: it selects the vector and names the list of edges to read from it.
void BM_AeVerify(benchmark::State& state) {
    verify<AE_PROOFSIZE>(state, "ae_cuckoo.json", "cycle_edges", "cycle_edges",
                         [](const uint64_t* k, uint32_t* r) {
                             return ae_find_cycle(k, {r, AE_PROOFSIZE}, 0);
                         });
}
BENCHMARK(BM_AeVerify)->Unit(benchmark::kMicrosecond);

// The parts of the GRIN29 check that changed, fast and plain: the block SipHash of the 42
// edges of a proof, and the packing and hashing of the cycle.
enum class SipPath { Dispatched, Scalar, Plain };

template <SipPath Path>
void BM_Grin29SipNodes(benchmark::State& state) {
    const uint64_t keys[4] = {1, 2, 3, 4};
    uint32_t e[PROOFSIZE];
    // The product wraps modulo 2^32 and the mask keeps 29 bits, which scatters the edges: i = 1
    // gives 0x1E3779B1 and i = 2 gives 0x1C6EF362. They form no real cycle, which does not matter
    // when only the hashing is timed.
    for (int i = 0; i < PROOFSIZE; ++i) e[i] = uint32_t(i * 0x9E3779B1u) & 0x1FFFFFFFu;
    uint64_t out[PROOFSIZE];
    for (auto _ : state) {
        if constexpr (Path == SipPath::Plain)
            for (int i = 0; i < PROOFSIZE; ++i) out[i] = powref::grin29_sip_node(keys, e[i]);
        else if constexpr (Path == SipPath::Scalar)
            sip_nodes_scalar(keys, e, PROOFSIZE, out);
        else
            sip_nodes(keys, e, PROOFSIZE, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK_TEMPLATE(BM_Grin29SipNodes, SipPath::Dispatched)
    ->Name("BM_Grin29SipNodes")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Grin29SipNodes, SipPath::Scalar)
    ->Name("BM_Grin29SipNodes/scalar")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Grin29SipNodes, SipPath::Plain)
    ->Name("BM_Grin29SipNodes/plain")
    ->Unit(benchmark::kMicrosecond);

template <bool Plain>
void BM_Grin29CycleHash(benchmark::State& state) {
    uint32_t e[PROOFSIZE];
    for (int i = 0; i < PROOFSIZE; ++i) e[i] = uint32_t(i * 0x9E3779B1u) & 0x1FFFFFFFu;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Plain ? powref::grin29_cycle_hash(e) : grin29_cycle_hash(e));
        // Flips the lowest bit so that the input differs from the last pass and the compiler
        // cannot move the hash out of the loop. e[0] starts at 0 and alternates between 0 and 1.
        e[0] ^= 1;
    }
}
BENCHMARK_TEMPLATE(BM_Grin29CycleHash, false)->Name("BM_Grin29CycleHash");
BENCHMARK_TEMPLATE(BM_Grin29CycleHash, true)->Name("BM_Grin29CycleHash/plain");

// BLAKE2b-256 of a GRIN29 header's 246 bytes (the key derivation of every GRIN29 check):
// the internal one (dispatched, and its portable twin), the hash library's (whichever path it
// dispatches to here) and, on x86-64, the library's plain reference C code, which its x86
// build exports beside the vector paths (the board's build has only that one, as `blake2b`).
enum class Blake2bPath { Dispatched, Scalar, Library, Reference };

// The reference arm exists only on x86-64, as does its registration below. Elsewhere that path
// would fall through to the last arm and time the dispatched version under the wrong name, so keep
// the two guards together.
template <Blake2bPath Path>
void BM_Blake2b246(benchmark::State& state) {
    uint8_t in[GRIN29_HEADER_LEN] = {1, 2, 3};
    uint8_t out[32];
    for (auto _ : state) {
        // The leading :: picks the library's six-argument function over the internal
        // three-argument one. A null key with key length 0 means plain, unkeyed hashing.
        if constexpr (Path == Blake2bPath::Library)
            ::blake2b(out, in, nullptr, sizeof out, sizeof in, 0);
#if defined(__x86_64__)
        else if constexpr (Path == Blake2bPath::Reference)
            blake2b_ref(out, in, nullptr, sizeof out, sizeof in, 0);
#endif
        else if constexpr (Path == Blake2bPath::Scalar)
            blake2b_digest_scalar(out, sizeof out, in, sizeof in);
        else
            blake2b(out, in, sizeof in);
        // Feeds the digest back into the input, so each hash depends on the one before. Passes
        // cannot overlap in the processor or be merged by the compiler.
        in[0] = out[0];
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK_TEMPLATE(BM_Blake2b246, Blake2bPath::Dispatched)->Name("BM_Blake2b246");
BENCHMARK_TEMPLATE(BM_Blake2b246, Blake2bPath::Scalar)->Name("BM_Blake2b246/scalar");
BENCHMARK_TEMPLATE(BM_Blake2b246, Blake2bPath::Library)->Name("BM_Blake2b246/library");
#if defined(__x86_64__)
BENCHMARK_TEMPLATE(BM_Blake2b246, Blake2bPath::Reference)->Name("BM_Blake2b246/reference");
#endif

void BM_EaglesongHash48(benchmark::State& state) {
    uint8_t in[48] = {1, 2, 3};
    uint8_t out[32];
    for (auto _ : state) {
        EaglesongHash(out, in, sizeof in);
        // Chains the passes as BM_Blake2b246 does, by changing one byte inside the 48-byte input.
        in[40] = out[0];
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EaglesongHash48);

// The permutation is a template argument, so each instantiation calls its function directly and
// not through a run-time pointer. It works on s in place, so each pass starts from the previous
// result and needs no other chaining.
template <void (*Perm)(uint32_t*)>
void BM_EaglesongPermutation(benchmark::State& state) {
    uint32_t s[16] = {1, 2, 3};
    for (auto _ : state) {
        Perm(s);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_EaglesongPermutation, EaglesongPermutation)
    ->Name("BM_EaglesongPermutation/unrolled");
BENCHMARK_TEMPLATE(BM_EaglesongPermutation, EaglesongPermutationPlain)
    ->Name("BM_EaglesongPermutation/plain");

void BM_VblakeHash(benchmark::State& state) {
    uint8_t header[64] = {1, 2, 3};
    uint8_t out[24];
    for (auto _ : state) {
        vblake_hash(out, header);
        // Puts the first output byte into the last of the 64 header bytes, so each hash must wait
        // for the previous one.
        header[63] = out[0];
        benchmark::DoNotOptimize(out);
    }
    // One item is one hash, so the reported rate is hashes per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VblakeHash);

}  // namespace

BENCHMARK_MAIN();
