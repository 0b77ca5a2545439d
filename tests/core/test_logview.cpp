// The log view's native parts: UTF-8 decoding with replacement and newline translation (and HTML
// escaping for the page), slices read through a few descriptors (bounds, caps, files that are not
// regular, more files than descriptors), and the overall result.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "logview/logview.h"
#include "logview/slices.h"

using namespace kiv;
using namespace kiv::logview;

namespace {

// Starts from an empty string, so the result holds only what this one call produced. The HTML test
// also uses it as the reference text that the escaped output is checked against.
std::string decoded(std::string_view bytes) {
    std::string out;
    decode_log_text(bytes, out);
    return out;
}

// Has to stay above the case table: both are built at start-up in the order they are defined, and
// the table's expected texts concatenate this string.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Input and output are std::string because many inputs are not valid UTF-8 and are compared byte
// for byte.
struct DecodeCase {
    const char *what;
    std::string in, out;
};

// Expected texts are the interpreter's `bytes.decode("utf-8", "replace")` with universal newlines.
const DecodeCase kDecodeCases[] = {
    {"plain text is kept", "abc def 0123456789 long enough for a word", "abc def 0123456789 long enough for a word"},
    {"CR LF and lone CR become LF", "a\r\nb\rc\n\r\r\nd", "a\nb\nc\n\n\nd"},
    {"CR at the very end", "12345678\r", "12345678\n"},
    {"valid multi-byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"a lone continuation byte", "a\x80z", "a" + R + "z"},
    {"bytes that never start a character", "\xC0\xC1\xF5\xFF", R + R + R + R},
    {"a truncated three-byte sequence is one replacement", "\xE2\x82z", R + "z"},
    {"truncation at the end of the slice", "abc\xF0\x9F\x98", "abc" + R},
    {"overlong E0 form: each byte replaced", "\xE0\x80\x80", R + R + R},
    {"surrogate encodings are refused", "\xED\xA0\x80", R + R + R},
    {"past U+10FFFF is refused", "\xF4\x90\x80\x80", R + R + R + R},
    {"invalid bytes inside a long plain run",
     "0123456789\xFF"
     "0123456789\r\n",
     "0123456789" + R + "0123456789\n"},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// The number of replacements depends on how far a sequence was valid. E2 82 is a proper start of a
// character, so "\xE2\x82z" gives one replacement and then z. In E0 80 80 the second byte is
// already not allowed after E0, so E0 is replaced alone and each 80 after it counts as a stray
// byte: three in total.
TEST_P(DecodeTest, MatchesTheInterpreter) { EXPECT_EQ(decoded(GetParam().in), GetParam().out); }

// Names come from the index because gtest accepts only letters, digits and underscores there, and
// the descriptions contain spaces. Inserting a case therefore renumbers the ones after it.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

/// The markup library's escaping of a text, one character at a time.
std::string escaped(std::string_view text) {
    std::string out;
    // Going byte by byte is enough: the five escaped characters are ASCII, and the bytes of a
    // multi-byte UTF-8 character are all 0x80 or above, so they fall through to the default. Each
    // input byte is looked at once, so the ampersand of an added entity is not escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&#39;"; break;
        case '"': out += "&#34;"; break;
        default: out += c;
        }
    }
    return out;
}

// Checks the one-step decode_log_html against two simple steps, decoding and then escaping, so a
// mismatch points to the combined path or its line count.
TEST(DecodeHtml, IsTheDecodedTextEscapedWithItsLineFeedsCounted) {
    std::vector<std::string> inputs;
    for (const DecodeCase &c : kDecodeCases) inputs.push_back(c.in);
    // Pieces that need care, at every offset of the sixteen-byte blocks and across their ends.
    const std::string pieces[] = {"a",
                                  "plain text run ",
                                  "\n",
                                  "\r",
                                  "\r\n",
                                  "&",
                                  "<",
                                  ">",
                                  "'",
                                  "\"",
                                  "\xC3\xA9",
                                  "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80",
                                  "\x80",
                                  "\xC3",
                                  "\xE2\x82",
                                  "\xED\xA0\x80",
                                  "\xFF",
                                  std::string(1, '\0')};
    // A fixed seed with plain modulo instead of a library distribution gives the same inputs on
    // every run, so a failure can be repeated.
    std::mt19937 rng(27);
    for (int n = 0; n < 400; ++n) {
        std::string in;
        // Joins 0 to 59 pieces, so empty input can occur. Neighbours may also combine: "\r" before
        // "\n" becomes one line break, and "\xC3" before "\x80" becomes a valid character.
        for (size_t len = rng() % 60; len; --len) in += pieces[rng() % std::size(pieces)];
        inputs.push_back(in);
    }
    for (const std::string &in : inputs) {
        // The prefix proves that decode_log_html appends to its output and leaves what was there.
        std::string text = decoded(in), html = "kept|";
        int64_t lines = decode_log_html(in, html);
        EXPECT_EQ(html, "kept|" + escaped(text)) << testing::PrintToString(in);
        // Line feeds are counted after newline translation: "a\r\nb\r" has two, and a last line
        // without an ending adds none.
        EXPECT_EQ(lines, int64_t(std::count(text.begin(), text.end(), '\n'))) << testing::PrintToString(in);
    }
}

/// A temporary folder removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // Must be a writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kiv-logview-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string write(const std::string &name, const std::string &bytes) const {
        std::string p = (path / name).string();
        // Binary mode keeps the bytes as given. The temporary stream is closed at the end of this
        // statement, so the content is in the file before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

struct SliceCase {
    const char *what;
    // Held as Value so that the cases can pass text and reals as well as integers.
    Value begin, size;
    std::string text;
    // Only whether a note is present is compared, not its wording.
    bool noted;
};

TEST(SliceReader, BoundsAsTheSliceDefinitionReadsThem) {
    TempDir d;
    // "é" is two bytes: a slice of 3 bytes from 0 holds "aé" and nothing more.
    std::string log = d.write("run.log", "a\xC3\xA9"
                                         "bc\r\nline2\nend");
    // The file has 16 bytes: a at 0, é at 1 and 2, bc at 3 and 4, CR LF at 5 and 6, "line2" from
    // 7, its line feed at 12 and "end" from 13. So begin 16 is the end itself and gets no note,
    // while 40 lies beyond it and does. Bounds "5" and " 2" pick out the CR LF, which decodes to
    // one line feed.
    const SliceCase cases[] = {
        {"exact bytes, multi-byte character whole", Value(0), Value(3), "a\xC3\xA9", false},
        {"cut through a character: one replacement", Value(0), Value(2), "a" + R, false},
        {"negative size reads to the end", Value(3), Value(-1), "bc\nline2\nend", false},
        {"past the end of the file ends there", Value(13), Value(100), "end", false},
        {"begin at the end: empty", Value(16), Value(5), "", false},
        {"begin past the end: empty, noted", Value(40), Value(5), "", true},
        {"decimal text bounds", Value("5"), Value(" 2"), "\n", false},
        {"bounds that are not integers: empty, noted", Value("x"), Value(2), "", true},
        {"a negative begin: empty, noted", Value(-1), Value(2), "", true},
        {"a real is not a bound", Value(0), Value(1.5), "", true},
    };
    SliceReader reader;
    for (const SliceCase &c : cases) {
        Slice s = reader.read(log, c.begin, c.size);
        EXPECT_EQ(s.text, c.text) << c.what;
        EXPECT_EQ(!s.note.empty(), c.noted) << c.what << ": " << s.note;
    }
    EXPECT_EQ(reader.files_opened(), 1u) << "every slice of one file goes through one descriptor";
}

TEST(SliceReader, FilesThatCannotBeReadGiveEmptyNotedSlices) {
    TempDir d;
    std::string fifo = (d.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string locked = d.write("locked.log", "secret");
    ::chmod(locked.c_str(), 0);
    // Permission bits do not stop root, so the mode 0 file would be readable there and its case is
    // skipped.
    const bool root = ::geteuid() == 0;
    struct {
        std::string path;
        const char *note_part;
    } cases[] = {
        {"", "no log file"},
        {(d.path / "missing.log").string(), "cannot be read"},
        {d.path.string(), "not a regular file"},
        {fifo, "not a regular file"},  // opened without blocking, then refused
        {locked, "cannot be read"},
    };
    SliceReader reader;
    for (auto &c : cases) {
        if (root && c.path == locked) continue;  // root reads any file
        // The second read checks that a failed attempt leaves nothing in the reader that changes
        // the answer.
        for (int twice = 0; twice < 2; ++twice) {
            Slice s = reader.read(c.path, Value(0), Value(-1));
            EXPECT_EQ(s.text, "") << c.path;
            EXPECT_NE(s.note.find(c.note_part), std::string::npos) << c.path << ": " << s.note;
        }
    }
}

TEST(SliceReader, ASliceIsCutAtTheCapAndSaysSo) {
    TempDir d;
    std::string big = (d.path / "big.log").string();
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kMaxSliceBytes + 4096), 0);  // sparse: reads as zero bytes
    ::close(fd);
    SliceReader reader;
    // Covers both ways past the cap: reading to the end of the file, and asking for an explicit
    // size above it.
    for (Value size : {Value(-1), Value(kMaxSliceBytes + 10)}) {
        Slice s = reader.read(big, Value(0), size);
        // Zero bytes decode one to one, so the text length equals the number of bytes read.
        EXPECT_EQ(int64_t(s.text.size()), kMaxSliceBytes);
        EXPECT_NE(s.note.find("cut"), std::string::npos) << s.note;
    }
    // Skipping 4096 bytes leaves exactly kMaxSliceBytes, the largest slice that must come back
    // without a note.
    Slice within = reader.read(big, Value(4096), Value(-1));
    EXPECT_EQ(int64_t(within.text.size()), kMaxSliceBytes);
    EXPECT_EQ(within.note, "") << "a slice of exactly the cap is whole";
}

TEST(SliceReader, ReadsEveryFileOfAPageWithFewDescriptorsAtAnyLimit) {
    TempDir d;
    std::vector<std::string> logs;
    for (int i = 0; i < 100; ++i)
        logs.push_back(d.write("tc" + std::to_string(i) + ".log", "log of " + std::to_string(i)));
    // In a child, so that the lowered limit stays there: two descriptors free (and any gaps below).
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, which skips destructors. A normal return would run
    // TempDir's and delete the logs the parent still reads.
    if (child == 0) {
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        // The limit is one more than the largest descriptor allowed: if the highest open one is 5,
        // the limit is 8 and 6 and 7 remain free.
        rlimit lim{rlim_t(highest + 3), rlim_t(highest + 3)};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
        SliceReader reader;
        // The second round returns to files whose descriptors may have been given up for later
        // ones. The exit code tells the rounds apart, 10 or 11, while 2 means the limit could not
        // be set.
        for (int round = 0; round < 2; ++round)
            for (size_t i = 0; i < logs.size(); ++i) {
                Slice s = reader.read(logs[i], Value(0), Value(-1));
                if (s.text != "log of " + std::to_string(i) || !s.note.empty()) ::_exit(10 + round);
            }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Separates a child killed by a signal, which has no exit code to examine.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a slice was not read in round " << WEXITSTATUS(status) - 10;

    SliceReader reader;
    for (const std::string &log : logs) reader.read(log, Value(0), Value(-1));
    // After 100 different files the reader holds exactly its maximum, so it both keeps descriptors
    // for reuse and stops at the bound.
    EXPECT_EQ(reader.files_open(), SliceReader::kMaxOpenFiles);
    reader.read(logs.back(), Value(0), Value(3));
    // files_opened is a running total: it stays at 100 because this extra read reuses the last
    // file's descriptor.
    EXPECT_EQ(reader.files_opened(), logs.size()) << "the file read last is still open";
    reader.close_all();
    EXPECT_EQ(reader.files_open(), 0u);
}

TEST(OverallResult, RollsUpTheCountersThatAreNotZero) {
    struct {
        // As the single-counter and mixed cases show, the positions are failed, errored, aborted,
        // blocked and skipped. Rank decides, not size: five failed and one aborted give Aborted,
        // and one of each gives Errored. With all counters zero the result is Passed.
        OutcomeCounts counts;
        Outcome expected;
    } cases[] = {
        {{}, Outcome::Passed},
        {{0, 2, 0, 0, 1}, Outcome::Errored},
        {{1, 0, 0, 0, 0}, Outcome::Failed},
        {{0, 0, 0, 0, 3}, Outcome::Skipped},
        {{0, 0, 0, 4, 3}, Outcome::Blocked},
        {{5, 0, 1, 0, 0}, Outcome::Aborted},
        {{1, 1, 1, 1, 1}, Outcome::Errored},
    };
    for (auto &c : cases) EXPECT_EQ(outcome_name(overall_result(c.counts)), outcome_name(c.expected));
}

}  // namespace
