// A JSON document's values, held as compactly as the reader can check them: every value one
// 24-byte node, every string and key once in one buffer. The JSON library's own tree costs two
// to three times the text (a string, an allocation and a map entry for every member); this one
// at most the text again and 24 bytes a value (doc/json.md gives the figures measured). The
// parser is still the JSON library's, through its SAX interface: what it refuses, and its words
// for why, are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class JsonValue;

class DocumentTree {
 public:
  // Parses `text` as one JSON value. False with the JSON library's message in `why` (its
  // "[json.exception...] " tag left out) when it is not JSON; the caller has bounded its
  // nesting and its count of values before. `values`, at least the count of values in `text`,
  // lets it take the nodes' memory at once.
  bool parse(std::string_view text, std::size_t values, std::string& why);
  JsonValue root() const;

 private:
  friend class JsonValue;
  friend class TreeBuilder;

  enum class Kind : std::uint8_t {
    kNull,
    kBoolean,
    kInteger,   // written with a minus
    kUnsigned,  // from 0 up
    kFloat,
    kString,
    kArray,
    kObject
  };
  // A value, and in an object its member's name. `payload` is the number's bits, the string's
  // place in words_, or a container's first child in nodes_; `size`, the string's length or the
  // container's count of children, which are stored one after the other.
  struct Node {
    std::uint64_t payload = 0;
    std::uint32_t size = 0;
    std::uint32_t key_at = 0;
    std::uint32_t key_size = 0;
    Kind kind = Kind::kNull;
  };

  std::vector<Node> nodes_;
  std::string words_;  // every string and key, one after the other
  std::uint32_t root_ = 0;
};

// One value of a DocumentTree, which it points into and must not outlive.
class JsonValue {
 public:
  bool is_null() const;
  bool is_boolean() const;
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;
  bool is_number() const;
  // A whole number from 0 up: written without a minus, a fraction or an exponent.
  bool is_number_unsigned() const;
  // A whole number, negative or not.
  bool is_number_integer() const;

  // Each only for a value of its kind; the numbers as the JSON library converts them.
  bool boolean() const;
  std::string_view string() const;
  double number() const;
  std::uint64_t unsigned_number() const;
  std::int64_t integer() const;
  // A whole number as JSON writes it.
  std::string integer_text() const;

  // An array's or an object's count of elements or members.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // An array's element, or an object's member's value, by position.
  JsonValue operator[](std::size_t i) const;
  // An object's member's name, by position.
  std::string_view key(std::size_t i) const;
  // An object's member named `name` (the last, where a document repeats a name, as the JSON
  // library reads it), or nullopt: also for anything but an object.
  std::optional<JsonValue> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }

  // Whether the value is the string `words`.
  bool is(std::string_view words) const { return is_string() && string() == words; }

 private:
  friend class DocumentTree;
  JsonValue(const DocumentTree* tree, std::uint32_t node) : tree_(tree), node_(node) {}
  const DocumentTree::Node& node() const { return tree_->nodes_[node_]; }

  const DocumentTree* tree_;
  std::uint32_t node_;
};

inline JsonValue DocumentTree::root() const {
  return {this, root_};
}
