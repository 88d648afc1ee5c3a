// The rules that turn a failed status of the client library into the core's error.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/status_code.h"

namespace brisel {

/// The command rule: a failed write, read, poll or application-type selection.
CoreError command_error(StatusCode status);
/// The open rule: a failed viOpenRM, naming the server of `app_type_value`.
CoreError open_error(StatusCode status, std::int32_t app_type_value);

}  // namespace brisel
