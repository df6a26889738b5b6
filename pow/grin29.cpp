#include "pow/grin29.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "pow/blake2b.h"
#include "pow/siphash.h"

namespace {

using pow_internal::SipLanes;

constexpr int SIZEBITS = 8;
constexpr int SIZE = 1 << SIZEBITS;  // node numbers per side
constexpr int MASK = SIZE - 1;
constexpr int CPBITS = 29 - SIZEBITS;  // the start slot is the top 8 bits of a 29-bit key
constexpr int BITMAP_WORDS = 2 * SIZE / 32;
constexpr uint32_t NIL = 0xFFFFFFFFu;
constexpr uint64_t EMPTY_SLOT = ~0ull;
constexpr uint32_t NODE_MASK = 0x0FFFFFFFu;
// A depth-first search enumerates simple paths; this many link visits per check is far
// beyond what any real proof needs and keeps a crafted record from stalling the chain.
constexpr uint32_t SEARCH_BUDGET = 1u << 16;

// The whole cycle finder of one check: lives on the caller's stack, shared with nobody.
class Graph {
public:
    explicit Graph(int device_id) : device_id_(device_id) {
        std::fill(std::begin(nodesu_), std::end(nodesu_), EMPTY_SLOT);
        std::fill(std::begin(nodesv_), std::end(nodesv_), EMPTY_SLOT);
        std::fill(std::begin(als_), std::end(als_), NIL);
    }

    void add(uint64_t sip, uint32_t edge) {
        const uint32_t dir = edge & 1;
        const uint32_t u =
            compress(nodesu_, npairsu_, static_cast<uint32_t>(sip) & NODE_MASK, dir, 'U');
        const uint32_t v =
            compress(nodesv_, npairsv_, static_cast<uint32_t>(sip >> 32) & NODE_MASK, dir, 'V');
        add_edge(u, v, dir);
    }

    int solutions() const { return nsols_; }
    const uint32_t* solution() const { return &ss_[0][1]; }
    int traced_length() const { return static_cast<int>(ss_[0][0]); }

private:
    // Gives each distinct endpoint value of a side a small node number; the edge's direction
    // only enters the probe key, so both directions meet at the same node. A slot keeps the
    // value above the low 8 bits and the number in them: values never alias and every
    // number below SIZE stays distinct.
    uint32_t compress(uint64_t* nodes, uint32_t& npairs, uint32_t value, uint32_t dir, char side) {
        const uint32_t key = dir | (value << 1);
        uint32_t slot = key >> CPBITS;
        for (int probes = 0; probes < SIZE; ++probes, slot = (slot + 1) & MASK) {
            const uint64_t entry = nodes[slot];
            if (entry == EMPTY_SLOT) {
                if (npairs >= static_cast<uint32_t>(SIZE)) break;
                nodes[slot] = (static_cast<uint64_t>(value) << SIZEBITS) | npairs;
                return npairs++;
            }
            if ((entry >> SIZEBITS) == value) return static_cast<uint32_t>(entry & MASK);
        }
        std::printf("%d %c NODE OVERFLOW at %x\n", device_id_, side, key);
        return 0;
    }

    bool visited(uint32_t n) const { return (bs_[n >> 5] >> (n & 31)) & 1; }
    void mark(uint32_t n) { bs_[n >> 5] |= 1u << (n & 31); }
    void unmark(uint32_t n) { bs_[n >> 5] &= ~(1u << (n & 31)); }

    void add_edge(uint32_t u, uint32_t v, uint32_t dir) {
        const uint32_t vn = v + SIZE;
        const uint32_t from = dir ? vn : u;
        const uint32_t to = dir ? u : vn;
        if (nsols_ < 2 && als_[to] != NIL) {
            uint32_t* sol = ss_[nsols_];
            sol[1] = nlinks_;
            if (!visited(to)) {
                sol[0] = 1;
                if (from != to) cycles_with_link(1, to, from);
            }
        }
        lks_[nlinks_][0] = als_[from];
        lks_[nlinks_][1] = to;
        als_[from] = nlinks_++;
    }

    void cycles_with_link(uint32_t len, uint32_t node, uint32_t dest) {
        mark(node);
        for (uint32_t link = als_[node]; link != NIL && nsols_ < 2; link = lks_[link][0]) {
            if (++steps_ > SEARCH_BUDGET) break;
            uint32_t* sol = ss_[nsols_];
            const uint32_t next = lks_[link][1];
            sol[len + 1] = link;
            if (visited(next)) continue;
            if (next == dest) {
                sol[0] = len + 1;
                if (len + 1 == PROOFSIZE) {
                    // The next record carries on from the same path prefix.
                    if (nsols_ + 1 < 2) std::memcpy(ss_[nsols_ + 1], sol, sizeof ss_[0]);
                    ++nsols_;
                }
            } else if (len + 1 < PROOFSIZE) {
                cycles_with_link(len + 1, next, dest);
            }
        }
        unmark(node);
    }

    int device_id_;
    uint64_t nodesu_[SIZE], nodesv_[SIZE];
    uint32_t npairsu_ = 0, npairsv_ = 0;
    uint32_t als_[2 * SIZE];
    uint32_t lks_[GRIN29_MAX_EDGES][2] = {};
    uint32_t nlinks_ = 0;
    uint32_t ss_[2][PROOFSIZE + 1] = {};
    int nsols_ = 0;
    uint32_t bs_[BITMAP_WORDS] = {};
    uint32_t steps_ = 0;
};

size_t edge_count(unsigned sol_len, size_t room, size_t max_edges) {
    return std::min<size_t>({sol_len / 4u, room, max_edges});
}

}  // namespace

void grin29_keys(uint64_t keys[4], const uint8_t header[GRIN29_HEADER_LEN], uint64_t nonce) {
    uint8_t buf[GRIN29_HEADER_LEN];
    std::memcpy(buf, header, sizeof buf);
    for (int i = 0; i < 8; ++i) buf[238 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
    blake2b_siphash_keys(keys, buf, sizeof buf);
}

namespace {

// The block SipHash of kLanes edges at once. Each edge's 64-step chain is serial, but the
// chains of different edges are independent and run as the lanes of one SipLanes. Two
// lanes measured fastest on x86-64: more spill the sixteen registers. A core with 32-bit
// registers holds one lane's state in eight of its thirteen: a second lane spills.
constexpr int kLanes = sizeof(void*) >= 8 ? 2 : 1;

// out[l] = the block SipHash of edges[l] (see sip_node).
template <int L>
void block_sip(const uint64_t keys[4], const uint32_t* edges, uint64_t* out) {
    SipLanes<25, L> s(keys);
    uint64_t base[L], nonce[L], mine[L] = {}, last[L];
    for (int l = 0; l < L; ++l) base[l] = edges[l] & ~63u;
    for (uint64_t i = 0; i < 64; ++i) {
        for (int l = 0; l < L; ++l) nonce[l] = base[l] + i;
        s.hash24(nonce, last);
        for (int l = 0; l < L; ++l) mine[l] = (edges[l] & 63) == i ? last[l] : mine[l];
    }
    for (int l = 0; l < L; ++l) out[l] = (edges[l] & 63) == 63 ? last[l] : mine[l] ^ last[l];
}

}  // namespace

uint64_t sip_node(const uint64_t keys[4], uint32_t edge) {
    uint64_t out;
    block_sip<1>(keys, &edge, &out);
    return out;
}

namespace {

// Runs `block` (which hashes `width` edges at a time) over the n edges; the tail pads its
// lanes with copies of the last edge.
template <size_t width, typename Block>
void sip_in_groups(const uint32_t* edges, size_t n, uint64_t* out, Block block) {
    size_t i = 0;
    for (; i + width <= n; i += width) block(edges + i, out + i);
    if (i < n) {
        uint32_t tail[width];
        uint64_t tail_out[width];
        for (size_t l = 0; l < width; ++l) tail[l] = edges[std::min(i + l, n - 1)];
        block(tail, tail_out);
        for (size_t l = 0; i + l < n; ++l) out[i + l] = tail_out[l];
    }
}

#ifdef BASALT_POW_AVX2

// Eight edges in two 4-word vectors on processors with AVX2 (chosen at run time; the
// default build assumes only the baseline instruction set). The round is a macro, not
// SipLanes, so that all of it is compiled inside the AVX2 function: a separately compiled
// helper would be built for the baseline and move the vectors through memory.
using Quad = uint64_t __attribute__((vector_size(32)));

#define SIP_QROTL(x, r) (((x) << (r)) | ((x) >> (64 - (r))))
#define SIP_QROUND(q)                 \
    do {                              \
        v0[q] += v1[q];               \
        v2[q] += v3[q];               \
        v1[q] = SIP_QROTL(v1[q], 13); \
        v3[q] = SIP_QROTL(v3[q], 16); \
        v1[q] ^= v0[q];               \
        v3[q] ^= v2[q];               \
        v0[q] = SIP_QROTL(v0[q], 32); \
        v2[q] += v1[q];               \
        v0[q] += v3[q];               \
        v1[q] = SIP_QROTL(v1[q], 17); \
        v3[q] = SIP_QROTL(v3[q], 25); \
        v1[q] ^= v2[q];               \
        v3[q] ^= v0[q];               \
        v2[q] = SIP_QROTL(v2[q], 32); \
    } while (0)
#define SIP_QROUNDS(n)                 \
    for (int r_ = 0; r_ < (n); ++r_) { \
        SIP_QROUND(0);                 \
        SIP_QROUND(1);                 \
    }

BASALT_AVX2_FN void block_sip_avx2(const uint64_t keys[4], const uint32_t* edges, uint64_t* out) {
    Quad v0[2], v1[2], v2[2], v3[2], base[2], pos[2], mine[2], last[2];
    for (int q = 0; q < 2; ++q) {
        v0[q] = Quad{} + keys[0];
        v1[q] = Quad{} + keys[1];
        v2[q] = Quad{} + keys[2];
        v3[q] = Quad{} + keys[3];
        const uint32_t* e = edges + 4 * q;
        base[q] = Quad{e[0] & ~63u, e[1] & ~63u, e[2] & ~63u, e[3] & ~63u};
        pos[q] = Quad{e[0] & 63u, e[1] & 63u, e[2] & 63u, e[3] & 63u};
        mine[q] = Quad{};
    }
    for (uint64_t i = 0; i < 64; ++i) {
        const Quad nonce[2] = {base[0] + i, base[1] + i};
        v3[0] ^= nonce[0];
        v3[1] ^= nonce[1];
        SIP_QROUNDS(2);
        for (int q = 0; q < 2; ++q) {
            v0[q] ^= nonce[q];
            v2[q] ^= 0xff;
        }
        SIP_QROUNDS(4);
        for (int q = 0; q < 2; ++q) {
            last[q] = v0[q] ^ v1[q] ^ v2[q] ^ v3[q];
            mine[q] = pos[q] == i ? last[q] : mine[q];
        }
    }
    for (int q = 0; q < 2; ++q) {
        const Quad r = pos[q] == 63 ? last[q] : mine[q] ^ last[q];
        for (int l = 0; l < 4; ++l) out[4 * q + l] = r[l];
    }
}

#undef SIP_QROUNDS
#undef SIP_QROUND
#undef SIP_QROTL
#endif

#ifdef BASALT_POW_NEON
// 2Q edges' blocks in NEON lanes. Every hash of the blocks is stored and each edge reads
// its own and its block's last at the end: one store per hash instead of a select.
template <int Q>
BASALT_NEON_FN void block_sip_neon(const uint64_t keys[4], const uint32_t* edges, uint64_t* out) {
    pow_internal::SipNeon<25, Q> s;
    s.init(keys);
    uint64x2_t nonce[Q], last[Q];
    for (int q = 0; q < Q; ++q)
        nonce[q] =
            vcombine_u64(vcreate_u64(edges[2 * q] & ~63u), vcreate_u64(edges[2 * q + 1] & ~63u));
    const uint64x2_t one = vdupq_n_u64(1);
    uint64_t hashes[64][2 * Q];
    for (int i = 0; i < 64; ++i) {
        s.hash24(nonce, last);
        for (int q = 0; q < Q; ++q) {
            vst1q_u64(&hashes[i][2 * q], last[q]);
            nonce[q] = vaddq_u64(nonce[q], one);
        }
    }
    for (int l = 0; l < 2 * Q; ++l) {
        const uint32_t pos = edges[l] & 63;
        out[l] = pos == 63 ? hashes[63][l] : hashes[pos][l] ^ hashes[63][l];
    }
}

// Four edges at a time (two vectors per state word keep two dependency chains in flight);
// a tail of one to three edges in pairs.
void sip_nodes_neon(const uint64_t keys[4], const uint32_t* edges, size_t n, uint64_t* out) {
    const size_t whole = n - n % 4;
    sip_in_groups<4>(edges, whole, out,
                     [&](const uint32_t* e, uint64_t* o) { block_sip_neon<2>(keys, e, o); });
    sip_in_groups<2>(edges + whole, n - whole, out + whole,
                     [&](const uint32_t* e, uint64_t* o) { block_sip_neon<1>(keys, e, o); });
}
#endif

}  // namespace

void sip_nodes_scalar(const uint64_t keys[4], const uint32_t* edges, size_t n, uint64_t* out) {
    sip_in_groups<kLanes>(edges, n, out,
                          [&](const uint32_t* e, uint64_t* o) { block_sip<kLanes>(keys, e, o); });
}

void sip_nodes(const uint64_t keys[4], const uint32_t* edges, size_t n, uint64_t* out) {
#ifdef BASALT_POW_AVX2
    if (pow_internal::have_avx2())
        return sip_in_groups<8>(
            edges, n, out, [&](const uint32_t* e, uint64_t* o) { block_sip_avx2(keys, e, o); });
#endif
#ifdef BASALT_POW_NEON
    if (pow_internal::have_neon()) return sip_nodes_neon(keys, edges, n, out);
#endif
    sip_nodes_scalar(keys, edges, n, out);
}

bool grin29_find_cycle(const uint64_t keys[4], std::span<uint32_t> edges, int device_id,
                       int* cycle_len) {
    const size_t n = std::min<size_t>(edges.size(), GRIN29_MAX_EDGES);
    uint64_t sips[GRIN29_MAX_EDGES];
    sip_nodes(keys, edges.data(), n, sips);
    Graph graph(device_id);
    for (size_t i = 0; i < n; ++i) graph.add(sips[i], edges[i]);
    if (graph.solutions() == 0) {
        if (cycle_len) *cycle_len = graph.traced_length();
        return false;
    }
    // Link numbers are edge positions: taking the marked positions in order keeps every read
    // ahead of the writes, so the cycle's edges gather in place.
    const uint32_t* links = graph.solution();
    bool in_cycle[GRIN29_MAX_EDGES] = {};
    for (int i = 0; i < PROOFSIZE; ++i) in_cycle[links[i]] = true;
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i)
        if (in_cycle[i]) edges[kept++] = edges[i];
    std::sort(edges.begin(), edges.begin() + PROOFSIZE);
    if (cycle_len) *cycle_len = PROOFSIZE;
    return true;
}

uint64_t grin29_cycle_hash(const uint32_t edges[PROOFSIZE], uint8_t* digest_out) {
    // 29 bits per edge through a 64-bit window, whole bytes out as they fill.
    uint8_t packed[GRIN29_PACKED_LEN];
    uint64_t window = 0;
    int bits = 0;
    size_t at = 0;
    for (int i = 0; i < PROOFSIZE; ++i) {
        window |= static_cast<uint64_t>(edges[i] & 0x1FFFFFFFu) << bits;
        bits += 29;
        for (; bits >= 8; bits -= 8, window >>= 8) packed[at++] = static_cast<uint8_t>(window);
    }
    if (bits > 0) packed[at++] = static_cast<uint8_t>(window);
    return blake2b_cycle_hash(packed, at, digest_out);
}

int check_nonce_grin29_core(const uint8_t header[GRIN29_HEADER_LEN], uint64_t nonce,
                            uint64_t target, std::span<uint32_t> edges, unsigned sol_len,
                            int device_id, int wc) {
    uint64_t keys[4];
    grin29_keys(keys, header, nonce);
    // The search time is only ever shown in a debug message: read the clock only then.
    const bool timed = opt_log_level >= LOG_DEBUG;
    const auto start =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};

    const size_t n = edge_count(sol_len, edges.size(), GRIN29_MAX_EDGES);
    int cycle_len = 0;
    const bool found = grin29_find_cycle(keys, edges.first(n), device_id, &cycle_len);

    if (timed) {
        const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        applog(LOG_DEBUG, "%s, runtime_id:%d nsols: %d, time: %ld us", "findcycle_grin29",
               device_id, found ? 1 : 0, us);
    }
    applog(LOG_DEBUG, "%s chain %d nonce %llx wc %d sols_len %d cycle len (%d/42)",
           "check_nonce_grin29", device_id, static_cast<unsigned long long>(nonce), wc,
           static_cast<int>(sol_len), cycle_len);
    if (!found) {
        applog(LOG_DEBUG, "chain %d wc %d error_nonce", device_id, wc);
        return CHECK_HW_ERROR;
    }
    const uint64_t h = grin29_cycle_hash(edges.data());
    if (target >= h) return CHECK_SHARE;
    applog(LOG_DEBUG, "nonce %016llx hw target (%016llx:%016llx) not reach pool\n",
           static_cast<unsigned long long>(nonce), static_cast<unsigned long long>(h),
           static_cast<unsigned long long>(target));
    return CHECK_BELOW_TARGET;
}
