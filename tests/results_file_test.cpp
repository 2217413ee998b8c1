// file_ops::write_results_file against what a results file's name may show: a reader finds
// the earlier document or the new one, whole; a link planted by someone else is never
// followed; a device or a FIFO is written, never replaced.
//
// The temporary file's random name cannot be made to clash on demand, so the test program is
// linked with a seam around getentropy (--wrap=getentropy): while armed, the first name drawn
// is all 'a's, where the test has planted a link, and the next all 'b's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "platform/file_ops.h"
#include "test_support.h"

namespace {

struct EntropySeam {
  bool armed = false;
  int calls = 0;
};
EntropySeam entropy;

}  // namespace

extern "C" {
int __real_getentropy(void* buffer, std::size_t length);

int __wrap_getentropy(void* buffer, std::size_t length) {
  if (!entropy.armed) return __real_getentropy(buffer, length);
  // 0 picks 'a', 1 picks 'b'.
  std::memset(buffer, entropy.calls++ == 0 ? 0 : 1, length);
  return 0;
}
}

namespace {

using support::read_text;
using support::ScratchDir;

const std::string kDocument = "{\"new\": true}\n";
const std::string kEarlier = "{\"earlier\": true}\n";

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// ---- Where the name shows a regular file, nothing, or a link to a file: the document is
// written beside it and renamed over it, and nothing else is left in the directory.

struct ReplaceCase {
  const char* name;
  // Sets up `dir` and gives the name to write and the file where the document must end up.
  std::function<std::pair<std::string, std::string>(const ScratchDir& dir)> prepare;
  mode_t mode;                       // the permissions the document's file must have
  std::vector<std::string> entries;  // all that `dir` holds afterwards
};

std::ostream& operator<<(std::ostream& out, const ReplaceCase& c) {
  return out << c.name;
}

class ResultsFileReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ResultsFileReplaceTest, LeavesTheWholeDocumentAndNothingElse) {
  const ReplaceCase& c = GetParam();
  ScratchDir dir;
  const mode_t mask = ::umask(022);
  const auto [name, file] = c.prepare(dir);
  ASSERT_TRUE(file_ops::write_results_file(name.c_str(), kDocument)) << std::strerror(errno);
  ::umask(mask);
  EXPECT_EQ(read_text(file), kDocument);
  EXPECT_EQ(mode_of(file) & 07777, c.mode);
  EXPECT_TRUE(S_ISREG(mode_of(file)));
  EXPECT_EQ(names_in(dir.path()), c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ResultsFileReplaceTest,
    ::testing::Values(
        ReplaceCase{"nothing_there",
                    [](const ScratchDir& dir) {
                      return std::pair{dir.file("run.json"), dir.file("run.json")};
                    },
                    0644,
                    {"run.json"}},
        // The earlier file's permissions stay, narrower than the umask would make them.
        ReplaceCase{"an_earlier_document",
                    [](const ScratchDir& dir) {
                      put(dir.file("run.json"), kEarlier, 0600);
                      return std::pair{dir.file("run.json"), dir.file("run.json")};
                    },
                    0600,
                    {"run.json"}},
        // A link the user made stays a link; the file it leads to is replaced.
        ReplaceCase{"a_link_to_an_earlier_document",
                    [](const ScratchDir& dir) {
                      ::mkdir(dir.file("elsewhere").c_str(), 0755);
                      put(dir.file("elsewhere/run.json"), kEarlier, 0640);
                      ::symlink("elsewhere/run.json", dir.file("link.json").c_str());
                      return std::pair{dir.file("link.json"), dir.file("elsewhere/run.json")};
                    },
                    0640,
                    {"elsewhere", "link.json"}}),
    support::CaseName());

TEST(ResultsFileTest, AReplacedLinkStaysALink) {
  ScratchDir dir;
  put(dir.file("run.json"), kEarlier);
  ASSERT_EQ(::symlink("run.json", dir.file("link.json").c_str()), 0);
  ASSERT_TRUE(file_ops::write_results_file(dir.file("link.json").c_str(), kDocument));
  EXPECT_TRUE(S_ISLNK(mode_of(dir.file("link.json"))));
  EXPECT_EQ(read_text(dir.file("run.json")), kDocument);
}

// ---- Links someone else put in our way are never followed.

struct PlantedCase {
  const char* name;
  // Plants a link to `victim` in `dir`, and gives the name to write.
  std::function<std::string(const ScratchDir& dir, const std::string& victim)> plant;
  bool written;  // whether the document is written (elsewhere than the victim) all the same
};

std::ostream& operator<<(std::ostream& out, const PlantedCase& c) {
  return out << c.name;
}

class ResultsFilePlantedLinkTest : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(ResultsFilePlantedLinkTest, IsNotFollowed) {
  const PlantedCase& c = GetParam();
  if (!support::running_as_root()) GTEST_SKIP() << "plants a link as another user";
  ScratchDir dir;
  ScratchDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  put(victim, kEarlier);
  const std::string name = c.plant(dir, victim);
  entropy = {.armed = true};
  const bool written = file_ops::write_results_file(name.c_str(), kDocument);
  const int error = errno;
  const int draws = entropy.calls;
  entropy = {};
  EXPECT_EQ(read_text(victim), kEarlier);
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"victim"});
  EXPECT_EQ(written, c.written) << std::strerror(error);
  if (c.written) {
    EXPECT_EQ(read_text(name), kDocument);
    EXPECT_EQ(draws, 2) << "the planted name was drawn first, then another";
  } else {
    EXPECT_EQ(error, EACCES);
    // The check before a run refuses it alike.
    UniqueFd opened;
    EXPECT_FALSE(file_ops::open_results_file(name.c_str(), opened));
    EXPECT_EQ(errno, EACCES);
  }
}

// A sticky directory that everyone may write, in `dir`.
std::string shared_directory(const ScratchDir& dir) {
  const std::string shared = dir.file("tmp");
  ::mkdir(shared.c_str(), 0777);
  ::chmod(shared.c_str(), 01777);
  return shared;
}

// Plants the link `link` to `target` as another user.
void plant(const std::string& target, const std::string& link) {
  ::symlink(target.c_str(), link.c_str());
  ::lchown(link.c_str(), support::kUnprivilegedId, support::kUnprivilegedId);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ResultsFilePlantedLinkTest,
    ::testing::Values(
        // In a sticky directory that everyone may write, a link owned by another user than us
        // and the directory's owner: refused, as Linux's protected_symlinks would.
        PlantedCase{"at_the_name_in_a_sticky_directory",
                    [](const ScratchDir& dir, const std::string& victim) {
                      plant(victim, shared_directory(dir) + "/run.json");
                      return shared_directory(dir) + "/run.json";
                    },
                    false},
        // Reached through a link of our own: every link of a chain is looked at, not only
        // the first.
        PlantedCase{"behind_a_link_of_our_own",
                    [](const ScratchDir& dir, const std::string& victim) {
                      plant(victim, shared_directory(dir) + "/run.json");
                      ::symlink("tmp/run.json", dir.file("mine.json").c_str());
                      return dir.file("mine.json");
                    },
                    false},
        PlantedCase{"at_the_end_of_a_chain_of_our_own",
                    [](const ScratchDir& dir, const std::string& victim) {
                      plant(victim, shared_directory(dir) + "/run.json");
                      ::mkdir(dir.file("d").c_str(), 0755);
                      ::symlink("../tmp/run.json", dir.file("d/first.json").c_str());
                      ::symlink("d/first.json", dir.file("mine.json").c_str());
                      return dir.file("mine.json");
                    },
                    false},
        // A directory on the way: a planted link to the victim's directory.
        PlantedCase{"a_directory_on_the_way",
                    [](const ScratchDir& dir, const std::string& victim) {
                      plant(std::filesystem::path(victim).parent_path().string(),
                            shared_directory(dir) + "/d");
                      return shared_directory(dir) + "/d/victim";
                    },
                    false},
        // At the name the temporary file draws first: another name is drawn.
        PlantedCase{"at_the_temporary_name",
                    [](const ScratchDir& dir, const std::string& victim) {
                      ::symlink(victim.c_str(), dir.file(".run.json.aaaaaa").c_str());
                      return dir.file("run.json");
                    },
                    true}),
    support::CaseName());

// ---- What is no regular file is written directly and stays what it was.

TEST(ResultsFileTest, AFifoWithAReaderGetsTheDocumentAndStaysAFifo) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const support::AtScopeExit close_reader([reader] { ::close(reader); });
  ASSERT_TRUE(file_ops::write_results_file(fifo.c_str(), kDocument)) << std::strerror(errno);
  std::string got(kDocument.size() + 1, '\0');
  EXPECT_EQ(::read(reader, got.data(), got.size()), static_cast<ssize_t>(kDocument.size()));
  got.resize(kDocument.size());
  EXPECT_EQ(got, kDocument);
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"fifo"});
}

// As root a rename could replace a device node: the null device made here stays one.
TEST(ResultsFileTest, ADeviceIsWrittenNotReplaced) {
  ScratchDir dir;
  const std::string device = dir.file("null");
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  ASSERT_TRUE(file_ops::write_results_file(device.c_str(), kDocument)) << std::strerror(errno);
  EXPECT_TRUE(S_ISCHR(mode_of(device)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"null"});
}

// ---- A write that fails leaves the earlier document, or nothing new.

TEST(ResultsFileTest, PastTheFileSizeLimitTheEarlierDocumentStays) {
  ScratchDir dir;
  put(dir.file("run.json"), kEarlier);
  const std::string large(64 * 1024, 'x');
  // In a child, with SIGXFSZ's default action, which would end it at the write.
  const int status = support::run_in_child(
      [&] {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{2048, 2048};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        const bool replaced = file_ops::write_results_file(dir.file("run.json").c_str(), large);
        const bool made = file_ops::write_results_file(dir.file("new.json").c_str(), large);
        if (replaced || made) return 11;
        return errno == EFBIG ? 0 : 12;
      },
      false);
  EXPECT_EQ(status, 0) << "-1: ended by a signal";
  EXPECT_EQ(read_text(dir.file("run.json")), kEarlier);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"run.json"});
}

// A directory we may not add to: the file we may write is written in place, as it always was.
TEST(ResultsFileTest, ADirectoryThatTakesNoNewFileIsWrittenInPlace) {
  ScratchDir dir;
  const std::string locked = dir.file("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  put(locked + "/run.json", kEarlier + kEarlier, 0666);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  const int status = support::run_in_child(
      [&] {
        return file_ops::write_results_file((locked + "/run.json").c_str(), kDocument) ? 0 : errno;
      },
      true);
  EXPECT_EQ(status, 0) << std::strerror(status);
  EXPECT_EQ(read_text(locked + "/run.json"), kDocument);
}

}  // namespace
