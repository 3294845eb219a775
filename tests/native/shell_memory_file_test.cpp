// Memory files between the UI process and the page's web process: an upload
// filled piece by piece, and the read-only mapping the UI side keeps of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "shell/memory_file.h"

namespace ovra::shell {
namespace {

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(MemoryFile, FilledInPiecesSealedAndMappedAsWritten) {
  auto fd = empty_memory_file(10);
  ASSERT_TRUE(fd.ok()) << fd.error();
  ASSERT_TRUE(write_memory_file(*fd, 0, "01234", 5).ok());
  ASSERT_TRUE(write_memory_file(*fd, 5, "56789", 5).ok());
  // A file that could still change under the mapping is refused.
  const auto unsealed = MappedMemoryFile::map(*fd);
  ASSERT_FALSE(unsealed.ok());
  EXPECT_EQ(unsealed.error(), "The transfer is not sealed.");
  ASSERT_TRUE(seal_memory_file(*fd).ok());
  EXPECT_FALSE(write_memory_file(*fd, 0, "x", 1).ok()) << "a sealed file took a write";
  auto mapped = MappedMemoryFile::map(*fd);
  ::close(*fd);
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  // The mapping outlives the descriptor.
  EXPECT_EQ(text_of((*mapped)->bytes()), "0123456789");
}

TEST(MemoryFile, EmptyAndUnwrittenFiles) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}}) {
    auto fd = empty_memory_file(size);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_TRUE(seal_memory_file(*fd).ok());
    auto mapped = MappedMemoryFile::map(*fd);
    ::close(*fd);
    ASSERT_TRUE(mapped.ok()) << mapped.error();
    EXPECT_EQ(text_of((*mapped)->bytes()), std::string(size, '\0'));
  }
  const auto whole = sealed_memory_file("abc", 3);
  ASSERT_TRUE(whole.ok());
  auto mapped = MappedMemoryFile::map(*whole);
  ::close(*whole);
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  EXPECT_EQ(text_of((*mapped)->bytes()), "abc");
}

}  // namespace
}  // namespace ovra::shell
