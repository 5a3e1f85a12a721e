/* Same-work floor: the least work one thread can do for the whole of
 * directory mode on a tree, written as a program of its own:
 *
 *   floor_convert [--ring] DIR
 *
 * run, as orvin_csv -d is, from a working directory whose ../data/orvin/
 * holds the six CSV files. It does what a run of the program does with
 * them, in the cheapest way one thread can:
 *
 *   - walks DIR once as floor_walk does (openat / fdopendir / readdir, no
 *     paths built, links not followed), and tests every name that is not a
 *     folder against the six rows at once: "data0" found by memmem, then
 *     the type digit (1, 2 or 6), any one byte, "orvin0" and the unit
 *     digit (1 or 2), which is what the rows' patterns ask of a name;
 *   - for every name taken, reads the fields of its 32-byte name (seconds,
 *     sub-second part, data type, each an unsigned decimal with one '+'
 *     allowed), opens the file, reads the 24 bytes that its six values can
 *     take, closes it (with --ring through io_uring as floor_walk --ring
 *     does: 64 files a submission, each a linked open into a fixed file
 *     slot, a read of it and its close), and keeps a record of 40 bytes
 *     (the name's fields and the 24 bytes) in its row's list;
 *   - then per row, in table order: reads the old CSV file whole and keeps
 *     its lines but the first; writes the data line of every record into
 *     one text used again by every row: the seconds, the UTC date and time
 *     (the date worked out once per day met), the sub-second part padded
 *     to two digits and the six values, the float ones by their shortest
 *     round-trip digits (the Ryu method, its tables made at start) and
 *     never with an exponent, the uint16 ones in decimal; sorts the lines
 *     in byte order (a quicksort on the first 16 bytes as two keys, whole
 *     lines compared only where those are equal) and drops repeats; writes
 *     the header and the lines through one 1 MiB buffer to a new temporary
 *     file beside the CSV file (O_EXCL, the old file's mode), fsync, close,
 *     rename over the CSV file, fsync of the folder, as floor_store does.
 *     Holding records, not lines, until a row's turn keeps the memory
 *     about a third of the lines' size (fresh pages cost page faults).
 *
 * Left out, as a program may do without them or they cost nothing here:
 * the progress lines on standard output; the check that the old CSV text
 * is UTF-8; a second read to see the end of a data file (the format
 * ignores every byte after the values, and a read of a regular file
 * returns less than asked only at its end); names whose one byte between the type and the
 * unit is part of a longer character, or that are not valid UTF-8, and
 * folders whose name matches (the program takes them and then fails); any
 * failure text: the first failure ends the run with a line on standard
 * error and exit status 1. None of these happens on the benchmark's tree,
 * where the six files written must equal the program's byte for byte
 * (bench/run checks them), so it is the same work. */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char header[] = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6";
static const char folder_path[] = "../data/orvin";
static const char* const csv_names[6] = {
    "orvin01_data_T.csv", "orvin01_data_P.csv", "orvin01_data_TSET.csv",
    "orvin02_data_T.csv", "orvin02_data_P.csv", "orvin02_data_TSET.csv",
};

static void die(const char* what, const char* name) {
  fprintf(stderr, "floor_convert: %s%s%s\n", what, name ? ": " : "", name ? name : "");
  exit(1);
}

static void die_errno(const char* name) {
  die(strerror(errno), name);
}

/* ------------------------------------------------------------ float text */

/* The shortest digits of a binary32 value by the Ryu method: `digits`
 * times ten to the power `exponent` is the shortest decimal that reads
 * back as the value, the nearest of that length. */
enum { pow5_bitcount = 61, pow5_inv_bitcount = 59, pow5_count = 48, pow5_inv_count = 31 };
static uint64_t pow5_split[pow5_count];
static uint64_t pow5_inv_split[pow5_inv_count];

__extension__ typedef unsigned __int128 u128;

static int bit_length(u128 value) {
  int bits = 0;
  for (; value != 0; value >>= 1) ++bits;
  return bits;
}

/* pow5_split[i]: the top 61 bits of 5^i; pow5_inv_split[i]: 2^(bits of
 * 5^i - 1 + 59) / 5^i, rounded up (2^128 stands in as 2^128 - 1, which no
 * power of five above 1 divides). */
static void make_tables(void) {
  u128 power = 1;
  for (int i = 0; i < pow5_count; ++i, power *= 5) {
    const int bits = bit_length(power);
    pow5_split[i] = bits > pow5_bitcount ? (uint64_t)(power >> (bits - pow5_bitcount))
                                         : (uint64_t)(power << (pow5_bitcount - bits));
    if (i < pow5_inv_count) {
      const int shift = bits - 1 + pow5_inv_bitcount;
      const u128 top = shift == 128 ? ~(u128)0 : (u128)1 << shift;
      pow5_inv_split[i] = (uint64_t)(top / power) + 1;
    }
  }
}

static uint32_t pow5_bits(int32_t e) {
  return (uint32_t)(((uint32_t)e * 1217359u) >> 19) + 1;
}
static uint32_t log10_pow2(int32_t e) {
  return ((uint32_t)e * 78913u) >> 18;
}
static uint32_t log10_pow5(int32_t e) {
  return ((uint32_t)e * 732923u) >> 20;
}

static uint32_t pow5_factor(uint32_t value) {
  uint32_t count = 0;
  for (; value % 5 == 0; value /= 5) ++count;
  return count;
}

static uint32_t mul_shift(uint32_t m, uint64_t factor, int32_t shift) {
  const uint64_t low = (uint64_t)m * (uint32_t)factor;
  const uint64_t high = (uint64_t)m * (uint32_t)(factor >> 32);
  return (uint32_t)(((low >> 32) + high) >> (shift - 32));
}

struct decimal {
  uint32_t digits;
  int32_t exponent;
};

/* For a finite, non-zero value given by its exponent and mantissa bits. */
static struct decimal shortest(uint32_t mantissa_bits, uint32_t exponent_bits) {
  int32_t e2;
  uint32_t m2;
  if (exponent_bits == 0) {
    e2 = 1 - 127 - 23 - 2;
    m2 = mantissa_bits;
  } else {
    e2 = (int32_t)exponent_bits - 127 - 23 - 2;
    m2 = (1u << 23) | mantissa_bits;
  }
  const int accept_bounds = (m2 & 1) == 0;
  const uint32_t mv = 4 * m2;
  const uint32_t mp = 4 * m2 + 2;
  const uint32_t mm_shift = mantissa_bits != 0 || exponent_bits <= 1;
  const uint32_t mm = 4 * m2 - 1 - mm_shift;

  uint32_t vr, vp, vm;
  int32_t e10;
  int vm_zeros = 0, vr_zeros = 0;
  uint32_t last_removed = 0;
  if (e2 >= 0) {
    const uint32_t q = log10_pow2(e2);
    e10 = (int32_t)q;
    const int32_t k = pow5_inv_bitcount + (int32_t)pow5_bits((int32_t)q) - 1;
    const int32_t i = -e2 + (int32_t)q + k;
    vr = mul_shift(mv, pow5_inv_split[q], i);
    vp = mul_shift(mp, pow5_inv_split[q], i);
    vm = mul_shift(mm, pow5_inv_split[q], i);
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      const int32_t l = pow5_inv_bitcount + (int32_t)pow5_bits((int32_t)q - 1) - 1;
      last_removed = mul_shift(mv, pow5_inv_split[q - 1], -e2 + (int32_t)q - 1 + l) % 10;
    }
    if (q <= 9) {
      if (mv % 5 == 0)
        vr_zeros = pow5_factor(mv) >= q;
      else if (accept_bounds)
        vm_zeros = pow5_factor(mm) >= q;
      else
        vp -= pow5_factor(mp) >= q;
    }
  } else {
    const uint32_t q = log10_pow5(-e2);
    e10 = (int32_t)q + e2;
    const int32_t i = -e2 - (int32_t)q;
    const int32_t k = (int32_t)pow5_bits(i) - pow5_bitcount;
    int32_t j = (int32_t)q - k;
    vr = mul_shift(mv, pow5_split[i], j);
    vp = mul_shift(mp, pow5_split[i], j);
    vm = mul_shift(mm, pow5_split[i], j);
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      j = (int32_t)q - 1 - ((int32_t)pow5_bits(i + 1) - pow5_bitcount);
      last_removed = mul_shift(mv, pow5_split[i + 1], j) % 10;
    }
    if (q <= 1) {
      vr_zeros = 1;
      if (accept_bounds)
        vm_zeros = mm_shift == 1;
      else
        --vp;
    } else if (q < 31) {
      vr_zeros = (mv & ((1u << (q - 1)) - 1)) == 0;
    }
  }

  int32_t removed = 0;
  uint32_t output;
  if (vm_zeros || vr_zeros) {
    while (vp / 10 > vm / 10) {
      vm_zeros &= vm % 10 == 0;
      vr_zeros &= last_removed == 0;
      last_removed = vr % 10;
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    }
    if (vm_zeros) {
      while (vm % 10 == 0) {
        vr_zeros &= last_removed == 0;
        last_removed = vr % 10;
        vr /= 10;
        vp /= 10;
        vm /= 10;
        ++removed;
      }
    }
    if (vr_zeros && last_removed == 5 && vr % 2 == 0) last_removed = 4;
    output = vr + ((vr == vm && (!accept_bounds || !vm_zeros)) || last_removed >= 5);
  } else {
    while (vp / 10 > vm / 10) {
      last_removed = vr % 10;
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    }
    output = vr + (vr == vm || last_removed >= 5);
  }
  int32_t exponent = e10 + removed;
  /* A rounding up can leave a zero at the end (9 + 1 = 10). */
  while (output % 10 == 0) {
    output /= 10;
    ++exponent;
  }
  return (struct decimal){output, exponent};
}

/* Decimal digits of `value`, no sign, no padding; returns the end. */
static char* put_uint(char* out, uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

/* The float form: NaN, [-]inf, [-]0, or the shortest digits placed without
 * an exponent. */
static char* put_float(char* out, uint32_t bits) {
  const uint32_t mantissa = bits & 0x7FFFFFu;
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  if (exponent == 0xFF && mantissa != 0) return memcpy(out, "NaN", 3), out + 3;
  if (bits >> 31) *out++ = '-';
  if (exponent == 0xFF) return memcpy(out, "inf", 3), out + 3;
  if (exponent == 0 && mantissa == 0) return *out++ = '0', out;
  const struct decimal d = shortest(mantissa, exponent);
  char digits[10];
  const int n = (int)(put_uint(digits, d.digits) - digits);
  const int k = d.exponent + n; /* the value is 0.DIGITS times 10^k */
  if (k <= 0) {
    *out++ = '0';
    *out++ = '.';
    memset(out, '0', (size_t)-k);
    out += -k;
    memcpy(out, digits, (size_t)n);
    return out + n;
  }
  if (k < n) {
    memcpy(out, digits, (size_t)k);
    out += k;
    *out++ = '.';
    memcpy(out, digits + k, (size_t)(n - k));
    return out + (n - k);
  }
  memcpy(out, digits, (size_t)n);
  memset(out + n, '0', (size_t)(k - n));
  return out + k;
}

/* ------------------------------------------------------------ one file */

/* An unsigned decimal of `width` bytes, one leading '+' allowed; -1 when
 * it holds anything else. */
static int read_field(const char* text, int width, uint64_t* value) {
  int at = 0;
  if (text[0] == '+') ++at;
  if (at == width) return -1;
  uint64_t v = 0;
  for (; at < width; ++at) {
    const unsigned digit = (unsigned char)text[at] - '0';
    if (digit > 9) return -1;
    v = v * 10 + digit;
  }
  *value = v;
  return 0;
}

/* "DD.MM.YYYY" of a day since 1970-01-01 (days to civil date in the
 * proleptic Gregorian calendar). */
static void put_date(char* out, uint64_t day) {
  const uint64_t z = day + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const unsigned d = (unsigned)(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = (unsigned)(mp < 10 ? mp + 3 : mp - 9);
  const unsigned y = (unsigned)(yoe + era * 400 + (m <= 2));
  out[0] = (char)('0' + d / 10);
  out[1] = (char)('0' + d % 10);
  out[2] = '.';
  out[3] = (char)('0' + m / 10);
  out[4] = (char)('0' + m % 10);
  out[5] = '.';
  out[6] = (char)('0' + y / 1000);
  out[7] = (char)('0' + y / 100 % 10);
  out[8] = (char)('0' + y / 10 % 10);
  out[9] = (char)('0' + y % 10);
}

static char* put_two(char* out, unsigned value) {
  *out++ = (char)('0' + value / 10);
  *out++ = (char)('0' + value % 10);
  return out;
}

static uint64_t cached_day = UINT64_MAX;
static char cached_date[10];

/* The fields of a data file's name. */
struct sample {
  uint64_t seconds, mks, type;
};

/* What a data file leaves for its line: the fields of its name and the
 * bytes of its values, 40 bytes where the line takes up to 328. */
struct record {
  uint64_t seconds;
  uint16_t mks;
  uint8_t type;
  unsigned char payload[24];
};

static struct sample read_name(const char* name) {
  struct sample sample;
  if (strlen(name) != 32) die("not a 32-byte data file name", name);
  if (read_field(name, 10, &sample.seconds) != 0 || read_field(name + 22, 2, &sample.type) != 0 ||
      (sample.type != 1 && sample.type != 2 && sample.type != 6) ||
      read_field(name + 11, 3, &sample.mks) != 0)
    die("bad data file name", name);
  return sample;
}

/* The data line of a record; returns its length. */
static size_t make_line(const struct record* record, char* line) {
  const uint64_t seconds = record->seconds;
  char* out = put_uint(line, seconds);
  *out++ = ';';
  const uint64_t day = seconds / 86400;
  if (day != cached_day) {
    cached_day = day;
    put_date(cached_date, day);
  }
  memcpy(out, cached_date, 10);
  out += 10;
  *out++ = ' ';
  const unsigned second_of_day = (unsigned)(seconds % 86400);
  out = put_two(out, second_of_day / 3600);
  *out++ = ':';
  out = put_two(out, second_of_day / 60 % 60);
  *out++ = ':';
  out = put_two(out, second_of_day % 60);
  *out++ = '.';
  if (record->mks < 10) *out++ = '0';
  out = put_uint(out, record->mks);
  for (int i = 0; i < 6; ++i) {
    *out++ = ';';
    if (record->type == 2) {
      out = put_uint(out, (uint64_t)record->payload[2 * i] | (uint64_t)record->payload[2 * i + 1] << 8);
    } else {
      const unsigned char* b = record->payload + 4 * i;
      out =
          put_float(out, (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
    }
  }
  return (size_t)(out - line);
}

/* ------------------------------------------------------------ the rows */

struct line {
  uint64_t key0, key1; /* the first 16 bytes, big-endian, zeros past the end */
  const char* text;
  size_t size;
};

/* The lines of the row being written. */
struct row {
  struct line* lines;
  size_t count;
  size_t room;
};

/* The records of each row, kept until the row's turn. */
struct records {
  struct record* at;
  size_t count;
  size_t room;
};

static struct records records[6];

enum { block_size = 1 << 20 };
static char* block;
static size_t block_used = block_size;

/* Room for `size` bytes of line text that stay put until the end. */
static char* text_room(size_t size) {
  if (size > block_size) {
    char* alone = malloc(size);
    if (!alone) die_errno("memory");
    return alone;
  }
  if (block_size - block_used < size) {
    block = malloc(block_size);
    if (!block) die_errno("memory");
    block_used = 0;
  }
  char* at = block + block_used;
  block_used += size;
  return at;
}

static uint64_t key_at(const char* text, size_t size, size_t from) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) key = key << 8 | (from + i < size ? (unsigned char)text[from + i] : 0u);
  return key;
}

static void add_line(struct row* row, const char* text, size_t size) {
  if (row->count == row->room) {
    row->room = row->room ? 2 * row->room : 4096;
    row->lines = realloc(row->lines, row->room * sizeof *row->lines);
    if (!row->lines) die_errno("memory");
  }
  struct line* line = &row->lines[row->count++];
  if (size >= 16) {
    uint64_t k0, k1;
    memcpy(&k0, text, 8);
    memcpy(&k1, text + 8, 8);
    line->key0 = __builtin_bswap64(k0);
    line->key1 = __builtin_bswap64(k1);
  } else {
    line->key0 = key_at(text, size, 0);
    line->key1 = key_at(text, size, 8);
  }
  line->text = text;
  line->size = size;
}

/* Byte order, a line that begins a longer one first. */
static int compare(const struct line* a, const struct line* b) {
  if (a->key0 != b->key0) return a->key0 < b->key0 ? -1 : 1;
  if (a->key1 != b->key1) return a->key1 < b->key1 ? -1 : 1;
  const size_t common = a->size < b->size ? a->size : b->size;
  const int c = memcmp(a->text, b->text, common);
  if (c != 0) return c;
  return a->size < b->size ? -1 : a->size > b->size;
}

static void swap(struct line* a, struct line* b) {
  const struct line t = *a;
  *a = *b;
  *b = t;
}

static void sort(struct line* lines, size_t count) {
  while (count > 16) {
    /* Median of three to the front, then a partition around it. */
    struct line* mid = lines + count / 2;
    struct line* last = lines + count - 1;
    if (compare(mid, lines) < 0) swap(mid, lines);
    if (compare(last, mid) < 0) {
      swap(last, mid);
      if (compare(mid, lines) < 0) swap(mid, lines);
    }
    swap(lines, mid);
    size_t i = 0, j = count;
    for (;;) {
      do ++i;
      while (i < count && compare(lines + i, lines) < 0);
      do --j;
      while (compare(lines, lines + j) < 0);
      if (i >= j) break;
      swap(lines + i, lines + j);
    }
    swap(lines, lines + j);
    /* The smaller side by recursion, the larger by the loop. */
    if (j < count - j - 1) {
      sort(lines, j);
      lines += j + 1;
      count -= j + 1;
    } else {
      sort(lines + j + 1, count - j - 1);
      count = j;
    }
  }
  for (size_t i = 1; i < count; ++i) {
    const struct line held = lines[i];
    size_t at = i;
    for (; at > 0 && compare(&held, lines + at - 1) < 0; --at) lines[at] = lines[at - 1];
    lines[at] = held;
  }
}

/* ------------------------------------------------------------ the walk */

/* The rows whose pattern the name matches, one bit each. */
static unsigned rows_of(const char* name, size_t size) {
  unsigned found = 0;
  const char* end = name + size;
  for (const char* at = name; end - at >= 14; ++at) {
    at = memmem(at, (size_t)(end - at), "data0", 5);
    if (!at || end - at < 14) break;
    const char type = at[5];
    const char unit = at[13];
    if ((type != '1' && type != '2' && type != '6') || (unit != '1' && unit != '2') ||
        memcmp(at + 7, "orvin0", 6) != 0)
      continue;
    found |= 1u << ((unit - '1') * 3 + (type == '1' ? 0 : type == '2' ? 1 : 2));
  }
  return found;
}

static void keep_record(unsigned found, const struct sample* sample, const unsigned char* payload,
                        ssize_t got, const char* name) {
  if (got < (sample->type == 2 ? 12 : 24)) die("data file too short", name);
  for (int r = 0; r < 6; ++r) {
    if (!(found & 1u << r)) continue;
    struct records* row = &records[r];
    if (row->count == row->room) {
      row->room = row->room ? 2 * row->room : 4096;
      row->at = realloc(row->at, row->room * sizeof *row->at);
      if (!row->at) die_errno("memory");
    }
    struct record* record = &row->at[row->count++];
    record->seconds = sample->seconds;
    record->mks = (uint16_t)sample->mks;
    record->type = (uint8_t)sample->type;
    memcpy(record->payload, payload, sizeof record->payload);
  }
}

/* The ring: up to 64 files a submission, each a linked open into a fixed
 * file slot, a read of that slot and its close, as floor_walk --ring. */
enum { ring_files = 64, name_room = 256 };
static int use_ring;
static struct io_uring ring;
static unsigned pending;
static struct {
  char name[name_room];
  struct sample sample;
  unsigned found;
  int opened;
  ssize_t got;
  unsigned char payload[24];
} slots[ring_files];

static void ring_flush(void) {
  if (pending == 0) return;
  unsigned wanted = 3 * pending; /* open, read, close */
  while (wanted > 0) {
    if (io_uring_submit_and_wait(&ring, 1) < 0) die_errno("io_uring_submit_and_wait");
    unsigned head;
    unsigned seen = 0;
    struct io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      const unsigned slot = (unsigned)(cqe->user_data >> 2);
      if ((cqe->user_data & 3) == 0) slots[slot].opened = cqe->res;
      if ((cqe->user_data & 3) == 1) slots[slot].got = cqe->res;
    }
    io_uring_cq_advance(&ring, seen);
    wanted = seen >= wanted ? 0 : wanted - seen;
  }
  for (unsigned slot = 0; slot < pending; ++slot) {
    if (slots[slot].opened < 0) errno = -slots[slot].opened;
    if (slots[slot].opened >= 0 && slots[slot].got < 0) errno = (int)-slots[slot].got;
    if (slots[slot].opened < 0 || slots[slot].got < 0) die_errno(slots[slot].name);
    keep_record(slots[slot].found, &slots[slot].sample, slots[slot].payload, slots[slot].got,
                slots[slot].name);
  }
  pending = 0;
}

static void ring_add(int dir_fd, const char* name, const struct sample* sample, unsigned found) {
  const unsigned slot = pending;
  strcpy(slots[slot].name, name); /* 32 bytes, checked by read_name */
  slots[slot].sample = *sample;
  slots[slot].found = found;
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_prep_openat_direct(sqe, dir_fd, slots[slot].name, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0, slot);
  sqe->flags |= IOSQE_IO_LINK;
  sqe->user_data = (unsigned long long)slot << 2;
  sqe = io_uring_get_sqe(&ring);
  io_uring_prep_read(sqe, (int)slot, slots[slot].payload, sizeof slots[slot].payload, 0);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
  sqe->user_data = (unsigned long long)slot << 2 | 1;
  sqe = io_uring_get_sqe(&ring);
  io_uring_prep_close_direct(sqe, slot);
  sqe->user_data = (unsigned long long)slot << 2 | 2;
  if (++pending == ring_files) ring_flush();
}

static void walk(int dir_fd) {
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    int is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      /* The ring's files name this folder's descriptor: done before it goes. */
      if (use_ring) ring_flush();
      const int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub);
      continue;
    }
    const unsigned found = rows_of(name, strlen(name));
    if (found == 0) continue;
    const struct sample sample = read_name(name);
    if (use_ring) {
      ring_add(dirfd(dir), name, &sample, found);
      continue;
    }
    unsigned char payload[24];
    const int fd = openat(dirfd(dir), name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) die_errno(name);
    ssize_t got;
    do got = read(fd, payload, sizeof payload);
    while (got < 0 && errno == EINTR);
    if (got < 0) die_errno(name);
    close(fd);
    keep_record(found, &sample, payload, got, name);
  }
  if (use_ring) ring_flush();
  closedir(dir);
}

/* ------------------------------------------------------------ the store */

static char out_buffer[block_size];
static size_t out_used;

static void flush(int fd, const char* name) {
  for (size_t done = 0; done < out_used;) {
    const ssize_t n = write(fd, out_buffer + done, out_used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die_errno(name);
    done += (size_t)n;
  }
  out_used = 0;
}

static void put(int fd, const char* name, const char* data, size_t size) {
  while (size > 0) {
    if (out_used == block_size) flush(fd, name);
    const size_t take = size < block_size - out_used ? size : block_size - out_used;
    memcpy(out_buffer + out_used, data, take);
    out_used += take;
    data += take;
    size -= take;
  }
}

/* The old file's lines but the first join the row; its mode is the new
 * file's. */
static mode_t read_old(int folder_fd, const char* name, struct row* row) {
  const int fd = openat(folder_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die_errno(name);
  struct stat st;
  if (fstat(fd, &st) != 0) die_errno(name);
  const size_t size = (size_t)st.st_size;
  if (size > 0) {
    char* text = text_room(size);
    for (size_t have = 0; have < size;) {
      const ssize_t n = read(fd, text + have, size - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die_errno(name);
      have += (size_t)n;
    }
    const char* end = text + size;
    const char* at = memchr(text, '\n', size);
    while (at && at < end) {
      const char* start = at + 1;
      at = memchr(start, '\n', (size_t)(end - start));
      if (!at && start == end) break;
      const char* stop = at ? at : end;
      if (at && stop > start && stop[-1] == '\r') --stop; /* CR LF ends a line as LF does */
      add_line(row, start, (size_t)(stop - start));
    }
  }
  close(fd);
  return st.st_mode & 07777;
}

/* The text of the row being written: room for its longest lines, used
 * again by every row. */
enum { line_room = 512 };
static char* row_text;
static size_t row_text_room;

static void write_row(int folder_fd, const char* name, struct records* fresh, struct row* row, mode_t mask) {
  row->count = 0;
  const mode_t mode = read_old(folder_fd, name, row);
  if (row_text_room < fresh->count * line_room) {
    free(row_text);
    row_text_room = fresh->count * line_room;
    row_text = malloc(row_text_room);
    if (!row_text) die_errno("memory");
  }
  size_t used = 0;
  for (size_t i = 0; i < fresh->count; ++i) {
    const size_t size = make_line(&fresh->at[i], row_text + used);
    add_line(row, row_text + used, size);
    used += size;
  }
  free(fresh->at);
  sort(row->lines, row->count);

  char temp[256];
  snprintf(temp, sizeof temp, ".%s.floor.tmp", name);
  const int fd = openat(folder_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) die_errno(temp);
  if ((mode & mask) != 0 && fchmod(fd, mode) != 0) die_errno(temp);
  put(fd, temp, header, sizeof header - 1);
  for (size_t i = 0; i < row->count; ++i) {
    const struct line* line = &row->lines[i];
    if (i > 0 && compare(line, line - 1) == 0) continue;
    put(fd, temp, "\n", 1);
    put(fd, temp, line->text, line->size);
  }
  flush(fd, temp);
  if (fsync(fd) != 0) die_errno(temp);
  if (close(fd) != 0) die_errno(temp);
  if (renameat(folder_fd, temp, folder_fd, name) != 0) die_errno(name);
  if (fsync(folder_fd) != 0) die_errno(folder_path);
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--ring") == 0) {
    use_ring = 1;
    ++argv;
    --argc;
  }
  if (argc != 2) {
    fputs("usage: floor_convert [--ring] DIR (from a folder whose ../data/orvin/ holds the six CSV files)\n",
          stderr);
    return 2;
  }
  if (use_ring) {
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (io_uring_queue_init_params(4 * ring_files, &ring, &params) < 0 ||
        io_uring_register_files_sparse(&ring, ring_files) < 0)
      die("io_uring is not available", NULL);
  }
  make_tables();
  const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die_errno(argv[1]);
  walk(fd);
  const mode_t mask = umask(0);
  umask(mask);
  const int folder_fd = open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) die_errno(folder_path);
  struct row row = {NULL, 0, 0};
  for (int r = 0; r < 6; ++r) write_row(folder_fd, csv_names[r], &records[r], &row, mask);
  close(folder_fd);
  return 0;
}
