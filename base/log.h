// The daemon's logging layer: leveled messages to the console or syslog, and the
// small persistent event log on non-volatile storage.
#pragma once

#include <syslog.h>

#include <cstdio>
#include <string>

extern int opt_log_level;  // highest level produced (5; -D makes it 7)
extern bool opt_debug;
extern bool opt_quiet;
extern bool use_syslog;
extern bool use_colors;

// Path of the persistent event log; BASALT_FLASH_LOG overrides the default.
extern std::string flash_log_file;

constexpr int kLogBufferSize = 2048;

int _applog(int level, const char* text);
int console_log(int level, const char* text);
int _simplelog(int level, const char* text);
int flash_log(const char* text);
int flash_log_trim(const char* path, int drop);

// Messages are formatted only when their level is enabled.
#define applog(level, ...)                                               \
    do {                                                                 \
        if (opt_log_level >= (level)) {                                  \
            char applog_buf_[kLogBufferSize];                            \
            std::snprintf(applog_buf_, sizeof applog_buf_, __VA_ARGS__); \
            _applog((level), applog_buf_);                               \
        }                                                                \
    } while (0)

// Debug messages that also need -D.
#define applog_debug(...)                                                \
    do {                                                                 \
        if (opt_debug && opt_log_level >= LOG_DEBUG) {                   \
            char applog_buf_[kLogBufferSize];                            \
            std::snprintf(applog_buf_, sizeof applog_buf_, __VA_ARGS__); \
            _applog(LOG_DEBUG, applog_buf_);                             \
        }                                                                \
    } while (0)

#define simplelog(level, ...)                                            \
    do {                                                                 \
        if (opt_log_level >= (level)) {                                  \
            char applog_buf_[kLogBufferSize];                            \
            std::snprintf(applog_buf_, sizeof applog_buf_, __VA_ARGS__); \
            _simplelog((level), applog_buf_);                            \
        }                                                                \
    } while (0)
