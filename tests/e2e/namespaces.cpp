#include "namespaces.h"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kNoNamespace = 2;

// The tests' process, for the waiting one's signal handler.
volatile sig_atomic_t g_tests_pid = 0;

void end_the_tests(int) {
    if (g_tests_pid > 0) kill(g_tests_pid, SIGKILL);
}

int refuse(const char* what) {
    std::fprintf(stderr,
                 "e2e: no network and PID namespace of its own for this test (%s: %s); the "
                 "end-to-end tests need root (or the right to create user namespaces) to run "
                 "side by side: configure where that is not given and they run one at a time "
                 "on the machine's own ports\n",
                 what, std::strerror(errno));
    return kNoNamespace;
}

// A new network namespace has its loopback down.
bool loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

}  // namespace

int enter_own_namespaces() {
    if (!BASALT_E2E_NAMESPACES || GTEST_FLAG_GET(list_tests)) return -1;
    if (unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) return refuse("unshare");
    // Mounts made from here on (the new /proc) stay in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return refuse("making the mounts private");
    const pid_t tests = fork();
    if (tests < 0) return refuse("fork");
    if (tests == 0) {
        // The first process of the new PID namespace (its parent, outside, reads as pid 0):
        // it ends with the waiting one.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(refuse("prctl"));
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(refuse("mounting /proc"));
        if (!loopback_up()) _exit(refuse("bringing the loopback up"));
        return -1;
    }
    g_tests_pid = tests;
    struct sigaction sa {};
    sa.sa_handler = end_the_tests;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    int status = 0;
    while (waitpid(tests, &status, 0) < 0) {
        if (errno != EINTR) return refuse("waiting for the tests");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
