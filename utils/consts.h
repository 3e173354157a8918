// The address of the user-management service (UMS).
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Stores the UMS base address without one trailing "/"; raises
// "'ums' must be a HTTPS url" unless it starts with https:// (any case).
void SetUMS(const std::string& u);

// The UMS base address followed by "/api/um/" and `p`.
std::string UMSApi(std::string_view p);

}  // namespace utils
