/*
 * Fills a HalOps table with functions that touch no device. What a runtime sends is copied into
 * the one FakeHal instance, and what it reads is drained from the bytes a test queued in rx. That
 * instance outlives the single test, so reset() has to run between tests or old frames, callbacks
 * and results carry over.
 */
#include "tests/backend/fake_hal.h"

#include <algorithm>
#include <cstring>

#include "pow/crc.h"

namespace {

int scan() { return 1; }
int sub_init(int) { return 0; }
int dev_init() { return 0; }
int config(int baud) {
    auto& f = FakeHal::instance();
    std::lock_guard<std::mutex> l(f.m);
    f.configured_bauds.push_back(baud);
    return 0;
}
int power_on(int, int) { return 0; }
int power_off(int) { return 0; }
int hardreset(int) { return 0; }
void softreset(int) {}
int chain_id(int d) { return d; }
int send_work(int, const uint8_t* b, int n) {
    auto& f = FakeHal::instance();
    std::lock_guard<std::mutex> l(f.m);
    f.work_packets.emplace_back(b, b + n);
    // A negative work_result reports the whole packet as sent; zero or more is returned as it
    // stands, so a test can fake a short send.
    return f.work_result < 0 ? n : f.work_result;
}
int send_reg(int, const uint8_t* b, int n) {
    auto& f = FakeHal::instance();
    std::function<void(const std::vector<uint8_t>&)> cb;
    std::vector<uint8_t> frame(b, b + n);
    {
        std::lock_guard<std::mutex> l(f.m);
        f.reg_frames.push_back(frame);
        cb = f.on_reg_frame;
    }
    // The callback runs with the mutex held, since reply() appends to rx without locking. It must
    // not call back into a function that locks, because std::mutex is not recursive.
    if (cb) {
        std::lock_guard<std::mutex> l(f.m);
        cb(frame);
    }
    return n;
}
int read_data(int, uint8_t* buf, int size) {
    auto& f = FakeHal::instance();
    std::lock_guard<std::mutex> l(f.m);
    // With rx empty this is 0, and the read returns at once instead of waiting.
    const int n = std::min<int>(size, static_cast<int>(f.rx.size()));
    if (n > 0) std::memcpy(buf, f.rx.data(), n);
    f.rx.erase(f.rx.begin(), f.rx.begin() + n);
    return n;
}
int capacity(int) { return 65536; }
int zero(int) { return 0; }
int dma(int, void*) { return 0; }
int pic(int, int op, uint32_t arg, uint8_t* buf) {
    auto& f = FakeHal::instance();
    if (op == 0x34 && (arg >> 16) == 6) std::memcpy(buf, f.pic_flash, 6);
    return f.pic_result;
}
int dev_exit() { return 0; }

// The entries are positional and must keep the order of the HalOps fields.
const HalOps kOps = {scan,      sub_init, dev_init,  config,   power_on,  power_off, hardreset,
                     softreset, chain_id, send_work, send_reg, read_data, capacity,  capacity,
                     zero,      dma,      zero,      pic,      dev_exit};

}  // namespace

FakeHal& FakeHal::instance() {
    static FakeHal f;
    return f;
}

const HalOps* FakeHal::ops() { return &kOps; }

void FakeHal::reset() {
    std::lock_guard<std::mutex> l(m);
    reg_frames.clear();
    work_packets.clear();
    configured_bauds.clear();
    on_reg_frame = nullptr;
    rx.clear();
    work_result = -1;
    pic_result = 0;
    std::memset(pic_flash, 0, sizeof pic_flash);
}

std::vector<uint8_t> chip_reply(uint32_t value, uint8_t addr, uint8_t reg) {
    std::vector<uint8_t> p = {0xAA,
                              0x55,
                              uint8_t(value >> 24),
                              uint8_t(value >> 16),
                              uint8_t(value >> 8),
                              uint8_t(value),
                              addr,
                              reg,
                              0x00,
                              0x00};
    // The 59 bits are bytes 2 to 8 (56 bits) and the top three of byte 9; the CRC takes the five
    // bits left.
    p[9] = BM_CRC5(p.data() + 2, 59) & 0x1F;
    return p;
}
