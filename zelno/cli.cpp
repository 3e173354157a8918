/*
 * Runs the program: it declares the JSON endpoints, parses the command line, and dispatches to one
 * command object with the chosen configuration path.
 */
#include "zelno/api_hosts.h"
#include "zelno/api_version.h"
#include "zelno/cmdline.h"
#include "zelno/commands.h"
#include "zelno/utils.h"

namespace zelno {

int Main(int argc, char** argv) {
  // The JSON endpoints are declared before any command runs; only the
  // greeter serves them.
  initVersionAPI();
  initHostsAPI();

  auto parsed = parseCommandLine(argc, argv);
  // The parser has already printed help or its refusal; its status is returned as is.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& line = std::get<CommandLine>(parsed);
  const std::string config = line.config.empty() ? "/etc/zelno.yaml" : line.config;

  ozk::Err err;
  switch (line.command) {
    case CommandLine::Command::Greet:
      err = CmdGreet{}.Run(config);
      break;
    case CommandLine::Command::Escort:
      err = CmdEscort{line.cookie, line.window}.Run(config);
      break;
    case CommandLine::Command::Sessions:
      err = CmdSessions{line.sessions}.Run(config);
      break;
    case CommandLine::Command::AuditVerify:
      err = CmdAuditVerify{line.auditFiles}.Run(config);
      break;
    case CommandLine::Command::Version:
      CmdVersion{}.Run();
      break;
  }
  // An error from any command ends the process through exit with status 1 and one formatted line;
  // version leaves err unset.
  if (err) exit(1, "zelno: error: %v", err);
  return 0;
}

}  // namespace zelno
