#pragma once

namespace zelno {

// Gives memory the process no longer needs back to the system, before a
// long wait: an escort that waits for its SSH connection keeps only what it
// uses. Debug information read for printing frames is dropped too.
void ReturnFreedMemory();

}  // namespace zelno
