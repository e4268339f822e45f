// Test-only: generated Dock files. One tile in ten belongs to one of kDockProviders managed
// copies ("Provider<k>", publisher bundle "com.publisher.Provider<k>"); every tile carries its own
// 600-byte bookmark, 64-bit integers and a file URL, as real Dock files do.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/plist/codec.h"
#include "tests/e2e_support.h"

namespace tavlen::e2e {

inline constexpr int kDockProviders = 10;

inline void writeGeneratedDock(const std::string& path, int tiles, plist::Format format) {
  plist::Array apps;
  for (int i = 0; i < tiles; ++i) {
    bool claimed = i % 10 == 0;
    std::string name = claimed ? "Provider" + std::to_string((i / 10) % kDockProviders)
                               : "Other" + std::to_string(i);
    plist::Dictionary fileData;
    fileData.set("_CFURLString", "file:///Applications/" + name + ".app/");
    fileData.set("_CFURLStringType", 15);
    plist::Dictionary data;
    data.set("bundle-identifier", (claimed ? "com.publisher." : "com.example.") + name);
    data.set("file-label", name);
    data.set("file-data", fileData);
    data.set("file-type", 41);
    plist::Bytes book(600, 0x42);  // bookmarks differ from tile to tile
    for (int b = 0; b < 4; ++b)
      book[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
    data.set("book", book);
    data.set("parent-mod-date", int64_t{250000000000000});
    plist::Dictionary tile;
    tile.set("GUID", int64_t{3000000000} + i);
    tile.set("tile-type", "file-tile");
    tile.set("tile-data", data);
    apps.append(tile);
  }
  plist::Dictionary root;
  root.set("version", 1);
  root.set("persistent-apps", apps);
  auto bytes = plist::serialize(root, format);
  e2e::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace tavlen::e2e
