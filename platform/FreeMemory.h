// Hands memory the program has freed back to the system. A long-running
// process that now and then handles large buffers (a firmware image, say)
// would otherwise keep the freed pages resident while it sits idle.
#pragma once

namespace platform {

void ReleaseFreeMemory();

}  // namespace platform
