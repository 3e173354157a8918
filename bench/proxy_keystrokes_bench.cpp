// The parts of the keystroke benchmark (bench/proxy-keystrokes runs them):
//
//   proxy_keystrokes_bench echo ADDR            WebSocket echo server
//   proxy_keystrokes_bench proxy ADDR TARGET    the terminal gateway's proxy
//                                               under /tty/ to TARGET
//   proxy_keystrokes_bench client COUNT ROUNDS ADDR PATH [ADDR PATH...]
//   proxy_keystrokes_bench tty COUNT ROUNDS ADDR PATH [ADDR PATH...]
//
// The servers print "listening ADDR" once they listen. The client sends
// COUNT one-byte messages one after the other and waits for each echo, over
// a WebSocket to each ADDR and PATH in turn, ROUNDS times, and prints
// "median ADDR PATH MICROSECONDS" for each. The tty client does the same as
// a terminal page of ttyd does with a terminal whose command reads without
// printing (cat): keys as binary frames, waiting for the terminal's echo,
// and prints "p50 ADDR PATH US" and "p99 ADDR PATH US".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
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

// A WebSocket to `path` on `addr`, with Nagle off, speaking text.
void Open(beast::websocket::stream<tcp::socket>& ws, const std::string& addr, const std::string& path) {
  ws.next_layer().connect(Endpoint(addr));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake(addr, path);
  ws.text(true);
}

// Adds the round trips of `count` one-byte messages, in microseconds.
void Measure(net::asio::io_context& io, const std::string& addr, const std::string& path, int count,
             std::vector<double>& out) {
  beast::websocket::stream<tcp::socket> ws(io);
  Open(ws, addr, path);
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

// Keys typed into a ttyd terminal, each timed until its echo is drawn.
void MeasureTty(net::asio::io_context& io, const std::string& addr, const std::string& path, int count,
                std::vector<double>& out) {
  beast::websocket::stream<tcp::socket> ws(io);
  Open(ws, addr, path);
  ws.write(net::asio::buffer(std::string(R"({"type":"resize","cols":80,"rows":24})")));
  ws.binary(true);
  beast::flat_buffer buf;
  const auto ack = [&ws](std::size_t n) {
    ws.text(true);
    ws.write(net::asio::buffer(R"({"type":"ack","bytes":)" + std::to_string(n) + "}"));
    ws.binary(true);
  };
  for (int i = 0; i < count; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto start = std::chrono::steady_clock::now();
    ws.write(net::asio::buffer(&key, 1));
    for (bool seen = false; !seen;) {
      ws.read(buf);
      const std::string got = beast::buffers_to_string(buf.data());
      seen = ws.got_binary() && got.find(key) != std::string::npos;
      ack(buf.size());
      buf.clear();
    }
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // A line now and then keeps cat's line short.
    if (i % 64 == 63) {
      const char cr = '\r';
      ws.write(net::asio::buffer(&cr, 1));
    }
  }
  ws.close(beast::websocket::close_code::normal);
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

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
  if (args.size() >= 5 && args.size() % 2 == 1 && (args[0] == "tty" || args[0] == "client")) {
    const bool tty = args[0] == "tty";
    const int count = std::stoi(args[1]);
    const int rounds = std::stoi(args[2]);
    net::asio::io_context io;
    std::vector<std::vector<double>> samples((args.size() - 3) / 2);
    for (int i = 0; i < rounds; ++i)
      for (std::size_t t = 0; t < samples.size(); ++t)
        (tty ? MeasureTty : Measure)(io, args[3 + 2 * t], args[4 + 2 * t], count, samples[t]);
    for (std::size_t t = 0; t < samples.size(); ++t) {
      const char* addr = args[3 + 2 * t].c_str();
      const char* path = args[4 + 2 * t].c_str();
      if (!tty) {
        std::printf("median %s %s %.1f\n", addr, path, Median(samples[t]));
        continue;
      }
      std::printf("p50 %s %s %.1f\n", addr, path, Quantile(samples[t], 0.5));
      std::printf("p99 %s %s %.1f\n", addr, path, Quantile(samples[t], 0.99));
    }
    return 0;
  }
  std::fprintf(stderr, "usage: %s echo ADDR | proxy ADDR TARGET | client|tty COUNT ROUNDS ADDR PATH [ADDR PATH...]\n",
               argv[0]);
  return 2;
}
