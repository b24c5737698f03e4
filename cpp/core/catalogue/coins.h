// The coins that trading pairs are built from: USDC, the quote of every pair, and every coin the
// venue lists for spot trading, with the number of decimals the venue quotes it in.
//
// The catalogue is data, not code per member: a Coins value is the coin's index in the name table
// below, so adding a coin means adding a name, and every fact about a coin is a table lookup. The
// tables are constexpr; coins.cpp checks their consistency at compile time, once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "core/catalogue/enumeration.h"

namespace quorix {

// A coin; the value is its index in the catalogue (0 is USDC). Only catalogue indices are valid
// values: every function below expects a member.
enum class Coins : std::uint16_t {};

inline constexpr std::size_t kCoinCount = 376;

namespace detail {

// Value order: a coin's place here is its value, so new coins go at the end.
inline constexpr std::string_view kCoinNames[] = {
    "USDC", "PURR", "HFUN", "LICK", "MANLET", "JEFF", "SIX", "WAGMI", "CAPPY", "POINTS", "TRUMP",
    "GMEOW", "PEPE", "XULIAN", "RUG", "ILIENS", "FUCKY", "CZ", "BAGS", "ANSEM", "TATE", "FUN",
    "SUCKY", "BIGBEN", "KOBE", "VEGAS", "PUMP", "SCHIZO", "CATNIP", "HAPPY", "SELL", "HBOOST",
    "FARMED", "PURRPS", "GUP", "GPT", "PANDA", "BID", "HODL", "RAGE", "ASI", "LEAP", "VAPOR",
    "PVP", "X", "PILL", "ADHD", "LADY", "CAT", "HPEPE", "MBAPPE", "MAGA", "MOG", "OMNIX", "COKE",
    "JEET", "DROP", "CBD", "ARI", "TEST", "KING", "MEOW", "ANT", "FRAC", "ATEHUN", "FRCT", "COZY",
    "WASH", "POP", "NFT", "JEFE", "PEAR", "RICH", "BRIDGE", "GUESS", "LORA", "CATBAL", "TJIF",
    "NEIRO", "TIME", "BERA", "ANGY", "DOG", "MOON", "MAXI", "PAIN", "VDO", "HQ", "EUR", "REGARD",
    "YUM", "REKT", "NMTD", "HPUMP", "PIGEON", "LAUNCH", "IRL", "RISE", "WOW", "CINDY", "CHINA",
    "STACK", "FRIED", "PICKL", "SHREK", "NOCEX", "VAULT", "RANK", "L", "H", "G", "SCAM", "MONAD",
    "BOZO", "RIP", "UP", "GIGA", "FELIX", "SPH", "STHYPE", "HPL", "KHYPE", "HOPE", "SHOE", "KNTQ",
    "BUSSY", "FATCAT", "PIP", "YEETI", "LQNA", "NASDAQ", "SYLVI", "FEIT", "STRICT", "FRUDO",
    "VIZN", "AUTIST", "HGOD", "LIQUID", "CHEF", "AZUR", "EARTH", "NIGGO", "LUCKY", "HOP", "FAN",
    "MUNCH", "COPE", "HPYH", "YAP", "HYPE", "STEEL", "RETARD", "HOLD", "STAR", "WATAR", "GENESY",
    "SOLV", "BUBZ", "SHEEP", "HYFI", "FARM", "FLASK", "SOVRN", "MON", "GOD", "CREAM", "ANIME",
    "HYENA", "ETHC", "ANZ", "GAME", "RIFT", "SWELL", "DEPIN", "ROUTE", "BEATS", "ORA", "LIQD",
    "XBG", "HETU", "GG", "WOOL", "ISLAND", "SIPHER", "DBR", "SENT", "FLY", "SSS", "HWTR", "NEKO",
    "UNIT", "PEG", "NEURAL", "PIE", "DRIVE", "JPEG", "UBTC", "TGE", "HEAD", "EDGE", "GEN", "PRFI",
    "REI", "VORTX", "HAR", "DEFIN", "APU", "MOCA", "TILT", "SPR", "HIPPO", "HANA", "SWAP", "MORE",
    "LOOT", "LUMI", "WHYPI", "ANON", "OTTI", "HORSY", "UETH", "BUDDY", "LATINA", "WLFI", "AIR",
    "K", "PLUME", "LIM", "HUSD", "DHYPE", "EDA", "FUND", "EXP", "SENTI", "USDE", "HIP", "SLAY",
    "B", "USDXL", "USH", "FEUSD", "COOK", "OKI", "BORG", "SIGN", "WMNT", "KITTEN", "USR", "LEND",
    "CATH", "QUANT", "ONLYUP", "RAT", "USOL", "PURRO", "KITTY", "TREND", "COIN", "STORM", "RISK",
    "PLAY", "NET", "LOOP", "LTHREE", "WELL", "WAVE", "ZAP", "USDT0", "UFART", "BAPE", "DIABLO",
    "PENIS", "LBS", "EBISU", "DEFI", "END", "RUB", "ASF", "BEAT", "VAL", "TRADE", "URBIT", "TREE",
    "FI", "STAKE", "NQ", "BLND", "WAR", "PERP", "DNDX", "USDHL", "HPENGU", "PAIR", "HOLY", "SING",
    "JOFF", "XAUT0", "HY", "UPUMP", "XP", "HWAVE", "WHLP", "USDY", "STLOOP", "HWHLP", "SSR",
    "LICKO", "THLP", "DUSD", "HWHYPE", "MONEY", "USPYX", "WQWQ", "BLUAI", "FITTED", "EX", "HREKT",
    "WOULD", "UUUSPX", "UBONK", "VOL", "WILD", "THBILL", "BERRIE", "VSN", "UMOG", "BALT", "TOSHI",
    "HUSDE", "BAYC", "YUMA", "DBLN", "RYSK", "AURA", "KEI", "BULL", "DEXARI", "UENA", "BASED",
    "REX", "LINK0", "PKMN", "UXPL", "TRX0", "STRD", "AAVE0", "AVAX0", "RZR", "PEPE0", "SDEX",
    "FLR", "USDG", "OG", "RED", "CASH", "PUP", "IXRP", "UWLD", "NATIVE", "USDH", "UDZ", "DURIAN",
    "CRCT", "UPHL", "UDOGE", "SFC", "FXRP", "WXRP", "MHYPE", "FLOW", "VNTLS", "TANSSI", "XION",
    "SEDA", "WUSDN"};

// Most coins are quoted with two decimals; the lists below name the exceptions. Keeping the
// exceptions rather than a number per coin makes a misplaced digit impossible to hide.
inline constexpr int kDefaultCoinDecimals = 2;
inline constexpr std::string_view kCoinsWith8Decimals[] = {
    "USDC"};
inline constexpr std::string_view kCoinsWith5Decimals[] = {
    "UBTC", "RUB", "PKMN"};
inline constexpr std::string_view kCoinsWith4Decimals[] = {
    "UETH"};
inline constexpr std::string_view kCoinsWith3Decimals[] = {
    "USOL"};
inline constexpr std::string_view kCoinsWith1Decimals[] = {
    "FUN", "OMNIX", "KING", "MEOW", "FRAC", "FRCT", "POP", "JEFE", "PEAR", "NEIRO", "TIME", "BERA",
    "HQ", "EUR", "REGARD", "IRL", "MONAD", "DBR", "HIPPO", "HUSD", "SENTI", "SLAY", "UFART", "SSR",
    "EX", "WOULD", "UUUSPX", "UMOG", "YUMA", "AURA", "BULL", "UENA", "BASED", "REX", "UXPL",
    "UWLD", "FXRP", "WXRP", "XION"};
inline constexpr std::string_view kCoinsWith0Decimals[] = {
    "PURR", "LICK", "MANLET", "JEFF", "CAPPY", "POINTS", "GMEOW", "XULIAN", "RUG", "ILIENS",
    "BAGS", "ANSEM", "TATE", "SUCKY", "KOBE", "PUMP", "SELL", "HBOOST", "PURRPS", "PANDA", "BID",
    "VAPOR", "PVP", "ADHD", "HPEPE", "JEET", "CBD", "TEST", "ANGY", "REKT", "WOW", "FELIX", "HOPE",
    "YEETI", "STRICT", "LUCKY", "FAN", "MUNCH", "GG", "WOOL", "PEG", "GEN", "MORE", "LOOT", "LUMI",
    "EDA", "ONLYUP", "STORM", "WAVE", "URBIT", "UPUMP", "THLP", "HREKT", "UBONK", "TOSHI", "SDEX",
    "DURIAN"};

struct CoinDecimalsList {
  int decimals;
  std::span<const std::string_view> coins;
};

inline constexpr CoinDecimalsList kCoinDecimalsExceptions[] = {
    {8, kCoinsWith8Decimals}, {5, kCoinsWith5Decimals}, {4, kCoinsWith4Decimals},
    {3, kCoinsWith3Decimals}, {1, kCoinsWith1Decimals}, {0, kCoinsWith0Decimals}};

// A name table sorted by name. Lookups by name and the duplicate check then take a logarithmic
// number of comparisons, which keeps the compile-time evaluation of the catalogues cheap.
struct NameIndex {
  std::string_view name;
  std::uint16_t value;
};

template <std::size_t N>
constexpr std::array<NameIndex, N> IndexByName(std::span<const std::string_view, N> names) noexcept {
  std::array<NameIndex, N> index{};
  for (std::size_t value = 0; value < N; ++value) {
    index[value] = {names[value], static_cast<std::uint16_t>(value)};
  }
  std::sort(index.begin(), index.end(),
            [](const NameIndex& a, const NameIndex& b) { return a.name < b.name; });
  return index;
}

template <std::size_t N>
constexpr bool NamesDistinct(const std::array<NameIndex, N>& index) noexcept {
  return std::adjacent_find(index.begin(), index.end(), [](const NameIndex& a, const NameIndex& b) {
           return a.name == b.name;
         }) == index.end();
}

static_assert(std::size(kCoinNames) == kCoinCount);
inline constexpr std::array<NameIndex, kCoinCount> kCoinsByName =
    IndexByName<kCoinCount>(kCoinNames);

// The value of the coin with this name, or kCoinCount when there is none.
constexpr std::size_t FindCoin(std::string_view name) noexcept {
  const auto found = std::lower_bound(
      kCoinsByName.begin(), kCoinsByName.end(), name,
      [](const NameIndex& entry, std::string_view key) { return entry.name < key; });
  return found != kCoinsByName.end() && found->name == name ? found->value : kCoinCount;
}

constexpr std::array<std::uint8_t, kCoinCount> BuildCoinDecimals() noexcept {
  std::array<std::uint8_t, kCoinCount> decimals{};
  decimals.fill(kDefaultCoinDecimals);
  for (const CoinDecimalsList& list : kCoinDecimalsExceptions) {
    for (std::string_view name : list.coins) {
      const std::size_t index = FindCoin(name);
      if (index < kCoinCount) decimals[index] = static_cast<std::uint8_t>(list.decimals);
    }
  }
  return decimals;
}

inline constexpr std::array<std::uint8_t, kCoinCount> kCoinDecimals = BuildCoinDecimals();

}  // namespace detail

template <>
struct EnumTraits<Coins> {
  static constexpr std::string_view kClassName = "Coins";
  static constexpr std::span<const std::string_view> Names() noexcept {
    return detail::kCoinNames;
  }
};

// The number of decimals the venue quotes the coin in: 8 for USDC, otherwise 0 to 5.
constexpr int CoinDecimals(Coins coin) noexcept { return detail::kCoinDecimals[EnumIndex(coin)]; }

// The coin's identifier, which is its member name ("HYPE").
constexpr std::string_view CoinId(Coins coin) noexcept { return EnumName(coin); }

}  // namespace quorix
