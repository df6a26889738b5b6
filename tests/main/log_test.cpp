#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "base/log.h"

namespace {

// Captures what console_log writes on stdout and stderr (both redirected to files, so
// stderr is not a terminal and receives its copy).
std::pair<std::string, std::string> capture(const std::function<void()>& fn) {
    // Text still buffered from before would otherwise be written into the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    char out_path[] = "/tmp/basalt-log-out-XXXXXX";
    char err_path[] = "/tmp/basalt-log-err-XXXXXX";
    // mkstemp writes the chosen name into the array it is given, so the paths must be writable
    // arrays, and they hold the real names for reading back later.
    const int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
    // Keeps the real streams open under other numbers, since dup2 closes what descriptors 1 and 2
    // refer to now.
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    fn();
    // Must come before the streams are switched back, or buffered output of fn would go to the
    // real stdout and be missing from the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out_fd);
    close(err_fd);
    // Reads a whole file and removes it, so the capture leaves nothing behind in /tmp.
    auto slurp = [](const char* p) {
        std::ifstream f(p);
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::remove(p);
        return s;
    };
    return {slurp(out_path), slurp(err_path)};
}

}  // namespace

TEST(Log, ConsoleLineFormatColoursAndStderrCopy) {
    use_syslog = false;
    use_colors = false;
    auto [out, err] = capture([] {
        console_log(LOG_NOTICE, "first");
        console_log(LOG_ERR, "second");
    });
    // The line opens with date, time and a fraction, followed by a number of milliseconds that may
    // be negative.
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d+\]\(-?\d+ms\) (first|second)\n)");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    EXPECT_EQ(out.find("\033["), std::string::npos);
    // stderr gets each line followed by an empty line
    EXPECT_NE(err.find("first\n\n"), std::string::npos) << err;
    EXPECT_NE(err.find("second\n\n"), std::string::npos) << err;

    use_colors = true;
    std::tie(out, err) = capture([] {
        console_log(LOG_ERR, "red");
        console_log(LOG_INFO, "plain");
        console_log(LOG_DEBUG, "magenta");
    });
    // The colour code comes after the time stamp and before the message, and the reset comes
    // before the line break, so the next line starts uncoloured.
    EXPECT_NE(out.find("ms)\033[31m red\033[0m\n"), std::string::npos);
    EXPECT_NE(out.find(") plain\033[0m\n"), std::string::npos);  // level 6 has no colour
    EXPECT_NE(out.find("ms)\033[35m magenta\033[0m\n"), std::string::npos);
    use_colors = false;
}

// Under a service manager stdout and stderr are one journal stream, named by JOURNAL_STREAM:
// a line written on both would show twice there. Only a JOURNAL_STREAM that is stderr itself
// drops the copy.
TEST(Log, StderrCopyIsSkippedOnlyWhenStderrIsTheJournalStream) {
    use_syslog = false;
    use_colors = false;
    struct Case {
        const char* name;
        // Gets the status of the redirected stderr, because the matching value is known only once
        // the capture file exists.
        std::string (*stream)(const struct stat& err);  // JOURNAL_STREAM; empty: unset
        bool copied;
    };
    const Case cases[] = {
        {"unset", [](const struct stat&) { return std::string(); }, true},
        {"stderr's device and inode",
         [](const struct stat& st) {
             return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
         },
         false},
        {"another inode (stdout's stream only)",
         [](const struct stat& st) {
             return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
         },
         true},
        {"not device:inode", [](const struct stat& st) { return std::to_string(st.st_dev) + ":"; },
         true},
    };
    for (const Case& c : cases) {
        auto [out, err] = capture([&c] {
            struct stat st;
            // Has to run inside the capture, where descriptor 2 is the temporary file whose device
            // and inode the logger will compare.
            ASSERT_EQ(fstat(2, &st), 0);
            const std::string stream = c.stream(st);
            if (stream.empty())
                unsetenv("JOURNAL_STREAM");
            else
                setenv("JOURNAL_STREAM", stream.c_str(), 1);
            console_log(LOG_NOTICE, "decorated");
            _simplelog(LOG_NOTICE, "plain\n");
            // The variable belongs to the whole process, so it is removed before the next case or
            // test.
            unsetenv("JOURNAL_STREAM");
        });
        EXPECT_NE(out.find(" decorated\n"), std::string::npos) << c.name;
        EXPECT_NE(out.find("plain\n"), std::string::npos) << c.name;
        // stdout must have the line in each case; only the copy on stderr depends on
        // JOURNAL_STREAM. Both the decorated and the plain form follow the same rule.
        EXPECT_EQ(err.find("decorated\n\n") != std::string::npos, c.copied)
            << c.name << ": " << err;
        EXPECT_EQ(err.find("plain\n") != std::string::npos, c.copied) << c.name << ": " << err;
    }
}

// The journal gave every line priority 6: an error did not show under "journalctl -p err".
// On stdout that is the journal's stream, each line starts with its level in "<N>" form.
TEST(Log, OnTheJournalEveryConsoleLineStartsWithItsSyslogLevel) {
    use_syslog = false;
    use_colors = false;
    for (const bool journal : {true, false}) {
        auto [out, err] = capture([journal] {
            struct stat st;
            ASSERT_EQ(fstat(1, &st), 0);
            setenv("JOURNAL_STREAM",
                   (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + !journal)).c_str(),
                   1);
            console_log(LOG_ERR, "an error");
            console_log(LOG_WARNING, "a warning");
            console_log(LOG_DEBUG, "two\nlines");
            _simplelog(LOG_NOTICE, "plain\n");
            unsetenv("JOURNAL_STREAM");
        });
        SCOPED_TRACE(journal ? "stdout is the journal" : "another stream");
        const std::regex levels(journal ? R"(^<3>\[[^\n]* an error\n<4>\[[^\n]* a warning\n)"
                                          R"(<7>\[[^\n]* two\n<7>lines\n<5>plain\n$)"
                                        : R"(^\[[^\n]* an error\n\[[^\n]* a warning\n)"
                                          R"(\[[^\n]* two\nlines\nplain\n$)");
        EXPECT_TRUE(std::regex_search(out, levels)) << out;
        EXPECT_EQ(err.find('<'), std::string::npos) << "the copy on stderr has no level: " << err;
    }
}

TEST(Log, DisabledLevelsAreNotFormatted) {
    int calls = 0;
    // Counts how often the argument is evaluated: a disabled level must skip the argument itself,
    // not merely the output. LOG_NOTICE equals the set level and is still logged.
    auto count = [&calls] { return ++calls; };
    opt_log_level = LOG_NOTICE;
    capture([&] { applog(LOG_DEBUG, "%d", count()); });
    EXPECT_EQ(calls, 0);
    capture([&] { applog(LOG_NOTICE, "%d", count()); });
    EXPECT_EQ(calls, 1);
}
