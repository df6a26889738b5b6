/*
 * Launches programs for the tests and guarantees that neither a child nor its output files outlive
 * the object in charge of them. A command is first rewritten from environment variables, then
 * forked with its output redirected; callers poll for its end and read the files back. A pid above
 * zero means a child not yet reaped, so every path that reaps resets it to -1, and release()
 * relies on that.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/emulator.h"

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

namespace {

// Splits on whitespace only, so quotes do not group words; a null text gives no words.
std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool is_daemon(const std::string& path) {
#if defined(BASALT_BIN) && defined(BASALT_E2E_BIN)
    return path == BASALT_BIN || path == BASALT_E2E_BIN;
#else
    (void)path;
    return false;
#endif
}

}  // namespace

std::vector<std::string> command_line(std::vector<std::string> argv) {
    if (!argv.empty() && is_daemon(argv[0])) {
        // The swap comes after the is_daemon() check, which compares against the built paths and
        // would not know the replacement.
        if (const char* other = std::getenv("BASALT_E2E_DAEMON"); other && *other) argv[0] = other;
        std::vector<std::string> wrapped = words_of(std::getenv("BASALT_E2E_WRAPPER"));
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        argv = std::move(wrapped);
    }
    return under_emulator(std::move(argv));
}

bool daemon_is_wrapped() {
    const char* wrapper = std::getenv("BASALT_E2E_WRAPPER");
    return !test_emulator().empty() || (wrapper && *wrapper);
}

Process::Process(Process&& other) noexcept
    : pid(other.pid),
      out_path(std::move(other.out_path)),
      err_path(std::move(other.err_path)),
      keep_files_(other.keep_files_) {
    // Emptied so that the source's destructor neither kills the child nor unlinks the files now
    // owned here.
    other.pid = -1;
    other.out_path.clear();
    other.err_path.clear();
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        pid = std::exchange(other.pid, -1);
        out_path = std::exchange(other.out_path, {});
        err_path = std::exchange(other.err_path, {});
        keep_files_ = other.keep_files_;
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() {
    // The child is killed and reaped before its files are unlinked.
    kill_now(SIGKILL);
    if (!keep_files_) {
        for (const std::string& path : {out_path, err_path})
            if (!path.empty()) unlink(path.c_str());
    }
    out_path.clear();
    err_path.clear();
}

Process Process::start(const std::vector<std::string>& command,
                       const std::map<std::string, std::string>& env, const std::string& log_dir) {
    // Built in the parent, so `env` cannot influence the choice of daemon or wrapper.
    const std::vector<std::string> argv = command_line(command);
    Process p;
    const std::string dir = log_dir.empty() ? std::string("/tmp") : log_dir;
    std::string out_tmpl = dir + "/basalt-e2e-out-XXXXXX";
    std::string err_tmpl = dir + "/basalt-e2e-err-XXXXXX";
    // mkstemp writes the chosen name over the X's, hence the mutable strings.
    const int out_fd = mkstemp(out_tmpl.data());
    const int err_fd = mkstemp(err_tmpl.data());
    if (out_fd >= 0) p.out_path = out_tmpl;
    if (err_fd >= 0) p.err_path = err_tmpl;
    p.pid = fork();
    if (p.pid == 0) {
        if (out_fd >= 0) dup2(out_fd, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails; _exit skips the exit handlers and buffered output copied
        // from the parent, and wait() then reports 127.
        _exit(127);
    }
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return p;
}

// Polls every 20 ms. A child ended by a signal gives 128 plus its number, so SIGKILL (9) gives
// 137.
int Process::wait(int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill_now(SIGKILL);
    return -1;
}

void Process::kill_now(int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    // Only SIGKILL is sure to end the child, so only then is a blocking wait used; after another
    // signal the pid stays for wait() or ended().
    if (sig == SIGKILL) {
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

bool Process::ended() {
    if (pid <= 0) return true;
    // The exit status is dropped here; wait() is the one that reports it.
    if (waitpid(pid, nullptr, WNOHANG) != pid) return false;
    pid = -1;
    return true;
}

std::string Process::out() const { return read_file(out_path); }
std::string Process::err() const { return read_file(err_path); }

int run(const std::vector<std::string>& argv, std::string* out, std::string* err,
        int timeout_seconds, const std::map<std::string, std::string>& env) {
    Process p = Process::start(argv, env);
    const int status = p.wait(timeout_seconds);
    // Read before `p` goes out of scope and removes the files; after a time-out this is the output
    // so far.
    if (out) *out = p.out();
    if (err) *err = p.err();
    return status;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // One last check, so a condition met during the final sleep counts and a zero time-out still
    // asks once.
    return done();
}
