// Text helpers shared by the core: UTF-8 validation, Unicode trimming and lower-casing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace brisel::text {

/// Empty when `bytes` is valid UTF-8, else where and how it first fails.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

/// `utf8` without leading and trailing Unicode White_Space. `utf8` must be valid UTF-8.
std::string_view trim(std::string_view utf8);
/// True when `utf8` is empty or holds only Unicode White_Space.
bool is_blank(std::string_view utf8);

/// Full Unicode lower-casing (ICU, root locale). `utf8` must be valid UTF-8.
std::string to_lower(std::string_view utf8);

}  // namespace brisel::text
