/*
 * Finds the listening IPv4 TCP sockets of processes by the file name of their executable, by
 * joining two views of the tree under `proc` on the socket inode. parseTCPTable turns the host
 * table in net/tcp into inode → address for sockets in the listening state, and getSocketFd walks
 * every process's fd links to build inode → process. GetProcListener reads the table first and the
 * processes after, keeping only inodes found in both, so a socket opened in between is not
 * reported. Vanished or unreadable process entries are skipped, while an unreadable table or
 * process directory throws.
 */
#include "zelno/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "ozk/ozk.h"

namespace zelno {
namespace {

// Splits on runs of space, tab and carriage return and drops empty pieces: "  a\tb \r" gives {"a",
// "b"}, and a blank line gives nothing, which the table parser skips as too short.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  ::close(fd);
  // read returns 0 only at end of file; a -1 from a failed read also ends the loop, and then the
  // result is false even though part of the file may already be in `out`.
  return n == 0;
}

bool ReadLink(const std::string& path, std::string& out) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminating NUL and silently cuts a longer target, so a result that fills the
  // whole buffer may be truncated and is refused.
  if (n < 0 || std::size_t(n) >= sizeof buf) return false;
  out.assign(buf, std::size_t(n));
  return true;
}

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

DirPtr OpenDir(const std::string& path) { return DirPtr(::opendir(path.c_str()), ::closedir); }

}  // namespace

std::map<std::string, TCPAddr> parseTCPTable(std::string_view table) {
  std::map<std::string, TCPAddr> out;
  std::size_t pos = 0;
  // The last line may lack a newline: moving pos past the end after it lets that line be parsed
  // once and then ends the loop.
  while (pos <= table.size()) {
    const auto nl = table.find('\n', pos);
    const std::string_view line = table.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? table.size() + 1 : nl + 1;

    const auto f = Fields(line);
    // Fields 1, 3 and 9 are the local address, the state and the inode, and "0A" is the listening
    // state; the heading line fails here because its fourth field is a column name.
    if (f.size() <= 9 || f[3] != "0A") continue;
    const auto local = f[1];
    const auto colon = local.find(':');
    if (colon != 8 || local.size() <= colon + 1) continue;
    TCPAddr addr;
    bool ok = true;
    // The table writes the address as one little-endian word.
    for (int b = 0; b < 4 && ok; ++b) {
      // Digit pair b goes to byte 3-b: "AABBCCDD" gives IP {DD, CC, BB, AA}, and a port text of
      // "0016" parses to 22.
      const int hi = HexDigit(local[std::size_t(b * 2)]), lo = HexDigit(local[std::size_t(b * 2 + 1)]);
      ok = hi >= 0 && lo >= 0;
      addr.IP[std::size_t(3 - b)] = std::uint8_t(hi * 16 + lo);
    }
    unsigned port = 0;
    const auto hex = local.substr(colon + 1);
    const auto res = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
    if (!ok || res.ec != std::errc() || res.ptr != hex.data() + hex.size() || port > 0xFFFF) continue;
    addr.Port = int(port);
    out[std::string(f[9])] = addr;
  }
  return out;
}

std::map<std::string, TCPAddr> parseTCPListener(const std::string& proc) {
  std::string table;
  const std::string path = proc + "/net/tcp";
  if (!ReadFile(path, table)) throw ozk::SysError(errno, "open " + path);
  return parseTCPTable(table);
}

std::map<std::string, ProcListener> getSocketFd(std::string_view name, const std::string& proc) {
  auto dir = OpenDir(proc);
  if (!dir) throw ozk::SysError(errno, "open " + proc);
  std::map<std::string, ProcListener> out;
  std::string text, target;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    const std::string base = proc + "/" + entry;

    ProcListener l;
    l.PID = entry;
    if (ReadFile(base + "/cmdline", text)) {
      std::size_t start = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\0') continue;
        l.Exec.emplace_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    // Only the last path component of the exe link's target is compared, so a program of that name
    // in any directory matches.
    if (!ReadLink(base + "/exe", target)) continue;
    const auto slash = target.rfind('/');
    if (target.substr(slash == std::string::npos ? 0 : slash + 1) != name) continue;

    auto fds = OpenDir(base + "/fd");
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds.get())) {
      if (!ReadLink(base + "/fd/" + fd->d_name, target)) continue;
      if (!target.starts_with("socket:[") || target.back() != ']') continue;
      // Drops the 8-character "socket:[" prefix and the closing bracket: "socket:[4711]" gives
      // "4711".
      const std::string inode = target.substr(8, target.size() - 9);
      if (inode.empty() || inode.find_first_not_of("0123456789") != std::string::npos) continue;
      // Each socket gets its own copy of the process entry; an inode held by two processes keeps
      // the one read last.
      out[inode] = l;
    }
  }
  return out;
}

std::vector<ProcListener> GetProcListener(std::string_view name, const std::string& proc) {
  const auto listening = parseTCPListener(proc);
  std::vector<ProcListener> out;
  for (auto& [inode, l] : getSocketFd(name, proc)) {
    const auto it = listening.find(inode);
    if (it == listening.end()) continue;
    ProcListener found = l;
    found.IP = it->second.IP;
    found.Port = it->second.Port;
    out.push_back(std::move(found));
  }
  return out;
}

}  // namespace zelno
