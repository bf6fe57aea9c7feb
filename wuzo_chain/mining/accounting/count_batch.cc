/*
 * Ties the undo journals of the two stores to the object's lifetime, with Commit closing them and
 * destruction otherwise dropping them.
 */
#include "wuzo_chain/mining/accounting/count_batch.h"

#include "wuzo_chain/db/leveldb/leveldb.h"

namespace wuzo_chain::mining {

CountBatch::CountBatch(const TxEnv& env) : main_(env.LevelDB), temp_(env.LevelTempDB) {
  if (main_) main_->GetSnap().OpenJournal();
  // One store may fill both roles, and its journal is then opened once.
  if (temp_ && temp_ != main_) temp_->GetSnap().OpenJournal();
}

CountBatch::~CountBatch() {
  if (done_) return;
  if (main_) main_->GetSnap().DropJournal();
  if (temp_ && temp_ != main_) temp_->GetSnap().DropJournal();
}

void CountBatch::Commit() {
  if (done_) return;
  done_ = true;
  if (main_) main_->GetSnap().CloseJournal();
  if (temp_ && temp_ != main_) temp_->GetSnap().CloseJournal();
}

}  // namespace wuzo_chain::mining
