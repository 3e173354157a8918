#include "zelno/filemgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "audit/trail.h"
#include "net/request.h"
#include "net/router.h"
#include "ozk/ozk.h"
#include "qel/qel.h"
#include "safefs/safefs.h"
#include "vusk/vusk.h"
#include "zelno/conf.h"
#include "zelno/utils.h"
#include "zupo/files.h"
#include "zupo/handler.h"
#include "zupo/reply.h"

namespace zelno {
namespace {

using namespace std::chrono;

constexpr auto kDrawerLifetime = hours(1);
constexpr std::size_t kDrawerCapacity = 100;

// The drawer's record, and the name it is written under before it takes
// the record's place.
constexpr char kRecord[] = "index.json";
constexpr char kRecordTemp[] = ".index.json";

// Names of the drawer's own files, which an upload must not take: the
// record; hidden names (the record's temporary, the upload library's merge
// temporaries ".<name>", "." and ".."); and names holding ".chunk_", the
// library's chunk names "<name>.chunk_<i>_of_<n>", which the clean-up of an
// upload "<name>" would take for its own.
bool reservedName(std::string_view name) {
  return name == kRecord || name.starts_with('.') || name.find(".chunk_") != std::string_view::npos;
}

// The refusal of an upload into no drawer of a signed-in guest.
ozk::Err prohibited() { return ozk::Err(vusk::Reply(403).WithHelp("file upload prohibited")); }

// Replaces the record on disk: a reader sees the old record or the new one,
// never a part, and a failed write (a full disk) leaves the old one.
void writeRecord(const std::string& store, const drawer& d) {
  const std::string dir = joinPath(store, d.UUID);
  safefs::UniqueFd dfd = safefs::MakeDirsBeneath(store, d.UUID, 0750);
  // The store removed while the greeter runs (by hand) is made again.
  if (!dfd && errno == ENOENT) {
    makeUploadDirs(Config());
    dfd = safefs::MakeDirsBeneath(store, d.UUID, 0750);
  }
  if (!dfd) throw ozk::SysError(errno, "mkdir " + dir);
  const std::string tempPath = joinPath(dir, kRecordTemp);
  // A temporary left by a crash is not written through: it may have other
  // permissions.
  if (::unlinkat(dfd.get(), kRecordTemp, 0) != 0 && errno != ENOENT) throw ozk::SysError(errno, "remove " + tempPath);
  safefs::UniqueFd fd(::openat(dfd.get(), kRecordTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd) throw ozk::SysError(errno, "open " + tempPath);
  try {
    safefs::WriteAll(fd.get(), d.Marshal(), tempPath);
    ozk::Sys(::close(fd.release()), "close " + tempPath);
    ozk::Sys(::renameat(dfd.get(), kRecordTemp, dfd.get(), kRecord), "rename " + tempPath);
  } catch (...) {
    ::unlinkat(dfd.get(), kRecordTemp, 0);
    throw;
  }
}

// Reads `n` digits at `pos`; nothing when they are not all digits.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, v);
  if (ec != std::errc() || end != s.data() + pos + n || s[pos] == '-' || s[pos] == '+') return std::nullopt;
  return v;
}

std::string jsonText(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) ozk::Raise(ozk::Sprintf("json: cannot unmarshal %s into drawer field %s of type string", it->type_name(), key));
  return it->get<std::string>();
}

}  // namespace

localTime localTime::Now() {
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return {time_point_cast<nanoseconds>(now), seconds(tm.tm_gmtoff)};
}

std::string localTime::DateTime() const {
  const auto local = at + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(local - day)};
  return ozk::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                      hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string localTime::RFC3339() const {
  std::string out = DateTime();
  out[10] = 'T';
  const auto local = at + offset;
  if (auto frac = (local - floor<seconds>(local)).count(); frac != 0) {
    std::string f = ozk::Sprintf("%09d", frac);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  if (offset == seconds(0)) return out + "Z";
  const auto off = duration_cast<minutes>(offset < seconds(0) ? -offset : offset).count();
  return out + ozk::Sprintf("%c%02d:%02d", offset < seconds(0) ? '-' : '+', off / 60, off % 60);
}

localTime localTime::Parse(std::string_view s) {
  const auto bad = [s] { ozk::Raise(ozk::Sprintf("parsing time %q: not an RFC 3339 time", std::string(s))); };
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    bad();
  // Nanoseconds since 1970 in 64 bits reach from 1678 to 2261.
  const year_month_day ymd{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  if (!ymd.ok() || *y < 1678 || *y > 2261 || *h > 23 || *mi > 59 || *sec > 59) bad();
  std::size_t pos = 19;
  nanoseconds frac{};
  if (pos < s.size() && s[pos] == '.') {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (pos + 1 + n < s.size() && n < 9 && s[pos + 1 + n] >= '0' && s[pos + 1 + n] <= '9')
      v = v * 10 + (s[pos + 1 + n++] - '0');
    if (n == 0) bad();
    for (std::size_t i = n; i < 9; ++i) v *= 10;
    frac = nanoseconds(v);
    pos += 1 + n;
  }
  seconds offset{};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-') || !oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59)
      bad();
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  }
  if (pos != s.size()) bad();
  const auto local = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*sec) + frac;
  return {local - offset, offset};
}

std::string drawer::Marshal() const {
  nlohmann::ordered_json j;
  j["time"] = Time.RFC3339();
  j["uuid"] = UUID;
  j["oper"] = Oper;
  j["host"] = Host;
  j["addr"] = Addr;
  j["name"] = Name;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

drawer drawer::Unmarshal(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text);
  if (!j.is_object()) ozk::Raise(ozk::Sprintf("json: cannot unmarshal %s into drawer", j.type_name()));
  drawer d;
  if (const std::string t = jsonText(j, "time"); !t.empty()) d.Time = localTime::Parse(t);
  d.UUID = jsonText(j, "uuid");
  d.Oper = jsonText(j, "oper");
  d.Host = jsonText(j, "host");
  d.Addr = jsonText(j, "addr");
  d.Name = jsonText(j, "name");
  return d;
}

DrawerTable& drawers() {
  static DrawerTable table({.ttl = kDrawerLifetime, .capacity = kDrawerCapacity});
  return table;
}

std::string newDrawer(const std::string& login) {
  std::string token = randomToken();
  auto slot = std::make_shared<drawerSlot>();
  slot->d.UUID = token;
  slot->d.Oper = login;
  drawers().Set(token, std::move(slot));
  return token;
}

namespace {

// A refused admission, in the trail.
ozk::Err refused(const net::Request& r, const std::string& login, const std::string& host, const std::string& name,
                 ozk::Err why) {
  audit::Record("upload.refused", {{"client", r.RemoteHost()},
                                   {"login", login},
                                   {"host", host},
                                   {"file", name},
                                   {"reason", std::string(why.Text())}});
  return why;
}

// What the trail keeps of an upload's answer: its end, once for each
// stored file (the page asks again after the last chunk), or its refusal.
std::optional<zupo::Reply> auditUpload(const std::string& name, const zupo::Reply& reply) {
  const std::size_t slash = name.find('/');
  const auto slot = slash == std::string::npos ? std::nullopt : drawers().Get(name.substr(0, slash));
  if (!slot) return reply;
  const std::string file = name.substr(slash + 1);
  audit::Fields fields;
  {
    std::lock_guard lock((*slot)->mu);
    fields = {{"login", (*slot)->d.Oper}, {"host", (*slot)->d.Host}, {"file", file}};
  }
  if (!reply.OK()) {
    fields["reason"] = reply.Mesg();
    audit::Record("upload.refused", fields);
    return reply;
  }
  ozk::CatchLog([&] {
    const safefs::UniqueFd fd = safefs::OpenBeneath(Config().Upload->Store, name, O_RDONLY);
    if (!fd) throw ozk::SysError(errno, "open " + name);
    struct stat st{};
    ozk::Sys(::fstat(fd.get(), &st), "stat " + name);
    const std::string seen = ozk::Sprintf("%s %d %d", name, std::int64_t(st.st_ino), std::int64_t(st.st_mtime));
    {
      std::lock_guard lock((*slot)->mu);
      if (seen == (*slot)->finished) return;
      (*slot)->finished = seen;
    }
    // The digest reads the whole file: not while other uploads wait for the drawer.
    fields["size"] = std::int64_t(st.st_size);
    fields["md5"] = zupo::detail::md5OfFd(fd.get(), name);
    audit::Record("upload.finished", fields);
  });
  return reply;
}

}  // namespace

ozk::Err admitUpload(std::string& token, net::Request& r) {
  const std::string want = r.FormValue("token");
  const std::string host = r.FormValue("host");
  const std::string name = r.FormValue("name");

  const auto& hosts = Config().Hosts;
  const auto target = std::find_if(hosts.begin(), hosts.end(), [&](const HostEntry& h) { return h.name == host; });
  if (target == hosts.end() || target->addr.empty()) return refused(r, "", host, name, ozk::Error("file upload invalid"));

  const auto slot = drawers().Get(want);
  if (!slot) return refused(r, "", host, name, prohibited());
  if (reservedName(name)) return refused(r, (*slot)->d.Oper, host, name, ozk::Errorf("file name %q is reserved", name));

  return ozk::Catch([&] {
    // Held through the write, so that the last record written is the
    // last one made.
    const std::lock_guard lock((*slot)->mu);
    drawer next = (*slot)->d;
    next.Host = target->name;
    next.Addr = target->addr;
    next.Name = name;
    next.Time = localTime::Now();
    writeRecord(Config().Upload->Store, next);
    (*slot)->d = next;
    token = next.UUID;
    // Once per upload, at its first chunk.
    if (r.FormValue("idx") == "1") {
      audit::Record("upload.admitted",
                    {{"client", r.RemoteHost()}, {"login", next.Oper}, {"host", next.Host}, {"file", next.Name}});
    }
  });
}

void installUploadHandler(std::string_view pattern) {
  const std::shared_ptr<zupo::Handler> uh = Config().uh;
  ozk::Assert(uh != nullptr, "upload handler not configured");
  uh->WithLogger([](std::string_view text) {
      if (text.ends_with('\n')) text.remove_suffix(1);
      qel::Log(text);
    })
      .OnBeforeUpload(admitUpload)
      .OnAfterUpload([](const std::string& name, const zupo::Reply& reply, net::ResponseWriter&) {
        return auditUpload(name, reply);
      });
  net::DefaultRouter().Handle(pattern, [uh](net::ResponseWriter& w, net::Request& r) {
    // Only a signed-in guest holds a drawer token: anyone else is refused
    // before a byte of the body is read, so that strangers cannot hold the
    // workers with slow bodies.
    const net::Values& q = r.Query();
    if (r.Method() != "OPTIONS" && !q.Has("spec") && !drawers().Get(q.Get("t"))) {
      zupo::Reply(403, std::string(refused(r, "", "", "", prohibited()).Text())).Emit(w);
      return;
    }
    uh->ServeHTTP(w, r);
  });
}

}  // namespace zelno
