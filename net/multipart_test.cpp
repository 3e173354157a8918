/*
 * Tests MultipartReader and ReadMultipartForm on bodies built by Field, File and Body. RunEveryWay
 * feeds each body through forms_test readers that hand out the bytes whole, one at a time or in
 * seeded random chunks. It also reads with several read sizes, so every expectation must hold
 * however the bytes are split. ReadParts turns a run into a list of Seen entries, with any failure
 * text appended last. Form tests use a private TempDir to check where temporary files go, their
 * mode, and that they are removed.
 */
#include "net/multipart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "net/forms_test_util.h"

namespace net {
namespace {

namespace fs = std::filesystem;
using forms_test::Cut;

// One part as the reader reports it; the defaulted == lets a whole vector be compared with the
// expected list.
struct Seen {
  std::string form_name, file_name, data;
  bool operator==(const Seen&) const = default;
};

// gtest finds this overload and uses it to print Seen values in failure messages.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(s.form_name) << ", " << ::testing::PrintToString(s.file_name) << ", "
      << ::testing::PrintToString(s.data) << "}";
}

// Reads every part with reads of `read_size` bytes; a failure's text is
// appended as a last entry named "error".
std::vector<Seen> ReadParts(Reader& body, const std::string& boundary, std::size_t read_size) {
  std::vector<Seen> out;
  // The whole loop is inside the try so the parts read before a failure keep their entries and the
  // "error" entry follows them.
  try {
    MultipartReader mr(body, boundary);
    std::string buf(read_size, '\0');
    while (Part* p = mr.NextPart()) {
      Seen s{p->FormName(), p->FileName(), ""};
      // The entry is added before the data is read, so a part whose Read raises still shows with
      // the bytes it gave. For example, "truncated data" yields {"a", "", "123"} and then the
      // error.
      out.push_back(s);
      while (const std::size_t n = p->Read(buf)) out.back().data.append(buf.data(), n);
    }
  } catch (const std::exception& e) {
    out.push_back({"error", "", e.what()});
  }
  return out;
}

// Header and value only; Body adds the line end that separates the value from the next delimiter.
std::string Field(std::string_view name, std::string_view value) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value);
}

// The Content-Type line is what SkipsUnreadParts and ValuesAndFiles look for in a part's header.
std::string File(std::string_view name, std::string_view filename, std::string_view data) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" + std::string(filename) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(data);
}

// "--b\r\n" part "\r\n--b\r\n" part ... "\r\n--b--\r\n".
std::string Body(const std::vector<std::string>& parts, std::string_view boundary = "b0undary") {
  // Each part is followed by "\r\n", which belongs to the next delimiter, so a part's data is
  // exactly the given text. Body({"x"}, "b") gives "--b\r\nx\r\n--b--\r\n".
  const std::string b(boundary);
  std::string out;
  for (const auto& p : parts) out += "--" + b + "\r\n" + p + "\r\n";
  return out + "--" + b + "--\r\n";
}

struct Case {
  std::string what, body;
  std::vector<Seen> want;
};

// With three cuts, three seeds and three read sizes, each case runs 15 times. Reads of 1 byte
// force many Part::Read calls per part, and 64 KiB is as large as the reader's buffer.
void RunEveryWay(const Case& c, const std::string& boundary = "b0undary") {
  for (const Cut cut : {Cut::kWhole, Cut::kOneByte, Cut::kRandom}) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      // The whole and one-byte cuts run with seed 1 only, so they run once each.
      if (cut != Cut::kRandom && seed > 1) continue;
      for (const std::size_t read_size : {std::size_t(1), std::size_t(5), std::size_t(64 * 1024)}) {
        auto body = forms_test::MakeReader(c.body, cut, seed);
        EXPECT_EQ(ReadParts(body, boundary, read_size), c.want)
            << c.what << " (" << CutName(cut) << " seed " << seed << ", reads of " << read_size << ")";
      }
    }
  }
}

TEST(MultipartReader, Parts) {
  // Every piece is close to a boundary but is data: a boundary followed by 'X' or by a single
  // dash, a shortened boundary, one leading dash, and a boundary after a bare line feed while
  // parts use "\r\n". The final lone "\r" sits right before the real delimiter that Body appends.
  const std::string tricky =
      "--b0undaryX at the start\r\n--b0undaryX\r\n--b0undar\r\n--b0undary-x\r\n-b0undary\n--b0undary"
      "--b0undary--\r\r\n\r\n\r";
  const Case cases[] = {
      {"fields and a file",
       Body({Field("name", "a.txt"), Field("cnt", "1"), File("file", "a.txt", "line 1\r\nline 2\n")}),
       {{"name", "", "a.txt"}, {"cnt", "", "1"}, {"file", "a.txt", "line 1\r\nline 2\n"}}},
      {"boundary-like bytes are data", Body({File("file", "t.bin", tricky), Field("x", "--b0undary!")}),
       {{"file", "t.bin", tricky}, {"x", "", "--b0undary!"}}},
      {"empty parts",
       Body({Field("e", ""), File("f", "empty.txt", ""), ""}) + "epilogue",
       {{"e", "", ""}, {"f", "empty.txt", ""}, {"", "", ""}}},
      {"boundary right after the header",
       "--b0undary\r\n" + Field("a", "") + "--b0undary\r\n" + Field("b", "2") + "\r\n--b0undary--",
       {{"a", "", ""}, {"b", "", "2"}}},
      {"preamble, padding after boundaries, no final line end",
       "preamble --b0undary\r\n\r\n--b0undary \t\r\n" + Field("a", "1") + "\r\n--b0undary-- \t",
       {{"a", "", "1"}}},
      {"bare line feeds",
       "--b0undary\nContent-Disposition: form-data; name=\"a\"\n\nv\r\n\n--b0undary--\n",
       {{"a", "", "v\r\n"}}},
      {"no parts", "--b0undary--\r\n", {}},
      {"folded header, other dispositions",
       "--b0undary\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\n\r\n1\r\n"
       "--b0undary\r\nContent-Disposition: attachment; name=\"att\"\r\n\r\n2\r\n"
       "--b0undary\r\nContent-Disposition: form-data; name=\"bad\r\n\r\n3\r\n--b0undary--\r\n",
       {{"folded", "", "1"}, {"", "", "2"}, {"", "", "3"}}},
      {"file names lose their directories",
       Body({File("f", "../../etc/passwd", "1"), File("f", "dir/sub/", "2"), File("f", "C:\\dir\\a.txt", "3"),
             File("f", "/", "4"), File("f", "", "5")}),
       {{"f", "passwd", "1"}, {"f", "sub", "2"}, {"f", "C:\\dir\\a.txt", "3"}, {"f", "/", "4"}, {"f", "", "5"}}},
  };
  // Every table entry goes through all cuts and read sizes with the default boundary.
  for (const auto& c : cases) RunEveryWay(c);
}

TEST(MultipartReader, Malformed) {
  const Case cases[] = {
      {"empty body", "", {{"error", "", "multipart: NextPart: EOF"}}},
      {"only a preamble", "hello\r\n", {{"error", "", "multipart: NextPart: EOF"}}},
      {"no closing boundary", "--b0undary\r\n" + Field("a", "1") + "\r\n--b0undary",
       {{"a", "", "1"}, {"error", "", "multipart: NextPart: EOF"}}},
      {"truncated data", "--b0undary\r\n" + Field("a", "123\r\n--b0und"),
       {{"a", "", "123"}, {"error", "", "unexpected EOF"}}},
      {"truncated header", "--b0undary\r\nContent-Disposition: form-data\r\n", {{"error", "", "unexpected EOF"}}},
      {"missing colon", "--b0undary\r\nno colon\r\n\r\n",
       {{"error", "", "malformed MIME header: missing colon: \"no colon\""}}},
      {"leading blank", "--b0undary\r\n bad\r\n\r\n", {{"error", "", "malformed MIME header initial line:  bad"}}},
      {"bad field name", "--b0undary\r\nBad Name: v\r\n\r\n",
       {{"error", "", "malformed MIME header line: Bad Name: v"}}},
      {"control byte in a value", "--b0undary\r\nA: x\x01y\r\n\r\n",
       {{"error", "", "malformed MIME header line: A: x\x01y"}}},
      {"junk after a boundary", "--b0undary\r\n" + Field("a", "1") + "\r\n--b0undary x\r\n",
       {{"a", "", "1"}, {"error", "", "multipart: expecting a new Part; got line \"--b0undary x\\r\\n\""}}},
      {"junk after an empty part", "--b0undary\r\n" + Field("a", "") + "--b0undary x\r\n",
       {{"a", "", ""}, {"error", "", "multipart: unexpected line in Next(): \"--b0undary x\\r\\n\""}}},
      {"long preamble line", std::string(5000, 'p') + "\r\n" + Body({Field("a", "1")}),
       {{"error", "", "multipart: NextPart: bufio: buffer full"}}},
      {"header block too big", Body({"X-Big: " + std::string(10 * 1024, 'v') + "\r\n" + Field("a", "1")}),
       {{"error", "", "multipart: message too large"}}},
  };
  // Failures must come out with the same text however the body is cut, which checks the checks
  // that wait for more bytes.
  for (const auto& c : cases) RunEveryWay(c);

  std::string many;
  // 101 fields exceed the limit of 100 before the Content-Disposition line is even reached.
  for (int i = 0; i < 101; ++i) many += "X-N: 1\r\n";
  RunEveryWay({"too many fields", Body({many + Field("a", "1")}), {{"error", "", "multipart: message too large"}}});
  // Body with an empty boundary writes "--\r\n" delimiters; the reader built with "" raises on its
  // first NextPart.
  RunEveryWay({"empty boundary", Body({Field("a", "1")}, ""), {{"error", "", "multipart: boundary is empty"}}}, "");
}

TEST(MultipartReader, SkipsUnreadParts) {
  // The first part's 200000 bytes are never read and are more than the reader's 64 KiB buffer, so
  // NextPart must skip them in several fills.
  auto body = forms_test::MakeReader(Body({File("f", "a", std::string(200000, 'x')), Field("n", "v")}), Cut::kRandom);
  MultipartReader mr(body, "b0undary");
  Part* p = mr.NextPart();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Header().Get("Content-Type"), "application/octet-stream");
  p = mr.NextPart();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->FormName(), "n");
  EXPECT_EQ(mr.NextPart(), nullptr);
  // After the closing boundary, further NextPart calls keep returning nullptr rather than raising.
  EXPECT_EQ(mr.NextPart(), nullptr);
}

TEST(MultipartReader, LargeRandomPart) {
  // A fixed seed makes both the data and the chunk sizes repeatable.
  std::mt19937 rng(7);
  std::string data(3 << 20, '\0');
  for (auto& c : data) c = char(rng());
  // Sprinkle near-boundaries through the data.
  for (std::size_t at = 1000; at + 20 < data.size(); at += 40000) data.replace(at, 15, "\r\n--b0undary-+\r");
  forms_test::ChunkReader body(Body({File("f", "r.bin", data)}), [&rng] { return std::size_t(rng() % 70000); });
  const auto got = ReadParts(body, "b0undary", 1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].form_name, "f");
  // EXPECT_TRUE on == avoids printing two 3 MiB strings when they differ.
  EXPECT_TRUE(got[0].data == data);
}

TEST(MultipartReader, BodyFailurePassesThrough) {
  // The body holds a delimiter and a header but no closing boundary, so reading the part keeps
  // asking the body for bytes until the body itself raises.
  forms_test::FailingReader body("--b0undary\r\n" + Field("a", ""), 100000);
  MultipartReader mr(body, "b0undary");
  Part* p = mr.NextPart();
  ASSERT_NE(p, nullptr);
  std::string buf(4096, '\0');
  // The body's own exception type must reach the caller of Part::Read, not a multipart error.
  EXPECT_THROW(
      while (p->Read(buf)) {}, forms_test::LimitExceeded);
}

// A directory of its own for the temporary files of one test.
class TempDir {
 public:
  // mkdtemp creates a new directory with a unique name; the destructor removes it with its
  // contents.
  TempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/net_forms_test_XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::vector<fs::path> Files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path());
    return out;
  }

 private:
  std::string path_;
};

// Reads in 1000-byte steps until Read returns 0.
std::string ReadAll(Reader& r) {
  std::string out, buf(1000, '\0');
  while (const std::size_t n = r.Read(buf)) out.append(buf.data(), n);
  return out;
}

// With max_memory 100, the first 60-byte file stays in memory and leaves 40, so the second 60-byte
// file and the 5000-byte one go to disk. The nameless field is skipped, and a file part with an
// empty filename is stored as a value under "file".
TEST(MultipartForm, ValuesAndFiles) {
  TempDir tmp;
  const std::string big(5000, 'B');
  const std::string body = Body({Field("name", "x"), File("file", "small.txt", std::string(60, 's')),
                                 File("file", "dir/second.txt", std::string(60, 't')), Field("name", "y"),
                                 File("big", "big.bin", big), Field("", "nameless"), File("file", "", "as a value")});
  for (const Cut cut : {Cut::kWhole, Cut::kOneByte, Cut::kRandom}) {
    auto reader = forms_test::MakeReader(body, cut);
    {
      const auto form = ReadMultipartForm(reader, "b0undary", 100, tmp.path());
      EXPECT_EQ(form->value.All("name"), (std::vector<std::string>{"x", "y"}));
      EXPECT_EQ(form->value.All("file"), std::vector<std::string>{"as a value"});
      // value.size() is 2, matching the two names "name" and "file".
      EXPECT_EQ(form->value.size(), 2u);
      ASSERT_EQ(form->file.size(), 2u);
      const auto& files = form->file.at("file");
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files[0].filename, "small.txt");
      EXPECT_EQ(files[0].size, 60);
      EXPECT_EQ(files[0].header.Get("Content-Type"), "application/octet-stream");
      // The first file took 60 of the 100 bytes; the second does not fit.
      EXPECT_EQ(files[0].Open()->Fd(), -1);
      EXPECT_EQ(ReadAll(*files[0].Open()), std::string(60, 's'));
      EXPECT_EQ(files[1].filename, "second.txt");
      const auto second = files[1].Open();
      EXPECT_GE(second->Fd(), 0);
      EXPECT_EQ(ReadAll(*second), std::string(60, 't'));

      const auto& bigs = form->file.at("big");
      ASSERT_EQ(bigs.size(), 1u);
      EXPECT_EQ(bigs[0].size, 5000);
      EXPECT_EQ(ReadAll(*bigs[0].Open()), big);

      const auto files_on_disk = tmp.Files();
      // Exactly the two files that did not fit are on disk.
      ASSERT_EQ(files_on_disk.size(), 2u) << CutName(cut);
      for (const auto& f : files_on_disk) {
        EXPECT_TRUE(f.filename().string().starts_with("multipart-"));
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        // Temporary files must be readable and writable by the owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
    // Leaving the block destroys the form, whose destructor removes its temporary files.
    EXPECT_TRUE(tmp.Files().empty()) << CutName(cut);
  }
}

TEST(MultipartForm, RemoveAll) {
  TempDir tmp;
  auto reader = forms_test::MakeReader(Body({File("f", "a", "12345")}), Cut::kWhole);
  // max_memory 0 sends even 5 bytes to disk: 5 is more than the 0 bytes left for file content.
  const auto form = ReadMultipartForm(reader, "b0undary", 0, tmp.path());
  EXPECT_EQ(tmp.Files().size(), 1u);
  form->RemoveAll();
  EXPECT_TRUE(tmp.Files().empty());
  // Once the file is unlinked, Open fails in the open call and raises std::system_error.
  EXPECT_THROW(form->file.at("f")[0].Open(), std::system_error);
}

TEST(MultipartForm, Failures) {
  TempDir tmp;
  auto message = [&](Reader& r, std::int64_t max_memory) -> std::string {
    try {
      ReadMultipartForm(r, "b0undary", max_memory, tmp.path());
      return "no failure";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  // Values may take 10 MiB beyond max_memory, less 200 bytes and the name
  // for each.
  const std::size_t room = (10 << 20) - 201;
  auto fits = forms_test::MakeReader(Body({Field("v", std::string(room, 'v'))}), Cut::kWhole);
  EXPECT_EQ(message(fits, 0), "no failure");
  auto too_big = forms_test::MakeReader(Body({Field("v", std::string(room + 1, 'v'))}), Cut::kWhole);
  EXPECT_EQ(message(too_big, 0), "multipart: message too large");

  std::vector<std::string> parts(1000, Field("p", "1"));
  auto thousand = forms_test::MakeReader(Body(parts), Cut::kWhole);
  // 1000 parts pass; the 1001st fails on the part count. With 1 MiB of memory, about 202 bytes per
  // part does not come near the memory limit.
  EXPECT_EQ(message(thousand, 1 << 20), "no failure");
  parts.push_back(Field("p", "1"));
  auto too_many = forms_test::MakeReader(Body(parts), Cut::kWhole);
  EXPECT_EQ(message(too_many, 1 << 20), "multipart: message too large");

  // A failure removes the temporary files made so far.
  auto truncated = forms_test::MakeReader(
      Body({File("f", "a", std::string(1000, 'a'))}).substr(0, 900), Cut::kRandom);
  EXPECT_EQ(message(truncated, 10), "unexpected EOF");
  // The failure destroys the form while unwinding, and that removes the temporary file.
  EXPECT_TRUE(tmp.Files().empty());

  // All data arrives, but the final delimiter has no "--", so NextPart meets the end of the body
  // after the file was written.
  auto unclosed = forms_test::MakeReader("--b0undary\r\n" + File("f", "a", std::string(1000, 'a')) + "\r\n--b0undary",
                                         Cut::kWhole);
  EXPECT_EQ(message(unclosed, 10), "multipart: NextPart: EOF");
  EXPECT_TRUE(tmp.Files().empty());

  forms_test::FailingReader failing("--b0undary\r\n" + File("f", "a", ""), 100000);
  // A failure of the body itself propagates unchanged and still leaves no files behind.
  EXPECT_THROW(ReadMultipartForm(failing, "b0undary", 10, tmp.path()), forms_test::LimitExceeded);
  EXPECT_TRUE(tmp.Files().empty());

  auto no_dir = forms_test::MakeReader(Body({File("f", "a", "12345")}), Cut::kWhole);
  // mkostemp cannot create a file in a directory that does not exist, which raises
  // std::system_error.
  EXPECT_THROW(ReadMultipartForm(no_dir, "b0undary", 0, tmp.path() + "/missing"), std::system_error);
}

}  // namespace
}  // namespace net
