// WideUint: a fixed-width unsigned integer for the slow paths of Decimal arithmetic.
//
// The exact intermediate values of Decimal never exceed 320 bits: a product of two 96-bit
// mantissas is 192 bits, a mantissa rescaled for addition is at most 96 + 94 bits, and a dividend
// scaled by up to 10^57 is at most 96 + 190 bits. The limbs are 32 bits wide so that every step
// of multiplication and division runs on native 64-bit arithmetic. Nothing allocates.
//
// Every operation assumes its result fits in kLimbs limbs; the Decimal code keeps to the bounds
// above.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace quorix::detail {

__extension__ typedef unsigned __int128 uint128_t;  // GCC and Clang on 64-bit targets

class WideUint {
 public:
  static constexpr int kLimbs = 10;

  constexpr WideUint() noexcept = default;
  constexpr explicit WideUint(uint128_t value) noexcept {
    while (value != 0) {
      limbs_[size_++] = static_cast<std::uint32_t>(value);
      value >>= 32;
    }
  }

  constexpr bool IsZero() const noexcept { return size_ == 0; }
  constexpr bool IsOdd() const noexcept { return size_ != 0 && (limbs_[0] & 1) != 0; }
  constexpr int BitLength() const noexcept {
    return size_ == 0 ? 0 : 32 * (size_ - 1) + std::bit_width(limbs_[size_ - 1]);
  }
  constexpr bool FitsU128() const noexcept { return size_ <= 4; }
  // Precondition: FitsU128().
  constexpr uint128_t ToU128() const noexcept {
    uint128_t value = 0;
    for (int i = size_ - 1; i >= 0; --i) value = (value << 32) | limbs_[i];
    return value;
  }

  // *this *= factor.
  constexpr void MulSmall(std::uint32_t factor) noexcept {
    std::uint64_t carry = 0;
    for (int i = 0; i < size_; ++i) {
      const std::uint64_t product = std::uint64_t{limbs_[i]} * factor + carry;
      limbs_[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
    if (factor == 0) size_ = 0;
  }

  // *this *= 10^exponent.
  constexpr void MulPow10(int exponent) noexcept {
    constexpr std::uint32_t kPow10[10] = {1,      10,      100,      1000,      10000,
                                          100000, 1000000, 10000000, 100000000, 1000000000};
    while (exponent > 0) {
      const int step = std::min(exponent, 9);
      MulSmall(kPow10[step]);
      exponent -= step;
    }
  }

  // *this /= divisor; returns the remainder. Precondition: divisor != 0.
  constexpr std::uint32_t DivSmall(std::uint32_t divisor) noexcept {
    std::uint64_t remainder = 0;
    for (int i = size_ - 1; i >= 0; --i) {
      const std::uint64_t current = (remainder << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(current / divisor);
      remainder = current % divisor;
    }
    Trim();
    return static_cast<std::uint32_t>(remainder);
  }

  // *this += other.
  constexpr void Add(const WideUint& other) noexcept {
    const int size = std::max(size_, other.size_);
    std::uint64_t carry = 0;
    for (int i = 0; i < size; ++i) {
      const std::uint64_t sum = std::uint64_t{limbs_[i]} + other.limbs_[i] + carry;
      limbs_[i] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    size_ = size;
    if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
  }

  // *this -= other. Precondition: *this >= other.
  constexpr void Sub(const WideUint& other) noexcept {
    std::uint64_t borrow = 0;
    for (int i = 0; i < size_; ++i) {
      const std::uint64_t difference = std::uint64_t{limbs_[i]} - other.limbs_[i] - borrow;
      limbs_[i] = static_cast<std::uint32_t>(difference);
      borrow = (difference >> 32) & 1;
    }
    Trim();
  }

  // -1, 0 or 1.
  friend constexpr int Compare(const WideUint& a, const WideUint& b) noexcept {
    if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
    for (int i = a.size_ - 1; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

  // The full product of two values of at most 128 bits each.
  static constexpr WideUint Product(uint128_t a, uint128_t b) noexcept {
    const WideUint x(a);
    const WideUint y(b);
    WideUint result;
    for (int i = 0; i < x.size_; ++i) {
      std::uint64_t carry = 0;
      for (int j = 0; j < y.size_; ++j) {
        const std::uint64_t cell =
            std::uint64_t{x.limbs_[i]} * y.limbs_[j] + result.limbs_[i + j] + carry;
        result.limbs_[i + j] = static_cast<std::uint32_t>(cell);
        carry = cell >> 32;
      }
      result.limbs_[i + y.size_] = static_cast<std::uint32_t>(carry);
    }
    result.size_ = x.size_ + y.size_;
    result.Trim();
    return result;
  }

  // *this /= divisor; returns the remainder. Precondition: divisor != 0.
  //
  // Knuth's algorithm D (TAOCP vol. 2, 4.3.1) in base 2^32: normalise so that the divisor's top
  // limb has its high bit set, estimate each quotient limb from the top two limbs of the running
  // remainder, correct the estimate at most twice, and add the divisor back in the rare case the
  // estimate was still one too large.
  constexpr uint128_t DivMod(uint128_t divisor) noexcept {
    const WideUint v(divisor);
    if (v.size_ == 1) return DivSmall(v.limbs_[0]);
    const int n = v.size_;
    if (size_ < n) {
      const uint128_t remainder = ToU128();
      *this = WideUint();
      return remainder;
    }
    const int m = size_ - n;
    const int shift = std::countl_zero(v.limbs_[n - 1]);
    // Shifting through 64 bits keeps a shift of 0 well defined.
    std::array<std::uint32_t, 4> vn{};
    for (int i = n - 1; i > 0; --i) {
      vn[i] = static_cast<std::uint32_t>((std::uint64_t{v.limbs_[i]} << shift) |
                                         (std::uint64_t{v.limbs_[i - 1]} >> (32 - shift)));
    }
    vn[0] = v.limbs_[0] << shift;
    std::array<std::uint32_t, kLimbs + 1> un{};
    un[size_] = static_cast<std::uint32_t>(std::uint64_t{limbs_[size_ - 1]} >> (32 - shift));
    for (int i = size_ - 1; i > 0; --i) {
      un[i] = static_cast<std::uint32_t>((std::uint64_t{limbs_[i]} << shift) |
                                         (std::uint64_t{limbs_[i - 1]} >> (32 - shift)));
    }
    un[0] = limbs_[0] << shift;

    constexpr std::uint64_t kBase = std::uint64_t{1} << 32;
    WideUint quotient;
    for (int j = m; j >= 0; --j) {
      const std::uint64_t top = (std::uint64_t{un[j + n]} << 32) | un[j + n - 1];
      std::uint64_t qhat = top / vn[n - 1];
      std::uint64_t rhat = top % vn[n - 1];
      while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
        --qhat;
        rhat += vn[n - 1];
        if (rhat >= kBase) break;
      }
      std::int64_t borrow = 0;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t product = qhat * vn[i];
        const std::int64_t t = std::int64_t{un[i + j]} - borrow -
                               static_cast<std::int64_t>(product & 0xFFFFFFFFu);
        un[i + j] = static_cast<std::uint32_t>(t);
        borrow = static_cast<std::int64_t>(product >> 32) - (t >> 32);
      }
      const std::int64_t t = std::int64_t{un[j + n]} - borrow;
      un[j + n] = static_cast<std::uint32_t>(t);
      if (t < 0) {
        --qhat;
        std::uint64_t carry = 0;
        for (int i = 0; i < n; ++i) {
          const std::uint64_t sum = std::uint64_t{un[i + j]} + vn[i] + carry;
          un[i + j] = static_cast<std::uint32_t>(sum);
          carry = sum >> 32;
        }
        un[j + n] = static_cast<std::uint32_t>(un[j + n] + carry);
      }
      quotient.limbs_[j] = static_cast<std::uint32_t>(qhat);
    }
    quotient.size_ = m + 1;
    quotient.Trim();
    *this = quotient;

    uint128_t remainder = 0;
    for (int i = n - 1; i >= 0; --i) {
      const std::uint32_t limb = static_cast<std::uint32_t>(
          (std::uint64_t{un[i]} >> shift) | (std::uint64_t{un[i + 1]} << (32 - shift)));
      remainder = (remainder << 32) | limb;
    }
    return remainder;
  }

 private:
  constexpr void Trim() noexcept {
    while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
  }

  std::array<std::uint32_t, kLimbs> limbs_{};
  // Limbs in use; the top one is non-zero and every limb above it is zero.
  int size_ = 0;
};

}  // namespace quorix::detail
