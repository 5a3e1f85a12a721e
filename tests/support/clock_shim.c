/* Preloaded into the program by the clock tests: the wall clock as the
 * program reads it through clock_gettime (CLOCK_REALTIME and its coarse
 * form) runs ORVIN_TEST_CLOCK_BACK seconds behind the system's, as on a
 * machine whose clock was set back after the files were written, while the
 * kernel stamps the files with the true time. With ORVIN_TEST_COARSE_AT
 * (nanoseconds since 1970), the coarse clock stands still at that time
 * instead, as if the program ran within one tick of it. Other clocks pass
 * through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

int clock_gettime(clockid_t clock, struct timespec* time) {
  static int (*real)(clockid_t, struct timespec*) = NULL;
  if (real == NULL) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int result = real(clock, time);
  if (result != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return result;
  const char* at = getenv("ORVIN_TEST_COARSE_AT");
  if (at != NULL && clock == CLOCK_REALTIME_COARSE) {
    const long long ns = strtoll(at, NULL, 10);
    time->tv_sec = (time_t)(ns / 1000000000);
    time->tv_nsec = (long)(ns % 1000000000);
    return result;
  }
  const char* back = getenv("ORVIN_TEST_CLOCK_BACK");
  if (back != NULL) time->tv_sec -= strtol(back, NULL, 10);
  return result;
}
