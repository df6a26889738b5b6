// Feeds arbitrary bytes to the option parser twice: once as a JSON configuration file and
// once as a command line (NUL-separated arguments).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "main/base/log.h"
#include "main/options.h"

namespace {
struct UsageExit {
    int status;
};
}  // namespace

void usage_exit(int status) { throw UsageExit{status}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        opt_log_level = 0;  // keep the run quiet
        return "/tmp/basalt-fuzz-options-" + std::to_string(getpid()) + ".json";
    }();
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    std::string conf_arg = path;
    try {
        parse_arg('c', conf_arg.data());
    } catch (const UsageExit&) {
    }

    std::vector<std::string> args{"basalt"};
    std::string cur;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    if (!cur.empty()) args.push_back(cur);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    try {
        parse_cmdline(static_cast<int>(args.size()), argv.data());
    } catch (const UsageExit&) {
    }
    return 0;
}
