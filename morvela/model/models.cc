/*
 * Builds the models that need little beyond the default operations, and holds the helpers that the
 * other model implementations share. A factory passes its table to Build, which gets a cached
 * connection from NewCachedConn, puts a DefaultModel over it and wraps that in one of the classes
 * below. Their finders only forward the key values to def_. The helpers produce pieces of SQL text
 * with matching arguments, read counters and tell the time.
 */
#include <algorithm>
#include <chrono>

#include "morvela/model/internal.h"

namespace morvela::model {

using internal::Build;

// Only the first node of c is used; further entries are ignored. Each call makes its own Redis
// client, so models built from the same settings share the MySQL pool but not the client.
Result<std::shared_ptr<platform::rowcache::CachedConn>> NewCachedConn(std::shared_ptr<sql::DB> conn,
                                                                      const CacheConf& c,
                                                                      const Options& opts) {
  // Checked first because front() on an empty vector is undefined.
  if (c.empty()) return platform::error::Fail("redis: no row cache node given");
  auto client = std::make_shared<platform::redis::Client>(c.front());
  // An unreachable node makes the construction of the model fail here, not its first cached read.
  if (Error err = client->Ping()) return platform::error::Fail(err);
  return std::make_shared<platform::rowcache::CachedConn>(std::move(conn), std::move(client), opts);
}

namespace {

// The eight models without operations of their own: the default operations and the cached
// unique finder.
class customUserVersionsModel final : public CrudImpl<UserVersionsModel, UserVersions> {
 public:
  using CrudImpl::CrudImpl;
  Result<UserVersions> FindOneByUserAddr(const std::string& userAddr) override {
    return def_->FindOneByUnique({userAddr});
  }
};

class customDevPushRecModel final : public CrudImpl<DevPushRecModel, DevPushRec> {
 public:
  using CrudImpl::CrudImpl;
  // The three values form one key: a user with two devices, or one device with two push keys, has
  // separate rows.
  Result<DevPushRec> FindOneByUserAddrMidPushKey(const std::string& userAddr,
                                                 const std::string& mid,
                                                 const std::string& pushKey) override {
    return def_->FindOneByUnique({userAddr, mid, pushKey});
  }
};

class customBlacklistModel final : public CrudImpl<BlacklistModel, Blacklist> {
 public:
  using CrudImpl::CrudImpl;
  Result<Blacklist> FindOneByAddr(const std::string& addr) override {
    return def_->FindOneByUnique({addr});
  }
};

class customGroupVersionsModel final : public CrudImpl<GroupVersionsModel, GroupVersions> {
 public:
  using CrudImpl::CrudImpl;
  Result<GroupVersions> FindOneByGroupAddr(const std::string& groupAddr) override {
    return def_->FindOneByUnique({groupAddr});
  }
};

class customGroupJoinRequestsModel final
    : public CrudImpl<GroupJoinRequestsModel, GroupJoinRequests> {
 public:
  using CrudImpl::CrudImpl;
  Result<GroupJoinRequests> FindOneByGroupAddrFromAddr(const std::string& groupAddr,
                                                       const std::string& fromAddr) override {
    return def_->FindOneByUnique({groupAddr, fromAddr});
  }
};

class customSingleMsgOpModel final : public CrudImpl<SingleMsgOpModel, SingleMsgOp> {
 public:
  using CrudImpl::CrudImpl;
  // Looks up a single operation, so both the conversation key and the version are needed.
  Result<SingleMsgOp> FindOneByMsgKeyVersion(const std::string& msgKey, int64_t version) override {
    return def_->FindOneByUnique({msgKey, version});
  }
};

// The interface adds no finder, so the inherited constructor is enough. The class still exists
// because Build needs a concrete type to create.
class customGroupMsgOpModel final : public CrudImpl<GroupMsgOpModel, GroupMsgOp> {
 public:
  using CrudImpl::CrudImpl;
};

}  // namespace

// Here and in the factories below, only the implementation and the interface are named; Build
// deduces the row type from the table argument. Callers get the interface pointer, since the
// classes are local to this source.
Result<std::shared_ptr<UserVersionsModel>> NewUserVersionsModel(std::shared_ptr<sql::DB> conn,
                                                                const CacheConf& c,
                                                                const Options& opts) {
  return Build<customUserVersionsModel, UserVersionsModel>(conn, c, opts, UserVersionsTable());
}
Result<std::shared_ptr<DevPushRecModel>> NewDevPushRecModel(std::shared_ptr<sql::DB> conn,
                                                            const CacheConf& c,
                                                            const Options& opts) {
  return Build<customDevPushRecModel, DevPushRecModel>(conn, c, opts, DevPushRecTable());
}
Result<std::shared_ptr<BlacklistModel>> NewBlacklistModel(std::shared_ptr<sql::DB> conn,
                                                          const CacheConf& c, const Options& opts) {
  return Build<customBlacklistModel, BlacklistModel>(conn, c, opts, BlacklistTable());
}
Result<std::shared_ptr<GroupVersionsModel>> NewGroupVersionsModel(std::shared_ptr<sql::DB> conn,
                                                                  const CacheConf& c,
                                                                  const Options& opts) {
  return Build<customGroupVersionsModel, GroupVersionsModel>(conn, c, opts, GroupVersionsTable());
}
Result<std::shared_ptr<GroupJoinRequestsModel>> NewGroupJoinRequestsModel(
    std::shared_ptr<sql::DB> conn, const CacheConf& c, const Options& opts) {
  return Build<customGroupJoinRequestsModel, GroupJoinRequestsModel>(conn, c, opts,
                                                                     GroupJoinRequestsTable());
}
Result<std::shared_ptr<SingleMsgOpModel>> NewSingleMsgOpModel(std::shared_ptr<sql::DB> conn,
                                                              const CacheConf& c,
                                                              const Options& opts) {
  return Build<customSingleMsgOpModel, SingleMsgOpModel>(conn, c, opts, SingleMsgOpTable());
}
Result<std::shared_ptr<GroupMsgOpModel>> NewGroupMsgOpModel(std::shared_ptr<sql::DB> conn,
                                                            const CacheConf& c,
                                                            const Options& opts) {
  return Build<customGroupMsgOpModel, GroupMsgOpModel>(conn, c, opts, GroupMsgOpTable());
}

namespace internal {

// Wall-clock time, which can jump backwards when the system clock is set, so two calls need not
// give rising values.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Walks the updates once, so the n-th placeholder belongs to the n-th value added to args. For a =
// 1 and b = 2 the text is "`a` = ?, `b` = ?" and args grows by 1, 2; values for a where clause
// must be appended afterwards. An empty list gives an empty text and no error, and a name listed
// twice appears twice.
Result<std::string> SetList(const Updates& updates, std::span<const std::string_view> allowed,
                            sql::Args* args) {
  std::string out;
  for (const auto& [name, value] : updates) {
    // A column name can't be bound as a parameter and has to go into the text itself, so it must
    // match the list exactly. On a refusal, args keeps the values of the names before it and
    // should not be used further.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return platform::error::Fail("field '" + name + "' is not allowed to update");
    }
    if (!out.empty()) out += ", ";
    out += "`" + name + "` = ?";
    args->push_back(value);
  }
  return out;
}

// For n = 3 the result is "?, ?, ?". For n = 0 it is empty, and MySQL rejects "in ()", so a caller
// with an empty list has to skip its query.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Runs on the session passed in, which matters to Allocate: LAST_INSERT_ID() is kept per
// connection, so another connection would return a different value. A query without a row is an
// error here, not a counter of 0.
Result<int64_t> ReadCounter(sql::Session& s, std::string_view query, const sql::Args& args) {
  auto row = s.QueryRow(query, args);
  if (!row) return platform::error::Fail(row.error());
  return row->Int(0);
}

}  // namespace internal
}  // namespace morvela::model
