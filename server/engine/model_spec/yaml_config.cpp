// libyaml drives the parsing; this file adds the shape rules (one document, a mapping at the root,
// scalar keys and list items), the flattening into dotted keys and the system's messages.
#include "engine/model_spec/yaml_config.h"

#include <yaml.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/number_parsing.h"

namespace engine::model_spec {
namespace {

// The document loader turns an alias into a second reference to its anchored node, so one node can
// be reached many times. These bounds keep a small hostile file from recursing without end (an alias
// inside the node it names) or from expanding exponentially (aliases of aliases); real configuration
// files stay far below them.
constexpr int kMaxNestingDepth = 256;
// Counts visits during flattening, not distinct nodes, so a node reached through three aliases is
// charged each time.
constexpr std::size_t kMaxFlattenedNodes = 100000;

// Owns one libyaml parser for one pass over a text. libyaml keeps a pointer to the input instead
// of copying it, so the text must outlive this object. Copying is disabled because two copies
// would free the same buffers.
class YamlParser {
public:
    explicit YamlParser(std::string_view text) {
        // libyaml returns 0 on failure. Throwing here means the destructor does not run on a
        // parser that was never set up.
        if (!yaml_parser_initialize(&parser_)) {
            throw std::runtime_error("failed to initialize yaml parser");
        }
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~YamlParser() { yaml_parser_delete(&parser_); }
    YamlParser(const YamlParser&) = delete;
    YamlParser& operator=(const YamlParser&) = delete;

    yaml_parser_t* get() { return &parser_; }

private:
    yaml_parser_t parser_{};
};

// Holds one event and frees what libyaml allocated for it. The zeroed initial value is a valid
// empty event, so destruction also works when parsing failed before filling it.
class YamlEvent {
public:
    YamlEvent() = default;
    ~YamlEvent() { yaml_event_delete(&event_); }
    YamlEvent(const YamlEvent&) = delete;
    YamlEvent& operator=(const YamlEvent&) = delete;

    yaml_event_t* get() { return &event_; }

private:
    yaml_event_t event_{};
};

// yaml_parser_load leaves the document either loaded or reset to zeros, and deleting either is safe.
class YamlDocument {
public:
    YamlDocument() = default;
    ~YamlDocument() { yaml_document_delete(&document_); }
    YamlDocument(const YamlDocument&) = delete;
    YamlDocument& operator=(const YamlDocument&) = delete;

    yaml_document_t* get() { return &document_; }

private:
    yaml_document_t document_{};
};

std::string format_yaml_error(const yaml_parser_t& parser) {
    std::string message = "yaml parse error";
    if (parser.problem != nullptr) {
        message += ": ";
        message += parser.problem;
    }
    const yaml_mark_t& mark = parser.problem_mark;
    if (mark.index != 0 || mark.line != 0 || mark.column != 0) {
        message += " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
    }
    return message;
}

// Names the place by dotted key where there is one. Collections nested purely in sequences have no
// key, so the line and column stand in.
std::string nesting_error(const std::string& key, const yaml_mark_t& mark) {
    std::string message = "yaml config nests deeper than " + std::to_string(kMaxNestingDepth) + " levels";
    if (!key.empty()) {
        return message + " at key '" + key + "'";
    }
    return message + " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// Follows the open collections of the event stream, so that nesting past kMaxNestingDepth is refused on
// the event that opens one level too many. libyaml's work per event grows with the depth, so a file of
// nothing but brackets would otherwise cost time quadratic in its length (a 100000-level file took 45 s)
// before the flattening refused it. A collection counts where the flattening counts a node: at the
// depth of the mappings and sequences around it, and it is named by the same dotted key.
class NestingTracker {
public:
    void on_event(const yaml_event_t& event) {
        switch (event.type) {
            case YAML_SCALAR_EVENT:
                on_node({reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length});
                return;
            case YAML_ALIAS_EVENT:
                on_node("");
                return;
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                // The open levels are those around the new collection, so its depth equals their
                // count. A collection with 256 levels around it is still accepted and one with 257
                // is refused, before libyaml goes any deeper.
                if (open_.size() > static_cast<std::size_t>(kMaxNestingDepth)) {
                    throw std::runtime_error(nesting_error(dotted_key(), event.start_mark));
                }
                // The collection is first recorded as a node of its parent, which flips the parent
                // between key and value. Pushing its level first would charge it to itself and
                // leave the parent out of step.
                on_node("");
                open_.push_back({event.type == YAML_MAPPING_START_EVENT, true, ""});
                return;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                // libyaml reports a syntax error instead of an unmatched end event, so there is a
                // level to remove here.
                open_.pop_back();
                return;
            default:
                return;
        }
    }

private:
    struct Level {
        bool mapping;
        bool next_is_key;
        std::string key;  // the latest key of a mapping; empty when it is not a scalar
    };

    // A node inside a mapping alternates between key and value; a key is kept to name what it holds.
    void on_node(std::string_view scalar) {
        if (open_.empty() || !open_.back().mapping) {
            return;
        }
        Level& level = open_.back();
        // For "a: b" the first call stores "a" and expects a value; the second leaves the key
        // alone and expects a key again. The stored key therefore still names the value while that
        // value is open.
        if (level.next_is_key) {
            level.key = scalar;
        }
        level.next_is_key = !level.next_is_key;
    }

    std::string dotted_key() const {
        std::string key;
        for (const Level& level : open_) {
            // Sequences add no part to the key, just as they have none in the flattened result.
            if (level.mapping) {
                key += (key.empty() ? "" : ".") + level.key;
            }
        }
        return key;
    }

    std::vector<Level> open_;
};

// Reads the whole event stream before any tree is built. The later load stops after one document,
// so a second one would go unnoticed without this pass. An empty stream has no document start and
// passes.
void check_single_yaml_document(std::string_view text) {
    YamlParser parser(text);
    NestingTracker nesting;
    bool seen_document = false;
    while (true) {
        // A new event for each turn, so its destructor releases the previous one; libyaml
        // overwrites the struct without freeing it.
        YamlEvent event;
        if (!yaml_parser_parse(parser.get(), event.get())) {
            throw std::runtime_error(format_yaml_error(*parser.get()));
        }
        const yaml_event_type_t type = event.get()->type;
        if (type == YAML_DOCUMENT_START_EVENT) {
            if (seen_document) {
                throw std::runtime_error("yaml config must contain exactly one document");
            }
            seen_document = true;
        } else if (type == YAML_STREAM_END_EVENT) {
            return;
        }
        nesting.on_event(*event.get());
    }
}

std::string yaml_scalar_value(yaml_document_t* document, int node_index, const std::string& description) {
    const yaml_node_t* node = yaml_document_get_node(document, node_index);
    if (node == nullptr) {
        throw std::runtime_error("yaml document is missing node for " + description);
    }
    if (node->type != YAML_SCALAR_NODE) {
        throw std::runtime_error("yaml " + description + " must be a scalar");
    }
    // The explicit length keeps zero bytes, which an escape in a quoted scalar can produce and
    // which would otherwise cut the text short.
    return std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
}

// libyaml numbers nodes from 1, so node 1 uses slot 0. Call this only for an index known to name a
// node, since 0 would wrap to a huge slot.
std::size_t node_slot(int node_index) {
    return static_cast<std::size_t>(node_index - 1);
}

// Walks the document tree into a YamlConfig, keeping the bookkeeping that refuses alias loops and
// alias explosions.
class Flattener {
public:
    // Both the document and the config are borrowed and must outlive the walk. The flags get one
    // slot for each node in the document's node table.
    Flattener(yaml_document_t* document, YamlConfig& config)
        : document_(document),
          config_(config),
          on_path_(static_cast<std::size_t>(document->nodes.top - document->nodes.start), false) {}

    // Requires a mapping node, which load_single_document has already checked. The root is marked
    // as on the path, so an alias back to it from below is refused. Its values start at depth 1.
    void flatten_root_pairs(int root_index) {
        const yaml_node_t* root = yaml_document_get_node(document_, root_index);
        on_path_[node_slot(root_index)] = true;
        for (const yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top;
             ++pair) {
            const std::string key = yaml_scalar_value(document_, pair->key, "mapping key");
            // An empty key drops its value unvisited, so nothing beneath it is checked or counted
            // by this walk.
            if (key.empty()) {
                continue;
            }
            flatten_yaml_node(pair->value, key, 1);
        }
        on_path_[node_slot(root_index)] = false;
    }

private:
    void count_node() {
        // The 100000th visit passes and the next one throws, which bounds the work however few
        // nodes the file itself holds.
        if (++visited_nodes_ > kMaxFlattenedNodes) {
            throw std::runtime_error("yaml aliases expand the config beyond " + std::to_string(kMaxFlattenedNodes) +
                                     " nodes");
        }
    }

    // Stores one node under its dotted prefix and recurses only through mappings. For "a: {b: 1}"
    // it is called with prefix "a" at depth 1, then with "a.b" at depth 2, where "1" is stored.
    // The null check must come before node_slot, which needs a valid index.
    void flatten_yaml_node(int node_index, const std::string& prefix, int depth) {
        const yaml_node_t* node = yaml_document_get_node(document_, node_index);
        if (node == nullptr) {
            throw std::runtime_error("yaml document is missing node for " + prefix);
        }
        // The event pass sees an alias as a single node without depth. Nesting that arises by
        // following aliases is first noticed here.
        if (depth > kMaxNestingDepth) {
            throw std::runtime_error("yaml config nests deeper than " + std::to_string(kMaxNestingDepth) +
                                     " levels at key '" + prefix + "'");
        }
        // Only mappings still being walked are flagged, so this catches a loop but allows several
        // aliases to one finished mapping.
        if (on_path_[node_slot(node_index)]) {
            throw std::runtime_error("yaml alias refers to a node that contains it at key '" + prefix + "'");
        }
        count_node();
        switch (node->type) {
            case YAML_SCALAR_NODE:
                if (prefix.empty()) {
                    throw std::runtime_error("yaml document root must be a mapping");
                }
                config_.scalars[prefix] =
                    std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
                return;
            case YAML_SEQUENCE_NODE: {
                if (prefix.empty()) {
                    throw std::runtime_error("yaml document root sequence is not supported");
                }
                // The entry is created even for an empty sequence; YamlConfig::list treats that
                // the same as a missing key. If the key already has a list, the items are added to
                // its end.
                std::vector<std::string>& items = config_.lists[prefix];
                const std::string description = "sequence item for key '" + prefix + "'";
                for (const yaml_node_item_t* item = node->data.sequence.items.start;
                     item < node->data.sequence.items.top; ++item) {
                    // Items do not pass through flatten_yaml_node, so they are counted here. They
                    // must be scalars, which also means a sequence cannot lead back to itself and
                    // needs no path flag.
                    count_node();
                    items.push_back(yaml_scalar_value(document_, *item, description));
                }
                return;
            }
            case YAML_MAPPING_NODE:
                on_path_[node_slot(node_index)] = true;
                for (const yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
                     ++pair) {
                    const std::string key = yaml_scalar_value(document_, pair->key, "mapping key");
                    if (key.empty()) {
                        continue;
                    }
                    flatten_yaml_node(pair->value, prefix.empty() ? key : prefix + "." + key, depth + 1);
                }
                // Cleared on the way out so that a later sibling may alias this mapping. When an
                // exception skips this, the whole Flattener is discarded with it.
                on_path_[node_slot(node_index)] = false;
                return;
            case YAML_NO_NODE:
                throw std::runtime_error("yaml document is missing node data");
            default:
                throw std::runtime_error("yaml alias nodes are not supported");
        }
    }

    yaml_document_t* document_;
    YamlConfig& config_;
    // One flag per node slot, true while that mapping is an ancestor of the node being visited.
    std::vector<bool> on_path_;
    std::size_t visited_nodes_ = 0;
};

// Loads the single document of `text` into `document`; returns the root node or null for an empty stream.
yaml_node_t* load_single_document(std::string_view text, YamlDocument& document) {
    // The check must come first, since it refuses excess nesting before the tree is built. It
    // consumes its own parser, so loading needs a second one over the same text.
    check_single_yaml_document(text);
    YamlParser parser(text);
    if (!yaml_parser_load(parser.get(), document.get())) {
        throw std::runtime_error(format_yaml_error(*parser.get()));
    }
    // The returned pointer points into the document's node table, so it is valid only as long as
    // the caller's YamlDocument.
    yaml_node_t* root = yaml_document_get_root_node(document.get());
    if (root != nullptr && root->type != YAML_MAPPING_NODE) {
        throw std::runtime_error("yaml config root must be a mapping");
    }
    return root;
}

int32_t convert_int(const std::string& text) {
    return core::parse_stoi_prefix(text);
}
float convert_float(const std::string& text) {
    return core::parse_stof_prefix(text);
}

// The match is exact and case-sensitive: "True", "yes" and "1" all throw.
bool parse_yaml_bool(const std::string& value, const std::string& key) {
    if (value == "true") {
        return true;
    }
    if (value == "false") {
        return false;
    }
    throw std::runtime_error("yaml boolean key has invalid value: " + key);
}

}  // namespace

YamlConfig parse_yaml_config(std::string_view text) {
    YamlDocument document;
    yaml_node_t* root = load_single_document(text, document);
    YamlConfig config;
    if (root == nullptr) {
        return config;
    }
    // Recovers the 1-based index from the node's place in the table: a root in the first slot
    // gives 0 + 1 = 1.
    const int root_index = static_cast<int>(root - document.get()->nodes.start) + 1;
    Flattener(document.get(), config).flatten_root_pairs(root_index);
    return config;
}

std::unordered_map<std::string, std::string> parse_flat_yaml(std::string_view text) {
    YamlDocument document;
    yaml_node_t* root = load_single_document(text, document);
    std::unordered_map<std::string, std::string> values;
    if (root == nullptr) {
        return values;
    }
    for (const yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
        std::string key = yaml_scalar_value(document.get(), pair->key, "mapping key");
        // The value is read before the key is tested and moved. A nested value is therefore
        // refused even under an empty key, and the error text can still use the key.
        std::string value = yaml_scalar_value(document.get(), pair->value, "mapping value for key '" + key + "'");
        if (!key.empty()) {
            values[std::move(key)] = std::move(value);
        }
    }
    return values;
}

std::string YamlConfig::scalar(const std::string& key) const {
    const auto found = scalars.find(key);
    if (found == scalars.end()) {
        throw std::runtime_error("Missing yaml scalar key: " + key);
    }
    return found->second;
}

int32_t YamlConfig::get_int(const std::string& key) const {
    return convert_int(scalar(key));
}

float YamlConfig::get_float(const std::string& key) const {
    return convert_float(scalar(key));
}

// The default covers only an absent key; a key that is present with other text throws.
bool YamlConfig::get_bool(const std::string& key, bool default_value) const {
    const auto found = scalars.find(key);
    if (found == scalars.end()) {
        return default_value;
    }
    return parse_yaml_bool(found->second, key);
}

// Only absence gives an empty result. Text that cannot be converted throws, so a malformed value
// is not mistaken for a missing one.
std::optional<int32_t> YamlConfig::find_int(const std::string& key) const {
    const auto found = scalars.find(key);
    if (found == scalars.end()) {
        return std::nullopt;
    }
    return convert_int(found->second);
}

std::optional<float> YamlConfig::find_float(const std::string& key) const {
    const auto found = scalars.find(key);
    if (found == scalars.end()) {
        return std::nullopt;
    }
    return convert_float(found->second);
}

std::vector<std::string> YamlConfig::list(const std::string& key) const {
    const auto found = lists.find(key);
    // An empty sequence counts as missing, so callers get at least one item.
    if (found == lists.end() || found->second.empty()) {
        throw std::runtime_error("Missing yaml list key: " + key);
    }
    return found->second;
}

// One item that fails to convert abandons the whole list, and a missing or empty list throws from
// list().
std::vector<int32_t> YamlConfig::get_int_list(const std::string& key) const {
    std::vector<int32_t> values;
    for (const std::string& item : list(key)) {
        values.push_back(convert_int(item));
    }
    return values;
}

}  // namespace engine::model_spec
