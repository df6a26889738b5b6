// Writes events to a flash log as the protection does, for the soak's kills during the trim
// and its full file system: flash_log_writer PATH COUNT writes COUNT lines "event N" and
// ends with status 0 when every write worked.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: flash_log_writer PATH COUNT\n");
        return 2;
    }
    use_colors = false;
    flash_log_file = argv[1];
    const int count = std::atoi(argv[2]);
    int failed = 0;
    for (int i = 0; i < count; ++i)
        failed |= flash_log(("event " + std::to_string(i)).c_str()) != 0;
    return failed ? 1 : 0;
}
