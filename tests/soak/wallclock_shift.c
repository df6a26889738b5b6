// A wall clock that a test can step, for one process and without touching the machine's
// clock: preloaded (LD_PRELOAD) into the program under test, it adds an offset to every
// reading of the wall clock (time, gettimeofday, clock_gettime of CLOCK_REALTIME). The
// offset, in seconds as a signed 64-bit number in the machine's byte order, is the first
// 8 bytes of the file named by SOAK_WALLCLOCK_FILE; the test rewrites it in place to step
// the clock. Every other clock (CLOCK_MONOTONIC, CLOCK_BOOTTIME) reads as it is.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static volatile const int64_t* offset_map(void) {
    static volatile const int64_t* map;
    static int tried;
    if (!__atomic_load_n(&tried, __ATOMIC_ACQUIRE)) {
        const char* path = getenv("SOAK_WALLCLOCK_FILE");
        const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            void* m = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
            close(fd);
            if (m != MAP_FAILED) map = m;
        }
        __atomic_store_n(&tried, 1, __ATOMIC_RELEASE);
    }
    return map;
}

static int64_t offset_seconds(void) {
    volatile const int64_t* map = offset_map();
    return map ? *map : 0;
}

static int real_clock_gettime(clockid_t id, struct timespec* ts) {
    static clock_gettime_fn real;
    if (!real) real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    return real(id, ts);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    const int rc = real_clock_gettime(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += (time_t)offset_seconds();
    return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    struct timespec ts;
    const int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    }
    return rc;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
