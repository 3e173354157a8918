/*
 * Checks the embedded web resources against the files in the source tree and checks the home
 * page's structure. Every test goes through resources::Read and Stat. Slurp loads a file from
 * disk, Embedded fetches an embedded file and fails the test when it is absent, and Count counts
 * non-overlapping occurrences of a string.
 */
#include "resources/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A failed open fails the test but still returns an empty string.
  EXPECT_TRUE(in) << p;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Embedded(std::string_view path) {
  const auto data = resources::Read(path);
  EXPECT_TRUE(data) << path;
  // A missing file yields an empty string, so later comparisons fail instead of dereferencing
  // nothing.
  return data ? std::string(*data) : std::string();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes after each match, so Count("aaaa", "aa") is 2.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

TEST(Resources, EveryWebFileReadsItsExactBytes) {
  const fs::path root = RESOURCES_SOURCE_DIR;
  std::set<std::string> names = {"home.html"};
  for (const char* dir : {"css", "js", "img"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (e.is_regular_file()) {
        // generic_string gives forward slashes, matching embedded paths such as "css/index.css".
        names.insert(fs::relative(e.path(), root).generic_string());
      }
    }
  }
  // These must appear on disk, so a directory walk that finds nothing cannot pass the test.
  for (const auto* must : {"css/index.css", "css/common.css", "js/index.js", "img/icon_console.png",
                           "img/icon_filetx.png", "img/icon_copy.png", "img/icon_add.png"}) {
    EXPECT_TRUE(names.count(must)) << must;
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string want = Slurp(root / name);
    // An empty source file would match the empty string Embedded returns for a missing file.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Embedded("resources/" + name), want);
    EXPECT_EQ(resources::Stat("resources/" + name), resources::Kind::File);
  }
  // This file is read from its own location on disk but is embedded under js/.
  EXPECT_EQ(Embedded("resources/js/spark-md5.min.js"), Slurp(SPARK_MD5_FILE));
}

TEST(Resources, StatTellsFilesDirectoriesAndMissingPaths) {
  using resources::Kind;
  const struct {
    std::string_view path;
    Kind want;
  } cases[] = {
      {"resources", Kind::Dir},
      {"resources/css", Kind::Dir},
      {"resources/js", Kind::Dir},
      {"resources/img", Kind::Dir},
      {"resources/home.html", Kind::File},
      {"resources/css/index.css", Kind::File},
      {"resources/js/spark-md5.min.js", Kind::File},
      {"resources/nothing.txt", Kind::None},
      {"resources/cs", Kind::None},           // a prefix of a directory name
      {"resources/css/index", Kind::None},    // a prefix of a file name
      {"resources/css/", Kind::None},         // trailing slash
      {"resources/js/index.js/x", Kind::None},
      {"resources/CMakeLists.txt", Kind::None},  // build files are not served
      {"resources/tools", Kind::None},
      {"css/index.css", Kind::None},
      {"", Kind::None},
      {"/", Kind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resources::Stat(c.path), c.want);
    // Read must succeed exactly for files; directories give nothing too.
    EXPECT_EQ(resources::Read(c.path).has_value(), c.want == Kind::File);
  }
}

TEST(Resources, HomePageHoldsPlaceholdersIdsAndTexts) {
  const std::string page = Embedded("resources/home.html");
  // Besides fixed texts, the page must carry the placeholders the server replaces.
  for (const auto* text : {
           "<html lang=\"en\">", "<meta charset=\"utf-8\">", "<title>Velmora云平台 - 堡垒机</title>",
           "title=\"大写锁定状态\"", "href=\"/\" target=\"_blank\"", "上传文件", "目标主机",
           "name=\"host\"", "使用WGET", "使用CURL", ">上传</button>", ">0%<",
           "text=\"DOWNLOAD_BY_WGET\"", "text=\"DOWNLOAD_BY_CURL\"",
           "src=\"/tty/?arg=SESSION_COOKIE\"", "<body data-guest=\"SESSION_COOKIE\">"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  for (const auto* id : {"capsIndicator", "versionLabel", "myModal", "closeBtn", "uploadBox", "fileInput",
                         "optionsList", "hostSelect", "uploadProgress", "progressBar", "progressText",
                         "uploadSuccess", "uploadSuccessText", "popDivContentFooter", "uploadButton", "ttyd"}) {
    // Each id must occur exactly once.
    EXPECT_EQ(Count(page, "id=\"" + std::string(id) + "\""), 1u) << id;
  }
  // The server fills every occurrence; stray ones elsewhere would leak a cookie.
  EXPECT_EQ(Count(page, "SESSION_COOKIE"), 2u);
  // Each download placeholder occurs exactly once.
  EXPECT_EQ(Count(page, "DOWNLOAD_BY_WGET"), 1u);
  EXPECT_EQ(Count(page, "DOWNLOAD_BY_CURL"), 1u);
  // The upload button starts out disabled.
  EXPECT_NE(page.find("id=\"uploadButton\" class=\"primary\" disabled"), std::string::npos);

  const auto md5 = page.find("<script src=\"/js/spark-md5.min.js\">");
  const auto index = page.find("<script src=\"/js/index.js\">");
  ASSERT_NE(md5, std::string::npos);
  ASSERT_NE(index, std::string::npos);
  // Both tags have no attributes besides src, so they run in document order and the MD5 script is
  // loaded before index.js.
  EXPECT_LT(md5, index);
  // The content security policy admits no inline script, handler or style.
  EXPECT_EQ(Count(page, "<script"), Count(page, "<script src=\"/"));
  // This catches <style elements and any whitespace-preceded on...= handler or style= attribute.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"re(<style|\s(on[a-z]+|style)=)re")));
}

TEST(Resources, EveryLocalReferenceResolves) {
  const std::string page = Embedded("resources/home.html");
  // The capture stops at a quote or '?', so "/tty/?arg=..." gives "tty/" and a query never reaches
  // Stat.
  const std::regex ref(R"re((?:src|href)="/([^"?]+)")re");
  int seen = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it) {
    const std::string target = (*it)[1];
    if (target.starts_with("tty/")) {
      continue;  // the terminal, proxied to its own server
    }
    ++seen;
    EXPECT_EQ(resources::Stat("resources/" + target), resources::Kind::File) << target;
  }
  // Requiring several references makes a regex that matches nothing fail the test.
  EXPECT_GE(seen, 5);

  EXPECT_NE(Embedded("resources/css/index.css").find("@import url(\"common.css\")"), std::string::npos);

  // The body carries what the script reads from its data.
  const std::string script = Embedded("resources/js/index.js");
  // Only lowercase dataset names are matched; each must appear exactly once as a data- attribute
  // on the body tag.
  const std::regex data(R"re(document\.body\.dataset\.([a-z]+))re");
  int fields = 0;
  for (std::sregex_iterator it(script.begin(), script.end(), data), end; it != end; ++it) {
    ++fields;
    EXPECT_EQ(Count(page, "<body data-" + (*it)[1].str() + "=\""), 1u) << (*it)[1];
  }
  EXPECT_GE(fields, 1);

  // Every element the script looks up by id exists in the page.
  const std::regex lookup(R"re(\$\('([A-Za-z]+)'\))re");
  int ids = 0;
  for (std::sregex_iterator it(script.begin(), script.end(), lookup), end; it != end; ++it) {
    ++ids;
    EXPECT_EQ(Count(page, "id=\"" + (*it)[1].str() + "\""), 1u) << (*it)[1];
  }
  // As above, a minimum count shows the pattern matched the script at all.
  EXPECT_GE(ids, 10);
}

}  // namespace
