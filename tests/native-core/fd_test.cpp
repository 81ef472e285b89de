/*
 * Exercises the descriptor helpers on real files and pipes, so short reads, full buffers and end
 * of file come from the kernel. File tests get their input through one helper that writes a file
 * and reopens it for reading; pipe tests hold both ends and control when the writer goes away.
 * Helpers that return an error code are checked with EXPECT_FALSE, because an empty code means
 * success. Descriptor -1 serves as the failing input.
 */
#include "native-core/base/files/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace {
namespace fd_test {

// Writes through one descriptor and returns a second one, so reading starts at offset 0. The name
// is fixed: a second call in the same folder would truncate the first file.
base::UniqueFd file_with(const test_support::TempDir& dir, const std::string& content) {
    const auto path = dir / "f";
    base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_FALSE(base::write_all(out.get(), content));
    EXPECT_FALSE(out.close());
    return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(Fd, ReadToEndTellsAFileThatFillsTheCapFromOneThatOutgrowsIt) {
    struct Case {
        std::string content;
        std::size_t cap;
        std::size_t expected_hint;
        base::CappedRead::Outcome outcome;
    };
    using enum base::CappedRead::Outcome;
    const std::string big(10'000, 'x');  // past the first block, so the buffer grows
    // The cap is inclusive: "abcd" fits a cap of 4, while "abcde" is too large by one byte. The
    // hint may be wrong, as with 4 for an empty file, without changing the outcome.
    const Case cases[] = {
        {"", 4, 0, bytes},       {"abcd", 4, 4, bytes},      {"abcde", 4, 4, too_large},
        {big, 10'000, 0, bytes}, {big, 9'999, 0, too_large}, {big, SIZE_MAX, 0, bytes},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        const auto file = file_with(dir, c.content);
        const auto read = base::read_to_end(file.get(), c.cap, c.expected_hint);
        EXPECT_EQ(read.outcome, c.outcome) << c.content.size() << " bytes, cap " << c.cap;
        if (c.outcome == bytes) {
            EXPECT_EQ(read.bytes, c.content);
        }
    }
}

TEST(Fd, ReadAtStopsWhereTheFileEndsAndFailuresAreErrors) {
    test_support::TempDir dir;
    const auto file = file_with(dir, "0123456789");
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(base::read_at(file.get(), 2, out), 4u);
    EXPECT_EQ(out[0], '2');
    // Only "89" remains from offset 8, so the count is 2 rather than 4.
    EXPECT_EQ(base::read_at(file.get(), 8, out), 2u);
    EXPECT_EQ(base::read_at(file.get(), 20, out), 0u);
    const auto closed = base::read_at(-1, 0, out);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
}

TEST(Fd, WriteAllGetsEveryByteThroughAPipeThatTakesThemInPieces) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    base::UniqueFd read_end(ends[0]);
    base::UniqueFd write_end(ends[1]);
    const std::string payload(1 << 20, 'p');  // far more than the pipe holds at once
    std::string received;
    // The reader has to run beside the writer; with nobody draining the pipe, write_all would
    // block once it is full.
    std::thread reader([&] {
        std::array<std::uint8_t, 4096> chunk{};
        for (;;) {
            const auto n = base::read_some(read_end.get(), chunk);
            if (!n || *n == 0)
                return;
            received.append(reinterpret_cast<const char*>(chunk.data()), *n);
        }
    });
    EXPECT_FALSE(base::write_all(write_end.get(), payload));
    // The reader leaves its loop only at end of file, so the write end must close before the join
    // or the join would never return.
    write_end.reset();
    reader.join();
    EXPECT_EQ(received, payload);
    EXPECT_EQ(base::write_all(-1, std::string_view("x")), std::errc::bad_file_descriptor);
}

TEST(Fd, AnInterruptedCallIsRepeatedAndAnyOtherFailureReturned) {
    int calls = 0;
    const int result = base::retry_on_interrupt([&] {
        ++calls;
        // Two interrupted calls and then a success make three calls in all.
        if (calls < 3) {
            errno = EINTR;
            return -1;
        }
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(calls, 3);

    calls = 0;
    const int failed = base::retry_on_interrupt([&] {
        ++calls;
        errno = EIO;
        return -1;
    });
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(calls, 1);
}

TEST(Fd, CloseReportsOnceAndLeavesNothingOpen) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    base::UniqueFd read_end(ends[0]);
    base::UniqueFd write_end(ends[1]);
    EXPECT_FALSE(write_end.close());
    EXPECT_FALSE(write_end.valid());
    EXPECT_FALSE(write_end.close());  // nothing left to close
    std::array<std::uint8_t, 1> byte{};
    // A count of 0 is end of file, which a pipe reports only once no write end is open.
    EXPECT_EQ(base::read_some(read_end.get(), byte), 0u);  // the writer is gone
}

}  // namespace fd_test
}  // namespace
