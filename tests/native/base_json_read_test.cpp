#include <gtest/gtest.h>

#include "base/json_read.h"

namespace ovra {
namespace {

// Each object keeps its own names: the same name in a sibling, a parent or a
// child is another member, while two spellings of one name are one.
TEST(ReadJson, DuplicateNamesAreRefusedInTheObjectThatHoldsThem) {
  const struct {
    const char* text;
    const char* error;  // nullptr: read
  } cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":1})", "duplicate member name \"a\""},
      {R"({"":1,"":2})", "duplicate member name \"\""},
      {R"({"a":1,"\u0061":2})", "duplicate member name \"a\""},
      {R"({"a":1,"A":2})", nullptr},
      {R"({"a":{"a":{"a":1}}})", nullptr},
      {R"({"x":{"b":1},"y":{"b":2},"b":3})", nullptr},
      {R"({"x":{"b":1,"c":{"b":2}},"b":3,"c":4})", nullptr},
      {R"({"x":{"b":1},"x":2})", "duplicate member name \"x\""},
      {R"({"x":{"c":{"d":[1,{"e":1,"e":2}]}}})", "duplicate member name \"e\""},
      {R"([{"e":1},{"e":2}])", nullptr},
      {R"([[{"e":1,"f":{},"e":2}]])", "duplicate member name \"e\""},
  };
  for (const auto& c : cases) {
    const auto read = read_json(c.text, JSON_MAX_DEPTH, SIZE_MAX, DuplicateNames::refused);
    if (c.error) {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(read.ok()) << c.text << ": " << read.error();
    }
  }
  // Other readers keep reading such text as before: the last value counts.
  const auto lenient = read_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(lenient.ok()) << lenient.error();
  EXPECT_EQ(*lenient, nlohmann::json({{"a", 2}}));
}

}  // namespace
}  // namespace ovra
