#pragma once

#include <string>

namespace zelno {

// The only place the version is defined.
inline constexpr char kBuildNumber[] = "122";
inline constexpr char kSourceRevision[] = "9d6uz6e";

// "V<build>.<revision>"
std::string Version();

}  // namespace zelno
