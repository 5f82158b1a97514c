// The service's ports are fixed (127.0.0.1:55555 for the library, :44420 and :44421 for the service).
// Tests and the benchmark take them in a network namespace of their own where the system lets one
// be made, so another process holding them on the machine cannot disturb a run; where none can be
// made, a run that finds them held skips and says why.
#pragma once

#include <string>

namespace svclinktest {

// Moves this process, and the children it starts later, into a new network namespace with its
// loopback up. Call it before any thread or socket exists. False when the system refuses, or when
// SVCLINK_SHARED_NETWORK is set (to run in the machine's own network on purpose).
bool enterPrivateNetwork();

// "127.0.0.1:N is held by another process" for the first fixed port that cannot be bound, or empty.
std::string heldServicePort();

} // namespace svclinktest
