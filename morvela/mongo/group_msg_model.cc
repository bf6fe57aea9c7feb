/*
 * Implements the group message model: operations by id go to BasicMsgModel, while deleting a whole
 * group's messages queries the collection directly. Both paths share one collection object, opened
 * from a URL or supplied by the caller.
 */
#include "morvela/mongo/group_msg_model.h"

#include "morvela/mongo/basic_model.h"

namespace morvela::mongo {
namespace {

using platform::error::Error;
using platform::error::Result;

using DefaultGroupMsgModel = BasicMsgModel<GroupMsg>;

class CustomGroupMsgModel final : public GroupMsgModel {
 public:
  // base_ is declared before coll_ and so initialised first; its copy of the pointer must be taken
  // before the parameter is moved from.
  explicit CustomGroupMsgModel(std::shared_ptr<platform::mongo::Collection> coll)
      : base_(coll), coll_(std::move(coll)) {}

  Error Insert(GroupMsg& data) override { return base_.Insert(data); }
  Result<GroupMsg> FindOne(std::string_view id) override { return base_.FindOne(id); }
  Result<platform::mongo::UpdateResult> Update(GroupMsg& data) override {
    return base_.Update(data);
  }
  Result<int64_t> Delete(std::string_view id) override { return base_.Delete(id); }

  Error DeleteGroupMsg(const std::string& groupId) override {
    platform::mongo::Bson filter(bson_new());
    bson_append_utf8(filter.get(), "msg_key", -1, groupId.data(), static_cast<int>(groupId.size()));
    // Matches each message whose msg_key is the group id. The count is dropped, so a group with no
    // messages is a success too.
    auto deleted = coll_->DeleteMany(filter.get());
    return deleted ? Error{} : deleted.error();
  }

 private:
  DefaultGroupMsgModel base_;
  std::shared_ptr<platform::mongo::Collection> coll_;
};

}  // namespace

Result<std::shared_ptr<GroupMsgModel>> NewGroupMsgModel(const std::string& url,
                                                        const std::string& db,
                                                        const std::string& collection) {
  auto coll = OpenMsgCollection(url, db, collection);
  if (!coll) return platform::error::Fail(coll.error());
  return NewGroupMsgModel(*coll);
}

std::shared_ptr<GroupMsgModel> NewGroupMsgModel(std::shared_ptr<platform::mongo::Collection> coll) {
  return std::make_shared<CustomGroupMsgModel>(std::move(coll));
}

}  // namespace morvela::mongo
