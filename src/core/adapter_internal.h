// Reply rules shared by the adapter's operations; not part of the core's interface.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace brisel::detail {

/// A query that needs a reply: an absent one is `Command` carrying `NoReturnData`.
std::expected<std::string, CoreError> require_reply(
    std::expected<std::optional<std::string>, CoreError> result);

/// The "1" rule: true exactly when the reply, trimmed, is the single character 1.
bool is_one(std::string_view reply);

}  // namespace brisel::detail
