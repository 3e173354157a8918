// The merge worker: one thread per process that joins the chunks of
// finished uploads, one upload at a time in the order of arrival.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zupo::detail {

struct mergeRequest {
  std::string store;  // directory of the finished file (made with its parents)
  std::string wdir;   // the upload's queue directory
  std::string name;
  std::int64_t limit = 0;
  bool vrfy = false;  // the merged file waits for verification under "<name>.chunk_1_of_1"
  std::int64_t cnt = 0;
  std::mutex* commit = nullptr;  // held by whoever stores chunks of the queue directory
};

struct mergeReply {
  std::string stat;
  int code = 0;
};

// The merge itself, as the worker runs it: the first chunk's file, with the
// chunks joined to it, becomes store/.name (copied only where the two
// directories lie on different file systems); the other chunks are appended
// to it, and it is renamed to its final name; the chunks are removed.
// Failures become a reply with code 500.
mergeReply merge(const mergeRequest& req);

// Starts the process's merge worker unless it runs already.
void startMergeWorker();

// Hands the request to the worker and waits for its reply.
mergeReply requestMerge(const mergeRequest& req);

}  // namespace zupo::detail
