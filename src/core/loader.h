// Binding the client library at run time: its seven entry points.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_types.h"
#include "core/error.h"

namespace brisel {

/// The seven bound entry points, in the order they are resolved. Plain data; a bound
/// library is never unloaded, so a copy stays valid for the rest of the process.
struct ClientLibrary {
  std::int32_t (*viSelectAppType)(std::int32_t) = nullptr;
  std::int32_t (*viOpenRM)() = nullptr;
  std::int32_t (*viCloseRM)() = nullptr;
  std::int32_t (*viWrite)(const char*) = nullptr;
  std::int32_t (*viRead)(char*, std::int32_t) = nullptr;
  std::int32_t (*viErrCode)() = nullptr;
  std::int32_t (*viGetCommandResult)() = nullptr;

  /// Finds and binds the library: `library_path` alone when given, else BRISEL_LIBRARY
  /// (when set and not empty) and then the platform's default bare name.
  [[nodiscard]] static std::expected<ClientLibrary, CoreError> load(const std::optional<std::string>& library_path);
};

}  // namespace brisel
