#pragma once
// What the machine can still hold: commands compare their estimated need with it before they allocate, so a
// size the machine cannot hold is refused at once instead of after gigabytes of swapping.

namespace Tessarin::App {

/// MemAvailable of /proc/meminfo in bytes, or 0 when it cannot be read (then no check is made).
double availableMemoryBytes();

}  // namespace Tessarin::App
