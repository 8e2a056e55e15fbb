// The one thread that serves the page's commands: jobs run one at a time, to the end, in the
// order they were posted, so the window's main loop never waits for a command (a relay request
// inside one can take many seconds) and the App lock is never contended by the shell itself.
//
// post() may be called from any thread. A job runs on the worker thread and must hand its
// answer back to whoever waits for it (the window posts it to the GTK main loop). shut_down()
// (and the destructor) lets the running job finish and drops the ones that have not started.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zelk::shell {

class CommandWorker {
 public:
  using Job = std::move_only_function<void()>;

  // Starts the thread; throws std::system_error when it cannot be started.
  CommandWorker();
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  // Queues `job` behind every job posted before it. After shut_down() the job is dropped
  // (destroyed without running).
  void post(Job job);

  // Stops taking jobs and destroys the queued ones unrun; the running one goes on. Returns at
  // once. Idempotent.
  void stop();

  // stop(), then waits for the running job to finish and the thread to end. Idempotent; not to
  // be called from a job.
  void shut_down();

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;  // signalled on post() and on shut_down()
  std::deque<Job> queue_;         // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::thread thread_;            // started last, joined by shut_down()
};

}  // namespace zelk::shell
