// The transfer module without a window: the body type, and that both sides
// let go of what the page stopped asking for, at the time they should. The
// tests say what time it is; nothing waits for a clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sealed_text.h"
#include "shell/transfer/body.h"
#include "shell/transfer/expiry.h"
#include "shell/transfer/holdings.h"
#include "shell/transfer/store.h"

namespace ovra::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::sealed_text;

// A fixed point well after the steady clock's zero; every time below is an exact offset from it,
// so a test can land a second or a nanosecond either side of a limit.
const Clock::time_point T0 = Clock::time_point() + 1000h;
// 32 characters, inside the id lengths the store takes: ids of 16 and 20 are accepted below, ids
// of 15 and 65 refused.
const std::string ID = "0123456789abcdef0123456789abcdef";

// Built from the pointer and size, so zero bytes and bodies without a terminator compare in full.
std::string text_of(const Body& body) { return {body.data(), body.size()}; }

TEST(Body, OwnedOrAViewOfASealedMapping) {
  // 111 bytes, longer than a string keeps inline, so the address checks below can tell a move from
  // a copy.
  ByteString owned = "owned bytes" + std::string(100, 'x');
  const char* at = owned.data();
  Body string_body(std::move(owned));
  EXPECT_EQ(string_body.data(), at) << "the owned string was copied";
  EXPECT_EQ(string_body.sealed(), nullptr);
  // Taking moves the owned string out and leaves the body empty.
  const ByteString out = string_body.take_string();
  EXPECT_EQ(out.data(), at) << "an owned string is moved out, not copied";
  EXPECT_EQ(string_body.size(), 0u);

  const Body vector_body(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(text_of(vector_body), std::string("\1\2\3"));
  EXPECT_EQ(vector_body.sealed(), nullptr);

  // The body keeps the shared mapping itself; its bytes are a view into it, and taking them copies
  // the text out and lets the mapping go.
  const auto file = sealed_text("sealed bytes");
  Body sealed_body(file);
  EXPECT_EQ(sealed_body.sealed(), file.get());
  EXPECT_EQ(sealed_body.bytes().data(), file->data()) << "the mapping was copied";
  EXPECT_EQ(sealed_body.take_string(), "sealed bytes");
  EXPECT_EQ(sealed_body.sealed(), nullptr) << "taken, the body holds nothing";
  EXPECT_EQ(Body().size(), 0u);
}

TEST(Body, ZeroedAndCopiedBytesOfAnySize) {
  // 9 MiB plus 3 bytes covers several pages and a ragged tail.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, (std::size_t{9} << 20) + 3}) {
    const auto bytes = zeroed_bytes(size);
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos) << size;
    std::string source(size, '\0');
    // i / 4096 shifts the pattern per page, so a copy that put a page in the wrong place would not
    // compare equal.
    for (std::size_t i = 0; i < size; ++i) source[i] = static_cast<char>(i * 7 + i / 4096);
    EXPECT_TRUE(copied_bytes(source.data(), size) == source) << size;
  }
}

// Trace with a 30 s idle time: both added at T0, "a" used at T0+20s. One nanosecond before T0+30s
// nothing goes; at exactly T0+30s "b" goes, and "a" lasts to T0+50s.
TEST(Expiring, AnEntryGoesOnceUnusedForTheIdleTime) {
  Expiring<int> table(30s);
  ASSERT_TRUE(table.add("a", 1, T0));
  ASSERT_TRUE(table.add("b", 2, T0));
  EXPECT_FALSE(table.add("a", 3, T0)) << "a key in use";
  EXPECT_EQ(*table.use("a", T0 + 20s), 1);
  EXPECT_EQ(table.expire(T0 + 30s - 1ns), 0u);
  EXPECT_EQ(table.expire(T0 + 30s), 1u);
  EXPECT_FALSE(table.contains("b"));
  EXPECT_TRUE(table.contains("a")) << "its use set its time again";
  EXPECT_EQ(table.expire(T0 + 50s), 1u);
  EXPECT_TRUE(table.empty());
  // A gone key gives a null pointer from use and an empty optional from take.
  EXPECT_EQ(table.use("a", T0), nullptr);
  EXPECT_FALSE(table.take("a").has_value());
}

// The UI side's replies waiting in slices and uploads waiting for their
// command, each dropped a minute after its last use.
TEST(TransferStore, SweepDropsWhatThePageStoppedUsing) {
  TransferStore store;
  const std::string kept = store.store_blob(ByteString("kept"), T0);
  const std::string left = store.store_blob(ByteString("left"), T0);
  ASSERT_TRUE(store.upload(ID, 4, T0).ok());
  ASSERT_TRUE(store.put_upload(std::string(16, 'w'), Body(sealed_text("whole")), T0).ok());
  // Two blobs, the upload in slices and the whole upload.
  EXPECT_EQ(store.held(), 4u);

  // A slice fetched, and one more slice of the upload, half a minute on.
  ASSERT_NE(store.find_blob(kept, T0 + 30s), nullptr);
  // Asking again for the same id and total returns the upload under way and sets its time to
  // T0+30s.
  auto upload = store.upload(ID, 4, T0 + 30s);
  ASSERT_TRUE(upload.ok());
  store.sweep(T0 + TransferStore::IDLE - 1s);
  EXPECT_EQ(store.held(), 4u) << "nothing has been idle for a minute yet";
  // At a minute, the blob and the whole upload last used at T0 go; the blob fetched and the sliced
  // upload last touched at T0+30s stay.
  store.sweep(T0 + TransferStore::IDLE);
  EXPECT_EQ(store.held(), 2u);
  EXPECT_EQ(store.find_blob(left, T0 + 61s), nullptr);
  EXPECT_EQ(store.take_upload(std::string(16, 'w')).error(), "The upload is no longer there.");
  // This fetch sets the kept blob's time to T0+61s, so it lasts until the last sweep.
  EXPECT_EQ(text_of(*store.find_blob(kept, T0 + 61s)), "kept");
  store.sweep(T0 + 61s + TransferStore::IDLE);
  EXPECT_EQ(store.held(), 0u) << "the reply and the upload in use are dropped once unused too";
}

TEST(TransferStore, UploadsAreTakenOnceAndOnlyWhole) {
  TransferStore store;
  auto upload = store.upload(ID, 6, T0);
  ASSERT_TRUE(upload.ok());
  (*upload)->bytes.replace(0, 3, "abc");
  (*upload)->received += 3;
  // Asking for a started upload with a different total is refused.
  EXPECT_EQ(store.upload(ID, 7, T0).error(), "The upload is malformed.") << "another total";
  // Taking an incomplete upload fails and drops it, so the second take finds nothing.
  EXPECT_EQ(store.take_upload(ID).error(), "The upload is incomplete.");
  EXPECT_EQ(store.take_upload(ID).error(), "The upload is no longer there.");

  // The id is free again, and a fresh upload filled to its total is taken whole.
  auto whole = store.upload(ID, 3, T0);
  ASSERT_TRUE(whole.ok());
  (*whole)->bytes = "xyz";
  (*whole)->received = 3;
  EXPECT_EQ(text_of(store.take_upload(ID).value()), "xyz");

  const std::string sent = std::string(20, 's');
  ASSERT_TRUE(store.put_upload(sent, Body(sealed_text("from the extension")), T0).ok());
  // A whole upload's id can be neither put again nor continued in slices.
  EXPECT_EQ(store.put_upload(sent, Body(ByteString("again")), T0).error(), "The upload is malformed.");
  EXPECT_EQ(store.upload(sent, 18, T0).error(), "The upload is malformed.") << "slices into a whole upload";
  const Body taken = store.take_upload(sent).value();
  EXPECT_NE(taken.sealed(), nullptr) << "a whole upload is kept as it came";
  EXPECT_EQ(text_of(taken), "from the extension");
  for (const std::string& id : {std::string(15, 'a'), std::string(65, 'a')}) {
    EXPECT_EQ(store.upload(id, 1, T0).error(), "The upload is malformed.") << id.size();
    EXPECT_EQ(store.put_upload(id, Body(), T0).error(), "The upload is malformed.") << id.size();
  }
  // 4 GiB plus one byte is over the size limit.
  EXPECT_EQ(store.upload(ID, (std::uint64_t{4} << 30) + 1, T0).error(), "The upload is too large.");
  // Every upload was taken, dropped or refused, so nothing is held.
  EXPECT_EQ(store.held(), 0u);
}

// The read end of a pipe, with the write end to tell when it has been closed.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  // Polls the write end without waiting; once no read end is open, the kernel reports POLLERR on
  // it, so a closed descriptor inside the holdings shows here.
  bool read_end_closed() const {
    pollfd p{write.get(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
  }
};

// The web process's side: a held reply or a growing upload that nobody reads
// or writes for the hold time goes, and its memory file is closed with it.
TEST(ExtensionHoldings, UnusedRepliesAndUploadsGoWithTheirFiles) {
  Holdings holdings;
  Pipe reply_read, reply_left, upload_written, upload_left;
  // The read ends move into the holdings; only the holdings closing them makes read_end_closed
  // true.
  holdings.replies.add("read", HeldReply{std::move(reply_read.read), 10, 1}, T0);
  holdings.replies.add("left", HeldReply{std::move(reply_left.read), 10, 1}, T0);
  holdings.uploads.add("written", GrowingUpload{std::move(upload_written.read), 10, 0, 1}, T0);
  holdings.uploads.add("left", GrowingUpload{std::move(upload_left.read), 10, 0, 1}, T0);

  // Use at T0+29s sets these two entries' time again, so they outlast the untouched ones by 29 s.
  ASSERT_NE(holdings.replies.use("read", T0 + 29s), nullptr);
  ASSERT_NE(holdings.uploads.use("written", T0 + 29s), nullptr);
  holdings.expire(T0 + EXTENSION_HOLD - 1s);
  EXPECT_FALSE(reply_left.read_end_closed() || upload_left.read_end_closed()) << "dropped before its time";
  holdings.expire(T0 + EXTENSION_HOLD);
  EXPECT_TRUE(reply_left.read_end_closed()) << "the unused reply's file is still open";
  EXPECT_TRUE(upload_left.read_end_closed()) << "the unused upload's file is still open";
  EXPECT_FALSE(reply_read.read_end_closed() || upload_written.read_end_closed()) << "a used entry went";
  EXPECT_FALSE(holdings.empty());

  // The used entries go one hold time after their use, and the holdings are left empty.
  holdings.expire(T0 + 29s + EXTENSION_HOLD);
  EXPECT_TRUE(reply_read.read_end_closed() && upload_written.read_end_closed());
  EXPECT_TRUE(holdings.empty());
}

}  // namespace
}  // namespace ovra::shell
