// The restricted unpickler of pickle uploads (quorl_shared._api._data).
#pragma once

#include "quorl_shared/common.h"

namespace quorl::api::data::pickle_guard {

// Makes the module's private unpickler class; called once when the module loads.
nb::object make_unpickler_class(const Scope &scope);

// Reads one uploaded pickle into a data frame or a series; anything else, or
// any pickle that would build something else on the way, is a ValueError.
// No length or count that the pickle declares may pass `bound` (bytes).
nb::object read_pickle(nb::handle stream, long long bound);

// Why a reader failed, for the answer: the error's text, or its class name
// when it has none (a bare EOFError for a stream cut short).
nb::str reason_of(nb::handle error);

}  // namespace quorl::api::data::pickle_guard
