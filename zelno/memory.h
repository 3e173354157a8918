#pragma once

namespace zelno {

// Gives memory the process has freed back to the system, before a long
// wait: an escort that waits for its SSH connection keeps only what it uses.
void ReturnFreedMemory();

}  // namespace zelno
