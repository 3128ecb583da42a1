// Holding a Python lock object for the length of a C++ scope.
#pragma once

#include <nanobind/nanobind.h>

namespace native {
namespace nb = nanobind;

// `with lock:` for a threading.Lock or RLock. Its acquire waits with the GIL
// released, so a holder that needs the GIL back (after a call into a driver
// that let it go) can always get it and finish.
class LockGuard {
public:
    explicit LockGuard(nb::handle lock);
    ~LockGuard();
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    nb::object lock_;
};

}  // namespace native
