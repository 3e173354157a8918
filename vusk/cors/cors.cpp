#include "vusk/cors/cors.h"

namespace vusk::cors {

Handler DefaultCORSHandler;

}  // namespace vusk::cors
