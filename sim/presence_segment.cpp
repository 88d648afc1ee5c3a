// System V segments are keyed by ftok() of a key file, and ftok() keeps only the low 16 bits of
// the file's inode: two key files whose inodes differ by a multiple of 65536 share a key, be
// they of two names or of one name in two temporary directories. With many stand-ins and test
// peers on one machine that happens, so a segment found under our key is checked for our name
// and our key file before the name is reported as taken.
#include "sim/presence_segment.h"

#include "sim/sim_platform.h"

#include <QByteArray>
#include <QFile>

#include <cstring>
#include <utility>

namespace brisel::sim {
namespace {

constexpr int NAME_BYTES = 16;
constexpr int KEY_BYTES = 1024;
constexpr int SEGMENT_SIZE = NAME_BYTES + KEY_BYTES;

// What an instance writes into its segment: its name, Latin-1, then its native key (on POSIX
// the key file's path, so its temporary directory), UTF-8, each zero-padded.
QByteArray signature_of(const QSharedMemory& memory, const QString& name) {
  QByteArray bytes = name.toLatin1().left(NAME_BYTES);
  bytes.append(NAME_BYTES - bytes.size(), '\0');
  bytes += memory.nativeKey().toUtf8().left(KEY_BYTES);
  bytes.append(SEGMENT_SIZE - bytes.size(), '\0');
  return bytes;
}

// A segment left by a killed instance has no one attached: attaching and detaching removes it.
void remove_stale(const QString& name) {
  QSharedMemory stale(name);
  if (stale.attach(QSharedMemory::ReadOnly)) stale.detach();
}

// Whether the segment now under the name's key was written by an instance of this name here,
// with this key file (so in this temporary directory).
bool held_by_this_name_here(const QString& name) {
  QSharedMemory other(name);
  if (!other.attach(QSharedMemory::ReadOnly)) return true;  // cannot tell: assume it is
  const QByteArray expected = signature_of(other, name);
  bool same = other.size() >= SEGMENT_SIZE;
  if (same) {
    other.lock();
    same = std::memcmp(other.constData(), expected.constData(), SEGMENT_SIZE) == 0;
    other.unlock();
  }
  other.detach();
  return same;
}

}  // namespace

PresenceSegment::PresenceSegment(QString name) : name_(std::move(name)) {}

PresenceSegment::~PresenceSegment() { release(); }

void PresenceSegment::release() {
  if (held()) memory_->detach();
  memory_.reset();
}

bool PresenceSegment::create() {
  // A fresh object each time: QSharedMemory keeps the key it computed once.
  memory_ = std::make_unique<QSharedMemory>(name_);
  if (!memory_->create(SEGMENT_SIZE)) return false;
  const QByteArray signature = signature_of(*memory_, name_);
  memory_->lock();
  std::memcpy(memory_->data(), signature.constData(), SEGMENT_SIZE);
  memory_->unlock();
  return true;
}

PresenceSegment::Outcome PresenceSegment::take(QString* error) {
  release();
  remove_stale(name_);
  if (create()) return Outcome::Held;
  // When the key file is new, a stale segment whose key collides can only be found now.
  if (memory_->error() == QSharedMemory::AlreadyExists) {
    remove_stale(name_);
    if (create()) return Outcome::Held;
  }
  if (memory_->error() == QSharedMemory::AlreadyExists && !held_by_this_name_here(name_) &&
      platform::renew_key_file(memory_->nativeKey()) && create()) {
    return Outcome::Held;
  }
  const bool taken = memory_->error() == QSharedMemory::AlreadyExists;
  *error = taken ? QStringLiteral("another application already runs as %1").arg(name_)
                 : QStringLiteral("cannot create the presence segment %1: %2").arg(name_, memory_->errorString());
  memory_.reset();
  return taken ? Outcome::HeldByAnother : Outcome::Failed;
}

}  // namespace brisel::sim
