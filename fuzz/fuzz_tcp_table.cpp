// parseTCPTable over outside text: every socket it reports comes from a
// listening line of the text with that local address; line by line it
// finds the same (a later line of an inode wins); and the table written
// back from the result reads the same.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "net/fuzz/fuzz_util.h"
#include "zelno/proc.h"

namespace {

using net::fuzz::Fail;
using Table = std::map<std::string, zelno::TCPAddr>;

bool Same(const Table& a, const Table& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [inode, addr] : a) {
    const auto it = b.find(inode);
    if (it == b.end() || it->second.IP != addr.IP || it->second.Port != addr.Port) return false;
  }
  return true;
}

// The table as the kernel writes it.
std::string Render(const Table& t) {
  std::string out =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  int sl = 0;
  for (const auto& [inode, a] : t) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%4d: %02X%02X%02X%02X:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 ",
                  sl++, a.IP[3], a.IP[2], a.IP[1], a.IP[0], unsigned(a.Port));
    out += line;
    out += inode;
    out += " 1 0000000000000000 100 0 0 10 0\n";
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Table got = zelno::parseTCPTable(in);

  Table by_line;
  for (const auto line : Lines(in)) {
    const Table one = zelno::parseTCPTable(line);
    if (one.size() > 1) Fail("one line gave several sockets");
    for (const auto& [inode, addr] : one) {
      if (inode.empty() || line.find(inode) == std::string_view::npos) Fail("inode not from the line");
      if (line.find("0A") == std::string_view::npos) Fail("a socket from a line that does not listen");
      char local[16];
      std::snprintf(local, sizeof local, "%02X%02X%02X%02X:", addr.IP[3], addr.IP[2], addr.IP[1], addr.IP[0]);
      std::string upper(line);
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      if (upper.find(local) == std::string::npos) Fail("address not from the line");
      if (addr.Port < 0 || addr.Port > 0xFFFF) Fail("port out of range");
      by_line.insert_or_assign(inode, addr);
    }
  }
  if (!Same(got, by_line)) Fail("the whole table and its lines differ");
  if (!Same(zelno::parseTCPTable(Render(got)), got)) Fail("the rendered table reads differently");
  return 0;
}
