// Small JSON state files (a plug-in's cursor and the like) that survive a
// crash at any moment: `saveJsonAtomic` writes the new text to a fresh file
// beside the target, flushes it and renames it over the target, so the target
// always holds either the whole old or the whole new content; `loadJson` reads
// such a file back and tells a missing file apart from a broken one.
//
// A record that is stored this way writes itself and says where its keys go:
//
//   void writeJson(base::json::Writer& out) const;  // one JSON value
//   base::json::Slot jsonSlot();                    // a Slot pointing into the record
//
// A label names the kind of state ("cursor") in messages and in the name of
// the temporary file, ".cursor-" followed by decimal digits.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace recorder {

template <class T>
concept JsonRecord = requires(const T& value, T& destination, base::json::Writer& out) {
  value.writeJson(out);
  { destination.jsonSlot() } -> std::same_as<base::json::Slot>;
};

// `label` trimmed when it is made of ASCII letters, digits, '-' and '_' only,
// otherwise "state": the label becomes part of a file name, so nothing that
// could leave the directory or hide the file differently may pass.
[[nodiscard]] std::string stateLabel(std::string_view label);

// Removes the temporary files of `label` beside `path` (".<label>-" and
// decimal digits in its directory), which a save cut short before its rename
// (the process killed, the power gone) leaves behind: each holds a content
// that never took the file's place. For the start of the one process that
// keeps the file, before it saves anything: a save under way elsewhere would
// lose its temporary file. Best effort and silent: a file that cannot be
// removed stays, and a missing directory has none.
void removeStaleTempFiles(const std::string& path, std::string_view label);

namespace detail {

base::Status saveJsonAtomic(const std::string& path, std::string_view label,
                            const std::function<void(base::json::Writer&)>& encode);
base::Result<bool> loadJson(const std::string& path, std::string_view label,
                            const base::json::Slot& destination);

}  // namespace detail

// Replaces the file at `path` with the compact JSON text of `value` and one
// line feed, mode 0600 (narrowed by the umask), creating missing directories
// with mode 0755. Errors name `path`, or its directory DIR for the steps on
// it: "create <label> directory DIR: ...", "create <label> file <path>:
// ...", "encode <label> <path>: ...", "sync <label> <path>: ...", "close
// <label> <path>: ...", "replace <label> <path>: ...", and, once the new
// content is already in place, "sync <label> directory DIR: ..." and "close
// <label> directory DIR: ...". The cause names the temporary file or the
// parent directory it failed on, and no path when it failed on the one named.
template <JsonRecord T>
base::Status saveJsonAtomic(const std::string& path, std::string_view label, const T& value) {
  return detail::saveJsonAtomic(path, label, [&value](base::json::Writer& out) { value.writeJson(out); });
}

// Reads the file at `path` into `destination`. The value is whether the file
// was found: a missing file, or a missing directory on its path, gives false
// and leaves `destination` untouched. The file must be a regular file of at
// most 1 MiB (a FIFO or a device is refused unread, so neither can hold the
// start or fill the memory), and its content one JSON value with only white
// space around it; absent keys and nulls leave their fields as they were.
// Errors: "read <label> <path>: ..." ("read cursor /x/cursor.json: open:
// permission denied", "... read: is a FIFO, not a regular file", "... read:
// is larger than 1048576 bytes") and "decode <label> <path>: ..."; after a
// decoding failure `destination` may be partly filled.
template <JsonRecord T>
base::Result<bool> loadJson(const std::string& path, std::string_view label, T& destination) {
  return detail::loadJson(path, label, destination.jsonSlot());
}

}  // namespace recorder
