// The results files the user named (--json, --trace): made before the run, each refused when
// it would share a file with something else, and emptied only once the run is sure to start.
// Beside main, which it serves; it uses the platform seam below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

// One results file: made absolute before -C moves the run, so that a relative name means
// where the user typed it.
struct ResultFile {
  const char* what = "";  // "JSON file", "trace": how the messages name it
  std::string name;       // as given
  std::string path;       // absolute
  UniqueFd fd;
  bool made = false;  // created by us: taken away again if the run is refused
};

// Accepts the results files in two steps, so that a run refused for any reason before its
// first cycle leaves an earlier result as it was:
//   open() and check(): each file is created, neither truncated nor waited for, and refused
//     when it clashes with another file of the run;
//   empty(): each is emptied; from then on the files belong to the run.
// Until empty() has succeeded, the files this object created are taken away again when it
// goes (closed first: Windows deletes no file that is still open). Each message it gives is
// one line, without the program's name.
class ResultFiles {
 public:
  // The names as given; an empty one was not asked for.
  ResultFiles(const std::string& json, const std::string& trace);
  ~ResultFiles();
  ResultFiles(const ResultFiles&) = delete;
  ResultFiles& operator=(const ResultFiles&) = delete;

  // Creates the files; the refusal, or empty when every one could be made.
  std::string open();
  // Why a file may not take the run's results, or empty when each may: it is one of the
  // run's data files (`data_names`, in the working directory), which the cycles delete and
  // re-create; it is standard output's or standard error's file, where the tally or the
  // messages would overwrite it; or one file was given for both the JSON and the trace.
  std::string check(const std::vector<std::string>& data_names) const;
  // Empties the files; the reason it could not, or empty when it did.
  std::string empty();

  // Each file, or nullptr when it was not asked for.
  ResultFile* json() { return json_.path.empty() ? nullptr : &json_; }
  ResultFile* trace() { return trace_.path.empty() ? nullptr : &trace_; }

 private:
  ResultFile json_;
  ResultFile trace_;
  bool accepted_ = false;
};

// Writes `document` to `fd` whole or not at all: when the write fails part way (a full disk, a
// file size limit), the part that went out is cut back off, so that a reader finds the file as
// it was before, never a document that breaks off. False when the write failed; the platform's
// last error says why.
bool write_whole(int fd, std::string_view document);
