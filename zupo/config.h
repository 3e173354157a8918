// Settings of the chunked upload handler (the `upload` record of the
// configuration file).
#pragma once

#include <cstdint>
#include <string>

namespace zupo {

struct Config {
  std::string Queue;        // directory of the queued chunks
  std::string Store;        // directory of the finished files
  std::int64_t Limit = 0;   // largest file in bytes; 0 or less refuses every non-empty file.
                            // Also the most that one token's unfinished uploads hold in the queue.
  std::int64_t Chunk = 0;   // largest chunk in bytes; 0 or less: no limit
  std::int64_t Conns = 0;   // requests of one token in progress at once; 0 or less: no rate control
  bool CORS = false;        // answer cross-origin requests
  bool Iso = false;         // each token's finished files in a directory of their own
  bool Check = false;       // every request must carry an MD5 digest
  bool Verify = false;      // a merged file waits for a verification request
};

}  // namespace zupo
