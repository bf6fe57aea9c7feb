#include "morvela/improto/improto.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "morvela/improto/utf8.h"

namespace morvela::improto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using platform::error::Error;

constexpr const char* kSchemaFiles[] = {
    "msg_id.proto",       "data_type.proto",   "base.proto",     "chat.proto",  "contact.proto",
    "dev_push_ver.proto", "device_im.proto",   "favorite.proto", "group.proto", "push.proto",
    "push_data.proto",    "improto/rpc.proto", "user.proto"};

// The fields FirstInvalidText looks at in one record type: its text and record fields in
// field-number order, the order ListFields gives them in. Listing the set fields of every record
// costs more than the check itself.
struct TextFields {
  bool extensions = false;  // set extensions are found by ListFields only
  std::vector<const FieldDescriptor*> fields;
};

const TextFields& TextFieldsOf(const Descriptor* d) {
  // Per thread: the record types are few and fixed, and a shared table would want a lock. Nodes
  // stay where they are, so an entry is still there after the table grows.
  thread_local std::unordered_map<const Descriptor*, TextFields> known;
  auto [it, added] = known.try_emplace(d);
  if (added) {
    TextFields& t = it->second;
    t.extensions = d->extension_range_count() > 0;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->type() == FieldDescriptor::TYPE_STRING ||
          f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        t.fields.push_back(f);
      }
    }
    std::sort(t.fields.begin(), t.fields.end(),
              [](const FieldDescriptor* a, const FieldDescriptor* b) {
                return a->number() < b->number();
              });
  }
  return it->second;
}

// Names the first text field of m, at any depth, that is not valid UTF-8; "" when none.
std::string FirstInvalidText(const Message& m) {
  const Reflection* r = m.GetReflection();
  const TextFields& known = TextFieldsOf(m.GetDescriptor());
  std::vector<const FieldDescriptor*> listed;
  if (known.extensions) r->ListFields(m, &listed);
  for (const FieldDescriptor* f : known.extensions ? listed : known.fields) {
    // The fields that ListFields would give: the repeated ones with elements, the others set.
    // An unset text without a default of its own reads as "", which is valid: for those the
    // value is checked instead, which costs less than asking whether it is set.
    bool plainText = f->type() == FieldDescriptor::TYPE_STRING && !f->has_default_value();
    if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !plainText && !r->HasField(m, f)) continue;
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      std::string scratch;
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (!ValidUTF8(r->GetRepeatedStringReference(m, f, i, &scratch))) return f->full_name();
        }
      } else if (!ValidUTF8(r->GetStringReference(m, f, &scratch))) {
        return f->full_name();
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          std::string bad = FirstInvalidText(r->GetRepeatedMessage(m, f, i));
          if (!bad.empty()) return bad;
        }
      } else {
        std::string bad = FirstInvalidText(r->GetMessage(m, f));
        if (!bad.empty()) return bad;
      }
    }
  }
  return "";
}

}  // namespace

std::span<const char* const> SchemaFiles() { return kSchemaFiles; }

Error Register() {
  // Naming one type of each file links its generated code, whose static set-up hands the file to
  // the registry; looking the files up in import order then builds their descriptors in that
  // order.
  const google::protobuf::Descriptor* const linked[] = {
      ::im_types::MessageBase::descriptor(),
      ::improto::ModelUser::descriptor(),
      ::im_types::SingleChatReq::descriptor(),
      ::im_types::AddContactReq::descriptor(),
      ::im_types::Up::descriptor(),
      ::im_types::AddDeviceReq::descriptor(),
      ::im_types::AddFavoriteFolderReq::descriptor(),
      ::im_types::CreateGroupReq::descriptor(),
      ::im_types::pushData::descriptor(),
      ::im_types::PushDevData::descriptor(),
      ::rpc::RPCResponse::descriptor(),
      ::im_types::UploadUserInfoReq::descriptor()};
  (void)linked;
  (void)::im_types::MSGID_descriptor();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* path : kSchemaFiles) {
    if (pool->FindFileByName(path) == nullptr) {
      return Error::New(std::string("client protocol schema file not registered: ") + path);
    }
  }
  return {};
}

platform::error::Result<std::string> Marshal(const Message& m) {
  std::string bad = FirstInvalidText(m);
  if (!bad.empty()) return platform::error::Fail("string field " + bad + " is not valid UTF-8");
  std::string out;
  if (!m.SerializePartialToString(&out)) {
    return platform::error::Fail("cannot encode " + m.GetTypeName());
  }
  return out;
}

Error Unmarshal(std::span<const uint8_t> data, Message* m) {
  if (!m->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return Error::New("cannot decode " + m->GetTypeName());
  }
  std::string bad = FirstInvalidText(*m);
  if (!bad.empty()) return Error::New("string field " + bad + " is not valid UTF-8");
  return {};
}

}  // namespace morvela::improto
