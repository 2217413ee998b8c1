#include "compare/document_tree.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

namespace {

using json = nlohmann::json;

constexpr std::uint32_t kMostWords = std::numeric_limits<std::uint32_t>::max();
// Objects up to this many members are searched for a repeated name one by one; larger ones
// (only a hostile document has them) through a hash table, so that it takes linear time.
constexpr std::size_t kFewMembers = 16;

std::uint64_t bits_of(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double double_of(std::uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

// The JSON library's SAX events made into the tree's nodes. A container's children are
// gathered on a stack while it is open and moved together to the tree when it closes, so that
// they lie side by side and a container needs no more than where they begin and how many.
class TreeBuilder {
 public:
  using Node = DocumentTree::Node;
  using Kind = DocumentTree::Kind;

  // `values`: at least the count of values to come, of which the stack holds at most all.
  TreeBuilder(DocumentTree& tree, std::size_t values) : tree_(tree) { stack_.reserve(values); }

  bool null() { return value({0, 0, 0, 0, Kind::kNull}); }
  bool boolean(bool b) { return value({b ? 1u : 0u, 0, 0, 0, Kind::kBoolean}); }
  // Only a number written with a minus comes as this, "-0" too, which the JSON library's own
  // tree holds as signed: not a whole number from 0 up.
  bool number_integer(json::number_integer_t n) {
    return value({static_cast<std::uint64_t>(n), 0, 0, 0, Kind::kInteger});
  }
  bool number_unsigned(json::number_unsigned_t n) { return value({n, 0, 0, 0, Kind::kUnsigned}); }
  bool number_float(json::number_float_t n, const json::string_t&) {
    return value({bits_of(n), 0, 0, 0, Kind::kFloat});
  }
  bool string(json::string_t& s) {
    Node node{0, 0, 0, 0, Kind::kString};
    if (!put_words(s, node.payload, node.size)) return false;
    return value(node);
  }
  bool binary(json::binary_t&) { return value({0, 0, 0, 0, Kind::kNull}); }  // not in JSON text
  bool start_object(std::size_t) { return open(Kind::kObject); }
  bool start_array(std::size_t) { return open(Kind::kArray); }
  bool key(json::string_t& k) {
    std::uint64_t at = 0;
    if (!put_words(k, at, key_size_)) return false;
    key_at_ = static_cast<std::uint32_t>(at);
    return true;
  }
  bool end_object() { return close(true); }
  bool end_array() { return close(false); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    why_ = error.what();
    return false;
  }

  const std::string& why() const { return why_; }

 private:
  struct Open {
    Node node;         // the container, with its own member's name
    std::size_t from;  // where its children begin on the stack
  };

  bool put_words(const std::string& words, std::uint64_t& at, std::uint32_t& size) {
    if (words.size() > kMostWords - tree_.words_.size()) {
      why_ = "more text than a document can hold";
      return false;
    }
    at = tree_.words_.size();
    size = static_cast<std::uint32_t>(words.size());
    tree_.words_ += words;
    return true;
  }

  // A value complete: a member or an element of the container open, or the whole document.
  bool value(Node node) {
    if (!open_.empty() && open_.back().node.kind == Kind::kObject) {
      node.key_at = key_at_;
      node.key_size = key_size_;
    }
    if (open_.empty()) {
      tree_.root_ = static_cast<std::uint32_t>(tree_.nodes_.size());
      tree_.nodes_.push_back(node);
    } else {
      stack_.push_back(node);
    }
    return true;
  }

  bool open(Kind kind) {
    Node node{0, 0, 0, 0, kind};
    if (!open_.empty() && open_.back().node.kind == Kind::kObject) {
      node.key_at = key_at_;
      node.key_size = key_size_;
    }
    open_.push_back({node, stack_.size()});
    return true;
  }

  bool close(bool object) {
    Open done = open_.back();
    open_.pop_back();
    if (object) keep_last_of_each_name(done.from);
    const auto from = stack_.begin() + static_cast<std::ptrdiff_t>(done.from);
    done.node.payload = tree_.nodes_.size();
    done.node.size = static_cast<std::uint32_t>(stack_.end() - from);
    tree_.nodes_.insert(tree_.nodes_.end(), from, stack_.end());
    stack_.erase(from, stack_.end());
    if (open_.empty()) {
      tree_.root_ = static_cast<std::uint32_t>(tree_.nodes_.size());
      tree_.nodes_.push_back(done.node);
    } else {
      stack_.push_back(done.node);
    }
    return true;
  }

  // A name given twice in one object holds the last value given, in the place of the first,
  // as the JSON library's own tree reads it.
  void keep_last_of_each_name(std::size_t from) {
    const auto name = [this](const Node& node) {
      return std::string_view(tree_.words_).substr(node.key_at, node.key_size);
    };
    std::size_t kept = from;
    if (stack_.size() - from <= kFewMembers) {
      for (std::size_t i = from; i < stack_.size(); ++i) {
        std::size_t same = from;
        while (same < kept && name(stack_[same]) != name(stack_[i])) ++same;
        stack_[same == kept ? kept++ : same] = stack_[i];
      }
    } else {
      std::unordered_map<std::string_view, std::size_t> first;
      for (std::size_t i = from; i < stack_.size(); ++i) {
        const auto [at, fresh] = first.emplace(name(stack_[i]), kept);
        stack_[fresh ? kept++ : at->second] = stack_[i];
      }
    }
    stack_.resize(kept);
  }

  DocumentTree& tree_;
  std::vector<Open> open_;
  std::vector<Node> stack_;
  std::uint32_t key_at_ = 0, key_size_ = 0;
  std::string why_;
};

bool DocumentTree::parse(std::string_view text, std::size_t values, std::string& why) {
  nodes_.clear();
  words_.clear();
  root_ = 0;
  // Taken at once, not grown by doubling: a copy made to grow them would hold their memory
  // twice. Only what is written takes memory; the words are never more than the text.
  nodes_.reserve(values);
  words_.reserve(text.size());
  TreeBuilder builder(*this, values);
  if (!json::sax_parse(text, &builder)) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    // A number too large for a double ("number overflow parsing '1e999'") is one of these too.
    why = builder.why();
    if (const std::size_t tag = why.find("] "); tag != std::string::npos) why.erase(0, tag + 2);
    nodes_.clear();
    words_.clear();
    return false;
  }
  return true;
}

// ---- JsonValue

bool JsonValue::is_null() const {
  return node().kind == DocumentTree::Kind::kNull;
}
bool JsonValue::is_boolean() const {
  return node().kind == DocumentTree::Kind::kBoolean;
}
bool JsonValue::is_string() const {
  return node().kind == DocumentTree::Kind::kString;
}
bool JsonValue::is_array() const {
  return node().kind == DocumentTree::Kind::kArray;
}
bool JsonValue::is_object() const {
  return node().kind == DocumentTree::Kind::kObject;
}
bool JsonValue::is_number() const {
  return is_number_integer() || node().kind == DocumentTree::Kind::kFloat;
}
bool JsonValue::is_number_unsigned() const {
  return node().kind == DocumentTree::Kind::kUnsigned;
}
bool JsonValue::is_number_integer() const {
  return node().kind == DocumentTree::Kind::kUnsigned ||
         node().kind == DocumentTree::Kind::kInteger;
}

bool JsonValue::boolean() const {
  return node().payload != 0;
}
std::string_view JsonValue::string() const {
  return std::string_view(tree_->words_)
      .substr(static_cast<std::size_t>(node().payload), node().size);
}
double JsonValue::number() const {
  switch (node().kind) {
    case DocumentTree::Kind::kUnsigned:
      return static_cast<double>(node().payload);
    case DocumentTree::Kind::kInteger:
      return static_cast<double>(static_cast<std::int64_t>(node().payload));
    default:
      return double_of(node().payload);
  }
}
std::uint64_t JsonValue::unsigned_number() const {
  return node().payload;
}
std::int64_t JsonValue::integer() const {
  return static_cast<std::int64_t>(node().payload);
}
std::string JsonValue::integer_text() const {
  return node().kind == DocumentTree::Kind::kUnsigned ? std::to_string(node().payload)
                                                      : std::to_string(integer());
}

std::size_t JsonValue::size() const {
  return is_array() || is_object() ? node().size : 0;
}
JsonValue JsonValue::operator[](std::size_t i) const {
  return {tree_, static_cast<std::uint32_t>(node().payload + i)};
}
std::string_view JsonValue::key(std::size_t i) const {
  const DocumentTree::Node& member = tree_->nodes_[static_cast<std::size_t>(node().payload) + i];
  return std::string_view(tree_->words_).substr(member.key_at, member.key_size);
}
std::optional<JsonValue> JsonValue::find(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  for (std::size_t i = 0; i < size(); ++i) {
    if (key(i) == name) return (*this)[i];
  }
  return std::nullopt;
}
