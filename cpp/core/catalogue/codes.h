// The trading pairs of the venue: 214 spot pairs, each a coin quoted in USDC, then 181 perpetual
// swaps quoted and settled in USDC. A Codes value is the key of everything kept per pair.
//
// The catalogue is data: a Codes value is an index into the two lists below (spot pairs first, so
// the value alone tells the market), and every text a pair shows is derived from those lists by
// the venue's naming rules while the code is compiled. The derived texts live in static storage,
// so asking for a pair's name, identifier or pair text never allocates. codes.cpp checks the
// consistency of the tables at compile time, once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "core/catalogue/coins.h"
#include "core/catalogue/enumeration.h"
#include "core/catalogue/small_enums.h"

namespace quorix {

// A trading pair; the value is its index in the catalogue. Only catalogue indices are valid
// values: every function below expects a member.
enum class Codes : std::uint16_t {};

inline constexpr std::size_t kSpotCount = 214;
inline constexpr std::size_t kSwapCount = 181;
inline constexpr std::size_t kCodeCount = kSpotCount + kSwapCount;
// Values below this are spot pairs, values from it on are swaps.
inline constexpr Codes kFirstSwap{kSpotCount};
// Every pair is quoted (and every swap settled) in this coin.
inline constexpr Coins kQuoteCoin{0};

namespace detail {

// Value order. Each spot pair is named after its base coin.
inline constexpr std::string_view kSpotNames[] = {
    "PURR", "HFUN", "LICK", "MANLET", "JEFF", "SIX", "WAGMI", "CAPPY", "POINTS", "TRUMP", "GMEOW",
    "PEPE", "XULIAN", "RUG", "ILIENS", "FUCKY", "CZ", "BAGS", "ANSEM", "TATE", "PUMP", "KOBE",
    "HAPPY", "SCHIZO", "SELL", "BIGBEN", "CATNIP", "HBOOST", "SUCKY", "GUP", "FARMED", "GPT",
    "PURRPS", "BID", "HODL", "VEGAS", "ASI", "VAPOR", "PANDA", "PILL", "ADHD", "FUN", "LADY",
    "MOG", "HPEPE", "JEET", "DROP", "MBAPPE", "TEST", "RAGE", "FRAC", "ATEHUN", "COZY", "ARI",
    "WASH", "ANT", "NFT", "RICH", "LORA", "CATBAL", "TJIF", "GUESS", "MAXI", "NMTD", "HPUMP",
    "PIGEON", "RISE", "CINDY", "CHINA", "STACK", "FRIED", "NOCEX", "RANK", "OMNIX", "RIP", "G",
    "BOZO", "SPH", "SHOE", "MONAD", "HOPE", "BUSSY", "FATCAT", "SHREK", "PIP", "LQNA", "NASDAQ",
    "YEETI", "SYLVI", "FEIT", "FRUDO", "VIZN", "STRICT", "AUTIST", "MAGA", "HGOD", "LIQUID",
    "EARTH", "UP", "NIGGO", "HOP", "LUCKY", "COPE", "HPYH", "YAP", "HYPE", "CHEF", "WOW", "STEEL",
    "RETARD", "MEOW", "NEIRO", "PEAR", "HOLD", "MUNCH", "BERA", "GENESY", "BUBZ", "PICKL", "SHEEP",
    "LAUNCH", "FARM", "FLASK", "VAULT", "CAT", "HYENA", "DEPIN", "MON", "BEATS", "ORA", "LIQD",
    "H", "STAR", "SENT", "SOLV", "FLY", "TIME", "SOVRN", "HWTR", "GOD", "UBTC", "HEAD", "VORTX",
    "DEFIN", "JPEG", "WHYPI", "USDE", "UETH", "USDXL", "FEUSD", "QUANT", "USOL", "RAT", "TILT",
    "TREND", "BUDDY", "PRFI", "UFART", "FUND", "DIABLO", "PENIS", "USDT0", "PEG", "USH", "COOK",
    "RUB", "ANON", "FRCT", "PERP", "PURRO", "USR", "OTTI", "USDHL", "XAUT0", "HORSY", "HPENGU",
    "ISLAND", "LICKO", "UPUMP", "USPYX", "STLOOP", "TRADE", "ANZ", "UUUSPX", "UBONK", "LATINA",
    "APU", "WOULD", "EX", "UMOG", "HREKT", "KITTY", "DBLN", "VSN", "THBILL", "UENA", "LTHREE",
    "UXPL", "BAYC", "LINK0", "WMNT", "SLAY", "REI", "RZR", "REX", "BRIDGE", "PUP", "UWLD", "FLR",
    "AVAX0", "AAVE0", "UDZ", "USDH", "UPHL"};

struct SwapRow {
  std::string_view ticker;  // as the venue spells it: "BTC", "kPEPE", "0G"
  std::uint8_t decimals;
  std::uint8_t max_lever;
};

// Value order, starting at kFirstSwap.
inline constexpr SwapRow kSwapRows[] = {
    {"BTC", 5, 40}, {"ETH", 4, 25}, {"ATOM", 2, 5}, {"DYDX", 1, 5}, {"SOL", 2, 20},
    {"AVAX", 2, 10}, {"BNB", 3, 10}, {"APE", 1, 5}, {"OP", 1, 10}, {"LTC", 2, 10}, {"ARB", 1, 10},
    {"DOGE", 0, 10}, {"INJ", 1, 10}, {"SUI", 1, 10}, {"kPEPE", 0, 10}, {"CRV", 1, 10},
    {"LDO", 1, 10}, {"LINK", 1, 10}, {"STX", 1, 5}, {"CFX", 0, 5}, {"GMX", 2, 5}, {"SNX", 1, 3},
    {"XRP", 0, 20}, {"BCH", 3, 10}, {"APT", 2, 10}, {"AAVE", 2, 10}, {"COMP", 2, 5},
    {"WLD", 1, 10}, {"FXS", 1, 5}, {"YGG", 0, 3}, {"TRX", 0, 10}, {"kSHIB", 0, 10}, {"UNI", 1, 10},
    {"SEI", 0, 10}, {"RUNE", 1, 5}, {"ZRO", 1, 5}, {"DOT", 1, 10}, {"BANANA", 1, 3}, {"TRB", 2, 3},
    {"FTT", 1, 3}, {"ARK", 0, 3}, {"BIGTIME", 0, 5}, {"KAS", 0, 3}, {"BLUR", 0, 5}, {"TIA", 1, 10},
    {"BSV", 2, 3}, {"ADA", 0, 10}, {"TON", 1, 10}, {"MINA", 0, 3}, {"POLYX", 0, 3}, {"GAS", 1, 3},
    {"PENDLE", 0, 5}, {"FET", 0, 5}, {"NEAR", 1, 10}, {"MEME", 0, 5}, {"ORDI", 2, 5},
    {"NEO", 2, 5}, {"ZEN", 2, 5}, {"FIL", 1, 5}, {"PYTH", 0, 5}, {"SUSHI", 1, 5}, {"IMX", 1, 5},
    {"kBONK", 0, 10}, {"GMT", 0, 5}, {"SUPER", 0, 3}, {"USTC", 0, 3}, {"JUP", 0, 10},
    {"kLUNC", 0, 3}, {"RSR", 0, 3}, {"GALA", 0, 3}, {"JTO", 0, 5}, {"ACE", 2, 3}, {"MAV", 0, 3},
    {"WIF", 0, 10}, {"CAKE", 1, 3}, {"PEOPLE", 0, 3}, {"ENS", 2, 5}, {"ETC", 2, 5}, {"XAI", 1, 3},
    {"MANTA", 1, 3}, {"UMA", 1, 3}, {"ONDO", 0, 10}, {"ALT", 0, 5}, {"ZETA", 1, 3}, {"DYM", 1, 3},
    {"MAVIA", 1, 3}, {"W", 1, 5}, {"STRK", 1, 5}, {"TAO", 3, 5}, {"AR", 2, 5}, {"kFLOKI", 0, 5},
    {"BOME", 0, 3}, {"ETHFI", 1, 5}, {"ENA", 0, 10}, {"MNT", 1, 5}, {"TNSR", 1, 3}, {"SAGA", 1, 5},
    {"MERL", 0, 3}, {"HBAR", 0, 5}, {"POPCAT", 0, 10}, {"EIGEN", 2, 5}, {"REZ", 0, 3},
    {"NOT", 0, 3}, {"TURBO", 0, 5}, {"BRETT", 0, 5}, {"IO", 1, 5}, {"ZK", 0, 5}, {"BLAST", 0, 3},
    {"MEW", 0, 5}, {"RENDER", 1, 5}, {"POL", 0, 5}, {"CELO", 0, 3}, {"HMSTR", 0, 3}, {"SCR", 1, 5},
    {"kNEIRO", 1, 5}, {"GOAT", 0, 5}, {"MOODENG", 0, 5}, {"GRASS", 1, 5}, {"PURR", 0, 3},
    {"PNUT", 1, 5}, {"XLM", 0, 5}, {"CHILLGUY", 0, 3}, {"SAND", 0, 5}, {"IOTA", 0, 3},
    {"ALGO", 0, 5}, {"HYPE", 2, 10}, {"ME", 1, 5}, {"MOVE", 0, 5}, {"VIRTUAL", 1, 5},
    {"PENGU", 0, 5}, {"USUAL", 1, 5}, {"FARTCOIN", 1, 10}, {"AI16Z", 1, 5}, {"AIXBT", 0, 5},
    {"ZEREBRO", 0, 5}, {"BIO", 0, 5}, {"GRIFFAIN", 0, 5}, {"SPX", 1, 5}, {"S", 0, 5},
    {"MORPHO", 1, 5}, {"TRUMP", 1, 10}, {"MELANIA", 1, 5}, {"ANIME", 0, 3}, {"VINE", 0, 5},
    {"VVV", 2, 3}, {"BERA", 1, 5}, {"TST", 0, 3}, {"LAYER", 0, 3}, {"IP", 1, 3}, {"OM", 1, 5},
    {"KAITO", 0, 5}, {"NIL", 0, 3}, {"PAXG", 3, 5}, {"PROMPT", 0, 5}, {"BABY", 0, 5},
    {"WCT", 0, 3}, {"HYPER", 0, 3}, {"ZORA", 0, 3}, {"INIT", 0, 3}, {"DOOD", 0, 3},
    {"LAUNCHCOIN", 0, 3}, {"NXPC", 0, 5}, {"SOPH", 0, 5}, {"RESOLV", 0, 3}, {"SYRUP", 0, 3},
    {"PUMP", 0, 5}, {"PROVE", 0, 3}, {"YZY", 0, 3}, {"XPL", 0, 10}, {"WLFI", 0, 5},
    {"LINEA", 0, 3}, {"SKY", 0, 3}, {"ASTER", 0, 3}, {"AVNT", 0, 5}, {"STBL", 0, 3}, {"0G", 0, 3},
    {"HEMI", 0, 3}, {"APEX", 0, 3}, {"2Z", 0, 3}, {"ZEC", 2, 5}, {"MON", 0, 3}};

static_assert(std::size(kSpotNames) == kSpotCount);
static_assert(std::size(kSwapRows) == kSwapCount);

// The venue numbers its spot pairs "@1", "@2", ... in listing order. These numbers belong to pairs
// the catalogue does not carry, so the pairs after each of them move one number up.
inline constexpr std::uint16_t kSkippedSpotNumbers[] = {
    71, 98, 144, 149, 154, 167, 168, 169, 181, 186, 197, 207, 209, 212, 220, 221, 222, 229};

// Entry 0 is unused: the first pair (PURR) is older than the numbering (see WriteCodeId).
constexpr std::array<std::uint16_t, kSpotCount> BuildSpotNumbers() noexcept {
  std::array<std::uint16_t, kSpotCount> numbers{};
  std::uint16_t number = 0;
  std::size_t next_skip = 0;
  for (std::size_t value = 1; value < kSpotCount; ++value) {
    ++number;
    while (next_skip < std::size(kSkippedSpotNumbers) &&
           kSkippedSpotNumbers[next_skip] == number) {
      ++number;
      ++next_skip;
    }
    numbers[value] = number;
  }
  return numbers;
}

inline constexpr std::array<std::uint16_t, kSpotCount> kSpotNumbers = BuildSpotNumbers();

// The coin index of each spot pair's base, found by name; kCoinCount where no coin has the name.
constexpr std::array<std::uint16_t, kSpotCount> BuildSpotBases() noexcept {
  std::array<std::uint16_t, kSpotCount> bases{};
  for (std::size_t value = 0; value < kSpotCount; ++value) {
    bases[value] = static_cast<std::uint16_t>(FindCoin(kSpotNames[value]));
  }
  return bases;
}

inline constexpr std::array<std::uint16_t, kSpotCount> kSpotBases = BuildSpotBases();

// Collects text at compile time: without a buffer it only measures, with one it writes.
class TextSink {
 public:
  constexpr explicit TextSink(char* out = nullptr) noexcept : out_(out) {}

  constexpr void Put(char c) noexcept {
    if (out_ != nullptr) out_[size_] = c;
    ++size_;
  }
  constexpr void Put(std::string_view text) noexcept {
    for (char c : text) Put(c);
  }
  constexpr void PutUpper(std::string_view text) noexcept {
    for (char c : text) Put(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  constexpr void PutNumber(unsigned number) noexcept {
    char digits[10]{};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    while (count > 0) Put(digits[--count]);
  }
  constexpr std::size_t size() const noexcept { return size_; }

 private:
  char* out_;
  std::size_t size_ = 0;
};

using TextWriter = void (*)(std::size_t index, TextSink& sink);

// The texts that kWrite produces for the indices 0 to kCount - 1, laid end to end in one buffer
// of static storage, and a view of each. The buffer is measured by a first pass of kWrite.
template <TextWriter kWrite, std::size_t kCount>
struct TextColumn {
  static constexpr std::size_t kChars = [] {
    TextSink sink;
    for (std::size_t i = 0; i < kCount; ++i) kWrite(i, sink);
    return sink.size();
  }();

  struct Storage {
    std::array<char, kChars> chars;
    std::array<std::size_t, kCount + 1> ends;  // ends[i + 1] - ends[i] is the length of text i
  };

  static constexpr Storage kStorage = [] {
    Storage storage{};
    TextSink sink(storage.chars.data());
    for (std::size_t i = 0; i < kCount; ++i) {
      kWrite(i, sink);
      storage.ends[i + 1] = sink.size();
    }
    return storage;
  }();

  static constexpr std::array<std::string_view, kCount> kTexts = [] {
    std::array<std::string_view, kCount> texts{};
    for (std::size_t i = 0; i < kCount; ++i) {
      texts[i] = std::string_view(kStorage.chars.data() + kStorage.ends[i],
                                  kStorage.ends[i + 1] - kStorage.ends[i]);
    }
    return texts;
  }();
};

constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr std::string_view SwapTicker(std::size_t value) noexcept {
  return kSwapRows[value - kSpotCount].ticker;
}

// A spot pair carries its coin's name. A swap is its ticker in upper case followed by "_SWAP"
// (so that BTC the coin and BTC the swap stay apart), with "_" in front when the ticker begins
// with a digit, because the name is also a Python attribute name.
constexpr void WriteCodeName(std::size_t value, TextSink& sink) noexcept {
  if (value < kSpotCount) {
    sink.Put(kSpotNames[value]);
    return;
  }
  const std::string_view ticker = SwapTicker(value);
  if (IsDigit(ticker.front())) sink.Put('_');
  sink.PutUpper(ticker);
  sink.Put("_SWAP");
}

// The pair text, which names the candle files: base and quote ("HFUN/USDC"), and for a swap the
// settlement coin after a colon ("KPEPE/USDC:USDC").
constexpr void WriteCodePair(std::size_t value, TextSink& sink) noexcept {
  const std::string_view quote = CoinId(kQuoteCoin);
  if (value < kSpotCount) {
    sink.Put(kSpotNames[value]);
    sink.Put('/');
    sink.Put(quote);
    return;
  }
  sink.PutUpper(SwapTicker(value));
  sink.Put('/');
  sink.Put(quote);
  sink.Put(':');
  sink.Put(quote);
}

// The venue's own identifier: "@N" for a spot pair, except the first, which goes by its pair
// text; a swap's ticker exactly as the venue spells it ("kPEPE").
constexpr void WriteCodeId(std::size_t value, TextSink& sink) noexcept {
  if (value == 0) {
    WriteCodePair(value, sink);
  } else if (value < kSpotCount) {
    sink.Put('@');
    sink.PutNumber(kSpotNumbers[value]);
  } else {
    sink.Put(SwapTicker(value));
  }
}

inline constexpr const auto& kCodeNames = TextColumn<&WriteCodeName, kCodeCount>::kTexts;
inline constexpr const auto& kCodePairs = TextColumn<&WriteCodePair, kCodeCount>::kTexts;
inline constexpr const auto& kCodeIds = TextColumn<&WriteCodeId, kCodeCount>::kTexts;

}  // namespace detail

template <>
struct EnumTraits<Codes> {
  static constexpr std::string_view kClassName = "Codes";
  static constexpr std::span<const std::string_view> Names() noexcept {
    return detail::kCodeNames;
  }
};

constexpr bool IsSpot(Codes code) noexcept { return code < kFirstSwap; }
constexpr bool IsSwap(Codes code) noexcept { return !IsSpot(code); }

constexpr Market CodeMarket(Codes code) noexcept {
  return IsSpot(code) ? Market::Spot : Market::Swap;
}

// The venue's identifier: "@1", "PURR/USDC" for the first spot pair, "kPEPE" for a swap.
constexpr std::string_view CodeId(Codes code) noexcept {
  return detail::kCodeIds[EnumIndex(code)];
}

// The pair text that names the candle files: "HFUN/USDC", "KPEPE/USDC:USDC".
constexpr std::string_view CodePair(Codes code) noexcept {
  return detail::kCodePairs[EnumIndex(code)];
}

// The coin a spot pair trades; a swap has none, even where a coin of the same name exists.
constexpr std::optional<Coins> CodeBase(Codes code) noexcept {
  if (IsSwap(code)) return std::nullopt;
  return static_cast<Coins>(detail::kSpotBases[EnumIndex(code)]);
}

constexpr Coins CodeQuote(Codes) noexcept { return kQuoteCoin; }

// Size decimals: the exchange takes sizes to this many decimals (steps.h); a spot pair's are its
// base coin's, a swap's are its own.
constexpr int CodeDecimals(Codes code) noexcept {
  const std::size_t value = EnumIndex(code);
  if (IsSpot(code)) return detail::kCoinDecimals[detail::kSpotBases[value]];
  return detail::kSwapRows[value - kSpotCount].decimals;
}

// Spot trading has no leverage, hence 1.
constexpr int CodeMaxLever(Codes code) noexcept {
  if (IsSpot(code)) return 1;
  return detail::kSwapRows[EnumIndex(code) - kSpotCount].max_lever;
}

}  // namespace quorix
