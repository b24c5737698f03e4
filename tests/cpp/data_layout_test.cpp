// Where the engine finds each pair's files under a data folder, and the type of their times.
#include "core/candles/data_layout.h"

#include <filesystem>
#include <string>

#include <arrow/type.h>
#include <gtest/gtest.h>

#include "core/catalogue/enumeration.h"

namespace quorix {
namespace {

// Looks a Codes member up by its text name and dereferences the lookup at once, so every code a
// case names must exist in Codes.
Codes Code(const char* name) { return *EnumFromName<Codes>(name); }

TEST(DataLayoutTest, EachPairHasItsFilesUnderItsMarketsFolder) {
  struct Case {
    const char* code;
    const char* data_dir;
    const char* candles;
    const char* funding;
    const char* reason;
  };
  // Each expected path is the data folder, then a market folder (swap/ or spot/ for candles,
  // funding/ for funding), then the pair text with its separators turned into '_', then .feather.
  // For example, BTC_SWAP under "data" gives data/swap/BTC_USDC_USDC.feather.
  const Case cases[] = {
      {"BTC_SWAP", "data", "data/swap/BTC_USDC_USDC.feather", "data/funding/BTC_USDC_USDC.feather",
       "a swap's pair text has '/' and ':', both made '_'"},
      {"PURR", "data", "data/spot/PURR_USDC.feather", "data/funding/PURR_USDC.feather",
       "a spot pair is under spot/"},
      {"KPEPE_SWAP", "/srv/candles/", "/srv/candles/swap/KPEPE_USDC_USDC.feather",
       "/srv/candles/funding/KPEPE_USDC_USDC.feather",
       "the pair text's capitals, and no second separator after a folder's own"},
      {"BTC_SWAP", "", "swap/BTC_USDC_USDC.feather", "funding/BTC_USDC_USDC.feather",
       "no folder: the path relative to the data folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The paths are compared as text, so the expected strings pin the exact separators and the
    // absence of a doubled '/' after "/srv/candles/".
    EXPECT_EQ(CandleFilePath(c.data_dir, Code(c.code)).string(), c.candles);
    EXPECT_EQ(FundingFilePath(c.data_dir, Code(c.code)).string(), c.funding);
  }
}

TEST(DataLayoutTest, TimesAreNanosecondsInTheZoneOfUtcPlusEight) {
  EXPECT_EQ(TimeColumnType()->ToString(), "timestamp[ns, tz=Asia/Shanghai]");
  // Comparing the two returned handles checks that both calls give the same instance, not only
  // equal types.
  EXPECT_EQ(TimeColumnType(), TimeColumnType()) << "one shared instance";
}

}  // namespace
}  // namespace quorix
