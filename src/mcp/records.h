// The tools' parameter and result records.
#pragma once

#include "mcp/record.h"

namespace brisel::mcp::records {

const Record& open_capture_params();
const Record& export_waveform_image_params();
const Record& close_capture_params();
const Record& wait_for_capture_params();
const Record& query_transactions_params();
const Record& export_report_params();

const Record& devices_result();
const Record& ack();
const Record& capture_status_result();
const Record& wait_for_capture_result();
const Record& transactions_result();
const Record& export_report_result();

}  // namespace brisel::mcp::records
