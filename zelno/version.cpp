/*
 * Builds the version text from the build number and source revision.
 */
#include "zelno/version.h"

#include "ozk/format.h"

namespace zelno {

std::string Version() { return ozk::Sprintf("V%s.%s", kBuildNumber, kSourceRevision); }

}  // namespace zelno
