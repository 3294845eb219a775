#pragma once
// The window icon, compiled in from icons/ (16 to 256 pixels square).
#include <string_view>
#include <vector>

namespace ovra::embedded {
extern const std::string_view icon_16, icon_24, icon_32, icon_48, icon_64, icon_256;
}

namespace ovra::shell {

inline std::vector<std::string_view> window_icons() {
  using namespace ovra::embedded;
  return {icon_16, icon_24, icon_32, icon_48, icon_64, icon_256};
}

}  // namespace ovra::shell
