// The daemon's start-up sequence: runs on the main thread and returns the exit status.
// basalt_main runs the stages below in order; each is callable on its own so that tests
// can drive one stage at a time.
#pragma once

#include <pthread.h>

struct BackendRuntime;
struct ThreadSlot;

int basalt_main(int argc, char* argv[]);
int count_running_instances(const char* name);
// The signal handler: only hands the signal number to the signal-watching thread.
void on_process_signal(int sig);
int thr_info_create(ThreadSlot* slot, pthread_attr_t* attr, void* (*start)(void*), void* arg);

namespace startup {

// How a stage ends: start-up goes on, ends with a status, or ends through usage_exit.
struct StageEnd {
    enum class How { next, status, usage } how = How::next;
    int status = 0;

    static StageEnd next() { return {}; }
    static StageEnd end(int status) { return {How::status, status}; }
    static StageEnd usage(int status) { return {How::usage, status}; }
    bool goes_on() const { return how == How::next; }
};

StageEnd check_instance();                      // refuse a second daemon and the updater
StageEnd read_options(int argc, char* argv[]);  // command line, configuration file, pool check
StageEnd become_daemon();                       // -B: fork before any thread exists
StageEnd install_signals();                     // handlers and the signal-watching thread
StageEnd start_hardware();                      // hardware layer, fans, chains, versions, power off
StageEnd create_runtimes();                     // one runtime per chain, frequency and voltage
StageEnd start_chains();                        // chain set-up, baud, mining on every chain
StageEnd prepare_pools();                       // the coin's front-end, pool credentials
StageEnd start_pool_threads();                  // thread slots, one stratum thread per pool
StageEnd wait_for_pool(unsigned (*pause)(unsigned));  // up to kPoolWaitTicks for a live pool
StageEnd start_mining_threads();                      // generator, submit, monitor, watchpool, api
StageEnd no_pool_came_up(unsigned (*pause)(unsigned));  // stop the chains, wait for a pool, restart

// Frequency and voltage of the runtimes (step of create_runtimes).
void apply_frequency_and_voltage(BackendRuntime** all, int count);
// What the signal-watching thread does with one signal; SIGINT and SIGTERM power the chains
// off and end the process.
void handle_signal(int sig);
// A daemon of -B tells the waiting foreground process how its start-up ended (kExitOk:
// mining, or waiting for a pool through the API) and closes the pipe; later calls, and
// every call outside -B, do nothing.
void report_start_up(int status);

}  // namespace startup
