#pragma once
// The stream sockets lend each read a scratch buffer from one pool; a few
// wait idle for the next reads.

#include <cstddef>

// Frees the read buffers waiting idle, after a load peak; answers how many.
size_t GCDStreamSocketReleaseIdleReadBuffers();
