// The per-job and per-share costs on the pool side: decoding a job line, preparing and
// building one chain's work record, and turning an answer into a submission line; and
// splitting received bytes into lines.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "backend/ae.h"
#include "backend/ckb.h"
#include "backend/runtime.h"
#include "backend/vbk.h"
#include "base/log.h"
#include "frontend/ae.h"
#include "frontend/ckb.h"
#include "frontend/vbk.h"
#include "pool/pool.h"
#include "pool/stratum.h"

namespace {

// The job id 1f2e3d4c is the same string BM_CkbAnswerToSubmitLine copies into its answer, so
// change both together. BM_RecvLines also uses this text as its sample line.
const std::string kNotify =
    "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"1f2e3d4c\","
    "\"91841de86660024f8a3837a22eae85202ae4a42ce25c91f72f5ededdc31df4ea\",2000,"
    "\"0000000000000000000000000000000000000000000000000000000000000000\",true]}";

// Takes the place of a real push, so the push benchmarks time only the building of the record.
// Sinking the pointer keeps the compiler from dropping that work as unused.
int discard_push(BackendRuntime*, const void* work) {
    benchmark::DoNotOptimize(work);
    return 0;
}

// The static's initialiser runs once, on the first call, so all CKB benchmarks share one pool and
// each sees the job state the earlier ones left. Extranonce and target go in before the notify
// line, so both are in place when the job is decoded.
struct pool* ckb_pool() {
    static struct pool* p = [] {
        opt_log_level = 0;
        struct pool* q = add_pool();
        q->rpc_user = strdup("worker");
        // Builds the array ["aabbccdd", 12]. json_pack returns a new reference, which is released
        // right after the parse, so nothing may go on borrowing from it.
        json_t* arr = json_pack("[si]", "aabbccdd", 12);
        parse_extranonce_ckb(q, arr, 0);
        json_decref(arr);
        // Eight zeros and 56 f's make 64 hex digits, a 32-byte target whose top 32 bits are zero.
        // The temporary string lives until the call returns, which is as long as its c_str() is
        // needed.
        stratum_handle_method_ckb(q, ("{\"method\":\"mining.set_target\",\"params\":[\"00000000" +
                                      std::string(56, 'f') + "\"]}")
                                         .c_str());
        stratum_handle_method_ckb(q, kNotify.c_str());
        return q;
    }();
    return p;
}

void BM_CkbNotify(benchmark::State& state) {
    struct pool* p = ckb_pool();
    for (auto _ : state) benchmark::DoNotOptimize(stratum_handle_method_ckb(p, kNotify.c_str()));
}
BENCHMARK(BM_CkbNotify);

// The work is copied out under job_lock before timing starts, so the loop holds no lock. The same
// copy goes through every pass, so what one pass changes in w is still there in the next.
void BM_CkbPrePushAndPush(benchmark::State& state) {
    struct pool* p = ckb_pool();
    BackendRuntime rt{};
    rt.push_work = discard_push;
    PoolWork w;
    {
        basalt::LockGuard lock(p->job_lock);
        w = p->work;
    }
    for (auto _ : state) {
        pre_push_work_ckb(&w, p, false);
        push_work_ckb(&rt, &w);
    }
}
BENCHMARK(BM_CkbPrePushAndPush);

void BM_CkbAnswerToSubmitLine(benchmark::State& state) {
    struct pool* p = ckb_pool();
    PoolWork w;
    CkbAnswer ans{};
    // Eight characters and the terminator: job_id needs room for at least nine bytes.
    std::strcpy(ans.job_id, "1f2e3d4c");
    std::string line;
    for (auto _ : state) {
        {
            // One lock spans the copy and the pop handler, so both see the same job. Copying the
            // work afresh on each pass keeps an earlier answer's changes out of the next; the line
            // is then built from w after the lock is released.
            basalt::LockGuard lock(p->job_lock);
            w = p->work;
            nonce_pop_handler_ckb(p, &w, &ans, 1);
        }
        stratum_prepare_upstream_work_ckb(&w, p, line);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_CkbAnswerToSubmitLine);

// Each value is wrapped in an object with "data" and "type". The timestamp 4000000000 is above the
// signed 32-bit maximum of 2147483647 but still fits in an unsigned 32-bit field.
const std::string kVbkJob =
    "{\"command\":\"MINING_JOB\",\"job_id\":{\"data\":17,\"type\":\"JOB_ID\"},"
    "\"block_index\":{\"data\":13678733,\"type\":\"BLOCK_INDEX\"},\"block_version\":{\"data\":2,"
    "\"type\":\"BLOCK_VERSION\"},"
    "\"previous_block_hash\":{\"data\":\"000000000000000000000000d4775296386092cf12344de3\","
    "\"type\":\"BLOCK_HASH\"},"
    "\"second_previous_block_hash\":{\"data\":\"000000000000000000000000000000869fa7757d5286b1c3\","
    "\"type\":\"BLOCK_HASH\"},"
    "\"third_previous_block_hash\":{\"data\":\"00000000000000000000000000000051abc8ba29bafe4c17\","
    "\"type\":\"BLOCK_HASH\"},"
    "\"merkle_root\":{\"data\":\"0fa8a775c73a53d3587eef3c09a5d4c3\",\"type\":\"MERKLE_ROOT\"},"
    "\"timestamp\":{\"data\":4000000000,\"type\":\"TIMESTAMP\"},\"difficulty\":{\"data\":175049101,"
    "\"type\":\"DIFFICULTY\"},"
    "\"mining_target\":{\"data\":\"00000000ffffffffffffffffffffffffffffffffffffffff\",\"type\":"
    "\"TARGET\"},"
    "\"extra_nonce_start\":{\"data\":123456789,\"type\":\"EXTRA_NONCE\"}}";
// Carries only a new job id and merkle root, so the other fields must come from a full job
// received earlier; vbk_pool feeds kVbkJob first for that reason.
const std::string kVbkMempool =
    "{\"command\":\"MINING_MEMPOOL_UPDATE\",\"job_id\":{\"data\":18,\"type\":\"JOB_ID\"},"
    "\"new_merkle_root\":{\"data\":\"00112233445566778899aabbccddeeff\",\"type\":\"MERKLE_ROOT\"}}";

// Shared and built once like ckb_pool, but with no extranonce or target step: the job line itself
// carries extra_nonce_start and mining_target.
struct pool* vbk_pool() {
    static struct pool* p = [] {
        opt_log_level = 0;
        struct pool* q = add_pool();
        q->rpc_user = strdup("worker");
        stratum_handle_method_vbk(q, kVbkJob.c_str());
        return q;
    }();
    return p;
}

void BM_VbkJob(benchmark::State& state) {
    struct pool* p = vbk_pool();
    for (auto _ : state) benchmark::DoNotOptimize(stratum_handle_method_vbk(p, kVbkJob.c_str()));
}
BENCHMARK(BM_VbkJob);

// Works on the shared pool, so the VBK benchmarks that run later may find the updated job there
// instead of the one from kVbkJob.
void BM_VbkMempoolUpdate(benchmark::State& state) {
    struct pool* p = vbk_pool();
    for (auto _ : state)
        benchmark::DoNotOptimize(stratum_handle_method_vbk(p, kVbkMempool.c_str()));
}
BENCHMARK(BM_VbkMempoolUpdate);

void BM_VbkPrePushAndPush(benchmark::State& state) {
    struct pool* p = vbk_pool();
    BackendRuntime rt{};
    rt.push_work = discard_push;
    PoolWork w;
    {
        basalt::LockGuard lock(p->job_lock);
        w = p->work;
    }
    for (auto _ : state) {
        pre_push_work_vbk(&w, p, false);
        push_work_vbk(&rt, &w);
    }
}
BENCHMARK(BM_VbkPrePushAndPush);

void BM_VbkAnswerToSubmitLine(benchmark::State& state) {
    struct pool* p = vbk_pool();
    PoolWork w;
    VbkAnswer ans{};
    {
        basalt::LockGuard lock(p->job_lock);
        // The answer names its job by merkle root, 16 bytes at header offset 36. Reading it from
        // the pool's current work, not from kVbkJob, keeps it right whichever VBK benchmarks ran
        // before. Once is enough, as the loop feeds no new job.
        std::memcpy(ans.merkle_root, p->work.job<VbkJob>().header + 36, 16);
    }
    std::string line;
    for (auto _ : state) {
        {
            basalt::LockGuard lock(p->job_lock);
            w = p->work;
            nonce_pop_handler_vbk(p, &w, &ans, 1);
        }
        stratum_prepare_upstream_work_vbk(&w, p, line);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_VbkAnswerToSubmitLine);

const std::string kAeNotify =
    "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"1f2e3d4c\","
    "\"0374ce6cd3351b157a4920050bccdaa2e65a109271ebaf12e6178935c3b6ccd1\",2000,\"0000ffff\",true]}";

// Same pattern as ckb_pool, with a mining.set_difficulty line where CKB has a target. Extranonce
// and difficulty again come before the notify line.
struct pool* ae_pool() {
    static struct pool* p = [] {
        opt_log_level = 0;
        struct pool* q = add_pool();
        q->rpc_user = strdup("worker");
        json_t* arr = json_pack("[si]", "ae000000", 4);
        stratum_parse_extranonce_ae(q, arr, 0);
        json_decref(arr);
        stratum_handle_method_ae(q, "{\"method\":\"mining.set_difficulty\",\"params\":[64]}");
        stratum_handle_method_ae(q, kAeNotify.c_str());
        return q;
    }();
    return p;
}

void BM_AeNotify(benchmark::State& state) {
    struct pool* p = ae_pool();
    for (auto _ : state) benchmark::DoNotOptimize(stratum_handle_method_ae(p, kAeNotify.c_str()));
}
BENCHMARK(BM_AeNotify);

void BM_AePrePushAndPush(benchmark::State& state) {
    struct pool* p = ae_pool();
    BackendRuntime rt{};
    rt.push_work = discard_push;
    PoolWork w;
    {
        basalt::LockGuard lock(p->job_lock);
        w = p->work;
    }
    for (auto _ : state) {
        pre_push_work_ae(&w, p, false);
        push_work_ae(&rt, &w);
    }
}
BENCHMARK(BM_AePrePushAndPush);

// A checked answer into its 42-edge "mining.submit" line.
void BM_AeAnswerToSubmitLine(benchmark::State& state) {
    struct pool* p = ae_pool();
    PoolWork w;
    AeAnswer ans{};
    std::strcpy(ans.job_id, "1f2e3d4c");
    ans.nonce = 0x0e;
    // Synthetic edges, ascending and distinct: 0, 12648430, 25296860 and so on. For 42 edges the
    // largest is 41 * 12648430 = 518585630, below 2^29, so the mask changes none of them; it would
    // matter only for a longer proof.
    for (std::size_t i = 0; i < kProofSize; ++i)
        ans.edges[i] = uint32_t(i * 0x00c0ffee) & 0x1FFFFFFF;
    std::string line;
    for (auto _ : state) {
        {
            basalt::LockGuard lock(p->job_lock);
            w = p->work;
            nonce_pop_handler_ae(p, &w, &ans, 1);
        }
        stratum_prepare_upstream_work_ae(&w, p, line);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_AeAnswerToSubmitLine);

// Lines of a typical job's length, 64 per socket write.
void BM_RecvLines(benchmark::State& state) {
    opt_log_level = 0;
    // Uses a pool of its own, not a shared one, because the function ends by disconnecting it.
    struct pool* p = add_pool();
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    {
        basalt::LockGuard lock(p->stratum_lock);
        p->sock = fds[0];
    }
    std::string burst;
    // The newline ends each line for the receiver. The whole burst, about 13 KB, is written before
    // the first read on the same thread, so it must fit in the socket's buffers or the write would
    // block with nobody reading.
    for (int i = 0; i < 64; ++i) burst += kNotify + "\n";
    for (auto _ : state) {
        (void)!write(fds[1], burst.data(), burst.size());
        // Reads exactly as many lines as were written. Fewer would let data pile up from pass to
        // pass; more would wait for bytes that never come.
        for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(stratum_recv_line(p));
    }
    // One iteration is 64 lines, so the reported item rate is lines per second.
    state.SetItemsProcessed(state.iterations() * 64);
    close(fds[1]);
    stratum_disconnect(p);
}
BENCHMARK(BM_RecvLines);

}  // namespace

BENCHMARK_MAIN();
