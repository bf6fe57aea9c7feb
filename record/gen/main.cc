// The protoc plugin that writes the record classes: `protoc --plugin=protoc-gen-morvela=...
// --morvela_out=dir=<folder>[,dep=<file>=<folder>...][,switches=<file>...]:<out>`. `dir` is the
// schema files' folder relative to the project root (it gives the include paths and the C++
// namespace); each `dep` names the folder of an imported schema file that lives elsewhere; each
// `switches` names a schema file whose registered descriptor carries the generator switches in
// its file options.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "record/gen/model.h"

namespace record::gen {
namespace {

namespace compiler = google::protobuf::compiler;

bool Write(compiler::GeneratorContext* ctx, const std::string& name, const std::string& text) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(ctx->Open(name));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    void* buf;
    int n;
    if (!out->Next(&buf, &n)) return false;
    size_t k = std::min<size_t>(left, static_cast<size_t>(n));
    std::memcpy(buf, p, k);
    p += k;
    left -= k;
    if (k < static_cast<size_t>(n)) out->BackUp(static_cast<int>(n - k));
  }
  return true;
}

class Generator : public compiler::CodeGenerator {
 public:
  bool Generate(const pb::FileDescriptor* file, const std::string& parameter,
                compiler::GeneratorContext* ctx, std::string* error) const override {
    std::string dir;
    std::map<std::string, std::string> dirs;
    bool switches = false;
    size_t i = 0;
    while (i <= parameter.size()) {
      size_t j = parameter.find(',', i);
      if (j == std::string::npos) j = parameter.size();
      std::string item = parameter.substr(i, j - i);
      if (item.starts_with("dir=")) {
        dir = item.substr(4);
      } else if (item.starts_with("dep=")) {
        std::string rest = item.substr(4);
        size_t eq = rest.rfind('=');
        if (eq == std::string::npos) {
          *error = "bad parameter " + item;
          return false;
        }
        dirs[rest.substr(0, eq)] = rest.substr(eq + 1);
      } else if (item.starts_with("switches=")) {
        switches = switches || item.substr(9) == file->name();
      } else if (!item.empty()) {
        *error = "unknown parameter " + item;
        return false;
      }
      i = j + 1;
    }
    if (dir.empty()) {
      *error = "the parameter dir=<folder> is required";
      return false;
    }
    File model;
    if (!BuildModel(file, dir, dirs, &model, error)) return false;
    model.switches = switches;
    if (!Write(ctx, model.stem + ".rec.h", EmitHeader(model)) ||
        !Write(ctx, model.stem + ".rec.cc", EmitSource(model))) {
      *error = "cannot write the output of " + file->name();
      return false;
    }
    return true;
  }
};

}  // namespace
}  // namespace record::gen

int main(int argc, char** argv) {
  record::gen::Generator gen;
  return google::protobuf::compiler::PluginMain(argc, argv, &gen);
}
