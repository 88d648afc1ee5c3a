// The application types as the core uses them: the --app-type choice of both programs, the value
// selected in the client library, the server it names and the report read first. All of it
// derives from the one table in common/app_type_table.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

/// The application to connect to, as chosen with --app-type: one per row of the table, in its order.
enum class AppType { Kr, Dmx, Gsl, Rjm, Qv, Hz2k, Hz3k };
/// The type both programs select when none is given.
inline constexpr AppType DEFAULT_APP_TYPE = AppType::Kr;

/// "kr", "dmx", ... matched exactly; empty for anything else.
std::optional<AppType> parse_app_type(std::string_view text);
/// The command-line spelling, "kr" ... "hz3k".
std::string_view app_type_name(AppType type);
/// The value passed to viSelectAppType: 0, 1, 2, 3, 4, 100, 101.
std::int32_t app_type_value(AppType type);
/// Every command-line spelling, in the order the programs list them.
std::vector<std::string> app_type_names();
/// The spellings as a list for messages: "kr, dmx, gsl, rjm, qv, hz2k, hz3k".
std::string app_type_name_list();

/// The application's server name for an application-type value ("Corva_KR40", ...). A value
/// that no type has names the raw-data type's server.
std::string_view server_name_for(std::int32_t app_type_value);
/// Whether report detection tries the exerciser report before the decode report.
bool detects_exerciser_first(std::int32_t app_type_value);
/// Whether the library answers this type's commands inside viWrite.
bool answers_inside_write(std::int32_t app_type_value);

}  // namespace brisel
