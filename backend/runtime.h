// The per-chain back-end runtime: a copy of its algorithm's template (operation slots
// and constants) plus the chain's counters, queues, threads and locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "base/option_values.h"
#include "common/thread_annotations.h"
#include "platform/hal.h"
#include "pow/check.h"

struct BlockingQueue;
struct BackendRuntime;

// The nonce checks return a CheckResult (pow/check.h): 0 share, 1 valid below the pool
// target, 2 hardware error, 3 difficulty mismatch.

// Results of the packet decoders.
enum PacketResult : int {
    kPacketNonce = 0,
    kPacketRegReply = 1,
    kPacketCrcError = 2,
    // A packet whose length or numbering cannot belong to a solution; dropped uncounted.
    kPacketMalformed = 3,
    // One packet of a multi-packet solution; the solution is not complete yet.
    kPacketPartial = 5,
};

// Result of push_work_base while the chain is not set up.
constexpr int kPushNotMining = 4;

constexpr int kMaxRuntimes = 256;
// A register read that takes a reply from any register (the status collectors).
constexpr int kAnyRegister = -1;
// Scratch buffer of the splitter: larger than any result packet.
constexpr int kPacketBufferSize = 512;

// The counters every chip has: one per check result, then the repeats and the CRC errors.
enum class ChipStat : int {
    Share = CHECK_SHARE,
    BelowPool = CHECK_BELOW_TARGET,
    HwError = CHECK_HW_ERROR,
    DiffMismatch = CHECK_DIFF_MISMATCH,
    Repeat = 4,    // a nonce the chip reported twice, dropped unchecked
    CrcError = 5,  // a result packet with a bad CRC (always counted on the first chip)
};
constexpr int kChipStatCount = 6;

struct ChipStats {
    std::array<std::atomic<uint64_t>, kChipStatCount> counts{};
    std::atomic<uint64_t>& operator[](ChipStat s) { return counts[static_cast<size_t>(s)]; }
    const std::atomic<uint64_t>& operator[](ChipStat s) const {
        return counts[static_cast<size_t>(s)];
    }
};

// Counters written by one thread and read without a lock by the monitor and the API.
inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline void bump(std::atomic<uint32_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The operation slots, in table order.
struct BackendOps {
    int (*backend_init)(BackendRuntime*);
    int (*start_mining)(BackendRuntime*);
    int (*stop_mining)(BackendRuntime*);
    int (*backend_exit)(BackendRuntime*);
    int (*push_work)(BackendRuntime*, const void* work);
    int (*async_push_work)(BackendRuntime*, const void* work);
    int (*pop_ans)(BackendRuntime*, void* answer);
    int (*try_pop_ans)(BackendRuntime*, void* answer);
    int (*softreset_all_chip)(BackendRuntime*);
    int (*setup_all_chip)(BackendRuntime*);
    int (*work_2_packet)(BackendRuntime*, const void* work, uint8_t* packet);
    // packet holds nonce_packet_len bytes starting with AA 55.
    int (*packet_2_nonce)(BackendRuntime*, const uint8_t* packet, void* answer,
                          uint8_t* identity_valid, uint8_t* identity, int* chip, int* pool);
    // May rewrite the answer (the sorted cycle of a grin29 or ae proof).
    int (*check_nonce)(BackendRuntime*, void* answer);
    int (*global_idx_init)(BackendRuntime*);
    int (*global_idx_free)(BackendRuntime*);
    int (*set_baud)(BackendRuntime*, int baud);
    int (*get_algo_type)(BackendRuntime*, int* count, uint32_t* values);
    int (*get_chip_status)(BackendRuntime*);
    int (*get_theory_hashrate)(BackendRuntime*, double* rate);
    int (*set_boot_config)(BackendRuntime*, uint32_t work_mode);
    int (*set_sensor_extern_mode)(BackendRuntime*);
    int (*read_sensor_temp_local)(BackendRuntime*, int* temp, int* valid, uint8_t chip_addr);
    int (*read_sensor_temp_remote)(BackendRuntime*, int* temp, int* valid, uint8_t chip_addr);
    int (*parameter_update)(BackendRuntime*, int freq_switch, float freq, int voltage_switch,
                            int voltage);
    int (*get_pcba_test_level)(BackendRuntime*, int* level);
};

// A per-algorithm template: the slots and the constants every runtime starts from.
struct BackendTemplate {
    BackendOps ops;
    const char* algo_name;
    uint32_t chip_type;
    int32_t chip_num;
    int32_t core_num;
    uint32_t cycles_per_unit;
    int32_t nonce_weight;
    uint32_t work_size;
    uint32_t answer_size;
    uint32_t unit_size;
    uint32_t work_packet_len;
    uint32_t nonce_packet_len;
    float freq;
    int32_t voltage;
    uint32_t work_interval;
    uint32_t custom_data_size;
    // The chips' ticket (leading zero bits of every nonce they report) when the nonce check
    // judges by it and may take a simulated board's test ticket in its place; 0 for the
    // chip types whose check has no ticket (cycles, beam).
    uint32_t test_ticket_check = 0;
};

// The leading zero bits the nonce check of a chip type needs: its chips' ticket, or the
// test ticket a simulated board announced (`announced`, 0: none) when the chip type's
// check takes one.
uint32_t check_ticket_bits(const BackendTemplate& t, uint32_t announced);

// What a chip type's nonce check keeps from one check to the next on its chain (the ckb
// check's Eaglesong states per work slot). Made by the chip type's global_idx_init, used
// only by the chain's scanhash thread, freed with the runtime.
struct CheckCache {
    virtual ~CheckCache() = default;
};

struct BackendRuntime : BackendOps {
    // Identity and state.
    int32_t device_id = 0;
    std::atomic<uint8_t> inited{0};
    std::atomic<uint8_t> mining_setup{0};
    std::atomic<uint8_t> mining{0};
    const char* algo_name = "";
    uint32_t chip_type = 0;
    int32_t chip_num = 0;
    int32_t core_num = 0;
    uint32_t cycles_per_unit = 0;
    int32_t algo_type = 0;
    std::atomic<int32_t> chips_found{0};
    std::atomic<int32_t> addr_step{0};
    std::atomic<int32_t> nonce_weight{0};
    // The leading zero bits the nonce check needs (check_ticket_bits at creation), and the
    // simulated board's test ticket when the check takes it in place of the chips' (0: a
    // real board, or a check without a ticket). Set once, before the chain's threads start.
    uint32_t ticket_bits = 0;
    uint32_t test_ticket = 0;
    // A simulated board whose chips send known answers only, as the simulator announced it:
    // they come once per work, at no chip's rate, so the chain's rate cannot be measured and
    // the chip test and the rate checks do not judge it. False on a real board.
    bool rate_unmeasured = false;

    // Counters and per-chip tables.
    std::atomic<uint64_t> works_sent{0};
    std::atomic<uint64_t> nonces{0};
    std::unique_ptr<ChipStats[]> chip_stats;
    uint8_t rate_given = 0;
    std::atomic<int32_t> freq_in_use{0};
    double rate_value = 0;
    std::unique_ptr<std::atomic<uint32_t>[]> chip_nonces;
    std::unique_ptr<uint8_t[]> chip_words;  // chip_num x 2 x unit_size, newest first
    std::unique_ptr<uint8_t[]> chip_addr;
    std::unique_ptr<std::atomic<uint32_t>[]> detected_chip_bitmask;
    std::atomic<int32_t> cmd_mode{0};
    std::atomic<int32_t> sensor_extended{0};
    std::array<std::atomic<uint8_t>, kMaxPools> pool_dead{};
    std::array<std::atomic<uint64_t>, kMaxPools> pool_nonces{};

    // Work-slot table of the packet formats.
    std::unique_ptr<uint8_t[]> custom_data;
    uint32_t custom_data_size = 0;
    std::unique_ptr<CheckCache> check_cache;

    // Sizes.
    uint32_t work_size = 0;
    uint32_t answer_size = 0;
    uint32_t unit_size = 0;
    uint32_t work_packet_len = 0;
    uint32_t nonce_packet_len = 0;

    // Queues; on a register-I/O runtime rx_queue and reg_queue are one queue.
    BlockingQueue* work_queue = nullptr;
    BlockingQueue* rx_queue = nullptr;
    BlockingQueue* answer_queue = nullptr;
    BlockingQueue* reg_queue = nullptr;

    BackendRuntime* answer_sink = nullptr;
    // Consumers blocked in pop_ans_base on this runtime's answer_queue; the exit frees
    // the queue only once they are gone.
    std::atomic<int32_t> answer_waiters{0};

    // The reply the register read in progress waits for (length 0: none). Set under
    // cmd_lock, so one read at a time; the scanhash thread reads it before every chunk.
    std::atomic<uint8_t> reply_watch_len{0};
    std::atomic<int16_t> reply_watch_reg{kAnyRegister};

    std::thread scanhash_thread;
    std::thread response_thread;
    std::thread send_thread;
    std::atomic<uint8_t> scan_stop{0};
    std::atomic<uint8_t> response_stop{0};
    std::atomic<uint8_t> send_stop{0};
    // A fresh start of the byte stream: start_mining_base asks, the scanhash thread empties
    // rx_queue and its splitter between two packets and answers with the number it served.
    std::atomic<uint32_t> rx_reset_asked{0};
    std::atomic<uint32_t> rx_reset_done{0};

    // Lock order: cmd_lock before reg_lock.
    basalt::Mutex cmd_lock ACQUIRED_BEFORE(reg_lock);
    basalt::Mutex reg_lock;
    basalt::Mutex send_lock;

    // Tunables.
    float freq = 0;
    int32_t voltage = 0;
    int32_t pcba_test_level = 0;
    uint32_t work_interval = 0;

    // The device operations the runtime reaches its chain through.
    const HalOps* hal = nullptr;
};

// Each chip type's template (backend_template_<type>) and its unregistered copy
// (runtime_ctrl_<type>) are declared in the chip type's own header.

// Copies a template into a fresh runtime (not registered).
BackendRuntime* runtime_from_template(const BackendTemplate& t);
// Copies a template into a fresh runtime of the given algorithm, registered with the next
// device number (the coin table's runtime_ctrl picks the template).
BackendRuntime* runtime_register(const BackendTemplate& t, int algo_type);
BackendRuntime** get_all_created_runtime(int* count);
void redirect_nonce_output(BackendRuntime* src, BackendRuntime* dst);
int query_device_num();
const HalOps* dev_ctrl();
BackendRuntime* get_fake_regio_runtime(int chain);

int backend_init_base(BackendRuntime* rt);
int start_mining_base(BackendRuntime* rt);
int stop_mining_base(BackendRuntime* rt);
int backend_exit_base(BackendRuntime* rt);
int push_work_base(BackendRuntime* rt, const void* work);
int async_push_work_base(BackendRuntime* rt, const void* work);
// Each entry of the answer queue is the coin's answer record (answer_size bytes) followed
// by where it came from, so that the share's reply is counted for its chain and a share
// the submit side drops as a repeat for its chip.
struct AnswerOrigin {
    int32_t chain = -1;  // the runtime's device_id, the board's chain order
    int32_t chip = -1;
};
inline uint32_t answer_entry_size(const BackendRuntime* rt) {
    return rt->answer_size + static_cast<uint32_t>(sizeof(AnswerOrigin));
}
inline AnswerOrigin answer_origin(const BackendRuntime* rt, const void* entry) {
    AnswerOrigin origin;
    std::memcpy(&origin, static_cast<const uint8_t*>(entry) + rt->answer_size, sizeof origin);
    return origin;
}

// Take one entry (answer_entry_size bytes) of the answer sink's queue.
int pop_ans_base(BackendRuntime* rt, void* answer);
int try_pop_ans_base(BackendRuntime* rt, void* answer);

// Builds one work packet and sends it on the chain (the push and the send-work thread).
void send_one_work(BackendRuntime* rt, const void* work);

// The splitter of the scanhash thread: finds AA 55 headers in the byte stream and cuts
// nonce_packet_len-byte packets. needed() tells how many bytes may be fed next without
// passing a packet boundary, so a reader can take them from its queue in one piece.
// While a register read waits, the reply it waits for: the splitter picks it out of a
// stream of longer result packets by its own framing.
struct ReplyWatch {
    uint8_t len = 0;         // reply length; 0 while no read is outstanding
    int reg = kAnyRegister;  // register byte of a chip reply, or any
};

class PacketSplitter {
public:
    explicit PacketSplitter(uint32_t packet_len);
    uint32_t needed() const;
    // Feeds bytes; calls on_packet(packet) for every complete packet and, while a watch is
    // set, on_reply(reply) for every register reply it recognises.
    template <typename F, typename R>
    void feed(const uint8_t* data, std::size_t n, F&& on_packet, R&& on_reply) {
        for (std::size_t i = 0; i < n; ++i) {
            switch (step(data[i])) {
                case Cut::Packet:
                    on_packet(static_cast<const uint8_t*>(buf_.data()));
                    break;
                case Cut::Reply:
                    on_reply(static_cast<const uint8_t*>(buf_.data()));
                    break;
                case Cut::None:
                    break;
            }
        }
    }
    template <typename F>
    void feed(const uint8_t* data, std::size_t n, F&& on_packet) {
        feed(data, n, on_packet, [](const uint8_t*) {});
    }
    uint32_t packet_len() const { return len_; }
    // Forgets a partial packet.
    void reset() { have_ = 0; }
    // Only replies shorter than the result packets need a watch: a chain whose results
    // have the reply's length tells them apart in its decoder.
    void set_watch(ReplyWatch w) { watch_ = w.len && w.len < len_ ? w : ReplyWatch{}; }

private:
    enum class Cut { None, Packet, Reply };
    Cut step(uint8_t b);
    bool is_watched_reply() const;
    uint32_t len_;       // header included
    uint32_t have_ = 0;  // bytes of the current packet; 0 or 1 while synchronising
    ReplyWatch watch_;
    std::array<uint8_t, kPacketBufferSize> buf_{};
};

// What the scanhash thread does with one packet: decode, repeat test, check, count and
// queue. answer and identity are scratch buffers of answer_size and unit_size bytes.
void process_packet(BackendRuntime* rt, const uint8_t* packet, uint8_t* answer, uint8_t* identity);

// Reads the chain's UART into rx_queue (one per chain).
void get_response(BackendRuntime* rt);
void scanhash(BackendRuntime* rt);
// Drops what the chain sent so far: the bytes in rx_queue and a partial packet of the
// scanhash thread, so that the next reply is cut from its own header.
void restart_rx_stream(BackendRuntime* rt);
void send_work(BackendRuntime* rt);

// Test hook: creates and registers a runtime from a template without the AlgoType map.
void backend_registry_reset_for_tests();
