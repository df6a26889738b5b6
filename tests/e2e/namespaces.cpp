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

int refuse(const char* what) {
    std::fprintf(stderr,
                 "e2e: no network and PID namespace of its own for this test (%s: %s); they "
                 "need root: a tree configured without (or with -DBASALT_E2E_NAMESPACES=OFF) "
                 "runs the tests on the machine's own ports, the API tests one at a time\n",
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
    // The waiting one takes the signals that would end it (CTest's, a user's) and the end of
    // the tests in turn; the tests get the usual ones.
    sigset_t signals, usual;
    sigemptyset(&signals);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&signals, sig);
    sigprocmask(SIG_BLOCK, &signals, &usual);
    const pid_t tests = fork();
    if (tests < 0) return refuse("fork");
    if (tests == 0) {
        sigprocmask(SIG_SETMASK, &usual, nullptr);
        // The first process of the new PID namespace (its parent, outside, reads as pid 0):
        // it ends with the waiting one.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(refuse("prctl"));
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(refuse("mounting /proc"));
        if (!loopback_up()) _exit(refuse("bringing the loopback up"));
        return -1;
    }
    for (;;) {
        int status = 0;
        if (waitpid(tests, &status, WNOHANG) == tests)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const int sig = sigwaitinfo(&signals, nullptr);
        if (sig > 0 && sig != SIGCHLD) kill(tests, SIGKILL);
    }
}
