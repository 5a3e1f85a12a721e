#pragma once

// A thread's own copy of the process's credentials, for threads that open
// many files.

namespace orvin_sys {

// Gives the calling thread a copy of its credentials that no other thread
// shares, the same in every right: the same user and group ids, groups,
// capabilities and keep-capabilities flag. Every file opened takes a
// reference on the credentials of the thread that opens it, and the last
// close drops it; threads that share one copy make that one count bounce
// between their processors on every open and close (on 15 CPUs, an eighth
// of a walk's time). Returns false, the thread keeping the shared copy,
// where the kernel refuses (the keep-capabilities flag locked).
bool own_credentials();

}  // namespace orvin_sys
