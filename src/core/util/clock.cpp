/*
 * The monotonic clock the server measures deadlines and durations with,
 * in milliseconds: one definition for the event loop, the master, the
 * streams and the serial turn.
 */
#include <time.h>

#include "internal.h"

extern "C" long long ostrel_monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
