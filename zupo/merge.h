// The merge worker: one thread per process that joins the chunks of
// finished uploads, one upload at a time in the order of arrival.
#pragma once

#include <cstdint>
#include <string>

namespace zupo::detail {

struct mergeRequest {
  std::string store;  // directory of the finished file (made with its parents)
  std::string wdir;   // the upload's queue directory
  std::string name;
  std::int64_t limit = 0;
  bool vrfy = false;  // the merged file waits for verification under "<name>.chunk_1_of_1"
  std::int64_t cnt = 0;
};

struct mergeReply {
  std::string stat;
  int code = 0;
};

// The merge itself, as the worker runs it: chunks 1 to cnt are appended to
// store/.name, which is then renamed to its final name; the chunks are
// removed. Failures become a reply with code 500.
mergeReply merge(const mergeRequest& req);

// Starts the process's merge worker unless it runs already.
void startMergeWorker();

// Hands the request to the worker and waits for its reply.
mergeReply requestMerge(const mergeRequest& req);

}  // namespace zupo::detail
