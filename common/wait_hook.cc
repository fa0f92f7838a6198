/*
 * Runs the calling thread's hook around its waits, or nothing when none is set.
 */
#include "common/wait_hook.h"

namespace common {

namespace {

thread_local WaitHook* thread_hook = nullptr;

}  // namespace

void set_wait_hook(WaitHook* hook) { thread_hook = hook; }

void before_thread_wait() {
  if (thread_hook != nullptr) thread_hook->before_thread_wait();
}

// Remembered, so that after_wait reaches the same hook even if another is set meanwhile.
BlockingWait::BlockingWait() : hook_(thread_hook) {
  if (hook_ != nullptr) hook_->before_wait();
}

BlockingWait::~BlockingWait() {
  if (hook_ != nullptr) hook_->after_wait();
}

}  // namespace common
