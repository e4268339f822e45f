// Test-only helpers for the Dock rebuilder's tests.
#pragma once

#include <string>

#include "dock/spec.h"
#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"
#include "platform/testing/fake_bookmarks.h"

namespace tavlen::dock::testing {

using Spec = RebuildManagedDockBookmarks::Spec;

// How a failure with this domain and code starts on standard error: "error: Error Domain=D Code=N
// ".
inline std::string failureStart(const std::string& domain, long code) {
  return "error: " + platform::Error(domain, code).description() + " ";
}

// A managed ChatGPT copy in /Applications/Tavlen, standing in for /Applications/ChatGPT.app.
inline Spec chatgpt() {
  return {"chatgpt",      "com.tavlen.chatgpt", "/Applications/Tavlen/ChatGPT Copy.app",
          "ChatGPT Copy", "ChatGPT.app",        "com.openai.chat",
          "/Users/ann"};
}

inline Spec cursor() {
  return {"cursor",
          "com.tavlen.cursor",
          "/Applications/Tavlen/Cursor Copy.app",
          "Cursor Copy",
          "Cursor.app",
          "com.todesktop.cursor",
          ""};
}

struct TileFields {
  std::optional<std::string> bundle = std::nullopt;
  std::optional<std::string> label = std::nullopt;
  std::optional<std::string> url = std::nullopt;
  std::optional<std::string> bookmarkTo = std::nullopt;  // a fake bookmark leading to this path
};

inline plist::Dictionary tile(const TileFields& f) {
  plist::Dictionary data;
  if (f.bundle)
    data.set("bundle-identifier", *f.bundle);
  if (f.label)
    data.set("file-label", *f.label);
  if (f.url) {
    plist::Dictionary fileData;
    fileData.set("_CFURLString", *f.url);
    fileData.set("_CFURLStringType", 15);
    data.set("file-data", fileData);
  }
  if (f.bookmarkTo)
    data.set("book", fakes::FakeBookmarks::dataFor(*f.bookmarkTo));
  plist::Dictionary t;
  t.set("GUID", int64_t{2725453267});
  t.set("tile-data", data);
  t.set("tile-type", "file-tile");
  return t;
}

// A tile that already points at the spec's managed copy in every respect.
inline plist::Dictionary ownedTile(const Spec& s) {
  return tile({s.managedBundle, s.managedLabel, s.managedURL().absoluteString(), s.managedPath});
}

}  // namespace tavlen::dock::testing
