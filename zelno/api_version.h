#pragma once

namespace zelno {

// Declares GET /api/version on the default route table; run at program start.
void initVersionAPI();

}  // namespace zelno
