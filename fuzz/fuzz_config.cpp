// decodeConfig over outside YAML: it decodes or refuses with its own errors
// ("EOF", "yaml: line N: ..." with a line of the text); what it decodes,
// written back as YAML, decodes the same; and the defaults give values in
// their ranges and change nothing when applied again.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>

#include "fuzz/utf8.h"
#include "net/fuzz/fuzz_util.h"
#include "ozk/error.h"
#include "zelno/conf.h"

namespace {

using net::fuzz::Fail;
using zelno::config;

// The fields the configuration file sets, and those the defaults fill in.
auto Fields(const config& c) {
  // When Upload is empty, a default zupo::Config stands in so the tuple always has the same shape;
  // the bool(c.Upload) member keeps an empty upload apart from a default one.
  const zupo::Config u = c.Upload ? *c.Upload : zupo::Config{};
  // The tuple is compared with ==, member by member; Hosts is left out and compared by SameHosts.
  return std::make_tuple(c.User, c.Group, c.HttpsDomain, c.CertsDir, c.AcmeDirectory, c.WebRoot, c.UMS, c.Bind,
                         c.MaxIdle, c.Port, c.HttpPort, c.CleanUp, c.TTYD.ExePath, c.TTYD.MaxConn, c.Logging.Path,
                         c.Logging.Split, c.Logging.Keep, c.Logging.Debug, c.Logging.Trace, bool(c.Upload), u.Queue,
                         u.Store, u.Limit, u.Chunk, u.Conns, u.CORS, u.Iso, u.Check, u.Verify);
}

// Hosts must match in order and count, and only name, addr and desc are compared.
bool SameHosts(const config& a, const config& b) {
  if (a.Hosts.size() != b.Hosts.size()) return false;
  for (std::size_t i = 0; i < a.Hosts.size(); ++i) {
    const auto& x = a.Hosts[i];
    const auto& y = b.Hosts[i];
    if (x.name != y.name || x.addr != y.addr || x.desc != y.desc) return false;
  }
  return true;
}

bool Same(const config& a, const config& b) { return Fields(a) == Fields(b) && SameHosts(a, b); }

std::string_view AsText(const std::string& s) { return s; }
template <class T>
std::string_view AsText(const T&) {
  return {};
}

// Non-string fields map to an empty view, so one fold can pass every tuple member through IsUtf8;
// the && short-circuits the remaining calls once ok is false.
bool AllUtf8(const config& c) {
  bool ok = true;
  std::apply([&](const auto&... f) { ((ok = ok && fuzz::IsUtf8(AsText(f))), ...); }, Fields(c));
  for (const auto& h : c.Hosts) ok = ok && fuzz::IsUtf8(h.name) && fuzz::IsUtf8(h.addr) && fuzz::IsUtf8(h.desc);
  return ok;
}

// YAML with every string double-quoted.
std::string Write(const config& c) {
  YAML::Emitter e;
  // Every string is written double-quoted, so values such as "yes", "123" or "" come back as
  // strings, not as other scalars.
  const auto str = [&](const char* key, const std::string& v) {
    e << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
  };
  e << YAML::BeginMap;
  str("user", c.User);
  str("group", c.Group);
  str("https_domain", c.HttpsDomain);
  str("certs_dir", c.CertsDir);
  str("acme_directory", c.AcmeDirectory);
  str("webroot", c.WebRoot);
  str("ums", c.UMS);
  str("bind", c.Bind);
  // Numbers and booleans are written bare so they decode to their own types.
  e << YAML::Key << "max_idle" << YAML::Value << c.MaxIdle;
  e << YAML::Key << "port" << YAML::Value << c.Port;
  e << YAML::Key << "http_port" << YAML::Value << c.HttpPort;
  e << YAML::Key << "clean_up" << YAML::Value << c.CleanUp;
  e << YAML::Key << "hosts" << YAML::Value << YAML::BeginSeq;
  for (const auto& h : c.Hosts) {
    e << YAML::BeginMap;
    str("name", h.name);
    str("addr", h.addr);
    str("desc", h.desc);
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
  e << YAML::Key << "ttyd" << YAML::Value << YAML::BeginMap;
  str("exe_path", c.TTYD.ExePath);
  e << YAML::Key << "max_conn" << YAML::Value << c.TTYD.MaxConn << YAML::EndMap;
  e << YAML::Key << "logging" << YAML::Value << YAML::BeginMap;
  str("path", c.Logging.Path);
  e << YAML::Key << "split" << YAML::Value << c.Logging.Split;
  e << YAML::Key << "keep" << YAML::Value << c.Logging.Keep;
  e << YAML::Key << "debug" << YAML::Value << c.Logging.Debug;
  // Trace is written as an int so that the emitter prints a number whatever Trace's own type is.
  e << YAML::Key << "trace" << YAML::Value << int(c.Logging.Trace) << YAML::EndMap;
  // The upload block is written only when it is set, so a configuration without one decodes back
  // without one and bool(c.Upload) stays equal.
  if (c.Upload) {
    const zupo::Config& u = *c.Upload;
    e << YAML::Key << "upload" << YAML::Value << YAML::BeginMap;
    str("queue", u.Queue);
    str("store", u.Store);
    e << YAML::Key << "limit" << YAML::Value << u.Limit;
    e << YAML::Key << "chunk" << YAML::Value << u.Chunk;
    e << YAML::Key << "conns" << YAML::Value << u.Conns;
    e << YAML::Key << "cors" << YAML::Value << u.CORS;
    e << YAML::Key << "isolated" << YAML::Value << u.Iso;
    e << YAML::Key << "check" << YAML::Value << u.Check;
    e << YAML::Key << "verify" << YAML::Value << u.Verify << YAML::EndMap;
  }
  e << YAML::EndMap;
  // An emitter error here means the configuration itself could not be written, which counts as a
  // failure, not a refusal.
  if (!e.good()) Fail("the emitter refused a configuration");
  return e.c_str();
}

// A refusal must be one of decodeConfig's own, naming a line of the text.
void CheckRefusal(std::string_view in, const std::exception& e) {
  if (dynamic_cast<const ozk::Error*>(&e) == nullptr) Fail("a refusal that is not an ozk::Error");
  const std::string_view text = e.what();
  // "EOF" is the one accepted refusal that names no line.
  if (text == "EOF") return;
  if (!text.starts_with("yaml: line ")) Fail("a refusal without its line");
  // Offset 11 is the length of "yaml: line ". strtol reads the digits up to the next colon, and
  // text with no digits gives 0, which the range check below rejects.
  const long line = std::strtol(std::string(text.substr(11)).c_str(), nullptr, 10);
  // Lines are counted as newlines plus one: "a\nb" has 2, and a trailing newline adds an empty
  // last line.
  const long lines = long(std::count(in.begin(), in.end(), '\n')) + 1;
  if (line < 1 || line > lines) Fail("the refusal names a line the text does not have");
}

// Takes a copy, so the caller's decoded configuration is not changed. The three appliers run in
// this order, logging, general, upload, both here and for the second pass.
void CheckDefaults(config c) {
  c.file = "/etc/zelno/zelno.yaml";
  zelno::applyLoggingDefaults(c);
  zelno::applyDefaults(c);
  zelno::applyUploadDefaults(c);
  if (c.MaxIdle < 60 || c.MaxIdle > 3600) Fail("max_idle out of range");
  if (c.Port < 1 || c.Port > 65535 || c.HttpPort < 1 || c.HttpPort > 65535) Fail("port out of range");
  if (c.CleanUp < 600 || c.CleanUp > 86400) Fail("clean_up out of range");
  if (c.TTYD.MaxConn < 1 || c.TTYD.MaxConn > 100) Fail("ttyd.max_conn out of range");
  if (c.Logging.Split == 0 || c.Logging.Keep == 0) Fail("logging defaults");
  if (c.User.empty() || c.Group.empty() || c.CertsDir.empty() || c.AcmeDirectory.empty()) Fail("empty default");
  // Upload is dereferenced here and below, so applyUploadDefaults is expected to leave it holding
  // a value.
  for (const std::string* p : {&c.TTYD.ExePath, &c.Logging.Path, &c.WebRoot, &c.Upload->Store, &c.Upload->Queue})
    if (!p->starts_with('/')) Fail("a path that is not absolute");
  const zupo::Config& u = *c.Upload;
  if (u.Limit <= 0 || u.Chunk <= 0 || u.Conns <= 0 || !u.CORS || !u.Iso || !u.Check) Fail("upload defaults");

  // Applying the defaults again to the already-defaulted copy must change nothing that Same
  // compares.
  config again = c;
  zelno::applyLoggingDefaults(again);
  zelno::applyDefaults(again);
  zelno::applyUploadDefaults(again);
  if (!Same(again, c)) Fail("defaults applied twice differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  config c;
  try {
    // decodeConfig either returns a configuration or throws; any throw is checked as a refusal and
    // ends this input.
    c = zelno::decodeConfig(in);
  } catch (const std::exception& e) {
    CheckRefusal(in, e);
    return 0;
  }
  // The round trip through Write is tried only when every string field and host field is valid
  // UTF-8.
  if (AllUtf8(c)) {
    const std::string yaml = Write(c);
    config back;
    try {
      back = zelno::decodeConfig(yaml);
    } catch (const std::exception&) {
      Fail("a written configuration does not decode");
    }
    if (!Same(back, c)) Fail("a written configuration decodes differently");
  }
  // The defaults are checked on every decoded configuration, whether or not it went through the
  // round trip.
  CheckDefaults(std::move(c));
  return 0;
}
