/*
 * Performs I2C transfers by writing one command word per byte to a single FPGA register and
 * polling the same register for completion. A handle stands for a bus and slave address kept in
 * g_ctx: i2c_init creates it, i2c_select and i2c_ioctl fill it in, and iic_init does all three in
 * one call. A transfer holds g_i2c_mutex from its first byte to its last, so messages from
 * different threads do not mix, but a device that does not answer also holds up the others. The
 * iic_ functions add their own lock around the same operations.
 */
#include "platform/i2c.h"

#include <chrono>
#include <map>
#include <thread>

#include "common/thread_annotations.h"
#include "platform/diag.h"
#include "platform/fpga.h"
#include "platform/platform.h"

namespace {

struct I2cCtx {
    int bus = 0;
    int slave = 0;  // 8-bit form, e.g. 0xA0
};

// Status bit in the word read back; the two below it are request bits in the word written.
constexpr uint32_t kReady = 1u << 31;
constexpr uint32_t kReadBit = 1u << 25;
constexpr uint32_t kRegBit = 1u << 24;

// The iic_ layer's mutex is always taken before the I2C mutex.
basalt::Mutex g_i2c_mutex;
basalt::Mutex g_iic_mutex ACQUIRED_BEFORE(g_i2c_mutex);
std::map<int, I2cCtx> g_ctx GUARDED_BY(g_i2c_mutex);
// Counts from 1, so handle 0 is not given out, and negative results remain free for errors.
int g_next_handle GUARDED_BY(g_i2c_mutex) = 1;

// Places the bus in bits 26-31, the high half of the address in bits 20-23 and its low three bits
// in bits 16-18. Bus 0 with slave 0xA4 gives 0x00A00000 | 0x00020000 = 0x00A20000. Bit 0 of the
// address is dropped, since the direction travels in kReadBit.
uint32_t command_word(const I2cCtx& c) {
    return (static_cast<uint32_t>(c.bus & 0x3F) << 26) |
           (static_cast<uint32_t>((c.slave >> 4) & 0xF) << 20) |
           (static_cast<uint32_t>((c.slave >> 1) & 7) << 16);
}

// Polls register 11 until bit 31 is set: 601 reads, 5 ms apart.
bool wait_ready(uint32_t* value) {
    // Gives up after about three seconds (601 times 5 ms). The word that shows ready also carries
    // the received byte, which is why it can be handed back through value.
    for (int i = 0; i < kI2cReadyPolls; ++i) {
        uint32_t v = 0;
        fpga_read(FPGA_REG_I2C, &v);
        if (v & kReady) {
            if (value) *value = v;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The pointer leads into g_ctx, so it may be used just as long as the caller holds g_i2c_mutex;
// i2c_uninit could erase the entry after that.
const I2cCtx* find(int handle) REQUIRES(g_i2c_mutex) {
    auto it = g_ctx.find(handle);
    if (it == g_ctx.end()) {
        PLAT_PRINT("ctx %d not inited\n", handle);
        return nullptr;
    }
    return &it->second;
}

}  // namespace

// The new context starts with bus 0 and slave 0; the bus argument takes effect through i2c_select.
int i2c_init(int /*bus*/) {
    if (!platform_inited) {
        PLAT_PRINT("please init platform first!!");
        return -2;
    }
    basalt::LockGuard lock(g_i2c_mutex);
    int handle = g_next_handle++;
    g_ctx[handle] = I2cCtx{};
    return handle;
}

// An unknown handle is ignored and still gives 0; it shows up as -2 in the first transfer.
int i2c_select(int handle, int bus) {
    basalt::LockGuard lock(g_i2c_mutex);
    auto it = g_ctx.find(handle);
    if (it != g_ctx.end()) it->second.bus = bus;
    return 0;
}

// Acts on the slave-address request and ignores others, with 0 as the result in each case.
int i2c_ioctl(int handle, uint32_t request, uint32_t value) {
    basalt::LockGuard lock(g_i2c_mutex);
    auto it = g_ctx.find(handle);
    if (it != g_ctx.end() && request == kI2cSlaveRequest)
        it->second.slave = static_cast<int>(value);
    return 0;
}

int i2c_uninit(int handle) {
    basalt::LockGuard lock(g_i2c_mutex);
    if (g_ctx.erase(handle) == 0) {
        PLAT_PRINT("ctx(%d) is not inited\n", handle);
        return -1;
    }
    // Numbering starts again once the last context is gone, so a caller must not keep a handle
    // past its uninit: the number may be handed out anew.
    if (g_ctx.empty()) g_next_handle = 1;
    return 0;
}

// Returns n, or -2 if the master does not become ready. Bytes before the failing one have gone out
// by then, so a failure does not mean that nothing was sent.
int i2c_write(int handle, const uint8_t* data, int n) {
    basalt::LockGuard lock(g_i2c_mutex);
    const I2cCtx* c = find(handle);
    if (!c) return -2;
    if (n > 0 && !data) return -2;
    uint32_t base = command_word(*c);
    for (int i = 0; i < n; ++i) {
        if (!wait_ready(nullptr)) {
            PLAT_PRINT("iic not ready 4 write");
            return -2;
        }
        fpga_write(FPGA_REG_I2C, base | data[i]);
    }
    return n;
}

// Waits twice for each byte: once until the master can take the command, once until the answer is
// there. A failure of the first wait gives -2, of the second -3.
int i2c_read(int handle, uint8_t* buf, int n) {
    basalt::LockGuard lock(g_i2c_mutex);
    const I2cCtx* c = find(handle);
    if (!c) return -2;
    if (n > 0 && !buf) return -2;
    uint32_t base = command_word(*c) | kReadBit;
    for (int i = 0; i < n; ++i) {
        if (!wait_ready(nullptr)) {
            PLAT_PRINT("iic not ready 4 read1");
            return -2;
        }
        fpga_write(FPGA_REG_I2C, base);
        uint32_t v = 0;
        if (!wait_ready(&v)) {
            PLAT_PRINT("iic not ready 4 read2");
            return -3;
        }
        buf[i] = static_cast<uint8_t>(v & 0xFF);
    }
    return n;
}

// Each byte is a command of its own with its own register number in bits 8-15, counted up from
// *reg. Slave 0xA4 on bus 0, register 0x10 and data 0x5A give 0x01A2105A.
int i2c_write_reg(int handle, const uint8_t* reg, int reg_len, const uint8_t* data, int n) {
    if (reg_len != 1 || !reg) {
        PLAT_PRINT("more than one byte reg address is not supported");
        return -3;
    }
    basalt::LockGuard lock(g_i2c_mutex);
    const I2cCtx* c = find(handle);
    if (!c) return -2;
    if (n > 0 && !data) return -2;
    uint32_t base = command_word(*c) | kRegBit;
    for (int i = 0; i < n; ++i) {
        if (!wait_ready(nullptr)) {
            PLAT_PRINT("iic not ready 4 write");
            return -2;
        }
        // Wraps within one byte: three bytes from register 0xFE go to 0xFE, 0xFF and 0x00.
        uint32_t r = static_cast<uint32_t>((*reg + i) & 0xFF);
        fpga_write(FPGA_REG_I2C, base | (r << 8) | data[i]);
    }
    return n;
}

// Reads register by register with the same counting as i2c_write_reg and the same two waits as
// i2c_read. On bus 1 kRegBit is left out, though the register number is still placed in the word.
int i2c_read_reg(int handle, const uint8_t* reg, int reg_len, uint8_t* buf, int n) {
    if (reg_len != 1 || !reg) {
        PLAT_PRINT("more than one byte reg address is not supported");
        return -3;
    }
    basalt::LockGuard lock(g_i2c_mutex);
    const I2cCtx* c = find(handle);
    if (!c) return -2;
    if (n > 0 && !buf) return -2;
    // Bus 1 takes plain reads.
    uint32_t base = command_word(*c) | kReadBit | (c->bus == 1 ? 0 : kRegBit);
    for (int i = 0; i < n; ++i) {
        if (!wait_ready(nullptr)) {
            PLAT_PRINT("iic not ready 4 read1");
            return -2;
        }
        uint32_t r = static_cast<uint32_t>((*reg + i) & 0xFF);
        fpga_write(FPGA_REG_I2C, base | (r << 8));
        uint32_t v = 0;
        if (!wait_ready(&v)) {
            PLAT_PRINT("iic failed to read data");
            return -3;
        }
        buf[i] = static_cast<uint8_t>(v & 0xFF);
    }
    return n;
}

// Builds a ready-to-use handle. The address is put together in 8-bit form: slave_high 0xA and
// slave_low 3 give 0xA0 | 0x06 = 0xA6. A refusal by i2c_init, such as an uninitialised platform,
// comes back as -1.
int iic_init(const IicDesc* desc) {
    if (!desc) {
        PLAT_PRINT("bad param");
        return -3;
    }
    basalt::LockGuard lock(g_iic_mutex);
    int handle = i2c_init(desc->bus);
    if (handle < 0) {
        PLAT_PRINT("failed to i2c_init");
        return -1;
    }
    if (i2c_select(handle, desc->bus) != 0) {
        PLAT_PRINT("failed to i2c_select");
        return -1;
    }
    uint32_t slave =
        static_cast<uint32_t>(((desc->slave_high & 0xF) << 4) | ((desc->slave_low & 7) << 1));
    if (i2c_ioctl(handle, kI2cSlaveRequest, slave) != 0) {
        PLAT_PRINT("failed to i2c_ioctl");
        return -1;
    }
    return handle;
}

int iic_uninit(int handle) {
    basalt::LockGuard lock(g_iic_mutex);
    return i2c_uninit(handle);
}

// Like its neighbours, holds the outer lock over the whole transfer while the i2c_ call takes the
// inner one. Calling an iic_ function with g_i2c_mutex already held would reverse that order and
// could deadlock.
int iic_write(int handle, const uint8_t* data, int n) {
    basalt::LockGuard lock(g_iic_mutex);
    return i2c_write(handle, data, n);
}

int iic_read(int handle, uint8_t* buf, int n) {
    basalt::LockGuard lock(g_iic_mutex);
    return i2c_read(handle, buf, n);
}

int iic_write_reg(int handle, const uint8_t* reg, int reg_len, const uint8_t* data, int n) {
    basalt::LockGuard lock(g_iic_mutex);
    return i2c_write_reg(handle, reg, reg_len, data, n);
}

int iic_read_reg(int handle, const uint8_t* reg, int reg_len, uint8_t* buf, int n) {
    basalt::LockGuard lock(g_iic_mutex);
    return i2c_read_reg(handle, reg, reg_len, buf, n);
}
