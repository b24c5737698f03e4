/*
 * Tests Decimal, a signed mantissa of at most 96 bits with a scale of 0 to 28, against exact
 * expected texts. Table rows give operands as text: Dec parses them, Apply picks Add, Sub, Mul or
 * Div by name and passes a source location, and Show turns the result into its text or "!" plus
 * the error text. The groups cover the scale each operation gives, half-to-even rounding, the sign
 * of zero results, overflow and division errors, comparison, parsing, formatting and conversion
 * from double. A last test reads a fixture file of generated cases and reports every line whose
 * result differs.
 */
#include "core/values/decimal.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#ifndef QUORIX_FIXTURE_DIR
#error "QUORIX_FIXTURE_DIR must name the directory holding decimal_cases.txt"
#endif

namespace quorix {
namespace {

constexpr const char* kMax = "79228162514264337593543950335";  // 2^96 - 1
constexpr const char* kTiny = "0.0000000000000000000000000001";  // 10^-28

// Test operands are written as text; a text that does not parse is a broken test.
Decimal Dec(std::string_view text) {
  // Parsing goes through the same Parse the tests check, so a row with a malformed operand fails
  // here rather than testing something else.
  const Result<Decimal> parsed = Decimal::Parse(text);
  if (!parsed.ok()) {
    // ADD_FAILURE records the failure but lets the test go on; the default Decimal returned keeps
    // the remaining rows running.
    ADD_FAILURE() << "operand " << text << " does not parse: " << parsed.error().text();
    return Decimal();
  }
  return *parsed;
}

// The text form of a result, or "!" and the error text.
std::string Show(const Result<Decimal>& result) {
  // The "!" prefix keeps an error apart from any number text, so one expected string per row
  // covers success and failure alike.
  return result.ok() ? result->ToString() : "!" + result.error().text();
}

// The location is passed on to the operation so a failed result records where it was asked for; an
// unknown name gives a message error that Show turns into "!unknown operation ...", which can
// never match an expected number.
Result<Decimal> Apply(std::string_view op, Decimal a, Decimal b, std::source_location where) {
  if (op == "add") return a.Add(b, where);
  if (op == "sub") return a.Sub(b, where);
  if (op == "mul") return a.Mul(b, where);
  if (op == "div") return a.Div(b, where);
  return Error::Message("unknown operation " + std::string(op));
}

// One row of a table: an operation name, two operand texts, the expected text from Show, and the
// reason printed when the row fails.
struct ArithmeticCase {
  const char* op;
  const char* a;
  const char* b;
  const char* expected;
  const char* reason;
};

void ExpectArithmetic(const ArithmeticCase& c) {
  // The location captured here is the one any error result will carry.
  const Result<Decimal> result = Apply(c.op, Dec(c.a), Dec(c.b), std::source_location::current());
  EXPECT_EQ(Show(result), c.expected) << c.a << " " << c.op << " " << c.b << ": " << c.reason;
}

// Worked example: 1.000 / 0.25 is mantissa 1000 at scale 3 over 25 at scale 2, exactly 40 at scale
// 3 - 2 = 1, so 4.0. For 7 / 2 the quotient at scale 0 leaves a remainder, so one digit is added:
// 35 at scale 1, shown as 3.5.
TEST(DecimalArithmeticTest, ResultScaleFollowsTheOperation) {
  const ArithmeticCase cases[] = {
      {"add", "1.5", "2.25", "3.75", "a sum takes the larger scale"},
      {"sub", "10", "0.001", "9.999", "a difference takes the larger scale"},
      {"add", "0.000200000", "0.0096932", "0.009893200", "trailing zeros of the larger scale stay"},
      {"mul", "10.5", "2", "21.0", "a product takes the sum of the scales"},
      {"mul", "1.10", "1.10", "1.2100", "the sum of the scales keeps trailing zeros"},
      {"mul", "12345678901234.5678", "98765432109876.54321", "1219326311370217943348574911.2",
       "a product beyond 96 bits keeps as many fractional digits as fit"},
      {"div", "201.0", "10", "20.1", "dividend scale minus divisor scale when exact"},
      {"div", "6.00", "2", "3.00", "an exact quotient keeps that scale with its zeros"},
      {"div", "1.000", "0.25", "4.0", "scale 3 - 2 = 1"},
      {"div", "1", "0.5", "2", "a negative scale difference gives scale 0"},
      {"div", "1", "0.01", "100", "a quotient is never shown with an exponent"},
      {"div", "1.00", "4", "0.25", "exact at the scale of the dividend"},
      {"div", "7", "2", "3.5", "one more digit makes it exact"},
      {"div", "1", "8", "0.125", "digits are added only until exact"},
      {"div", "1", "3", "0.3333333333333333333333333333", "an inexact quotient takes 28 digits"},
      {"div", "2", "3", "0.6666666666666666666666666667", "the 28th digit is rounded"},
      {"div", "10", "3", "3.3333333333333333333333333333",
       "29 significant digits still fit 96 bits"},
      {"div", "100", "7", "14.285714285714285714285714286",
       "the mantissa limit stops the digits before scale 28"},
      {"div", "1", "0.0000000000000000000000000003", "3333333333333333333333333333.3",
       "a huge quotient keeps the one fractional digit that fits"},
      {"div", "10", "0.0000000000000000000000000003", "33333333333333333333333333333",
       "a quotient with no room for a fraction rounds to an integer"},
      {"div", "7.9228162514264337593543950335", "0.0000000000000000000000000002",
       "39614081257132168796771975168", "a 96-bit dividend over a tiny divisor, tie to even"},
      {"div", "18446744073709551556", "18446744073709551557", "0.9999999999999999999457898914",
       "a 64-bit divisor leaves a 64-bit remainder: digits come in safe chunks"},
      {"div", "7922816251426433759354395033.5", "0.1", kMax,
       "a quotient of exactly 2^96 - 1 fits"},
  };
  // Every row is checked even after a failure, and each failure prints its operands and reason.
  for (const ArithmeticCase& c : cases) ExpectArithmetic(c);
}

TEST(DecimalArithmeticTest, ChainedOperationsKeepTheirScales) {
  // 100.5 times 2 is 1005 * 2 = 2010 at scale 1 + 0, shown as 201.0.
  const Result<Decimal> product = Dec("100.5").Mul(Dec("2"));
  ASSERT_TRUE(product.ok());
  EXPECT_EQ(product->ToString(), "201.0");
  // The product keeps scale 1, so dividing 2010 at scale 1 by 10 at scale 0 is exactly 201 at
  // scale 1, shown as 20.1.
  const Result<Decimal> quotient = product->Div(Dec("10"));
  ASSERT_TRUE(quotient.ok());
  EXPECT_EQ(quotient->ToString(), "20.1");
}

// Worked example: kTiny * 2.5 is mantissa 1 * 25 at scale 28 + 1 = 29; scale 29 exceeds 28, so one
// digit is dropped, and 2.5 units of 10^-28 is a tie that goes to the even 2.
TEST(DecimalArithmeticTest, DroppedDigitsRoundHalfToEvenFromTheExactValue) {
  const ArithmeticCase cases[] = {
      {"mul", kTiny, "0.5", "0.0000000000000000000000000000", "a tie rounds down to even 0"},
      {"mul", kTiny, "1.5", "0.0000000000000000000000000002", "a tie rounds up to even 2"},
      {"mul", kTiny, "2.5", "0.0000000000000000000000000002", "a tie rounds down to even 2"},
      {"mul", kTiny, "2.51", "0.0000000000000000000000000003",
       "a non-zero digit beyond the tie rounds up"},
      {"mul", kTiny, "0.51", "0.0000000000000000000000000001", "above half rounds up"},
      {"mul", kTiny, "0.49", "0.0000000000000000000000000000", "below half rounds down"},
      {"div", kTiny, "2", "0.0000000000000000000000000000", "a quotient tie rounds to even"},
      {"div", "0.0000000000000000000000000003", "2", "0.0000000000000000000000000002",
       "a quotient tie rounds up to even"},
      {"div", "0.0000000000000000000000000001", kMax, "0.0000000000000000000000000000",
       "a quotient far below 10^-28 is zero at scale 28"},
      {"add", "79228162514264337593543950334", "0.5", "79228162514264337593543950334",
       "a sum beyond 28 digits drops its fraction, tie to even"},
      {"add", "79228162514264337593543950333", "0.5", "79228162514264337593543950334",
       "the same tie rounding up to even"},
      {"add", "79228162514264337593543950334", "0.51", kMax, "above half reaches 2^96 - 1"},
      {"add", "12345678901234567890.12345678", kTiny, "12345678901234567890.123456780",
       "a sum too wide for 96 bits keeps the digits that fit"},
      {"sub", kTiny, kMax, "-79228162514264337593543950335",
       "a difference with a 10^-28 part rounds it away"},
      {"mul", kMax, kTiny, "7.9228162514264337593543950335", "2^96 - 1 at scale 28"},
      {"mul", "7.9228162514264337593543950335", "1.0", "7.9228162514264337593543950335",
       "scale 29 drops one zero digit, exactly"},
      {"mul", "1.1447", "6.9213036179142428228831965", "7.922816251426433759354395034",
       "7.92281625142643375935439503355 would round to 2^96 at scale 28: one more digit goes, "
       "rounded from the exact value"},
      {"add", "7922816251426433759354395033.5", "0.5", "7922816251426433759354395034",
       "a sum of mantissa 2^96 + 5 at scale 1 drops its zero fraction"},
  };
  // Each row builds its operands afresh, so no row depends on another.
  for (const ArithmeticCase& c : cases) ExpectArithmetic(c);
}

// A sum of opposite signs that cancels is positive, a sum of two negative zeros stays negative,
// and a product or quotient takes the XOR of the signs even when it is zero.
TEST(DecimalArithmeticTest, ZeroResultsCarryPythonsSign) {
  const ArithmeticCase cases[] = {
      {"add", "1.5", "-1.5", "0.0", "x + (-x) is a positive zero"},
      {"sub", "-1.5", "-1.5", "0.0", "x - x is a positive zero, also for negative x"},
      {"add", "-0", "-0", "-0", "two negative zeros add to a negative zero"},
      {"add", "-0.0", "0", "0.0", "zeros of opposite signs add to a positive zero"},
      {"sub", "-0", "0", "-0", "-0 - 0 is -0 + -0"},
      {"sub", "0", "0", "0", "0 - 0 is 0 + -0"},
      {"mul", "-0", "5", "-0", "a product's sign is the XOR of the signs"},
      {"mul", "-2", "0.00", "-0.00", "the zero keeps the sum of the scales"},
      {"mul", "-0.0000000000000000000000000001", "0.1", "-0.0000000000000000000000000000",
       "a negative product that rounds to zero stays negative"},
      {"div", "0", "-5", "-0", "a quotient's sign is the XOR of the signs"},
      {"div", "-0.00", "-5", "0.00", "two negative signs give a positive zero"},
  };
  // The rows check text as well as value, so a zero with the wrong sign or scale fails here even
  // though it would compare equal.
  for (const ArithmeticCase& c : cases) ExpectArithmetic(c);
}

// A zero addend of no larger scale returns the other operand as it is; these rows pin the edges
// of that shortcut to what the general rules give.
TEST(DecimalArithmeticTest, AddingAZeroKeepsTheOtherOperandsScaleAndSign) {
  // Rows where the zero has a larger scale, or where both operands are zeros, must not take the
  // shortcut unchanged: they rescale x or apply the sign rule for zeros.
  const ArithmeticCase cases[] = {
      {"add", "1.50", "0", "1.50", "a zero of smaller scale leaves x as it is"},
      {"add", "-1.50", "0.00", "-1.50", "a zero of equal scale, x negative"},
      {"sub", "-1.5", "-0", "-1.5", "subtracting a negative zero"},
      {"add", "1.5", "0.000", "1.500", "a zero of larger scale still rescales x"},
      {"add", "0.00", "0", "0.00", "two positive zeros keep the larger scale"},
      {"add", "-0.00", "0", "0.00", "a negative zero plus a positive zero is positive"},
      {"add", "-0.00", "-0", "-0.00", "two negative zeros stay negative"},
      {"sub", "0.0", "0", "0.0", "0 - 0 is 0 + -0: positive"},
      {"sub", "-0.0", "0", "-0.0", "-0 - 0 is -0 + -0: negative"},
  };
  // Any difference between the shortcut and the general rules would show as a different scale or
  // sign in the text.
  for (const ArithmeticCase& c : cases) ExpectArithmetic(c);
}

TEST(DecimalArithmeticTest, NegativeZeroIsZeroButKeepsItsText) {
  const Decimal negative_zero = Dec("-0.00");
  // A negative zero counts as zero and not as negative, yet IsSignNegative still reports its sign
  // and ToString still prints it.
  EXPECT_TRUE(negative_zero.IsZero());
  EXPECT_FALSE(negative_zero.IsNegative());
  EXPECT_TRUE(negative_zero.IsSignNegative());
  EXPECT_EQ(negative_zero.ToString(), "-0.00");
  // Equality compares values, so -0.00 equals the default zero despite the sign and scale in its
  // text.
  EXPECT_EQ(negative_zero, Decimal());
  const Decimal negative = Dec("-0.01");
  EXPECT_FALSE(negative.IsZero());
  EXPECT_TRUE(negative.IsNegative());
  // Only the default zero is plain: another scale or the sign makes another value.
  EXPECT_TRUE(Decimal().IsPlainZero());
  EXPECT_TRUE(Dec("0").IsPlainZero());
  // Each of these is a zero or a value whose scale or sign differs from Decimal(), so none is
  // plain.
  for (const char* other : {"0.00", "-0", "-0.00", "0.01", "1"}) {
    EXPECT_FALSE(Dec(other).IsPlainZero()) << other;
  }
}

// Arithmetic errors are of kind kFatal, unlike parse errors, and carry the location the caller
// passed in, here the line just above Apply.
TEST(DecimalArithmeticTest, UnrepresentableResultsAreFatalAtTheCaller) {
  const ArithmeticCase cases[] = {
      {"add", kMax, "1", "Addition overflowed", "2^96 does not fit"},
      {"add", kMax, "0.5", "Addition overflowed", "the tie rounds up to 2^96 at scale 0"},
      {"add", "-79228162514264337593543950335", "-1", "Addition overflowed",
       "the same magnitude when negative"},
      {"sub", "-79228162514264337593543950335", "1", "Subtraction overflowed", "-2^96"},
      {"sub", kMax, "-0.6", "Subtraction overflowed", "above half rounds up to 2^96"},
      {"mul", "281474976710656", "281474976710656", "Multiplication overflowed", "2^48 * 2^48"},
      {"mul", kMax, "1.1", "Multiplication overflowed", "a product of wide mantissas"},
      {"div", "1", "0", "Division by zero", "zero divisor"},
      {"div", "0", "-0.00", "Division by zero", "zero over zero is still a division by zero"},
      {"div", kMax, "0.1", "Division overflowed", "the quotient's integer part needs 97 bits"},
      {"div", "10", "0.0000000000000000000000000001", "Division overflowed",
       "10^29 at scale 0 is beyond 2^96"},
  };
  for (const ArithmeticCase& c : cases) {
    // Captured inside the loop so that each row compares against the location it actually passed.
    const std::source_location here = std::source_location::current();
    const Result<Decimal> result = Apply(c.op, Dec(c.a), Dec(c.b), here);
    ASSERT_FALSE(result.ok()) << c.reason;
    EXPECT_EQ(result.error().kind(), Error::Kind::kFatal) << c.reason;
    EXPECT_EQ(result.error().text(), c.expected) << c.reason;
    // File and line both have to match, so an error that carried the location of code inside
    // Decimal would fail here.
    EXPECT_EQ(result.error().where().line(), here.line()) << c.reason;
    EXPECT_STREQ(result.error().where().file_name(), here.file_name()) << c.reason;
  }
}

// Add is called with no location argument, so its default is taken where the call is written.
TEST(DecimalArithmeticTest, DefaultLocationIsTheCallingLine) {
  const Decimal max = Dec(kMax);
  const std::source_location here = std::source_location::current();
  const Result<Decimal> sum = max.Add(Dec("1"));
  ASSERT_FALSE(sum.ok());
  // The call sits on the line after here was captured, hence the + 1; putting any line between
  // them breaks this check.
  EXPECT_EQ(sum.error().where().line(), here.line() + 1);
  EXPECT_STREQ(sum.error().where().file_name(), here.file_name());
}

// Compare returns -1, 0 or 1 by value: operands of different scales are first brought to a common
// scale. Several rows rescale a 96-bit mantissa by up to 10^28, which needs about 128 bits.
TEST(DecimalCompareTest, ComparesValuesAcrossScales) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
    const char* reason;
  };
  const Case cases[] = {
      {"1.0", "1", 0, "trailing zeros do not change the value"},
      {"-0", "0", 0, "negative zero equals zero"},
      {"-0.00", "0.0", 0, "zeros of any scale and sign are equal"},
      {"1.01", "1.1", -1, "a longer text can be smaller"},
      {"-1", "-2", 1, "negatives order by reversed magnitude"},
      {"-1", "0", -1, "a negative is below zero"},
      {"0", "-0.0001", 1, "zero is above a negative"},
      {"-0", "0.0001", -1, "negative zero is below a positive"},
      {kMax, kTiny, 1, "2^96 - 1 rescaled by 10^28 leaves 128 bits"},
      {"7922816251426433759354395033.5", kMax, -1, "a wide mantissa against a rescaled one"},
      {"79228162514264337593543950.335", "79228162514264337593543950.33", 1,
       "the last digit decides once the shorter scale is rescaled"},
      {"7.9228162514264337593543950335", "7.92281625142643375935439503350", 0,
       "equal values, one rescaled by 10"},
      {"-79228162514264337593543950335", "-0.0000000000000000000000000001", -1,
       "negatives with very different scales"},
      {"12.34567890", "12.3456789", 0, "typical amounts at scales 8 and 7"},
      {"1373540178634609812812467773", "7.9228162514264337593543950335", 1,
       "this mantissa times 10^28 would wrap 128 bits to 13 * 2^28"},
  };
  // Each row is also checked with the operands swapped, and against == and <, so the operators
  // must agree with Compare.
  for (const Case& c : cases) {
    const Decimal a = Dec(c.a);
    const Decimal b = Dec(c.b);
    EXPECT_EQ(Decimal::Compare(a, b), c.expected) << c.a << " vs " << c.b << ": " << c.reason;
    EXPECT_EQ(Decimal::Compare(b, a), -c.expected) << c.b << " vs " << c.a << ": " << c.reason;
    EXPECT_EQ(a == b, c.expected == 0) << c.reason;
    EXPECT_EQ(a < b, c.expected < 0) << c.reason;
  }
}

// HasFraction is true only when a digit after the point is non-zero, whatever the scale and
// whether or not the mantissa is wider than 64 bits.
TEST(DecimalCompareTest, HasFractionLooksAtTheValue) {
  struct Case {
    const char* text;
    bool expected;
    const char* reason;
  };
  const Case cases[] = {
      {"1.50", true, "a non-zero fractional digit"},
      {"2.00", false, "fractional zeros only"},
      {"0", false, "zero"},
      {"-0.001", true, "negative with a fraction"},
      {kMax, false, "scale 0"},
      {"7922816251426433759354395033.0", false, "a wide mantissa with a zero fraction"},
      {"7.9228162514264337593543950335", true, "a wide mantissa with a fraction"},
      {"100000000000000000000.00000000", false, "scale 8 beyond 64 bits"},
  };
  for (const Case& c : cases) EXPECT_EQ(Dec(c.text).HasFraction(), c.expected) << c.reason;
}

// Plain text keeps its own scale. Scientific text is made exact and then loses its trailing
// fractional zeros: 1.50e2 gives 150. A fraction longer than 28 digits is rounded half to even
// from the full text.
TEST(DecimalParseTest, ParsesPlainAndScientificText) {
  struct Case {
    const char* text;
    const char* expected;
    const char* reason;
  };
  const Case cases[] = {
      {"0.00020", "0.00020", "plain text keeps its scale"},
      {"-12.50", "-12.50", "negative with trailing zero"},
      {"+7", "7", "explicit plus sign"},
      {".5", "0.5", "no integer digits"},
      {"5.", "5", "no fractional digits"},
      {"-0.00", "-0.00", "negative zero keeps sign and scale"},
      {"000123.4500", "123.4500", "leading zeros are dropped"},
      {"0000000000000000000000000000000000000001", "1", "many leading zeros do not overflow"},
      {kMax, kMax, "the largest mantissa"},
      {kTiny, kTiny, "the smallest unit"},
      {"0.123456789012345678901234567850", "0.1234567890123456789012345678",
       "beyond 28 digits: a tie stays on even 8"},
      {"0.123456789012345678901234567750", "0.1234567890123456789012345678",
       "beyond 28 digits: a tie rounds up to even 8"},
      {"0.12345678901234567890123456785000001", "0.1234567890123456789012345679",
       "a non-zero digit after the tie rounds up"},
      {"0.12345678901234567890123456784999999", "0.1234567890123456789012345678",
       "just below the tie rounds down"},
      {"7.92281625142643375935439503355", "7.922816251426433759354395034",
       "rounding to 2^96 drops one more digit, rounded from the text"},
      {"79228162514264337593543950335.4", kMax, "the fraction of the largest integer rounds away"},
      {"1.50e2", "150", "scientific: exact, then trailing zeros stripped"},
      {"1e-7", "0.0000001", "scientific with a negative exponent"},
      {"2.50E+3", "2500", "upper-case E and explicit plus"},
      {"1.230e-1", "0.123", "scientific fractional zeros stripped"},
      {"1E+1", "10", "Python's text for 10 in scientific form"},
      {"-1.5e-3", "-0.0015", "negative scientific"},
      {"0e5", "0", "zero in scientific form"},
      {"-0E-7", "-0", "Python's text for -0.0000000"},
      {"1e-28", kTiny, "the smallest exponent"},
      {"7.9228162514264337593543950335e28", kMax, "the largest value in scientific form"},
      {"100000000000000000000000000000000e-5", "1000000000000000000000000000",
       "a significand beyond 96 bits made of trailing zeros"},
  };
  for (const Case& c : cases) {
    const Result<Decimal> parsed = Decimal::Parse(c.text);
    EXPECT_EQ(Show(parsed), c.expected) << c.text << ": " << c.reason;
  }
}

// Parse failures are of kind kMessage, not fatal, and each kind of malformed text has its own
// fixed message.
TEST(DecimalParseTest, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {"", "Invalid decimal: empty", "nothing to parse"},
      {"abc", "Invalid decimal: unknown character", "letters"},
      {"NaN", "Invalid decimal: unknown character", "no NaN"},
      {"Infinity", "Invalid decimal: unknown character", "no infinity"},
      {"-inf", "Invalid decimal: unknown character", "no short infinity"},
      {" 1", "Invalid decimal: unknown character", "no leading whitespace"},
      {"1 ", "Invalid decimal: unknown character", "no trailing whitespace"},
      {"1,5", "Invalid decimal: unknown character", "no decimal comma"},
      {"--1", "Invalid decimal: unknown character", "one sign only"},
      {"1e5.0", "Invalid decimal: unknown character", "an integer exponent"},
      {"1e+-5", "Invalid decimal: unknown character", "one exponent sign only"},
      {"1.2.3", "Invalid decimal: more than one decimal point", "two points"},
      {"-", "Invalid decimal: no digits", "a sign alone"},
      {".", "Invalid decimal: no digits", "a point alone"},
      {"e5", "Invalid decimal: no digits", "an exponent alone"},
      {"1.5e", "Invalid decimal: no digits in exponent", "an empty exponent"},
      {"1e-", "Invalid decimal: no digits in exponent", "an exponent sign alone"},
      {"79228162514264337593543950336", "Invalid decimal: overflow from too many digits",
       "2^96 as an integer"},
      {"79228162514264337593543950335.5", "Invalid decimal: overflow from too many digits",
       "rounding the largest integer up reaches 2^96"},
      {"123456789012345678901234567891e-5", "Invalid decimal: overflow from too many digits",
       "a scientific significand beyond 96 bits is not exact"},
      {"1e-29", "Invalid decimal: exponent out of range", "beyond scale 28"},
      {"1e29", "Invalid decimal: exponent out of range", "beyond 96 bits"},
      {"1.234567890123456789012345678E-7", "Invalid decimal: exponent out of range",
       "34 fractional digits cannot be exact"},
      {"1e99999999999999999999999999", "Invalid decimal: exponent out of range",
       "an exponent beyond any integer type"},
  };
  for (const Case& c : cases) {
    const Result<Decimal> parsed = Decimal::Parse(c.text);
    // ASSERT_FALSE stops the test at the first row that parses, since error() would have nothing
    // to read for it.
    ASSERT_FALSE(parsed.ok()) << '"' << c.text << "\": " << c.reason;
    EXPECT_EQ(parsed.error().kind(), Error::Kind::kMessage) << c.reason;
    EXPECT_EQ(parsed.error().text(), c.message) << '"' << c.text << "\": " << c.reason;
  }
}

// FromParts builds a value directly from a mantissa, a scale and a sign, so formatting is tested
// apart from parsing. Rows cover mantissas below, at and above 2^64, where the text must be built
// from more than one 64-bit word.
TEST(DecimalFormatTest, WritesSignIntegerAndExactlyScaleDigits) {
  constexpr uint128_t k2To64 = uint128_t{1} << 64;
  struct Case {
    uint128_t mantissa;
    std::uint32_t scale;
    bool negative;
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {0, 0, false, "0", "zero"},
      {0, 2, true, "-0.00", "negative zero keeps sign and scale, like Python"},
      {201, 1, false, "20.1", "one fractional digit"},
      {210, 1, false, "21.0", "trailing zero kept"},
      {2, 3, false, "0.002", "leading fractional zeros"},
      {250, 2, false, "2.50", "a typical amount"},
      {1, 28, false, kTiny, "the smallest unit, never an exponent"},
      {1, 28, true, "-0.0000000000000000000000000001", "the longest fraction text"},
      {Decimal::kMaxMantissa, 0, true, "-79228162514264337593543950335", "the longest integer"},
      {Decimal::kMaxMantissa, 28, true, "-7.9228162514264337593543950335", "all digits, scale 28"},
      {Decimal::kMaxMantissa, 1, false, "7922816251426433759354395033.5", "wide, scale 1"},
      {k2To64 - 1, 0, false, "18446744073709551615", "the largest 64-bit mantissa"},
      {k2To64, 0, false, "18446744073709551616", "the smallest wide mantissa"},
      {k2To64 * 1000000000, 5, false, "184467440737095516160000.00000",
       "a wide mantissa whose low 9 digits are zeros"},
  };
  for (const Case& c : cases) {
    const std::optional<Decimal> value = Decimal::FromParts(c.mantissa, c.scale, c.negative);
    ASSERT_TRUE(value.has_value()) << c.reason;
    // The buffer is kMaxTextLength long, and the longest texts, such as the 31 characters of
    // "-0.0000000000000000000000000001", must fit it; Format returns the length, so no terminator
    // is needed.
    char buffer[Decimal::kMaxTextLength];
    const std::size_t length = value->Format(buffer);
    ASSERT_LE(length, Decimal::kMaxTextLength) << c.reason;
    EXPECT_EQ(std::string_view(buffer, length), c.text) << c.reason;
    EXPECT_EQ(value->ToString(), c.text) << c.reason;
    // Each formatted text must parse back to the same text, so Format and Parse agree on sign,
    // scale and zeros.
    EXPECT_EQ(Show(Decimal::Parse(c.text)), c.text) << "the text parses back: " << c.reason;
  }
}

// A finite double keeps about 16 significant digits, rounded, then loses only its trailing
// fractional zeros, which is how 999.9999999999999 becomes 1000. Magnitudes past 2^96, infinities
// and NaN give no value, and magnitudes below 10^-28 become a zero that keeps a negative sign.
TEST(DecimalFromDoubleTest, ConvertsStepByStep) {
  struct Case {
    double value;
    const char* expected;  // nullptr: the conversion fails
    const char* reason;
  };
  const Case cases[] = {
      {0.1, "0.1", "about 16 significant digits survive"},
      {12345.678, "12345.678", "a typical price"},
      {-1.5, "-1.5", "negative values keep their sign"},
      {123.456, "123.456", "short decimal fractions come back"},
      {0.0078125, "0.0078125", "an exact power of two"},
      {1.0000000000000002, "1", "1 + 2^-52 is beyond the kept digits"},
      {999.9999999999999, "1000", "the kept digits round up to 1000: only fractional zeros go"},
      {9007199254740992.0, "9007199254740992", "2^53 is exact"},
      {9007199254740993.0, "9007199254740992", "the literal 2^53 + 1 is the double 2^53"},
      {9007199254740994.0, "9007199254740994", "2^53 + 2 is exact"},
      {1e-28, kTiny, "the smallest unit"},
      {1e-30, "0", "below 10^-28 rounds to zero"},
      {5e-324, "0", "the smallest subnormal"},
      {1e28, "9999999999999999583119736832", "a large double's exact integer value"},
      {7.9e28, "78999999999999996926548246528", "just below 2^96 still converts"},
      {7.93e28, nullptr, "beyond 2^96"},
      {-7.93e28, nullptr, "beyond -2^96"},
      {std::numeric_limits<double>::max(), nullptr, "the largest double"},
      {std::numeric_limits<double>::infinity(), nullptr, "infinity"},
      {-std::numeric_limits<double>::infinity(), nullptr, "negative infinity"},
      {std::numeric_limits<double>::quiet_NaN(), nullptr, "NaN"},
      {0.0, "0", "zero"},
      {-0.0, "0", "negative zero gives a positive zero"},
      {-1e-30, "-0", "a negative value that rounds to zero keeps its sign"},
  };
  for (const Case& c : cases) {
    const std::optional<Decimal> converted = Decimal::FromDouble(c.value);
    // A failing row only checks that no value came back; a converting row must yield a value
    // before its text is compared.
    if (c.expected == nullptr) {
      EXPECT_FALSE(converted.has_value()) << c.value << ": " << c.reason;
    } else {
      ASSERT_TRUE(converted.has_value()) << c.value << ": " << c.reason;
      EXPECT_EQ(converted->ToString(), c.expected) << c.value << ": " << c.reason;
    }
  }
}

// Cases written at build time by decimal_cases.py from Python's decimal module: thousands of
// random operations on typical amounts, 96-bit mantissas, 28-digit scales, negatives and zeros,
// plus parse and float cases.
TEST(DecimalPythonCasesTest, MatchesPythonsDecimal) {
  // The fixture folder must be a string literal, so it joins with the file name at compile time.
  const std::string path = QUORIX_FIXTURE_DIR "/decimal_cases.txt";
  std::ifstream file(path);
  ASSERT_TRUE(file.is_open()) << "missing fixture " << path
                              << ": it is written by tests/cpp/decimal_cases.py";
  std::string line;
  int line_number = 0;
  std::vector<std::string> mismatches;
  while (std::getline(file, line)) {
    ++line_number;
    std::istringstream fields(line);
    std::string op;
    std::string first;
    // Each line is an operation name, one or two operands, and the expected text as the rest of
    // the line.
    fields >> op >> first;
    std::string second;
    // parse, float and double rows take a single operand; every other operation takes two.
    if (op != "parse" && op != "float" && op != "double") fields >> second;
    std::string expected;
    // The expected text runs to the end of the line, so error texts with spaces, such as
    // "!Addition overflowed", stay whole.
    std::getline(fields >> std::ws, expected);

    std::string actual;
    if (op == "parse") {
      actual = Show(Decimal::Parse(first));
    } else if (op == "double") {
      // A double row passes when the conversion equals the double parsed from the expected text;
      // otherwise the converted value is printed so the mismatch shows both.
      const double converted = Dec(first).ToDouble();
      const bool nearest = converted == std::strtod(expected.c_str(), nullptr);
      actual = nearest ? expected : std::to_string(converted);
    } else if (op == "float") {
      const std::optional<Decimal> converted =
          Decimal::FromDouble(std::strtod(first.c_str(), nullptr));
      // A failed conversion is shown as a bare "!" to match how the fixture writes a float that
      // does not convert.
      actual = converted ? converted->ToString() : "!";
    } else {
      const Decimal a = Dec(first);
      const Decimal b = Dec(second);
      // Operands that do not print back as written would mean another value was computed, so such
      // a row is reported as that rather than as an arithmetic result.
      if (a.ToString() != first || b.ToString() != second) {
        actual = "operands do not round-trip: " + a.ToString() + " " + b.ToString();
      } else if (op == "cmp") {
        // Compare gives -1, 0 or 1, written in decimal to match the fixture.
        actual = std::to_string(Decimal::Compare(a, b));
      } else {
        actual = Show(Apply(op, a, b, std::source_location::current()));
      }
    }
    // Mismatches are collected instead of failing at once, so one run shows the scale of a
    // regression.
    if (actual != expected) {
      mismatches.push_back("line " + std::to_string(line_number) + ": " + line + "\n    got " +
                           actual);
    }
  }
  // An empty fixture would pass with no mismatches, so it is rejected here.
  ASSERT_GT(line_number, 0) << path << " is empty";
  std::string report;
  // The report lists at most the first 30 mismatches, while the message still gives their total
  // count.
  for (std::size_t i = 0; i < mismatches.size() && i < 30; ++i) report += mismatches[i] + "\n";
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches in " << path << ":\n"
                                  << report;
}

}  // namespace
}  // namespace quorix
