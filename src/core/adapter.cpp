// The adapter's simple operations: identity, capture files, images, start, stop and status.
#include "core/adapter.h"

#include "core/commands.h"

namespace brisel {
namespace {

// Operations whose result is nothing accept any reply, absent or not.
std::expected<void, CoreError> ignore_reply(std::expected<std::optional<std::string>, CoreError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace

Adapter::Adapter(Session session, std::unique_ptr<ExportFiles> files, std::uint64_t max_scan_rows)
    : session_(std::move(session)), files_(std::move(files)), max_scan_rows_(max_scan_rows) {}

std::expected<std::string, CoreError> Adapter::query(std::string_view command) {
  return require_reply(session_.command(command));
}

std::expected<std::string, CoreError> Adapter::identity() { return query(command::IDENTITY); }

std::expected<std::vector<std::string>, CoreError> Adapter::list_devices() {
  auto id = identity();
  if (!id) return std::unexpected(std::move(id.error()));
  return std::vector<std::string>{std::move(*id)};
}

std::expected<void, CoreError> Adapter::open_capture(std::string_view path) {
  auto command = open_capture_command(path);
  if (!command) return std::unexpected(std::move(command.error()));
  return ignore_reply(session_.command(*command));
}

std::expected<void, CoreError> Adapter::export_waveform_image(std::string_view path) {
  auto command = waveform_image_command(path);
  if (!command) return std::unexpected(std::move(command.error()));
  return ignore_reply(session_.command(*command));
}

std::expected<void, CoreError> Adapter::close_capture(bool all) {
  return ignore_reply(session_.command(close_capture_command(all)));
}

std::expected<void, CoreError> Adapter::start_capture() {
  return ignore_reply(session_.command(command::CAPTURE_START));
}

std::expected<void, CoreError> Adapter::stop_capture() { return ignore_reply(session_.command(command::CAPTURE_STOP)); }

std::expected<CaptureStatus, CoreError> Adapter::read_capture_status(bool ask_ready) {
  CaptureStatus status;
  auto state = query(command::CAPTURE_STATE);
  if (!state) return std::unexpected(std::move(state.error()));
  if (ask_ready) {
    auto ready = query(command::READY);
    if (!ready) return std::unexpected(std::move(ready.error()));
    status.ready = is_one(*ready);
  }
  auto triggered = query(command::CAPTURE_TRIGGERED);
  if (!triggered) return std::unexpected(std::move(triggered.error()));
  auto progress = query(command::CAPTURE_PROGRESS);
  if (!progress) return std::unexpected(std::move(progress.error()));
  status.state = std::move(*state);
  status.triggered = is_one(*triggered);
  status.progress_percent = parse_percent(*progress);
  return status;
}

std::expected<CaptureStatus, CoreError> Adapter::capture_status() { return read_capture_status(true); }

}  // namespace brisel
