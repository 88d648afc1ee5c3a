// The names a person most likely meant when they typed one that does not exist: subcommands
// of brisel, options of either program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brisel {

/// The names of `names` nearest to `typed`, in their order; empty when none is near enough.
/// Tried in turn, the first rule that finds any wins:
///   1. names that begin with what was typed ("export" gives export-image and export-report);
///   2. the longest name that what was typed begins with, followed by "-" or "_"
///      ("close-capture" gives close);
///   3. the names fewest edits away, "_" and "-" taken as one, when that is at most a third of
///      what was typed and never more than two for a short word ("imx" gives idn).
std::vector<std::string> nearest_names(std::string_view typed, const std::vector<std::string>& names);

/// "; did you mean 'a'?" or "; did you mean 'a' or 'b'?"; empty for no names.
std::string did_you_mean(const std::vector<std::string>& names);

}  // namespace brisel
