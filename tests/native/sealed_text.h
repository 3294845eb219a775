#pragma once
// A sealed memory file holding a text, as an upload from the page's extension arrives.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/sealed_file.h"
#include "base/unique_fd.h"

namespace ovra::test {

inline std::shared_ptr<const SealedFile> sealed_text(const std::string& text) {
  UniqueFd fd(::memfd_create("test", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  auto file = SealedFile::copy_of(fd.get());
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error());
  return std::make_shared<const SealedFile>(std::move(file.value()));
}

}  // namespace ovra::test
