// Shared between the library's own files.
#pragma once

#include <string_view>

#include "ozk/error.h"
#include "qel/item.h"

namespace qel {

// Reports a failure of the library's own file handling on the standard
// error stream; a permission failure moves logging to the temporary
// directory. True when there was a failure.
bool onErr(const ozk::Err& err);

bool isPermission(const ozk::Err& err);

// LogItem::Flush without taking the record's lock, for a caller that holds
// it already.
ozk::Err writeText(const LogItem& item, Output& out);

// Writes all of `text` to `fd`, going on after short writes.
ozk::Err writeAll(int fd, std::string_view text);

}  // namespace qel
