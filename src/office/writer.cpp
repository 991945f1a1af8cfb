/*
 * Edits an Office package part by part and writes the result as a new zip. PackageWriter reads
 * from source_ and keeps changed trees for stored parts in edited_ and new parts in created_, both
 * keyed by the folded name. A part is parsed only when it is first edited; ToZip serialises the
 * changed trees and takes the others as stored. A new part takes three steps: Create, a content
 * type, and a relationship from the part that uses it. Save writes the archive to a temporary file
 * and renames it over the target.
 */
#include "office/writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <deque>
#include <random>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "office/internal/xml_edit.h"
#include "office/internal/zip.h"

namespace pelto::office {

namespace internal {

// Finds how a namespace is written on the root, so that new elements match the file's own style.
// The result is ready to put before a local name: "w:" with its colon, or empty when the namespace
// is the default one. Either URI counts as a match. A default namespace does not apply to
// attributes, so with for_attributes set only a real prefix will do.
std::string PrefixOn(pugi::xml_node root, const std::string_view (&uris)[2], std::string_view preferred,
                     bool for_attributes) {
  for (auto attr = root.first_attribute(); attr; attr = attr.next_attribute()) {
    std::string_view name = attr.name();
    std::string_view value = attr.value();
    if (value != uris[0] && value != uris[1]) continue;
    if (name == "xmlns" && !for_attributes) return "";
    if (name.starts_with("xmlns:")) return fmt::format("{}:", name.substr(6));
  }
  std::string prefix(preferred);
  // The preferred prefix may already be bound to another namespace; then "ct" becomes "ct1", "ct2"
  // and so on until one is free.
  for (int n = 1; root.attribute(fmt::format("xmlns:{}", prefix).c_str()); ++n) prefix = fmt::format("{}{}", preferred, n);
  root.append_attribute(fmt::format("xmlns:{}", prefix).c_str()).set_value(std::string(uris[0]).c_str());
  return prefix + ":";
}

// The result points into the node's own name, so it must not be used after the node is renamed or
// removed.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Matches on the local name whatever the prefix or namespace. Without a match it returns a null
// node, which pugixml lets callers query further without a check.
pugi::xml_node ChildLocal(const pugi::xml_node& parent, std::string_view local) {
  for (auto child : parent.children()) {
    if (child.type() == pugi::node_element && LocalName(child) == local) return child;
  }
  return {};
}

namespace {

// Must report the whole size as written, or libarchive treats the call as incomplete.
la_ssize_t Append(archive*, void* client, const void* data, size_t size) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// Freeing an archive that is still open also closes it, which may call Append once more. WriteZip
// therefore declares its output string before the archive, so that the string is destroyed after
// it.
struct WriterCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

// Keeps the order of the entries, and the viewed bytes must stay alive until it returns. A failure
// at any step returns libarchive's message and drops the partial output.
base::Result<std::string> WriteZip(const std::vector<std::pair<std::string, std::string_view>>& entries) {
  std::string out;
  std::unique_ptr<archive, WriterCloser> a(archive_write_new());
  auto fail = [&a]() { return base::Fail(fmt::format("write zip: {}", archive_error_string(a.get()))); };
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK) return fail();
  archive_write_zip_set_compression_deflate(a.get());
  // Unblocked output, so the bytes written are exactly the container.
  archive_write_set_bytes_per_block(a.get(), 0);
  if (archive_write_open(a.get(), &out, nullptr, Append, nullptr) != ARCHIVE_OK) return fail();
  // Taken once, so all entries carry the same time.
  const std::time_t now = std::chrono::system_clock::to_time_t(base::SystemTime().Now());
  for (const auto& [name, bytes] : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), now, 0);
    // The size has to be known before the header is written, as the data that follows is limited
    // to it.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return fail();
    if (!bytes.empty() && archive_write_data(a.get(), bytes.data(), bytes.size()) < 0) return fail();
  }
  // Closing writes the central directory, without which the bytes are no readable zip, so it must
  // succeed before out is returned.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail();
  return out;
}

}  // namespace internal

namespace {

// The key form for part names: names that differ only in case mean the same part.
std::string Fold(std::string_view s) { return base::ToLower(s); }

constexpr std::string_view kContentTypes = "[Content_Types].xml";

// "word/document.xml" gives "word/_rels/document.xml.rels". The empty name stands for the package
// itself and gives "_rels/.rels".
std::string RelationshipsPart(std::string_view part) {
  if (part.empty()) return "_rels/.rels";
  auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

// pugixml hands over the output in several pieces, so each call appends.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Raw format adds no indentation, which matters because whitespace between runs of text can be
// content. The declaration is changed only if it names another encoding, since the bytes written
// would then contradict it.
std::string Serialise(pugi::xml_document& doc) {
  // The tree is held in UTF-8 whatever the stored encoding was, and written so.
  for (auto node : doc.children()) {
    if (node.type() == pugi::node_declaration) {
      if (auto enc = node.attribute("encoding"); enc && !base::EqualFoldAscii(enc.value(), "utf-8")) enc.set_value("UTF-8");
    }
  }
  StringWriter w;
  doc.save(w, "", pugi::format_raw, pugi::encoding_utf8);
  return std::move(w.out);
}

}  // namespace

// From "ppt/slides/slide1.xml" to "ppt/media/image1.png" the shared folder is "ppt/", one folder
// remains to climb out of, and the result is "../media/image1.png". An empty source has no folder,
// so the part name comes back unchanged.
std::string RelativeTarget(std::string_view source_part, std::string_view part) {
  auto dir_of = [](std::string_view p) {
    auto slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  };
  std::string_view from = dir_of(source_part);
  // Common whole folders.
  std::size_t common = 0;
  // Only a match up to a slash counts: "word/" and "words/a.xml" agree on four letters but share
  // no folder.
  for (std::size_t i = 0; i < from.size() && i < part.size() && from[i] == part[i]; ++i) {
    if (from[i] == '/') common = i + 1;
  }
  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) {
    if (from[i] == '/') out += "../";
  }
  out.append(part.substr(common));
  return out;
}

bool PackageWriter::Has(std::string_view part) const {
  return created_.contains(Fold(part)) || source_.Has(part);
}

// Repeated calls return the same tree, so edits add up. The writer owns it; the pointer holds
// until Create replaces the part.
base::Result<pugi::xml_document*> PackageWriter::Edit(std::string_view part) {
  std::string key = Fold(part);
  if (auto it = created_.find(key); it != created_.end()) return it->second.xml.get();
  if (auto it = edited_.find(key); it != edited_.end()) return it->second.get();
  PELTO_ASSIGN_OR_RETURN(auto doc, source_.ParseXmlAsStored(part));
  pugi::xml_document* raw = doc.get();
  edited_.emplace(std::move(key), std::move(doc));
  return raw;
}

// The XML is parsed before any state changes, so invalid input leaves the writer as it was. New
// content for a stored part goes into edited_, which makes ToZip write it at the old place under
// the stored name.
base::Result<pugi::xml_document*> PackageWriter::Create(std::string_view part, std::string_view xml) {
  auto doc = std::make_unique<pugi::xml_document>();
  // Keeps text made only of whitespace, which the default drops, and the XML declaration, which
  // Serialise looks at.
  unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration;
  if (auto parsed = doc->load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8); !parsed) {
    return base::Fail(fmt::format("invalid XML in {}: {}", part, parsed.description()));
  }
  std::string key = Fold(part);
  pugi::xml_document* raw = doc.get();
  if (source_.Has(part)) {
    edited_[key] = std::move(doc);
    return raw;
  }
  // Creating the same part again replaces its tree but must not list the key twice, or ToZip would
  // write the part twice.
  auto [it, added] = created_.try_emplace(key);
  if (added) created_order_.push_back(key);
  it->second = Created{.name = std::string(part), .xml = std::move(doc)};
  return raw;
}

// Takes the lowest free number: with sheet1.xml and sheet3.xml present the answer is sheet2.xml.
// The name is not reserved, so a second call before Create returns it again.
std::string PackageWriter::FreeName(std::string_view stem, std::string_view ext) const {
  for (int n = 1;; ++n) {
    std::string name = fmt::format("{}{}{}", stem, n, ext);
    if (!Has(name)) return name;
  }
}

// Appends an Override without looking for an earlier one. The format allows one per part, so call
// this once for each new part.
base::Status PackageWriter::SetContentType(std::string_view part, std::string_view content_type) {
  PELTO_ASSIGN_OR_RETURN(pugi::xml_document * doc, Edit(kContentTypes));
  pugi::xml_node types = doc->document_element();
  std::string prefix = internal::PrefixOn(types, internal::kContentTypesNs, "ct");
  pugi::xml_node node = types.append_child((prefix + "Override").c_str());
  node.append_attribute("PartName").set_value(fmt::format("/{}", part).c_str());
  node.append_attribute("ContentType").set_value(std::string(content_type).c_str());
  return base::Ok();
}

// Returns the new id, which the caller puts into the r:id attribute of the source part. An empty
// source_part adds the relationship to the package itself.
base::Result<std::string> PackageWriter::AddRelationship(std::string_view source_part, std::string_view type_uri,
                                                         std::string_view part) {
  std::string rels_part = RelationshipsPart(source_part);
  pugi::xml_document* doc = nullptr;
  if (Has(rels_part)) {
    PELTO_ASSIGN_OR_RETURN(doc, Edit(rels_part));
  } else {
    PELTO_ASSIGN_OR_RETURN(
        doc, Create(rels_part, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                               "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"));
    PELTO_TRY(SetContentTypeDefault("rels", "application/vnd.openxmlformats-package.relationships+xml"));
  }
  pugi::xml_node root = doc->document_element();
  std::string prefix = internal::PrefixOn(root, internal::kPackageRelNs, "pr");
  std::string id;
  // Tries numbers from 1 until no Relationship has the id, so with rId1 and rId3 in use the new
  // one is rId2.
  for (int n = 1;; ++n) {
    id = fmt::format("rId{}", n);
    bool used = false;
    for (auto rel : root.children()) {
      if (rel.type() == pugi::node_element && id == rel.attribute("Id").value()) used = true;
    }
    if (!used) break;
  }
  pugi::xml_node rel = root.append_child((prefix + "Relationship").c_str());
  rel.append_attribute("Id").set_value(id.c_str());
  rel.append_attribute("Type").set_value(std::string(type_uri).c_str());
  rel.append_attribute("Target").set_value(RelativeTarget(source_part, part).c_str());
  return id;
}

// An existing Default for the extension is kept even if its type differs, since parts already
// stored rely on it.
base::Status PackageWriter::SetContentTypeDefault(std::string_view extension, std::string_view content_type) {
  PELTO_ASSIGN_OR_RETURN(pugi::xml_document * doc, Edit(kContentTypes));
  pugi::xml_node types = doc->document_element();
  for (auto node : types.children()) {
    if (internal::LocalName(node) == "Default" && base::EqualFoldAscii(node.attribute("Extension").value(), extension)) {
      return base::Ok();
    }
  }
  std::string prefix = internal::PrefixOn(types, internal::kContentTypesNs, "ct");
  // Defaults stand before the overrides by convention; any order is valid.
  pugi::xml_node first = types.first_child();
  pugi::xml_node node = first ? types.insert_child_before((prefix + "Default").c_str(), first)
                              : types.append_child((prefix + "Default").c_str());
  node.append_attribute("Extension").set_value(std::string(extension).c_str());
  node.append_attribute("ContentType").set_value(std::string(content_type).c_str());
  return base::Ok();
}

// Stored parts keep their order and created ones follow in order of creation, except that the
// content types always come first.
base::Result<std::string> PackageWriter::ToZip() const {
  std::deque<std::string> serialised;  // entries view into it: no element moves
  std::vector<std::pair<std::string, std::string_view>> entries;
  auto add_stored = [&](const std::string& name) {
    if (auto it = edited_.find(Fold(name)); it != edited_.end()) {
      serialised.push_back(Serialise(*it->second));
      entries.emplace_back(name, serialised.back());
    } else {
      // An unedited part is passed on as stored, without parsing, so parts that are not XML go
      // through unchanged.
      entries.emplace_back(name, *source_.Bytes(name));
    }
  };
  std::vector<std::string> names = source_.PartNames();
  bool types_stored = source_.Has(kContentTypes);
  if (types_stored) {
    for (const auto& name : names) {
      if (Fold(name) == Fold(kContentTypes)) add_stored(name);
    }
  }
  for (const auto& name : names) {
    if (Fold(name) != Fold(kContentTypes)) add_stored(name);
  }
  for (const auto& key : created_order_) {
    const Created& c = created_.at(key);
    serialised.push_back(Serialise(*c.xml));
    if (key == Fold(kContentTypes)) {
      // Shifting the entries does no harm to the views, because they point into the deque and not
      // into this vector.
      entries.insert(entries.begin(), {c.name, serialised.back()});
    } else {
      entries.emplace_back(c.name, serialised.back());
    }
  }
  return internal::WriteZip(entries);
}

// The temporary file lies in the target's folder, so the rename stays on one file system and the
// old file remains in place until the new one is complete. For "out/a.docx" it is
// "out/.a.docx.tmp-" plus eight hex digits.
base::Status PackageWriter::Save(const std::string& path, const base::FileSystem& fs) const {
  PELTO_ASSIGN_OR_RETURN(std::string zip, ToZip());
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);
  // One generator per thread, so concurrent saves need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string temp = fmt::format("{}.{}.tmp-{:08x}", dir, base_name, static_cast<std::uint32_t>(rng()));
  // The result of the removal is ignored so that the caller gets the error that caused it.
  if (auto st = fs.WriteFile(temp, zip, 0600); !st) {
    (void)fs.Remove(temp);
    return st;
  }
  if (auto st = fs.Rename(temp, path); !st) {
    (void)fs.Remove(temp);
    return st;
  }
  return base::Ok();
}

}  // namespace pelto::office
