// The escort's command menu: `connect <server>` and `exit`, with completion
// of the commands and of the configured host names.
#pragma once

#include <string>
#include <vector>

#include "prompt/prompt.h"

namespace zelno {

// Builds the host suggestions once, before the prompt starts: one per
// configured host whose address resolves, in configuration order. A host
// without a name is offered, and found by connect, under its address.
void initServerList();

// The suggestions for the text before the cursor.
std::vector<prompt::Suggest> completer(const prompt::Document& d);

// Runs one entered line.
void executor(const std::string& line);

}  // namespace zelno
