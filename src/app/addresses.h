#pragma once
// Checks of the addresses the page asks the program to open in the browser.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ovra {

inline constexpr std::size_t MAX_DONATION_ADDRESS = 2048;

// "major.minor.patch", decimal, no leading zeros; "Invalid release version".
Status check_release_version(std::string_view version);
// https://{host}/OvraSound/OvraSound_{version}_x64-setup.exe
std::string installer_url(std::string_view host, std::string_view version);
// A short, blank-free https address with a host and no user information;
// "Invalid donation address".
Status check_donation_url(std::string_view url);

}  // namespace ovra
