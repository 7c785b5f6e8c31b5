// libFuzzer target of the CSV reader: one input is a data set's CSV file and, after a line
// "--meta--", its metadata file. Both are written to a private folder and read as a data set.
// Any crash or sanitizer report is a failure; a refusal with an error text is a normal outcome.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/data/table.h"

namespace {

struct Folder {
  std::string zCsv;
  std::string zMeta;
  Folder() {
    std::string zTemplate =
        (std::filesystem::temp_directory_path() / "vu-csv-fuzz-XXXXXX").string();
    const std::string zFolder = mkdtemp(zTemplate.data());
    zCsv = zFolder + "/d.csv";
    zMeta = zFolder + "/d.meta.json";
  }
};

void write_file(const std::string& zPath, std::string_view z) {
  std::FILE* pFile = std::fopen(zPath.c_str(), "wb");
  if (pFile == nullptr) return;
  std::fwrite(z.data(), 1, z.size(), pFile);
  std::fclose(pFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static Folder folder;
  const std::string_view zInput(reinterpret_cast<const char*>(pData), nSize);
  constexpr std::string_view kSeparator = "\n--meta--\n";
  const size_t iSeparator = zInput.find(kSeparator);
  write_file(folder.zCsv, zInput.substr(0, iSeparator));
  if (iSeparator == std::string_view::npos) {
    ::unlink(folder.zMeta.c_str());
  } else {
    write_file(folder.zMeta, zInput.substr(iSeparator + kSeparator.size()));
  }
  rt::data::Table table;
  std::string zError;
  if (rt::data::read_table(folder.zCsv, folder.zMeta, table, zError)) {
    // Touch every cell the reader produced.
    size_t nSeen = 0;
    for (int i = 0; i < static_cast<int>(table.aVar.size()); ++i) {
      for (int64_t iObs = 0; iObs < table.nObs; ++iObs) {
        nSeen += table.aVar[static_cast<size_t>(i)].bCharacter ? table.text(i, iObs).size() : 1;
      }
    }
    if (nSeen == static_cast<size_t>(-1)) std::abort();
  }
  return 0;
}
