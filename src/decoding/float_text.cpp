// The float form: the shortest decimal that reads back as the same binary32
// value (the method of Ryu below), and its positional layout.

#include "decoding/float_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "decoding/decimal_digits.hpp"

namespace orvin_data {

namespace {

// The shortest decimal that reads back as a given binary32 value, by the
// method of Ulf Adams' Ryu (PLDI 2018): the value and the two halfway points
// to its neighbours are scaled by a power of ten with 64-bit multipliers
// exact enough for every float, then decimal digits are dropped while the
// rounded interval still holds a shorter decimal. Ties between two
// decimals of the same length go to the nearer one, exact halves to the
// even one; the interval's ends belong to it when the mantissa is even, as a
// reader rounding to nearest-even would take them.
namespace shortest {

constexpr int pow5_inv_bitcount = 59;
constexpr int pow5_bitcount = 61;

// pow5_inv_split[i] = floor(2^(pow5_bits(i) - 1 + 59) / 5^i) + 1;
// pow5_split[i] = 5^i scaled to 61 bits, 5^i * 2^(61 - pow5_bits(i)),
// rounded down.
constexpr std::array<std::uint64_t, 31> pow5_inv_split = {
    576460752303423489u, 461168601842738791u, 368934881474191033u, 295147905179352826u, 472236648286964522u,
    377789318629571618u, 302231454903657294u, 483570327845851670u, 386856262276681336u, 309485009821345069u,
    495176015714152110u, 396140812571321688u, 316912650057057351u, 507060240091291761u, 405648192073033409u,
    324518553658426727u, 519229685853482763u, 415383748682786211u, 332306998946228969u, 531691198313966350u,
    425352958651173080u, 340282366920938464u, 544451787073501542u, 435561429658801234u, 348449143727040987u,
    557518629963265579u, 446014903970612463u, 356811923176489971u, 570899077082383953u, 456719261665907162u,
    365375409332725730u,
};
constexpr std::array<std::uint64_t, 47> pow5_split = {
    1152921504606846976u, 1441151880758558720u, 1801439850948198400u, 2251799813685248000u,
    1407374883553280000u, 1759218604441600000u, 2199023255552000000u, 1374389534720000000u,
    1717986918400000000u, 2147483648000000000u, 1342177280000000000u, 1677721600000000000u,
    2097152000000000000u, 1310720000000000000u, 1638400000000000000u, 2048000000000000000u,
    1280000000000000000u, 1600000000000000000u, 2000000000000000000u, 1250000000000000000u,
    1562500000000000000u, 1953125000000000000u, 1220703125000000000u, 1525878906250000000u,
    1907348632812500000u, 1192092895507812500u, 1490116119384765625u, 1862645149230957031u,
    1164153218269348144u, 1455191522836685180u, 1818989403545856475u, 2273736754432320594u,
    1421085471520200371u, 1776356839400250464u, 2220446049250313080u, 1387778780781445675u,
    1734723475976807094u, 2168404344971008868u, 1355252715606880542u, 1694065894508600678u,
    2117582368135750847u, 1323488980084844279u, 1654361225106055349u, 2067951531382569187u,
    1292469707114105741u, 1615587133892632177u, 2019483917365790221u,
};

// ceil(log2(5^e)) for e >= 1 (and 1 for 0), floor(log10(2^e)) and
// floor(log10(5^e)), for the exponents that floats need.
constexpr int pow5_bits(int e) {
  return static_cast<int>((static_cast<std::uint32_t>(e) * 1217359) >> 19) + 1;
}
constexpr std::uint32_t log10_pow2(int e) {
  return (static_cast<std::uint32_t>(e) * 78913) >> 18;
}
constexpr std::uint32_t log10_pow5(int e) {
  return (static_cast<std::uint32_t>(e) * 732923) >> 20;
}

// floor(m * factor / 2^shift) for shift > 32, in 64-bit pieces.
std::uint32_t mul_shift(std::uint32_t m, std::uint64_t factor, int shift) {
  const std::uint64_t low = std::uint64_t{m} * (factor & 0xFFFFFFFFU);
  const std::uint64_t high = std::uint64_t{m} * (factor >> 32);
  const std::uint64_t sum = (low >> 32) + high;
  return static_cast<std::uint32_t>(sum >> (shift - 32));
}

std::uint32_t pow5_factor(std::uint32_t value) {
  std::uint32_t count = 0;
  while (value % 5 == 0) {
    value /= 5;
    ++count;
  }
  return count;
}

bool multiple_of_pow5(std::uint32_t value, std::uint32_t p) {
  return pow5_factor(value) >= p;
}

bool multiple_of_pow2(std::uint32_t value, std::uint32_t p) {
  return (value & ((std::uint32_t{1} << p) - 1)) == 0;
}

// digits * 10^exponent
struct Decimal {
  std::uint32_t digits;
  int exponent;
};

// For a finite, positive, nonzero float's bits.
Decimal of(std::uint32_t bits) {
  const std::uint32_t ieee_mantissa = bits & ((std::uint32_t{1} << 23) - 1);
  const std::uint32_t ieee_exponent = bits >> 23 & 0xFF;
  // The value is m2 * 2^e2; the 2 more bits of e2 make room for the
  // halfway points, 4 * m2 +- 2 (the lower one nearer at a power of two).
  const int e2 = (ieee_exponent == 0 ? 1 : static_cast<int>(ieee_exponent)) - 127 - 23 - 2;
  const std::uint32_t m2 = ieee_exponent == 0 ? ieee_mantissa : (std::uint32_t{1} << 23) | ieee_mantissa;
  const bool accept_bounds = (m2 & 1) == 0;
  const std::uint32_t mv = 4 * m2;
  const std::uint32_t mp = 4 * m2 + 2;
  const std::uint32_t mm_shift = ieee_mantissa != 0 || ieee_exponent <= 1 ? 1 : 0;
  const std::uint32_t mm = 4 * m2 - 1 - mm_shift;

  std::uint32_t vr = 0;
  std::uint32_t vp = 0;
  std::uint32_t vm = 0;
  int e10 = 0;
  bool vm_is_trailing_zeros = false;
  bool vr_is_trailing_zeros = false;
  std::uint32_t last_removed_digit = 0;
  if (e2 >= 0) {
    const std::uint32_t q = log10_pow2(e2);
    e10 = static_cast<int>(q);
    const int k = pow5_inv_bitcount + pow5_bits(static_cast<int>(q)) - 1;
    const int i = -e2 + static_cast<int>(q) + k;
    vr = mul_shift(mv, pow5_inv_split[q], i);
    vp = mul_shift(mp, pow5_inv_split[q], i);
    vm = mul_shift(mm, pow5_inv_split[q], i);
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      // The digit dropped last is wanted for the rounding below.
      const int l = pow5_inv_bitcount + pow5_bits(static_cast<int>(q) - 1) - 1;
      last_removed_digit = mul_shift(mv, pow5_inv_split[q - 1], -e2 + static_cast<int>(q) - 1 + l) % 10;
    }
    if (q <= 9) {
      // At most one of mp, mv and mm is a multiple of 5.
      if (mv % 5 == 0)
        vr_is_trailing_zeros = multiple_of_pow5(mv, q);
      else if (accept_bounds)
        vm_is_trailing_zeros = multiple_of_pow5(mm, q);
      else
        vp -= multiple_of_pow5(mp, q) ? 1U : 0U;
    }
  } else {
    const std::uint32_t q = log10_pow5(-e2);
    e10 = static_cast<int>(q) + e2;
    const int i = -e2 - static_cast<int>(q);
    const int k = pow5_bits(i) - pow5_bitcount;
    const int j = static_cast<int>(q) - k;
    const auto index = static_cast<std::size_t>(i);
    vr = mul_shift(mv, pow5_split[index], j);
    vp = mul_shift(mp, pow5_split[index], j);
    vm = mul_shift(mm, pow5_split[index], j);
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      const int l = static_cast<int>(q) - 1 - (pow5_bits(i + 1) - pow5_bitcount);
      last_removed_digit = mul_shift(mv, pow5_split[index + 1], l) % 10;
    }
    if (q <= 1) {
      // mv has at least q trailing zero bits, so vr is exact.
      vr_is_trailing_zeros = true;
      if (accept_bounds)
        vm_is_trailing_zeros = mm_shift == 1;
      else
        --vp;
    } else if (q < 31) {
      vr_is_trailing_zeros = multiple_of_pow2(mv, q - 1);
    }
  }

  int removed = 0;
  std::uint32_t output = 0;
  if (vm_is_trailing_zeros || vr_is_trailing_zeros) {
    // Rare: the scaled values may be exact, and a tie must go to even.
    while (vp / 10 > vm / 10) {
      vm_is_trailing_zeros &= vm % 10 == 0;
      vr_is_trailing_zeros &= last_removed_digit == 0;
      last_removed_digit = vr % 10;
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    }
    if (vm_is_trailing_zeros) {
      while (vm % 10 == 0) {
        vr_is_trailing_zeros &= last_removed_digit == 0;
        last_removed_digit = vr % 10;
        vr /= 10;
        vp /= 10;
        vm /= 10;
        ++removed;
      }
    }
    if (vr_is_trailing_zeros && last_removed_digit == 5 && vr % 2 == 0) last_removed_digit = 4;
    const bool up = (vr == vm && (!accept_bounds || !vm_is_trailing_zeros)) || last_removed_digit >= 5;
    output = vr + (up ? 1 : 0);
  } else {
    // Two digits at a time where the interval allows two, as two single
    // steps would: only the last removed digit is kept.
    while (vp / 100 > vm / 100) {
      last_removed_digit = vr / 10 % 10;
      vr /= 100;
      vp /= 100;
      vm /= 100;
      removed += 2;
    }
    while (vp / 10 > vm / 10) {
      last_removed_digit = vr % 10;
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    }
    output = vr + (vr == vm || last_removed_digit >= 5 ? 1 : 0);
  }
  return {output, e10 + removed};
}

}  // namespace shortest

}  // namespace

// The shortest digits d1d2...dn, laid out positionally by where the decimal
// point falls, k, for a value of 0.d1d2...dn * 10^k:
//   digits "12345679", k = 9   -> "123456790"
//   digits "255",      k = 2   -> "25.5"
//   digits "1",        k = -6  -> "0.0000001"
char* write_float(char* at, float value) {
  if (std::isnan(value)) {
    constexpr std::string_view nan = "NaN";
    return std::copy(nan.begin(), nan.end(), at);
  }
  if (std::signbit(value)) *at++ = '-';
  const float magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    constexpr std::string_view infinity = "inf";
    return std::copy(infinity.begin(), infinity.end(), at);
  }
  if (magnitude == 0.0F) {
    *at++ = '0';
    return at;
  }

  const shortest::Decimal decimal = shortest::of(std::bit_cast<std::uint32_t>(magnitude));
  std::uint32_t digits = decimal.digits;
  auto n = static_cast<int>(digit_count(digits));
  const int k = decimal.exponent + n;
  while (digits % 10 == 0) {
    digits /= 10;
    --n;
  }

  // The digits go in from the last, straight to their places, two at a
  // time while two are left.
  const auto put_digits = [&](char* end, int count) {
    for (; count >= 2; count -= 2) {
      end -= 2;
      std::memcpy(end, &digit_pairs[static_cast<std::size_t>(digits % 100) * 2], 2);
      digits /= 100;
    }
    if (count == 1) {
      end[-1] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
  };
  const auto put_zeros = [&](int count) {
    for (; count > 0; --count) *at++ = '0';
  };
  if (k <= 0) {
    *at++ = '0';
    *at++ = '.';
    put_zeros(-k);
    put_digits(at + n, n);
    at += n;
  } else if (k < n) {
    put_digits(at + n + 1, n - k);
    at[k] = '.';
    put_digits(at + k, k);
    at += n + 1;
  } else {
    put_digits(at + n, n);
    at += n;
    put_zeros(k - n);
  }
  return at;
}

void append_float(std::string& out, float value) {
  append_written(out, max_float_text, [&](char* at) { return write_float(at, value); });
}

std::string float_text(float value) {
  std::string text;
  append_float(text, value);
  return text;
}

}  // namespace orvin_data
