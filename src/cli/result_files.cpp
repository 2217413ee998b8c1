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

ResultFile named(const char* what, const std::string& name) {
  ResultFile file;
  file.what = what;
  if (name.empty()) return file;
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(name, error);
  file.name = name;
  file.path = error ? name : path.string();
  return file;
}

// What `path` shows now, without following a final link and without opening it.
file_ops::NameInfo look_at(const char* path) {
  file_ops::Entry entry(path);
  return entry.look();
}

// Why `file` may not take the run's results, or empty when it may.
std::string clash(const ResultFile& file, const std::vector<std::string>& data_names,
                  const ResultFile& other) {
  FileId id;
  if (!file_ops::identity(file.fd.get(), id)) return "";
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
  FileId other_id;
  if (other.fd && file_ops::identity(other.fd.get(), other_id) && other_id == id) {
    return "it is the file given for both the JSON and the trace";
  }
  return "";
}

}  // namespace

ResultFiles::ResultFiles(const std::string& json, const std::string& trace)
    : json_(named("JSON file", json)), trace_(named("trace", trace)) {}

ResultFiles::~ResultFiles() {
  if (accepted_) return;
  // A refused run leaves nothing behind. Both closed first: Windows deletes no file that is
  // still open.
  for (ResultFile* file : {&json_, &trace_}) (void)file->fd.close();
  for (ResultFile* file : {&json_, &trace_}) {
    if (file->made) (void)file_ops::remove_name(file->path.c_str());
  }
}

std::string ResultFiles::open() {
  for (ResultFile* file : {json(), trace()}) {
    if (file == nullptr) continue;
    const bool absent = look_at(file->path.c_str()).kind == file_ops::Name::kNothing;
    file->fd = file_ops::create_output(file->path.c_str());
    if (!file->fd) {
      return std::string("cannot create the ") + file->what + " '" + file->name +
             "': " + os::describe(os::last_runtime_error());
    }
    file->made = absent;
  }
  return "";
}

std::string ResultFiles::check(const std::vector<std::string>& data_names) const {
  for (const auto& [file, other] : {std::pair{&json_, &trace_}, std::pair{&trace_, &json_}}) {
    if (!file->fd) continue;
    const std::string why = clash(*file, data_names, *other);
    if (!why.empty()) {
      return std::string("cannot write the ") + file->what + " to '" + file->name + "': " + why;
    }
  }
  return "";
}

std::string ResultFiles::empty() {
  for (ResultFile* file : {json(), trace()}) {
    if (file != nullptr && file->fd && !file_ops::empty_output(file->fd.get())) {
      return std::string("cannot empty the ") + file->what + " '" + file->name +
             "': " + os::describe(os::last_runtime_error());
    }
  }
  accepted_ = true;
  return "";
}

// Cut back rather than written to a new file and renamed over the old: a rename would give
// the name a new file, which breaks a results file that is a link to elsewhere, one that
// another program holds open to read, and /dev/stdout or a FIFO, which cannot be renamed
// over at all; nor could a run created in a directory it may not add to. The file was emptied
// when the run began, so the cut takes it back to empty. A FIFO, a pipe or a device takes
// nothing back: what its reader has had stays had, and only the failure is reported.
bool write_whole(int fd, std::string_view document) {
  std::size_t written = 0;
  if (file_ops::write_all(fd, document.data(), document.size(), written)) return true;
  file_ops::take_back(fd, written);
  return false;
}
