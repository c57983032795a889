#pragma once
// A mutex that spins a little before it sleeps: glibc's adaptive kind. For critical sections of a
// few pointer moves that many threads take: std::mutex puts a thread that finds it held to sleep
// on the futex at once, and waking it takes far longer than any holder keeps the lock. The
// scheduler's injection queue is one: a driving thread that moves its overflow there while workers
// take from it slept on the queue's std::mutex again and again, and on 8 and 15 cores peerdrill's
// read phases took a fifth to a quarter longer.

#include <pthread.h>

namespace korvo::detail {

class AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept {
    pthread_mutexattr_t attributes{};
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_{};
};

}  // namespace korvo::detail
