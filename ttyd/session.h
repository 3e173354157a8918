// One browser terminal: the command it runs in a pseudo-terminal of its own,
// and the page's WebSocket connection, which may drop and come back. The
// protocol is described in session.cpp.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "net/stream.h"
#include "ttyd/options.h"
#include "ttyd/priority.h"

namespace ttyd {

class Session;

// What all terminals share. Sessions run on the single I/O thread of ttyd's
// runtime, which alone touches `clients` and `terminals`.
struct Service {
  Service(Options o, const net::asio::any_io_executor& ex);

  const Options options;
  const std::vector<std::string> env;  // the commands' environment
  int clients = 0;                     // sessions that hold a place under -m
  // With --reconnect: the terminals a page may come back to, by id.
  std::unordered_map<std::string, std::weak_ptr<Session>> terminals;
  Priorities priorities;  // of the terminals that flood
};

// Answers the WebSocket upgrade on a connection taken over from the HTTP
// server and serves the terminal until the browser or the command goes.
// `args` are appended to the command's arguments. Returns at once; the
// session goes on on the stream's executor.
void StartSession(std::shared_ptr<Service> service, net::Stream stream,
                  boost::beast::http::request<boost::beast::http::empty_body> upgrade,
                  std::vector<std::string> args);

}  // namespace ttyd
