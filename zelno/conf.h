// The configuration file and the preparation of the host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ozk/error.h"
#include "qel/qel.h"
#include "zupo/config.h"

namespace zupo {
class Handler;
}

namespace zelno {

// A target host; the same keys in YAML and JSON.
struct HostEntry {
  std::string name;  // shown in menus and upload choices
  std::string addr;  // host name or address that SSH connects to
  std::string desc;  // shown beside the name
};

struct TTYDConfig {
  std::string ExePath;      // exe_path
  std::int64_t MaxConn = 0;  // max_conn
  std::int64_t Reconnect = -1;  // reconnect: seconds; negative until defaulted
};

// The operator listener: metrics and recordings for the people who run the
// bastion.
struct OperatorConfig {
  std::string Listen = "127.0.0.1:9464";  // listen; empty: no listener
  std::string PasswordFile;               // password_file: "USER:PASSWORD", for HTTP Basic
};

// The process-wide configuration record: written once by loadConfig before
// any other thread starts, read-only afterwards.
struct config {
  std::shared_ptr<zupo::Config> Upload;  // upload; null when the file has none
  std::shared_ptr<zupo::Handler> uh;     // the upload handler, made by prepareHost
  std::string User;                      // user
  std::string file;                      // path of the configuration file actually read
  std::string Group;                     // group
  std::string HttpsDomain;               // https_domain; empty means plain HTTP
  std::string CertsDir;                  // certs_dir
  std::string AcmeDirectory;             // acme_directory: the ACME CA's directory URL
  std::string WebRoot;                   // webroot
  std::string UMS;                       // ums
  std::string Bind;                      // bind
  std::vector<HostEntry> Hosts;          // hosts
  TTYDConfig TTYD;                       // ttyd
  OperatorConfig Operator;               // operator
  qel::LogConfig Logging;                // logging
  std::int64_t MaxIdle = 0;              // max_idle, seconds
  std::int64_t Port = 0;                 // port
  std::int64_t HttpPort = 0;             // http_port
  std::int64_t CleanUp = 0;              // clean_up, seconds
  std::int64_t ClientConns = 0;          // client_conns: web connections at once per client address
  std::vector<std::string> ProxyFrom;    // proxy_from: load balancers that send the PROXY protocol
  uid_t uid = 0;
  gid_t gid = 0;

  bool IsSecure() const { return !HttpsDomain.empty(); }
  // `p` when absolute, else the cleaned join of the file's directory and p.
  std::string absPath(const std::string& p) const;
};

config& Config();

// The public certificate authority's production directory.
inline constexpr char kDefaultAcmeDirectory[] = "https://acme-v02.api.letsencrypt.org/directory";

// Reads the configuration file, applies defaults and checks, starts logging,
// probes the UMS and, with effective group id 0, prepares the host. Problems
// with `bind` end the process.
ozk::Err loadConfig(const std::string& path);

// The whole of a file; failures raise "open FILE: ..." or "read FILE: ...".
std::string ReadWhole(const std::string& file);

// The configuration file with the logging defaults applied, and nothing
// else done: for commands that only read what the greeter wrote.
config readSettings(const std::string& path);

// The path loadConfig reads for `path`: made absolute against the current
// directory; when that is not a file, the same name beside the executable.
std::string settleConfigPath(const std::string& path);

// Decodes one YAML document into a record (no defaults applied). An empty
// document raises "EOF"; a value of the wrong type names its key and line.
config decodeConfig(const std::string& yaml);

// The defaults and range rules that need no outside service: logging and
// webroot (step 5) and max_idle through clean_up (step 8).
void applyLoggingDefaults(config& c);
void applyDefaults(config& c);

// The upload settings as the greeter uses them: forced and default values.
void applyUploadDefaults(config& c);

// Dotted IPv4 addresses of the interfaces that are up and broadcast-capable.
std::vector<std::string> getBindableAddrs();

// Fills an empty `bind` with the one bindable address; none or several
// end the process with status 1 at once.
void settleBind(config& c);

// Creates the service group and user and the directories (step 11 on).
void prepareHost(config& c);

// Makes the upload store and queue where missing and gives them to root and
// the service group with mode 0750.
void makeUploadDirs(const config& c);

// "<logging.path>/escorts": the escorts' $TMPDIR, where they log, since
// root's log is closed to them.
std::string escortLogDir(const config& c);

}  // namespace zelno
