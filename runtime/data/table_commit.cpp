// The commit and discard of a data set that TableWriter wrote (table_write.cpp): the metadata
// written and both files put in place as one commit (rt::commit_pair), and the completion of a
// commit that a killed run left half done. runtime/data/table.h declares them.
#include "runtime/data/table.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "runtime/base/file_replace.h"

namespace rt::data {

bool complete_killed_commits(const std::string& zCsvPath, std::string& zError) {
  OutputTarget data;
  std::string zNoTarget;
  std::string zWhy;
  if (resolve_output(zCsvPath, &data, &zNoTarget) && data.kind == OutputTarget::Kind::kFile &&
      !complete_pending_commit(data.zPath, &zWhy)) {
    zError = "a run that stopped while it replaced it left a commit this run cannot complete (" +
             zWhy +
             "), so its data file and metadata may not match; run vu as the user who wrote it, "
             "where its folder can be written, to complete the commit";
    return false;
  }
  return true;
}

bool TableWriter::commit(std::string& zError) {
  // Rows still held were never released: the output is as though they had not been made.
  forget_held_back();
  if (pBehind_ != nullptr) {
    const bool bWritten = wait_written(zError);
    stop_behind(true);
    if (!bWritten) {
      discard();
      return false;
    }
  }
  if (pFile_ == nullptr || bFailed_) {
    zError = "the data set was not written completely";
    discard();
    return false;
  }
  const bool bWritten = flush(zError) && std::fflush(pFile_) == 0;
  int writeError = errno;
  // The flushes made while the rows were written end first: an error one of them met is this
  // file's, and the fsync on the same descriptor would not report it again.
  const int flushError = writeback_.finish();
  bool bSynced = false;
  if (bWritten && flushError == 0) {
    // A pipe or device has nothing to sync: its bytes are where they go.
    bSynced = bStream_ || fsync(fileno(pFile_)) == 0;
    writeError = errno;
  }
  if (!bSynced) {
    if (zError.empty()) {
      zError = std::string("cannot write the data: ") +
               std::strerror(flushError != 0 ? flushError : writeError);
    }
    discard();
    return false;
  }
  const bool bClosed = std::fclose(pFile_) == 0;
  pFile_ = nullptr;
  if (bStream_ && !bClosed) {
    zError = std::string("cannot write the data: ") + std::strerror(errno);
    return false;
  }

  nlohmann::ordered_json meta;
  if (!zLabel_.empty()) meta["label"] = zLabel_;
  if (!zType_.empty()) meta["type"] = zType_;
  meta["variables"] = nlohmann::ordered_json::array();
  for (const Variable& var : aVar_) {
    nlohmann::ordered_json item;
    item["name"] = var.zName;
    item["type"] = var.bCharacter ? "character" : "numeric";
    item["length"] = var.nLength;
    if (!var.zLabel.empty()) item["label"] = var.zLabel;
    if (var.format) item["format"] = var.format->text();
    if (!var.zInformat.empty()) item["informat"] = var.zInformat;
    meta["variables"].push_back(std::move(item));
  }
  if (!zPart_.empty()) meta["part"] = nlohmann::ordered_json::parse(zPart_, nullptr, false);
  const std::string zMeta = meta.dump(2) + '\n';
  if (!bStream_ && metaTarget_.kind == OutputTarget::Kind::kFile) {
    // Two files replaced as one commit: a crash between the renames is completed by the next run
    // (commit_pair), so the data set reads back as the old pair or the new one.
    const bool bCommitted =
        commit_pair(zTempPath_, dataTarget_.zPath, metaTarget_.zPath, zMeta, &zError);
    zTempPath_.clear();  // renamed into place, or removed
    release_held();
    return bCommitted;
  }
  // A pipe or device on one side: the metadata go on their own (replaced whole, or written in
  // place) before the data file, if any, replaces the old one.
  std::string zWhy;
  if (!replace_file(zMetaPath_, zMeta, &zWhy)) {
    zError = "cannot write the metadata file: " + zWhy;
    discard();
    return false;
  }
  if (!bStream_) {
    if (std::rename(zTempPath_.c_str(), dataTarget_.zPath.c_str()) != 0) {
      zError = std::string("cannot rename the new data set into place: ") + std::strerror(errno);
      discard();
      return false;
    }
    zTempPath_.clear();
    release_held();
    const std::string zFolder = std::filesystem::path(dataTarget_.zPath).parent_path().string();
    const int fdFolder = ::open(zFolder.empty() ? "." : zFolder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fdFolder >= 0) {
      fsync(fdFolder);
      ::close(fdFolder);
    }
  }
  return true;
}

void TableWriter::release_held() {
  if (fdHeld_ >= 0) ::close(fdHeld_);
  fdHeld_ = -1;
}

void TableWriter::discard() {
  forget_held_back();
  stop_behind(false);
  writeback_.finish();  // before the file closes: no flush of a descriptor reused
  if (pFile_ != nullptr) {
    std::fclose(pFile_);
    pFile_ = nullptr;
  }
  if (!zTempPath_.empty()) {
    std::remove(zTempPath_.c_str());
    zTempPath_.clear();
  }
  release_held();
}

}  // namespace rt::data
