// Binding the client library at run time: its seven entry points and the application type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
  static std::expected<ClientLibrary, CoreError> load(const std::optional<std::string>& library_path);
};

/// The application to connect to, as chosen with --app-type.
enum class AppType { Kr, Dmx, Gsl, Rjm, Qv, Hz2k, Hz3k };

/// "kr", "dmx", ... matched exactly; empty for anything else.
std::optional<AppType> parse_app_type(std::string_view text);
/// The command-line spelling, "kr" ... "hz3k".
std::string_view app_type_name(AppType type);
/// The value passed to viSelectAppType: 0, 1, 2, 3, 4, 100, 101.
std::int32_t app_type_value(AppType type);

}  // namespace brisel
