// The restricted unpickler of pickle uploads (quorl_shared._api._data).
#pragma once

#include "quorl_shared/common.h"

namespace quorl::api::data {

// SQLite stores values of at most 10^9 bytes (its default length limit), the
// most one upload's frame may take; no length or count that a pickle declares
// may pass it either.
constexpr long long kMaxFrameBytes = 1'000'000'000;

namespace pickle_guard {

// Makes the module's private unpickler class; called once when the module loads.
nb::object make_unpickler_class(const Scope &scope);

// Reads one uploaded pickle into a data frame or a series; anything else, or
// any pickle that would build something else on the way, is a ValueError.
nb::object read_pickle(nb::handle stream);

// Why a reader failed, for the answer: the error's text, or its class name
// when it has none (a bare EOFError for a stream cut short).
nb::str reason_of(nb::handle error);

}  // namespace pickle_guard
}  // namespace quorl::api::data
