#pragma once
// A fresh folder of its own for one test (under the system's temporary folder), removed with
// everything in it when the object goes.

#include <cstddef>
#include <string>

namespace vutest {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return zPath_; }
  // The path of file `zName` in the folder.
  std::string file(const std::string& zName) const;
  // Writes `zText` as the file `zName` (bytes as given).
  void write(const std::string& zName, const std::string& zText) const;
  // The bytes of file `zName`; empty when it cannot be read.
  std::string read(const std::string& zName) const;
  // The number of entries in the folder.
  size_t count() const;
  bool empty() const { return count() == 0; }

 private:
  std::string zPath_;
};

}  // namespace vutest
