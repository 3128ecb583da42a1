// What the upload routes (_data) and the stored-data routes (_data_store) share.
#pragma once

#include <semaphore>

#include "quorl_shared/common.h"

namespace quorl::api::data_shared {

// Binds what the functions below call; each module calls it when it loads.
void bind();

// The routes' one tag.
nb::list tags();

// SQLite answers "database is locked" once its busy wait has run out.
bool database_busy(nb::python_error &e);

// 503, with the wait that the outage answer asks for too.
[[noreturn]] void answer_busy();

// One of a few turns at work that holds the interpreter lock for long
// stretches (parsing, pickling, loading and writing frames), so that the
// server's event loop gets the lock between them. Waiting happens without it.
class Turn {
public:
    explicit Turn(std::counting_semaphore<> &turns) : turns_(turns) {
        nb::gil_scoped_release unlocked;
        turns_.acquire();
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn() { turns_.release(); }

private:
    std::counting_semaphore<> &turns_;
};

// Hands freed memory back when a request's heavy work is over, however it
// ends: each thread's malloc arena would otherwise keep the largest frame it
// has seen, and arrow's pool what a parquet file decoded to (`arrow`).
class MemoryReturned {
public:
    explicit MemoryReturned(bool arrow) : arrow_(arrow) {}
    MemoryReturned(const MemoryReturned &) = delete;
    MemoryReturned &operator=(const MemoryReturned &) = delete;
    ~MemoryReturned();

private:
    bool arrow_;
};

}  // namespace quorl::api::data_shared
