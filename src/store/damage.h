// The damage error: files of a store that disagree with each other, or a
// file that is not what its name in the directory says. It names the store,
// what is wrong and the way out, and refuses the open.
#pragma once

#include <string>

#include "format/file_names.h"
#include "format/status.h"

namespace corvid {

inline std::string damage_text(const std::string& dir, const std::string& what) {
  return "storage directory " + quoted_dir(dir) + " is damaged: " + what + "; `corvid salvage " +
         directory_path(dir) + " NEW` copies what can still be read into a new store";
}

// A file operation's kDamaged failure (a store file that is a link, say)
// told as the damage of the store `dir`; any other status as it is.
inline Status store_damage(const std::string& dir, Status s) {
  if (s.kind() != ErrorKind::kDamaged) return s;
  return Status::Custom(ErrorKind::kDamaged, damage_text(dir, s.description()));
}

}  // namespace corvid
