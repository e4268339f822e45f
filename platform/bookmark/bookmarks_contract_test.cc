// One suite for both implementations of bookmark::Bookmarks: the "book" bookmarks on the
// machine's own files (in a temporary folder) and the fake the Dock tests steer. The fake is told
// what the real one learns from the file system (a target gone, another entry in its place); what
// it answers then must be what the real one answers.
//
// Targets are folders, as the application bundles the programs bookmark are.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/bookmark/bookmarks.h"
#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"
#include "platform/testing/fake_bookmarks.h"

using namespace tavlen;

namespace {

class BookWorld {
 public:
  BookWorld() {
    char tmpl[] = "/tmp/bookmarks-contract-XXXXXX";
    if (!mkdtemp(tmpl))
      std::abort();
    dir_ = tmpl;
  }
  ~BookWorld() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  bookmark::Bookmarks& bookmarks() { return bookmarks_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void make(const std::string& name) { mkdir(path(name).c_str(), 0755); }
  void remove(const std::string& name) { rmdir(path(name).c_str()); }
  // Another folder at the same path; the old one is kept, so it cannot hand its identity on.
  void replace(const std::string& name) {
    rename(path(name).c_str(), path(name + ".old").c_str());
    make(name);
  }

 private:
  std::string dir_;
  bookmark::BookBookmarks bookmarks_;
};

class FakeWorld {
 public:
  bookmark::Bookmarks& bookmarks() { return bookmarks_; }
  std::string path(const std::string& name) const { return "/Applications/Tavlen/" + name; }
  void make(const std::string& name) { bookmarks_.cannotCreate.erase(path(name)); }
  void remove(const std::string& name) {
    bookmarks_.cannotCreate.insert(path(name));
    bookmarks_.createdUnresolvable.insert(path(name));
  }
  void replace(const std::string& name) { bookmarks_.createdStale.insert(path(name)); }

 private:
  fakes::FakeBookmarks bookmarks_;
};

template <typename World>
class BookmarksContract : public ::testing::Test {
 protected:
  World world_;
};

using Worlds = ::testing::Types<BookWorld, FakeWorld>;
TYPED_TEST_SUITE(BookmarksContract, Worlds);

TYPED_TEST(BookmarksContract, ResolvesToTheTargetUntilItIsReplacedOrGone) {
  this->world_.make("Managed Copy.app");
  std::string app = this->world_.path("Managed Copy.app");
  bookmark::Bookmarks& b = this->world_.bookmarks();
  std::vector<uint8_t> data = b.create(url::Url::fromPath(app, true));

  std::optional<bookmark::Resolution> r = b.resolve(data);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->stale);
  EXPECT_EQ(r->url.path(), app);
  EXPECT_EQ(r->url.absoluteString(), url::Url::fromPath(app, true).absoluteString());

  this->world_.replace("Managed Copy.app");
  r = b.resolve(data);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stale);
  EXPECT_EQ(r->url.path(), app);

  this->world_.remove("Managed Copy.app");
  EXPECT_FALSE(b.resolve(data).has_value());
}

TYPED_TEST(BookmarksContract, DotSegmentsAndAMissingSlashNameTheSameTarget) {
  this->world_.make("Copy.app");
  std::string app = this->world_.path("Copy.app");
  std::string dotted = app.substr(0, app.rfind('/')) + "/./Copy.app";
  for (const url::Url& target :
       {url::Url::fromPath(dotted, true), url::Url::fromPath(app, false)}) {
    SCOPED_TRACE(target.absoluteString());
    std::optional<bookmark::Resolution> r =
        this->world_.bookmarks().resolve(this->world_.bookmarks().create(target));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->url.absoluteString(), url::Url::fromPath(app, true).absoluteString());
  }
}

TYPED_TEST(BookmarksContract, CreationFailuresCarryThePlatformsCode) {
  this->world_.remove("Missing.app");
  struct Case {
    std::string name;
    url::Url target;
    long code;
  } cases[] = {
      {"missing target", url::Url::fromPath(this->world_.path("Missing.app"), true),
       platform::kFileNoSuchFileError},
      {"not a file URL", *url::Url::parse("https://example.com/Copy.app"),
       platform::kFileReadUnknownError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      this->world_.bookmarks().create(c.target);
      ADD_FAILURE() << "made a bookmark";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_TRUE(e.message().has_value());
    }
  }
}

TYPED_TEST(BookmarksContract, DataThatIsNoBookmarkDoesNotResolve) {
  for (std::string junk : {std::string(), std::string("book"), std::string("\0\0\0\0", 4)})
    EXPECT_FALSE(this->world_.bookmarks().resolve(std::vector<uint8_t>(junk.begin(), junk.end())));
}

}  // namespace
