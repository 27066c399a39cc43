// Work files that an operation removes again on every way out, failures and
// panics included, unless it kept them: a failed persist or vacuum leaves
// no partial file behind to keep a full disk full.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace corvid {

class RemovedUnlessKept {
 public:
  RemovedUnlessKept(int dir, std::initializer_list<std::string> names) : dir_(dir), names_(names) {}
  ~RemovedUnlessKept() {
    if (kept_) return;
    for (const std::string& n : names_) ::unlinkat(dir_, n.c_str(), 0);  // missing: nothing to do
  }
  RemovedUnlessKept(const RemovedUnlessKept&) = delete;
  RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;

  void keep() { kept_ = true; }

 private:
  int dir_;  // not owned
  std::vector<std::string> names_;
  bool kept_ = false;
};

}  // namespace corvid
