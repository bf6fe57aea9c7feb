#pragma once

// The writes of one block's count in the node's two stores, kept or taken back as a whole: a
// count that fails half way leaves both stores as they were before it.

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

class CountBatch {
 public:
  // Opens the undo journals of the environment's stores.
  explicit CountBatch(const TxEnv& env);
  // Takes back every write since the batch opened, unless it was committed.
  ~CountBatch();
  CountBatch(const CountBatch&) = delete;
  CountBatch& operator=(const CountBatch&) = delete;

  // Keeps the writes.
  void Commit();

 private:
  db::leveldb::LevelDB* main_;
  db::leveldb::LevelDB* temp_;
  bool done_ = false;
};

}  // namespace wuzo_chain::mining
