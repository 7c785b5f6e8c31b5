#pragma once
// The output manager behind the module's output-delivery calls: the base object (`xobinit`), the
// manager, data objects with typed columns bound to the module's row slots, open tables, the
// matrix table, the graphics-mode query, and the text values of attributes. Objects belong to
// the running step and go when it ends; closed tables go to the session's report, and to the
// listing as they close. Collections (lists and associative arrays, methods 164 add and 175 look
// up, count by query of attribute 158) hold the renderer's graph lists; method 4966 takes them
// over.
//
// The graphics-mode query (attribute 1334) is answered from --graphics: template 1, device 0,
// off -1. The text values are rpxtxt, rpxmsg and rpxmsgs; the texts of the manager's failure
// statuses serve xprrlog. A released object answers every method with a failure: it is freed at
// once, and only its header stays, refusing every method, until kReleasedShellsKept more objects
// have been released, when a new object takes it over. The report keeps every table and graph only
// when one of them is asked for (SessionSettings::bKeepReport, default on for tests); otherwise a
// shown table is freed once the listing has it and a hidden one at the next BY group, so that a
// printed run of many groups stays flat. The HTML page (--html) and the JSON document (--json) are
// written from the report when the program ends. Graphs: method 300 opens an output group, method
// 2826 draws a graph template (graphs.h) over hidden tables closed earlier in its BY group; the
// report keeps each graph (SVG, axes, legend) in its place among the tables. A graph not drawn or
// not written answers the tolerated status.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/object.h"
#include "runtime/report/report.h"

namespace rt {
class StepResource;
}

namespace rt::output {

// How many released objects of a step keep their handles refusing every method before new
// objects take the handles over.
inline constexpr size_t kReleasedShellsKept = 4096;

// The texts of the output templates device graphics are given (method 2385), for tests; empty:
// the default, "LISTING" alone.
void set_device_templates(std::vector<std::string> aText);
// The graphs handed over by method 4966 in the running step: per template its text and the
// names of its graphs.
struct HandOver {
  std::string zTemplate;
  std::vector<std::string> aName;
};
std::vector<HandOver> handed_over();

// Makes the base object of the running step; null outside a step.
host::HostObject* make_context();
// A text value for an attribute of type 66, owned by the running step; null outside a step.
void* make_text(std::string zText);
// The text a status of the manager stands for, when the running step's manager answered it.
std::optional<std::string> failure_text(int status);
// The session's documents: the HTML page and the JSON document when the session settings name
// them. False (after an ERROR in the log) when one cannot be written.
bool write_documents();

// The output of one BY group kept while the group runs on a thread other than the step's: on a
// thread that holds its output into a hold (hold_output), a table closed goes to the hold, not to
// the report and the listing, and a graph is drawn (SVG, and PNG when its file is one) from the
// hidden tables of the same hold and kept, its file neither numbered nor written; both stay in
// the order made. The step's thread releases the holds in group order (release_next, release_all):
// only then does each table reach the report and the listing and each graph its number, file,
// listing line and log note, so that the bytes are those of the same tables and graphs made on the
// step's thread. A hold dropped without release (its group failed or was stopped) gives nothing.
// The methods of the output manager may be called on several threads at once, each with a hold
// of its own; objects other than the manager are used by one thread at a time. Other services
// keep their own deliveries and resources in a hold (hold_delivery, held_resource).
struct HoldState;
class OutputHold {
 public:
  // aBy: the group's BY values (empty without BY variables), which head its tables and graphs.
  explicit OutputHold(std::vector<ByValue> aBy);
  // Forgets what is not released; the hidden tables it kept no longer name a table.
  ~OutputHold();
  OutputHold(const OutputHold&) = delete;
  OutputHold& operator=(const OutputHold&) = delete;
  // The tables and graphs kept and not yet released.
  size_t pending() const;
  // The tables and graphs kept so far, released or not: the place a caller marks its own output
  // (messages) at, to interleave it with the release (release_next).
  size_t made() const;

 private:
  friend HoldState& state_of(OutputHold& hold);
  std::unique_ptr<HoldState> pState_;
};
// The calling thread's tables and graphs go to *pHold from now on (null: delivered as they are
// made, again). One thread at a time holds into a hold.
void hold_output(OutputHold* pHold);
// Begins the hold's BY group in the report and the log, as the data library does when the group's
// BY line is first asked for; once (the later calls do nothing).
void begin_release(OutputHold& hold);
// Begins the hold's group (begin_release), then delivers the next table or graph kept.
// Returns 0, 1 when nothing was left (the group begun all the same), or the tolerated status when
// a graph's file could not be written (the listing says so, as when it is made on the step's
// thread). Called on the step's thread, in group order.
int release_next(OutputHold& hold);
// Releases every table and graph kept; the number of graph files that could not be written.
int release_all(OutputHold& hold);

// What another service delivers for a thread that holds its output (device graphics: a catalog
// entry named, written, noted in the log and put in the report), kept in the hold among its
// tables and graphs and run on the step's thread at its release (release_next, which returns
// what it returns: 0, or a failure status other than 1).
using HeldDelivery = std::function<int()>;
// Keeps `deliver` in the calling thread's hold after what the hold kept so far; false (nothing
// kept) when the thread holds no output.
bool hold_delivery(HeldDelivery deliver);
// The resource another service keeps for the calling thread's hold under `key` (the address of
// a tag of its own: the device graphics' area of a group run beside others), made by `make` at
// its first use; the hold owns it and destroys it with itself, without finish(). Null when the
// thread holds no output.
StepResource* held_resource(const void* key,
                            const std::function<std::unique_ptr<StepResource>()>& make);

}  // namespace rt::output
