/*
 * Parses text through nlohmann's SAX interface into a map of the top-level object's members,
 * without building a document tree. FlatCollector tracks nesting depth. Callbacks at depth 1 store
 * a value under the last key seen, and deeper ones only move the depth. Any callback returning
 * false stops the parse, and ParseFlatJsonObject also requires that the root object was closed.
 */
#include "oauth/flat_json.h"

#include <nlohmann/json.hpp>

namespace brindleport {
namespace {

// Collects the scalars at depth 1; everything deeper only moves the depth.
class FlatCollector {
 public:
  using json = nlohmann::json;

  explicit FlatCollector(FlatJsonObject* out) : out_(out) {}

  bool null() { return Store(JsonScalar{}); }
  // Booleans, like null and floats, are kept only as kOther, so the member's presence shows but
  // not its value.
  bool boolean(bool) { return Store(JsonScalar{}); }
  bool number_integer(json::number_integer_t value) {
    return Store(JsonScalar{JsonScalar::Kind::kInteger, {}, value});
  }
  bool number_unsigned(json::number_unsigned_t value) {
    // A value such as 18446744073709551615 does not fit int64_t, so it is stored as kOther instead
    // of wrapping.
    if (value > static_cast<json::number_unsigned_t>(INT64_MAX)) return Store(JsonScalar{});
    return Store(JsonScalar{JsonScalar::Kind::kInteger, {}, static_cast<int64_t>(value)});
  }
  bool number_float(json::number_float_t, const json::string_t&) { return Store(JsonScalar{}); }
  bool string(json::string_t& value) {
    return Store(JsonScalar{JsonScalar::Kind::kString, std::move(value), 0});
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    // A second top-level object is refused. A nested object or array met at depth 1 records kOther
    // under its key, so the member is still present.
    if (depth_ == 0 && seen_root_) return false;
    if (depth_ == 1) Store(JsonScalar{});
    seen_root_ = true;
    ++depth_;
    return true;
  }
  bool key(json::string_t& name) {
    // Keys inside nested values are ignored, so they never replace the key that the nested value
    // belongs to.
    if (depth_ == 1) key_ = std::move(name);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    // The top level must be an object.
    if (depth_ == 0) return false;
    if (depth_ == 1) Store(JsonScalar{});
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool Complete() const { return seen_root_ && depth_ == 0; }

 private:
  bool Store(JsonScalar value) {
    if (depth_ == 0) return false;  // a bare scalar is no object
    if (depth_ == 1) (*out_)[key_] = std::move(value);
    return true;
  }

  FlatJsonObject* out_;
  std::string key_;
  int depth_ = 0;
  bool seen_root_ = false;
};

}  // namespace

std::optional<FlatJsonObject> ParseFlatJsonObject(std::string_view text) {
  FlatJsonObject object;
  FlatCollector collector(&object);
  if (!nlohmann::json::sax_parse(text, &collector) || !collector.Complete()) {
    return std::nullopt;
  }
  return object;
}

std::string JsonQuoted(std::string_view value) {
  return nlohmann::json(std::string(value)).dump();
}

}  // namespace brindleport
