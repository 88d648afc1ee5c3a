// Locking the client's QMutex so that ThreadSanitizer sees it: Qt's own mutex and wait
// condition code is not instrumented, so each lock and unlock is also announced to it.
#pragma once

#include <QMutex>
#include <QWaitCondition>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace brisel::client {

inline void announce_acquire([[maybe_unused]] QMutex& mutex) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(&mutex);
#endif
}

inline void announce_release([[maybe_unused]] QMutex& mutex) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&mutex);
#endif
}

/// QMutexLocker with the announcements.
class ClientLock {
 public:
  explicit ClientLock(QMutex& mutex) : mutex_(mutex) { relock(); }
  ~ClientLock() {
    if (locked_) unlock();
  }
  ClientLock(const ClientLock&) = delete;
  ClientLock& operator=(const ClientLock&) = delete;

  void unlock() {
    announce_release(mutex_);
    locked_ = false;
    mutex_.unlock();
  }
  void relock() {
    mutex_.lock();
    locked_ = true;
    announce_acquire(mutex_);
  }

 private:
  QMutex& mutex_;
  bool locked_ = false;
};

/// QWaitCondition::wait with `mutex` held, announcing the unlock and relock inside it.
inline bool wait_on(QWaitCondition& condition, QMutex& mutex, unsigned long ms) {
  announce_release(mutex);
  const bool woken = condition.wait(&mutex, ms);
  announce_acquire(mutex);
  return woken;
}

}  // namespace brisel::client
