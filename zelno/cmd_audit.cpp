/*
 * Runs audit verify by reading the logging path from the configuration and checking the named
 * trail files, or the whole trail when none are named. It prints each break found, or one summary
 * line when nothing is broken.
 */
#include <cstdio>
#include <string>

#include "audit/verify.h"
#include "ozk/ozk.h"
#include "zelno/commands.h"
#include "zelno/conf.h"

namespace zelno {

ozk::Err CmdAuditVerify::Run(const std::string& config) {
  return ozk::Catch([&] {
    const std::string logging = readSettings(config).Logging.Path;
    const auto files = Files.empty() ? audit::TrailFiles(logging) : Files;
    const audit::Verdict v = audit::Verify(files, logging);
    std::string out;
    if (v.chain) out += v.chain->where + ": " + v.chain->what + "\n";
    for (const auto& f : v.changedRecordings) out += f.where + ": " + f.what + "\n";
    // When the trail is intact the summary replaces the text gathered above. Otherwise the
    // problems are printed and the Assert below turns the verdict into an error, so the exit
    // status is 1.
    if (v.Intact()) {
      out = ozk::Sprintf("audit trail intact: %d lines in %d files, %d recordings checked, %s\n", v.lines,
                         files.size(), v.recordings,
                         v.fromGenesis ? std::string("from its first line")
                                       : "from " + files.front() + ":1 on (earlier files were pruned)");
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    ozk::Assert(v.Intact(), "the audit trail was changed");
  });
}

}  // namespace zelno
