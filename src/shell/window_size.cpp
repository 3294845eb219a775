#include "shell/window_size.h"

#include <algorithm>

namespace ovra::shell {

Size fit_to_area(Size wanted, Size minimum, Size area) {
  if (area.width <= 0 || area.height <= 0) return wanted;
  const auto fit = [](int want, int least, int room) { return std::max(least, std::min(want, room)); };
  return {fit(wanted.width, minimum.width, area.width - FRAME_ALLOWANCE.width),
          fit(wanted.height, minimum.height, area.height - FRAME_ALLOWANCE.height)};
}

}  // namespace ovra::shell
