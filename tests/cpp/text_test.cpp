// Text(parts...), the one builder of the engine's texts, and the texts that choose their wording
// from their values. Each text itself is pinned by the Python tests that provoke it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/catalogue/codes.h"
#include "core/engine/texts.h"
#include "core/support/error.h"
#include "core/support/text.h"
#include "core/values/decimal.h"
#include "core/values/duration.h"
#include "core/values/timestamp.h"

namespace quorix {
namespace {

// Every text passed here must parse as a Decimal, because the parse result is dereferenced
// directly.
Decimal Dec(std::string_view text) { return *Decimal::Parse(text); }

TEST(TextTest, WritesEachKindOfPart) {
  const std::string owned = "持有";
  // 1'704'038'400 Unix seconds plus half a second, held at the China offset, is what the table
  // expects to print as 2024-01-01 00:00:00.500 +08:00; at UTC that instant is 16:00 on the day
  // before.
  const Timestamp time = *Timestamp::FromUnix(1'704'038'400, 500'000'000, Timestamp::kChinaOffset);
  struct Case {
    std::string text;
    std::string expected;  // owned: some expectations are texts built here
    const char* why;
  };
  // Each row builds its text when the array is initialised. A row's expected value can therefore
  // come from another formatter rather than being spelled out, as the Duration and Codes rows
  // show: Text must match Duration::ToString and EnumName exactly.
  const Case cases[] = {
      {Text("交易对: "), "交易对: ", "a literal"},
      {Text(owned), "持有", "a std::string"},
      {Text(std::string_view("视图")), "视图", "a std::string_view"},
      {Text('a', '-', 'b'), "a-b", "characters, not their codes"},
      {Text(0), "0", "zero"},
      {Text(-42), "-42", "a negative int"},
      {Text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808", "int64's least"},
      {Text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615", "uint64's most"},
      {Text(std::size_t{7}, std::uint8_t{200}), "7200", "unsigned widths, a byte as a number"},
      {Text(Dec("10.50")), "10.50", "a Decimal keeps its scale"},
      {Text(Dec("-0.00000001")), "-0.00000001", "a negative Decimal"},
      {Text(time), "2024-01-01 00:00:00.500 +08:00", "a Timestamp"},
      {Text(Duration::FromChrono(std::chrono::milliseconds(1500))),
       Duration::FromChrono(std::chrono::milliseconds(1500)).ToString(), "a Duration"},
      {Text(Codes{0}), std::string(EnumName(Codes{0})), "a pair by its display name"},
      {Text(Direction::Short, "/", Side::Buy), "Short/Buy", "the small enumerations"},
      {Text(std::filesystem::path("/数据/spot/BTC.feather")), "/数据/spot/BTC.feather", "a path"},
      {Text(), "", "no parts"},
      {Text("开始时间不能大于结束时间: ", time, " - ", time),
       "开始时间不能大于结束时间: 2024-01-01 00:00:00.500 +08:00 - 2024-01-01 00:00:00.500 +08:00",
       "parts in order"},
  };
  // The why string is streamed into each failure message, so a failing row can be told apart from
  // the others without an index.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.why;
}

TEST(TextTest, AppendsAfterWhatIsThere) {
  std::string text = "数量: ";
  // The existing contents stay in front and the parts are appended in order. The Decimal 1.5 and
  // the int 100 take the same forms Text gives them.
  AppendText(text, Dec("1.5"), ", 价格: ", 100);
  EXPECT_EQ(text, "数量: 1.5, 价格: 100");
}

TEST(TextTest, MessageErrorsAreBuiltFromParts) {
  struct Case {
    Error error;
    std::string_view text;
    std::size_t causes;
    const char* why;
  };
  // Only the last row passes causes, as a braced list. Its expected count of 1 shows that the list
  // is stored beside the text, while the other three constructions carry no causes.
  const Case cases[] = {
      {Error::Message("无效的时间戳: ", std::int64_t{-1}), "无效的时间戳: -1", 0, "parts"},
      {Error::Message(std::string_view("一个视图")), "一个视图", 0, "one view"},
      {Error::Message("字面"), "字面", 0, "one literal"},
      {Error::Message(std::string("原因之前"), {"原因"}), "原因之前", 1, "a text and its causes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), Error::Kind::kMessage) << c.why;
    EXPECT_EQ(c.error.text(), c.text) << c.why;
    EXPECT_EQ(c.error.causes().size(), c.causes) << c.why;
  }
}

// The texts whose wording depends on their values; the others are a fixed text with values in
// between, and the Python tests pin each.
TEST(EngineTextsTest, ChooseTheirWordingFromTheirValues) {
  // Every expected text embeds this display name, so the rows hold whatever name EnumName gives
  // value 0.
  const Codes pair = Codes{0};
  const std::string name(EnumName(pair));
  struct Case {
    std::string text;
    std::string expected;
    const char* why;
  };
  // Each call takes a wording constant and then its values. kCashShortage prints its third amount
  // as 所需资金, while kSizeShortage drops that argument, so the same call shape yields different
  // wordings. Decimals print with the scale they were parsed with, so 21.0 stays 21.0.
  const Case cases[] = {
      {texts::OrderRefused(texts::kCashShortage, pair, Dec("2"), Dec("10.5"), Dec("21.0")),
       "资金不足. 交易对: " + name + ", 数量: 2, 可用资金: 10.5, 所需资金: 21.0",
       "a cash shortage shows the required amount"},
      {texts::OrderRefused(texts::kSizeShortage, pair, Dec("2"), Dec("1"), Dec("2")),
       "持仓不足. 交易对: " + name + ", 数量: 2, 可用持仓: 1",
       "a size shortage does not repeat the size"},
      {texts::MarketOrderCancelled(texts::kMarginShortage, pair, "id", Dec("1"), Dec("3"),
                                   Dec("1"), Dec("1.5")),
       "市价单保证金不足, 已撤单. 交易对: " + name +
           ", 订单id: id, 数量: 1, 成交价: 3, 可用保证金: 1, 所需保证金: 1.5",
       "a market order cancelled for margin"},
      {texts::FeeRateTooLarge(texts::kMakerRate, pair, Dec("-1")),
       "挂单费率绝对值必须小于1. 交易对: " + name + ", 挂单费率: -1", "the rate named twice"},
      {texts::PriceNotConvertible(texts::kLow, pair, "nan"),
       "最低价转换失败. 交易对: " + name + ", 最低价: nan", "the column named twice"},
      {texts::IncompleteData(pair, 3, 4),
       "数据不完整. 交易对: " + name + ", 数据大小: 3, 回测大小: 4", "with the row counts"},
      {texts::BadOrderArguments(pair, Dec("1"), "None", Dec("2")),
       "参数错误. 交易对: " + name + ", 数量: 1, 价格: None, 触发价: 2",
       "a stop order without a price"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.why;
}

}  // namespace
}  // namespace quorix
