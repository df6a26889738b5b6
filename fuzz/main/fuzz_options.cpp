// Feeds arbitrary bytes to the option parser twice: once as a JSON configuration file and
// once as a command line (NUL-separated arguments). The parser only returns statuses, so
// every input runs in-process from the defaults.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "main/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path =
        "/tmp/basalt-fuzz-options-" + std::to_string(getpid()) + ".json";
    reset_options();
    opt_log_level = 0;  // keep the run quiet
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    std::string conf_arg = path;
    (void)parse_arg('c', conf_arg.data());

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
    opt_log_level = 0;  // the input may have asked for -D
    (void)parse_cmdline(static_cast<int>(args.size()), argv.data());
    return 0;
}
