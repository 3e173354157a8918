/*
 * Supplies the process-wide panic reporting and the two failure answers. LogPanic writes the
 * raised text and its frames to standard error. Each handler builds a 500 reply, emits it to the
 * writer and returns it, so the caller can inspect what was sent.
 */
#include "vusk/internal/panic.h"

#include "ozk/logging.h"

namespace vusk::internal {

std::function<void(std::string_view, const std::vector<std::string>&)> LogPanic =
    [](std::string_view text, const std::vector<std::string>& frames) {
      std::string out(text);
      out += '\n';
      for (const auto& f : frames) {
        out += "- ";
        out += f;
        out += '\n';
      }
      ozk::Stderr()->Write(out);
    };

std::atomic<bool> ExposePanicText{false};

Reply ApiPanicHandler(net::ResponseWriter& w, const ozk::Err& raised) {
  // Read on each call. When off, the data is the empty text, which the envelope still shows as
  // "data": "".
  std::string data = ExposePanicText.load() ? ozk::Sprintf("%v", raised) : std::string();
  const std::string_view lang = w.Header().Get("Content-Language");
  Reply r(500);
  r.WithData(std::move(data))
      .WithHelp("Request failed due to a technical issue. Please retry later or contact support.")
      .WithLocalizer(NewPrinter(IsLanguageTag(lang) ? lang : "en"));
  r.Emit(w);
  return r;
}

Reply RawPanicHandler(net::ResponseWriter& w, const ozk::Err& raised) {
  Reply r(500, true);
  r.WithHelp("%v", raised);
  r.Emit(w);
  return r;
}

}  // namespace vusk::internal
