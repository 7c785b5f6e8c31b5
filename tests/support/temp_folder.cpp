// The temporary folder of the tests (tests/support/temp_folder.h), made with mkdtemp so that
// test programs running at once never share one.
#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace vutest {

namespace fs = std::filesystem;

// Makes a folder of its own under the system's temporary folder with mkdtemp, which replaces the
// XXXXXX of the template in place, and throws when it cannot. file joins a name onto that folder,
// write and read go through that path, and the destructor removes the folder and everything in it.
TempFolder::TempFolder() {
  std::string zTemplate = (fs::temp_directory_path() / "vu-test-XXXXXX").string();
  if (mkdtemp(zTemplate.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + zTemplate);
  }
  zPath_ = zTemplate;
}

TempFolder::~TempFolder() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  fs::remove_all(zPath_, ec);
}

std::string TempFolder::file(const std::string& zName) const {
  return (fs::path(zPath_) / zName).string();
}

void TempFolder::write(const std::string& zName, const std::string& zText) const {
  std::ofstream(file(zName), std::ios::binary) << zText;
}

std::string TempFolder::read(const std::string& zName) const {
  std::ifstream in(file(zName), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t TempFolder::count() const {
  return static_cast<size_t>(std::distance(fs::directory_iterator(zPath_), {}));
}

}  // namespace vutest
