// Our encodings must be readable by another implementation of the standard encoding: every
// record of the schema, filled in every field, is decoded by the Python protobuf run time.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "morvela/improto/improto.h"
#include "platform/testenv/testenv.h"

namespace morvela::improto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Sets every field of m (lists get two elements, nested records are filled down to `depth`).
void Fill(Message* m, int depth) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    int n = f->number();
    int times = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < times; ++k) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string v = f->type() == FieldDescriptor::TYPE_BYTES
                              ? std::string("\x00\xff", 2)
                              : "t\xc3\xa9xt" + std::to_string(n);
          f->is_repeated() ? r->AddString(m, f, v) : r->SetString(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(m, f, -n) : r->SetInt32(m, f, -n);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(m, f, -300 * n) : r->SetInt64(m, f, -300 * n);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(m, f, 4294967295u) : r->SetUInt32(m, f, 4294967295u);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          // The last declared value, or an undeclared 1 where that is the zero value.
          int v = f->enum_type()->value(f->enum_type()->value_count() - 1)->number();
          if (v == 0) v = 1;
          f->is_repeated() ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          if (depth > 0) Fill(sub, depth - 1);
          break;
        }
        default:
          ADD_FAILURE() << "unexpected field kind " << f->full_name();
      }
    }
  }
}

TEST(PythonDecodeTest, EveryRecordDecodesElsewhere) {
  ASSERT_TRUE(Register().ok());
  std::string dir = ::testing::TempDir() + "/improto_py";
  std::filesystem::create_directories(dir);
  std::map<std::string, std::string> encoded;
  for (const char* path : SchemaFiles()) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(path);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* d = file->message_type(i);
      std::unique_ptr<Message> m(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
      Fill(m.get(), 2);
      auto bytes = Marshal(*m);
      ASSERT_TRUE(bytes.has_value()) << d->full_name();
      encoded[d->full_name()] = *bytes;
      std::ofstream(dir + "/" + d->full_name() + ".bin", std::ios::binary) << *bytes;
    }
  }
  ASSERT_EQ(encoded.size(), 121u);

  // The script prints, per record, its name, the number of fields it saw and the hexadecimal of
  // its own re-encoding.
  std::string cmd = "/usr/bin/python3 " +
                    platform::testenv::SourcePath("morvela/improto/decode_test.py") + " " +
                    platform::testenv::BinaryPath("morvela/improto/py") + " " + dir;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;

  std::istringstream lines(out);
  std::string name, hex;
  int fields;
  size_t seen = 0;
  while (lines >> name >> fields >> hex) {
    ++seen;
    ASSERT_TRUE(encoded.count(name)) << name;
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    EXPECT_EQ(fields, d->field_count()) << name;
    std::string ours;
    for (unsigned char c : encoded[name]) {
      ours += "0123456789abcdef"[c >> 4];
      ours += "0123456789abcdef"[c & 15];
    }
    EXPECT_EQ(hex == "-" ? "" : hex, ours) << name;
  }
  EXPECT_EQ(seen, encoded.size());
}

}  // namespace
}  // namespace morvela::improto
