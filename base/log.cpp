#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

static std::mutex applog_lock;

// Microseconds of the previous console line, wrapping modulo 2^32 (0 before the first).
static std::atomic<int32_t> last_log_us{0};  // threads log at once

// Whether fd is the journal's stream: a service manager that sends stdout and stderr to the
// journal names that stream in JOURNAL_STREAM ("device:inode"). Checked per line, since
// either may be reopened at any time.
static bool is_journal_stream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    char* end;
    const unsigned long long dev = std::strtoull(stream, &end, 10);
    if (end == stream || *end != ':') return false;
    const char* ino_text = end + 1;
    const unsigned long long ino = std::strtoull(ino_text, &end, 10);
    if (end == ino_text || *end) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

// A redirected stderr gets its own copy of every console line; a stderr that is the
// journal's stream gets none, or the journal would show every line twice.
static bool stderr_wants_copy() {
    return !isatty(fileno(stderr)) && !is_journal_stream(fileno(stderr));
}

// Console text to stdout. The journal reads a leading "<N>" as the line's syslog priority:
// there every line of the text starts with its level, so errors and warnings keep theirs.
static void print_console(int level, const char* text) {
    if (!is_journal_stream(fileno(stdout))) {
        std::fputs(text, stdout);
        return;
    }
    const int priority = level < LOG_EMERG ? LOG_EMERG : level > LOG_DEBUG ? LOG_DEBUG : level;
    for (const char* at = text; *at;) {
        const char* newline = std::strchr(at, '\n');
        const size_t length = newline ? static_cast<size_t>(newline - at) + 1 : std::strlen(at);
        std::fprintf(stdout, "<%d>%.*s", priority, static_cast<int>(length), at);
        at += length;
    }
}

static const char* level_colour(int level) {
    static const char* const colours[14] = {
        "\033[31m", "\033[33m", "\033[34m", "", "\033[35m", "", "",
        "",         "",         "",         "", "",         "", "\033[36m",
    };
    if (level < 3 || level > 16) return "";
    return colours[level - 3];
}

int console_log(int level, const char* text) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);

    const int32_t now = static_cast<int32_t>(static_cast<uint32_t>(tv.tv_sec) * 1000000u +
                                             static_cast<uint32_t>(tv.tv_usec));
    const int32_t last = last_log_us.exchange(now, std::memory_order_relaxed);
    const int elapsed_ms =
        last ? static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(last)) / 1000
             : 0;

    const char* prefix = use_colors ? level_colour(level) : "";
    const char* suffix = use_colors ? "\033[0m" : "";

    const size_t size = std::strlen(text) + 66 + std::strlen(prefix) + std::strlen(suffix);
    char* line = static_cast<char*>(std::malloc(size));
    if (!line) {
        std::fwrite("f malloc error\n", 1, 15, stderr);
        std::fflush(stderr);
        return -1;
    }
    const int n =
        std::snprintf(line, size, "[%d-%02d-%02d %02d:%02d:%02d:%02d](%dms)%s %s%s\n",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<int>(tv.tv_usec), elapsed_ms, prefix, text, suffix);

    if (stderr_wants_copy()) {
        std::fprintf(stderr, "%s\n", line);
        std::fflush(stderr);
    }
    {
        std::lock_guard<std::mutex> lock(applog_lock);
        print_console(level, line);
        std::fflush(stdout);
    }
    std::free(line);
    return n;
}

int _applog(int level, const char* text) {
    if (use_syslog) {
        syslog(LOG_LOCAL0 | level, "%s", text);
        return 0;
    }
    return console_log(level, text);
}

int _simplelog(int level, const char* text) {
    if (use_syslog) {
        syslog(LOG_LOCAL0 | level, "%s", text);
        return 0;
    }
    if (stderr_wants_copy()) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
    std::lock_guard<std::mutex> lock(applog_lock);
    print_console(level, text);
    std::fflush(stdout);
    return 0;
}

// The flash log is the board's record of why it powered off, and the board can lose power
// at any moment. It is never rewritten in place: each event writes the newest lines to a
// fresh temporary file beside the log, checks every write, flush, sync and close, and
// renames it over the old log, the one atomic step. At every moment the path holds the old
// log or the new one, whole. Only a regular file is read or replaced, opened without
// blocking, so a FIFO or a device at the path cannot hang the protection thread that logs.
namespace {

constexpr int kFlashLogLines = 400;
constexpr int kNotRegular = -1;  // a FIFO, a device or a socket at the log's path

const char* failure_reason(int err) {
    return err == kNotRegular ? "not a regular file" : std::strerror(err);
}

// Why the flash log could not be written last time (empty while it works): a failure is
// logged once, when the reason changes, not at every event.
std::mutex flash_log_lock;
std::string flash_log_failure;  // guarded by flash_log_lock
std::mutex flash_log_write_lock;

// The lines of a log file; a last line cut short by a power loss is kept, ended.
struct LogLines {
    std::vector<std::string> lines;
    int error = 0;  // errno of a failed read, or kNotRegular
};

// Reads the newest `keep` lines of the log at `path`. A missing file reads as empty.
LogLines read_log(const char* path, size_t keep) {
    LogLines out;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) out.error = errno;
        return out;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        out.error = errno;
        close(fd);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
        close(fd);
        return out;
    }
    std::deque<std::string> ring;
    std::string line;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.error = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            line += buf[i];
            if (buf[i] != '\n') continue;
            ring.push_back(std::move(line));
            line.clear();
            if (ring.size() > keep) ring.pop_front();
        }
    }
    close(fd);
    if (!line.empty()) {
        ring.push_back(line + '\n');
        if (ring.size() > keep) ring.pop_front();
    }
    out.lines.assign(std::make_move_iterator(ring.begin()), std::make_move_iterator(ring.end()));
    return out;
}

// Writes `lines` to a fresh `tmp` and renames it over `path`. Returns 0, or the errno of the
// step that failed (the old log then stays as it was, and the temporary file is removed).
int replace_log(const std::string& path, const std::string& tmp,
                const std::vector<std::string>& lines) {
    // A temporary file left by a kill is never reused: it may hold anything.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno;
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        const int err = errno;
        close(fd);
        unlink(tmp.c_str());
        return err;
    }
    int err = 0;
    for (const std::string& l : lines)
        if (std::fwrite(l.data(), 1, l.size(), f) != l.size()) {
            err = errno ? errno : EIO;
            break;
        }
    if (!err && std::fflush(f) != 0) err = errno ? errno : EIO;
    if (!err && fsync(fileno(f)) != 0) err = errno;
    if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
    if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        unlink(tmp.c_str());
        return err;
    }
    // The rename itself reaches the flash with the directory.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// Logs a failure of the flash log once per reason; a success clears it.
void note_flash_log_result(const char* path, int err) {
    std::string reason = err ? failure_reason(err) : "";
    {
        std::lock_guard<std::mutex> lock(flash_log_lock);
        if (reason == flash_log_failure) return;
        flash_log_failure = reason;
    }
    if (err)
        applog(LOG_ERR, "flash log %s not written: %s; events are not kept until it works", path,
               reason.c_str());
    else
        applog(LOG_NOTICE, "flash log %s written again", path);
}

// The path to replace: a symlink's target, so the link stays in place.
std::string log_target(const char* path) {
    char* real = realpath(path, nullptr);
    if (!real) return path;
    std::string out = real;
    std::free(real);
    return out;
}

}  // namespace

int flash_log_trim(const char* path, int drop) {
    const std::string target = log_target(path);
    LogLines log = read_log(target.c_str(), SIZE_MAX);
    if (log.error) {
        std::printf("open %s failed!\n", path);
        return -1;
    }
    const size_t dropped = std::min(log.lines.size(), static_cast<size_t>(std::max(drop, 0)));
    log.lines.erase(log.lines.begin(), log.lines.begin() + static_cast<std::ptrdiff_t>(dropped));
    if (const int err = replace_log(target, target + ".tmp", log.lines)) {
        std::printf("create tmp file %s.tmp failed: %s\n", target.c_str(), failure_reason(err));
        return -1;
    }
    return 0;
}

int flash_log(const char* text) {
    time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

    const char* path = flash_log_file.c_str();
    const std::string target = log_target(path);
    // One protection task writes at a time; the lock only keeps two writers from sharing
    // the temporary file.
    std::lock_guard<std::mutex> writer(flash_log_write_lock);
    LogLines log = read_log(target.c_str(), kFlashLogLines - 1);
    int err = log.error;
    if (!err) {
        char line[kLogBufferSize + 80];
        std::snprintf(line, sizeof line, "%s: %s\n", stamp, text);
        log.lines.emplace_back(line);
        std::printf("line row: %d\n", static_cast<int>(log.lines.size()) + 1);
        err = replace_log(target, target + ".tmp", log.lines);
    }
    note_flash_log_result(path, err);
    return err ? -1 : 0;
}
