/*
 * Runs a body on a stack of its own by swapping ucontext contexts: resume() swaps the host out for
 * the body, and yield() swaps back. When the body ends, run() makes the last swap itself. An
 * exception cannot cross from one stack to the other, so run() keeps it in error_ and resume()
 * rethrows it on the host's side.
 */
#include "adapters/cycle/coroutine.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace adapters {

Coroutine::Coroutine(std::size_t stackBytes, std::function<void()> body)
    : stackBytes_(stackBytes), stack_(new char[stackBytes]), body_(std::move(body)) {
  if (getcontext(&own_) != 0) throw std::runtime_error("cannot make a context for the program");
  own_.uc_stack.ss_sp = stack_.get();
  own_.uc_stack.ss_size = stackBytes_;
  // With no successor context, returning from Entry would end the thread; run() must leave through
  // switchToHost instead.
  own_.uc_link = nullptr;
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  // makecontext passes int arguments, so the pointer goes as two halves: 0x7f1234567890 becomes
  // low 0x34567890 and high 0x7f12, which Entry joins again.
  makecontext(&own_, reinterpret_cast<void (*)()>(&Coroutine::Entry), 2, static_cast<unsigned>(self),
              static_cast<unsigned>(static_cast<std::uint64_t>(self) >> 32));
#if defined(__SANITIZE_THREAD__)
  ownFiber_ = __tsan_create_fiber(0);
#endif
}

Coroutine::~Coroutine() {
  // A body never started has nothing on its stack to unwind.
  if (started_ && !done_) {
    unwinding_ = true;
    try {
      resume();
    } catch (...) {
      // Destroying: what the body says while it unwinds is not heard.
    }
  }
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(ownFiber_);
#endif
}

void Coroutine::Entry(unsigned low, unsigned high) {
  const auto self = static_cast<std::uintptr_t>((static_cast<std::uint64_t>(high) << 32) | low);
  reinterpret_cast<Coroutine*>(self)->run();
}

void Coroutine::run() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &hostStackBottom_, &hostStackSize_);
#endif
  try {
    if (!unwinding_) body_();
  } catch (const Unwind&) {
  } catch (...) {
    error_ = std::current_exception();
  }
  // Set before the last switch, so that resume() never enters the finished context again.
  done_ = true;
  switchToHost(true);
}

void Coroutine::resume() {
  if (done_ || inside_) return;
  started_ = true;
  switchToBody();
  // The exchange empties error_ first, so one failure is thrown once.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void Coroutine::yield() {
  if (!inside_) return;
  switchToHost(false);
  // With another exception in flight, as when a destructor yields during unwinding, a second throw
  // could terminate the program; yield then simply returns.
  if (unwinding_ && std::uncaught_exceptions() == 0) throw Unwind{};
}

void Coroutine::switchToBody() {
  inside_ = true;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&hostFakeStack_, stack_.get(), stackBytes_);
#endif
#if defined(__SANITIZE_THREAD__)
  hostFiber_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(ownFiber_, 0);
#endif
  swapcontext(&host_, &own_);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(hostFakeStack_, nullptr, nullptr);
#endif
  inside_ = false;
}

void Coroutine::switchToHost(bool leaving) {
  (void)leaving;  // only the address sanitizer asks
#if defined(__SANITIZE_ADDRESS__)
  // Null on the last switch lets the sanitizer free the body's fake stack.
  __sanitizer_start_switch_fiber(leaving ? nullptr : &ownFakeStack_, hostStackBottom_, hostStackSize_);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(hostFiber_, 0);
#endif
  swapcontext(&own_, &host_);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(ownFakeStack_, &hostStackBottom_, &hostStackSize_);
#endif
}

}  // namespace adapters
