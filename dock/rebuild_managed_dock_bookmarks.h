// The Dock bookmark rebuilder: finds the Dock tiles that belong to managed application copies
// and verifies or rebuilds them so that they point at those copies.
//
// Its operations belong to one type without instances, declared here, grouped by the file that
// defines them. That file's own header holds its records and helpers, and is what a caller
// includes:
//   spec.h      the Spec record; the "--spec" values and the provider filter   (spec.cc)
//   matching.h  which spec claims a tile, and what a tile says about itself    (matching.cc)
//   rewrite.h   the TileDecision record; verifying or rebuilding one tile      (rewrite.cc)
//   rebuild.h   the services of a run; the whole run and its report            (rebuild.cc)
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bookmark/bookmarks.h"
#include "platform/fs/files.h"
#include "platform/plist/value.h"

namespace tavlen::dock {

struct RebuildManagedDockBookmarks {
  struct Spec;          // spec.h
  struct TileDecision;  // rewrite.h
  struct Platform;      // rebuild.h

  // rebuild.cc: the whole run, arguments (without the program name) to report and exit status.
  static int main(const std::vector<std::string>& args, Platform& platform, std::ostream& out,
                  std::ostream& err);

  // spec.cc: "--spec" values and the provider filter.
  static std::optional<Spec> parseSpec(std::string_view value, fs::Files& files);
  static std::vector<std::string> parseProviderFilter(std::string_view value);
  static std::vector<Spec> selectSpecs(const std::vector<Spec>& specs,
                                       const std::vector<std::string>& filter);

  // matching.cc: matching tiles to specs.
  static std::optional<std::string> pathFromFileURL(std::string_view text);
  static bool samePath(std::string_view a, std::string_view b);
  static bool belongs(std::string_view path, const Spec& spec);
  static std::optional<Spec> matchingSpec(const std::vector<Spec>& specs,
                                          const plist::Dictionary& tile,
                                          bookmark::Bookmarks& bookmarks);

  // rewrite.cc: verifying or rebuilding one claimed tile in place. Throws platform::Error.
  static TileDecision apply(const Spec& spec, plist::Dictionary& tile, int64_t index,
                            bool verifyOnly, bookmark::Bookmarks& bookmarks);
};

}  // namespace tavlen::dock
