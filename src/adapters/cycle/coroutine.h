#pragma once
// A body of code on a stack of its own, run a stretch at a time: the host
// resumes it, it yields back, and where it stood is kept until the next resume.
#include <ucontext.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace adapters {

class Coroutine {
 public:
  // The stack is taken here, once: resuming and yielding allocate nothing.
  Coroutine(std::size_t stackBytes, std::function<void()> body);
  // A body that has not ended is unwound first: its next yield throws Unwind.
  ~Coroutine();
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;

  // Runs the body until it yields or ends. Rethrows what the body let out.
  void resume();
  // From inside the body: back to the resumer.
  void yield();
  bool done() const { return done_; }
  bool inside() const { return inside_; }
  // True while the body is being unwound: it must not yield again.
  bool unwinding() const { return unwinding_; }

  // What a yield throws while the coroutine is being destroyed; no std::exception,
  // so that the body's own handlers let it through.
  struct Unwind {};

 private:
  static void Entry(unsigned low, unsigned high);
  void run();
  void switchToBody();
  void switchToHost(bool leaving);

  std::size_t stackBytes_;
  std::unique_ptr<char[]> stack_;
  std::function<void()> body_;
  ucontext_t host_{}, own_{};
  std::exception_ptr error_;
  bool started_ = false, done_ = false, inside_ = false, unwinding_ = false;
  // For the sanitizers, which must be told of every switch of stacks (unused without them).
  [[maybe_unused]] void* hostFakeStack_ = nullptr;
  [[maybe_unused]] void* ownFakeStack_ = nullptr;
  [[maybe_unused]] const void* hostStackBottom_ = nullptr;
  [[maybe_unused]] std::size_t hostStackSize_ = 0;
  [[maybe_unused]] void* hostFiber_ = nullptr;
  [[maybe_unused]] void* ownFiber_ = nullptr;
};

}  // namespace adapters
