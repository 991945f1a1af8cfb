// An Office Open XML package (.docx, .xlsx, .pptx): the zip container, its parts, their
// relationships and their XML.
//
// Opening inflates every part into memory. Zip containers can claim one size and inflate
// to another, so the caps of Limits are enforced on the bytes actually inflated, part by
// part and in total; a package that exceeds one is refused with an error, never read in
// part. XML is parsed without document type processing (no external or custom entities
// exist for the parser), and a part whose elements nest deeper than the cap is refused.
//
// Element and attribute names of parsed parts are rewritten to one fixed prefix per known
// namespace ("w:", "r:", "a:", "p:", "pic:", "wp:", "mc:"; SpreadsheetML's main namespace
// has no prefix), whatever prefixes the file declares and for both the transitional and
// the strict namespace names, so readers match names as plain strings. Names in unknown
// namespaces get the prefix "ns:".
//
// A Package is immutable after Open and safe to read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.h"

namespace pelto::office {

struct Limits {
  std::uint64_t max_part_bytes = 256ull << 20;   // one inflated part
  std::uint64_t max_total_bytes = 1024ull << 20; // all inflated parts together
  std::size_t max_parts = 20000;
  std::size_t max_xml_depth = 256;
};

// One relationship of a part (from its "_rels/<name>.rels" part).
struct Relationship {
  std::string id;
  std::string type;    // the full type URI
  std::string target;  // as stored
  bool external = false;
  // The part the target names, resolved against the source part; empty for external
  // targets and for targets that leave the package or name no part of it.
  std::string part;
};

class Relationships {
 public:
  Relationships() = default;
  explicit Relationships(std::vector<Relationship> list) : list_(std::move(list)) {}
  // The first relationship with this id, or nullptr.
  const Relationship* Find(std::string_view id) const;
  // The first relationship whose type ends with "/<suffix>", or nullptr.
  const Relationship* FindType(std::string_view suffix) const;
  const std::vector<Relationship>& list() const { return list_; }

 private:
  std::vector<Relationship> list_;
};

// A parsed XML part. Shared so that readers can keep parts alive cheaply.
using Xml = std::shared_ptr<const pugi::xml_document>;

// A picture a part embeds, reached through one of that part's relationships.
struct Image {
  std::string rel_id;
  // The media part that holds the bytes ("word/media/image1.png"); empty when the
  // relationship is external or names no part of the package.
  std::string source;
  // "png", "jpeg", "gif", "bmp", "tiff", "webp", "emf", "wmf" or "svg", recognised from
  // the bytes (SVG from its content type); empty when unrecognised or without a source.
  std::string format;
};

class Package {
 public:
  // Errors: "open <path>: <reason>" (also for files larger than the total cap plus
  // 64 MiB), "not an Office package: <reason>",
  // "part <name> inflates to more than <n> bytes", "package inflates to more than <n>
  // bytes", "package has more than <n> parts".
  static base::Result<Package> Open(const std::string& path, const Limits& limits = {});
  static base::Result<Package> FromBytes(std::string_view zip, const Limits& limits = {});

  // Part names are compared without regard to ASCII letter case, as the container format
  // asks; they are given without a leading "/".
  bool Has(std::string_view part) const;
  // The inflated bytes, or nullopt when there is no such part.
  std::optional<std::string_view> Bytes(std::string_view part) const;
  // The part parsed. Errors: "missing part <name>", "invalid XML in <name>: <reason>",
  // "XML of <name> nests deeper than <n> elements".
  base::Result<Xml> ParseXml(std::string_view part) const;
  // The part parsed as stored, for editing: the producer's names, prefixes, declarations,
  // comments and processing instructions kept, with ParseXml's options and depth cap.
  // Errors are ParseXml's.
  base::Result<std::unique_ptr<pugi::xml_document>> ParseXmlAsStored(std::string_view part) const;
  // The relationships of a part ("" for the package's own), empty when it has none.
  // Errors are those of ParseXml for the relationships part.
  base::Result<Relationships> RelationshipsOf(std::string_view part) const;
  // The target of the package relationship of this type suffix ("officeDocument").
  base::Result<std::string> MainPart(std::string_view type_suffix = "officeDocument") const;
  // The content type of a part from [Content_Types].xml, or "".
  std::string ContentType(std::string_view part) const;
  // The pictures a part embeds: its relationships of the image type, in stored order.
  std::vector<Image> ImagesOf(const Relationships& rels) const;

  // Part names as stored, in the zip's entry order (a repeated entry counts once).
  std::vector<std::string> PartNames() const;
  const Limits& limits() const;

 private:
  struct State;
  explicit Package(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  static base::Result<Package> Read(void* archive, const Limits& limits);
  std::shared_ptr<const State> state_;
};

// Resolves a relationship target against the part that holds the relationship: "/x/y"
// is package-absolute, anything else is relative to the source part's folder; "." and
// ".." steps are applied and %XX escapes decoded. nullopt when the path climbs above the
// package root or is empty.
std::optional<std::string> ResolvePartName(std::string_view source_part, std::string_view target);

// The image format the bytes begin with ("png", "jpeg", ...), or "".
std::string SniffImageFormat(std::string_view bytes);

// Text helpers over normalised parts.
// The concatenated character data directly inside an element.
std::string TextOf(const pugi::xml_node& node);
// Element children only, skipping the text nodes that parsing keeps around them.
bool IsElement(const pugi::xml_node& node, const char* name);

}  // namespace pelto::office
