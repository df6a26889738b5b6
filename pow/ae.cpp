#include "pow/ae.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "pow/blake2b.h"
#include "pow/siphash.h"

namespace {

using pow_internal::rotl64;
using pow_internal::SipLanes;
using pow_internal::SipState;

constexpr int MAP_SLOTS = 256;
constexpr int MAP_MASK = MAP_SLOTS - 1;
constexpr int NODE_BITS = 30;
constexpr uint64_t NODE_MASK = (1ull << NODE_BITS) - 1;

struct NodePair {
    uint32_t u, v;  // 29-bit node values
};

// The path-following cycle finder of one check, on the caller's stack: the node map keys
// are 30-bit node ids (2 x value on the U side, 2 x value + 1 on the V side).
class CuckooGraph {
public:
    // Returns false when the record must be given up (an illegal cycle in the map).
    bool add_edge(uint32_t uval, uint32_t vval) {
        const uint32_t u0 = 2 * uval;
        const uint32_t v0 = 2 * vval + 1;
        if (u0 == 0) return true;
        int nu = path(u0, us_);
        int nv = path(v0, vs_);
        if (nu == kIllegal || nv == kIllegal) return false;
        if (nu == kTooLong || nv == kTooLong) return true;
        if (us_[nu] == vs_[nv]) {
            const int common = std::min(nu, nv);
            nu -= common;
            nv -= common;
            while (us_[nu] != vs_[nv]) {
                ++nu;
                ++nv;
            }
            if (nu + nv + 1 == AE_PROOFSIZE && !found_) record(u0, v0, nu, nv);
            return true;
        }
        if (nu < nv) {
            while (nu--) set(us_[nu + 1], us_[nu]);
            set(u0, v0);
        } else {
            while (nv--) set(vs_[nv + 1], vs_[nv]);
            set(v0, u0);
        }
        return true;
    }

    bool found() const { return found_; }
    const NodePair* cycle() const { return cycle_; }

private:
    static constexpr int kTooLong = -1;
    static constexpr int kIllegal = -2;

    uint32_t get(uint32_t key) const {
        uint32_t slot = key >> 22;
        for (int i = 0; i < MAP_SLOTS; ++i, slot = (slot + 1) & MAP_MASK) {
            const uint64_t entry = map_[slot];
            if (entry == 0) return 0;
            if ((entry >> NODE_BITS) == key) return static_cast<uint32_t>(entry & NODE_MASK);
        }
        return 0;
    }

    void set(uint32_t key, uint32_t value) {
        uint32_t slot = key >> 22;
        for (int i = 0; i < MAP_SLOTS; ++i, slot = (slot + 1) & MAP_MASK) {
            const uint64_t entry = map_[slot];
            if (entry == 0 || (entry >> NODE_BITS) == key) {
                map_[slot] = (static_cast<uint64_t>(key) << NODE_BITS) | value;
                return;
            }
        }
        // Every added edge gives one node a successor, so a record of at most 180 edges
        // cannot fill the 256 slots; a full map only drops the link.
    }

    // Follows u through the map into `nodes`; returns the index of the root.
    int path(uint32_t u, uint32_t* nodes) const {
        int n = 0;
        for (; u; u = get(u)) {
            if (n >= AE_MAX_PATH) {
                const uint32_t start = nodes[0];
                int pos = n;
                while (pos-- && nodes[pos] != u) {
                }
                if (pos < 0) {
                    std::printf("\nWARNINIG: maximum path length exceeded");
                    return kTooLong;
                }
                std::printf("illegal %4d-cycle from node %d\n", AE_MAX_PATH - pos,
                            static_cast<int>(start));
                return kIllegal;
            }
            nodes[n++] = u;
        }
        return n - 1;
    }

    void record(uint32_t u0, uint32_t v0, int nu, int nv) {
        int n = 0;
        cycle_[n++] = {u0 >> 1, v0 >> 1};
        while (nu--) cycle_[n++] = {us_[(nu + 1) & ~1] >> 1, us_[nu | 1] >> 1};
        while (nv--) cycle_[n++] = {vs_[nv | 1] >> 1, vs_[(nv + 1) & ~1] >> 1};
        found_ = (n == AE_PROOFSIZE);
    }

    uint64_t map_[MAP_SLOTS] = {};
    // The paths are written before they are read and the cycle only once found: no need
    // to clear them for every check.
    uint32_t us_[AE_MAX_PATH];
    uint32_t vs_[AE_MAX_PATH];
    NodePair cycle_[AE_PROOFSIZE];
    bool found_ = false;
};

// Finds the record edges behind a cycle's node pairs: an open-addressing table of the 42
// pairs, each of which can be taken once, so a repeated record edge cannot stand in for a
// missing one.
class CyclePairs {
public:
    explicit CyclePairs(const NodePair* cycle) : cycle_(cycle) {
        std::fill(std::begin(slots_), std::end(slots_), kEmpty);
        for (int c = 0; c < AE_PROOFSIZE; ++c) {
            uint32_t slot = start(cycle[c]);
            while (slots_[slot] != kEmpty) slot = (slot + 1) & kMask;
            slots_[slot] = static_cast<int8_t>(c);
        }
    }

    // True when `pair` is one of the cycle's pairs not taken yet; takes it.
    bool take(NodePair pair) {
        for (uint32_t slot = start(pair); slots_[slot] != kEmpty; slot = (slot + 1) & kMask) {
            const int c = slots_[slot];
            if (!taken_[c] && cycle_[c].u == pair.u && cycle_[c].v == pair.v) {
                taken_[c] = true;
                return true;
            }
        }
        return false;
    }

private:
    static constexpr int kSlots = 128;  // at most a third full
    static constexpr uint32_t kMask = kSlots - 1;
    static constexpr int8_t kEmpty = -1;

    // Node values are SipHash output: their bits mix well enough to index by.
    static uint32_t start(NodePair p) { return (p.u ^ (p.v >> 7)) & kMask; }

    const NodePair* cycle_;
    int8_t slots_[kSlots];
    bool taken_[AE_PROOFSIZE] = {};
};

// The portable path hashes kLanes node numbers (2e or 2e + 1) at once as the lanes of one
// SipLanes: two interleaved on 64-bit processors, one on 32-bit ones (a second lane spills
// the thirteen usable registers).
constexpr int kLanes = sizeof(void*) >= 8 ? 2 : 1;

uint32_t node_value(uint64_t h) { return static_cast<uint32_t>(rotl64(h, 17) & 0x1FFFFFFFu); }

#ifdef BASALT_POW_NEON
// The U and V node of Q edges at once: lane pair q holds edge q's numbers 2e and 2e + 1.
template <int Q>
BASALT_NEON_FN void nodes_neon(const uint64_t keys[4], const uint32_t* edges, uint32_t* nodes) {
    pow_internal::SipNeon<21, Q> s;
    s.init(keys);
    const uint32x2_t side = vcreate_u32(1ull << 32);  // {0, 1}
    uint64x2_t n[Q], h[Q];
    for (int q = 0; q < Q; ++q)
        n[q] = vmovl_u32(vorr_u32(vshl_n_u32(vdup_n_u32(edges[q]), 1), side));
    s.hash24(n, h);
    const uint32x2_t mask = vdup_n_u32(0x1FFFFFFFu);
    for (int q = 0; q < Q; ++q) {
        const uint64x2_t r = pow_internal::SipNeon<21, Q>::template rotl<17>(h[q]);
        vst1_u32(nodes + 2 * q, vand_u32(vmovn_u64(r), mask));
    }
}

void ae_nodes_neon(const uint64_t keys[4], const uint32_t* edges, size_t n, uint32_t* nodes) {
    size_t i = 0;
    for (; i + 2 <= n; i += 2) nodes_neon<2>(keys, edges + i, nodes + 2 * i);
    if (i < n) nodes_neon<1>(keys, edges + i, nodes + 2 * i);
}
#endif

}  // namespace

size_t base64_encode(char* out, const uint8_t* in, size_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t b0 = in[i];
        const uint32_t b1 = i + 1 < length ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? in[i + 2] : 0;
        const uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = kAlphabet[(triple >> 18) & 63];
        out[o++] = kAlphabet[(triple >> 12) & 63];
        out[o++] = i + 1 < length ? kAlphabet[(triple >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? kAlphabet[triple & 63] : '=';
    }
    return o;
}

void ae_fill_preimage(uint8_t out[AE_PREIMAGE_LEN], const uint8_t preimage[AE_PREIMAGE_LEN],
                      uint32_t chip_nonce) {
    std::memcpy(out, preimage, AE_PREIMAGE_LEN);
    const uint8_t nonce[8] = {
        static_cast<uint8_t>(chip_nonce),
        static_cast<uint8_t>(chip_nonce >> 8),
        static_cast<uint8_t>(chip_nonce >> 16),
        static_cast<uint8_t>(chip_nonce >> 24),
        preimage[47],
        preimage[46],
        preimage[45],
        preimage[44],
    };
    char text[12];
    base64_encode(text, nonce, sizeof nonce);
    std::memcpy(out + 44, text, sizeof text);
}

void ae_keys(uint64_t keys[4], const uint8_t preimage[AE_PREIMAGE_LEN]) {
    blake2b_siphash_keys(keys, preimage, AE_PREIMAGE_LEN);
}

void ae_nodes_scalar(const uint64_t keys[4], const uint32_t* edges, size_t n, uint32_t* nodes) {
    for (size_t i = 0; i < 2 * n; i += kLanes) {
        uint64_t numbers[kLanes], h[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            const size_t k = i + l;
            numbers[l] = 2 * edges[k / 2] + static_cast<uint32_t>(k & 1);  // mod 2^32
        }
        SipLanes<21, kLanes> s(keys);
        s.hash24(numbers, h);
        for (int l = 0; l < kLanes; ++l) nodes[i + l] = node_value(h[l]);
    }
}

void ae_nodes(const uint64_t keys[4], const uint32_t* edges, size_t n, uint32_t* nodes) {
#ifdef BASALT_POW_NEON
    if (pow_internal::have_neon()) return ae_nodes_neon(keys, edges, n, nodes);
#endif
    ae_nodes_scalar(keys, edges, n, nodes);
}

uint64_t ae_siphash(const uint64_t keys[4], uint64_t n) {
    SipState<21> s(keys);
    return s.hash24(n);
}

uint32_t ae_node(const uint64_t keys[4], uint32_t n) { return node_value(ae_siphash(keys, n)); }

bool ae_find_cycle(const uint64_t keys[4], std::span<uint32_t> edges, int device_id) {
    const size_t n = std::min<size_t>(edges.size(), AE_MAX_EDGES);
    uint32_t nodes[2 * AE_MAX_EDGES];
    ae_nodes(keys, edges.data(), n, nodes);
    CuckooGraph graph;
    (void)device_id;  // the path messages name the start node, not the chain
    for (size_t i = 0; i < n; ++i)
        if (!graph.add_edge(nodes[2 * i], nodes[2 * i + 1])) return false;
    if (!graph.found()) return false;

    // The record edges behind the cycle's node pairs, in record order.
    CyclePairs pairs(graph.cycle());
    uint32_t picked[AE_PROOFSIZE];
    int count = 0;
    for (size_t i = 0; i < n && count < AE_PROOFSIZE; ++i)
        if (pairs.take({nodes[2 * i], nodes[2 * i + 1]})) picked[count++] = edges[i];
    if (count != AE_PROOFSIZE) return false;
    std::sort(picked, picked + AE_PROOFSIZE);
    std::copy(picked, picked + AE_PROOFSIZE, edges.begin());
    return true;
}

uint64_t ae_cycle_hash(const uint32_t edges[AE_PROOFSIZE], uint8_t* digest_out) {
    uint8_t packed[4 * AE_PROOFSIZE];
    for (int i = 0; i < AE_PROOFSIZE; ++i) {
        packed[4 * i] = static_cast<uint8_t>(edges[i] >> 24);
        packed[4 * i + 1] = static_cast<uint8_t>(edges[i] >> 16);
        packed[4 * i + 2] = static_cast<uint8_t>(edges[i] >> 8);
        packed[4 * i + 3] = static_cast<uint8_t>(edges[i]);
    }
    return blake2b_cycle_hash(packed, sizeof packed, digest_out);
}

int check_nonce_ae_core(const uint8_t preimage[AE_PREIMAGE_LEN], uint32_t nonce, uint64_t target,
                        std::span<uint32_t> edges, unsigned sol_len, int device_id, int wc) {
    uint8_t filled[AE_PREIMAGE_LEN];
    ae_fill_preimage(filled, preimage, nonce);
    uint64_t keys[4];
    ae_keys(keys, filled);
    const auto start = std::chrono::steady_clock::now();

    const size_t n =
        std::min<size_t>({sol_len / 4u, edges.size(), static_cast<size_t>(AE_MAX_EDGES)});
    const bool found = ae_find_cycle(keys, edges.first(n), device_id);
    if (found) applog(LOG_DEBUG, "[FindCycle] get golden nonce!");

    const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    applog(LOG_DEBUG, "[FindCycle], runtime_id:%d time: %ld us", device_id, us);
    if (!found) {
        applog(LOG_DEBUG, "chain %d wc %d error_nonce %08x", device_id, wc, nonce);
        return CHECK_HW_ERROR;
    }
    const uint64_t h = ae_cycle_hash(edges.data());
    if (target >= h) return CHECK_SHARE;
    applog(LOG_DEBUG, "wc %d nonce %08x hw target (%016llx > %016llx) not reach pool\n", wc, nonce,
           static_cast<unsigned long long>(h), static_cast<unsigned long long>(target));
    return CHECK_BELOW_TARGET;
}
