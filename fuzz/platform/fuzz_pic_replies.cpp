// Arbitrary voltage-controller replies through every controller read: the daemon must
// check each reply before it uses a byte of it. The board is a fake FPGA started once; each
// input is cut into replies that the controller gives in turn.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "platform/hal.h"
#include "platform/pic.h"
#include "platform/platform.h"
#include "tests/platform/fake_fpga.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Replies handed out one per request; an empty reply once they are used up.
struct Replies {
    std::mutex mu;
    std::vector<Bytes> queue;
    size_t next = 0;
    Bytes take() {
        std::lock_guard lock(mu);
        return next < queue.size() ? queue[next++] : Bytes{};
    }
    void reset(std::vector<Bytes> q) {
        std::lock_guard lock(mu);
        queue = std::move(q);
        next = 0;
    }
};

struct Board {
    basalt::test::TempDir tmp;
    std::unique_ptr<basalt::test::FakeFpga> fpga;
    Replies replies;
    int h = -1;
    Board() {
        opt_log_level = 0;
        fpga = std::make_unique<basalt::test::FakeFpga>(tmp.path);
        basalt::test::write_hal_conf(tmp.path, 1);
        setenv("BASALT_FPGA_DEV", fpga->socket_path().c_str(), 1);
        setenv("HAL_CONFIG_PATH", tmp.path.c_str(), 1);
        setenv("BASALT_GPIO_ROOT", tmp.path.c_str(), 1);
        fpga->set(basalt::test::word::kPlug, 0x1);
        if (dev_init_hal() != 0) std::abort();
        h = g_chain_info[0].i2c_fd;
        fpga->set_pic([this](int, const Bytes&) { return replies.take(); });
    }
};

}  // namespace

// No controller is there to wait for.
void pic_pause_ms(int) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Board board;
    // Each reply is a length byte (at most 40) and that many bytes.
    std::vector<Bytes> queue;
    for (size_t at = 0; at < size && queue.size() < 64;) {
        const size_t len = data[at++] % 41;
        const size_t n = len < size - at ? len : size - at;
        queue.emplace_back(data + at, data + at + n);
        at += n;
    }
    board.replies.reset(std::move(queue));
    const int h = board.h;
    uint8_t out[64] = {};
    uint8_t a = 0, b = 0;
    uint16_t freq = 0;
    uint16_t isl[3] = {};
    (void)get_PIC16F1704_software_version(h, out);
    (void)get_PIC16F1704_freq(h, &freq);
    (void)get_PIC16F1704_voltage(h, out);
    (void)read_hash_id_PIC16F1704(h, out);
    (void)read_temperature_offset_PIC16F1704(h, out);
    (void)read_PIC16F1704_flash_pointer(h, &a, &b);
    (void)read_PIC16F1704_flash_data(h, out);
    (void)read_dc_dc(h, 1, out);
    (void)get_chain_isl_voltage(h, isl, 3);
    (void)read_data_from_PIC16F1704_flash(h, out, 0, 35);
    (void)heart_beat_PIC16F1704(h);
    (void)enable_PIC16F1704_dc_dc(h, 1);
    return 0;
}
