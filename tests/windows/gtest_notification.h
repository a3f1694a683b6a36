// GoogleTest's Notification, for a C++ runtime without std::mutex.
//
// The cross build's compiler (the Win32-threads MinGW-w64 one of
// cmake/mingw-w64-x86_64.cmake) has a C++ runtime without std::mutex and
// std::condition_variable, with which GoogleTest 1.12 defines this one class
// of its threading support. The top CMakeLists.txt puts this header before
// every source of the tests and of GoogleTest itself, with
// GTEST_HAS_NOTIFICATION_ set so that GoogleTest takes this class instead of
// defining its own. GoogleTest uses it only to start the threads of its own
// ThreadWithParam, which no test here starts; a flag that the waiting
// thread spins on does what it must.
#ifndef GASPALL_TESTS_WINDOWS_GTEST_NOTIFICATION_H_
#define GASPALL_TESTS_WINDOWS_GTEST_NOTIFICATION_H_

#include <atomic>

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() : notified_(false) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { notified_.store(true, std::memory_order_release); }

  void WaitForNotification() {
    while (!notified_.load(std::memory_order_acquire)) {
    }
  }

 private:
  std::atomic<bool> notified_;
};

}  // namespace internal
}  // namespace testing

#endif  // GASPALL_TESTS_WINDOWS_GTEST_NOTIFICATION_H_
