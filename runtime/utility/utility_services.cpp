// The utility-file services of vector 48: xcopen, xcclose, xcpoint, xcpntd, xcread, xcwrite,
// xcview, xcswap, xcfile, xmspace, on the running step's member registry. Failures are logged
// here (set 48). A request that is not valid is refused with a negative status, and the module
// decides what that means for the run; a file the system refuses (a full or failing work folder) is
// a host resource failure that ends the step with exit code 1012, not a fault of the data.

#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/message_names.h"
#include "host/text.h"
#include "host/utility.h"
#include "runtime/base/run_exit.h"
#include "runtime/base/services.h"
#include "runtime/session.h"
#include "runtime/utility/members.h"

namespace rt::svc {

namespace {

using utility::OpenMember;

void log_error(int number, std::initializer_list<host::MsgArg> args) {
  current_session().log_message(msg::utility::kSet, number, args);
}

// Trims trailing blanks and NULs from a fixed-width request field. For example, "WORK" padded to 8
// bytes gives "WORK", and an all-blank field gives an empty string, which xcopen takes as the
// default.
std::string field_text(const char* p, size_t n) {
  std::string_view z(p, n);
  while (!z.empty() && (z.back() == ' ' || z.back() == '\0')) z.remove_suffix(1);
  return std::string(z);
}

// Every refused request returns the same kUtilityBadRequest status; only the logged text says
// which check failed.
int refuse(const std::string& zWhy) {
  log_error(msg::utility::kUtilityFileRequestRefused, {host::MsgArg::text(zWhy.c_str())});
  return host::kUtilityBadRequest;
}

// The open member of a handle, or null after logging that the handle is not open.
OpenMember* member_of(host::Handle member, const char* zService) {
  // With no running step there is no registry, so every handle is reported as not open and the
  // caller gets null.
  utility::MemberRegistry* pRegistry = utility::step_members();
  OpenMember* pMember = pRegistry == nullptr ? nullptr : pRegistry->find(member);
  if (pMember == nullptr) {
    log_error(msg::utility::kUtilityFileServiceGiven,
              {host::MsgArg::text(zService), host::MsgArg::integer(static_cast<int64_t>(member))});
  }
  return pMember;
}

// Logs a system error of a member's file and ends the step as the exit service does.
[[noreturn]] void io_failure(int number, const std::string& zMember, const std::string& zError) {
  log_error(number, {host::MsgArg::text(zMember.c_str()), host::MsgArg::text(zError.c_str())});
  throw RunExit{kHostResourceExit};
}
// The member's name and its file's error text fill the same message as the three-argument form.
[[noreturn]] void io_failure(int number, const OpenMember& member) {
  io_failure(number, member.zName, member.pFile->error());
}

}  // namespace

int xcopen(host::Handle* pHandle, const host::UtilityOpenRequest* pRequest) {
  if (pHandle == nullptr || pRequest == nullptr) return refuse("no handle slot or no request");
  *pHandle = 0;
  // The handle slot is zeroed before any other check, so every later refusal, and the step-ending
  // failure, leaves 0 there.
  const std::string zLibrary =
      host::upper(field_text(pRequest->aLibrary, sizeof pRequest->aLibrary));
  // An empty library or type field means the default and is accepted, just like WORK or UTILITY.
  if (!zLibrary.empty() && zLibrary != "WORK") {
    return refuse("utility members belong to the WORK library, not to " + zLibrary);
  }
  const std::string zType =
      host::upper(field_text(pRequest->aMemberType, sizeof pRequest->aMemberType));
  if (!zType.empty() && zType != "UTILITY") {
    return refuse("member type " + zType + " is not UTILITY");
  }
  std::string zName;
  const int nName = pRequest->nMemberName;
  // A length of 0 asks for a scratch member with no name; failures for it are logged as
  // "(scratch)".
  if (nName != 0) {
    const size_t nField = sizeof pRequest->aMemberName;
    // A negative length, or one longer than the field, is refused without calling member_name. The
    // refusal text then shows at most the field's width, and nothing for a negative length.
    const auto name = nName > 0 && static_cast<size_t>(nName) <= nField
                          ? utility::member_name(
                                std::string_view(pRequest->aMemberName, static_cast<size_t>(nName)))
                          : std::nullopt;
    if (!name) {
      const size_t nShow = nName > 0 ? std::min(static_cast<size_t>(nName), nField) : 0;
      return refuse(fmt::format(
          "\"{}\" is not a member name (1 to 8 letters, digits or _, not a digit first)",
          std::string_view(pRequest->aMemberName, nShow)));
    }
    zName = *name;
  }
  utility::MemberRegistry* pRegistry = utility::step_members();
  if (pRegistry == nullptr) return refuse("no procedure step is running");
  Session& session = current_session();
  std::string zError;
  std::string zFolder;
  // A failure to get the work folder is caught here, so it ends the step through io_failure like a
  // failed open instead of escaping as an exception.
  try {
    zFolder = session.work_folder();
  } catch (const std::exception& e) {
    zError = e.what();
  }
  host::Handle handle = 0;
  if (zError.empty()) {
    // The registry returns handle 0 on failure and puts the reason in zError.
    handle = pRegistry->open(zFolder, zName, utility::member_space(), session.settings().bKeepWork,
                             &zError);
  }
  // Handle 0 here is a host resource failure: io_failure throws RunExit and the step ends with
  // kHostResourceExit.
  if (handle == 0)
    io_failure(msg::utility::kUtilityMemberCouldNotOpened, zName.empty() ? "(scratch)" : zName,
               zError);
  *pHandle = handle;
  return host::kUtilityOk;
}

int xcclose(host::Handle member, int disposition) {
  OpenMember* pMember = member_of(member, "xcclose");
  if (pMember == nullptr) return host::kUtilityBadHandle;
  // The name is copied before close, so the failure message does not need pMember after the
  // registry has closed the member.
  const std::string zName = pMember->zName;
  std::string zError;
  // Only kUtilityDelete deletes the member's file on close; any other disposition keeps it.
  if (!utility::step_members()->close(member, disposition == host::kUtilityDelete, &zError)) {
    io_failure(msg::utility::kUtilityMemberCouldNotClosed, zName, zError);
  }
  return host::kUtilityOk;
}

int xcpoint(host::Handle member, int64_t position) {
  OpenMember* pMember = member_of(member, "xcpoint");
  if (pMember == nullptr) return host::kUtilityBadHandle;
  // The truncate request is handled before the range check, so its value is never refused as a
  // position.
  if (position == host::kUtilityTruncate) {
    if (!pMember->pFile->truncate())
      io_failure(msg::utility::kWritingPositioningUtilityMember, *pMember);
    return host::kUtilityOk;
  }
  if (position < 0) {
    return refuse("xcpoint position " + std::to_string(position) + " on member " + pMember->zName);
  }
  if (!pMember->pFile->seek(position))
    io_failure(msg::utility::kWritingPositioningUtilityMember, *pMember);
  return host::kUtilityOk;
}

// Works like xcpoint but has no truncate request: every negative position is refused.
int xcpntd(host::Handle member, int64_t position) {
  OpenMember* pMember = member_of(member, "xcpntd");
  if (pMember == nullptr) return host::kUtilityBadHandle;
  if (position < 0) {
    return refuse("xcpntd position " + std::to_string(position) + " on member " + pMember->zName);
  }
  if (!pMember->pFile->seek(position))
    io_failure(msg::utility::kWritingPositioningUtilityMember, *pMember);
  return host::kUtilityOk;
}

int xcread(host::Handle member, void* pBuffer, int nLen) {
  OpenMember* pMember = member_of(member, "xcread");
  if (pMember == nullptr) return host::kUtilityBadHandle;
  // A zero-length request with a null buffer is accepted and passed on to read.
  if (nLen < 0 || (nLen > 0 && pBuffer == nullptr)) {
    return refuse("xcread of " + std::to_string(nLen) + " bytes on member " + pMember->zName);
  }
  // A whole record returns kUtilityOk and the end of the member returns kUtilityEnd. A short
  // record is logged with the requested length and the file position and returns
  // kUtilityShortRecord, leaving the run to the caller. Only kFailed ends the step.
  switch (pMember->pFile->read(pBuffer, nLen)) {
    case utility::ReadResult::kRecord:
      return host::kUtilityOk;
    case utility::ReadResult::kEnd:
      return host::kUtilityEnd;
    case utility::ReadResult::kShort:
      log_error(msg::utility::kOnlyPartRecordBytes,
                {host::MsgArg::text(pMember->zName.c_str()), host::MsgArg::integer(nLen),
                 host::MsgArg::integer(pMember->pFile->position())});
      return host::kUtilityShortRecord;
    case utility::ReadResult::kFailed:
      break;
  }
  // Reached for kFailed and for any result the switch does not list.
  io_failure(msg::utility::kReadingUtilityMemberFailed, *pMember);
}

int xcwrite(host::Handle member, const void* pBuffer, int nLen) {
  OpenMember* pMember = member_of(member, "xcwrite");
  if (pMember == nullptr) return host::kUtilityBadHandle;
  if (nLen < 0 || (nLen > 0 && pBuffer == nullptr)) {
    return refuse("xcwrite of " + std::to_string(nLen) + " bytes on member " + pMember->zName);
  }
  if (!pMember->pFile->write(pBuffer, nLen))
    io_failure(msg::utility::kWritingPositioningUtilityMember, *pMember);
  return host::kUtilityOk;
}

int xcview(host::Handle member, int64_t position, char** ppBytes, int64_t* pnBytes) {
  OpenMember* pMember = member_of(member, "xcview");
  if (pMember == nullptr) return host::kUtilityBadHandle;
  // The out-areas are cleared once the arguments pass, so kUtilityOnFile and kUtilityEnd both
  // leave a null pointer and a size of 0.
  if (position < 0 || ppBytes == nullptr || pnBytes == nullptr) {
    return refuse("xcview at " + std::to_string(position) + " on member " + pMember->zName);
  }
  *ppBytes = nullptr;
  *pnBytes = 0;
  const std::shared_ptr<utility::MemoryImage> pImage = pMember->pFile->image();
  // A member with no memory image cannot be viewed; the caller has to use xcread instead.
  if (!pImage) return host::kUtilityOnFile;
  if (position >= pImage->size()) return host::kUtilityEnd;
  const std::span<char> aPiece = pImage->view(position);
  *ppBytes = aPiece.data();
  *pnBytes = static_cast<int64_t>(aPiece.size());
  return host::kUtilityOk;
}

int xcswap(host::Handle first, host::Handle second) {
  OpenMember* pFirst = member_of(first, "xcswap");
  if (pFirst == nullptr) return host::kUtilityBadHandle;
  OpenMember* pSecond = member_of(second, "xcswap");
  if (pSecond == nullptr) return host::kUtilityBadHandle;
  const std::shared_ptr<utility::MemoryImage> pA = pFirst->pFile->image();
  const std::shared_ptr<utility::MemoryImage> pB = pSecond->pFile->image();
  // Both members must have memory images. Swapping an image with itself is skipped, and the call
  // still returns kUtilityOk.
  if (!pA || !pB) return host::kUtilityOnFile;
  if (pA != pB) pA->swap_bytes(*pB);
  return host::kUtilityOk;
}

int xcfile(host::Handle member) {
  OpenMember* pMember = member_of(member, "xcfile");
  if (pMember == nullptr) return host::kUtilityBadHandle;
  // A failure of leave_memory is treated as a write failure and ends the step.
  if (!pMember->pFile->leave_memory())
    io_failure(msg::utility::kWritingPositioningUtilityMember, *pMember);
  return host::kUtilityOk;
}

// Space 0 leaves the thread's namespace, and a positive space enters one. Moving straight from one
// nonzero space to another is refused. For example, with current 3: space 5 is refused, space 3 is
// accepted again, and space 0 ends space 3 and then clears it.
int xmspace(int space) {
  const int current = utility::member_space();
  if (space < 0 || (space != 0 && current != 0 && space != current)) {
    return refuse("xmspace " + std::to_string(space) + " on a thread in namespace " +
                  std::to_string(current));
  }
  if (space == 0 && current != 0) {
    // Space 3's members are ended only when a registry exists; either way the thread's space is
    // then set to 0.
    if (utility::MemberRegistry* pRegistry = utility::step_members(false)) {
      pRegistry->end_space(current);
    }
  }
  utility::set_member_space(space);
  return host::kUtilityOk;
}

}  // namespace rt::svc
