// Test-only: a user manager in memory. It knows the units whose files were in the runtime unit
// folder at its last reload, as the real one does, and a started socket unit listens at once.
#pragma once

#include <dirent.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/launchd/runtime.h"
#include "platform/launchd/user_manager.h"

namespace tavlen::fakes {

class FakeUserManager : public launchd::UserManager {
 public:
  explicit FakeUserManager(std::string runtime) : runtime_(std::move(runtime)) {}

  bool running = true;
  // Started units of these names fail instead of becoming active.
  std::set<std::string> failing;
  std::vector<std::string> calls;  // "reload", "start NAME", in order
  std::map<std::string, std::string> states;

  bool answers() override { return running; }

  bool reload() override {
    calls.push_back("reload");
    if (!running)
      return false;
    loaded_.clear();
    if (DIR* d = opendir(launchd::runtimeUnitFolder(runtime_).c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
          loaded_.insert(e->d_name);
      closedir(d);
    }
    return true;
  }

  bool startUnit(const std::string& name) override {
    calls.push_back("start " + name);
    if (!running || !loaded_.contains(name))
      return false;
    states[name] = failing.contains(name) ? "failed" : "active";
    return true;
  }

  std::string activeState(const std::string& name) override {
    if (!running)
      return "";
    auto it = states.find(name);
    return it == states.end() ? "inactive" : it->second;
  }

 private:
  std::string runtime_;
  std::set<std::string> loaded_;
};

}  // namespace tavlen::fakes
