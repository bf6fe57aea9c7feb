#include "morvela/model/internal.h"

namespace morvela::model {
namespace {

// A deadlock between two first allocations of one key rolls one of them back before its store
// step ran; that one is simply run again. On a loaded server the rerun can meet the other
// allocation's insert again (about one first allocation in 2,000 needed six runs), so the bound
// leaves room for that.
constexpr int kDeadlockRetries = 20;

class customMessageVersionsModel final : public CrudImpl<MessageVersionsModel, MessageVersions> {
 public:
  using CrudImpl::CrudImpl;

  Result<MessageVersions> FindOneByMsgKey(const std::string& msgKey) override {
    return def_->FindOneByUnique({msgKey});
  }

  Error UpdateOrInsert(const std::string& key, const StoreStep& store,
                       const UndoStep& undo) override {
    for (int attempt = 0;; ++attempt) {
      bool stored = false;
      Error err = def_->conn().Transact([&](sql::Session& s) -> Error {
        auto id = Allocate(s, key);
        if (!id) return id.error();
        Error e = store(*id);
        stored = !e;
        return e;
      });
      // The store step is the last one, so an error after it can only be the commit's.
      if (err && stored && undo) undo();
      if (err && !stored && sql::IsDeadlock(err) && attempt < kDeadlockRetries) continue;
      return err;
    }
  }

 private:
  // Counts up on the key's row; the new value is read back on the same connection.
  Result<bool> Bump(sql::Session& s, const std::string& key) {
    auto res = s.Exec("update " + def_->table() +
                          " set msg_max_id = LAST_INSERT_ID(msg_max_id + 1) where `msg_key` = ?",
                      {key});
    if (!res) return platform::error::Fail(res.error());
    return res->rowsAffected != 0;
  }

  Result<int64_t> Allocate(sql::Session& s, const std::string& key) {
    auto bumped = Bump(s, key);
    if (!bumped) return platform::error::Fail(bumped.error());
    if (!*bumped) {
      auto ins = s.Exec("insert into " + def_->table() + " (" + messageVersionsRowsExpectAutoSet +
                            ") values (?, ?, ?, ?, ?, ?)",
                        {key, int64_t{1}, int64_t{1}, int64_t{0}, int64_t{0}, int64_t{0}});
      if (ins) return 1;
      if (!sql::IsDuplicateKey(ins.error())) return platform::error::Fail(ins.error());
      // Another allocation created the row meanwhile: count on it instead.
      bumped = Bump(s, key);
      if (!bumped) return platform::error::Fail(bumped.error());
      if (!*bumped) return platform::error::Fail(ins.error());
    }
    return internal::ReadCounter(s, "SELECT LAST_INSERT_ID()", {});
  }
};

}  // namespace

Result<std::shared_ptr<MessageVersionsModel>> NewMessageVersionsModel(std::shared_ptr<sql::DB> conn,
                                                                      const CacheConf& c,
                                                                      const Options& opts) {
  return internal::Build<customMessageVersionsModel, MessageVersionsModel>(conn, c, opts,
                                                                           MessageVersionsTable());
}

}  // namespace morvela::model
