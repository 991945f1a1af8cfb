/*
 * Exercises package opening, name lookup, XML parsing, relationships and image detection on zips
 * built in memory, so apart from two failing opens by path no file is touched. Most tests pass a
 * list of name and content entries to Zip, give the result to FromBytes and query the package that
 * comes back. ASSERT macros guard each step whose result is used next, since reading a failed
 * result would be meaningless, while EXPECT macros let the remaining checks run. Table-driven
 * cases stream their input or label on failure to show which row broke. Expected error texts are
 * compared literally, so rewording a message means changing it here too.
 */
#include "office/package.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "office/testing/packages.h"
#include "office/testing/zip_writer.h"

namespace pelto::office {
namespace {

using testing::Entry;
using testing::Rel;
using testing::Zip;

TEST(ResolvePartName, FollowsTheRulesOfRelationshipTargets) {
  struct Case {
    const char* source;
    const char* target;
    std::optional<std::string> want;
  };
  // Each ".." removes one folder of the source part. From "ppt/slides/slide1.xml",
  // "../media/image2.png" drops "slides" and gives "ppt/media/image2.png". From
  // "word/document.xml", "../../etc/passwd" uses up "word" with the first step, so the second
  // climbs above the root.
  const Case cases[] = {
      {"word/document.xml", "media/image1.png", "word/media/image1.png"},
      {"ppt/slides/slide1.xml", "../media/image2.png", "ppt/media/image2.png"},
      {"ppt/slides/slide1.xml", "/ppt/media/x.png", "ppt/media/x.png"},
      {"", "word/document.xml", "word/document.xml"},
      {"word/document.xml", "./media/./a.png", "word/media/a.png"},
      {"word/document.xml", "media/my%20picture.png", "word/media/my picture.png"},
      {"word/document.xml", "media\\image1.png", "word/media/image1.png"},
      {"word/document.xml", "../../etc/passwd", std::nullopt},  // climbs out of the package
      {"word/document.xml", "/../x.png", std::nullopt},
      {"word/document.xml", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals tells a refusal from a resolved but empty name: nullopt equals only
    // nullopt.
    EXPECT_EQ(ResolvePartName(c.source, c.target), c.want) << c.source << " -> " << c.target;
  }
}

TEST(SniffImageFormat, RecognisesKnownFormatsOnly) {
  // The " EMF" signature sits at offset 40, so the buffer needs at least 44 bytes for it to fit.
  std::string emf(44, '\0');
  emf[0] = 1;
  std::memcpy(emf.data() + 40, " EMF", 4);
  struct Case {
    std::string bytes;
    const char* want;
  };
  // Rows with zero bytes inside their signature pass an explicit length, because building a string
  // from a bare literal stops at the first zero. "II*\0" would otherwise shrink to three bytes.
  const Case cases[] = {
      {testing::PngBytes(), "png"},
      {std::string("\xff\xd8\xff\xe0", 4), "jpeg"},
      {"GIF89a....", "gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {std::string("II*\0", 4), "tiff"},
      {emf, "emf"},
      {std::string("\xd7\xcd\xc6\x9a", 4), "wmf"},
      {"BM" + std::string(30, '\0'), "bmp"},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", ""},  // by content type only
      {"MZ\x90\0 not a picture", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffImageFormat(c.bytes), c.want) << c.bytes.substr(0, 8);
}

TEST(Package, FindsPartsWithoutRegardToCaseAndKeepsTheFirstOfTwins) {
  // The second entry differs from the first only in letter case, and "dir/" is a folder entry.
  // Neither may appear as a part, which is why PartNames below holds a single name, in the
  // spelling of the first entry.
  auto package = Package::FromBytes(Zip({{"Word/Document.xml", "<a/>"}, {"word/document.xml", "<b/>"}, {"dir/", ""}}));
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_TRUE(package->Has("word/document.xml"));
  EXPECT_EQ(package->Bytes("WORD/DOCUMENT.XML"), "<a/>");
  EXPECT_FALSE(package->Bytes("word/other.xml"));
  EXPECT_EQ(package->PartNames(), std::vector<std::string>{"Word/Document.xml"});
}

TEST(Package, RefusesWhatIsNotAZip) {
  // The last input starts with a genuine local header signature but has no central directory, so
  // matching the first bytes is not enough to be accepted.
  for (std::string bytes : {std::string(), std::string("plain text, not a package"), std::string("PK\x03\x04 truncated")}) {
    auto package = Package::FromBytes(bytes);
    ASSERT_FALSE(package);
    EXPECT_TRUE(package.error().message().starts_with("not an Office package: ")) << package.error().message();
  }
  auto missing = Package::Open("/nonexistent/file.docx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/file.docx: No such file or directory");
  // The root folder exists, so this reaches the check on the kind of file rather than the
  // missing-file error above.
  auto folder = Package::Open("/");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "open /: not a regular file");
}

TEST(Package, InflationCapsEndTheOpenWithAClearError) {
  // A megabyte of zeros deflates to about a kilobyte: a small bomb.
  std::string zeros(1 << 20, '\0');
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    Limits limits;
    const char* want;
  };
  // Each row lowers one cap and leaves the others at their defaults, so only the named cap can
  // trigger. In the second row a.bin's 1048576 bytes fit under 1572864, and b.bin brings the total
  // to 2097152.
  const Case cases[] = {
      {"one part", {{"a.bin", zeros}}, {.max_part_bytes = 512 * 1024}, "part a.bin inflates to more than 524288 bytes"},
      {"all parts", {{"a.bin", zeros}, {"b.bin", zeros}}, {.max_total_bytes = 1536 * 1024},
       "package inflates to more than 1572864 bytes"},
      {"part count", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {.max_parts = 2}, "package has more than 2 parts"},
  };
  for (const auto& c : cases) {
    std::string zip = Zip(c.entries);
    // Shows that the input itself is tiny, so the refusal must come from what it inflates to.
    ASSERT_LT(zip.size(), 16u * 1024) << c.what;
    auto package = Package::FromBytes(zip, c.limits);
    ASSERT_FALSE(package) << c.what;
    EXPECT_EQ(package.error().message(), c.want) << c.what;
  }
}

// Rewrites every size field of a one-entry zip to `size`, so that the headers lie about
// how much the entry inflates to.
std::string WithDeclaredSize(std::string zip, std::uint32_t size) {
  // The lambda patches the by-value copy that is returned, leaving the caller's zip unchanged.
  auto put = [&zip, size](std::size_t at) { std::memcpy(zip.data() + at, &size, 4); };
  // Adding to i rather than subtracting from size() avoids unsigned wrap-around for inputs shorter
  // than four bytes.
  for (std::size_t i = 0; i + 4 <= zip.size(); ++i) {
    if (zip.compare(i, 4, "PK\x03\x04") == 0) put(i + 22);  // local header: uncompressed size
    if (zip.compare(i, 4, "PK\x01\x02") == 0) put(i + 24);  // central directory: uncompressed size
  }
  return zip;
}

TEST(Package, CapsCountInflatedBytesNotDeclaredSizes) {
  // The headers claim 100 bytes, well under the 65536-byte cap, while the data inflates to
  // 1048576. A check that relied on the declared size would let it through.
  std::string zip = WithDeclaredSize(Zip({{"a.bin", std::string(1 << 20, 'x')}}), 100);
  auto package = Package::FromBytes(zip, {.max_part_bytes = 64 * 1024});
  ASSERT_FALSE(package);  // refused, whether by the cap or as a damaged entry, never read whole
}

TEST(Package, ParsesWithCanonicalPrefixesWhateverTheFileDeclares) {
  // Mixes the transitional main namespace, the strict relationships namespace and an unknown one,
  // each under an unusual prefix, to cover all three mappings.
  const char* xml =
      R"(<x:document xmlns:x="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
      R"(xmlns:rel="http://purl.oclc.org/ooxml/officeDocument/relationships" xmlns:q="urn:other">)"
      R"(<x:body><x:p><x:hyperlink rel:id="rId7"><x:r><x:t xml:space="preserve"> two words </x:t></x:r></x:hyperlink></x:p>)"
      R"(<q:thing q:attr="1" plain="2"/></x:body></x:document>)";
  auto package = Package::FromBytes(Zip({{"word/document.xml", xml}}));
  ASSERT_TRUE(package);
  auto doc = package->ParseXml("word/document.xml");
  ASSERT_TRUE(doc) << doc.error().message();
  // A missing child yields a null pugixml node whose attributes read as empty, so a wrong prefix
  // shows up as a failed comparison below, not a crash.
  auto body = (*doc)->child("w:document").child("w:body");
  auto link = body.child("w:p").child("w:hyperlink");
  EXPECT_STREQ(link.attribute("r:id").value(), "rId7");
  EXPECT_EQ(TextOf(link.child("w:r").child("w:t")), " two words ");  // spaces are content
  auto other = body.child("ns:thing");
  EXPECT_STREQ(other.attribute("ns:attr").value(), "1");
  // An attribute without a prefix belongs to no namespace, so it keeps its bare name even on an
  // "ns:" element.
  EXPECT_STREQ(other.attribute("plain").value(), "2");
}

TEST(Package, RefusesXmlNestedPastTheCapAndInvalidXml) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  auto package = Package::FromBytes(Zip({{"deep.xml", deep}, {"bad.xml", "<a><b></a>"}, {"ok.xml", "<a><a/></a>"}}));
  // Opening succeeds despite the bad parts: XML errors surface per part in ParseXml, so ok.xml
  // stays readable.
  ASSERT_TRUE(package);
  auto parsed = package->ParseXml("deep.xml");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "XML of deep.xml nests deeper than 256 elements");
  auto bad = package->ParseXml("bad.xml");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid XML in bad.xml: ")) << bad.error().message();
  EXPECT_TRUE(package->ParseXml("ok.xml"));
  EXPECT_EQ(package->ParseXml("none.xml").error().message(), "missing part none.xml");
}

TEST(Package, ExpandsNoEntityTheFileDefines) {
  const char* xml =
      R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY secret SYSTEM "file:///etc/hostname">)"
      R"(<!ENTITY lol "lollollollollol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]><r>&secret;&lol2;&amp;</r>)";
  auto package = Package::FromBytes(Zip({{"e.xml", xml}}));
  ASSERT_TRUE(package);
  auto doc = package->ParseXml("e.xml");
  ASSERT_TRUE(doc) << doc.error().message();
  std::string text = TextOf((*doc)->child("r"));
  // The search is for "lollol" because a reference left unexpanded as "&lol2;" contains "lol" but
  // not the doubled form.
  EXPECT_EQ(text.find("lollol"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("&")) << text;  // the predefined entities still read
}

TEST(Package, ImagesBelongToThePartThatEmbedsThem) {
  // Both slides use the id rId2 for different pictures, so looking an id up in the wrong slide's
  // relationships would change the source and format checked below.
  std::vector<Entry> entries = {
      {"ppt/slides/_rels/slide1.xml.rels", testing::Rels({{.id = "rId2", .type = "image", .target = "../media/image1.png"}})},
      {"ppt/slides/_rels/slide2.xml.rels",
       testing::Rels({{.id = "rId2", .type = "image", .target = "../media/image2.gif"},
                      {.id = "rId3", .type = "image", .target = "../../../outside.png"},
                      {.id = "rId4", .type = "image", .target = "https://example.com/x.png", .external = true},
                      {.id = "rId5", .type = "image", .target = "../media/notes.txt"},
                      {.id = "rId6", .type = "image", .target = "../media/drawing.svg"},
                      {.id = "rId7", .type = "hyperlink", .target = "https://example.com", .external = true}})},
      {"ppt/media/image1.png", testing::PngBytes()},
      {"ppt/media/image2.gif", "GIF89a..."},
      {"ppt/media/notes.txt", "not a picture"},
      {"ppt/media/drawing.svg", "<svg/>"},
      {"[Content_Types].xml",
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="svg" ContentType="image/svg+xml"/></Types>)"},
  };
  auto package = Package::FromBytes(Zip(entries));
  ASSERT_TRUE(package);
  auto rels1 = package->RelationshipsOf("ppt/slides/slide1.xml");
  auto rels2 = package->RelationshipsOf("ppt/slides/slide2.xml");
  ASSERT_TRUE(rels1 && rels2);
  auto one = package->ImagesOf(*rels1);
  auto two = package->ImagesOf(*rels2);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].source, "ppt/media/image1.png");
  EXPECT_EQ(one[0].format, "png");
  // Unresolved and external pictures are still listed, so indexes 0 to 4 stand for rId2 to rId6 in
  // stored order.
  ASSERT_EQ(two.size(), 5u);  // the hyperlink is no image
  EXPECT_EQ(two[0].rel_id, "rId2");
  EXPECT_EQ(two[0].source, "ppt/media/image2.gif");
  EXPECT_EQ(two[0].format, "gif");
  EXPECT_EQ(two[1].source, "");  // climbs out of the package
  EXPECT_EQ(two[2].source, "");  // external
  EXPECT_EQ(two[3].format, "");  // not a known format
  // The format comes from the "svg" extension default in [Content_Types].xml, as the bytes alone
  // are not recognised.
  EXPECT_EQ(two[4].format, "svg");
  EXPECT_EQ(rels2->Find("rId7")->target, "https://example.com");
  // A part without a relationships part gives an empty list, not an error.
  EXPECT_TRUE(package->RelationshipsOf("ppt/slides/slide3.xml")->list().empty());
}

TEST(Package, MainPartComesFromThePackageRelationships) {
  auto package = Package::FromBytes(Zip(testing::Docx("<w:p/>")));
  ASSERT_TRUE(package);
  EXPECT_EQ(package->MainPart(), "word/document.xml");
  // This zip has a part at the usual path but no package relationships. It opens, yet MainPart
  // fails, because the main part is not guessed from its name.
  auto bare = Package::FromBytes(Zip({{"word/document.xml", "<w:document/>"}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->MainPart().error().message(), "not an Office package: no officeDocument part");
}

}  // namespace
}  // namespace pelto::office
