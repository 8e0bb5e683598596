#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ini.h"

namespace zb {
namespace {

using namespace std::string_literals;

std::string describe(const IniDocument& document) {
  std::string out;
  for (const auto& group : document.groups) {
    out += "[" + group.name + "]{";
    for (const auto& entry : group.entries) out += "<" + entry.key + ">=<" + entry.value + ">";
    out += "}";
  }
  return out;
}

IniDocument one_group(std::vector<IniEntry> entries, std::string name = "G") {
  return IniDocument{{IniGroup{std::move(name), std::move(entries)}}};
}

TEST(IniReader, ReadsGroupsEntriesQuotesAndEscapes) {
  struct Case {
    const char* what;
    std::string text;
    IniDocument expected;
  } cases[] = {
      {"empty text", "", {}},
      {"only a byte-order mark", "\xEF\xBB\xBF", {}},
      {"byte-order mark at the start", "\xEF\xBB\xBF[G]\nk=v\n", one_group({{"k", "v"}})},
      {"CRLF line ends and no final line feed", "[G]\r\nk=v\r\nl=w", one_group({{"k", "v"}, {"l", "w"}})},
      {"blanks around '=' ignored, trailing blanks kept", "[G]\n  k \t= \t v w  \n",
       one_group({{"k", "v w  "}})},
      {"comments and blank lines skipped", "# c\n[G]\n; c\n\n \t\n  # k=v\nk=v ;not a comment\n",
       one_group({{"k", "v ;not a comment"}})},
      {"'=' in a value", "[G]\nk=a=b\nl=\n", one_group({{"k", "a=b"}, {"l", ""}})},
      {"group line with blanks; name not trimmed", "  [ A ]  \n[]\n",
       IniDocument{{IniGroup{" A ", {}}, IniGroup{"", {}}}}},
      {"name between the first '[' and the last ']'", "[a]b]\n", IniDocument{{IniGroup{"a]b", {}}}}},
      {"duplicate groups and keys kept in order", "[G]\nk=1\n[H]\n[G]\nk=2\nk=3\n",
       IniDocument{{IniGroup{"G", {{"k", "1"}}}, IniGroup{"H", {}}, IniGroup{"G", {{"k", "2"}, {"k", "3"}}}}}},
      {"quoted parts lose their quotes", R"([G]
a="x y" z
b='it"s'
c=p"q"r's't
d=""
e="/opt/My App/zb" %u
)",
       one_group({{"a", "x y z"}, {"b", "it\"s"}, {"c", "pqrst"}, {"d", ""}, {"e", "/opt/My App/zb %u"}})},
      {"a quote without a partner is kept", "[G]\na=\"open\nb=x'y\nc=\"a\\\"\n",
       one_group({{"a", "\"open"}, {"b", "x'y"}, {"c", "\"a\""}})},
      {"the writer's escapes", R"([G]
k=\\|\0|\a|\b|\t|\n|\v|\f|\r|\x001f|\x007f|\x0041|\x00e9|\x20ac
)",
       one_group({{"k", "\\|\0|\a|\b|\t|\n|\v|\f|\r|\x1f|\x7f|A|\u00e9|\u20ac"s}})},
      {"other escapes stand for their character", R"([G]
k=\;\#\=\"\'\é|\s|end\
)",
       one_group({{"k", ";#=\"'\u00e9| |end\\"}})},
      {"escaped quotes delimit nothing", R"([G]
k="a\"b" \'c\'
)",
       one_group({{"k", "a\"b 'c'"}})},
      {"escapes in names and keys; quotes in them stay", "[a\\tb\\\\\"]\nk\\x0041\"=v\n",
       one_group({{"kA\"", "v"}}, "a\tb\\\"")},
      {"raw control characters and NUL kept", "[G]\nk=a\tb\0c\x01\n"s, one_group({{"k", "a\tb\0c\x01"s}})},
  };
  for (const auto& c : cases) {
    auto document = parse_ini(c.text);
    ASSERT_TRUE(document.ok()) << c.what << ": " << document.error();
    EXPECT_EQ(document.value(), c.expected)
        << c.what << "\n got " << describe(document.value()) << "\nwant " << describe(c.expected);
  }
}

TEST(IniReader, RejectsMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"k=v\n[G]\n", "line 1: an entry before the first group"},
      {"# c\n[G]\nk=v\njunk\n", "line 4: expected \"[group]\" or \"key=value\""},
      {"[G\n", "line 1: a group line must end with \"]\""},
      {"[G] x\n", "line 1: a group line must end with \"]\""},
      {"[\n", "line 1: a group line must end with \"]\""},
      {"[G]\n=v\n", "line 2: not a usable key"},
      {"[G]\n \t= v\n", "line 2: not a usable key"},
      {"[G]\na\\x003db=v\n", "line 2: not a usable key"},
      {"[G]\n\\x0020k=v\n", "line 2: not a usable key"},
      {"[G]\nk\\s=v\n", "line 2: not a usable key"},
      {"[G]\n\\x0023k=v\n", "line 2: not a usable key"},
      {"[G]\n\\x005bk=v\n", "line 2: not a usable key"},
      {"[G]\nk=\\x12\n", "line 2: \"\\x\" must be followed by four hexadecimal digits of a character"},
      {"[G]\nk=\\x00g0\n", "line 2: \"\\x\" must be followed by four hexadecimal digits of a character"},
      {"[G]\nk=\\xd800\n", "line 2: \"\\x\" must be followed by four hexadecimal digits of a character"},
      {"[\\x12]\n", "line 1: \"\\x\" must be followed by four hexadecimal digits of a character"},
      {"[G]\nk=\xFF\n", "the text is not valid UTF-8"},
      {"\xEF\xBB[G]\n", "the text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto document = parse_ini(c.text);
    ASSERT_FALSE(document.ok()) << c.text << " read as " << describe(document.value());
    EXPECT_EQ(document.error(), c.error) << c.text;
  }
}

TEST(IniWriter, WritesLinesBlankLinesAndEscapes) {
  struct Case {
    const char* what;
    IniDocument document;
    std::string text;
  } cases[] = {
      {"nothing", {}, ""},
      {"an empty line before every group with entries but the first",
       IniDocument{{IniGroup{"E", {}},
                    IniGroup{"A", {{"k", "v"}, {"k", "w"}}},
                    IniGroup{"B", {}},
                    IniGroup{"C", {{"x", "y"}}},
                    IniGroup{"D", {{"x", ""}}}}},
       "[E]\n[A]\nk=v\nk=w\n[B]\n\n[C]\nx=y\n\n[D]\nx=\n"},
      {"no blanks around '='; quotes, '=', ';', '#' and non-ASCII as they are",
       one_group({{"Exec", "\"/opt/z b\" %u"}, {"k", " a=b;#'\u00e9 "}}),
       "[G]\nExec=\"/opt/z b\" %u\nk= a=b;#'\u00e9 \n"},
      {"backslash and every control character escaped",
       one_group({{"k", "\\\0\x01\x02\x03\x04\x05\x06\a\b\t\n\v\f\r\x0e\x0f\x10\x1f\x7f\x20"s}}),
       "[G]\nk=\\\\\\0\\x0001\\x0002\\x0003\\x0004\\x0005\\x0006\\a\\b\\t\\n\\v\\f\\r"
       "\\x000e\\x000f\\x0010\\x001f\\x007f \n"},
      {"names and keys escaped the same way", one_group({{"a\nb\\", "v"}}, "x\ty\x7f"),
       "[x\\ty\\x007f]\na\\nb\\\\=v\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_ini(c.document), c.text) << c.what;
}

TEST(IniRoundTrip, WrittenDocumentsReadBackUnchanged) {
  std::string every_byte_but_quotes;
  for (int c = 0; c < 0x80; ++c) {
    if (c != '"' && c != '\'') every_byte_but_quotes.push_back(static_cast<char>(c));
  }
  const std::string every_control = "\0\x01\a\b\t\n\v\f\r\x1b\x1f\x7f"s;
  const std::vector<IniDocument> documents = {
      IniDocument{{IniGroup{"Desktop Entry",
                            {{"Type", "Application"},
                             {"Exec", "/opt/a\\b/zb %u"},
                             {"MimeType", "x-scheme-handler/app.corvane.builder;text/plain"}}}}},
      IniDocument{{IniGroup{"", {}}, IniGroup{"e", {}}, IniGroup{"e", {{"k", ""}}}, IniGroup{"x", {{"k", "v"}}}}},
      one_group({{"v", every_byte_but_quotes}, {"trailing", "v  \t"}, {"lead", "\tv"}}, every_byte_but_quotes),
      one_group({{"k" + every_control + "k", every_control}}, " [" + every_control + "] "),
      one_group({{"k\xC3\xA9#;[x", "\\x0041 \\\\ \\"}, {"k", "#v"}, {"k", "=v"}, {"k", ";v"}}, "]["),
  };
  for (const auto& document : documents) {
    const std::string text = write_ini(document);
    auto read = parse_ini(text);
    ASSERT_TRUE(read.ok()) << read.error() << "\n" << text;
    EXPECT_EQ(read.value(), document) << text;
  }
}

TEST(IniRoundTrip, ReadTextsKeepTheirGroupsWhenWrittenAndReadAgain) {
  const std::string texts[] = {
      "\xEF\xBB\xBF[Desktop Entry]\r\nType=Application\r\nName = Zunder Builder\r\n",
      "; header\n[a]\n[b\\x005d]\nk\\=x=\\x005b\\x0023\nk\\\\=\\x0000\\s\n\n[a]\nk=a\\\n",
      "[G]\nk=\\x0009tab\nl=\\a\\b\\v\\f\\r\\n\\\\\\x001b\\x007f\nm=\\;\\#\n",
  };
  for (const auto& text : texts) {
    auto first = parse_ini(text);
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = parse_ini(write_ini(first.value()));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value(), first.value()) << text;
  }

  // Quotes are where reading what was written stops being exact: an entry we
  // wrote with a quoted path reads back without the quotes.
  auto written = parse_ini(write_ini(one_group({{"Exec", "\"/opt/zb\" %u"}})));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), one_group({{"Exec", "/opt/zb %u"}}));
}

TEST(IniDocument, FindGroupGivesTheFirstOfThatName) {
  auto document = parse_ini("[a]\nk=1\n[b]\n[a]\nk=2\n");
  ASSERT_TRUE(document.ok());
  ASSERT_NE(document.value().find_group("a"), nullptr);
  EXPECT_EQ(document.value().find_group("a")->entries.at(0).value, "1");
  EXPECT_EQ(document.value().find_group("A"), nullptr);
  EXPECT_EQ(document.value().find_group(""), nullptr);
}

}  // namespace
}  // namespace zb
