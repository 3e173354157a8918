/*
 * Builds and writes replies in their two forms. Builders fill the data, message format, arguments,
 * printer and media type. Mesg formats the message only when it is asked for. Emit picks the JSON
 * envelope or the raw answer. Encode takes a fast path that writes the envelope straight from the
 * fields, or, when a raw description or process-wide extra members are involved, builds a document
 * first. UnmarshalJSON reads an envelope back. The extra members live in one lock-guarded table
 * shared by every envelope.
 */
#include "vusk/internal/reply.h"

#include <mutex>
#include <shared_mutex>

#include "net/status.h"
#include "ozk/assert.h"
#include "ozk/catch.h"
#include "ozk/logging.h"
#include "vusk/internal/json.h"
#include "vusk/internal/num.h"
#include "vusk/internal/text.h"

namespace vusk::internal {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kBadRawData = "data for raw Reply must be string, []byte or io.Reader";

// Readers take a shared lock and writers an exclusive one, so envelopes may be encoded while
// members are set from other threads.
class ExtraTable {
 public:
  void Set(std::string name, Json value) {
    std::unique_lock lock(mu_);
    members_.insert_or_assign(std::move(name), std::move(value));
  }
  void Delete(std::string_view name) {
    std::unique_lock lock(mu_);
    if (auto it = members_.find(name); it != members_.end()) members_.erase(it);
  }
  std::map<std::string, Json, std::less<>> Copy() const {
    std::shared_lock lock(mu_);
    return members_;
  }
  bool Empty() const {
    std::shared_lock lock(mu_);
    return members_.empty();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Json, std::less<>> members_;
};

// A function-local static, so the table exists before its first use from any translation unit.
ExtraTable& Extras() {
  static ExtraTable table;
  return table;
}

// The JSON form of a JSON reply's data.
std::optional<Json> JSONOf(const Payload& data) {
  if (const auto* j = std::get_if<Json>(&data)) return *j;
  if (const auto* b = std::get_if<std::string>(&data)) return Json(Base64(*b));
  // A stream has no JSON form, so encoding a JSON reply that holds one fails here instead of
  // dropping the data.
  if (std::holds_alternative<ReaderPtr>(data)) ozk::Raise("json: unsupported type: net::Reader");
  return std::nullopt;
}

// Header values carry printable ASCII only; anything else goes as Base64.
bool Printable(std::string_view s) {
  for (const char c : s) {
    // Bytes of 128 and up fail as well, whether char is signed (they are negative) or unsigned
    // (they are above 126).
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// Reads the exception being handled, so it must only be called inside a catch block.
void ReportFailure(std::string_view prefix) {
  std::string line(prefix);
  line += ' ';
  line += ozk::Err::Current().Text();
  line += '\n';
  ozk::Stderr()->Write(line);
}

}  // namespace

// Replaces both the format and all earlier arguments; nothing is formatted until Mesg runs.
Reply& Reply::WithHelpArgs(std::string format, std::vector<MesgArg> args) & {
  mesg_ = std::move(format);
  marg_ = std::move(args);
  return *this;
}

Reply& Reply::WithMimeType(std::string mime) & {
  mime_ = std::move(mime);
  return *this;
}

Reply& Reply::WithLocalizer(std::shared_ptr<const Printer> printer) & {
  fmt_ = std::move(printer);
  return *this;
}

void Reply::SetNone() {
  if (Raw) ozk::Raise(std::string(kBadRawData));
  Data = std::monostate{};
}

void Reply::SetText(std::string text) {
  if (Raw) Data = std::move(text);
  else Data = Json(std::move(text));
}

void Reply::SetBytes(std::string bytes) {
  if (Raw) Data = std::move(bytes);
  else Data = Json(Base64(bytes));
}

void Reply::SetStream(ReaderPtr s) {
  // A null stream counts as no data, so a raw reply given one raises through SetNone, while a JSON
  // reply simply holds none.
  if (!s) return SetNone();
  Data = std::move(s);
}

void Reply::SetJSON(Json v) {
  if (Raw) ozk::Raise(std::string(kBadRawData));
  Data = std::move(v);
}

std::string Reply::Mesg() const {
  if (mesg_.empty()) return {};
  std::vector<ozk::FmtArg> args;
  args.reserve(marg_.size());
  // The views point into the owned copies held by marg_, so they stay valid for the formatting
  // call.
  for (const auto& a : marg_) args.push_back(a.View());
  if (fmt_) return fmt_->Sprintf(mesg_, args);
  return ozk::VFormat(mesg_, args);
}

std::string Reply::Error() const {
  std::string m = Mesg();
  if (m.empty()) m = net::StatusText(Code);
  return ozk::Sprintf("HTTP/%d %s", Code, m);
}

// Formatting may throw through a printer or a bad argument; the fallback keeps the noexcept
// promise with just "HTTP/<code>".
const char* Reply::what() const noexcept {
  try {
    what_ = Error();
  } catch (...) {
    what_ = "HTTP/" + std::to_string(Code);
  }
  return what_.c_str();
}

std::string Reply::MimeType() const { return Raw ? mime_ : "application/json"; }

std::string Reply::Encode(bool indent) const {
  // Without extras, the fields give the same text as the general path, because code, data and mesg
  // already sort in that order.
  if (!Raw && Extras().Empty()) return EncodeEnvelope(indent);
  Json obj = Json::object();
  if (Raw) {
    obj["code"] = Code;
    if (std::string m = Mesg(); !m.empty()) obj["mesg"] = std::move(m);
    if (!mime_.empty()) obj["mime"] = mime_;
    obj["raw"] = true;
  } else {
    // MapReply returns a map sorted by name, so extras land alphabetically among the three
    // members: "api" comes before "code", and "zz" after "mesg".
    for (auto& [name, value] : MapReply(Code, JSONOf(Data), Mesg())) obj[name] = std::move(value);
  }
  return EncodeJSON(obj, indent);
}

// The envelope written straight from the fields, without copying the data
// into a document first; the same text as the general path when there are
// no extra members.
std::string Reply::EncodeEnvelope(bool indent) const {
  // Writes the separator, the line indent of four spaces when indenting, and the quoted name with
  // its colon.
  const auto member = [&](std::string& out, bool first, std::string_view name) {
    if (!first) out += ',';
    if (indent) out += "\n    ";
    out += '"';
    out += name;
    out += indent ? "\": " : "\":";
  };
  std::string out;
  out.reserve(64);
  out += '{';
  member(out, true, "code");
  out += std::to_string(Code);
  if (const auto* j = std::get_if<Json>(&Data)) {
    member(out, false, "data");
    AppendJSON(out, *j, indent, 1);
  } else if (const auto* b = std::get_if<std::string>(&Data)) {
    member(out, false, "data");
    AppendJSONString(out, Base64(*b));
  } else if (std::holds_alternative<ReaderPtr>(Data)) {
    ozk::Raise("json: unsupported type: net::Reader");
  }
  if (const std::string m = Mesg(); !m.empty()) {
    member(out, false, "mesg");
    AppendJSONString(out, m);
  }
  // The closing brace goes on its own line only in the indented form.
  if (indent) out += '\n';
  out += '}';
  return out;
}

std::pair<std::string, ozk::Err> Reply::MarshalJSON() const {
  try {
    return {Encode(false), {}};
  } catch (...) {
    // Any failure, including NaN or infinite numbers and streams, becomes the returned error
    // instead of escaping.
    return {{}, ozk::Err::Current()};
  }
}

std::string Reply::String() const {
  auto [text, err] = MarshalJSON();
  if (err) return std::string(err.Text());
  return text;
}

ozk::Err Reply::UnmarshalJSON(std::string_view bytes) {
  return ozk::Catch([&] {
    // Parsed with the sorted nlohmann::json, so object data comes back with its members in name
    // order, whatever order they were sent in.
    const nlohmann::json doc = nlohmann::json::parse(bytes);
    // JSON null decodes to an empty object.
    if (!doc.is_object() && !doc.is_null()) {
      ozk::Raise(ozk::Sprintf("json: cannot unmarshal %s into an object", doc.type_name()));
    }
    const auto code = doc.find("code");
    // Catches a missing or non-numeric code, and also a null document, which passed the object
    // check above.
    ozk::Assert(doc.is_object() && code != doc.end() && code->is_number(), "reply.Unmarshal: code missing or invalid");
    // Num truncates toward zero, so 200.9 gives 200 and -3.7 gives -3.
    Code = ozk::Ensure(Num(*code));
    const auto data = doc.find("data");
    if (data != doc.end()) Data = Json(*data);
    else Data = std::monostate{};
    const auto mesg = doc.find("mesg");
    // A non-string mesg is ignored and the earlier format is kept. A string becomes the new format
    // with no arguments, so Mesg runs it through the formatter again.
    if (mesg != doc.end() && mesg->is_string()) {
      mesg_ = mesg->get<std::string>();
      marg_.clear();
    }
  });
}

void Reply::Emit(net::ResponseWriter& w) {
  if (Raw) EmitRaw(w);
  else EmitJSON(w);
}

void Reply::EmitJSON(net::ResponseWriter& w) {
  try {
    // The headers are set before encoding. When Encode raises, nothing is written and no status is
    // set here.
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    std::string body = Encode(true);
    body += '\n';
    w.Write(body);
  } catch (...) {
    ReportFailure("vusk.Reply.Emit:");
  }
}

void Reply::EmitRaw(net::ResponseWriter& w) {
  try {
    // The chosen default is stored, so MimeType reports it after the emit: 200 gives
    // application/octet-stream and 404 gives text/plain.
    if (mime_.empty()) mime_ = Code < 400 ? "application/octet-stream" : "text/plain; charset=utf-8";
    w.Header().Set("Content-Type", mime_);
    if (std::string m = Mesg(); !m.empty()) {
      if (!Printable(m)) m = Base64(m);
      w.Header().Set("X-Vusk-Mesg", m);
      // An error with no data of its own repeats the header's message, Base64 included, as the
      // body; data set by the caller is kept.
      if (Code >= 400 && std::holds_alternative<std::monostate>(Data)) Data = std::move(m);
    }
    w.Header().Set("X-Content-Type-Options", "nosniff");
    // Headers must all be set before this call; a failure after it still leaves the status sent.
    w.WriteHeader(Code);
    if (const auto* bytes = std::get_if<std::string>(&Data)) w.Write(*bytes);
    else if (const auto* stream = std::get_if<ReaderPtr>(&Data); stream && *stream) w.Copy(**stream);
  } catch (...) {
    ReportFailure("vusk.RawReply:");
  }
}

std::map<std::string, Json> MapReply(int code, std::optional<Json> data, std::string_view mesg) {
  std::map<std::string, Json> m;
  m.emplace("code", code);
  if (data) m.emplace("data", std::move(*data));
  if (!mesg.empty()) m.emplace("mesg", std::string(mesg));
  if (!Extras().Empty()) {
    // Iterates a copy taken under the lock, so no lock is held while the map is filled.
    for (auto& [name, value] : Extras().Copy()) {
      // Extras named like a fixed member are skipped, so they can never replace code, data or
      // mesg.
      if (name != "code" && name != "data" && name != "mesg") m.emplace(name, std::move(value));
    }
  }
  return m;
}

void SetExtraMember(std::string name, Json value) { Extras().Set(std::move(name), std::move(value)); }

void DeleteExtraMember(std::string_view name) { Extras().Delete(name); }

std::map<std::string, Json, std::less<>> ExtraMembers() { return Extras().Copy(); }

}  // namespace vusk::internal
