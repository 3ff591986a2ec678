#include "recorder/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace recorder {

namespace {

// How many names a save tries before it gives up on finding a new one; a
// clash needs another file of the same label with the same random suffix.
constexpr int kTempNameAttempts = 10000;

// The most a state file may hold. A cursor is a few hundred bytes; the
// longest one this process could write (a source filter of the 128 KiB an
// environment variable holds, every byte escaped as \u00XX, and the
// longest camera id) stays below it. A larger file is not ours, or is a
// device that never ends, and is refused rather than read into memory.
constexpr std::size_t kMaxStateBytes = 1024 * 1024;

// "<op> <path>: <reason>", the form every cause of this file takes; "<op>:
// <reason>" without a path, for a call on the path that the message around
// it already names.
base::Error systemError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  if (!path.empty()) message.append(" ").append(path);
  message.append(": ").append(base::errnoText(err));
  return base::Error(std::move(message),
                     err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric);
}

// "<step> <label> <path>" or "<step> <label> directory <path>": every message
// names the file, or for a step on the directory the directory, right after
// the words that grep-ers look for ("decode cursor", "create cursor
// directory").
std::string prefix(std::string_view step, std::string_view label, std::string_view path,
                   std::string_view what = {}) {
  std::string text(step);
  text.append(" ").append(label);
  if (!what.empty()) text.append(" ").append(what);
  text.append(" ").append(path);
  return text;
}

// Closes `file` and reports a failure as "close <path>: <reason>" (no path
// when it is empty).
base::Status closeFile(base::UniqueFd& file, std::string_view path) {
  if (const int err = file.close(); err != 0) return base::fail(systemError("close", path, err));
  return {};
}

// The temporary file of one save. Its path is removed on every way out but
// the rename, after which nothing is left there.
struct TempFile {
  TempFile(std::string p, int fd) : path(std::move(p)), file(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    file.reset();
    if (!renamed) ::unlink(path.c_str());
  }

  std::string path;
  base::UniqueFd file;
  bool renamed = false;
};

std::uint32_t randomSuffix() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == sizeof value) return value;
  // Without the kernel's generator the suffix need only differ from one try
  // to the next; a clash costs one more try.
  static std::atomic<std::uint32_t> counter{0};
  const auto now = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return now ^ static_cast<std::uint32_t>(::getpid()) ^ (++counter * 2654435761u);
}

// Creates ".<label>-<digits>" in `dir`, never opening a file that exists.
base::Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir, const std::string& label) {
  std::string path;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    path = base::path::join(dir, "." + label + "-" + std::to_string(randomSuffix()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<TempFile>(std::move(path), fd);
    if (errno == EEXIST || errno == EINTR) continue;
    return base::fail(systemError("open", path, errno));
  }
  return base::fail(systemError("open", path, EEXIST));
}

// Creates `dir` and each missing directory above it. An existing directory is
// fine; anything else in the way is "not a directory". A failure names the
// directory it is about unless that is `named`, which the message around it
// names already.
base::Status makeDirectories(const std::string& dir, const std::string& named) {
  const std::string_view shown = dir == named ? std::string_view() : std::string_view(dir);
  struct stat info{};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return base::fail(systemError("mkdir", shown, ENOTDIR));
  }
  const std::string parent = base::path::dir(dir);
  if (parent != dir) {
    HAM_RETURN_IF_ERROR(makeDirectories(parent, named));
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Made by someone else in the meantime.
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return base::fail(systemError("mkdir", shown, err));
  }
  return {};
}

// One write of the whole text; a partial write continues where it stopped.
base::Status writeAll(const TempFile& temp, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(temp.file.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(systemError("write", temp.path, errno));
    }
    if (n == 0) return base::fail(base::Error("write " + temp.path + ": short write"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether `name` is ".<label>-" and decimal digits: a temporary file of a
// save of `label`.
bool isTempName(std::string_view name, std::string_view label) {
  const std::string lead = "." + std::string(label) + "-";
  if (!name.starts_with(lead) || name.size() == lead.size()) return false;
  name.remove_prefix(lead.size());
  return std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string stateLabel(std::string_view label) {
  const std::string_view trimmed = base::text::trim(label);
  if (trimmed.empty()) return "state";
  for (const char c : trimmed) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return "state";
  }
  return std::string(trimmed);
}

void removeStaleTempFiles(const std::string& path, std::string_view rawLabel) {
  const std::string label = stateLabel(rawLabel);
  const std::string dir = base::path::dir(path);
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (isTempName(entry->d_name, label)) stale.emplace_back(entry->d_name);
  }
  // A name that cannot be removed stays: it costs its room and nothing
  // else, since every save makes a new one.
  for (const std::string& name : stale) (void)::unlinkat(::dirfd(listing.get()), name.c_str(), 0);
}

namespace detail {

base::Status saveJsonAtomic(const std::string& path, std::string_view rawLabel,
                            const std::function<void(base::json::Writer&)>& encode) {
  const std::string label = stateLabel(rawLabel);
  const std::string dir = base::path::dir(path);

  HAM_RETURN_IF_ERROR(makeDirectories(dir, dir), prefix("create", label, dir, "directory"));

  HAM_ASSIGN_OR_RETURN(auto created, createTemp(dir, label), prefix("create", label, path, "file"));
  TempFile& temp = *created;

  base::json::Writer writer;
  encode(writer);
  auto text = std::move(writer).finish();
  if (!text) {
    temp.file.reset();
    return base::fail(base::wrap(std::move(text.error()), prefix("encode", label, path)));
  }
  text->push_back('\n');
  if (auto written = writeAll(temp, *text); !written) {
    temp.file.reset();
    return base::fail(base::wrap(std::move(written.error()), prefix("encode", label, path)));
  }

  if (::fsync(temp.file.get()) != 0) {
    base::Error cause = systemError("sync", temp.path, errno);
    temp.file.reset();
    return base::fail(base::wrap(std::move(cause), prefix("sync", label, path)));
  }
  HAM_RETURN_IF_ERROR(closeFile(temp.file, temp.path), prefix("close", label, path));

  if (::rename(temp.path.c_str(), path.c_str()) != 0) {
    return base::fail(base::wrap(systemError("rename", temp.path, errno), prefix("replace", label, path)));
  }
  temp.renamed = true;

  // The rename is durable only once the directory is flushed too. Without a
  // handle on the directory the new content is in place all the same, so
  // that is no failure.
  base::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return {};
  if (::fsync(directory.get()) != 0) {
    return base::fail(base::wrap(systemError("sync", {}, errno), prefix("sync", label, dir, "directory")));
  }
  HAM_RETURN_IF_ERROR(closeFile(directory, {}), prefix("close", label, dir, "directory"));
  return {};
}

base::Result<bool> loadJson(const std::string& path, std::string_view rawLabel,
                            const base::json::Slot& destination) {
  const std::string label = stateLabel(rawLabel);

  auto content = base::readRegularFile(path, kMaxStateBytes + 1);
  if (!content) {
    if (content.error().kind() == base::ErrorKind::kNotFound) return false;
    // The reader names the file as "<op> <path>: ", which the prefix says.
    std::string why = content.error().message();
    if (const auto at = why.find(" " + path + ": "); at != std::string::npos) why.erase(at, path.size() + 1);
    return base::fail(base::wrap(base::Error(std::move(why)), prefix("read", label, path)));
  }
  if (content->size() > kMaxStateBytes) {
    return base::fail(
        base::wrap(base::Error("read: is larger than " + std::to_string(kMaxStateBytes) + " bytes"),
                   prefix("read", label, path)));
  }

  HAM_RETURN_IF_ERROR(base::json::readOne(*content, destination), prefix("decode", label, path));
  return true;
}

}  // namespace detail

}  // namespace recorder
