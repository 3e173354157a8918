#include "zupo/merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "ozk/assert.h"
#include "ozk/catch.h"
#include "ozk/format.h"
#include "zupo/files.h"
#include "zupo/inplace.h"

namespace zupo::detail {

namespace {

mergeReply mergeChunks(const mergeRequest& req, bool& cleanupDue) {
  std::error_code ec;
  std::filesystem::create_directories(req.store, ec);
  ozk::Assert(ec, "mkdir " + req.store);

  safefs::UniqueFd wdir(::open(req.wdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!wdir && errno == ENOENT) return {"0", 200};  // an earlier merge of the same upload took it
  if (!wdir) throw ozk::SysError(errno, "open " + req.wdir);
  cleanupDue = true;
  // Nothing left of the upload: its chunks went into an earlier merge.
  if (scanChunks(wdir.get(), req.name, req.cnt).present == 0) return {"0", 200};

  const safefs::UniqueFd store = openDir(req.store);
  const std::string hidden = "." + req.name;
  const std::string hiddenPath = req.store + "/" + hidden;
  bool written = false;
  try {
    safefs::UniqueFd out;
    JoinedRun run;
    {
      // Taken with the chunks joined to it while nobody stores chunks here.
      std::unique_lock<std::mutex> lock;
      if (req.commit) lock = std::unique_lock(*req.commit);
      const std::string firstName = chunkName(req.name, 1, req.cnt);
      const safefs::UniqueFd first(::openat(wdir.get(), firstName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!first) throw ozk::SysError(errno, "open " + req.wdir + "/" + firstName);
      run = joinedRun(wdir.get(), req.name, req.cnt, first.get());
      if (::renameat(wdir.get(), firstName.c_str(), store.get(), hidden.c_str()) == 0) {
        written = true;
        out.reset(::openat(store.get(), hidden.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!out) throw ozk::SysError(errno, "open " + hiddenPath);
        unmarkFirst(out.get());
      } else {
        if (errno != EXDEV) throw ozk::SysError(errno, "rename to " + hiddenPath);
        out.reset(::openat(store.get(), hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) throw ozk::SysError(errno, "open " + hiddenPath);
        written = true;
        copyFd(first.get(), out.get(), hiddenPath);
      }
    }
    // Anything a write left after the run is not part of the file.
    ozk::Sys(::ftruncate(out.get(), run.bytes), "truncate " + hiddenPath);
    ozk::Sys(::lseek(out.get(), 0, SEEK_END), "seek " + hiddenPath);
    for (std::int64_t i = run.next; i <= req.cnt; ++i) {
      const std::string chunk = chunkName(req.name, i, req.cnt);
      const safefs::UniqueFd in(::openat(wdir.get(), chunk.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) throw ozk::SysError(errno, "open " + req.wdir + "/" + chunk);
      if (isJoined(in.get())) throw ozk::Error(ozk::Sprintf("chunk %d of %s is out of place", i, req.name));
      copyFd(in.get(), out.get(), hiddenPath);
    }
    struct stat st{};
    ozk::Sys(::fstat(out.get(), &st), "stat " + hiddenPath);
    ozk::Sys(::close(out.release()), "close " + hiddenPath);
    if (st.st_size == 0 || st.st_size > req.limit) {
      ::unlinkat(store.get(), hidden.c_str(), 0);
      return st.st_size == 0 ? mergeReply{"empty upload", 400} : mergeReply{"file too large", 413};
    }
    const std::string target = req.vrfy ? chunkName(req.name, 1, 1) : req.name;
    ozk::Sys(::renameat(store.get(), hidden.c_str(), store.get(), target.c_str()), "rename " + hiddenPath);
    return {"0", 200};
  } catch (...) {
    if (written) ::unlinkat(store.get(), hidden.c_str(), 0);
    throw;
  }
}

// The worker's hand-over queue: a request thread waits until the worker has
// taken its request and answered it.
class Worker {
 public:
  Worker() { std::thread([this] { run(); }).detach(); }

  mergeReply submit(const mergeRequest& req) {
    Job job{req, {}};
    auto reply = job.done.get_future();
    {
      const std::lock_guard lock(mu_);
      jobs_.push_back(&job);
    }
    cv_.notify_one();
    return reply.get();
  }

 private:
  struct Job {
    const mergeRequest& req;
    std::promise<mergeReply> done;
  };

  [[noreturn]] void run() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      job->done.set_value(merge(job->req));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

Worker& worker() {
  // Never destroyed: request threads may still hand over merges while the
  // process exits.
  static Worker* const w = new Worker();
  return *w;
}

}  // namespace

mergeReply merge(const mergeRequest& req) {
  bool cleanupDue = false;
  mergeReply reply;
  try {
    reply = mergeChunks(req, cleanupDue);
  } catch (...) {
    reply = {std::string(ozk::Err::Current().Text()), 500};
  }
  // The queue directory stays: the requesting thread removes it once no
  // other chunk request uses it.
  if (cleanupDue) cleanup(req.wdir, req.name, false);
  return reply;
}

void startMergeWorker() { (void)worker(); }

mergeReply requestMerge(const mergeRequest& req) { return worker().submit(req); }

}  // namespace zupo::detail
