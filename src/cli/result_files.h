// The results files the user named (--json, --trace): looked at before the run, each refused
// when it would share a file with something else, and then written as each one's nature
// calls for: the trace streams into its file as the run goes, the JSON document replaces its
// file whole at the end. Beside main, which it serves; it uses the platform seam below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_id.h"
#include "platform/unique_fd.h"

// One results file: made absolute before -C moves the run, so that a relative name means
// where the user typed it.
struct ResultFile {
  const char* what = "";  // "JSON file", "trace": how the messages name it
  std::string name;       // as given
  std::string path;       // absolute
  std::string unplaced;   // why `name` could not be made absolute; empty when it was
  // The trace's file; for the JSON, what its name showed when the run began, held only when
  // it is no regular file (a FIFO must keep the reader it had then).
  UniqueFd fd;
  FileId id;
  bool known = false;  // `id` is what the name showed; false when it showed nothing
  bool made = false;   // created by us: taken away again if the run is refused
};

// Accepts the results files in two steps, so that a run refused for any reason before its
// first cycle leaves an earlier result as it was:
//   open() and check(): the trace's file is created, neither truncated nor waited for; the
//     JSON file is only looked at (write_json makes it at the end); each is refused when it
//     clashes with another file of the run;
//   empty(): the trace's file is emptied; from then on it belongs to the run.
// Until empty() has succeeded, the files this object created are taken away again when it
// goes (closed first: Windows deletes no file that is still open). Each message it gives is
// one line, without the program's name.
class ResultFiles {
 public:
  // The names as given; an empty one was not asked for. `baseline` is the document the run
  // is compared against, which neither result may overwrite.
  ResultFiles(const std::string& json, const std::string& trace, const std::string& baseline);
  ~ResultFiles();
  ResultFiles(const ResultFiles&) = delete;
  ResultFiles& operator=(const ResultFiles&) = delete;

  // Creates the trace's file and looks at the JSON file's name; the refusal, or empty when
  // each could be had. Either one that is the baseline (by its name, a link to it, or another
  // name of its file) is refused before anything is made.
  std::string open();
  // Why a file may not take the run's results, or empty when each may: it is one of the
  // run's data files (`data_names`, in the working directory), which the cycles delete and
  // re-create; it is standard output's or standard error's file, where the tally or the
  // messages would overwrite it; or one file was given for both the JSON and the trace. A
  // data file that is the baseline is refused too: the cycles would delete it.
  std::string check(const std::vector<std::string>& data_names) const;
  // Empties the trace's file; the reason it could not, or empty when it did.
  std::string empty();

  // Writes the run's JSON document whole, in place of what its name showed; false when it
  // could not, with the C runtime's last error saying why, and the name as it was.
  bool write_json(std::string_view document);

  // Each file, or nullptr when it was not asked for.
  ResultFile* json() { return json_.path.empty() ? nullptr : &json_; }
  ResultFile* trace() { return trace_.path.empty() ? nullptr : &trace_; }

 private:
  ResultFile json_;
  ResultFile trace_;
  std::string baseline_;  // absolute; empty without one
  bool accepted_ = false;
};
