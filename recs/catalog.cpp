/*
 * Finds recordings of terminal sessions under "<logging>/sessions", in a year/month/day/host
 * directory tree or in monthly "YYYYMM.tar.gz" archives. Results are filtered by user, host, time
 * bounds and an optional text searched in the output. Finder reads archives first and the tree
 * second, keying each result by path so a tree copy replaces an archived one, and returns the list
 * newest first. Failures on single files become warnings through Warn instead of ending the
 * search. RecordingReader opens one recording, from the tree when its output file is there, else
 * from its month's archive.
 */
#include "recs/catalog.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "ozk/ozk.h"
#include "recs/text_search.h"
#include "recs/timing.h"
#include "recs/typescript.h"
#include "safefs/safefs.h"

namespace recs {

namespace {

using safefs::UniqueFd;
using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// Read size for files and archives: 64 KiB.
constexpr std::size_t kBlock = 64 << 10;
constexpr std::string_view kScript = ".script";
constexpr std::string_view kTiming = ".timing";

// Runs `body`; a failure becomes a warning with `prefix` rather than ending
// the search. Returns whether it succeeded.
template <class F>
bool orWarn(const Warn& warn, const std::string& prefix, F&& body) {
  // Only std::exception and its subclasses are turned into warnings; anything else propagates.
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    warn(prefix + e.what());
    return false;
  }
}

// True only for exactly n ASCII digits; the unsigned char parameter keeps isdigit away from
// negative values.
bool digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Sorted by bytes so walking order is fixed: "2025" comes before "2026", and "01" before "12".
std::vector<std::string> sortedEntries(int dir, const std::string& what) {
  auto names = safefs::ListDir(dir, what);
  std::sort(names.begin(), names.end());
  return names;
}

// A directory or regular file in `dir`, never through a link; a FIFO or
// device planted in the tree is refused rather than waited on.
UniqueFd openAt(int dir, const std::string& name, bool directory) {
  // O_NOFOLLOW makes a link at `name` fail with ELOOP and O_DIRECTORY makes a non-directory fail
  // with ENOTDIR, which walk does not warn about; O_NONBLOCK lets a FIFO open at once so the type
  // test below can refuse it.
  UniqueFd fd(::openat(dir, name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : 0)));
  if (!fd || directory) return fd;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  // EINVAL gives callers a message from strerror for the refused file type.
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return fd;
}

// Bytes in order from a file or an archive member.
using ByteSource = std::function<std::size_t(char*, std::size_t)>;

// Retries reads cut by a signal; 0 means end of file. The file descriptor is borrowed, so the
// source must not outlive its UniqueFd.
ByteSource fdSource(int fd, const std::string& what) {
  return [fd, what](char* buf, std::size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return std::size_t(got);
      if (errno != EINTR) throw ozk::SysError(errno, "read " + what);
    }
  };
}

// Reads the data of the archive's current member; 0 means the member's end.
ByteSource archiveSource(archive* a, const std::string& what) {
  return [a, what](char* buf, std::size_t n) {
    const la_ssize_t got = archive_read_data(a, buf, n);
    if (got < 0) ozk::Raise("read " + what + ": " + (archive_error_string(a) ? archive_error_string(a) : "failed"));
    return std::size_t(got);
  };
}

// Grows by one block, reads into the new tail, then shrinks to what came; a 100 KiB file reads 64
// KiB, then 36 KiB, then 0.
std::string readAll(const ByteSource& src) {
  std::string text;
  for (;;) {
    const std::size_t at = text.size();
    text.resize(at + kBlock);
    const std::size_t got = src(text.data() + at, kBlock);
    text.resize(at + got);
    if (got == 0) return text;
  }
}

// Whether what the recording showed holds `needle`: the first line and the
// closing line that `script` adds are not the terminal's.
bool shows(const ByteSource& src, const std::string& needle) {
  // Bytes go into the search only once they are more than kMaxEndLength from the end, because the
  // closing line can only be told apart at the end of the data.
  TextSearch search(needle);
  std::string held;  // the last bytes, which may be the closing line
  std::string buf(kBlock, '\0');
  bool first = true;
  for (std::size_t got; !search.Found() && (got = src(buf.data(), buf.size())) > 0;) {
    held.append(buf.data(), got);
    // The head is stripped once, as soon as a LF or kMaxHeadLength bytes are held, so it is never
    // searched.
    if (first && (held.size() >= kMaxHeadLength || held.find('\n') != std::string::npos)) {
      held.erase(0, ParseTypescriptHead(held).Length);
      first = false;
    }
    if (!first && held.size() > kMaxEndLength) {
      const std::size_t out = held.size() - kMaxEndLength;
      search.Feed(std::string_view(held).substr(0, out));
      held.erase(0, out);
    }
  }
  // Output shorter than the head limit and without a LF still has its head stripped here.
  if (first) held.erase(0, ParseTypescriptHead(held).Length);
  // Only the bytes before FindTypescriptEnd's position are searched.
  search.Feed(std::string_view(held).substr(0, FindTypescriptEnd(held)));
  return search.Found();
}

// OK and warning codes pass; failed and fatal codes raise with libarchive's message.
void check(archive* a, int rc, const std::string& what) {
  if (rc < ARCHIVE_WARN) ozk::Raise(what + ": " + (archive_error_string(a) ? archive_error_string(a) : "failed"));
}

// Accepts only gzip-compressed or plain tar.
ArchivePtr readArchive(int fd, const std::string& what) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  check(a.get(), archive_read_open_fd(a.get(), fd, kBlock), "open " + what);
  return a;
}

// A member name "2026/07/15/web1/143005_alice.4711.script": the recording
// and whether it is the output (else the timing) file.
std::optional<std::pair<Recording, bool>> memberOf(std::string_view name) {
  // Example: "2026/07/15/web1/143005_alice.4711.timing" gives the recording parsed from the name
  // without its suffix and false.
  const bool script = name.ends_with(kScript);
  if (!script && !name.ends_with(kTiming)) return std::nullopt;
  // Both suffixes are seven bytes long, so removing kScript's length strips either one.
  name.remove_suffix(kScript.size());
  auto r = ParseRecordingPath(name);
  if (!r) return std::nullopt;
  return std::make_pair(std::move(*r), script);
}

// Holds references to the caller's path, filter and warning function, so these must outlive Run;
// found_ maps each recording path to its result.
class Finder {
 public:
  Finder(const std::string& loggingPath, const Filter& filter, const Warn& warn)
      : logging_(loggingPath), filter_(filter), warn_(warn) {}

  std::vector<Recording> Run() {
    // A missing sessions directory means no recordings, not an error.
    const UniqueFd root = safefs::OpenBeneath(logging_, "sessions", O_RDONLY | O_DIRECTORY);
    if (!root) {
      if (errno == ENOENT) return {};
      throw ozk::SysError(errno, "open " + logging_ + "/sessions");
    }
    const auto names = sortedEntries(root.get(), "sessions");
    // The tree goes last: a month whose removal failed after it was packed
    // is in both, and the tree's copy is the one to read.
    for (const auto& name : names) {
      // Archive names are six digits plus ".tar.gz", 13 bytes, as in "202607.tar.gz".
      if (name.size() == 13 && digits(name.substr(0, 6), 6) && name.ends_with(".tar.gz")) archive(root.get(), name);
    }
    for (const auto& year : names) {
      if (digits(year, 4)) walk(root.get(), year, 0);
    }
    std::vector<Recording> list;
    list.reserve(found_.size());
    for (auto& [path, r] : found_) list.push_back(std::move(r));
    // Newest start first, and equal starts by path in descending order; start texts compare as
    // times because their fields are zero-padded from year to second.
    std::sort(list.begin(), list.end(), [](const Recording& a, const Recording& b) {
      return a.Start() != b.Start() ? a.Start() > b.Start() : a.Path > b.Path;
    });
    return list;
  }

 private:
  // Whether a period's recordings ("2026-09" for a month, "2026-09-07" for
  // a day) can pass the time bounds.
  bool periodWanted(const std::string& period) const {
    // Compares with the bound cut to the period's length. With Since "2026-09-07 00:00:00",
    // "2026-09" passes against "2026-09" and "2026-08" fails; with Until "2026-08-31 23:59:59",
    // day "2026-09-01" fails.
    const std::size_t n = period.size();
    return (filter_.Since.empty() || period >= filter_.Since.substr(0, n)) &&
           (filter_.Until.empty() || period <= filter_.Until.substr(0, n));
  }

  // An empty filter field does not restrict; both time bounds are inclusive.
  bool wanted(const Recording& r) const {
    return (filter_.User.empty() || r.Login == filter_.User) && (filter_.Host.empty() || r.Host == filter_.Host) &&
           (filter_.Since.empty() || r.Start() >= filter_.Since) &&
           (filter_.Until.empty() || r.Start() <= filter_.Until);
  }

  // A timing file that cannot be read or parsed warns and leaves Duration unchanged.
  void timing(Recording& r, const ByteSource& src) {
    orWarn(warn_, r.Path + ".timing: ", [&] { r.Duration = ParseTiming(readAll(src)).Duration; });
  }

  // Levels below the sessions directory: 0 year, 1 month, 2 day, 3 host.
  void walk(int parent, const std::string& rel, int level) {
    // For rel "2026/07/15/web1" this opens "web1"; for "2026", rfind gives npos, and npos + 1
    // wraps to 0, so the whole name is used.
    const std::string name = rel.substr(rel.rfind('/') + 1);
    const UniqueFd dir = openAt(parent, name, true);
    if (!dir) {
      // A file or link where a directory was expected is skipped silently.
      if (errno != ENOTDIR && errno != ELOOP) warn_("sessions/" + rel + ": " + std::strerror(errno));
      return;
    }
    // Only days are pruned by the time bounds here; year and month directories are always listed.
    if (level == 2) {
      std::string day = rel;
      std::replace(day.begin(), day.end(), '/', '-');
      if (!periodWanted(day)) return;
    }
    std::vector<std::string> names;
    if (!orWarn(warn_, "", [&] { names = sortedEntries(dir.get(), "sessions/" + rel); })) return;
    for (const auto& e : names) {
      // Years and months are two-digit names, any name not starting with '.' under a day is a
      // host, and each ".script" file under a host is a recording.
      if (level < 2 && digits(e, 2)) walk(dir.get(), rel + "/" + e, level + 1);
      else if (level == 2 && e.front() != '.') walk(dir.get(), rel + "/" + e, level + 1);
      else if (level == 3 && e.ends_with(kScript)) recording(dir.get(), rel, e.substr(0, e.size() - kScript.size()));
    }
  }

  void recording(int dir, const std::string& rel, const std::string& base) {
    // Names that do not parse, or that the filter rejects, are skipped before any file is opened.
    auto r = ParseRecordingPath(rel + "/" + base);
    if (!r || !wanted(*r)) return;
    const UniqueFd script = openAt(dir, base + std::string(kScript), false);
    if (!script) {
      // A file removed meanwhile or a link is skipped silently.
      if (errno != ENOENT && errno != ELOOP) warn_(r->Path + std::string(kScript) + ": " + std::strerror(errno));
      return;
    }
    struct stat st{};
    // If fstat fails, Size is left as parsed.
    if (::fstat(script.get(), &st) == 0) r->Size = std::uint64_t(st.st_size);
    // A search that fails warns and counts as no match.
    if (!filter_.Grep.empty()) {
      bool hit = false;
      orWarn(warn_, "", [&] { hit = shows(fdSource(script.get(), r->Path + std::string(kScript)), filter_.Grep); });
      if (!hit) return;
    }
    const UniqueFd times = openAt(dir, base + std::string(kTiming), false);
    // A missing timing file warns, but the recording is still listed without a duration.
    if (times) timing(*r, fdSource(times.get(), r->Path + std::string(kTiming)));
    else warn_(r->Path + std::string(kTiming) + ": " + std::strerror(errno));
    // Replaces any archived copy with the same path, since archives were read first.
    found_[r->Path] = std::move(*r);
  }

  void archive(int root, const std::string& name) {
    const std::string what = "sessions/" + name;
    // "202607.tar.gz" is checked as the period "2026-07".
    if (!periodWanted(name.substr(0, 4) + "-" + name.substr(4, 2))) return;
    const UniqueFd fd = openAt(root, name, false);
    if (!fd) {
      warn_(what + ": " + std::strerror(errno));
      return;
    }
    // A member's recording counts once its output file was read whole; its
    // timing file may come before or after it.
    std::map<std::string, Recording> scripts;
    std::map<std::string, double> durations;
    std::map<std::string, std::string> broken;  // timing files that did not parse, with why
    // Any error inside ends reading this archive with a warning, but the recordings collected up
    // to that point are still added below.
    orWarn(warn_, "", [&] {
      const ArchivePtr a = readArchive(fd.get(), what);
      for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) return;
        check(a.get(), rc, "read " + what);
        const char* path = archive_entry_pathname(entry);
        // Only regular-file members with a recording name count.
        auto member = path && archive_entry_filetype(entry) == AE_IFREG ? memberOf(path) : std::nullopt;
        // The filter is applied from the name alone, before any data is read.
        if (!member || !wanted(member->first)) continue;
        auto& [r, isScript] = *member;
        const ByteSource src = archiveSource(a.get(), what + ":" + path);
        if (!isScript) {
          const std::string text = readAll(src);  // a damaged archive ends the loop
          const std::string& key = r.Path;  // a name of its own: lambdas may not capture bindings
          // Parse errors are kept rather than warned at once, so a timing file whose output file
          // is filtered out or absent never warns.
          orWarn([&](const std::string& why) { broken[key] = why; }, "",
                 [&] { durations[key] = ParseTiming(text).Duration; });
          continue;
        }
        // Size comes from the member header, not from bytes read.
        r.Size = std::uint64_t(archive_entry_size(entry));
        r.Archive = what;
        // The search consumes the member's data; members without a match are dropped.
        if (!filter_.Grep.empty() && !shows(src, filter_.Grep)) continue;
        scripts[r.Path] = std::move(r);
      }
    });
    // Each kept output file takes its duration, or warns that its timing file was broken or
    // missing, and is listed either way.
    for (auto& [path, r] : scripts) {
      if (const auto d = durations.find(path); d != durations.end()) r.Duration = d->second;
      else if (const auto b = broken.find(path); b != broken.end()) warn_(what + ":" + path + ".timing: " + b->second);
      else warn_(what + ":" + path + ".timing: missing");
      // A copy later found in the tree overwrites this entry.
      found_[path] = std::move(r);
    }
  }

  const std::string& logging_;
  const Filter& filter_;
  const Warn& warn_;
  std::map<std::string, Recording> found_;
};

}  // namespace

// Accepts "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or the full form with seconds, with 'T' or a space
// before the time, and fills the missing part with the start or end of that period. Only field
// ranges are checked, so day 31 passes in any month.
std::optional<std::string> TimeBound(std::string_view given, bool end) {
  // Digits where the pattern has 9, the pattern's character elsewhere.
  constexpr std::string_view kFull = "9999-99-99 99:99:99";
  if (given.size() != 10 && given.size() != 16 && given.size() != 19) return std::nullopt;
  std::string bound(given);
  for (std::size_t i = 0; i < bound.size(); ++i) {
    // The 'T' is made a space before the check, so it matches the pattern's space.
    if (i == 10 && bound[i] == 'T') bound[i] = ' ';
    const bool digit = std::isdigit(static_cast<unsigned char>(bound[i]));
    if (kFull[i] == '9' ? !digit : bound[i] != kFull[i]) return std::nullopt;
  }
  // stoi cannot fail here, because every field was checked to be digits.
  const int month = std::stoi(bound.substr(5, 2)), day = std::stoi(bound.substr(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (bound.size() >= 16 && (std::stoi(bound.substr(11, 2)) > 23 || std::stoi(bound.substr(14, 2)) > 59))
    return std::nullopt;
  if (bound.size() == 19 && std::stoi(bound.substr(17, 2)) > 59) return std::nullopt;
  const std::string_view rest = end ? " 23:59:59" : " 00:00:00";
  // Given 10, 16 or 19 bytes, this appends the last 9, 3 or 0 bytes of the suffix:
  // ("2026-07-15T14:30", false) gives "2026-07-15 14:30:00"; ("2026-07-15", true) gives
  // "2026-07-15 23:59:59".
  bound += rest.substr(bound.size() - 10);
  return bound;
}

// A new Finder per call, so results from separate calls never mix.
std::vector<Recording> FindRecordings(const std::string& loggingPath, const Filter& filter, const Warn& warn) {
  return Finder(loggingPath, filter, warn).Run();
}

// ---- one recording ----

struct RecordingReader::Source {
  // Parsed from the name; Size and Archive are filled in when the output is opened.
  Recording info;
  std::string timing;
  UniqueFd fd;                                        // the output file, or the archive
  // Frees the archive reader with archive_read_free.
  ArchivePtr archive{nullptr, archive_read_free};     // positioned at the output member
  // Reads from fd or archive, both owned by this struct, so it is valid as long as they are.
  ByteSource read;
};

namespace {

// "2026/07/15/web1/143005_alice.4711" gives "2026/07/15/web1", and nameOf gives
// "143005_alice.4711".
std::string dirOf(const std::string& base) { return base.substr(0, base.rfind('/')); }
std::string nameOf(const std::string& base) { return base.substr(base.rfind('/') + 1); }

// Moves `a` to the member `name`; false when the archive has none.
bool seekMember(archive* a, const std::string& name, const std::string& what, archive_entry** entry) {
  // Reads headers forward only; a match needs a regular-file member with exactly this name, and
  // read failures raise.
  for (;;) {
    const int rc = archive_read_next_header(a, entry);
    if (rc == ARCHIVE_EOF) return false;
    check(a, rc, "read " + what);
    const char* path = archive_entry_pathname(*entry);
    if (path && name == path && archive_entry_filetype(*entry) == AE_IFREG) return true;
  }
}

}  // namespace

// The tree is tried first; only a missing directory or output file falls through to the month's
// archive, while other open errors throw.
RecordingReader::RecordingReader(const std::string& loggingPath, const std::string& base)
    : src_(std::make_unique<Source>()) {
  auto parsed = ParseRecordingPath(base);
  ozk::Assert(parsed.has_value(), "not a recording: %s", base);
  src_->info = std::move(*parsed);
  const std::string& path = src_->info.Path;

  const UniqueFd dir = safefs::OpenBeneath(loggingPath, "sessions/" + dirOf(base), O_RDONLY | O_DIRECTORY);
  if (dir) {
    src_->fd = openAt(dir.get(), nameOf(base) + std::string(kScript), false);
    if (!src_->fd && errno != ENOENT) throw ozk::SysError(errno, "open " + path + std::string(kScript));
  } else if (errno != ENOENT) {
    throw ozk::SysError(errno, "open " + path);
  }
  if (src_->fd) {
    struct stat st{};
    ozk::Sys(::fstat(src_->fd.get(), &st), "stat " + path + std::string(kScript));
    src_->info.Size = std::uint64_t(st.st_size);
    // The timing file is optional; without it TimingText stays empty. dir is open here, since fd
    // is set only after dir opened.
    if (const UniqueFd t = openAt(dir.get(), nameOf(base) + std::string(kTiming), false)) {
      src_->timing = readAll(fdSource(t.get(), path + std::string(kTiming)));
    }
    src_->read = fdSource(src_->fd.get(), path + std::string(kScript));
    return;
  }

  // Not in the tree: in its month's archive, if anywhere.
  const std::string month = base.substr(0, 4) + base.substr(5, 2) + ".tar.gz";
  const std::string what = "sessions/" + month;
  src_->fd = safefs::OpenBeneath(loggingPath, what, O_RDONLY | O_NONBLOCK);
  ozk::Assert(bool(src_->fd), "no such recording: %s", path);
  src_->info.Archive = what;
  archive_entry* entry = nullptr;
  {
    // First pass reads the timing member, which may come before or after the output member; this
    // reader is freed before the rewind below.
    const ArchivePtr a = readArchive(src_->fd.get(), what);
    if (seekMember(a.get(), base + std::string(kTiming), what, &entry)) {
      src_->timing = readAll(archiveSource(a.get(), what));
    }
  }
  // The first pass consumed the file, so it is rewound and opened again for a second pass to the
  // output member.
  ozk::Sys(int(::lseek(src_->fd.get(), 0, SEEK_SET)), "seek " + what);
  src_->archive = readArchive(src_->fd.get(), what);
  ozk::Assert(seekMember(src_->archive.get(), base + std::string(kScript), what, &entry), "no such recording: %s",
              path);
  // Size comes from the member header.
  src_->info.Size = std::uint64_t(archive_entry_size(entry));
  // Output bytes are read on demand through the archive left at the output member.
  src_->read = archiveSource(src_->archive.get(), what + ":" + base + std::string(kScript));
}

// Defaulted here, where Source is complete, since unique_ptr needs the full type to delete it;
// after a move only the destination may be used.
RecordingReader::RecordingReader(RecordingReader&&) noexcept = default;
RecordingReader::~RecordingReader() = default;

const Recording& RecordingReader::Info() const { return src_->info; }
const std::string& RecordingReader::TimingText() const { return src_->timing; }
// Returns 0 at the end of the output, and raises on read errors.
std::size_t RecordingReader::ReadScript(char* buf, std::size_t n) { return src_->read(buf, n); }

}  // namespace recs
