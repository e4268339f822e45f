/*
 * Checks reading and writing of the "book" layout, and bookmarks made and resolved in that layout
 * on real files. Some tests work on bytes alone: bookmarks gathered from the Dock fixtures must be
 * readable, and output of writeBook serves both for a round trip and as the sound base whose
 * fields are then spoiled. The LocalBookmarks tests get a temporary folder each, where entries are
 * created, renamed and removed between create and resolve to tell fresh, stale and unresolvable
 * apart. Some of these also pass data through readBook or writeBook, to inspect the recorded
 * identifiers or to set them.
 */
#include "platform/bookmark/book_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/bookmark/bookmarks.h"
#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"
#include "platform/plist/codec.h"

namespace tavlen::bookmark {
namespace {

const char* kDockFiles[] = {
    "stefanbinoj-dotfiles-d8d01766.plist",
    "lowranceworks-dotfiles-abba0e90.plist",
    "uloco-dotfiles-77e8434d.plist",
    "jaydenk-dotfiles-417862be.plist",
};

// Every bookmark in the real Dock files, with the URL text of its tile.
std::vector<std::pair<plist::Bytes, std::string>> realBookmarks() {
  std::vector<std::pair<plist::Bytes, std::string>> out;
  for (const char* name : kDockFiles) {
    plist::Document doc = plist::readFile(std::string(TAVLEN_FIXTURES_DIR) + "/dock/" + name);
    for (const char* list : {"persistent-apps", "persistent-others", "recent-apps"}) {
      // A list that is absent or not an array is skipped, so a fixture need not hold all three.
      const plist::Value* tiles = doc.root.dictionary()->find(list);
      if (!tiles || !tiles->array())
        continue;
      for (const plist::Value& tile : *tiles->array()) {
        const plist::Dictionary* data = tile.dictionary()->find("tile-data")->dictionary();
        const plist::Value* book = data->find("book");
        const plist::Value* file = data->find("file-data");
        // Tiles lacking either part are left out, so the result counts complete pairs, not tiles.
        if (book && book->data() && file && file->dictionary())
          out.emplace_back(*book->data(), *file->dictionary()->find("_CFURLString")->string());
      }
    }
  }
  return out;
}

TEST(BookFormat, ReadsEveryRealBookmark) {
  auto all = realBookmarks();
  // The exact count keeps the loop below from passing on nothing; it has to change whenever the
  // fixture files do.
  EXPECT_EQ(all.size(), 62u);
  for (const auto& [book, urlText] : all) {
    std::optional<BookContents> c = readBook(book);
    ASSERT_TRUE(c.has_value()) << urlText;
    EXPECT_EQ(pathOf(*c), url::Url::parse(urlText)->path()) << urlText;
    // One identifier per component is what lets the two lists be matched by index.
    EXPECT_EQ(c->fileIds.size(), c->components.size()) << urlText;
  }
}

TEST(BookFormat, WritesWhatItReads) {
  // Chosen to strain the encoding: the second name holds a two-byte UTF-8 character and takes 14
  // bytes, no multiple of four, and 123456789012 does not fit in 32 bits.
  BookContents c{{"Applications", "Caf\xC3\xA9 Copy.app"}, {2, 123456789012}, kResourceDirectory};
  std::vector<uint8_t> data = writeBook(c);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "book");
  EXPECT_EQ(data.size() % 4, 0u);
  // The first record, after the 48-byte header and the word that points at the table of
  // contents, holds the creation options: length 4, type int32, 0x20000000 little-endian,
  // whatever the host's byte order.
  const std::vector<uint8_t> options{4, 0, 0, 0, 0x03, 0x03, 0, 0, 0, 0, 0, 0x20};
  ASSERT_GE(data.size(), 64u);
  // Bytes 52 to 63 are 48 of header plus 4 for the table pointer, then three 32-bit words: length,
  // type and value.
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 52, data.begin() + 64), options);
  std::optional<BookContents> back = readBook(data);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->components, c.components);
  EXPECT_EQ(back->fileIds, c.fileIds);
  EXPECT_EQ(back->resourceFlags, c.resourceFlags);
  EXPECT_EQ(pathOf(*back), "/Applications/Caf\xC3\xA9 Copy.app");
}

TEST(BookFormat, SurvivesDamagedData) {
  std::vector<uint8_t> real = realBookmarks().front().first;
  size_t readable = 0;
  // Tries every proper prefix, from no bytes up to one byte short of the whole.
  for (size_t n = 0; n < real.size(); ++n)
    readable += readBook(std::span(real).first(n)).has_value();
  EXPECT_EQ(readable, 0u);  // the size field names the whole data
  for (size_t i = 0; i < real.size(); ++i) {
    // Each byte is spoiled three ways: lowest bit, highest bit and all bits, so that lengths and
    // offsets turn slightly wrong as well as hugely wrong.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::vector<uint8_t> damaged = real;
      damaged[i] ^= flip;
      readBook(damaged);  // must return, whatever it says
    }
  }
}

TEST(BookFormat, RefusesHostileLayouts) {
  std::vector<uint8_t> good = writeBook({{"a", "b"}, {1, 2}, std::nullopt});
  // Copies the good data and overwrites the four bytes at the given position, little-endian.
  // with32(12, 4), for example, sets bytes 12 to 15 to 4, 0, 0, 0 and leaves the rest intact, so a
  // refusal is due to that field.
  auto with32 = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> d = good;
    for (int i = 0; i < 4; ++i)
      d[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return d;
  };
  const size_t h = 48;
  // Offsets count from the end of the header, so the table itself starts at h + toc. Two bytes of
  // the offset are enough for data this small.
  uint32_t toc = good[h] | good[h + 1] << 8;
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty", {}},
      {"magic only", {'b', 'o', 'o', 'k'}},
      {"wrong magic", with32(0, 0x6b6f6f63)},
      {"size beyond the data", with32(4, static_cast<uint32_t>(good.size() + 1))},
      {"header beyond the data", with32(12, 0xFFFFFFF0)},
      {"header too small", with32(12, 4)},
      {"toc beyond the data", with32(h, 0x7FFFFFFF)},
      {"toc with a bad magic", with32(h + toc + 4, 0)},
      {"toc count past the end", with32(h + toc + 16, 0x10000000)},
      {"toc pointing at itself",
       [&] {
         // With its identifier changed, the table is no longer the one wanted, and its link to the
         // next table leads back to itself. A reader that followed links without a limit would
         // never return.
         auto d = with32(h + toc + 8, 7);  // not the main table
         for (int i = 0; i < 4; ++i)
           d[h + toc + 12 + static_cast<size_t>(i)] = static_cast<uint8_t>(toc >> (8 * i));
         return d;
       }()},
      {"record past the end", with32(h + toc + 20 + 4, 0x00FFFFFF)},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(readBook(c.data).has_value()) << c.name;
  // The unspoiled base must still read; otherwise the refusals above would prove nothing about the
  // fields changed.
  ASSERT_TRUE(readBook(good).has_value());

  // Components that would make another path than they say.
  for (const char* bad : {"..", ".", "", "a/b"})
    EXPECT_FALSE(readBook(writeBook({{"tmp", bad}, {}, std::nullopt})).has_value()) << bad;
}

// GoogleTest builds a new fixture object for each test, so bookmarks_ starts without remembered
// folders and dir_ is a fresh folder.
class LocalBookmarks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/bookmarks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
  BookBookmarks bookmarks_;
};

TEST_F(LocalBookmarks, ResolveBackToTheTarget) {
  std::string app = dir_ + "/Managed Copy.app";
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  std::vector<uint8_t> data = bookmarks_.create(url::Url::fromPath(app, true));
  std::optional<Resolution> r = bookmarks_.resolve(data);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->stale);
  EXPECT_EQ(r->url.path(), app);
  EXPECT_TRUE(r->url.absoluteString().ends_with("/Managed%20Copy.app/"));

  // Another entry at the same path: still resolves, but stale.
  ASSERT_EQ(rename(app.c_str(), (dir_ + "/moved").c_str()), 0);
  // The first folder lives on as "moved", so its inode number is still taken and the new folder
  // cannot receive the same one.
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  r = bookmarks_.resolve(data);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stale);

  // Nothing at the path: cannot be resolved.
  ASSERT_EQ(rmdir(app.c_str()), 0);
  EXPECT_FALSE(bookmarks_.resolve(data).has_value());
}

TEST_F(LocalBookmarks, RealBookmarksFromAnotherMachine) {
  // Their paths do not exist here, or hold other files.
  for (const auto& [book, urlText] : realBookmarks()) {
    std::optional<Resolution> r = bookmarks_.resolve(book);
    // Either outcome is fine, but a fresh result would mean that a foreign file identifier had
    // matched.
    EXPECT_TRUE(!r || r->stale) << urlText;
  }
  // One whose path exists here resolves, stale: the file there is not the one recorded.
  std::optional<BookContents> real = readBook(realBookmarks().front().first);
  ASSERT_TRUE(real.has_value());
  std::string leaf = dir_.substr(dir_.rfind('/') + 1);
  // Pairs a path that exists here with identifiers recorded elsewhere: the first for "tmp", the
  // last for the temporary folder. For dir_ "/tmp/bookmarks-abc123" the leaf is
  // "bookmarks-abc123".
  BookContents moved{{"tmp", leaf}, {real->fileIds.front(), real->fileIds.back()}, std::nullopt};
  std::optional<Resolution> r = bookmarks_.resolve(writeBook(moved));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stale);
  EXPECT_EQ(r->url.path(), dir_);
}

// One instance bookmarking many targets records what fresh instances would, and looks at each
// target afresh: a target replaced between two bookmarks is recorded as the new entry.
TEST_F(LocalBookmarks, ManyTargetsInOneRunRecordWhatEachWouldAlone) {
  std::string folder = dir_ + "/Applications";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::vector<std::string> apps;
  for (const char* name : {"/One.app", "/Two.app", "/Three.app"}) {
    apps.push_back(folder + name);
    ASSERT_EQ(mkdir(apps.back().c_str(), 0755), 0);
  }
  // The shared instance already knows the parent folder from the second app on, while each fresh
  // one has to look it up; equal bytes show that remembering changes nothing in the data.
  for (const std::string& app : apps) {
    BookBookmarks fresh;
    EXPECT_EQ(bookmarks_.create(url::Url::fromPath(app, true)),
              fresh.create(url::Url::fromPath(app, true)))
        << app;
  }
  ASSERT_EQ(rename(apps[0].c_str(), (dir_ + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir(apps[0].c_str(), 0755), 0);
  struct stat now;
  ASSERT_EQ(stat(apps[0].c_str(), &now), 0);
  // apps[0] was bookmarked by this same instance in the loop above, so an identifier remembered
  // for the target would be that of the folder now called "moved".
  std::optional<BookContents> c = readBook(bookmarks_.create(url::Url::fromPath(apps[0], true)));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(static_cast<uint64_t>(c->fileIds.back()), static_cast<uint64_t>(now.st_ino));
  EXPECT_FALSE(bookmarks_.resolve(writeBook(*c))->stale);
}

TEST_F(LocalBookmarks, CreationNeedsAnExistingTarget) {
  // Caught by hand rather than with EXPECT_THROW, since the domain, code and message are checked
  // too.
  try {
    bookmarks_.create(url::Url::fromPath(dir_ + "/missing.app", true));
    ADD_FAILURE() << "made a bookmark of nothing";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(e.code(), platform::kFileNoSuchFileError);
    EXPECT_TRUE(e.message().has_value());
  }
  EXPECT_THROW(bookmarks_.create(*url::Url::parse("https://example.com/x")), platform::Error);
}

}  // namespace
}  // namespace tavlen::bookmark
