// What every module file of the package includes.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "native/classes.h"
#include "native/coro.h"
#include "native/errors.h"
#include "native/function.h"
#include "native/module.h"
#include "native/pyops.h"

namespace quorl {
namespace nb = nanobind;
using namespace nb::literals;
using native::Args;
using native::Scope;
using native::attr_or_none;
using native::equals;
using native::less;
using native::format_empty;
using native::import_name;
using native::is_instance;
using native::is_text;
using native::str_of;
using native::to_list;
using native::truthy;

// `from quorl_shared import name` at call time: the root makes its singletons
// after most of its modules have loaded.
inline nb::object from_root(const char *name) { return import_name("quorl_shared", name); }
}  // namespace quorl
