// Listening sockets of named programs, found through /proc.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelno {

// One listening IPv4 TCP socket of a process.
struct ProcListener {
  std::string PID;                  // pid
  std::array<std::uint8_t, 4> IP{};  // ip
  std::vector<std::string> Exec;    // exec: the command-line arguments
  int Port = 0;                     // port
};

struct TCPAddr {
  std::array<std::uint8_t, 4> IP{};
  int Port = 0;
};

// Listening IPv4 TCP sockets of every process whose executable's file name
// is `name`, one entry per socket, in no fixed order.
std::vector<ProcListener> GetProcListener(std::string_view name, const std::string& proc = "/proc");

// Socket inode -> listener (without address) for processes named `name`;
// entries that vanish or cannot be read are skipped.
std::map<std::string, ProcListener> getSocketFd(std::string_view name, const std::string& proc = "/proc");

// Inode -> address of the listening sockets of the host's IPv4 TCP table.
std::map<std::string, TCPAddr> parseTCPListener(const std::string& proc = "/proc");

// The same from the table's text.
std::map<std::string, TCPAddr> parseTCPTable(std::string_view table);

}  // namespace zelno
