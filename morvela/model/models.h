#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvela/model/default_model.h"
#include "morvela/model/rows.h"
#include "platform/redis/client.h"
#include "platform/rowcache/rowcache.h"

namespace morvela::model {

// Column name -> new value, applied in list order. Names come from fixed texts of the calling
// code; operations with an allow-list refuse any other name before touching the database.
using Updates = std::vector<std::pair<std::string, sql::Value>>;
// A function run inside one transaction of a model's connection.
using TxFn = std::function<Error(sql::Session&)>;
// Deletes the message documents of one conversation key (single chat) or group address.
using ClearFn = std::function<Error(const std::string& key)>;
// The row cache's Redis nodes; the import always gives exactly one.
using CacheConf = std::vector<platform::redis::Options>;

class UsersModel : public CrudModel<Users> {
 public:
  // Inserts the user and its user_versions row; sets user.Version to 1 and user.Id.
  virtual Error CreateUser(Users& user) = 0;
  // Uncached: straight from MySQL, ErrNotFound when there is no row.
  virtual Result<Users> FindOneByAddr(const std::string& addr) = 0;
  virtual Error Trans(const TxFn& fn) = 0;
  virtual Error UpdateUserInfo(const std::string& userAddr, const Updates& updates) = 0;
};

class UserVersionsModel : public CrudModel<UserVersions> {
 public:
  virtual Result<UserVersions> FindOneByUserAddr(const std::string& userAddr) = 0;
};

class ContactsModel : public CrudModel<Contacts> {
 public:
  virtual Error AddContact(Contacts& contact) = 0;
  virtual Result<std::vector<Contacts>> FindContactsByMinVersion(const std::string& userAddr,
                                                                 int64_t minVersion) = 0;
  // Uncached: straight from MySQL, ErrNotFound when there is no row.
  virtual Result<Contacts> FindOneByUserAddrContactAddr(const std::string& userAddr,
                                                        const std::string& contactAddr) = 0;
  // Marks the contact removed; with clearMsg given, also clears the pair's conversation.
  virtual Error RemoveContact(const std::string& userAddr, const std::string& contactAddr,
                              const ClearFn& clearMsg) = 0;
  virtual Error Trans(const TxFn& fn) = 0;
  virtual Error UpdateContact(const std::string& userAddr, const std::string& contactAddr,
                              const Updates& updates) = 0;
};

class ContactRequestsModel : public CrudModel<ContactRequests> {
 public:
  virtual Error AddContactRequest(ContactRequests& request) = 0;
  virtual Result<ContactRequests> FindOneByToAddrFromAddr(const std::string& toAddr,
                                                          const std::string& fromAddr) = 0;
  virtual Result<std::vector<ContactRequests>> FindRequestsByMinVersion(const std::string& toAddr,
                                                                        int64_t minVersion) = 0;
  virtual Error Trans(const TxFn& fn) = 0;
  virtual Error UpdateContactRequest(const std::string& toAddr, const std::string& fromAddr,
                                     const Updates& updates) = 0;
};

class DevicesModel : public CrudModel<Devices> {
 public:
  virtual Error AddDevice(Devices& device) = 0;
  virtual Result<std::vector<Devices>> FindDevicesByUserAddr(const std::string& userAddr) = 0;
  virtual Result<Devices> FindOneByUserAddrMid(const std::string& userAddr,
                                               const std::string& mid) = 0;
  virtual Error RemoveDevice(const std::string& userAddr, const std::string& mid) = 0;
  virtual Error Trans(const TxFn& fn) = 0;
  virtual Error UpdateDevice(const std::string& userAddr, const std::string& mid,
                             const Updates& updates) = 0;
};

class DevPushRecModel : public CrudModel<DevPushRec> {
 public:
  virtual Result<DevPushRec> FindOneByUserAddrMidPushKey(const std::string& userAddr,
                                                         const std::string& mid,
                                                         const std::string& pushKey) = 0;
};

class BlacklistModel : public CrudModel<Blacklist> {
 public:
  virtual Result<Blacklist> FindOneByAddr(const std::string& addr) = 0;
};

class GroupsModel : public CrudModel<Groups> {
 public:
  // Inserts the group, its members (each listed user once), its group_versions row and its
  // message counter. Sets group.UserCnt, Version and Id and the members' written fields.
  virtual Error CreateGroupWithMembers(Groups& group, std::vector<GroupUsers>& members) = 0;
  // Marks the group dissolved, deletes its member rows and, through deleteGroupMsg, its
  // message documents.
  virtual Error DissolveGroup(const std::string& groupAddr, const ClearFn& deleteGroupMsg) = 0;
  virtual Result<Groups> FindOneByAddr(const std::string& addr) = 0;
  virtual Error Trans(const TxFn& fn) = 0;
  virtual Error UpdateGroupInfo(const std::string& groupAddr, const Updates& updates) = 0;
};

class GroupUsersModel : public CrudModel<GroupUsers> {
 public:
  virtual Error AddMembers(const std::string& groupAddr, std::vector<GroupUsers>& members) = 0;
  virtual Result<std::vector<GroupUsers>> FindMembersById(int64_t minId, int64_t count) = 0;
  virtual Result<std::vector<GroupUsers>> FindMembersByMinVersion(const std::string& groupAddr,
                                                                  int64_t minVersion) = 0;
  virtual Result<GroupUsers> FindOneByGroupAddrUserAddr(const std::string& groupAddr,
                                                        const std::string& userAddr) = 0;
  virtual Error RemoveMembers(const std::string& groupAddr,
                              const std::vector<std::string>& userAddrs) = 0;
  virtual Error Trans(const TxFn& fn) = 0;
  virtual Error UpdateMember(const std::string& groupAddr, const std::string& userAddr,
                             const Updates& updates) = 0;
};

class GroupVersionsModel : public CrudModel<GroupVersions> {
 public:
  virtual Result<GroupVersions> FindOneByGroupAddr(const std::string& groupAddr) = 0;
};

class GroupJoinRequestsModel : public CrudModel<GroupJoinRequests> {
 public:
  virtual Result<GroupJoinRequests> FindOneByGroupAddrFromAddr(const std::string& groupAddr,
                                                               const std::string& fromAddr) = 0;
};

// The store step of a message id allocation: writes the message with the allocated id.
using StoreStep = std::function<Error(int64_t id)>;
// Undoes a store step whose transaction then failed to commit.
using UndoStep = std::function<void()>;

class MessageVersionsModel : public CrudModel<MessageVersions> {
 public:
  virtual Result<MessageVersions> FindOneByMsgKey(const std::string& msgKey) = 0;

  // Allocates the next message id of conversation `key` and stores the message under it, both
  // in one SQL transaction on the plain connection (the row cache is not touched):
  //  - msg_max_id of the key's message_versions row goes up by one, or the row is created with
  //    msg_max_id 1 (msg_min_id 1, op_ver, c_time and u_time 0) when the key has none; the new
  //    value is the id handed to store(id), which runs before the commit.
  //  - An error of store rolls the allocation back and is returned unchanged, so the next call
  //    for the key hands out the same id again. Any other error is returned unchanged too.
  //  - A commit that fails after store succeeded calls undo (when given), so the caller can
  //    delete what store wrote, and then returns the commit's error.
  //  - Two first allocations of one key at the same time both succeed, with ids 1 and 2: the one
  //    whose row creation meets the other's row counts again on that row, in the same
  //    transaction, so its duplicate-key error never reaches the caller.
  // Thread-safe; allocations of one key follow one another through the row's lock.
  virtual Error UpdateOrInsert(const std::string& key, const StoreStep& store,
                               const UndoStep& undo = {}) = 0;
};

class SingleMsgOpModel : public CrudModel<SingleMsgOp> {
 public:
  virtual Result<SingleMsgOp> FindOneByMsgKeyVersion(const std::string& msgKey,
                                                     int64_t version) = 0;
};

class GroupMsgOpModel : public CrudModel<GroupMsgOp> {};

// Constructors: each builds the model's row cache from c (pinging its Redis node) over the one
// MySQL connection pool conn.
using platform::rowcache::Options;
Result<std::shared_ptr<UsersModel>> NewUsersModel(std::shared_ptr<sql::DB> conn, const CacheConf& c,
                                                  const Options& opts = {});
Result<std::shared_ptr<UserVersionsModel>> NewUserVersionsModel(std::shared_ptr<sql::DB> conn,
                                                                const CacheConf& c,
                                                                const Options& opts = {});
Result<std::shared_ptr<ContactsModel>> NewContactsModel(std::shared_ptr<sql::DB> conn,
                                                        const CacheConf& c,
                                                        const Options& opts = {});
Result<std::shared_ptr<ContactRequestsModel>> NewContactRequestsModel(std::shared_ptr<sql::DB> conn,
                                                                      const CacheConf& c,
                                                                      const Options& opts = {});
Result<std::shared_ptr<DevicesModel>> NewDevicesModel(std::shared_ptr<sql::DB> conn,
                                                      const CacheConf& c, const Options& opts = {});
Result<std::shared_ptr<DevPushRecModel>> NewDevPushRecModel(std::shared_ptr<sql::DB> conn,
                                                            const CacheConf& c,
                                                            const Options& opts = {});
Result<std::shared_ptr<BlacklistModel>> NewBlacklistModel(std::shared_ptr<sql::DB> conn,
                                                          const CacheConf& c,
                                                          const Options& opts = {});
Result<std::shared_ptr<GroupsModel>> NewGroupsModel(std::shared_ptr<sql::DB> conn,
                                                    const CacheConf& c, const Options& opts = {});
Result<std::shared_ptr<GroupUsersModel>> NewGroupUsersModel(std::shared_ptr<sql::DB> conn,
                                                            const CacheConf& c,
                                                            const Options& opts = {});
Result<std::shared_ptr<GroupVersionsModel>> NewGroupVersionsModel(std::shared_ptr<sql::DB> conn,
                                                                  const CacheConf& c,
                                                                  const Options& opts = {});
Result<std::shared_ptr<GroupJoinRequestsModel>> NewGroupJoinRequestsModel(
    std::shared_ptr<sql::DB> conn, const CacheConf& c, const Options& opts = {});
Result<std::shared_ptr<MessageVersionsModel>> NewMessageVersionsModel(std::shared_ptr<sql::DB> conn,
                                                                      const CacheConf& c,
                                                                      const Options& opts = {});
Result<std::shared_ptr<SingleMsgOpModel>> NewSingleMsgOpModel(std::shared_ptr<sql::DB> conn,
                                                              const CacheConf& c,
                                                              const Options& opts = {});
Result<std::shared_ptr<GroupMsgOpModel>> NewGroupMsgOpModel(std::shared_ptr<sql::DB> conn,
                                                            const CacheConf& c,
                                                            const Options& opts = {});

// The cached connection a model is built on: one Redis client for c's node, pinged.
Result<std::shared_ptr<platform::rowcache::CachedConn>> NewCachedConn(std::shared_ptr<sql::DB> conn,
                                                                      const CacheConf& c,
                                                                      const Options& opts);

}  // namespace morvela::model
