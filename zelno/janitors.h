// The greeter's housekeeping: old uploads are removed, and each month of
// session recordings is packed into one archive once it is two months old.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zelno {

// Starts the upload janitor (every 300 seconds, the upload queue and store
// lose what is older than clean_up) and the session-log janitor (at once and
// then hourly, old months are archived), each on a thread of its own for
// the life of the process; returns at once.
void startJanitors();

// Removes every entry directly in `dir`, with everything below it, whose
// last change (the newest modification time of the entry and of everything
// below it) lies more than `maxAge` back, except those named in `skip`.
// Symbolic links are not followed. The first failure ends the pass and is
// logged.
void cleanDir(const std::string& dir, std::chrono::seconds maxAge, const std::vector<std::string>& skip = {});

// One pass of the upload janitor: the old entries of `queue`, then those of
// `store`. A queue inside the store is left to its own pass, however the
// paths are written.
void cleanUploads(const std::string& queue, const std::string& store, std::chrono::seconds maxAge);

// The newest month to archive when it is `now`: "YYYY/MM" of the month two
// months before the local month (January gives November of the year before).
std::string archiveCutoff(std::chrono::system_clock::time_point now);

// One archiving pass over the session-log tree `root` (its YYYY/MM/...
// directories): every month at or before the cutoff is packed into
// root/YYYYMM.tar.gz and then removed. A month that fails stays as it was,
// without a new archive, for the next pass; failures are logged.
void archiveSessionLogs(const std::string& root, std::chrono::system_clock::time_point now);

}  // namespace zelno
