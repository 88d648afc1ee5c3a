// The shared-memory segment whose existence tells clients that the application runs.
#pragma once

#include <QSharedMemory>
#include <QString>

#include <memory>

namespace brisel::sim {

class PresenceSegment {
 public:
  enum class Outcome { Held, HeldByAnother, Failed };

  explicit PresenceSegment(QString name);
  /// Releases the segment: the last detach removes it.
  ~PresenceSegment();
  PresenceSegment(const PresenceSegment&) = delete;
  PresenceSegment& operator=(const PresenceSegment&) = delete;

  /// Creates the segment under the name. A segment that a killed instance left is removed
  /// first. When the name's key is taken by a live segment that is not an instance of this
  /// name, the key file is renewed so that the name gets a key of its own. `error` is set
  /// unless the outcome is Held.
  Outcome take(QString* error);
  void release();
  bool held() const { return memory_ && memory_->isAttached(); }

 private:
  bool create();

  QString name_;
  std::unique_ptr<QSharedMemory> memory_;
};

}  // namespace brisel::sim
