// Utility members of the WORK library and the utility-file services of vector 48: xcopen,
// xcclose, xcpoint, xcpntd, xcread, xcwrite. Members are files of the session's work folder,
// opened per step; what a step leaves open is closed when it ends.

#include "runtime/utility/members.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "host/text.h"
#include "host/utility.h"
#include "runtime/base/services.h"
#include "runtime/base/stop_signals.h"
#include "runtime/memory_account.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace rt::utility {

namespace {

// Handles are never reused within the process.
std::atomic<host::Handle> gNextHandle{1};
std::atomic<uint64_t> gNextScratch{1};
// The calling thread's namespace of members.
thread_local int tSpace = 0;

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim_blanks(std::string_view z) {
  while (!z.empty() && z.back() == ' ') z.remove_suffix(1);
  return z;
}

void remove_file(const std::string& zPath) {
  remove_work_file(zPath);
}

}  // namespace

std::optional<std::string> member_name(std::string_view zField) {
  const std::string_view z = trim_blanks(zField);
  if (z.empty() || z.size() > 8 || !is_letter(z[0])) return std::nullopt;
  for (char c : z) {
    if (!is_letter(c) && !is_digit(c)) return std::nullopt;
  }
  return host::upper(z);
}

std::string member_file_name(const std::string& zMember, int space) {
  if (space == 0) return host::lower(zMember) + ".utility";
  return host::lower(zMember) + "-n" + std::to_string(space) + ".utility";
}

int member_space() {
  return tSpace;
}

void set_member_space(int space) {
  tSpace = space;
}

size_t MemberRegistry::count() const {
  const std::lock_guard lock(mutex_);
  return aMember_.size();
}

void MemberRegistry::close_all() {
  const std::lock_guard lock(mutex_);
  last_.removed();
  for (auto& [handle, pMember] : aMember_) {
    const std::string zPath = pMember->pFile->path();
    // What a kept work folder shows; a failure here only leaves the file short.
    if (!pMember->bDeleteAtEnd) pMember->pFile->write_out();
    pMember->pFile.reset();
    if (pMember->bDeleteAtEnd) remove_file(zPath);
  }
  for (const auto& [space, zPath] : aClosed_) remove_file(zPath);
  aMember_.clear();
  aClosed_.clear();
}

void MemberRegistry::end_space(int space) {
  std::vector<std::unique_ptr<OpenMember>> aEnded;
  std::vector<std::string> aPath;
  {
    const std::lock_guard lock(mutex_);
    last_.removed();
    for (auto it = aMember_.begin(); it != aMember_.end();) {
      if (it->second->space == space) {
        aEnded.push_back(std::move(it->second));
        it = aMember_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(aClosed_, [&](const std::pair<int, std::string>& closed) {
      if (closed.first != space) return false;
      aPath.push_back(closed.second);
      return true;
    });
  }
  for (std::unique_ptr<OpenMember>& pMember : aEnded) {
    aPath.push_back(pMember->pFile->path());
    pMember->pFile.reset();
  }
  for (const std::string& zPath : aPath) remove_file(zPath);
}

host::Handle MemberRegistry::open(const std::string& zFolder, const std::string& zName, int space,
                                  bool bKeep, std::string* pzError) {
  auto pMember = std::make_unique<OpenMember>();
  // A namespace's members are a group's scratch: never kept in a --work folder.
  pMember->bDeleteAtEnd = !bKeep || space != 0;
  pMember->space = space;
  // A scratch member's file is made without the lock: no other handle can name it.
  std::unique_lock lock(mutex_, std::defer_lock);
  namespace fs = std::filesystem;
  if (zName.empty()) {
    // A scratch member: a new file that no other member or process holds.
    for (int nTry = 0; nTry < 1000 && !pMember->pFile; ++nTry) {
      pMember->zName = "scratch-" + std::to_string(gNextScratch++);
      const std::string zPath = (fs::path(zFolder) / member_file_name(pMember->zName)).string();
      pMember->pFile = UtilityFile::open(zPath, UtilityFile::Life::kTemporary, true, true, pzError);
      if (!pMember->pFile && errno != EEXIST) return 0;
    }
    if (!pMember->pFile) return 0;
    pMember->bDeleteAtEnd = true;
    hold_in_memory(*pMember, nullptr);
  } else {
    // A member open twice in the step and namespace shares its contents; otherwise it starts
    // empty.
    lock.lock();
    OpenMember* pOther = nullptr;
    for (auto& [handle, pOpen] : aMember_) {
      if (pOpen->zName == zName && pOpen->space == space) {
        pOpen->pFile->flush();
        pOther = pOpen.get();
      }
    }
    pMember->zName = zName;
    const std::string zPath = (fs::path(zFolder) / member_file_name(zName, space)).string();
    const UtilityFile::Life life =
        pMember->bDeleteAtEnd ? UtilityFile::Life::kTemporary : UtilityFile::Life::kKept;
    pMember->pFile = UtilityFile::open(zPath, life, pOther == nullptr, false, pzError);
    if (!pMember->pFile) return 0;
    hold_in_memory(*pMember, pOther);
  }
  const host::Handle handle = gNextHandle++;
  if (!lock.owns_lock()) lock.lock();
  aMember_.emplace(handle, std::move(pMember));
  return handle;
}

void MemberRegistry::hold_in_memory(OpenMember& member, OpenMember* pOther) {
  std::shared_ptr<MemoryImage> pImage;
  if (pOther == nullptr) {
    pImage = std::make_shared<MemoryImage>(step_memory());
  } else {
    pImage = pOther->pFile->image();
    if (!pImage) return;  // the other handle's bytes are in the file
  }
  member.pFile->hold_in_memory(std::move(pImage));
}

OpenMember* MemberRegistry::find(host::Handle handle) {
  return last_.find(handle, mutex_, [&](host::Handle key) -> OpenMember* {
    auto it = aMember_.find(key);
    return it == aMember_.end() ? nullptr : it->second.get();
  });
}

bool MemberRegistry::close(host::Handle handle, bool bDelete, std::string* pzError) {
  std::unique_ptr<OpenMember> pMember;
  {
    const std::lock_guard lock(mutex_);
    auto it = aMember_.find(handle);
    if (it == aMember_.end()) return false;
    // Every thread's last lookup is void from here: the member is freed below.
    last_.removed();
    pMember = std::move(it->second);
    aMember_.erase(it);
  }
  bool bFlushed = pMember->pFile->flush();
  if (bFlushed && !bDelete && !pMember->bDeleteAtEnd) bFlushed = pMember->pFile->write_out();
  if (!bFlushed && pzError != nullptr) *pzError = pMember->pFile->error();
  const std::string zPath = pMember->pFile->path();
  pMember->pFile.reset();
  if (bDelete) {
    remove_file(zPath);
  } else if (pMember->bDeleteAtEnd) {
    const std::lock_guard lock(mutex_);
    aClosed_.emplace_back(pMember->space, zPath);  // kept until the step or namespace ends
  }
  return bFlushed;
}

MemberRegistry* step_members(bool bMake) {
  static const char kStepKey = 0;  // the key of the registry among the step's resources
  StepContext* pStep = current_session().step();
  if (pStep == nullptr) return nullptr;
  if (StepResource* pResource = pStep->resource(&kStepKey)) {
    return static_cast<MemberRegistry*>(pResource);
  }
  if (!bMake) return nullptr;
  auto pRegistry = std::make_unique<MemberRegistry>();
  MemberRegistry* pMade = pRegistry.get();
  pStep->attach(&kStepKey, std::move(pRegistry));
  return pMade;
}

}  // namespace rt::utility
