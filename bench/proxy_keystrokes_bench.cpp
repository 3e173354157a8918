// The parts of the keystroke benchmark (bench/proxy-keystrokes runs them):
//
//   proxy_keystrokes_bench echo ADDR            WebSocket echo server
//   proxy_keystrokes_bench proxy ADDR TARGET    the terminal gateway's proxy
//                                               under /tty/ to TARGET
//   proxy_keystrokes_bench client COUNT ROUNDS ADDR PATH [ADDR PATH...]
//
// The servers print "listening ADDR" once they listen. The client sends
// COUNT one-byte messages one after the other and waits for each echo, over
// a WebSocket to each ADDR and PATH in turn, ROUNDS times, and prints
// "median ADDR PATH MICROSECONDS" for each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "net/proxy.h"
#include "net/server.h"
#include "net/websocket.h"

namespace {

namespace beast = boost::beast;
using tcp = net::asio::ip::tcp;

int Serve(const std::string& addr, net::Handler handler) {
  net::ServerOptions opts;
  opts.addr = addr;
  opts.handler = std::move(handler);
  opts.runtime = std::make_shared<net::Runtime>(1, 16);
  net::Server server(std::move(opts));
  if (ozk::Err err = server.Listen()) {
    std::fprintf(stderr, "proxy_keystrokes_bench: %s\n", err.what());
    return 1;
  }
  std::printf("listening %s\n", server.Addr().c_str());
  std::fflush(stdout);
  const ozk::Err err = server.Serve();
  std::fprintf(stderr, "proxy_keystrokes_bench: %s\n", err.what());
  return 1;
}

tcp::endpoint Endpoint(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return {net::asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// Adds the round trips of `count` one-byte messages, in microseconds.
void Measure(net::asio::io_context& io, const std::string& addr, const std::string& path, int count,
             std::vector<double>& out) {
  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(Endpoint(addr));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake(addr, path);
  ws.text(true);
  beast::flat_buffer buf;
  for (int i = 0; i < count; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto start = std::chrono::steady_clock::now();
    ws.write(net::asio::buffer(&key, 1));
    ws.read(buf);
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    buf.clear();
  }
  ws.close(beast::websocket::close_code::normal);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "echo") {
    return Serve(args[1], [](net::ResponseWriter& w, net::Request& r) {
      net::websocket::Options o;
      o.on_message = [](net::websocket::Connection& c, std::string m) { c.Send(std::move(m)); };
      net::websocket::Upgrade(w, r, o);
    });
  }
  if (args.size() == 3 && args[0] == "proxy") {
    const std::string target = args[2];
    return Serve(args[1], net::ReverseProxy(target, [target](net::ProxyRequest& out, const net::Request&) {
                   out.host = target;
                   out.host_header = target;
                   if (out.path.starts_with("/tty")) out.path.erase(0, 4);
                 }));
  }
  if (args.size() >= 5 && args.size() % 2 == 1 && args[0] == "client") {
    const int count = std::stoi(args[1]);
    const int rounds = std::stoi(args[2]);
    net::asio::io_context io;
    std::vector<std::vector<double>> samples((args.size() - 3) / 2);
    for (int i = 0; i < rounds; ++i)
      for (std::size_t t = 0; t < samples.size(); ++t)
        Measure(io, args[3 + 2 * t], args[4 + 2 * t], count, samples[t]);
    for (std::size_t t = 0; t < samples.size(); ++t)
      std::printf("median %s %s %.1f\n", args[3 + 2 * t].c_str(), args[4 + 2 * t].c_str(), Median(samples[t]));
    return 0;
  }
  std::fprintf(stderr, "usage: %s echo ADDR | proxy ADDR TARGET | client COUNT ROUNDS ADDR PATH [ADDR PATH...]\n",
               argv[0]);
  return 2;
}
