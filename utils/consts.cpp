/*
 * Keeps the user-management service's base address, set once by SetUMS while configuration loads,
 * and builds API addresses from it. UMSApi uses whatever base is stored, so it must run after
 * SetUMS.
 */
#include "utils/consts.h"

#include <algorithm>

#include "ozk/assert.h"

namespace utils {
namespace {

// Written once while the configuration loads, before other threads run.
std::string g_ums;

bool HasHttpsScheme(std::string_view u) {
  constexpr std::string_view kScheme = "https://";
  return u.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), u.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); });
}

}  // namespace

void SetUMS(const std::string& u) {
  ozk::Assert(HasHttpsScheme(u), "'ums' must be a HTTPS url");
  g_ums = u;
  // Only one trailing slash is dropped, so a base ending in "//" keeps one and UMSApi then yields
  // a doubled slash.
  if (!g_ums.empty() && g_ums.back() == '/') g_ums.pop_back();
}

std::string UMSApi(std::string_view p) { return g_ums + "/api/um/" + std::string(p); }

}  // namespace utils
