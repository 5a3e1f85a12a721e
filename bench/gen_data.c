/* Benchmark data generator for orvin_csv.
 *
 *   gen_data tree  DIR  --per-row N [--seed S] [--start SEC] [--step SEC] [--expected EDIR]
 *   gen_data store DIR  --lines M   [--seed S] [--start SEC] [--step SEC]
 *
 * tree:  N data files for each of the six channel rows, in day folders
 *        DIR/YYYY-MM-DD/, one tick every --step seconds from --start, each
 *        tick writing one file per row with a random sub-second part. With
 *        --expected, EDIR/row1.lines .. row6.lines receive the data line of
 *        every file (LF-terminated, in generation order, which is sorted).
 * store: the six CSV files of the store in DIR, each with the header and M
 *        data lines in byte order, unique, no LF after the last line.
 *
 * Payloads are random: float rows mix uniformly random bit patterns with
 * plausible readings, subnormals, NaNs (with payloads and sign), infinities,
 * signed zeros, huge and tiny values; the power rows take random uint16.
 * The data line is built here independently of the program (shortest
 * round-trip float digits via printf/strtof), so the runner can check the
 * program's output against it. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct Row {
  unsigned type;
  unsigned unit;
  const char* csv;
};

static const struct Row rows[6] = {
    {1, 1, "orvin01_data_T.csv"}, {2, 1, "orvin01_data_P.csv"}, {6, 1, "orvin01_data_TSET.csv"},
    {1, 2, "orvin02_data_T.csv"}, {2, 2, "orvin02_data_P.csv"}, {6, 2, "orvin02_data_TSET.csv"},
};

static const char header[] = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6";

static uint64_t rng_state;

static uint64_t next_random(void) { /* splitmix64 */
  uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

static uint32_t random_below(uint32_t bound) {
  return (uint32_t)(next_random() % bound);
}

static void die(const char* what) {
  fprintf(stderr, "gen_data: %s: %s\n", what, strerror(errno));
  exit(1);
}

static float from_bits(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

static uint32_t random_float_bits(void) {
  const uint32_t kind = random_below(100);
  const uint32_t sign = (uint32_t)(next_random() & 1u) << 31;
  const uint32_t mantissa = (uint32_t)next_random() & 0x7FFFFFu;
  if (kind < 40) return (uint32_t)next_random(); /* any pattern at all */
  if (kind < 70) {                               /* a plausible reading: -50.000 .. 400.000 */
    const float reading = (float)((double)random_below(450001) / 1000.0 - 50.0);
    uint32_t bits;
    memcpy(&bits, &reading, sizeof bits);
    return bits;
  }
  if (kind < 78) return sign | (mantissa ? mantissa : 1u);                      /* subnormal */
  if (kind < 82) return sign | 0x7F800000u | (mantissa ? mantissa : 0x400000u); /* NaN */
  if (kind < 86) return sign | 0x7F800000u;                                     /* +-inf */
  if (kind < 89) return sign;                                                   /* +-0 */
  if (kind < 95) return sign | ((0xF0u + random_below(15)) << 23) | mantissa;   /* huge */
  return sign | ((1u + random_below(10)) << 23) | mantissa;                     /* tiny normal */
}

/* Float form: shortest digits that read back as the same binary32 value,
 * positional, no exponent; "NaN", "inf", "-inf", "-0". */
static size_t float_form(char* out, float value) {
  char* p = out;
  if (isnan(value)) return (size_t)sprintf(out, "NaN");
  if (isinf(value)) return (size_t)sprintf(out, value < 0 ? "-inf" : "inf");
  if (signbit(value)) *p++ = '-';
  if (value == 0.0f) {
    *p++ = '0';
    *p = 0;
    return (size_t)(p - out);
  }
  const double magnitude = fabs((double)value);
  const float target = (float)magnitude;
  /* The fewest digits that read back as the value, and of those the
   * closest to it. printf's nearest rounding to that many digits is not
   * always one of them: where the value is a power of two, the gap below
   * it is half the gap above, and the digits one step down or up may read
   * back where the nearest do not. */
  char mant[24];
  size_t n = 0;
  int exponent = 0;
  for (int digits = 1; digits <= 9 && n == 0; ++digits) {
    char sci[64];
    snprintf(sci, sizeof sci, "%.*e", digits - 1, magnitude);
    long long nearest = 0;
    for (const char* s = sci; *s != 'e'; ++s)
      if (*s != '.') nearest = nearest * 10 + (*s - '0');
    const int scale = atoi(strchr(sci, 'e') + 1) - (digits - 1);
    long double best_distance = 0;
    /* The nearest first: of two as close, printf's (to even) stays. */
    const long long steps[] = {0, -1, 1};
    for (size_t k = 0; k < sizeof steps / sizeof steps[0]; ++k) {
      const long long candidate = nearest + steps[k];
      if (candidate <= 0) continue;
      char text[64];
      snprintf(text, sizeof text, "%llde%d", candidate, scale);
      if (strtof(text, NULL) != target) continue;
      /* In long double, so that a tie (two texts as close) reads as one
       * within the rounding of the texts. */
      const long double distance = fabsl(strtold(text, NULL) - (long double)magnitude);
      if (n != 0 && distance >= best_distance * (1 - 1e-9L)) continue;
      best_distance = distance;
      n = (size_t)snprintf(mant, sizeof mant, "%lld", candidate);
      exponent = scale + (int)n - 1;
    }
  }
  while (n > 1 && mant[n - 1] == '0') --n;
  if (exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = -1; i > exponent; --i) *p++ = '0';
    memcpy(p, mant, n);
    p += n;
  } else {
    const size_t int_digits = (size_t)exponent + 1;
    for (size_t i = 0; i < int_digits; ++i) *p++ = i < n ? mant[i] : '0';
    if (n > int_digits) {
      *p++ = '.';
      memcpy(p, mant + int_digits, n - int_digits);
      p += n - int_digits;
    }
  }
  *p = 0;
  return (size_t)(p - out);
}

/* Fills `payload` (24 or 12 bytes, little-endian) and writes the data line
 * without LF into `line`; returns the payload size. */
static size_t make_sample(const struct Row* row, uint64_t seconds, unsigned mks, unsigned char* payload,
                          char* line, size_t* line_len) {
  const time_t t = (time_t)seconds;
  struct tm tm;
  gmtime_r(&t, &tm);
  char* p = line;
  p += sprintf(p, "%" PRIu64 ";%02d.%02d.%04d %02d:%02d:%02d.%02u", seconds, tm.tm_mday, tm.tm_mon + 1,
               tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, mks);
  size_t size;
  if (row->type == 2) {
    for (int i = 0; i < 6; ++i) {
      const unsigned v = (unsigned)random_below(65536);
      payload[2 * i] = (unsigned char)(v & 0xFF);
      payload[2 * i + 1] = (unsigned char)(v >> 8);
      p += sprintf(p, ";%u", v);
    }
    size = 12;
  } else {
    for (int i = 0; i < 6; ++i) {
      const uint32_t bits = random_float_bits();
      for (int b = 0; b < 4; ++b) payload[4 * i + b] = (unsigned char)(bits >> (8 * b));
      *p++ = ';';
      p += float_form(p, from_bits(bits));
    }
    size = 24;
  }
  *line_len = (size_t)(p - line);
  return size;
}

static void write_all(int fd, const void* data, size_t size, const char* what) {
  const char* p = data;
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      die(what);
    }
    p += n;
    size -= (size_t)n;
  }
}

static int open_dir(const char* path) {
  char parents[4096];
  snprintf(parents, sizeof parents, "%s", path);
  for (char* slash = strchr(parents + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
    *slash = 0;
    if (mkdir(parents, 0755) != 0 && errno != EEXIST) die(parents);
    *slash = '/';
  }
  if (mkdir(path, 0755) != 0 && errno != EEXIST) die(path);
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die(path);
  return fd;
}

static void make_tree(const char* dir, uint64_t per_row, uint64_t start, uint64_t step,
                      const char* expected) {
  const int root = open_dir(dir);
  FILE* lines[6] = {0};
  if (expected) {
    const int efd = open_dir(expected);
    close(efd);
    for (int r = 0; r < 6; ++r) {
      char path[4096];
      snprintf(path, sizeof path, "%s/row%d.lines", expected, r + 1);
      lines[r] = fopen(path, "w");
      if (!lines[r]) die(path);
    }
  }
  int day_fd = -1;
  long current_day = -1;
  for (uint64_t k = 0; k < per_row; ++k) {
    const uint64_t seconds = start + k * step;
    const long day = (long)(seconds / 86400);
    if (day != current_day) {
      if (day_fd >= 0) close(day_fd);
      const time_t t = (time_t)seconds;
      struct tm tm;
      gmtime_r(&t, &tm);
      char name[32];
      strftime(name, sizeof name, "%Y-%m-%d", &tm);
      if (mkdirat(root, name, 0755) != 0 && errno != EEXIST) die(name);
      day_fd = openat(root, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (day_fd < 0) die(name);
      current_day = day;
    }
    for (int r = 0; r < 6; ++r) {
      const unsigned mks = (unsigned)random_below(1000);
      char name[64];
      snprintf(name, sizeof name, "%010" PRIu64 ".%03u.xxxdata%02u.orvin%02u", seconds, mks, rows[r].type,
               rows[r].unit);
      unsigned char payload[24];
      char line[512];
      size_t line_len;
      const size_t size = make_sample(&rows[r], seconds, mks, payload, line, &line_len);
      const int fd = openat(day_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) die(name);
      write_all(fd, payload, size, name);
      close(fd);
      if (lines[r]) {
        line[line_len++] = '\n';
        fwrite(line, 1, line_len, lines[r]);
      }
    }
  }
  if (day_fd >= 0) close(day_fd);
  for (int r = 0; r < 6; ++r)
    if (lines[r] && fclose(lines[r]) != 0) die("expected lines");
  close(root);
}

static void make_store(const char* dir, uint64_t count, uint64_t start, uint64_t step) {
  const int root = open_dir(dir);
  for (int r = 0; r < 6; ++r) {
    const int fd = openat(root, rows[r].csv, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die(rows[r].csv);
    FILE* out = fdopen(fd, "w");
    if (!out) die(rows[r].csv);
    setvbuf(out, NULL, _IOFBF, 1 << 20);
    fputs(header, out);
    for (uint64_t k = 0; k < count; ++k) {
      unsigned char payload[24];
      char line[512];
      size_t line_len;
      /* one line per second at most, so byte order is time order */
      make_sample(&rows[r], start + k * step, (unsigned)random_below(1000), payload, line, &line_len);
      fputc('\n', out);
      fwrite(line, 1, line_len, out);
    }
    if (fclose(out) != 0) die(rows[r].csv);
  }
  close(root);
}

static void usage(void) {
  fputs(
      "usage: gen_data tree DIR --per-row N [--seed S] [--start SEC] [--step SEC] [--expected EDIR]\n"
      "       gen_data store DIR --lines M [--seed S] [--start SEC] [--step SEC]\n",
      stderr);
  exit(2);
}

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const char* mode = argv[1];
  const char* dir = argv[2];
  uint64_t count = 0, seed = 1, start = 1700000000, step = 60;
  const char* expected = NULL;
  for (int i = 3; i < argc; ++i) {
    if (i + 1 >= argc) usage();
    const char* key = argv[i];
    const char* value = argv[++i];
    if (!strcmp(key, "--per-row") || !strcmp(key, "--lines"))
      count = strtoull(value, NULL, 10);
    else if (!strcmp(key, "--seed"))
      seed = strtoull(value, NULL, 10);
    else if (!strcmp(key, "--start"))
      start = strtoull(value, NULL, 10);
    else if (!strcmp(key, "--step"))
      step = strtoull(value, NULL, 10);
    else if (!strcmp(key, "--expected"))
      expected = value;
    else
      usage();
  }
  if (step == 0 || start + count * step > 9999999999ull) usage();
  rng_state = seed;
  if (!strcmp(mode, "tree"))
    make_tree(dir, count, start, step, expected);
  else if (!strcmp(mode, "store"))
    make_store(dir, count, start, step);
  else
    usage();
  return 0;
}
