#include <gtest/gtest.h>

#include <vector>

#include "shell/window_size.h"

namespace ovra::shell {
namespace {

// The window opens at its configured size where the screen holds it with a
// frame, and at what the screen leaves on a smaller one, so that the side
// panel and the status bar are on screen without scrolling.
TEST(WindowSize, FitsTheScreenItOpensOn) {
  struct Case {
    const char* name;
    Size area;
    Size expected;
  };
  const Size wanted{1400, 860};
  const Size minimum{800, 560};
  const std::vector<Case> cases = {
      {"a large screen keeps the size", {1920, 1080}, {1400, 860}},
      {"just large enough", {1432, 924}, {1400, 860}},
      {"1200 x 800", {1200, 800}, {1168, 736}},
      {"only too low", {1920, 768}, {1400, 704}},
      {"smaller than the minimum", {640, 480}, {800, 560}},
      {"no screen known", {0, 0}, {1400, 860}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_to_area(wanted, minimum, c.area), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ovra::shell
