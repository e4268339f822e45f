// Fuzzes the reader of "book" bookmark data: what it reads, written in our layout, reads back
// to the same contents, and writing those again gives the same bytes.
#include <optional>

#include "fuzz/fuzz_check.h"
#include "platform/bookmark/book_format.h"

using namespace tavlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<bookmark::BookContents> book = bookmark::readBook({data, size});
  if (!book)
    return 0;
  std::vector<uint8_t> written = bookmark::writeBook(*book);
  std::optional<bookmark::BookContents> again = bookmark::readBook(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(bookmark::pathOf(*again) == bookmark::pathOf(*book));
  FUZZ_CHECK(again->fileIds == book->fileIds);
  FUZZ_CHECK(again->resourceFlags == book->resourceFlags);
  FUZZ_CHECK(bookmark::writeBook(*again) == written);
  return 0;
}
