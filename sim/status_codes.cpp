// Names of the status codes the stand-in answers with, for its console log.
#include "sim/status_codes.h"

namespace brisel::sim {

const char* status_name(Status s) {
  // Every name of the table is a literal, so its view ends in a NUL.
  const common::StatusRow* row = common::find_status(code(s));
  return row != nullptr ? row->name.data() : "Other";
}

}  // namespace brisel::sim
