// The managed copies as the Dock rebuilder sees them: the Spec record, made from "--spec"
// values and chosen by the provider filter (RebuildManagedDockBookmarks::parseSpec,
// parseProviderFilter and selectSpecs, defined in spec.cc).
#pragma once

#include <string>
#include <vector>

#include "dock/rebuild_managed_dock_bookmarks.h"
#include "platform/url/url.h"

namespace tavlen::dock {

// One managed application copy, and the publisher's application it stands in for.
struct RebuildManagedDockBookmarks::Spec {
  std::string providerId;
  std::string managedBundle;
  std::string managedPath;
  std::string managedLabel;
  std::string publisherBasename;
  std::string publisherBundle;
  std::string home;

  // The managed copy as a directory URL: its text ends in "/".
  url::Url managedURL() const;
  // "/Applications/<basename>", then "<home>/Applications/<basename>" when home is set.
  std::vector<std::string> publisherPaths() const;
  // The publisher's file name without its last extension.
  std::string publisherLabel() const;

  bool operator==(const Spec&) const = default;
};

}  // namespace tavlen::dock
