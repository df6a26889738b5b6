// The flash log: the board's record of why it powered off. Each case runs flash_log in a
// child process, so that a hang is seen (and ended) instead of hanging the tests, and so
// that resource limits and the once-per-reason message state stay in the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char dir[] = "/tmp/basalt-flash-XXXXXX";
        path = mkdtemp(dir);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

void write_lines(const std::string& path, const std::string& prefix, int count) {
    std::ofstream f(path);
    for (int i = 0; i < count; ++i) f << prefix << i << "\n";
}

struct ChildRun {
    bool finished = false;  // within the time-out
    int status = -1;        // the child's exit status: 0 when every flash_log returned 0
    std::string output;     // what it printed
};

// Runs `body` (setup in the child) then flash_log once per text, in a child process with
// its standard output in a file; gives up after 5 seconds and kills the child.
ChildRun run_in_child(
    const std::string& log, const std::vector<std::string>& texts,
    const std::function<void()>& body = [] {}) {
    char out_path[] = "/tmp/basalt-flash-out-XXXXXX";
    const int out_fd = mkstemp(out_path);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);  // the console's copy of each line would count twice
        use_syslog = false;
        use_colors = false;
        opt_log_level = LOG_NOTICE;
        flash_log_file = log;
        body();
        int failed = 0;
        for (const std::string& t : texts) failed |= flash_log(t.c_str()) != 0;
        std::fflush(stdout);
        _exit(failed);
    }
    ChildRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(out_fd);
            std::remove(out_path);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.finished = true;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(out_fd);
    std::ifstream f(out_path);
    std::stringstream ss;
    ss << f.rdbuf();
    run.output = ss.str();
    std::remove(out_path);
    return run;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(FlashLog, KeepsTheNewest400Lines) {
    TempDir dir;
    const std::string log = dir.path + "/flash.log";
    write_lines(log, "old ", 400);
    const ChildRun run = run_in_child(log, {"newest"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_NE(lines.back().find(": newest"), std::string::npos);
    EXPECT_EQ(lines.front(), "old 1");
    EXPECT_NE(access((log + ".tmp").c_str(), F_OK), 0);
}

// What a kill during an earlier trim leaves behind: a log over its cap, a temporary file
// of any size, a last line cut short. None of it is appended to or breaks the cap.
TEST(FlashLog, LeftoversOfAKillNeitherGrowTheLogNorBreakItsCap) {
    TempDir dir;
    const std::string log = dir.path + "/flash.log";
    write_lines(log, "old ", 450);
    { std::ofstream(log, std::ios::app) << "cut sho"; }
    write_lines(log + ".tmp", "leftover ", 300);
    const ChildRun run = run_in_child(log, {"a", "b"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(lines.size(), 400u);
    for (const std::string& l : lines) EXPECT_EQ(l.find("leftover"), std::string::npos) << l;
    EXPECT_EQ(lines[397], "cut sho");
    EXPECT_NE(lines[398].find(": a"), std::string::npos);
    EXPECT_NE(lines[399].find(": b"), std::string::npos);
    EXPECT_NE(access((log + ".tmp").c_str(), F_OK), 0);
}

// A write that fails part way (here a file-size limit, as a full disk does) keeps the old
// log whole and says why, once.
TEST(FlashLog, AFailedWriteKeepsTheOldLog) {
    TempDir dir;
    const std::string log = dir.path + "/flash.log";
    write_lines(log, "a line of the old flash log, number ", 401);
    const std::vector<std::string> before = read_lines(log);
    const ChildRun run = run_in_child(log, {"one", "two"}, [] {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    ASSERT_TRUE(run.finished);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(read_lines(log), before);
    EXPECT_EQ(count(run.output, "flash log " + log + " not written: File too large"), 1)
        << run.output;
    EXPECT_NE(access((log + ".tmp").c_str(), F_OK), 0);
}

// Paths that are not a regular file: nothing blocks, nothing at the path is replaced, and
// one line names the path and the reason.
TEST(FlashLog, APathThatIsNotARegularFileIsLeftAloneAndNamedOnce) {
    TempDir dir;
    const std::string fifo = dir.path + "/fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir.path + "/dir.log";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    struct Case {
        std::string path, reason;
        mode_t type;
    };
    const Case cases[] = {
        {fifo, "not a regular file", S_IFIFO},
        {directory, "Is a directory", S_IFDIR},
        {"/dev/zero", "not a regular file", S_IFCHR},
        {dir.path + "/missing/flash.log", "No such file or directory", 0},
    };
    for (const Case& c : cases) {
        const ChildRun run = run_in_child(c.path, {"power off", "power off again"});
        ASSERT_TRUE(run.finished) << c.path << " hangs";
        EXPECT_NE(run.status, 0) << c.path;
        EXPECT_EQ(count(run.output, "flash log " + c.path + " not written: " + c.reason), 1)
            << c.path << ": " << run.output;
        struct stat st;
        if (c.type) {
            ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
            EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.path;
        }
    }
}
