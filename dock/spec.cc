/*
 * Turns command line text into Spec records, derives paths and labels from them, and picks the
 * ones a provider filter names. parseSpec splits one value at the bars, parseProviderFilter makes
 * a list from comma-separated names, and selectSpecs matches that list against each provider ID.
 * Only the filter is trimmed; spec fields keep their spaces.
 */
#include "dock/spec.h"

#include <set>

#include "platform/text/unicode.h"

namespace tavlen::dock {

url::Url RebuildManagedDockBookmarks::Spec::managedURL() const {
  return url::Url::fromPath(managedPath, true);
}

std::vector<std::string> RebuildManagedDockBookmarks::Spec::publisherPaths() const {
  std::vector<std::string> paths{"/Applications/" + publisherBasename};
  if (!home.empty())
    paths.push_back(home + "/Applications/" + publisherBasename);
  return paths;
}

// The last extension of the file name: its final "." and what follows, unless that "." starts
// the name or nothing follows it. Trailing slashes go first, as the platform's path functions
// drop them ("Foo.app/" is "Foo").
std::string RebuildManagedDockBookmarks::Spec::publisherLabel() const {
  std::string name = publisherBasename;
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  size_t slash = name.rfind('/');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  // For "Foo.app/" the slash is gone by now, the dot is at 3 and the result is "Foo". For
  // ".hidden" the dot equals nameStart, so the whole name stays.
  if (dot == std::string::npos || dot <= nameStart || dot + 1 == name.size())
    return name;
  return name.substr(0, dot);
}

std::optional<RebuildManagedDockBookmarks::Spec> RebuildManagedDockBookmarks::parseSpec(
    std::string_view value, fs::Files& files) {
  std::vector<std::string> pieces;
  size_t at = 0;
  for (;;) {
    size_t bar = value.find('|', at);
    pieces.emplace_back(value.substr(at, bar == std::string_view::npos ? value.npos : bar - at));
    if (bar == std::string_view::npos)
      break;
    at = bar + 1;
  }
  // The disk is asked last, once the field count and the leading slash are right.
  if (pieces.size() != 7 || !pieces[2].starts_with("/") || !files.exists(pieces[2]))
    return std::nullopt;
  return Spec{pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5], pieces[6]};
}

std::vector<std::string> RebuildManagedDockBookmarks::parseProviderFilter(std::string_view value) {
  std::vector<std::string> filter;
  std::set<std::string> seen;
  size_t at = 0;
  for (;;) {
    size_t comma = value.find(',', at);
    std::string piece = text::trimSpaces(
        value.substr(at, comma == std::string_view::npos ? value.npos : comma - at));
    if (!piece.empty() && seen.insert(piece).second)
      filter.push_back(std::move(piece));
    if (comma == std::string_view::npos)
      break;
    at = comma + 1;
  }
  return filter;
}

std::vector<RebuildManagedDockBookmarks::Spec> RebuildManagedDockBookmarks::selectSpecs(
    const std::vector<Spec>& specs, const std::vector<std::string>& filter) {
  // An empty filter selects everything, also when the text held nothing but commas.
  if (filter.empty())
    return specs;
  std::vector<Spec> selected;
  for (const Spec& s : specs)
    for (const std::string& wanted : filter)
      if (text::canonicallyEqual(s.providerId, wanted)) {
        selected.push_back(s);
        // Stops after one match, so a spec is not added twice when two filter entries are
        // canonically equal but spelled in different bytes.
        break;
      }
  return selected;
}

}  // namespace tavlen::dock
