// Two reference counts ThreadSanitizer cannot see, so that dropping the last
// reference on another thread looks like a race with earlier readers:
//   * Asio's executor counts: a release decrement, then an acquire
//     std::atomic_thread_fence, which ThreadSanitizer does not model;
//   * std::exception_ptr's count, kept inside the uninstrumented libstdc++
//     (exceptions cross threads with every failed task).
// Only these frees are suppressed. Every binary using the primitives links
// this object through Parking.
#if defined(__SANITIZE_THREAD__)

extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n";
}

namespace kestrune::async::detail {
// Referenced from parking.cpp so the linker keeps this object.
void keep_tsan_suppressions() {}
}  // namespace kestrune::async::detail

#endif
