#pragma once
// Utility members of the WORK library: the running step's open members (a registry of handles
// over utility files in the session's work folder) and the checks on member names. The services
// of vector 48 (members.cpp, utility_services.cpp) and the host sort's record routines use it.
//
// A member is the file `name.utility` in the session's work folder (Session::work_folder()).
// The module gives the names: xcopen takes only plain names (1 to 8 letters, digits or '_', not a
// digit first, compared without case), the library WORK (or blank) and the type UTILITY (or
// blank), and refuses anything else before touching the file system; a name length of 0 opens a
// new scratch member. A member opens empty. Its file is created at the open even while its bytes
// are held in memory (a work folder that cannot take it fails there); a kept work folder (--work
// DIR) gets the member's bytes when it closes (a failure then only leaves the file short). A
// member opened twice in one step and namespace: the handles share its memory image and see each
// other's writes at once; once in its file, both share the file, each with its own position and
// buffer, and a handle sees what the other wrote once that one has flushed (by a rewind, a
// position or a close) and it has itself rewound or positioned.
//
// The services: xcpoint(member, 0) rewinds for reading, xcpoint(member, -2) truncates for
// writing, a positive byte position places the next read or write there (past the end, the gap
// reads as zeros); xcpntd(member, position) positions a read. xcview(member, position, &p, &n)
// gives the bytes of a member held in memory where they lie, from a position to the end of its
// piece (1 at the end, 2 when the member is in its file), to be read and rewritten in place;
// xcswap(a, b) exchanges the bytes of two members held in memory without a copy (2 when either is
// in its file): the reading pass and the pattern sort rewrite their records in place with them
// rather than into a member of fresh memory. xcfile(member) moves a member's bytes from memory to
// its file and gives them back to the step's account (the FCS and MONOTONE holds make their room
// so). xcread gives 0, 1 at the end of the member, or a
// negative status when fewer bytes than asked are left; xcwrite writes at the position. The
// record length is the caller's and may change from one use of a member to the next.
// xcclose(member, 1) closes and deletes; xcclose(member, 0) closes and keeps the file until the
// step ends, when it is removed unless --work DIR was given (scratch members always go).
// xmspace(k) puts the calling thread in namespace k of members (a BY group's work on a thread of
// its own): members it opens by name from then on are those of namespace k, distinct from the
// step's (namespace 0) and from other namespaces' members of the same name, in files of their own;
// xmspace(0) ends the namespace, closing its members and removing their files (even under --work
// DIR: a voided group leaves nothing behind), and puts the thread back in namespace 0.
// Failures are logged (messages 48/1 to 48/7): a request that is not valid (a bad name, handle or
// length, a short record) is a negative status; a file the system refuses (a full or failing work
// folder) is a host resource failure that ends the step with exit code 1012.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/types.h"
#include "runtime/base/last_found.h"
#include "runtime/step.h"
#include "runtime/utility/utility_file.h"

namespace rt::utility {

// The canonical (upper-case) member name of a name field as the module gives it: 1 to 8
// characters, trailing blanks dropped, a letter or '_' first and letters, digits or '_' after.
// nullopt for anything else (a path, a dot, a blank inside, a non-ASCII byte ...).
std::optional<std::string> member_name(std::string_view zField);

// The file of a member in the work folder: the lower-case name with ".utility"; scratch members
// and the sort's runs use names that contain '-', which no member name can. A named member of
// namespace `space` (not 0) has "-n" and the namespace after its name ("vupsort-n3.utility"),
// which neither a member of namespace 0 nor a scratch member ("scratch-" and digits) can have.
std::string member_file_name(const std::string& zMember, int space = 0);

// The calling thread's namespace of members (0, the step's, unless xmspace set another).
int member_space();
void set_member_space(int space);

// One open member. Its bytes are held in memory while the step's memory account (SORTSIZE, shared
// with the step's other holders) grants them, and go to its file beyond it; a kept work folder
// gets them when the member closes.
struct OpenMember {
  std::string zName;  // upper case; "scratch-N" for a scratch member
  std::unique_ptr<UtilityFile> pFile;
  bool bDeleteAtEnd = true;  // remove the file when the step ends (or at close)
  int space = 0;             // the namespace it was opened in (member_space)
};

// The open members of the running step, kept as a resource of its StepContext. Handles are
// unique within the process, so a handle kept from an earlier step or closed before is refused
// rather than taken for another member. Several threads may open, find and close members at once
// (a BY group's work on a thread of its own opens and uses members of its own while the step's
// thread opens others); a member itself is used by one thread at a time. The step's first open
// (set-up's, on the step's thread) makes the registry and the work folder, before other threads
// use members.
class MemberRegistry : public StepResource {
 public:
  MemberRegistry() = default;
  ~MemberRegistry() override { close_all(); }
  // When the step ends: closes every member it left open and deletes their files unless the
  // session keeps its work folder (success or not: utility members never outlive their step).
  void finish(bool) override { close_all(); }

  // Opens member zName (canonical, or empty for a scratch member) of namespace `space` in
  // zFolder, empty; bKeep keeps its file after the step (not in a namespace other than 0). Only an
  // open member of the same name and namespace shares its bytes. Returns the handle, or 0 with the
  // reason in *pzError.
  host::Handle open(const std::string& zFolder, const std::string& zName, int space, bool bKeep,
                    std::string* pzError);
  // The member of a handle; null when the handle is not open in this step. Each thread keeps the
  // last member it found, valid until any member of the registry closes.
  OpenMember* find(host::Handle handle);
  // Closes a member (bDelete also removes its file now); false when its last flush fails.
  bool close(host::Handle handle, bool bDelete, std::string* pzError);
  size_t count() const;
  // Ends namespace `space` (not 0): closes the members it left open and removes their files and
  // those of its members closed before, kept work folder or not.
  void end_space(int space);

 private:
  void close_all();

  // Holds a new member's bytes in memory, shared with the open member of the same name (pOther,
  // when any) while that one holds its bytes in memory.
  void hold_in_memory(OpenMember& member, OpenMember* pOther);

  mutable std::mutex mutex_;  // guards aMember_ and aClosed_
  std::unordered_map<host::Handle, std::unique_ptr<OpenMember>> aMember_;
  // Files of members closed but not yet due for removal, with their namespaces.
  std::vector<std::pair<int, std::string>> aClosed_;
  // Each thread's last member found, void once a member of the registry closes.
  LastFound<host::Handle, OpenMember> last_;
};

// The registry of the running step, made unless bMake is false; null when no step runs (or none
// is made yet and bMake is false).
MemberRegistry* step_members(bool bMake = true);

}  // namespace rt::utility
