#include "cli/result_files.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/file_ops.h"
#include "platform/os.h"

namespace {

// The standard descriptors whose files a results file may not share: the tally and the
// messages would be written over the document, or the document over them.
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

std::string absolute(const std::string& name) {
  if (name.empty()) return name;
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(name, error);
  return error ? name : path.string();
}

ResultFile named(const char* what, const std::string& name) {
  ResultFile file;
  file.what = what;
  file.name = name;
  std::error_code error;
  file.path = name.empty() ? name : std::filesystem::absolute(name, error).string();
  // A working directory that is gone (removed under the shell that started us) has no path:
  // the name, left relative, would be taken from -C's directory, among the data files.
  if (error) file.unplaced = error.message();
  return file;
}

// What `path` shows now, without following a final link and without opening it.
file_ops::NameInfo look_at(const char* path) {
  file_ops::Entry entry(path);
  return entry.look();
}

// Where `path` leads once the links at its end are followed, even to nothing yet: a name
// that shows nothing may be a link whose file a run makes. Where that cannot be told, `path`.
std::filesystem::path where_a_link_leads(const std::filesystem::path& path) {
  // As many links as Linux follows in one lookup.
  constexpr int kMostLinks = 40;
  std::filesystem::path at = path;
  for (int link = 0; link < kMostLinks; ++link) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, error))) return at;
    const std::filesystem::path to = std::filesystem::read_symlink(at, error);
    if (error) return at;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return at;
}

// Why `file` may not take the run's results, or empty when it may.
std::string clash(const ResultFile& file, const std::vector<std::string>& data_names,
                  const ResultFile& other) {
  if (!file.known) {
    // Nothing there yet: a data file's name is refused by name, before the cycles make it,
    // also where the name is a link to it, which the first cycle's create brings to life.
    std::error_code error;
    const std::filesystem::path path =
        std::filesystem::weakly_canonical(where_a_link_leads(file.path), error);
    for (const std::string& data : data_names) {
      std::error_code data_error;
      if (!error && path == std::filesystem::weakly_canonical(absolute(data), data_error) &&
          !data_error) {
        return "it is the run's data file '" + data + "'";
      }
    }
    return "";
  }
  const FileId& id = file.id;
  for (const std::string& data : data_names) {
    const file_ops::NameInfo seen = look_at(data.c_str());
    const bool a_file =
        seen.kind == file_ops::Name::kSoleRegularFile || seen.kind == file_ops::Name::kRegularFile;
    if (a_file && seen.id == id) return "it is the run's data file '" + data + "'";
  }
  // Only a regular file is overwritten: a terminal or the null device that a results file
  // shares with standard output takes both, as it always has.
  for (const auto& [fd, whose] : {std::pair{kStandardOutput, "standard output's"},
                                  std::pair{kStandardError, "standard error's"}}) {
    FileId standard;
    if (file_ops::regular_identity(fd, standard) && standard == id) {
      return std::string("it is ") + whose + " file";
    }
  }
  if (other.known && other.id == id) {
    return "it is the file given for both the JSON and the trace";
  }
  return "";
}

}  // namespace

ResultFiles::ResultFiles(const std::string& json, const std::string& trace,
                         const std::string& baseline)
    : json_(named("JSON file", json)),
      trace_(named("trace", trace)),
      baseline_(absolute(baseline)) {}

ResultFiles::~ResultFiles() {
  if (accepted_) return;
  // A refused run leaves nothing behind. Both closed first: Windows deletes no file that is
  // still open.
  for (ResultFile* file : {&json_, &trace_}) (void)file->fd.close();
  for (ResultFile* file : {&json_, &trace_}) {
    if (file->made) file_ops::remove_results_file(file->path.c_str(), file->id);
  }
}

std::string ResultFiles::open() {
  for (const ResultFile* file : {json(), trace()}) {
    if (file != nullptr && !file->unplaced.empty()) {
      return std::string("cannot create the ") + file->what + " '" + file->name +
             "': the working directory it is named from cannot be found: " + file->unplaced;
    }
  }
  // Before anything is made: the baseline was read, so it exists, and the same name, a link
  // to it and another hard link all show its file.
  for (const ResultFile* file : {json(), trace()}) {
    std::error_code error;
    if (file != nullptr && !baseline_.empty() &&
        std::filesystem::equivalent(file->path, baseline_, error)) {
      return std::string("cannot write the ") + file->what + " to '" + file->name +
             "': it is the baseline, which the run is compared against";
    }
  }
  // The trace first: one name given for both is then the trace's file when the JSON's name
  // is looked at.
  if (ResultFile* trace = this->trace(); trace != nullptr) {
    trace->fd = file_ops::open_results_stream(trace->path.c_str(), trace->made);
    if (!trace->fd) {
      return std::string("cannot create the trace '") + trace->name +
             "': " + os::describe(os::last_runtime_error());
    }
    trace->known = file_ops::identity(trace->fd.get(), trace->id);
  }
  if (ResultFile* json = this->json(); json != nullptr) {
    if (!file_ops::open_results_file(json->path.c_str(), json->fd)) {
      return std::string("cannot create the JSON file '") + json->name +
             "': " + os::describe(os::last_runtime_error());
    }
    json->known = json->fd && file_ops::identity(json->fd.get(), json->id);
    // A regular file is replaced at the end, never written through this descriptor; held,
    // it would only keep Windows from replacing it.
    FileId regular;
    if (json->fd && file_ops::regular_identity(json->fd.get(), regular)) (void)json->fd.close();
  }
  return "";
}

std::string ResultFiles::check(const std::vector<std::string>& data_names) const {
  // The cycles empty their data files and delete them: one that is the baseline would be lost
  // with the first.
  for (const std::string& data : data_names) {
    std::error_code error;
    if (!baseline_.empty() && std::filesystem::equivalent(data, baseline_, error)) {
      return "cannot use '" + data +
             "' as the data file: it is the baseline, which the run is compared against";
    }
  }
  for (const auto& [file, other] : {std::pair{&json_, &trace_}, std::pair{&trace_, &json_}}) {
    if (file->path.empty()) continue;
    const std::string why = clash(*file, data_names, *other);
    if (!why.empty()) {
      return std::string("cannot write the ") + file->what + " to '" + file->name + "': " + why;
    }
  }
  return "";
}

std::string ResultFiles::empty() {
  if (ResultFile* trace = this->trace();
      trace != nullptr && !file_ops::empty_output(trace->fd.get())) {
    return std::string("cannot empty the trace '") + trace->name +
           "': " + os::describe(os::last_runtime_error());
  }
  accepted_ = true;
  return "";
}

// The document replaces its file whole, by a new file renamed over the name: neither emptied
// when the run begins nor cut back when the write fails, so that a reader finds the earlier
// document until the new one is complete, whatever stops the run or the write (a full disk, a
// file size limit, another run writing the same name, kill -9). The name is found afresh, link
// by link, and a link that someone else planted on the way since the run began is refused
// like one that was there then: the run fails (status 1), and nothing is written through it.
// The reasons once given for writing in place instead, each answered:
//   - A rename gives the name a new file, which would break a results file that is a link to
//     elsewhere: a link is followed to its file, and that file is replaced in its own
//     directory; the link stays a link.
//   - Another program may hold the file open to read it: it goes on reading the earlier
//     document, whole, where in place it would have seen the file emptied and half written;
//     what opens the name afterwards reads the new one.
//   - /dev/stdout, a FIFO or a device cannot be renamed over at all: what is no regular file
//     is written directly, as before, and never replaced.
//   - Where a rename cannot replace the file but a write in place can, the file is written in
//     place, as before (emptied first, and a failed write cut back to empty): a run in a
//     directory it may not add to, a file mounted onto the name (EBUSY), someone else's file
//     in a sticky directory that is not ours either (EPERM). open() asked the same questions
//     before the run (file_ops::open_results_file tries what the end will do, short of
//     writing), so that a name that neither way could write was refused then, with status 2,
//     and no run's document is lost at its end for a reason that was known at its start.
// The trace is not written this way: it streams as the run goes, so that a run that is
// stopped, or a reader that follows it, has the cycles so far.
bool ResultFiles::write_json(std::string_view document) {
  const int held = json_.fd ? json_.fd.get() : -1;
  if (!file_ops::write_results_file(json_.path.c_str(), document, held)) return false;
  return held < 0 || json_.fd.close();
}
