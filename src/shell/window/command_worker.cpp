#include "shell/window/command_worker.h"

#include <utility>

namespace zelk::shell {

CommandWorker::CommandWorker() : thread_([this] { serve(); }) {}

CommandWorker::~CommandWorker() {
  shut_down();
}

void CommandWorker::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // `job` is destroyed on return, outside the lock's concern
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void CommandWorker::stop() {
  std::deque<Job> unstarted;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    unstarted.swap(queue_);
  }
  wake_.notify_one();
  // Destroyed here, off the lock: a job's destructor may release what it captured.
  unstarted.clear();
}

void CommandWorker::shut_down() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void CommandWorker::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace zelk::shell
