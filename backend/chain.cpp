#include "backend/chain.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "backend/chip_cmd.h"
#include "backend/runtime.h"
#include "base/log.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "ChipSetting_software_reset_" + "CKB": a set-up step of this runtime's chip type.
std::string chip_tag(const BackendRuntime* rt, const char* step) {
    std::string tag = step;
    for (const char* c = rt->algo_name; *c; ++c)
        tag += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return tag;
}

// Writes the select word to one chip, gives it 50 ms, then reads the same register back. The
// result is always 0 and valid is only ever set to 1, so the caller must clear valid first and
// test it afterwards. A reply from another address is ignored.
int read_sensor_temp(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr,
                     uint32_t select_word) {
    RegCmd cmd{};
    cmd.addr = chip_addr;
    cmd.reg = kRegSensor;
    cmd.value = select_word;
    if (set_chip_reg(rt, &cmd) != 0) return 0;
    sleep_ms(50);
    RegReply reply{};
    int n = 0;
    sync_get_chip_reg(rt, &cmd, 1, &reply, &n, 1000);
    if (n == 1 && reply.bytes[4] == chip_addr) {
        int t = reply.bytes[3];
        // In the extended range the raw byte is 64 too high: a byte of 89 means 25.
        if (rt->sensor_extended.load() == 1) t -= 64;
        *temp = t;
        *valid = 1;
    }
    return 0;
}

}  // namespace

uint32_t backend_random() {
    // A generator per thread needs no lock. minstd_rand yields 1 to 2147483646, so the result is
    // never 0 and its top bit is never set.
    static thread_local std::minstd_rand gen{std::random_device{}()};
    return static_cast<uint32_t>(gen());
}

// A return of 0 means the frame was handed over for sending, not that a chip took it. An
// uninitialised runtime gives kRegNotInited.
int write_all_chips(BackendRuntime* rt, uint8_t reg, uint32_t value) {
    RegCmd cmd{};
    cmd.flags = kRegCmdAll;
    cmd.reg = reg;
    cmd.value = value;
    return set_chip_reg(rt, &cmd);
}

uint32_t baud_to_misc_value(int baud) {
    switch (baud) {
        case 38400:
            return 0x27061;
        case 460800:
            return 0x6661;
        case 1041666:
            return 0x6261;
        case 1562500:
            return 0x6161;
        case 3125000:
        case 6250000:
        case 12500000:
            return 0x6061;
        default:
            return 0x7A61;
    }
}

// Tries divider pairs from 7 downwards with p2 no larger than p1, and takes the first whose
// product with the target lies in 800 to 2400. The multiplier counts steps of 25 and is rounded
// down, so the clock can fall short of the target: 210 MHz gives 1470 with dividers 7 and 1,
// multiplier 58, and 1450 / 7 = 207. Targets below about 16.3 or above 2400 find no pair.
uint32_t pll_value_for(float target_mhz, int* achieved_mhz) {
    for (uint32_t p1 = 7; p1 >= 1; --p1) {
        for (uint32_t p2 = p1; p2 >= 1; --p2) {
            const float vco_f = static_cast<float>(p2) * (static_cast<float>(p1) * target_mhz);
            const uint32_t vco = vco_f > 0 ? static_cast<uint32_t>(vco_f) : 0;
            if (vco < 800 || vco > 2400) continue;
            const uint32_t fb = vco / 25;
            const int achieved = static_cast<int>(fb * 25 / p1 / p2);
            applog(LOG_DEBUG, "set freq: %.2f, expected freq: %.2f", double(achieved),
                   double(target_mhz));
            if (achieved_mhz) *achieved_mhz = achieved;
            return 0xC0000000u | fb << 16 | 0x100u | p1 << 4 | p2;
        }
    }
    applog(LOG_DEBUG, "set freq: %.2f, expected freq: %.2f", 0.0, double(target_mhz));
    if (achieved_mhz) *achieved_mhz = 0;
    return 0;
}

int chip_setting_check_addr(BackendRuntime* rt, const char* tag) {
    applog(LOG_DEBUG, "get_addr %s chip_no %d\n", tag, rt->chip_num);
    RegCmd cmd{};
    cmd.flags = kRegCmdAll;
    cmd.reg = kRegChipId;
    // At least one element is allocated even for a chip count of zero. The read stores no more
    // than chip_num replies, so the array cannot overflow.
    std::unique_ptr<RegReply[]> replies(new RegReply[rt->chip_num > 0 ? rt->chip_num : 1]);
    int count = 0;
    sync_get_chip_reg(rt, &cmd, rt->chip_num, replies.get(), &count, kRegTimeoutMs);
    applog(LOG_NOTICE, "%s device_id %d detect %d chips", tag, rt->device_id, count);
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const RegReply& r = replies[i];
        const uint32_t id = (uint32_t(r.bytes[0]) << 8) | r.bytes[1];
        applog(LOG_NOTICE, "[GET ADDR] chip_type %04x/%04x chip %d reg %d addr %02x", id,
               rt->chip_type, i, r.bytes[5], r.bytes[4]);
        // The bit is the chip's position in chip_addr, not its address: position 33 is bit 1 of
        // word 1. A chip of another type is marked here too, though it does not count towards
        // found.
        for (int j = 0; j < rt->chip_num; ++j) {
            if (rt->chip_addr[j] != r.bytes[4]) continue;
            rt->detected_chip_bitmask[j / 32].fetch_or(1u << (j % 32), std::memory_order_relaxed);
            std::printf("detected_chip_bitmask %x\n", rt->detected_chip_bitmask[0].load());
            break;
        }
        if (id == rt->chip_type) ++found;
    }
    rt->chips_found.store(found);
    return count;
}

// chip_addr must be filled before it is sent, and the check afterwards matches replies against the
// same table. With 4 chips the step is 64.
int chip_setting_get_addr(BackendRuntime* rt, const char* tag, bool set_step) {
    makeup_chip_addr(rt->chip_addr.get(), rt->chip_num);
    if (set_step && rt->chip_num > 0) rt->addr_step.store(256 / rt->chip_num);
    set_chipaddr(rt, rt->chip_addr.get(), rt->chip_num);
    return chip_setting_check_addr(rt, tag);
}

void chip_setting_ticket_mask(BackendRuntime* rt, const char* tag, uint32_t mask) {
    applog(LOG_DEBUG, "ticket_mask %s reg %02x tm %d\n", tag, kRegTicketMask, int(mask));
    write_all_chips(rt, kRegTicketMask, mask);
    // The mask is also kept as the weight of a nonce, so the runtime's figure follows what the
    // chips were told.
    rt->nonce_weight.store(static_cast<int32_t>(mask));
}

void chip_setting_open_cores(BackendRuntime* rt, const char* tag, uint8_t reg, int cores,
                             bool one_step) {
    applog(LOG_DEBUG, "open_cores %s core %d reg %02x %d\n", tag, cores, reg, 20000);
    if (one_step) {
        write_all_chips(rt, reg, 1);
        sleep_ms(20);
        return;
    }
    // The written values run 1, 3, 7 and so on, so cores already open stay open while the next one
    // joins. cores must not exceed 32, the width of the shifted word.
    uint32_t bits = 0;
    for (int core = 0; core < cores; ++core) {
        bits |= 1u << core;
        write_all_chips(rt, reg, bits);
        sleep_ms(20);
    }
}

// The fraction of the configured clock is dropped. This is the requested clock, not the one
// pll_value_for reports as achieved.
void chip_setting_freq_in_use(BackendRuntime* rt) {
    if (!rt->rate_given) rt->freq_in_use.store(static_cast<int32_t>(rt->freq));
}

int softreset_all_chip_base(BackendRuntime* rt) {
    applog(LOG_DEBUG, "software_reset %s %02x\n",
           chip_tag(rt, "ChipSetting_software_reset_").c_str(), kRegSoftReset);
    write_all_chips(rt, kRegSoftReset, 1);
    return 0;
}

int set_boot_config_base(BackendRuntime* rt, uint32_t work_mode) {
    // The key replaces the top byte of work_mode: 0x12345678 is sent as 0xAB345678.
    write_all_chips(rt, kRegBootConfig, (work_mode & 0xFFFFFF) | kBootConfigKey);
    sleep_ms(100);
    applog(LOG_DEBUG, "%s set boot config reg %02x work_mode %08x\n",
           chip_tag(rt, "ChipSetting_set_boot_config_").c_str(), kRegBootConfig, work_mode);
    return 0;
}

// Changes the chips' side only. Until the host side follows, as in set_baud, the two ends no
// longer share a rate.
int set_baud_base(BackendRuntime* rt, int baud) {
    if (!rt->inited.load()) return kRegNotInited;
    const uint32_t value = baud_to_misc_value(baud);
    std::printf("set_misc value %08x/%d\n", value, baud);
    return write_all_chips(rt, kRegMisc, value);
}

// values needs room for chip_num entries. A reply that names another register leaves its entry
// untouched but is still included in count, so entries stay aligned with the order of the replies.
int get_algo_type_base(BackendRuntime* rt, int* count, uint32_t* values) {
    RegCmd cmd{};
    cmd.flags = kRegCmdAll;
    cmd.reg = kRegBootConfig;
    std::unique_ptr<RegReply[]> replies(new RegReply[rt->chip_num > 0 ? rt->chip_num : 1]);
    int n = 0;
    sync_get_chip_reg(rt, &cmd, rt->chip_num, replies.get(), &n, kRegTimeoutMs);
    for (int i = 0; i < n; ++i)
        if (replies[i].bytes[5] == kRegBootConfig) values[i] = reg_reply_value(replies[i]);
    *count = n;
    return 0;
}

int get_chip_status_base(BackendRuntime*) { return 0; }

int set_sensor_extern_mode_base(BackendRuntime* rt) {
    const int r = write_all_chips(rt, kRegSensor, kSensorExternMode);
    sleep_ms(100);
    // The flag makes read_sensor_temp subtract 64, so it is set only if the mode command was
    // issued.
    if (r == 0) rt->sensor_extended.store(1);
    return 0;
}

int read_sensor_temp_local_base(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr) {
    return read_sensor_temp(rt, temp, valid, chip_addr, kSensorLocal);
}

int read_sensor_temp_remote_base(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr) {
    return read_sensor_temp(rt, temp, valid, chip_addr, kSensorRemote);
}

int get_pcba_test_level_base(BackendRuntime* rt, int* level) {
    *level = rt->pcba_test_level;
    return 0;
}

int parameter_update_base(BackendRuntime*, int, float, int, int) { return 0; }

int global_idx_init_base(BackendRuntime* rt) {
    // The trailing parentheses zero the table, which also starts wc at 0. A repeated call frees
    // the old table, so pointers into it must not be kept across the call.
    rt->custom_data.reset(new uint8_t[rt->custom_data_size ? rt->custom_data_size : 1]());
    std::printf("__custom_data init %p\n", static_cast<void*>(rt->custom_data.get()));
    return 0;
}

int global_idx_free_base(BackendRuntime* rt) {
    rt->custom_data.reset();
    return 0;
}

// The clock is in MHz, hence the factor 1e6: 200 MHz with 32 units per cycle and 1 cycle per unit
// gives 6.4e9.
int theory_hashrate_from_units(BackendRuntime* rt, double* rate, double units_per_cycle,
                               double given_scale) {
    if (rt->rate_given) {
        *rate = rt->rate_value * given_scale;
    } else {
        *rate =
            double(rt->freq_in_use.load()) * units_per_cycle / double(rt->cycles_per_unit) * 1e6;
    }
    return 0;
}

// The chips must be told while the host still talks at the old rate, since they could not read the
// command after the host had switched. The host side is set once, through the first runtime's
// functions, or through dev_ctrl when there is no runtime.
int set_baud(int baud) {
    int n = 0;
    BackendRuntime** all = get_all_created_runtime(&n);
    for (int i = 0; i < n; ++i) {
        all[i]->set_baud(all[i], baud);
        sleep_ms(10);
    }
    const HalOps* hal = n > 0 ? all[0]->hal : dev_ctrl();
    hal->dev_config_hal(baud);
    sleep_ms(10);
    return 0;
}

int auto_set_host_side_baud() {
    static constexpr int kRates[] = {38400,   115200,  460800,  921600,
                                     1562500, 3125000, 6250000, 12500000};
    int n = 0;
    BackendRuntime** all = get_all_created_runtime(&n);
    if (n > 0) {
        BackendRuntime* rt = all[0];
        RegCmd cmd{};
        cmd.flags = kRegCmdAll;
        cmd.reg = kRegChipId;
        std::unique_ptr<RegReply[]> replies(new RegReply[256]);
        // Only replies that pass the header and CRC checks are counted, so noise at a wrong rate
        // is not taken for a chip. A silent rate costs the 2 s time-out, about 16 s for all eight.
        // On success the host is left at the rate that answered. The first runtime must already be
        // initialised, or the reads return at once with no replies.
        for (int baud : kRates) {
            rt->hal->dev_config_hal(baud);
            int count = 0;
            sync_get_chip_reg(rt, &cmd, 256, replies.get(), &count, kRegTimeoutMs);
            if (count > 0) {
                applog(LOG_DEBUG, "chip baud detected as %d", baud);
                return 0;
            }
        }
    }
    applog(LOG_ERR, "chip baud detected fail");
    return -1;
}
