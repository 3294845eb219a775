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

// A file dialog as large as GTK makes it where the screen holds it, and
// otherwise what the screen's free area leaves; centred on the window and
// moved only as far as keeps its title and buttons on the screen.
TEST(WindowSize, DialogsFitTheFreeAreaAndStayOnScreen) {
  struct Case {
    const char* name;
    Size wanted;
    Area owner;
    Area area;
    Area expected;
  };
  const Size open_dialog{1096, 822};
  const Size minimum{700, 500};
  const std::vector<Case> cases = {
      {"the Open dialog on 1200 x 800", open_dialog, {0, 0, 1168, 736}, {0, 0, 1200, 800}, {36, 32, 1096, 736}},
      {"a large screen keeps its size and centre",
       open_dialog,
       {100, 50, 1400, 860},
       {0, 0, 1920, 1080},
       {252, 69, 1096, 822}},
      {"below a panel", open_dialog, {0, 27, 1334, 677}, {0, 27, 1366, 741}, {119, 59, 1096, 677}},
      {"a window near the right edge", {900, 600}, {1000, 100, 800, 600}, {0, 0, 1600, 900}, {684, 100, 900, 600}},
      {"on a second monitor", {900, 600}, {1600, 0, 1168, 736}, {1600, 0, 1200, 800}, {1734, 68, 900, 600}},
      {"smaller than the minimum", open_dialog, {0, 0, 640, 480}, {0, 0, 640, 480}, {16, 32, 700, 500}},
      {"no screen known", open_dialog, {0, 0, 1400, 860}, {}, {152, 19, 1096, 822}},
  };
  for (const auto& c : cases) {
    const Area placed = place_dialog(c.wanted, minimum, c.owner, c.area);
    EXPECT_EQ(placed, c.expected) << c.name << ": " << placed.x << "," << placed.y << " " << placed.width << "x"
                                  << placed.height;
  }
}

}  // namespace
}  // namespace ovra::shell
