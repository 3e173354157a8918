// The chunked upload handler: receives a file in numbered chunks, one per
// request, checks each, queues them below the upload's token and merges them
// into the store when all are present. Every request is answered with a
// Reply; see ServeHTTP for the protocol.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ozk/error.h"
#include "zupo/config.h"
#include "zupo/reply.h"

namespace net {
class Request;
class ResponseWriter;
}  // namespace net

namespace zupo {

// Admission of a request: may change the upload token; an error refuses the
// request with code 403 and the error's text.
using BeforeUpload = std::function<ozk::Err(std::string& token, net::Request& r)>;
// Sees the file name (token/name with Iso), the reply about to be sent and
// the response; returns the reply to send instead, or nothing to send none.
using AfterUpload =
    std::function<std::optional<Reply>(const std::string& name, const Reply& reply, net::ResponseWriter& w)>;
// Takes one formatted message, ending in a line feed.
using LogFunc = std::function<void(std::string_view text)>;

class Handler {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Made by NewHandler.
  Handler(Passkey, Config cfg);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // These set the log function and the hooks before the handler serves;
  // they return the handler for chaining.
  Handler& WithLogger(LogFunc fn);
  Handler& OnBeforeUpload(BeforeUpload hook);
  Handler& OnAfterUpload(AfterUpload hook);

  // Answers requests of any method: the settings for "?spec", CORS
  // pre-flight, and otherwise one chunk or a status request.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);
  void operator()(net::ResponseWriter& w, net::Request& r) { ServeHTTP(w, r); }

  const Config& Settings() const;

  // For tests: a call made just before a complete upload is handed to the
  // merge worker, and the looks for the merged file afterwards.
  struct Seams {
    std::function<void()> beforeMerge;
    int waitLooks = 600;
    std::chrono::milliseconds waitPause{100};
  };
  Handler& WithSeams(Seams seams);

 private:
  friend std::pair<std::shared_ptr<Handler>, ozk::Err> NewHandler(std::optional<Config> cfg);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes a handler from the settings, or from the built-in ones (queue and
// store below $TMPDIR/zupo, 1 MiB limit, CORS on). Creates Queue and Store
// with their parents; a failure there is returned.
std::pair<std::shared_ptr<Handler>, ozk::Err> NewHandler(std::optional<Config> cfg = std::nullopt);

}  // namespace zupo
