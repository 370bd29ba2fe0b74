#pragma once

// The server's own reclaim of what the result store leaves behind: objects
// of replaced and dropped tables whose deletes were deferred or failed,
// dead writers' tables once their leases have run out, and the staging
// files of writers that died mid-upload. A reconcile pass over every tenant
// runs once at start-up, after recovery, and then every interval on a
// thread of its own, reclaiming what nothing accounts for once it is older
// than the grace. Nothing else would ever delete those objects: the
// reconcile call of the catalog service is for operators, not for upkeep.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "db/store/result_store.h"

namespace tavro::server {

// One pass over every tenant with apply; its outcome is logged, a failure
// too (the next pass tries again).
void reconcile_store(const store::ResultStore& store, std::chrono::seconds grace,
                     std::string_view when);

class StoreReconciler {
 public:
  // interval 0: no pass after the start-up one.
  StoreReconciler(std::shared_ptr<const store::ResultStore> store, std::chrono::seconds interval,
                  std::chrono::seconds grace);
  ~StoreReconciler();
  StoreReconciler(const StoreReconciler&) = delete;
  StoreReconciler& operator=(const StoreReconciler&) = delete;

  // Ends the thread; a pass under way finishes first.
  void stop();

 private:
  void run();

  std::shared_ptr<const store::ResultStore> store_;
  std::chrono::seconds interval_;
  std::chrono::seconds grace_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavro::server
