/*
 * Moves bytes between callers and the per-channel FIFOs in the FPGA, using registers computed from
 * the channel number. A send waits for FIFO space and for the previous send to finish, loads the
 * data words, then writes the length with the go bit. A receive reads the pending count, requests
 * that many bytes and unpacks the words. Each channel has one mutex for sending and one for
 * receiving, so the two directions do not block each other. The register-level helpers take no
 * lock themselves; the uart_ and clear_ calls lock around them.
 */
#include "platform/uart.h"

#include <array>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "platform/diag.h"
#include "platform/fpga.h"
#include "platform/platform.h"

namespace {

constexpr int kMutexes = 16;
// Bit 31 starts a transfer when written together with a length; read back from a ready register,
// it means the channel is still busy.
constexpr uint32_t kGo = 0x80000000u;
// The request length field is 10 bits wide, so one read request covers at most 1023 bytes.
constexpr int kMaxRequest = 0x3FF;

std::array<basalt::Mutex, kMutexes> g_tx_mutex;
std::array<basalt::Mutex, kMutexes> g_rx_mutex;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool valid(int channel) { return channel >= 0 && channel < kUartChannels; }

// Words are sent and received first byte in bits 24-31.
uint32_t pack_word(const uint8_t* p, int n) {
    uint32_t w = 0;
    // Missing tail bytes become zero: 55 AA 04 with n = 3 gives 0x55AA0400.
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(i < n ? p[i] : 0) << (24 - 8 * i);
    return w;
}

// Runs body with the channel's mutex held, or without a lock for a channel that has none
// (every function refuses such a channel itself).
template <typename Fn>
auto with_lock(std::array<basalt::Mutex, kMutexes>& mutexes, int channel, Fn body) {
    if (channel >= 0 && channel < kMutexes) {
        basalt::LockGuard lock(mutexes[channel]);
        return body();
    }
    return body();
}

}  // namespace

// Four channels share a space register, one byte each, with the lowest channel in the top byte.
// Channel 5 gives space register 44, shift 16, ready register 57 and data register 58. Channels
// 0-9 fill registers 47-66; later ones continue at 94 because the receive counts start at 67. The
// outputs are left untouched on -1.
int get_send_address_info(int channel, int* shift, int* space_reg, int* ready_reg, int* data_reg) {
    if (!valid(channel)) {
        PLAT_PRINT("%s: The uart %d is not supported!!!\n", __func__, channel);
        return -1;
    }
    *space_reg = 43 + channel / 4;
    *shift = 24 - 8 * (channel % 4);
    if (channel < 10) {
        *ready_reg = 47 + 2 * channel;
    } else {
        *ready_reg = 94 + 2 * (channel - 10);
    }
    *data_reg = *ready_reg + 1;
    return 0;
}

// Request and data registers alternate in two blocks: channel 3 gives 80 and 81, channel 12 gives
// 106 and 107.
int get_read_address_info(int channel, int* request_reg, int* data_reg) {
    if (!valid(channel)) {
        PLAT_PRINT("%s: The uart%d is not supported!!!\n", __func__, channel);
        return -1;
    }
    *request_reg = channel < 10 ? 74 + 2 * channel : 102 + 2 * (channel - 10);
    *data_reg = *request_reg + 1;
    return 0;
}

int check_how_many_uart_data_in_fpga(int channel) {
    channel &= 0xFF;
    if (!valid(channel)) {
        PLAT_PRINT("%s: The uart %d is not supported!!!\n", __func__, channel);
        return 0;
    }
    uint32_t v = 0;
    // Two channels share each count register, the even one in bits 16-25 and the odd one in bits
    // 0-9. Channel 5 is the low half of register 69.
    fpga_read(67 + channel / 2, &v);
    int shift = (channel % 2 == 0) ? 16 : 0;
    return static_cast<int>((v >> shift) & 0x3FF);
}

int read_uart_data_in_fpga(int channel, uint8_t* buf, int n) {
    int request_reg = 0, data_reg = 0;
    if (get_read_address_info(channel, &request_reg, &data_reg) != 0) {
        PLAT_PRINT("get_read_address_info error, chain_id = %d\n", channel);
        return 0;
    }
    if (!buf || n <= 0) return 0;
    if (n > kMaxRequest) n = kMaxRequest;
    // The request must come before the data reads. Every word is then read from the same data
    // register, so n = 6 takes two reads and uses just the top two bytes of the second.
    fpga_write(request_reg, (static_cast<uint32_t>(n) & 0x3FF) | kGo);
    for (int i = 0; i < n; i += 4) {
        uint32_t w = 0;
        fpga_read(data_reg, &w);
        for (int b = 0; b < 4 && i + b < n; ++b)
            buf[i + b] = static_cast<uint8_t>(w >> (24 - 8 * b));
    }
    return n;
}

int uart_send(int channel, const uint8_t* data, int len) {
    // Taken outside the lambda, where __func__ would name the lambda's own call operator.
    const char* fn = __func__;
    return with_lock(g_tx_mutex, channel, [&, fn]() -> int {
        int shift = 0, space_reg = 0, ready_reg = 0, data_reg = 0;
        if (get_send_address_info(channel, &shift, &space_reg, &ready_reg, &data_reg) != 0) {
            PLAT_PRINT_FN(fn, "get_send_address_info error, chain_id = %d\n", channel);
            return 0;
        }
        if (len < 0 || (len > 0 && !data)) return 0;

        bool room = false;
        for (int i = 0; i < kUartRetries; ++i) {
            uint32_t v = 0;
            fpga_read(space_reg, &v);
            // The space field is one byte, so a len above 255 never fits: it uses up the retries
            // and returns 0. Nothing has been written yet at this point, so a refused send leaves
            // no partial data.
            if (static_cast<int>((v >> shift) & 0xFF) >= len) {
                room = true;
                break;
            }
            PLAT_PRINT_FN(fn, "%s: waiting fpga uart%d has enough send fifo space ...\n", fn,
                          channel);
            sleep_ms(3);
        }
        if (!room) {
            PLAT_PRINT_FN(fn, "%s: uart%d always dose not has enough send fifo space, break\n", fn,
                          channel);
            return 0;
        }

        uint32_t ready = 0;
        fpga_read(ready_reg, &ready);
        for (int busy = 0; ready & kGo;) {
            PLAT_PRINT_FN(fn, "%s chain_send_ready_addr val = 0x%x\n", fn, ready);
            // Gives up on busy read number kUartBusyReads, with a 3 ms pause between reads.
            if (++busy >= kUartBusyReads) {
                PLAT_PRINT_FN(fn, "%s: uart%d always busy, break\n", fn, channel);
                return 0;
            }
            sleep_ms(3);
            fpga_read(ready_reg, &ready);
        }

        for (int i = 0; i < len; i += 4) fpga_write(data_reg, pack_word(data + i, len - i));
        // Written last because it starts the transfer of the words already loaded. For len = 6
        // that is two data words, then 0x80000006.
        fpga_write(ready_reg, static_cast<uint32_t>(len) | kGo);
        return len;
    });
}

int uart_receive(int channel, uint8_t* buf, int max) {
    return with_lock(g_rx_mutex, channel, [&]() -> int {
        if (!buf || max <= 0) return 0;
        // Count and read happen under one lock, so another receiver cannot take the bytes in
        // between. The call does not wait for data, and bytes beyond max stay for the next call.
        int n = check_how_many_uart_data_in_fpga(channel);
        if (n > max) n = max;
        if (n <= 0) return 0;
        return read_uart_data_in_fpga(channel, buf, n);
    });
}

int uart_get_readable_byte_num(int channel) {
    return with_lock(g_rx_mutex, channel,
                     [&] { return check_how_many_uart_data_in_fpga(channel); });
}

int uart_set_config(int channel, int type, const uint32_t* value) {
    if (!value) return -3;
    const char* fn = __func__;
    return with_lock(g_tx_mutex, channel, [&, fn]() -> int {
        if (type != 0) {
            PLAT_PRINT_FN(fn, "unknown set config type = %d\n", type);
            return -5;
        }
        // The baud register is not per channel: channel just selects the mutex, and the new value
        // replaces the whole register.
        fpga_write(FPGA_REG_BAUD, *value);
        return 0;
    });
}

int uart_get_config(int channel, int type, uint32_t* value, int* size) {
    if (!value || !size) return -3;
    const char* fn = __func__;
    return with_lock(g_tx_mutex, channel, [&, fn]() -> int {
        if (type != 0) {
            PLAT_PRINT_FN(fn, "unknown set config type = %d\n", type);
            return -5;
        }
        fpga_read(FPGA_REG_BAUD, value);
        *size = 4;
        PLAT_PRINT_FN(fn, "uart_get_config return %d\n", *value);
        return 0;
    });
}

int high_speed_uart_set_config(int channel, int type, const uint32_t* value) {
    if (!value) return -3;
    // The high-speed setting lives from bit 16 up, so 5 is written as 0x50000 and the low half
    // becomes zero.
    uint32_t shifted = *value << 16;
    return uart_set_config(channel, type, &shifted);
}

int high_speed_uart_get_config(int channel, int type, uint32_t* value, int* size) {
    int rc = uart_get_config(channel, type, value, size);
    // rc is 0 only after the null checks in uart_get_config, so value can be dereferenced here.
    // Six bits are kept: 0x50000 gives 5.
    if (rc == 0) *value = (*value >> 16) & 0x3F;
    return rc;
}

int clear_uart_rx_fifo(int channel) {
    const char* fn = __func__;
    return with_lock(g_rx_mutex, channel, [&, fn]() -> int {
        // Discards the bytes counted at this moment; any that arrive later stay in the FIFO.
        int n = check_how_many_uart_data_in_fpga(channel);
        if (n <= 0) return 0;
        uint8_t* buf = new (std::nothrow) uint8_t[n];
        if (!buf) {
            PLAT_PRINT_FN(fn, "%s: uart%d malloc buffer error\n", fn, channel);
            sleep_ms(500);
            return 0;
        }
        int got = read_uart_data_in_fpga(channel, buf, n);
        if (got != n)
            PLAT_PRINT_FN(fn, "%s: uart%d clear rx fifo error. nbytes = %d, len = %d\n", fn,
                          channel, n, got);
        delete[] buf;
        sleep_ms(10);
        return 0;
    });
}

int clear_uart_tx_fifo(int channel) {
    const char* fn = __func__;
    return with_lock(g_tx_mutex, channel, [&, fn]() -> int {
        int shift = 0, space_reg = 0, ready_reg = 0, data_reg = 0;
        if (get_send_address_info(channel, &shift, &space_reg, &ready_reg, &data_reg) != 0)
            return 0;
        for (int i = 0; i < kUartRetries; ++i) {
            uint32_t v = 0;
            fpga_read(space_reg, &v);
            uint32_t space = (v >> shift) & 0xFF;
            // A free count of 255, the field's maximum, is taken to mean that the FIFO is empty.
            if (space == 0xFF) return 0;
            PLAT_PRINT_FN(fn, "%s: waiting fpga uart%d clear send fifo space ...\n", fn, channel);
            fpga_write(ready_reg, space | kGo);
            sleep_ms(3);
        }
        PLAT_PRINT_FN(fn, "%s: uart%d always dose not has enough send fifo space, break\n", fn,
                      channel);
        return 0;
    });
}

int uart_flush_rx(int channel) {
    clear_uart_rx_fifo(channel);
    return 0;
}

int uart_flush_tx(int channel) {
    clear_uart_tx_fifo(channel);
    return 0;
}

// The two clears take their locks one after the other, never both at once, so this cannot deadlock
// with a send or receive.
int uart_flush(int channel) {
    clear_uart_rx_fifo(channel);
    sleep_ms(10);
    clear_uart_tx_fifo(channel);
    return 0;
}

int uart_init() {
    if (!platform_inited) {
        PLAT_PRINT("please init platform first!!");
        return -1;
    }
    return 0;
}

void uart_uninit() {}
