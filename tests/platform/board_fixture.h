// A fake board for one test: FPGA socket, sysfs GPIO tree, board description, display
// file, and the environment that points the platform layer at them.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/hal.h"
#include "platform/platform.h"
#include "tests/platform/fake_fpga.h"

namespace basalt::test {

inline void make_gpio_line(const std::string& root, int n, const char* value = "0") {
    std::string dir = root + "/gpio" + std::to_string(n);
    ::mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/value") << value;
    std::ofstream(dir + "/direction") << "in";
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class BoardTest : public ::testing::Test {
protected:
    // Only prepares the files and the environment. No platform code runs until start() or the test
    // itself calls it, so a test can still change the plug word or hal_conf.json first.
    void SetUp() override {
        fpga = std::make_unique<FakeFpga>(tmp.path);
        gpio_root = tmp.path + "/gpio";
        ::mkdir(gpio_root.c_str(), 0755);
        std::ofstream(gpio_root + "/export");
        std::ofstream(gpio_root + "/unexport");
        // 941 to 944 are the panel lines that write_hal_conf names; 954 and 955 exist in the tree
        // but not in that description.
        for (int n : {941, 942, 943, 944, 954, 955}) make_gpio_line(gpio_root, n);
        lcd = tmp.path + "/lcd";
        std::ofstream(lcd).flush();
        write_hal_conf(tmp.path, 4);
        ::setenv("BASALT_FPGA_DEV", fpga->socket_path().c_str(), 1);
        ::setenv("BASALT_GPIO_ROOT", gpio_root.c_str(), 1);
        ::setenv("BASALT_LCD_DEV", lcd.c_str(), 1);
        ::setenv("HAL_CONFIG_PATH", tmp.path.c_str(), 1);
    }

    // The platform layer shuts down while the fake can still answer, and only then does the fake
    // go. A test may have reset fpga already; resetting an empty pointer does nothing.
    void TearDown() override {
        dev_exit_hal();
        platform_uninit();
        fpga.reset();
    }

    // Plug bits in register 2, then the whole hardware layer start.
    void start(uint32_t plug = 0x1) {
        // The chain scan in dev_init_hal depends on this word, so it is set first. A failed
        // assertion leaves only start(), not the test that called it.
        fpga->set(word::kPlug, plug);
        ASSERT_EQ(dev_init_hal(), 0);
        fpga->clear_log();
    }

    std::string gpio_value(int n) {
        return read_file(gpio_root + "/gpio" + std::to_string(n) + "/value");
    }

    TempDir tmp;
    std::unique_ptr<FakeFpga> fpga;
    std::string gpio_root;
    std::string lcd;
};

}  // namespace basalt::test
