// The certificate store: one directory, mode 0700, holding the account key
// and the domain's certificate and key as files of mode 0600. Files are
// replaced atomically (temporary file, then rename) and never opened
// through a symbolic link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace certmgr {

class FileStore {
 public:
  // Creates `dir` with its missing parents (mode 0700) and opens it; an
  // existing directory is set to mode 0700. Raises the system's error
  // ("mkdir /x/y: not a directory") as a std::system_error.
  explicit FileStore(const std::string& dir);
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  const std::string& Dir() const { return dir_; }

  // The file's contents; nothing when it does not exist.
  std::optional<std::string> Read(const std::string& name) const;
  // Replaces the file with `data`: readers see the old or the new text,
  // never a part; a symbolic link in its place is replaced, not followed.
  void Write(const std::string& name, std::string_view data) const;

 private:
  std::string dir_;
  int fd_ = -1;
};

}  // namespace certmgr
