// basalt-sim: the simulated control board as a process.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/simulator.h"

namespace {

// Parses the whole of `s` as an integer within `lo` to `hi`. Base 0 lets the prefix choose the
// base, so "0x10" gives 16 and "010" gives 8. `out` is written only on success.
bool number(const char* s, long lo, long hi, long& out) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would make a good number
    // fail.
    errno = 0;
    const long v = std::strtol(s, &end, 0);
    // An empty string leaves `end` on the terminator just as a full parse does, hence the separate
    // test of `*s`.
    if (!*s || *end || errno || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The decimal counterpart of `number`, with a fixed range of 0 to 1e6; callers with a tighter
// limit test it themselves.
bool real(const char* s, double& out) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!*s || *end || !(v >= 0 && v <= 1e6)) return false;
    out = v;
    return true;
}

// Returns the exit status, so that main can report and leave in one statement.
int bad_usage(const char* what) {
    std::fprintf(stderr, "basalt-sim: %s\nTry `basalt-sim --help' for more information.\n", what);
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    basalt::sim::SimOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Null for the last argument. The options that test `&& v` then fall through to the final
        // branch, whose message therefore also covers a missing value.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        // Reads the option's value into `n` and steps `i` past it, so the loop does not take the
        // value for an option.
        auto need = [&](long lo, long hi) {
            if (!v || !number(v, lo, hi, n)) return false;
            ++i;
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(basalt::sim::usage_text(), stdout);
            return 0;
        } else if (a == "--k5") {
            o.k5 = true;
        } else if (a == "--known-answers") {
            o.known_answers = true;
        } else if (a == "--vectors-only") {
            o.vectors_only = true;
        } else if (a == "--no-watchdog") {
            // Same setting as `--watchdog 0`; if both options are given, the later one wins.
            o.watchdog_s = 0;
        } else if (a == "--dir" && v) {
            o.dir = v, ++i;
        } else if (a == "--algo" && v) {
            o.algo = v, ++i;
        } else if (a == "--vectors-dir" && v) {
            o.vectors_dir = v, ++i;
        } else if (a == "--vectors" && v) {
            // Repeats add up here, where a repeated `--dir` or `--algo` replaces the earlier
            // value.
            o.vector_files.push_back(v), ++i;
        } else if (a == "--chains") {
            if (!need(0, 4)) return bad_usage("--chains takes 0 to 4");
            o.chains = int(n);
        } else if (a == "--chips") {
            if (!need(1, 256)) return bad_usage("--chips takes 1 to 256");
            o.chips_per_chain = int(n);
        } else if (a == "--baud") {
            if (!need(1, 100000000)) return bad_usage("--baud takes a rate");
            o.power_on_baud = uint32_t(n);
        } else if (a == "--result-delay") {
            if (!need(0, 600000)) return bad_usage("--result-delay takes milliseconds");
            o.result_delay_ms = int(n);
        } else if (a == "--fans") {
            if (!need(0, 6)) return bad_usage("--fans takes 0 to 6");
            o.fan_count = int(n);
        } else if (a == "--fan-max") {
            if (!need(0, 30600)) return bad_usage("--fan-max takes 0 to 30600");
            o.fan_max_rpm = int(n);
        } else if (a == "--hw-version") {
            if (!need(0, 0xFFFF)) return bad_usage("--hw-version takes 0 to 0xFFFF");
            o.hw_version = uint16_t(n);
        } else if (a == "--seed") {
            if (!need(0, 0x7FFFFFFF)) return bad_usage("--seed takes a number");
            o.seed = uint32_t(n);
        } else if (a == "--bad-rate" && v) {
            if (!real(v, o.bad_result_rate)) return bad_usage("--bad-rate takes a rate per second");
            ++i;
        } else if (a == "--hash-scale" && v) {
            if (!real(v, o.hash_scale) || o.hash_scale > 100)
                return bad_usage("--hash-scale takes 0 to 100");
            ++i;
        } else if (a == "--thermal-tau" && v) {
            // `real` lets 0 through, so the time constant needs its own test for being above zero.
            if (!real(v, o.thermal_tau_s) || !(o.thermal_tau_s > 0) || o.thermal_tau_s > 3600)
                return bad_usage("--thermal-tau takes seconds");
            ++i;
        } else if (a == "--watchdog") {
            if (!need(0, basalt::sim::kMaxWatchdogS))
                return bad_usage("--watchdog takes 0 to 3600 (seconds, 0: never)");
            o.watchdog_s = double(n);
        } else if (a == "--test-ticket") {
            if (!need(1, 32)) return bad_usage("--test-ticket takes 1 to 32");
            o.test_ticket = int(n);
        } else if (a == "--ambient") {
            if (!need(-40, 80)) return bad_usage("--ambient takes -40 to 80 (degrees C)");
            o.ambient_c = double(n);
        } else if (a == "--beam-rate" && v) {
            if (!real(v, o.beam_solution_rate))
                return bad_usage("--beam-rate takes a rate per second");
            ++i;
        } else {
            return bad_usage(("unknown option or missing value: " + a).c_str());
        }
    }
    // Tested after the loop so that `--help` works without a directory.
    if (o.dir.empty()) return bad_usage("--dir is required");

    // The signals are taken synchronously so that the sockets are removed on the way out.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Must come before `start`: threads inherit the mask of the thread that creates them, and one
    // with these signals unblocked could take the default action and end the process before `stop`
    // runs.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a socket whose peer has gone then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    basalt::sim::Simulator sim;
    if (!sim.start(o)) return 1;
    std::printf("basalt-sim: %s board with %d chain(s) in %s\n", o.algo.c_str(), o.chains,
                o.dir.c_str());
    if (const int t = basalt::sim::announced_test_ticket(o))
        std::printf("basalt-sim: the chips search to a test ticket of %d bits\n", t);
    // Stdout into a pipe or file is fully buffered, so without the flush a reader would not see
    // these lines while the process waits below.
    std::fflush(stdout);
    int sig = 0;
    // Blocks until SIGTERM or SIGINT; one that came during `start` is still pending and is taken
    // at once.
    sigwait(&set, &sig);
    sim.stop();
    return 0;
}
