// The worker pool behind Crew.
#include "workers.hpp"

#include "drovak/panel.hpp"
#include "host_signals.hpp"
#include "watch.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace drovak::detail {

// One long-lived thread. It waits for a job, runs it, reports to its crew
// and waits again; it touches nothing of the crew after reporting. Between
// jobs it watches for the next one before it sleeps, so that calls made one
// after another neither wait for it to wake nor pay a wake-up each.
class Worker {
public:
  // The thread starts with the host's signals blocked (host_signals.hpp):
  // they are the host's to take, on its own threads.
  Worker() {
    const HostSignalsHeld held;
    thread_ = std::thread([this] { loop(); });
  }

  void assign(Crew::Job job, void *context, std::int64_t index, Crew *crew) {
    bool asleep;
    {
      const std::lock_guard lock(m_);
      job_ = job;
      context_ = context;
      index_ = index;
      crew_ = crew;
      asleep = asleep_;
      wake_.store(true, std::memory_order_release);
    }
    if (asleep)
      cv_.notify_one();
  }

  // Takes back the job assigned by `crew` unless the thread has taken it
  // already; whether it did.
  bool recall(const Crew *crew) {
    const std::lock_guard lock(m_);
    if (job_ == nullptr || crew_ != crew) // taken (or never assigned)
      return false;
    job_ = nullptr;
    // Nothing left to wake for; the loop's wait or watch goes on.
    wake_.store(stop_, std::memory_order_relaxed);
    return true;
  }

  void stop_and_join() {
    {
      const std::lock_guard lock(m_);
      stop_ = true;
      wake_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
    thread_.join();
  }

private:
  void loop() {
    std::unique_lock lock(m_);
    for (;;) {
      if (!wake_.load(std::memory_order_relaxed)) {
        lock.unlock();
        watch([&] { return wake_.load(std::memory_order_acquire); });
        lock.lock();
        // asleep_ and the wait's test are both under the lock, as are
        // assign's job and its reading of asleep_: a job is either seen
        // by the test or followed by a notification.
        asleep_ = true;
        cv_.wait(lock, [&] { return wake_.load(std::memory_order_relaxed); });
        asleep_ = false;
      }
      // Woken with no job: stopped (a recalled job clears wake_ with it).
      if (job_ == nullptr)
        return;
      const Crew::Job job = job_;
      void *const context = context_;
      const std::int64_t index = index_;
      Crew *const crew = crew_;
      job_ = nullptr;
      wake_.store(stop_, std::memory_order_relaxed); // a stop still waits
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
  bool asleep_ = false; // in cv_.wait
  // A job or the stop is waiting; written under m_, watched without it.
  std::atomic<bool> wake_{false};
  std::thread thread_; // started in the constructor's body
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
    running_.store(size(), std::memory_order_relaxed);
  }
  for (std::size_t k = 0; k < team_.size(); ++k)
    team_[k]->assign(job, context, static_cast<std::int64_t>(k) + 1, this);
}

std::int64_t Crew::recall() {
  std::int64_t n = 0;
  for (Worker *w : team_)
    if (w->recall(this))
      ++n;
  if (n > 0) { // some taken back: counted off as finished() does
    // Under the lock, as finished(): the waiter may see zero now (the last
    // n running were the recalled ones).
    const std::lock_guard lock(m_);
    if (running_.fetch_sub(n, std::memory_order_release) == n)
      cv_.notify_all();
  }
  return n;
}

// The waits watch for the end before they sleep; either way they take the
// lock before they return, so that a waiter that saw zero without it
// cannot destroy the crew while the last thread still holds it.
bool Crew::done() const {
  return running_.load(std::memory_order_acquire) == 0;
}

void Crew::wait() {
  watch([&] { return done(); });
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return done(); });
}

bool Crew::wait_for(int ms) {
  watch([&] { return done(); });
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return done(); });
}

void Crew::finished() {
  // Counted and notified under the lock: the crew may be destroyed as soon
  // as its waiter sees zero and has taken the lock, which it cannot before
  // this thread lets go.
  const std::lock_guard lock(m_);
  if (running_.fetch_sub(1, std::memory_order_release) == 1)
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
