#include "base/log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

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

int flash_log_trim(const char* path, int drop) {
    char tmp[512];
    std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE* in = std::fopen(path, "r");
    if (!in) {
        std::printf("open %s failed!\n", path);
        return -1;
    }
    FILE* out = std::fopen(tmp, "a+");
    if (!out) {
        std::printf("create tmp file %s failed!\n", tmp);
        std::fclose(in);
        return -1;
    }
    // Lines are read in pieces of up to 255 bytes; only a piece that ends a line counts
    // as a line, so a long line is kept or dropped whole.
    char buf[256];
    int line = 0;
    while (std::fgets(buf, sizeof buf, in)) {
        if (line >= drop) std::fputs(buf, out);
        if (std::strchr(buf, '\n')) ++line;
    }
    std::fflush(out);
    const bool in_failed = std::fclose(in) != 0;
    const bool out_failed = std::fclose(out) != 0;
    if (in_failed || out_failed) {
        std::printf("close file %s failed!\n", in_failed ? path : tmp);
        return -2;
    }
    std::remove(path);
    std::rename(tmp, path);
    return 0;
}

int flash_log(const char* text) {
    time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

    const char* path = flash_log_file.c_str();
    FILE* f = std::fopen(path, "a+");
    if (!f) return 0;
    std::fprintf(f, "%s: %s\n", stamp, text);
    std::fflush(f);
    int result = std::fclose(f);

    f = std::fopen(path, "r");
    if (!f) return result;
    int lines = 1;
    for (int c; (c = std::fgetc(f)) != EOF;)
        if (c == '\n') ++lines;
    std::printf("line row: %d\n", lines);
    result = std::fclose(f);
    if (lines > 400) return flash_log_trim(path, lines - 400);
    return result;
}
