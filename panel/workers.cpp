// The worker pool behind Crew.
#include "workers.hpp"

#include "drovak/panel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace drovak::detail {

// One long-lived thread. It waits for a job, runs it, reports to its crew
// and waits again; it touches nothing of the crew after reporting.
class Worker {
public:
  Worker() : thread_([this] { loop(); }) {}

  void assign(Crew::Job job, void *context, std::int64_t index, Crew *crew) {
    {
      const std::lock_guard lock(m_);
      job_ = job;
      context_ = context;
      index_ = index;
      crew_ = crew;
    }
    cv_.notify_one();
  }

  void stop_and_join() {
    {
      const std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

private:
  void loop() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return job_ != nullptr || stop_; });
      if (job_ == nullptr) // stopped
        return;
      const Crew::Job job = job_;
      void *const context = context_;
      const std::int64_t index = index_;
      Crew *const crew = crew_;
      job_ = nullptr;
      lock.unlock();
      job(context, index);
      crew->finished();
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  Crew::Job job_ = nullptr;
  void *context_ = nullptr;
  std::int64_t index_ = 0;
  Crew *crew_ = nullptr;
  bool stop_ = false;
  std::thread thread_; // last: it starts once the members above exist
};

namespace {

std::atomic<std::int64_t> started_count{0};

// Every thread the pool has started, and those not in a crew.
struct Pool {
  std::mutex m;
  std::vector<std::unique_ptr<Worker>> all;
  std::vector<Worker *> idle;

  // Joins the threads when the library is unloaded (they are all idle
  // then). On Windows a library's destructors run under the loader lock,
  // where waiting for a thread to end would never return; the threads
  // are left to the process's end there.
  ~Pool() {
#if !defined(_WIN32)
    for (auto &w : all)
      w->stop_and_join();
#else
    for (auto &w : all)
      (void)w.release();
#endif
  }
};

Pool &pool() {
  static Pool p;
  return p;
}

} // namespace

Crew::Crew(std::int64_t wanted) {
  Pool &p = pool();
  const std::lock_guard lock(p.m);
  try {
    team_.reserve(static_cast<std::size_t>(wanted > 0 ? wanted : 0));
    while (static_cast<std::int64_t>(team_.size()) < wanted) {
      if (p.idle.empty()) {
        p.all.reserve(p.all.size() + 1);
        p.idle.reserve(p.all.size() + 1);
        p.all.push_back(std::make_unique<Worker>());
        started_count.fetch_add(1, std::memory_order_relaxed);
        p.idle.push_back(p.all.back().get());
      }
      team_.push_back(p.idle.back());
      p.idle.pop_back();
    }
  } catch (const std::system_error &) { // no more threads: a smaller crew
  } catch (const std::bad_alloc &) {
  }
}

Crew::~Crew() {
  wait();
  Pool &p = pool();
  const std::lock_guard lock(p.m);
  for (Worker *w : team_)
    p.idle.push_back(w); // room reserved when the worker was started
}

void Crew::start(Job job, void *context) {
  {
    const std::lock_guard lock(m_);
    running_ = size();
  }
  for (std::size_t k = 0; k < team_.size(); ++k)
    team_[k]->assign(job, context, static_cast<std::int64_t>(k) + 1, this);
}

void Crew::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

bool Crew::wait_for(int ms) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return running_ == 0; });
}

void Crew::finished() {
  // Notified under the lock: the crew may be destroyed as soon as its
  // waiter sees zero, which it cannot before this thread lets go.
  const std::lock_guard lock(m_);
  if (--running_ == 0)
    cv_.notify_all();
}

void stop_idle_workers() {
  Pool &p = pool();
  const std::lock_guard lock(p.m);
  // No call runs meanwhile (the caller's promise): every thread is idle.
  for (auto &w : p.all)
    w->stop_and_join();
  p.all.clear();
  p.idle.clear();
}

std::int64_t worker_threads_started() {
  return started_count.load(std::memory_order_relaxed);
}

} // namespace drovak::detail

namespace drovak {
void stop_worker_threads() { detail::stop_idle_workers(); }
} // namespace drovak
