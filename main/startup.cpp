#include "main/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "api/api.h"
#include "api/http_status.h"
#include "api/start_stage.h"
#include "api/stats.h"
#include "api/web.h"
#include "backend/chain.h"
#include "backend/runtime.h"
#include "base/helpers.h"
#include "base/log.h"
#include "frontend/coins.h"
#include "frontend/runtime.h"
#include "main/options.h"
#include "monitor/fan.h"
#include "monitor/monitor.h"
#include "monitor/sampling.h"
#include "platform/hal.h"
#include "platform/platform.h"
#include "platform/ui.h"
#include "pool/pool.h"
#include "pool/session.h"
#include "pool/share.h"
#include "pool/threads.h"

namespace {

// BASALT_VERSION is the version of project() in the top CMakeLists.txt.
constexpr const char* kProgramVersion = BASALT_VERSION;
constexpr unsigned kPowerOffPauseSeconds = 8;
constexpr int kPoolWaitTicks = 60;
constexpr int kHeartbeatEveryTicks = 10;
constexpr unsigned kApiStartPauseSeconds = 5;
constexpr int kChipBaud = 3125000;
constexpr int kNoPoolFanPercent = 20;
constexpr int kMaxRaisedChains = 16;
constexpr int kFreqRaiseMHz = 25;

int g_device_no;
BackendRuntime** gRuntime;
FrontendRuntime* feRutime;

// The signal handler writes the signal number here; the signal-watching thread reads it.
int g_signal_pipe[2] = {-1, -1};

// -B: the write end of the pipe the foreground process waits on. The daemon writes one
// byte, its start-up status, once start-up has finished or failed, then closes it.
int g_start_report_fd = -1;

const char* build_identification() {
    static char text[128];
    std::snprintf(text, sizeof text, "%s release built %s %s", kProgramVersion, __DATE__, __TIME__);
    return text;
}

// Counts the numbers on the last line that "pidof NAME" prints; *others counts those that
// are not this process.
int count_pids(const char* line, int* others) {
    int count = 0;
    *others = 0;
    const char* p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        if (!*p) break;
        char* end;
        const long v = std::strtol(p, &end, 10);
        if (end == p) {
            while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
            continue;
        }
        if (v > 0) {
            ++count;
            if (v != getpid()) ++*others;
        }
        p = end;
    }
    return count;
}

void install_handler(int sig) {
    struct sigaction sa = {};
    sa.sa_handler = on_process_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Starts the thread of one slot with its own thread queue; an optional first item goes
// onto the queue before the thread starts. False when the queue or the thread failed.
bool start_slot(int slot, void* (*start)(void*), void* first_item = nullptr) {
    ThreadSlot* thr = &thr_info[slot];
    thr->id = slot;
    thr->q = tq_new();
    if (!thr->q) return false;
    if (first_item) tq_push(thr->q, first_item);
    pthread_attr_init(&thr->attr);
    const int rc = thr_info_create(thr, &thr->attr, start, thr);
    pthread_attr_destroy(&thr->attr);
    return rc == 0;
}

void start_monitor() {
    setStartTimePoint();
    miner_monitor_init();
    schist_register_status_monitor();
    miner_monitor_start();
}

// Returns false when the API thread could not be started.
bool start_api() {
    if (!opt_api_port) return true;
    api_thr_id = total_pools + 4;
    if (!start_slot(api_thr_id, api_thread_main)) {
        applog(LOG_ERR, "api thread create failed");
        return false;
    }
    return true;
}

void start_http() {
    http_test_case = http_test_bm;
    start_http_thread();
}

// The foreground process of -B: the status the daemon reports, or failure when it ended
// without reporting one.
int wait_for_start_report(int fd) {
    for (;;) {
        unsigned char status = 0;
        const ssize_t n = read(fd, &status, 1);
        if (n == 1) return status;
        if (n < 0 && errno == EINTR) continue;
        applog(LOG_ERR, "the daemon ended before its start-up finished");
        return kExitFailure;
    }
}

// A start-up that ends after the chains were powered leaves none of them on: the same
// voltage-controller power-off the protection uses.
void power_off_chains() {
    int count = 0;
    BackendRuntime** all = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i)
        if (all[i]->hal) all[i]->hal->power_off_hal(all[i]->device_id);
    applog(LOG_NOTICE, "start-up ended: every chain powered off.");
}

// Where start-up ends early: the chains off when they may be on, the status to the
// foreground process of -B, then the status or the usage exit.
int end_start_up(const startup::StageEnd& e, bool chains_may_be_on) {
    if (chains_may_be_on) power_off_chains();
    startup::report_start_up(e.status);
    if (e.how == startup::StageEnd::How::usage) usage_exit(e.status);
    return e.status;
}

void* watch_signals(void*) {
    for (;;) {
        unsigned char sig = 0;
        const ssize_t n = read(g_signal_pipe[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        startup::handle_signal(sig);
    }
}

}  // namespace

int count_running_instances(const char* name) {
    char cmd[300];
    std::snprintf(cmd, sizeof cmd, "pidof %s", name);
    FILE* f = popen(cmd, "r");
    if (!f) return 0;
    char line[256] = {};
    char last[256] = {};
    while (std::fgets(line, sizeof line, f)) std::memcpy(last, line, sizeof last);
    pclose(f);
    int others = 0;
    const int count = count_pids(last, &others);
    // The list includes this process when it has the same name: only the others are
    // "already running".
    if (others > 0)
        applog(LOG_NOTICE, "%d instance of %s is already Running on this machine", others, name);
    return count;
}

void on_process_signal(int sig) {
    // Async-signal-safe: no logging, no locks, no exit here.
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (g_signal_pipe[1] >= 0) {
        const ssize_t n = write(g_signal_pipe[1], &byte, 1);
        (void)n;
    }
    errno = saved_errno;
}

int thr_info_create(ThreadSlot* slot, pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    return pthread_create(&slot->pth, attr, start, arg);
}

namespace startup {

void report_start_up(int status) {
    if (g_start_report_fd < 0) return;
    const unsigned char byte = static_cast<unsigned char>(status);
    while (write(g_start_report_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(g_start_report_fd);
    g_start_report_fd = -1;
}

void handle_signal(int sig) {
    switch (sig) {
        // A stop (systemctl stop, a restart, an upgrade, a removal) leaves no hashing chip
        // powered without a daemon watching its temperature: the chains' power goes off,
        // and nothing else is torn down.
        case SIGINT:
            applog(LOG_WARNING, "SIGINT received, exiting");
            power_off_all_for_exit_hal();
            quick_finish(kExitOk);
        case SIGTERM:
            applog(LOG_WARNING, "SIGTERM received, exiting");
            power_off_all_for_exit_hal();
            quick_finish(kExitOk);
        case SIGHUP:
            applog(LOG_INFO, "SIGHUP received");
            break;
        default:
            break;
    }
}

StageEnd check_instance() {
    if (count_running_instances("basalt") > 1) {
        applog(
            LOG_ERR,
            "basalt is forbidden to start again as it is already started, will exit immediately.");
        return StageEnd::end(kExitFailure);
    }
    if (count_running_instances("basalt-update") > 0) {
        applog(LOG_ERR, "basalt-update is running now, exit.");
        return StageEnd::end(kExitFailure);
    }
    return StageEnd::next();
}

StageEnd read_options(int argc, char* argv[]) {
    // The command line, then the default configuration file under it.
    OptStatus st = parse_cmdline(argc, argv);
    if (st == OptStatus::ok && !pool_options_given()) {
        char path[4096];
        get_defconfig_path(path, sizeof path, argv[0]);
        if (path[0]) {
            if (opt_debug) applog(LOG_DEBUG, "Using config %.2000s", path);
            st = parse_arg('c', path);
            if (st == OptStatus::ok) st = parse_cmdline(argc, argv);
        }
    }
    if (st != OptStatus::ok) return StageEnd::usage(exit_status_of(st));

    if (use_syslog) openlog("basalt", LOG_PID, LOG_USER);
    if (total_pools == 0) {
        applog(LOG_WARNING, "Need to specify at least one pool server.");
        applog(LOG_ERR, "Pool setup failed");
        return StageEnd::usage(kExitFailure);
    }
    // Every later stage builds for the algorithm: without one this build mines, nothing of
    // the board is touched.
    if (require_algorithm() != OptStatus::ok) return StageEnd::usage(kExitFailure);
    std::puts("release version");
    applog(LOG_DEBUG, "asic mode\n");
    bool any_valid = false;
    for (int i = 0; i < total_pools; ++i) {
        const struct pool* p = pools[i];
        const bool has_url = p->rpc_url && *p->rpc_url;
        const bool has_user = p->rpc_user && *p->rpc_user;
        if (has_url && !has_user) applog(LOG_ERR, "Blank worker exists.");
        if (has_url && has_user) any_valid = true;
    }
    if (!any_valid) applog(LOG_ERR, "No valid pools, please configure them first!");
    return StageEnd::next();
}

StageEnd become_daemon() {
    // The hardware layer starts the GPIO poller and the LED blinker, and the chains start
    // their own threads: a fork after them would leave the daemon without any. So the
    // fork comes first; only the handlers of the daemon's signals wait for their step.
    // The foreground process stays until the daemon reports how its start-up ended, and
    // ends with that status.
    if (!opt_daemon) return StageEnd::next();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        applog(LOG_ERR, "start-up report pipe create failed (errno = %d)", errno);
        return StageEnd::end(kExitFailure);
    }
    std::fflush(stdout);  // or the child would print the parent's pending output again
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return StageEnd::end(kExitFailure);
    }
    if (pid > 0) {
        close(report[1]);
        const int status = wait_for_start_report(report[0]);
        close(report[0]);
        return StageEnd::end(status);
    }
    close(report[0]);
    g_start_report_fd = report[1];
    if (setsid() < 0) applog(LOG_ERR, "setsid() failed (errno = %d)", errno);
    if (chdir("/") < 0) applog(LOG_ERR, "chdir() failed (errno = %d)", errno);
    return StageEnd::next();
}

StageEnd start_hardware() {
    // No FPGA window, no board: a failed start, so that a supervisor shows it and retries.
    if (dev_init_hal() != 0) return StageEnd::end(kExitFailure);
    set_start_stage(StartStage::fans);
    check_fan_valiad();
    // The views show the fans from here on; the monitor samples them once the board mines.
    sample_fans();
    set_start_stage(StartStage::chains);
    g_device_no = query_device_num();
    if (g_device_no <= 0) {
        applog(LOG_WARNING, "query_device_num error code %d and then exit\n", g_device_no);
        return StageEnd::end(kExitOk);
    }

    gRuntime = static_cast<BackendRuntime**>(std::calloc(g_device_no, sizeof(BackendRuntime*)));
    if (opt_version_path)
        read_version_file();
    else
        make_fake_version();
    const int hw_version = get_hardware_version();
    std::printf("BASALT Version = 0x%04X %s\n", hw_version & 0xffff, build_identification());
    std::fflush(stdout);
    std::snprintf(g_miner_version, sizeof g_miner_version, "%d.%d-%s", hw_version & 0xff,
                  (hw_version >> 16) & 0xff, kProgramVersion);

    // Every chain starts from power off.
    applog(LOG_NOTICE, "miner thread with %d backend runtime created pid %d", g_device_no,
           static_cast<int>(getpid()));
    for (int i = 0; i < g_device_no; ++i) power_off_hal(i);
    applog(LOG_NOTICE, "all runtimes have been poweroff.");
    sleep(kPowerOffPauseSeconds);
    return StageEnd::next();
}

void apply_frequency_and_voltage(BackendRuntime** all, int count) {
    if (!opt_custom_freq_swith || opt_custom_freq != 0) {
        for (int i = 0; i < count; ++i)
            all[i]->parameter_update(all[i], opt_custom_freq_swith,
                                     static_cast<float>(opt_custom_freq), opt_custom_voltage_swith,
                                     opt_custom_voltage);
        return;
    }
    const Coin* coin = coin_for(opt_algo);
    if (!coin || !coin->raise_tested_chain) return;

    // Frequency switch on with frequency 0: chains that passed their factory test at a
    // lower level may run one step faster. Only one chain is raised.
    int levels[kMaxRaisedChains] = {};
    bool any_other = false;
    for (int i = 0; i < count && i < kMaxRaisedChains; ++i) {
        all[i]->get_pcba_test_level(all[i], &levels[i]);
        applog(LOG_NOTICE, "chain %d level %d", convert_offset_to_chain_id(i), levels[i]);
        if (levels[i] != 1 && levels[i] != 2) any_other = true;
    }
    if (any_other) {
        int chosen = -1;
        for (int want : {1, 2}) {
            for (int i = 0; i < count && i < kMaxRaisedChains && chosen < 0; ++i)
                if (levels[i] == want) chosen = i;
            if (chosen >= 0) break;
        }
        if (chosen >= 0) {
            const int freq = static_cast<int>(all[chosen]->freq) + kFreqRaiseMHz;
            all[chosen]->parameter_update(all[chosen], 1, static_cast<float>(freq), 0, 0);
            applog(LOG_NOTICE, "chain %d adjust freq to %d", convert_offset_to_chain_id(chosen),
                   freq);
        }
    }
    for (int i = 0; i < count; ++i)
        applog(LOG_NOTICE, "chain %d freq %d", convert_offset_to_chain_id(i),
               static_cast<int>(all[i]->freq));
}

StageEnd create_runtimes() {
    // Every answer goes to the first runtime's queue.
    for (int i = 0; i < g_device_no; ++i) {
        gRuntime[i] = runtime_ctrl(opt_algo);
        gRuntime[i]->answer_sink = gRuntime[0];
    }
    if (g_device_no > 0 && gRuntime[0]->test_ticket)
        applog(LOG_NOTICE, "simulated board: test ticket %u bits", gRuntime[0]->test_ticket);
    if (g_device_no > 0 && gRuntime[0]->rate_unmeasured)
        applog(LOG_NOTICE, "simulated board: known answers only, rate not measured");
    int count = 0;
    BackendRuntime** all = get_all_created_runtime(&count);
    apply_frequency_and_voltage(all, count);
    return StageEnd::next();
}

StageEnd start_chains() {
    for (int i = 0; i < g_device_no; ++i) backend_init_base(gRuntime[i]);
    set_start_stage(StartStage::chips);
    if (auto_set_host_side_baud() != 0) return StageEnd::end(kExitBaudFailed);
    set_baud(kChipBaud);
    for (int i = 0; i < g_device_no; ++i) start_mining_base(gRuntime[i]);
    return StageEnd::next();
}

StageEnd prepare_pools() {
    feRutime = set_frontend_runtime_type(opt_algo);
    if (!feRutime) {
        applog(LOG_ERR, "no pool front-end for algorithm %s in this build", coin_name(opt_algo));
        return StageEnd::usage(kExitFailure);
    }
    const bool json_rpc2 = coin_for(opt_algo)->json_rpc2;
    if (json_rpc2) {
        opt_extranonce = false;
        if (!opt_quiet) applog(LOG_INFO, "Using JSON-RPC 2.0");
    }
    for (int i = 0; i < total_pools; ++i) {
        struct pool* p = pools[i];
        if (!p->rpc_userpass) {
            if (!p->rpc_pass) p->rpc_pass = strdup("");
            if (!p->rpc_user) {
                applog(LOG_ERR, "No login credentials supplied for pool %u %s", i,
                       p->rpc_url ? p->rpc_url : "");
                return StageEnd::usage(kExitFailure);
            }
            const size_t len = std::strlen(p->rpc_user) + std::strlen(p->rpc_pass) + 2;
            p->rpc_userpass = static_cast<char*>(std::malloc(len));
            if (!p->rpc_userpass) {
                applog(LOG_ERR, "Failed to malloc userpass");
                return StageEnd::usage(kExitFailure);
            }
            std::snprintf(p->rpc_userpass, len, "%s:%s", p->rpc_user, p->rpc_pass);
        }
        if (json_rpc2) p->rpc2 = true;
    }
    return StageEnd::next();
}

StageEnd install_signals() {
    // The handler only writes the signal number to a pipe; this thread logs and ends the
    // process, so no lock is taken and no exit runs inside a handler.
    if (g_signal_pipe[0] < 0) {
        if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            applog(LOG_ERR, "signal pipe create failed");
            return StageEnd::end(kExitFailure);
        }
        const int flags = fcntl(g_signal_pipe[0], F_GETFL);
        fcntl(g_signal_pipe[0], F_SETFL,
              flags & ~O_NONBLOCK);  // the watcher blocks; the handler never does
        pthread_t watcher;
        if (pthread_create(&watcher, nullptr, watch_signals, nullptr) != 0) {
            applog(LOG_ERR, "signal thread create failed");
            return StageEnd::end(kExitFailure);
        }
        pthread_detach(watcher);
    }
    if (opt_daemon) install_handler(SIGHUP);
    install_handler(SIGTERM);
    install_handler(SIGINT);
    signal(SIGPIPE, SIG_IGN);
    return StageEnd::next();
}

StageEnd start_pool_threads() {
    set_start_stage(StartStage::pool_wait);
    thr_info = new (std::nothrow) ThreadSlot[total_pools + 5];
    stratum_thr_id = static_cast<int*>(std::calloc(total_pools, sizeof(int)));
    if (!thr_info || !stratum_thr_id) return StageEnd::end(kExitFailure);
    set_current_pool(pools[0]);
    for (int i = 0; i < total_pools; ++i) {
        struct pool* p = pools[i];
        if (!p->has_stratum) continue;
        stratum_thr_id[i] = i;
        if (!start_slot(i, stratum_thread, p)) {
            if (thr_info[i].q) applog(LOG_ERR, "stratum thread create failed");
            return StageEnd::end(kExitFailure);
        }
    }
    return StageEnd::next();
}

StageEnd wait_for_pool(unsigned (*pause)(unsigned)) {
    // The chains' watchdogs are fed while no pool is up.
    pause(1);
    for (int tick = 1;; ++tick) {
        if (pools_active) return StageEnd::next();
        if (tick == kPoolWaitTicks) return no_pool_came_up(pause);
        pause(1);
        sample_fans();
        if ((tick + 1) % kHeartbeatEveryTicks == 0)
            for (int i = 0; i < g_device_no; ++i) heartbeat_to_hal(i);
    }
}

StageEnd start_mining_threads() {
    generator_thr_id = total_pools;
    if (!start_slot(generator_thr_id, work_generator_thread)) {
        applog(LOG_ERR, "work generator thread %d create failed", generator_thr_id);
        return StageEnd::end(kExitFailure);
    }
    submit_thr_id = total_pools + 1;
    if (!start_slot(submit_thr_id, nonce_submit_thread)) {
        applog(LOG_ERR, "simulation submit thread create failed");
        return StageEnd::end(kExitFailure);
    }
    start_monitor();
    watchpool_thr_id = total_pools + 3;
    if (!start_slot(watchpool_thr_id, watchpool_thread)) {
        applog(LOG_ERR, "watchpool thread create failed");
        return StageEnd::end(kExitFailure);
    }
    set_start_stage(StartStage::mining);
    sleep(kApiStartPauseSeconds);
    if (!start_api()) return StageEnd::end(kExitFailure);
    start_http();
    report_start_up(kExitOk);

    pthread_join(thr_info[generator_thr_id].pth, nullptr);
    applog(LOG_WARNING, "workio threads dead, exiting.");
    return StageEnd::end(kExitOk);
}

StageEnd no_pool_came_up(unsigned (*pause)(unsigned)) {
    set_start_stage(StartStage::no_pool);
    applog(LOG_ERR, "No servers were found that could be used to get work from.");
    applog(LOG_ERR, "Please check the details from the list below of the servers you have input.");
    applog(LOG_ERR,
           "Most likely you have input the wrong URL, forgotten to add a port, have not set up "
           "workers, or the "
           "network was disconnected.");
    for (int i = 0; i < total_pools; ++i) {
        struct pool* p = pools[i];
        applog(LOG_WARNING, "Pool: %d  URL: %s  User: %s", i, p->rpc_url ? p->rpc_url : "",
               p->rpc_user ? p->rpc_user : "");
        if ((p->rpc_pass && std::strstr(p->rpc_pass, "stats")) ||
            (p->rpc_user && !std::strcmp(p->rpc_user, "benchmark")))
            p->testpool = true;
    }
    applog(LOG_ERR, "No servers could be used!");

    int count = 0;
    BackendRuntime** all = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i) {
        stop_mining_base(all[i]);
        backend_exit_base(all[i]);
    }
    fan_pwm_set(kNoPoolFanPercent);
    green_led_off();
    red_led_off();

    // The supervisor starts the daemon again once a pool (set through the API) is alive.
    // Waiting for one is where a daemon of -B has finished its start-up.
    if (start_api()) {
        report_start_up(kExitOk);
        while (!pools_active) {
            pause(1);
            sample_fans();
        }
    }
    applog(LOG_NOTICE, "Pool is activing, exiting and restart.");
    return StageEnd::usage(kExitFailure);
}

}  // namespace startup

int basalt_main(int argc, char* argv[]) {
    using namespace startup;
    set_start_stage(StartStage::options);
    // The operator's web listener (--web-listen) answers from the end of the options on,
    // through every later stage, for the life of the process. It starts after the fork of
    // -B, which takes no thread along.
    std::unique_ptr<WebServer> web;
    struct Stage {
        std::function<StageEnd()> run;
        bool powers_chains = false;  // from this stage on the chains may be powered
    };
    const Stage stages[] = {
        // The usage text starts nothing: it is printed even while a daemon runs.
        {[&] { return asks_for_help(argc, argv) ? StageEnd::usage(kExitOk) : StageEnd::next(); }},
        {check_instance},
        {[&] { return read_options(argc, argv); }},
        {become_daemon},
        // Before the hardware: a stop at any later point powers the chains off.
        {install_signals},
        {[&] {
            web = start_web_listener();
            return StageEnd::next();
        }},
        {start_hardware},
        {create_runtimes},
        {start_chains, true},
        {prepare_pools},
        {start_pool_threads},
        {[] { return wait_for_pool(sleep); }},
        {start_mining_threads},  // parks on the work generator until it ends
    };
    bool chains_may_be_on = false;
    for (const Stage& stage : stages) {
        chains_may_be_on = chains_may_be_on || stage.powers_chains;
        const StageEnd e = stage.run();
        if (!e.goes_on()) return end_start_up(e, chains_may_be_on);
    }
    return kExitOk;
}
