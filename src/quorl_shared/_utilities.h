// Identifier and name-slug makers shared by Utilities and types._types_shared.
#pragma once

#include "quorl_shared/common.h"

namespace quorl::utilities {

// A new identifier: the Hashids encoding of a draw from the OS random source.
nb::object new_id();
// A random person-like name from `fake`, slugified.
nb::object name_slug(nb::handle fake);

extern const char *const kNewIdDoc;
extern const char *const kNameSlugDoc;
extern const char *const kNewIdFunctionDoc;
extern const char *const kNameSlugFunctionDoc;

}  // namespace quorl::utilities
