// What every module file of the package includes.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "native/classes.h"
#include "native/coro.h"
#include "native/errors.h"
#include "native/function.h"
#include "native/module.h"

namespace quorl {
namespace nb = nanobind;
using namespace nb::literals;
using native::Args;
using native::Scope;
}  // namespace quorl
