// Reply envelopes: UnmarshalJSON of outside text and MarshalJSON of what it
// read; a reply made from outside data and message; the indented form that
// Emit writes; and the direct envelope against the general encoder used
// when extra members are set.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "fuzz/utf8.h"
#include "net/fuzz/fuzz_util.h"
#include "vusk/internal/reply.h"

namespace {

using vusk::internal::Reply;
using Json = nlohmann::ordered_json;
using fuzz::ValidUtf8;
using net::fuzz::Fail;

nlohmann::json Parse(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

std::string Marshal(const Reply& r) {
  auto [text, err] = r.MarshalJSON();
  if (err) Fail("MarshalJSON of a JSON reply failed");
  return text;
}

std::string Emitted(Reply& r) {
  net::RecordingWriter w;
  r.Emit(w);
  if (w.Status() != 200 || w.Header().Get("Content-Type") != "application/json") Fail("Emit status or type");
  return w.Body();
}

// With an extra member the general encoder writes the envelope; its text
// must be the direct one with the member added at the end ("~" sorts after
// "code", "data" and "mesg").
void CheckGeneralEncoder(Reply& r, const std::string& compact) {
  const std::string indented = Emitted(r);
  vusk::internal::SetExtraMember("~", 1);
  const std::string general = Marshal(r);
  const std::string general_indented = Emitted(r);
  vusk::internal::DeleteExtraMember("~");
  if (general != compact.substr(0, compact.size() - 1) + ",\"~\":1}") Fail("general encoder, compact");
  if (general_indented != indented.substr(0, indented.size() - 3) + ",\n    \"~\": 1\n}\n")
    Fail("general encoder, indented");
}

// Outside text as an envelope.
void Decoded(std::string_view in) {
  Reply r;
  const bool ok = !r.UnmarshalJSON(in);
  const nlohmann::json doc = Parse(in);
  const bool want = doc.is_object() && doc.contains("code") && doc["code"].is_number();
  if (ok != want) Fail("UnmarshalJSON accepts what it should not, or refuses an envelope");
  if (!ok) return;

  const std::string text = Marshal(r);
  const nlohmann::json out = Parse(text);
  if (out.is_discarded()) Fail("MarshalJSON wrote no JSON");
  if (out.contains("data") != doc.contains("data") || (doc.contains("data") && out.at("data") != doc.at("data")))
    Fail("data changed on the way through");
  if (out.at("code") != r.Code) Fail("code");

  Reply back;
  if (back.UnmarshalJSON(text)) Fail("the encoding does not decode");
  if (back.Code != r.Code || back.Data != r.Data) Fail("decoded encoding differs");
  // A message is a format; formatted again it only stays the same without
  // verbs.
  if (r.Mesg().find('%') == std::string::npos && Marshal(back) != text) Fail("encoding not stable");
  if (Parse(Emitted(r)) != out) Fail("indented and compact forms differ");
  CheckGeneralEncoder(r, text);
}

// Outside bytes as the data and the message format of a reply.
void Built(std::string_view in, int code) {
  Reply r(code);
  r.WithData(std::string(in)).WithHelp(std::string(in), 42, "arg");
  const std::string mesg = r.Mesg();
  const std::string text = Marshal(r);
  const nlohmann::json out = Parse(text);
  if (out.is_discarded()) Fail("MarshalJSON wrote no JSON");
  if (out.at("data") != ValidUtf8(in)) Fail("data string not kept, or invalid UTF-8 not replaced");
  if (mesg.empty() ? out.contains("mesg") : out.value("mesg", "") != ValidUtf8(mesg)) Fail("message");
  for (const char c : text)
    if (c == '<' || c == '>' || c == '&') Fail("HTML special character left unescaped");
  Reply back;
  if (back.UnmarshalJSON(text) || back.Code != code) Fail("the encoding does not decode");
  if (Parse(Emitted(r)) != out) Fail("indented and compact forms differ");
  CheckGeneralEncoder(r, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Decoded(in);
  Built(in, size % 2 ? -int(size) : int(size) * 7);
  return 0;
}
