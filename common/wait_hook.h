#ifndef COMMON_WAIT_HOOK_H_
#define COMMON_WAIT_HOOK_H_

namespace common {

// Called around each blocking wait of the calling thread: a poll for a
// connection's socket (connecting, sending, receiving) or for a key; also
// around work of a connection that touches nothing shared (an article's
// lines into its own batch). Waits may lie inside such work. A run
// that fetches over several connections at once, one thread each, gives
// up its shared state there and takes it back after, so that one
// connection's round trips overlap the others' work.
class WaitHook {
 public:
  virtual ~WaitHook() = default;
  virtual void before_wait() = 0;
  virtual void after_wait() = 0;
  // Called before the thread waits for other threads while it keeps the
  // shared state given up by that wait's own means: what the thread holds
  // back until its next wait (screen lines) goes out now.
  virtual void before_thread_wait() {}
};

// The calling thread's hook; null (every thread's at first) for none.
void set_wait_hook(WaitHook* hook);

// Calls the thread's hook, if any, before a wait for other threads.
void before_thread_wait();

// Calls the thread's hook, if any, around its own lifetime.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  WaitHook* hook_;
};

}  // namespace common

#endif  // COMMON_WAIT_HOOK_H_
