// Memory files between the UI process and the page's web process: an upload
// filled piece by piece, and the read-only mapping the UI side keeps of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/sealed_file.h"
#include "shell/transfer/memory_file.h"

namespace ovra::shell {
namespace {

std::string text_of(const SealedFile& file) { return {file.data(), file.data() + file.size()}; }

// The mapping the UI side keeps of a memory file it was handed.
Result<SealedFile> adopt_copy(int fd) { return SealedFile::adopt(UniqueFd(::dup(fd))); }

TEST(MemoryFile, FilledInPiecesSealedAndMappedAsWritten) {
  auto fd = empty_memory_file(10);
  ASSERT_TRUE(fd.ok()) << fd.error();
  ASSERT_TRUE(write_memory_file(*fd, 0, "01234", 5).ok());
  ASSERT_TRUE(write_memory_file(*fd, 5, "56789", 5).ok());
  // A file that could still change under the mapping is refused.
  const auto unsealed = adopt_copy(*fd);
  ASSERT_FALSE(unsealed.ok());
  EXPECT_EQ(unsealed.error(), "The transfer is not sealed.");
  ASSERT_TRUE(seal_memory_file(*fd).ok());
  EXPECT_FALSE(write_memory_file(*fd, 0, "x", 1).ok()) << "a sealed file took a write";
  auto mapped = adopt_copy(*fd);
  ::close(*fd);
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  // The mapping outlives the descriptor.
  EXPECT_EQ(text_of(*mapped), "0123456789");
}

TEST(MemoryFile, EmptyAndUnwrittenFiles) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}}) {
    auto fd = empty_memory_file(size);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_TRUE(seal_memory_file(*fd).ok());
    auto mapped = adopt_copy(*fd);
    ::close(*fd);
    ASSERT_TRUE(mapped.ok()) << mapped.error();
    EXPECT_EQ(text_of(*mapped), std::string(size, '\0'));
  }
  const auto whole = sealed_memory_file("abc", 3);
  ASSERT_TRUE(whole.ok());
  auto mapped = adopt_copy(*whole);
  ::close(*whole);
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  EXPECT_EQ(text_of(*mapped), "abc");
}

}  // namespace
}  // namespace ovra::shell
