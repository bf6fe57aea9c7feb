#pragma once

// What the generator knows about a schema file once it has checked it: every record and field
// reduced to the few kinds the codec supports, with the C++ names they get.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace record::gen {

namespace pb = google::protobuf;

enum class Kind {
  kInt64,
  kUint64,
  kInt32,
  kUint32,
  kBool,
  kEnum,
  kDouble,
  kString,
  kBytes,
  kRecord,
  kRecordList,
  kStringList,
  kBytesList,
  kPackedList,  // of int64, uint64 or int32: see `element`
  kMap,
};

struct Field {
  const pb::FieldDescriptor* desc;
  Kind kind;
  std::string schemaName;
  std::string member;           // C++ member name
  std::string name;             // camel-case name: getter and error texts, never renamed
  std::string getter;           // accessor name
  std::string cppType;          // member type
  std::string keyBytes;         // the encoded field key
  Kind element = Kind::kInt64;  // element kind of a packed list
  // Maps: key kind (kInt64 or kString) and value kind (kBytes, kString, kUint64, kBool, kRecord).
  Kind mapKey = Kind::kInt64;
  Kind mapValue = Kind::kInt64;
  std::string valueType;  // record type of a record-valued map, or of a record or record list
  std::string enumType;   // enum type of an enum field (qualified)
  std::string entryName;  // registry name of a map entry type
};

struct Record {
  const pb::Descriptor* desc;
  int index;
  std::string type;           // C++ type name
  std::string registryName;   // package + "." + schema name
  std::vector<Field> fields;  // in declaration order
};

struct Enum {
  const pb::EnumDescriptor* desc;
  int index;
  std::string type;
  std::string registryName;
};

struct File {
  const pb::FileDescriptor* desc;
  std::string base;  // file's base name by the camel-case rule, as in ErrIntOverflowData
  std::string stem;  // file name without ".proto", as in the output file names
  std::string dir;   // source folder, relative to the project root
  std::string ns;    // C++ namespace
  std::vector<Enum> enums;
  std::vector<Record> records;
  std::vector<std::string> includes;  // headers of imported schema files
  // The file options of the descriptor carry the generator switches (see EmitSource).
  bool switches = false;
};

// The camel-case rule shared by type, member and file base names.
std::string CamelCase(const std::string& s);

// Checks the file and builds its model; on a field kind or construct the codec does not support,
// returns false and sets *error to a message naming it. `dirs` maps imported file names to their
// source folders.
bool BuildModel(const pb::FileDescriptor* file, const std::string& dir,
                const std::map<std::string, std::string>& dirs, File* out, std::string* error);

// The generated header and source of a file.
std::string EmitHeader(const File& f);
std::string EmitSource(const File& f);
// Parts of the source: the methods of one record.
std::string EmitRecordMethods(const File& f, const Record& r);

}  // namespace record::gen
