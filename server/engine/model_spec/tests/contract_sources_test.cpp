/*
 * Checks what validate_resource_source reports for one entry of a contract's sources. A source
 * declares named roots, and its file and tensor entries refer to them in the form "root:path", so
 * the rows cover both the shape of each member and whether a reference leads to a declared root.
 * Each row is a complete source document with the full message expected, and the separate test at
 * the end fixes the order in which the groups are read.
 */
#include "engine/model_spec/contract_sources.h"

#include <gtest/gtest.h>

#include "engine/model_spec/tests/contract_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::model_spec {
namespace {

using engine::testing::thrown_message;
using test_support::json;

// The label stands for the first element of "sources", so every expected path starts with
// "L.sources[0]".
std::string source_fault(const std::string& source_json) {
    return thrown_message([&] { validate_resource_source(json(source_json), "L.sources[0]"); });
}

// Where a fault is placed depends on its kind. For a tensor object, a malformed reference is
// reported at ".source", but an unknown root at the entry itself, as in "tensors.w: unknown root
// 'other'".
TEST(ContractSources, first_fault_is_reported_at_its_place) {
    struct Case {
        const char* source;
        const char* fault;
    };
    // The first colon ends the root, so "model:sub/dir:x.bin" refers to root "model" and the rest
    // may hold more colons. The path may be empty, as in "model:", but the root may not, so
    // ":config.json" is invalid just like a text without a colon. An entry may be a plain
    // reference or an object with "source", in files and tensors alike. The row with root "other"
    // and an empty prefix shows that the prefix is checked before the root is looked up. "roots"
    // may be empty as long as nothing refers to a root.
    const Case cases[] = {
        {R"({"format": "gguf", "roots": {}})", "no error"},
        {R"([])", "L.sources[0]: expected object"},
        {R"({"roots": {}})", "L.sources[0]: missing required field 'format'"},
        {R"({"format": "GGUF", "roots": {}})", "L.sources[0].format: unknown format 'GGUF'"},
        {R"({"format": "", "roots": {}})", "L.sources[0].format: expected non-empty string"},
        {R"({"format": "onnx"})", "L.sources[0]: missing required field 'roots'"},
        {R"({"format": "onnx", "roots": null})", "L.sources[0].roots: expected object"},
        {R"({"format": "onnx", "roots": {"": "."}})", "L.sources[0].roots: root id must not be empty"},
        {R"({"format": "onnx", "roots": {"model": ""}})", "L.sources[0].roots.model: expected non-empty string"},
        {R"({"format": "gguf", "roots": {}, "files": null})", "L.sources[0].files: expected object"},
        {R"({"format": "gguf", "roots": {}, "files": {}})", "no error"},
        {R"({"format": "gguf", "roots": {"model": "."}, "files": {"": "model:x"}})",
         "L.sources[0].files: resource id must not be empty"},
        {R"({"format": "gguf", "roots": {"model": "."}, "files": {"config": "config.json"}})",
         "L.sources[0].files.config: invalid resource reference 'config.json'"},
        {R"({"format": "gguf", "roots": {"model": "."}, "files": {"config": ":config.json"}})",
         "L.sources[0].files.config: invalid resource reference ':config.json'"},
        {R"({"format": "gguf", "roots": {"model": "."}, "optional_files": {"config": ""}})",
         "L.sources[0].optional_files.config: invalid resource reference ''"},
        {R"({"format": "gguf", "roots": {"model": "."}, "files": {"a": "model:config.json", "b": "model:",
             "c": "model:sub/dir:x.bin"}})",
         "no error"},
        {R"({"format": "gguf", "roots": {}, "files": {"config": "model:config.json"}})",
         "L.sources[0].files.config: unknown root 'model'"},
        {R"({"format": "gguf", "roots": {"w": "."}, "tensors": {"w": {"source": "w:", "prefix": "encoder"}}})",
         "no error"},
        {R"({"format": "gguf", "roots": {"w": "."}, "tensors": {"w": {"prefix": "encoder"}}})",
         "L.sources[0].tensors.w: missing required field 'source'"},
        {R"({"format": "gguf", "roots": {"w": "."}, "tensors": {"w": {"source": "w:", "prefix": ""}}})",
         "L.sources[0].tensors.w.prefix: expected non-empty string"},
        {R"({"format": "gguf", "roots": {"w": "."}, "tensors": {"w": {"source": "weights"}}})",
         "L.sources[0].tensors.w.source: invalid resource reference 'weights'"},
        {R"({"format": "gguf", "roots": {"w": "."}, "tensors": {"w": {"source": 3}}})",
         "L.sources[0].tensors.w.source: expected non-empty string"},
        {R"({"format": "gguf", "roots": {"w": "."}, "tensors": {"w": {"source": "other:", "prefix": ""}}})",
         "L.sources[0].tensors.w.prefix: expected non-empty string"},
        {R"({"format": "gguf", "roots": {"w": "."}, "tensors": {"w": {"source": "other:"}}})",
         "L.sources[0].tensors.w: unknown root 'other'"},
        {R"({"format": "gguf", "roots": {"w": "."}, "tensors": {"w": 5}})", "L.sources[0].tensors.w: expected object"},
        {R"({"format": "gguf", "roots": {"w": "."}, "tensors": {"w": ["w:"]}})",
         "L.sources[0].tensors.w: expected object"},
        {R"({"format": "gguf", "roots": {"w": "."}, "files": {"x": {"source": "w:a"}}, "tensors": {"x": "w:a"},
             "extra": 1})",
         "no error"},
    };
    for (const Case& c : cases) {
        // The source text is streamed because all rows share this line.
        EXPECT_EQ(source_fault(c.source), c.fault) << c.source;
    }
}

// Both references name undeclared roots, so the one reported reveals the order. It follows the
// validator and not the document, which keeps the message the same however the members are
// arranged.
TEST(ContractSources, groups_are_checked_in_a_fixed_order) {
    // "tensors" is written first but "files" is checked first.
    EXPECT_EQ(source_fault(R"({"format": "gguf", "roots": {}, "tensors": {"t": "x:"}, "files": {"f": "y:"}})"),
              "L.sources[0].files.f: unknown root 'y'");
}

}  // namespace
}  // namespace engine::model_spec
