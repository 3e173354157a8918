// A file as a body: it owns its descriptor, reads from the current offset,
// and offers the descriptor so a writer can send it with sendfile.
#pragma once

#include <string>

#include "net/response_writer.h"
#include "safefs/safefs.h"

namespace net {

class FileReader final : public Reader {
 public:
  // Takes `fd`; `path` names the file in error texts.
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::size_t Read(std::span<char> buf) override;
  int Fd() const override { return fd_.get(); }

 private:
  safefs::UniqueFd fd_;
  std::string path_;
};

}  // namespace net
