// The multipart reader on its own: parts fed in small pieces, file parts and oversized
// fields spooled under the given directory (and gone with the form), unnamed parts
// skipped, the last of two equal names found, and its three kinds of failure.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lumeth/backend/http/multipart.h"
#include "support/temp_dir.h"

namespace lumeth::http {
namespace {

namespace fs = std::filesystem;

// The multipart test bodies are built around this one value, and read_all gives the reader the
// same value. The file content in the first test repeats all but its last letter, so a change here
// has to be carried over there.
const std::string kBoundary = "b0undary";

// `extra` goes in just before the blank line that ends the headers, so a caller must close each
// extra header with its own CRLF. The CRLF after `content` belongs to the delimiter that follows
// and is not part of the data.
std::string part(const std::string& disposition, const std::string& content, const std::string& extra = {}) {
    return "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}
std::string closing() { return "--" + kBoundary + "--\r\n"; }

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts direct children only. A missing directory counts as zero, so a spool that was never
// created and one that was emptied look the same.
std::size_t entries(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Feeds `body` in pieces of `piece` bytes.
Result<MultipartForm, MultipartError> read_all(const std::string& body, const fs::path& spool, std::size_t piece) {
    // The reader dies when this function returns while the form lives on in the caller, so spooled
    // files have to belong to the form.
    MultipartReader reader(kBoundary, spool);
    // The last piece may be shorter: 10 bytes in pieces of 7 are fed as 7 and then 3.
    for (std::size_t i = 0; i < body.size(); i += piece)
        if (auto r = reader.feed(std::string_view(body).substr(i, piece)); !r) return std::unexpected(r.error());
    return reader.finish();
}

TEST(MultipartReader, SpoolsFilesAndLargeFieldsAndSkipsUnnamedParts) {
    testing::TempDir dir;
    const fs::path spool = dir.path() / "spool";
    // One byte over the in-memory limit. The part has no filename, so its size alone sends it to a
    // file.
    const std::string big_field(kMaxInMemoryPartBytes + 1, 'p');
    const std::string body = part("form-data; name=\"project_id\"", "first") +
                             part("form-data; filename=\"nameless.bin\"", "dropped") +
                             part("form-data", "no name either") +
                             part("form-data; name=\"file\"; filename=\"a b.txt\"", "hello\r\n--b0undar", "Content-Type: Text/Plain\r\n") +
                             part("form-data; name=\"project_id\"", "second") +
                             part("form-data; name=\"note\"", big_field) + closing();
    // The delimiter with its leading CRLF is 12 bytes, so pieces of 1 and 7 always split it, while
    // the first piece of 4096 holds all the small parts whole.
    for (std::size_t piece : {1u, 7u, 4096u}) {
        SCOPED_TRACE(piece);
        {
            auto form = read_all(body, spool, piece);
            ASSERT_TRUE(form) << form.error().message;
            ASSERT_EQ(form->parts.size(), 4u);  // the two unnamed parts are gone
            EXPECT_EQ(form->find("project_id")->data, "second");
            const FormPart* file = form->find("file");
            ASSERT_TRUE(file && file->file);
            EXPECT_EQ(file->filename, "a b.txt");
            EXPECT_EQ(file->content_type, "Text/Plain");
            // The content runs like a delimiter up to the last letter, so the reader must hand the
            // partial match back as data.
            EXPECT_EQ(slurp(*file->file), "hello\r\n--b0undar");
            EXPECT_EQ(file->file->parent_path().parent_path(), spool);
            const FormPart* note = form->find("note");
            ASSERT_TRUE(note && note->file) << "a field over the in-memory size moves to a file";
            EXPECT_TRUE(note->data.empty());
            EXPECT_EQ(note->size, big_field.size());
            EXPECT_EQ(slurp(*note->file), big_field);
            // Both spooled files share one directory for the form, hence a single entry.
            EXPECT_EQ(entries(spool), 1u);
        }
        EXPECT_EQ(entries(spool), 0u) << "the form's files go with it";
    }
}

TEST(MultipartReader, FailuresSayWhatKindTheyAre) {
    testing::TempDir dir;
    {
        // The part is complete but no closing delimiter follows it.
        auto cut = read_all(part("form-data; name=\"file\"; filename=\"x\"", "abc"), dir.path() / "s", 64);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().kind, MultipartError::Kind::Malformed);
        EXPECT_EQ(cut.error().message, "incomplete multipart body");
    }
    EXPECT_EQ(entries(dir.path() / "s"), 0u);
    {
        auto bad = read_all("--" + kBoundary + "junk\r\n", dir.path() / "s", 64);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, MultipartError::Kind::Malformed);
    }
    {
        // The header block never ends, so the limit has to apply while it is still being read.
        auto headers = read_all("--" + kBoundary + "\r\nX-Padding: " + std::string(20'000, 'h') + "\r\n", dir.path() / "s", 4096);
        ASSERT_FALSE(headers);
        EXPECT_EQ(headers.error().kind, MultipartError::Kind::TooLarge);
    }
    {
        // The spool directory cannot be made: a file stands where it should be.
        std::ofstream(dir.path() / "blocked") << "x";
        // The body itself is well formed, which leaves the directory as the only cause of failure.
        auto blocked = read_all(part("form-data; name=\"file\"; filename=\"x\"", "abc") + closing(),
                                dir.path() / "blocked", 64);
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error().kind, MultipartError::Kind::Storage);
        EXPECT_TRUE(blocked.error().message.starts_with("cannot create the upload directory")) << blocked.error().message;
    }
}

TEST(MultipartReader, StartUpClearsWhatAnEarlierProcessLeft) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "lumeth-upload-abc123");
    std::ofstream(dir.path() / "lumeth-upload-abc123" / "part-0") << "left over";
    std::ofstream(dir.path() / "keep.txt") << "not ours";
    // The left-over directory still holds a file, so removal must be recursive.
    clear_multipart_spool(dir.path());
    EXPECT_FALSE(fs::exists(dir.path() / "lumeth-upload-abc123"));
    EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
}

}  // namespace
}  // namespace lumeth::http
