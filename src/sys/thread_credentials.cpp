// A thread's own copy of its credentials.
//
// Setting a thread's keep-capabilities flag makes the kernel replace that
// thread's credentials with a new copy, whatever the value; set to the value
// it already has, the copy differs from the old in nothing but its address.
// The flag belongs to the thread, and the raw prctl changes only the calling
// thread's credentials (the C library's set*id calls change every thread's).

#include "sys/thread_credentials.hpp"

#include <sys/prctl.h>

namespace orvin_sys {

bool own_credentials() {
  const int keep = ::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0);
  if (keep < 0) return false;
  return ::prctl(PR_SET_KEEPCAPS, static_cast<unsigned long>(keep), 0, 0, 0) == 0;
}

}  // namespace orvin_sys
