// Reply: what a request handler answers, as a JSON envelope
// {"code", "data", "mesg"} (sent with HTTP status 200 whatever the code) or
// as a raw answer (the code is the HTTP status, the message travels in the
// header X-Vusk-Mesg and the data is the body).
//
// A reply is also an error: a handler may throw one to answer early, and the
// control API client returns one whose code is not 200 as its failure. It
// derives from std::exception only, so making one captures no stack.
#pragma once

#include <concepts>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/response_writer.h"
#include "ozk/error.h"
#include "ozk/format.h"
#include "vusk/internal/printer.h"

namespace vusk::internal {

// A raw reply's body read from a stream; Emit copies it to its end and
// leaves closing to the owner.
using ReaderPtr = std::shared_ptr<net::Reader>;

// Reply data: none, a JSON value, bytes (raw replies) or a stream (raw
// replies). None differs from JSON null and from an empty text.
using Payload = std::variant<std::monostate, nlohmann::ordered_json, std::string, ReaderPtr>;

// One argument of a reply's message, kept as an owned copy and shown to the
// formatter as an ozk::FmtArg. Texts and views are copied into owned
// strings and vectors, so the argument outlives what it was made from.
class MesgArg {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, MesgArg>)
  MesgArg(T&& v) {  // NOLINT: implicit on purpose, WithHelp takes any value
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, std::nullptr_t>) {
      // nil: nothing held
    } else if constexpr (std::is_pointer_v<D> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>) {
      if (v != nullptr) Hold(std::string(v));
    } else if constexpr (ozk::StringLike<D>) {
      Hold(std::string(std::string_view(v)));
    } else if constexpr (ozk::ByteRange<D> && std::ranges::view<D>) {
      Hold(std::vector<std::uint8_t>(std::ranges::begin(v), std::ranges::end(v)));
    } else if constexpr (std::ranges::view<D> && std::ranges::forward_range<D>) {
      Hold(std::vector<std::ranges::range_value_t<D>>(std::ranges::begin(v), std::ranges::end(v)));
    } else {
      Hold(D(std::forward<T>(v)));
    }
  }

  ozk::FmtArg View() const { return view_ ? view_(held_.get()) : ozk::FmtArg(); }

 private:
  template <class S>
  void Hold(S&& v) {
    using H = std::remove_cvref_t<S>;
    static_assert(std::is_constructible_v<ozk::FmtArg, const H&>, "message argument has no printed form");
    held_ = std::make_shared<const H>(std::forward<S>(v));
    view_ = [](const void* p) { return ozk::FmtArg(*static_cast<const H*>(p)); };
  }

  std::shared_ptr<const void> held_;
  ozk::FmtArg (*view_)(const void*) = nullptr;
};

class Reply : public std::exception {
 public:
  Payload Data;

 private:
  std::shared_ptr<const Printer> fmt_;
  std::string mesg_;
  std::string mime_;
  std::vector<MesgArg> marg_;

 public:
  int Code = 0;
  bool Raw = false;

  Reply() = default;
  explicit Reply(int code, bool raw = false) : Code(code), Raw(raw) {}

  // Sets the data. A JSON reply stores a text as a JSON string, bytes as
  // their Base64 text, a JSON value (or anything with a JSON form) as it
  // is, nullptr as none. A raw reply takes texts and bytes as its body and
  // a stream as a stream; anything else, nullptr and JSON values included,
  // raises "data for raw Reply must be string, []byte or io.Reader".
  template <class T>
  Reply& WithData(T&& v) & {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, std::nullptr_t>) {
      SetNone();
    } else if constexpr (std::is_same_v<D, std::string>) {
      SetText(std::forward<T>(v));
    } else if constexpr (ozk::StringLike<D>) {
      SetText(std::string(std::string_view(v)));
    } else if constexpr (ozk::ByteRange<D>) {
      SetBytes(std::string(reinterpret_cast<const char*>(std::ranges::data(v)), std::ranges::size(v)));
    } else if constexpr (std::is_convertible_v<D, ReaderPtr>) {
      SetStream(ReaderPtr(std::forward<T>(v)));
    } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, T&&>) {
      SetJSON(nlohmann::ordered_json(std::forward<T>(v)));
    } else {
      // Types that only know the sorted nlohmann::json.
      static_assert(std::is_constructible_v<nlohmann::json, const D&>, "reply data needs a JSON form");
      SetJSON(nlohmann::ordered_json(nlohmann::json(v)));
    }
    return *this;
  }
  template <class T>
  Reply&& WithData(T&& v) && {
    return std::move(WithData(std::forward<T>(v)));
  }

  // Sets the message format and its arguments (possibly none).
  template <class... A>
  Reply& WithHelp(std::string format, A&&... args) & {
    std::vector<MesgArg> marg;
    marg.reserve(sizeof...(A));
    (marg.emplace_back(std::forward<A>(args)), ...);
    return WithHelpArgs(std::move(format), std::move(marg));
  }
  template <class... A>
  Reply&& WithHelp(std::string format, A&&... args) && {
    return std::move(WithHelp(std::move(format), std::forward<A>(args)...));
  }
  Reply& WithHelpArgs(std::string format, std::vector<MesgArg> args) &;
  Reply&& WithHelpArgs(std::string format, std::vector<MesgArg> args) && {
    return std::move(WithHelpArgs(std::move(format), std::move(args)));
  }

  // Sets the media type of a raw reply's body.
  Reply& WithMimeType(std::string mime) &;
  Reply&& WithMimeType(std::string mime) && { return std::move(WithMimeType(std::move(mime))); }

  // Sets the printer that formats the message.
  Reply& WithLocalizer(std::shared_ptr<const Printer> printer) &;
  Reply&& WithLocalizer(std::shared_ptr<const Printer> printer) && {
    return std::move(WithLocalizer(std::move(printer)));
  }

  // The formatted message: the format run through the printer, or through
  // ozk's formatter when there is none (also without arguments, so "%%" is
  // "%"); empty for an empty format.
  std::string Mesg() const;
  // "HTTP/<code> <message>", or the code's reason phrase when the message
  // is empty: HTTP/404 Not Found.
  std::string Error() const;
  bool IsRaw() const { return Raw; }
  const std::shared_ptr<const Printer>& Localizer() const { return fmt_; }
  // A raw reply's media type (empty until set or emitted); JSON replies
  // are "application/json".
  std::string MimeType() const;
  // The compact JSON form, or the encoding failure's text.
  std::string String() const;

  // Writes the reply as the whole HTTP answer. Failures are reported on
  // standard error ("vusk.Reply.Emit: ..." or "vusk.RawReply: ...") and not
  // raised. A raw reply keeps the media type and, for an error code, the
  // body it chose.
  void Emit(net::ResponseWriter& w);

  // The JSON envelope, or for a raw reply its description {"code", "mesg",
  // "mime", "raw"} without data.
  std::pair<std::string, ozk::Err> MarshalJSON() const;
  // Reads a JSON envelope: "code" (a number, truncated), "data" as decoded
  // and "mesg" when it is a string. Other members are ignored; the reply
  // stays a JSON reply. Fields read before a failure stay set.
  ozk::Err UnmarshalJSON(std::string_view bytes);

  // Error(), kept in the reply so that the pointer stays valid until the
  // next call.
  const char* what() const noexcept override;

 private:
  void SetNone();
  void SetText(std::string text);
  void SetBytes(std::string bytes);
  void SetStream(ReaderPtr s);
  void SetJSON(nlohmann::ordered_json v);
  std::string Encode(bool indent) const;
  std::string EncodeEnvelope(bool indent) const;
  void EmitJSON(net::ResponseWriter& w);
  void EmitRaw(net::ResponseWriter& w);

  mutable std::string what_;
};

// The envelope before encoding: "code", then "data" unless none, "mesg"
// unless empty, and every extra member not named like one of the three.
std::map<std::string, nlohmann::ordered_json> MapReply(int code, std::optional<nlohmann::ordered_json> data,
                                                       std::string_view mesg);

// The process-wide extra members of every JSON envelope; safe for
// concurrent use.
void SetExtraMember(std::string name, nlohmann::ordered_json value);
void DeleteExtraMember(std::string_view name);
std::map<std::string, nlohmann::ordered_json, std::less<>> ExtraMembers();

}  // namespace vusk::internal
