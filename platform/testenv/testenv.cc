/*
 * Finds settings, paths and scratch directories for tests, and aborts the process with a message
 * when a setting is missing or a directory cannot be made, so callers have no error to check.
 */
#include "platform/testenv/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::testenv {

std::string Get(const std::string& name) {
  // An empty variable counts as unset and falls through to the env file.
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return v;
  const char* dir = std::getenv("MORVELA_SERVICES_DIR");
  if (dir != nullptr) {
    std::ifstream in(std::string(dir) + "/env");
    std::string line;
    while (std::getline(in, line)) {
      // The = must stand right after the name, so a longer name with the same beginning does not
      // match; the size test keeps that index inside the line.
      if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
          line[name.size()] == '=') {
        return line.substr(name.size() + 1);
      }
    }
  }
  std::fprintf(stderr, "test setting %s is missing: are the test services running?\n",
               name.c_str());
  std::abort();
}

namespace {

std::string Under(const char* root, const std::string& rel) {
  const char* dir = std::getenv(root);
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "test setting %s is missing: run the test through ctest\n", root);
    std::abort();
  }
  return std::string(dir) + "/" + rel;
}

}  // namespace

std::string SourcePath(const std::string& rel) { return Under("MORVELA_SOURCE_DIR", rel); }

std::string BinaryPath(const std::string& rel) { return Under("MORVELA_BINARY_DIR", rel); }

std::string TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X in place, so tmpl ends up as the new directory's path.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

}  // namespace platform::testenv
