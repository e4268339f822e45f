// One run of the Dock bookmark rebuilder.
//
// Rules kept here, since the file rewritten is the user's own Dock:
//  1. Every check and all tile work come before the one write; the write replaces the file
//     atomically, and a failure anywhere leaves the file as it was.
//  2. Nothing is written in verify-only runs or when no tile changed, not even equal content.
//  3. The report goes out only after success: on failure standard output stays empty. A report
//     that cannot be written is a failure with its own message, since the caller relies on it.

#include "dock/rebuild.h"

#include <sstream>

#include "dock/matching.h"
#include "dock/rewrite.h"
#include "dock/spec.h"
#include "platform/foundation/error.h"
#include "platform/plist/codec.h"

namespace tavlen::dock {

namespace {

constexpr int kUsageStatus = 2;
constexpr int kPlatformFailureStatus = 1;

struct Arguments {
  bool verifyOnly = false;
  std::vector<std::string> filter;
  std::vector<std::string> specValues;
  std::string path;
};

void reportLine(std::ostream& o, const RebuildManagedDockBookmarks::TileDecision& d) {
  o << "provider=" << d.providerId << " index=" << d.index << " changed=" << (d.changed ? "1" : "0")
    << " label=" << d.label << " bundle=" << d.bundle << " url=" << d.url
    << " resolved=" << d.resolved << " stale=" << (d.stale ? "true" : "false")
    << " reason=" << d.reason << "\n";
}

}  // namespace

int RebuildManagedDockBookmarks::main(const std::vector<std::string>& args, Platform& platform,
                                      std::ostream& out, std::ostream& err) {
  auto usage = [&](const std::string& message) {
    err << "error: " << message << "\n";
    return kUsageStatus;
  };

  Arguments a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasValue = i + 1 < args.size();
    if (arg == "--verify-only")
      a.verifyOnly = true;
    else if (arg == "--providers" && hasValue)
      a.filter = parseProviderFilter(args[++i]);
    else if (arg == "--spec" && hasValue)
      a.specValues.push_back(args[++i]);
    else if (a.path.empty() && arg.starts_with("/"))
      a.path = arg;
    else
      return usage("unexpected argument " + arg);
  }
  if (a.path.empty())
    return usage("dock plist path is required");

  std::vector<Spec> accepted;
  for (const std::string& value : a.specValues)
    if (std::optional<Spec> s = parseSpec(value, platform.files))
      accepted.push_back(*s);
  std::vector<Spec> specs = selectSpecs(accepted, a.filter);
  if (specs.empty())
    return usage("no managed Dock specs were selected");

  try {
    std::vector<uint8_t> original = platform.files.read(a.path);
    plist::Document doc = plist::parse(original);
    size_t originalSize = original.size();
    original = {};  // the tree holds what is needed from here on
    plist::Dictionary* root = doc.root.dictionary();
    if (!root)
      return usage("dock plist is not a dictionary");
    plist::Value* appsValue = root->find("persistent-apps");
    plist::Array* apps = appsValue ? appsValue->array() : nullptr;
    if (!apps)
      return usage("dock plist is missing persistent-apps");

    std::vector<TileDecision> decisions;
    bool anyChanged = false;
    for (size_t i = 0; i < apps->size(); ++i) {
      plist::Dictionary* tile = (*apps)[i].dictionary();
      if (!tile)
        continue;
      std::optional<Spec> spec = matchingSpec(specs, *tile, platform.bookmarks);
      if (!spec)
        continue;
      TileDecision d =
          apply(*spec, *tile, static_cast<int64_t>(i), a.verifyOnly, platform.bookmarks);
      anyChanged = anyChanged || d.changed;
      if (!d.resolved.empty() && !samePath(d.resolved, spec->managedPath))
        return usage("tile " + std::to_string(i) + " resolved to " + d.resolved + " instead of " +
                     spec->managedPath);
      decisions.push_back(std::move(d));
    }

    bool rewritten = anyChanged && !a.verifyOnly;
    if (rewritten)
      platform.files.writeAtomically(a.path, plist::serialize(doc.root, doc.format, originalSize));

    std::ostringstream report;
    size_t changed = 0;
    for (const TileDecision& d : decisions) {
      reportLine(report, d);
      changed += d.changed;
    }
    report << "tiles_considered=" << decisions.size() << " tiles_changed=" << changed
           << " verify_only=" << (a.verifyOnly ? "1" : "0") << "\n"
           << "plist_rewritten=" << (rewritten ? "1" : "0") << "\n";
    out << report.str();
    out.flush();
    if (!out) {
      // The caller learns from the report whether the file changed; without it, say so here.
      err << "error: the report could not be written to standard output"
          << (rewritten ? "; the Dock file was rewritten" : "") << "\n";
      return kPlatformFailureStatus;
    }
    return 0;
  } catch (const platform::Error& e) {
    err << "error: " << e.description() << "\n";
    return kPlatformFailureStatus;
  }
}

}  // namespace tavlen::dock
