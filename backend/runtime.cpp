/*
 * Runs one chain of chips from power-on to power-off and moves work and answers through it. Works
 * go to the hardware through send_one_work, directly from push_work_base or through work_queue and
 * the send_work thread. In the other direction get_response queues raw bytes, and scanhash cuts
 * them into packets, checks them and queues shares on the answer sink. backend_init_base must come
 * before mining or popping answers, and backend_exit_base undoes it in reverse: threads first,
 * then the queues and tables they use.
 */
#include "backend/runtime.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/chip_cmd.h"
#include "backend/packets.h"
#include "base/log.h"
#include "base/option_values.h"
#include "common/blocking_queue.h"
#include "platform/fpga.h"

namespace {

// Every runtime made through the template path; device_id is the index. Start-up appends
// while the operator's web view may already list them: a runtime is stored before the count
// that publishes it.
BackendRuntime* gRuntime[kMaxRuntimes];
std::atomic<int> gRuntimeCount{0};
// Register-I/O runtimes by chain.
BackendRuntime* gRegioRuntime[kMaxRuntimes];
basalt::Mutex gRegioLock;

void name_thread(const char* role, int id) {
    // Linux keeps 15 characters of a thread name, so the role is cut to 10 to leave room for the
    // id: "get_response" on chain 0 becomes "get_respon_0".
    char name[32];
    std::snprintf(name, sizeof name, "%.10s_%d", role, id);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    applog(LOG_NOTICE, "%s on pid %ld", name, static_cast<long>(syscall(SYS_gettid)));
}

void copy_template(BackendRuntime* rt, const BackendTemplate& t) {
    // Assigns just the BackendOps base part, the table of operations; the remaining fields are
    // copied one by one.
    static_cast<BackendOps&>(*rt) = t.ops;
    rt->algo_name = t.algo_name;
    rt->chip_type = t.chip_type;
    rt->chip_num = t.chip_num;
    rt->core_num = t.core_num;
    rt->cycles_per_unit = t.cycles_per_unit;
    rt->nonce_weight.store(t.nonce_weight);
    rt->work_size = t.work_size;
    rt->answer_size = t.answer_size;
    rt->unit_size = t.unit_size;
    rt->work_packet_len = t.work_packet_len;
    rt->nonce_packet_len = t.nonce_packet_len;
    rt->freq = t.freq;
    rt->voltage = t.voltage;
    rt->work_interval = t.work_interval;
    rt->custom_data_size = t.custom_data_size;
    const uint32_t announced = fpga_test_ticket();
    rt->ticket_bits = check_ticket_bits(t, announced);
    rt->test_ticket = t.test_ticket_check ? announced : 0;
    rt->rate_unmeasured = fpga_known_answers_only();
    rt->hal = dev_ctrl();
}

}  // namespace

// An announced value wins over the template's: with a template value of 32, announcing 0 gives 32
// and announcing 40 gives 40. A template value of 0 turns the check off whatever is announced.
uint32_t check_ticket_bits(const BackendTemplate& t, uint32_t announced) {
    if (!t.test_ticket_check) return 0;
    return announced ? announced : t.test_ticket_check;
}

BackendRuntime* runtime_from_template(const BackendTemplate& t) {
    auto* rt = new BackendRuntime();
    copy_template(rt, t);
    return rt;
}

// The runtime's fields are complete before the release store of the count, so a reader that
// acquires the count sees a finished entry. Registration must come from one thread at a time,
// because the index is read and published in separate steps.
BackendRuntime* runtime_register(const BackendTemplate& t, int algo_type) {
    BackendRuntime* rt = runtime_from_template(t);
    rt->algo_type = algo_type;
    const int n = gRuntimeCount.load(std::memory_order_relaxed);
    rt->device_id = n;
    gRuntime[n] = rt;
    gRuntimeCount.store(n + 1, std::memory_order_release);
    return rt;
}

// Hands out the live array, not a copy; entries below the returned count are filled.
BackendRuntime** get_all_created_runtime(int* count) {
    if (count) *count = gRuntimeCount.load(std::memory_order_acquire);
    return gRuntime;
}

// Forgets the runtimes without deleting them.
void backend_registry_reset_for_tests() {
    for (int i = 0; i < gRuntimeCount.load(); ++i) gRuntime[i] = nullptr;
    gRuntimeCount.store(0);
}

// Walks to the end of the chain of sinks, because pop_ans_base and process_packet follow just one
// link. If A already feeds B, redirecting C to A's output makes C feed B directly. A sink that is
// null or points to itself ends the walk.
void redirect_nonce_output(BackendRuntime* src, BackendRuntime* dst) {
    BackendRuntime* end = src;
    while (end->answer_sink && end->answer_sink != end) end = end->answer_sink;
    dst->answer_sink = end;
}

int query_device_num() { return dev_ctrl()->scan_miner_device_hal(); }

const HalOps* dev_ctrl() { return dev_ctrl_hal(); }

// Creates the chain's register-only runtime on first use and returns the same one afterwards. The
// lock covers both the test and the creation, so two callers cannot initialise a chain twice. No
// threads are started here, and rx_queue and reg_queue are one and the same queue.
BackendRuntime* get_fake_regio_runtime(int chain) {
    if (chain < 0 || chain >= kMaxRuntimes) return nullptr;
    basalt::LockGuard lock(gRegioLock);
    if (!gRegioRuntime[chain]) {
        auto* rt = new BackendRuntime();
        rt->device_id = chain;
        rt->hal = dev_ctrl();
        rt->hal->sub_dev_init_hal(chain);
        rt->rx_queue = queue_new(1, 0);
        rt->reg_queue = rt->rx_queue;
        rt->inited.store(1);
        gRegioRuntime[chain] = rt;
    }
    return gRegioRuntime[chain];
}

// Brings the hardware up, then builds the queues and per-chip tables, and starts the threads last,
// since they use all of these at once.
int backend_init_base(BackendRuntime* rt) {
    const HalOps* hal = rt->hal;
    hal->power_on_hal(rt->device_id, rt->voltage);
    hal->softreset_hal(rt->device_id);
    hal->sub_dev_init_hal(rt->device_id);

    rt->rx_queue = queue_new(1, 0);
    // An entry is the answer record followed by an AnswerOrigin, as process_packet packs it.
    rt->answer_queue = queue_new(answer_entry_size(rt), 0);
    rt->reg_queue = queue_new(1, 0);
    rt->work_queue = queue_new(rt->work_size, 0);

    const int chips = rt->chip_num;
    rt->chip_addr.reset(new uint8_t[chips]());
    rt->chip_nonces.reset(new std::atomic<uint32_t>[chips]());
    // Two identities per chip for the repeat test: 4 chips with 8-byte identities take 64 bytes.
    rt->chip_words.reset(new uint8_t[size_t(chips) * 2 * rt->unit_size]());
    // One bit per chip, rounded up to whole words plus one more: 4 chips get 2 words.
    rt->detected_chip_bitmask.reset(new std::atomic<uint32_t>[(chips + 31) / 32 + 1]());
    rt->chip_stats.reset(new ChipStats[chips]());

    rt->rate_given = 0;
    rt->works_sent.store(0);
    rt->nonces.store(0);
    rt->cmd_mode.store(0);
    rt->sensor_extended.store(0);
    rt->freq_in_use.store(0);
    rt->addr_step.store(-1);
    for (auto& c : rt->pool_nonces) c.store(0);

    // A redirection made before the start is kept; otherwise the runtime collects its own answers.
    if (!rt->answer_sink) rt->answer_sink = rt;
    rt->scan_stop.store(0);
    rt->response_stop.store(0);
    rt->send_stop.store(0);

    // Runs while no thread of the chain exists, mirroring global_idx_free, which runs after they
    // have all been joined.
    if (rt->global_idx_init) rt->global_idx_init(rt);

    rt->response_thread = std::thread(get_response, rt);
    rt->scanhash_thread = std::thread(scanhash, rt);
    rt->send_thread = std::thread(send_work, rt);
    rt->inited.store(1);
    return 0;
}

// The received stream is restarted after the resets, so set-up does not read leftovers from before
// them. mining_setup goes up before setup_all_chip because push_work_base and send_work accept
// work under either flag; mining follows once set-up has returned.
int start_mining_base(BackendRuntime* rt) {
    rt->softreset_all_chip(rt);
    rt->hal->softreset_hal(rt->device_id);
    restart_rx_stream(rt);
    rt->mining_setup.store(1);
    rt->setup_all_chip(rt);
    rt->mining.store(1);
    return 0;
}

// The threads and queues stay alive, so mining can start again without a new init. Works that
// send_work dequeues from now on are dropped.
int stop_mining_base(BackendRuntime* rt) {
    rt->softreset_all_chip(rt);
    rt->hal->softreset_hal(rt->device_id);
    rt->mining_setup.store(0);
    rt->mining.store(0);
    return 0;
}

int backend_exit_base(BackendRuntime* rt) {
    rt->mining_setup.store(0);
    rt->mining.store(0);
    rt->inited.store(0);
    rt->softreset_all_chip(rt);

    // The stop flags are set before the wake-ups, so a thread released from its queue finds its
    // flag up. Each thread clears its own flag as it leaves.
    rt->scan_stop.store(1);
    rt->response_stop.store(1);
    rt->send_stop.store(1);
    BlockingQueue* queues[] = {rt->rx_queue, rt->answer_queue, rt->reg_queue, rt->work_queue};
    for (BlockingQueue* q : queues)
        if (q) queue_force_wakeup(q);

    if (rt->response_thread.joinable()) rt->response_thread.join();
    if (rt->scanhash_thread.joinable()) rt->scanhash_thread.join();
    if (rt->send_thread.joinable()) rt->send_thread.join();
    // The work-slot table goes only once no thread of the chain can read it.
    if (rt->global_idx_free) rt->global_idx_free(rt);

    // A consumer woken out of pop_ans_base may still be inside the queue: wait for it
    // before the queue goes. One that never leaves keeps the queue alive.
    bool answer_queue_free = true;
    // Waits about a second at most, in 1 ms steps. The wake-up is repeated each round for
    // consumers still counted in answer_waiters.
    for (int i = 0; rt->answer_waiters.load() > 0; ++i) {
        if (i == 1000) {
            applog(LOG_ERR, "device %d answer queue still in use at exit", rt->device_id);
            answer_queue_free = false;
            break;
        }
        queue_force_wakeup(rt->answer_queue);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Runs after the joins, so the chain's own threads no longer touch these queues.
    for (BlockingQueue* q : queues)
        if (q && (q != rt->answer_queue || answer_queue_free)) queue_free(q);
    rt->rx_queue = rt->answer_queue = rt->reg_queue = rt->work_queue = nullptr;
    rt->chip_addr.reset();
    rt->chip_nonces.reset();
    rt->chip_words.reset();
    rt->detected_chip_bitmask.reset();
    rt->chip_stats.reset();

    // Drops any redirection too: it has to be made again before the next init, or the runtime
    // falls back to its own queue.
    rt->answer_sink = nullptr;
    rt->works_sent.store(0);
    rt->nonces.store(0);
    rt->addr_step.store(-1);
    rt->hal->power_off_hal(rt->device_id);
    return 0;
}

void send_one_work(BackendRuntime* rt, const void* work) {
    // Work packets are at most 253 bytes: a stack buffer keeps the path allocation-free.
    uint8_t packet[kPacketBufferSize] = {};
    int sent;
    {
        basalt::LockGuard lock(rt->send_lock);
        // The slot table is written under send_lock: the packet and its slot stay together.
        rt->work_2_packet(rt, work, packet);
        const int len = static_cast<int>(rt->work_packet_len);
        // Waits until the FIFO has room for the whole packet. send_lock is held meanwhile, so
        // other senders wait too and packets leave in the order of their slots.
        while (rt->hal->dev_get_work_fifo_capacity_hal(rt->device_id) < len) {
        }
        sent = rt->hal->dev_send_work_cmd_hal(rt->device_id, packet, len);
    }
    if (sent > 0)
        bump(rt->works_sent);
    else
        applog(LOG_ERR, "device %d push work failed,errcode %d \n", rt->device_id, sent);
}

int push_work_base(BackendRuntime* rt, const void* work) {
    // Either flag is enough, which lets works through while set-up is still running.
    if (!rt->mining_setup.load() && !rt->mining.load()) return kPushNotMining;
    send_one_work(rt, work);
    return 0;
}

int async_push_work_base(BackendRuntime* rt, const void* work) {
    // Accepted whether or not the chain is mining; send_work decides that when it takes the work
    // out.
    queue_enqueue(rt->work_queue, work, 1);
    return 0;
}

// Blocks on the sink's queue. The caller's buffer must hold a whole entry, the answer and its
// AnswerOrigin, not just answer_size bytes.
int pop_ans_base(BackendRuntime* rt, void* answer) {
    // Kept in a local so that the waiter count is raised and lowered on the same runtime, even if
    // exit clears answer_sink in between.
    BackendRuntime* sink = rt->answer_sink;
    sink->answer_waiters.fetch_add(1);
    queue_dequeue(sink->answer_queue, answer, 1);
    sink->answer_waiters.fetch_sub(1);
    return 0;
}

int try_pop_ans_base(BackendRuntime* rt, void* answer) {
    return queue_try_dequeue(rt->answer_sink->answer_queue, answer, 1);
}

// ---- threads ----

void get_response(BackendRuntime* rt) {
    // Polls the hardware and passes on whatever bytes arrive, with no regard to packet borders;
    // scanhash finds those.
    name_thread("get_response", rt->device_id);
    uint8_t buffer[256];
    auto backoff = std::chrono::microseconds(64);
    for (;;) {
        const int n = rt->hal->dev_read_nonce_reg_data_hal(rt->device_id, buffer, sizeof buffer);
        // Tested after the read, so bytes read while stopping are discarded.
        if (rt->response_stop.load()) {
            rt->response_stop.store(0);
            return;
        }
        if (n > 0) {
            queue_enqueue(rt->rx_queue, buffer, static_cast<uint32_t>(n));
            backoff = std::chrono::microseconds(64);
        } else {
            std::this_thread::sleep_for(backoff);
            // Idle polls slow down from 64 to 128, 256, 512 and then 1000 microseconds; the first
            // data resets the pause.
            backoff = std::min(backoff * 2, std::chrono::microseconds(1000));
        }
    }
}

PacketSplitter::PacketSplitter(uint32_t packet_len)
    : len_(packet_len < 2 ? 2 : (packet_len > kPacketBufferSize ? kPacketBufferSize : packet_len)) {
}

// Tells scanhash how many bytes to take so that a read does not run past the next cut. The header
// is hunted one byte at a time; after it, a 250-byte result without a watch needs 248 more.
uint32_t PacketSplitter::needed() const {
    if (have_ < 2) return 1;
    // Stop where a watched reply would end, to look at it before reading on.
    if (watch_.len && have_ < watch_.len) return watch_.len - have_;
    return len_ - have_;
}

// Decides whether the bytes so far are the register reply being waited for. Only the chip and core
// reply lengths can match; with another watch length the bytes stay part of a result.
bool PacketSplitter::is_watched_reply() const {
    const uint8_t* p = buf_.data();
    if (watch_.len == kChipReplyLen) {
        // Bit 7 of the last byte marks a result; the register byte names the one asked for.
        return !(p[kChipReplyLen - 1] & 0x80) && check_chip_reply(p) == kRegOk &&
               (watch_.reg == kAnyRegister || p[7] == watch_.reg);
    }
    return watch_.len == kCoreReplyLen && check_core_reply(p) == kRegOk;
}

// Advances the splitter by one byte: find AA 55, then collect. have_ counts the bytes held and
// returns to 0 at each cut, while buf_ keeps the finished bytes.
PacketSplitter::Cut PacketSplitter::step(uint8_t b) {
    if (have_ == 0) {
        if (b == 0xAA) {
            buf_[0] = b;
            have_ = 1;
        }
        return Cut::None;
    }
    if (have_ == 1) {
        // AA AA: the second AA may start the header.
        if (b == 0x55) {
            buf_[1] = b;
            have_ = 2;
        } else if (b != 0xAA) {
            have_ = 0;
        }
        // Only a packet length of 2 is complete with the header alone.
        return have_ == 2 && len_ == 2 ? Cut::Packet : Cut::None;
    }
    buf_[have_++] = b;
    // Looked at once, exactly when the watched length is reached. If it does not match, the bytes
    // are kept and collection goes on to the full result length.
    if (watch_.len && have_ == watch_.len && is_watched_reply()) {
        have_ = 0;
        return Cut::Reply;
    }
    if (have_ < len_) return Cut::None;
    have_ = 0;
    return Cut::Packet;
}

// Takes one packet through decoding, the repeat test and the proof check, leaving at the first
// stage that settles it. A share reaches the answer queue only if its pool is not dead.
void process_packet(BackendRuntime* rt, const uint8_t* packet, uint8_t* answer, uint8_t* identity) {
    // The buffer is reused for each packet, so fields of the previous answer must not show
    // through.
    std::memset(answer, 0, rt->answer_size);
    uint8_t identity_valid = 0;
    int chip = 0;
    int pool = 0;
    const auto r = static_cast<PacketResult>(
        rt->packet_2_nonce(rt, packet, answer, &identity_valid, identity, &chip, &pool));
    if (r == kPacketRegReply) {
        // The reader takes replies a chip reply at a time, whatever the results' length.
        queue_enqueue(rt->reg_queue, packet,
                      std::min<uint32_t>(rt->nonce_packet_len, kChipReplyLen));
        return;
    }
    if (r == kPacketCrcError) {
        // A damaged packet cannot be trusted to name its chip, so the error is counted on chip 0.
        bump(rt->chip_stats[0][ChipStat::CrcError]);
        return;
    }
    // Partial and malformed packets end here uncounted.
    if (r != kPacketNonce) return;
    if (chip < 0 || chip >= rt->chip_num) chip = 0;

    // Pool numbers beyond the flag table are never dead and have no counter of their own.
    const bool pool_known = pool >= 0 && pool < kMaxPools;
    const bool dead = pool_known && rt->pool_dead[pool].load(std::memory_order_relaxed);
    // Dead pools skip the repeat test, so their identities do not push out the chip's two
    // remembered ones.
    if (!dead && identity_valid &&
        platform_check_repeat_nonce(rt, chip, identity) == kRepeatNonce) {
        bump(rt->chip_stats[chip][ChipStat::Repeat]);
        return;
    }
    const int check = rt->check_nonce(rt, answer);
    // The check result doubles as the index of the chip statistic; results outside the table are
    // not counted.
    if (check >= 0 && check < kChipStatCount) bump(rt->chip_stats[chip][ChipStat(check)]);
    // Shares and nonces below the pool target both prove that the chip works, so both count as
    // nonces; only shares go further.
    if (check != CHECK_SHARE && check != CHECK_BELOW_TARGET) return;
    bump(rt->chip_nonces[chip]);
    bump(rt->nonces);
    if (pool_known) bump(rt->pool_nonces[pool]);
    if (check == CHECK_SHARE && !dead) {
        // The origin follows the answer bytes, so a consumer of a shared sink can tell which chain
        // and chip found it.
        std::vector<uint8_t> entry(answer_entry_size(rt));
        std::memcpy(entry.data(), answer, rt->answer_size);
        const AnswerOrigin origin = {.chain = rt->device_id, .chip = chip};
        std::memcpy(entry.data() + rt->answer_size, &origin, sizeof origin);
        queue_enqueue(rt->answer_sink->answer_queue, entry.data(), 1);
    }
}

void restart_rx_stream(BackendRuntime* rt) {
    // Without a scanhash thread there is no splitter state to reset, so clearing the queue is
    // enough.
    if (!rt->scanhash_thread.joinable()) {
        queue_clear(rt->rx_queue);
        return;
    }
    // The scanhash thread clears between two chunks, so no chunk taken before the clear
    // is fed to the fresh splitter.
    const uint32_t ask = rt->rx_reset_asked.fetch_add(1) + 1;
    queue_force_wakeup(rt->rx_queue);
    // The signed difference survives wrap-around: with ask 0 and done 0xFFFFFFFF it is -1, so the
    // wait goes on. A later request being served also ends it. The limit is about two seconds.
    for (int i = 0; int32_t(rt->rx_reset_done.load() - ask) < 0; ++i) {
        if (i == 2000) {
            applog(LOG_ERR, "device %d scanhash did not restart its stream", rt->device_id);
            queue_clear(rt->rx_queue);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void scanhash(BackendRuntime* rt) {
    name_thread("scanhash", rt->device_id);
    std::vector<uint8_t> answer(rt->answer_size);
    std::vector<uint8_t> identity(rt->unit_size ? rt->unit_size : 1);
    // The length is folded into 2 to 257: 250 stays 250, while 258 becomes 2.
    PacketSplitter splitter((rt->nonce_packet_len - 2) % 256 + 2);
    uint8_t chunk[kPacketBufferSize];
    for (;;) {
        // The value is read once and that same value is acknowledged, so a request arriving during
        // the clear causes another round.
        const uint32_t asked = rt->rx_reset_asked.load();
        if (asked != rt->rx_reset_done.load()) {
            queue_clear(rt->rx_queue);
            splitter.reset();
            rt->rx_reset_done.store(asked);
        }
        // Refreshed each round before needed(), which depends on it to stop at the end of a
        // watched reply.
        splitter.set_watch({.len = rt->reply_watch_len.load(), .reg = rt->reply_watch_reg.load()});
        const uint32_t n = splitter.needed();
        const int taken = queue_dequeue(rt->rx_queue, chunk, n);
        if (rt->scan_stop.load()) {
            rt->scan_stop.store(0);
            return;
        }
        // Woken without data: a restart of the stream (or a stale wake-up).
        if (!taken) continue;
        splitter.feed(
            chunk, n,
            [&](const uint8_t* packet) {
                process_packet(rt, packet, answer.data(), identity.data());
            },
            [&](const uint8_t* reply) {
                queue_enqueue(rt->reg_queue, reply, rt->reply_watch_len.load());
            });
    }
}

void send_work(BackendRuntime* rt) {
    name_thread("send_work", rt->device_id);
    std::vector<uint8_t> work(rt->work_size);
    for (;;) {
        // Clears the previous work, since a forced wake-up can return without filling the buffer;
        // the stop flag is therefore tested before the record is used.
        std::memset(work.data(), 0, work.size());
        queue_dequeue(rt->work_queue, work.data(), 1);
        if (rt->send_stop.load()) {
            rt->send_stop.store(0);
            return;
        }
        // Works that come out of the queue while the chain is neither setting up nor mining are
        // discarded.
        if (rt->mining_setup.load() || rt->mining.load()) send_one_work(rt, work.data());
    }
}
