#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/document_file.h"
#include "platform/os.h"
#include "platform/unique_fd.h"

namespace document_file {
namespace {

// Names are UTF-8; the wide path reaches them in any code page.
std::filesystem::path path_of(const std::string& name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::string failed(const std::string& path) {
  return path + ": " + os::describe(os::last_runtime_error());
}

}  // namespace

bool read_regular(const std::string& path, std::size_t limit, std::string& text, std::string& why) {
  const std::filesystem::path wide = path_of(path);
  const UniqueFd fd(::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) {
    // Windows refuses to open a directory as a file with "access denied", which would send
    // the user looking at rights: say what the name is instead.
    why = failed(path);  // before another call can change the last error
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      why = path + ": not a regular file";
    }
    return false;
  }
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
  struct _stat64 st {};
  if (handle == INVALID_HANDLE_VALUE || ::_fstat64(fd.get(), &st) != 0) {
    why = failed(path);
    return false;
  }
  // A pipe or a console is no file on disk, and a read from it could wait for ever.
  if (::GetFileType(handle) != FILE_TYPE_DISK || (st.st_mode & _S_IFMT) != _S_IFREG) {
    why = path + ": not a regular file";
    return false;
  }
  const auto too_large = [&] {
    why = path + ": larger than any --json document (" + std::to_string(limit >> 20) + " MiB)";
    return false;
  };
  if (static_cast<unsigned long long>(st.st_size) > limit) return too_large();
  text.clear();
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const int got = ::_read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      why = failed(path);
      return false;
    }
    if (got == 0) return true;
    if (static_cast<std::size_t>(got) > limit - text.size()) return too_large();
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(path_of(a), path_of(b), error);
}

}  // namespace document_file
