/*
 * Makes one test's temporary directory and reads and writes whole files. TempDir falls back to
 * /tmp when mkdtemp fails and then leaves it in place. writeAuthorityFile encodes records with
 * libXau's XauWriteAuth.
 */
#include "support/system/tempdir.h"

#include <X11/Xauth.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace palvon::test {

TempDir::TempDir() {
  char pattern[] = "/tmp/palvon-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
  if (path_ == "/tmp") return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::allFiles() const {
  std::string text;
  std::error_code ignored;
  // With the error_code form, a missing directory yields no entries and so "". Files are joined in
  // the iterator's order, which is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) text += readFile(entry.path());
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void writeAuthorityFile(const std::string& path, const std::vector<AuthorityRecord>& records) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return;
  for (const AuthorityRecord& r : records) {
    // Xauth's fields are non-const char*, hence the cast; each length comes from size(), so an
    // empty field is written with length 0.
    auto text = [](const std::string& field) { return const_cast<char*>(field.data()); };
    Xauth auth{r.family,      uint16_t(r.address.size()), text(r.address), uint16_t(r.number.size()),
               text(r.number), uint16_t(r.name.size()),    text(r.name),    uint16_t(r.data.size()),
               text(r.data)};
    XauWriteAuth(file, &auth);
  }
  fclose(file);
}

}  // namespace palvon::test
