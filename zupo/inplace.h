// Chunks that arrive in order are written once, straight after the chunks
// before them in the first chunk's file, so that the merge finds the file
// all but done and moves it instead of copying it.
//
// The queue keeps its layout, one file per chunk: the first chunk's file
// carries the extended attribute "user.zupo.own" with the length of its own
// bytes, and each chunk k > 1 joined to it is an empty file that carries
// "user.zupo.at" with the offset and length of its bytes there. Joined
// chunks always form one run 2..p. Bytes after the end of that run are left
// over from a write that did not finish and are cut off before the next one.
// Where the file system keeps no such attributes, chunks are stored on
// their own as before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zupo::detail {

// Forgets the joined chunks from `idx` on (from 2 on for the first chunk),
// last first, so that an interruption leaves the run intact up to where it
// stopped. Called before chunk `idx` is stored again.
void unjoinFrom(int wdir, std::string_view name, std::int64_t idx, std::int64_t cnt);

// Stores chunk `idx` of `cnt` from memory, after unjoinFrom: the first one
// able to take the chunks after it, a later one joined to it when chunks 1
// to idx-1 are, and else in a file of its own. `admit` is asked
// once the bytes are written and before they count; false when it refused,
// and the chunk is not stored.
bool storeChunk(int wdir, std::string_view name, std::int64_t idx, std::int64_t cnt, std::string_view data,
                const std::function<bool()>& admit);

// The joined run of the first chunk's file, as the merge takes it.
struct JoinedRun {
  std::int64_t bytes = 0;  // the length of chunks 1 to next-1 in the file
  std::int64_t next = 2;   // the first chunk stored on its own
};
// Raises when a joined chunk is found out of place.
JoinedRun joinedRun(int wdir, std::string_view name, std::int64_t cnt, int first);

// Drops the mark that let the first chunk's file take the chunks after it,
// once it leaves the queue.
void unmarkFirst(int fd);

// Whether the chunk file open as `fd` is joined to the first one.
bool isJoined(int fd);

}  // namespace zupo::detail
