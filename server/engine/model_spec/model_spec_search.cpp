// The two contract searches, the reading of what they return, and the messages that tell a user how
// to provide a missing contract.
#include "engine/model_spec/model_spec_search.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "engine/assets/gguf_model_file.h"
#include "engine/core/text_utils.h"
#include "engine/model_spec/builtin_model_specs.h"
#include "engine/model_spec/model_spec_context.h"
#include "engine/model_spec/model_spec_validation.h"

namespace engine::model_spec {
namespace fs = std::filesystem;
namespace {

// The pseudo roots name no real folder. A search returns root / "<family>.json", and
// read_model_spec_json tells the source from the parent and the family from the stem. Real files
// cannot collide with them, because the searches return an existing file in canonical, absolute
// form.
const fs::path kEmbeddedRoot = "@gguf";
const fs::path kBuiltinRoot = "@builtin";
constexpr const char* kSpecFolderName = "model_specs";
constexpr const char* kSpecBesideModelName = "model_spec.json";
// The one family whose GGUF packages predate embedded contracts and may rely on installed ones.
constexpr std::string_view kFamilyWithoutEmbeddedContract = "minimax_h3";

bool has_builtin_spec(const std::string& family) {
    return builtin_model_specs().contains(family);
}

fs::path spec_file_name(const std::string& family) {
    return fs::path(family + ".json");
}

// Matches exactly one level below the root: "@gguf/a.json" is under "@gguf", while
// "@gguf/x/a.json" has the parent "@gguf/x" and counts as an ordinary file path.
bool is_under_pseudo_root(const fs::path& path, const fs::path& root) {
    return path.parent_path() == root;
}

// A model path that is itself a GGUF file wins; for other paths, such as a model folder, the
// choice is left to assets::find_model_gguf. An empty result means the model is not loaded from a
// GGUF, which resolve_model_contract_spec_path treats differently from a GGUF without a contract.
std::optional<fs::path> find_context_gguf(const ModelSpecContext& context) {
    if (!context.model_path) {
        return std::nullopt;
    }
    if (is_gguf_path(*context.model_path)) {
        return fs::weakly_canonical(*context.model_path);
    }
    if (std::optional<fs::path> found = assets::find_model_gguf(*context.model_path)) {
        return fs::weakly_canonical(*found);
    }
    return std::nullopt;
}

// Reads the context GGUF's embedded contract once per scope. A failure is kept and raised again by
// every later call of the scope: going on as if the GGUF embedded nothing would silently pick another
// contract for a model whose file cannot be read.
void prime_embedded_model_spec(ModelSpecContext& context) {
    if (context.primed) {
        if (context.embedded_spec_failure) {
            std::rethrow_exception(context.embedded_spec_failure);
        }
        return;
    }
    // Set before the read, so that a read that throws still counts as the one read of this scope.
    // Set afterwards, it would stay false on failure, and the next call would open the file again
    // instead of raising the kept exception.
    context.primed = true;
    try {
        if (const std::optional<fs::path> gguf = find_context_gguf(context)) {
            context.embedded_spec = assets::read_gguf_embedded_model_spec(*gguf);
        }
    } catch (...) {
        context.embedded_spec_failure = std::current_exception();
        throw;
    }
}

// A mismatch ends the search instead of falling through to other sources, since a contract found
// elsewhere would then be applied to a file that declares itself to be another family.
void require_embedded_family(const assets::EmbeddedModelSpec& embedded, const std::string& family) {
    if (embedded.family != family) {
        throw std::runtime_error("GGUF embeds model spec for family '" + embedded.family + "', not '" + family + "'");
    }
}

// An override is final: both searches return its result directly, so a missing file is an error
// and no other source is tried. A folder serves several families, because the family's file name
// is appended to it.
fs::path resolve_override(const fs::path& spec_override, const std::string& family) {
    fs::path candidate = spec_override;
    if (fs::is_directory(candidate)) {
        candidate /= spec_file_name(family);
    }
    if (!fs::is_regular_file(candidate)) {
        throw std::runtime_error("model spec override not found: " + candidate.string());
    }
    return fs::weakly_canonical(candidate);
}

// Returns false for a missing file and for one that declares another family, so the search moves
// on to the next candidate. A file that exists but cannot be parsed, or has no readable "family",
// stops the search with an exception that names it, so a broken contract is not passed over
// unnoticed.
bool check_candidate_model_spec(const fs::path& candidate, const std::string& family) {
    // With the error_code overload, a path that cannot be inspected counts as no candidate instead
    // of throwing, which matters as the walk goes through folders the user may have no access to.
    std::error_code error;
    if (!fs::is_regular_file(candidate, error)) {
        return false;
    }
    try {
        return io::json::parse_json_file(candidate).at("family").as_string() == family;
    } catch (const std::exception& failure) {
        throw std::runtime_error("invalid candidate model spec '" + candidate.string() + "' while resolving family '" +
                                 family + "': " + failure.what());
    }
}

// "<folder>/model_specs/<family>.json" for the current folder and each of its ancestors, root included.
std::vector<fs::path> walk_candidates(const std::string& family) {
    std::vector<fs::path> candidates;
    fs::path folder = fs::current_path();
    while (true) {
        candidates.push_back(folder / kSpecFolderName / spec_file_name(family));
        // The parent of a root path is that path itself, which ends the walk. From "/srv/app" the
        // candidates lie in "/srv/app/model_specs", "/srv/model_specs" and "/model_specs", so the
        // nearest folder comes first.
        const fs::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) {
            return candidates;
        }
        folder = parent;
    }
}

// The order of the list is the priority: later candidates are not even opened once one is
// accepted, so a broken file further down does no harm.
std::optional<fs::path> first_accepted(const std::vector<fs::path>& candidates, const std::string& family) {
    for (const fs::path& candidate : candidates) {
        if (check_candidate_model_spec(candidate, family)) {
            return fs::weakly_canonical(candidate);
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_spec_in_directories(const std::string& family) {
    return first_accepted(walk_candidates(family), family);
}

// Places near the model come before the walk. For the model "/m/voice/a.gguf" and family "f" they
// are "/m/voice/model_specs/f.json", "/m/voice/f.json", "/m/voice/model_spec.json" and
// "/m/model_specs/f.json". A place that the walk repeats is merely checked twice.
std::vector<fs::path> spec_search_candidates(const ModelSpecContext& context, const std::string& family) {
    std::vector<fs::path> candidates;
    const fs::path file_name = spec_file_name(family);
    if (context.model_path) {
        const fs::path& model_path = *context.model_path;
        const fs::path base = fs::is_directory(model_path) ? model_path : model_path.parent_path();
        candidates.push_back(base / kSpecFolderName / file_name);
        candidates.push_back(base / file_name);
        // This file name does not carry the family, so only the "family" comparison in
        // check_candidate_model_spec keeps it from being taken for another family's contract.
        candidates.push_back(base / kSpecBesideModelName);
        candidates.push_back(base.parent_path() / kSpecFolderName / file_name);
    }
    for (fs::path& candidate : walk_candidates(family)) {
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// Called once a search has found nothing. An empty result means there is no GGUF file to talk
// about, and the caller then raises its own general message.
std::string spec_not_found_hint(const ModelSpecContext& context, const std::string& family) {
    if (!context.model_path) {
        return {};
    }
    const std::vector<fs::path> files = assets::list_gguf_files(*context.model_path);
    if (files.empty()) {
        return {};
    }
    if (files.size() == 1) {
        return "GGUF has no embedded model spec for family '" + family + "': " + files.front().string() +
               "; install model_specs/" + family + ".json next to it, or pass --model-spec-override";
    }
    return describe_multiple_gguf_files(*context.model_path, files);
}

void warn_legacy_embedded_spec(ModelSpecContext& context, const std::string& family) {
    // The insertion is also the test: `second` is false when the family was already in the set, so
    // the warning is printed on the first call only.
    if (!context.legacy_warned_families.insert(family).second) {
        return;
    }
    std::cerr << "[warning][model_spec] GGUF for family '" << family
              << "' embeds a legacy model spec. Using the current schema-v1 model contract from the installed "
                 "mellorin runtime for option validation. Regenerate the GGUF to make the package fully "
                 "standalone."
              << std::endl;
}

}  // namespace

fs::path resolve_model_spec_path(std::string_view family_view) {
    const std::string family(family_view);
    ModelSpecContext& context = model_spec_context();
    if (context.spec_override) {
        return resolve_override(*context.spec_override, family);
    }
    // Comes before the compiled-in and folder lookups, so that a GGUF that cannot be read ends the
    // search here by exception.
    prime_embedded_model_spec(context);
    if (context.embedded_spec) {
        require_embedded_family(*context.embedded_spec, family);
        // The path stands for the contract cached in this thread's context, so it has to be read
        // on the same thread and within the same scope. Once the scope ends, the cache is emptied.
        return kEmbeddedRoot / spec_file_name(family);
    }
    // A compiled-in contract hides files of the same family beside the model or in "model_specs"
    // folders; here only an override or an embedded contract goes before it.
    if (has_builtin_spec(family)) {
        return kBuiltinRoot / spec_file_name(family);
    }
    if (std::optional<fs::path> found = first_accepted(spec_search_candidates(context, family), family)) {
        return *found;
    }
    std::string hint = spec_not_found_hint(context, family);
    if (!hint.empty()) {
        throw std::runtime_error(hint);
    }
    throw std::runtime_error("model spec not found for family '" + family +
                             "' (provide --model-spec-override, embed it in the GGUF, enable "
                             "MELLORIN_DEPLOYMENT_BUILD, or install model_specs/" +
                             family + ".json)");
}

fs::path find_model_spec(std::string family) {
    return resolve_model_spec_path(family);
}

fs::path resolve_model_contract_spec_path(std::string_view family_view) {
    const std::string family(family_view);
    ModelSpecContext& context = model_spec_context();
    if (context.spec_override) {
        return resolve_override(*context.spec_override, family);
    }
    bool legacy = false;
    // The GGUF is looked up separately from priming because its mere presence matters here: a GGUF
    // that embeds nothing is refused, while a model without a GGUF goes on to the installed
    // contracts.
    if (const std::optional<fs::path> gguf = find_context_gguf(context)) {
        prime_embedded_model_spec(context);
        if (context.embedded_spec) {
            require_embedded_family(*context.embedded_spec, family);
            const io::json::Value embedded = io::json::parse_json(context.embedded_spec->json);
            // Only the presence of "schema_version" is tested, not its value. An embedded contract
            // with version 2 is therefore chosen here, and validate_model_spec rejects it when it
            // is read.
            if (embedded.is_object() && embedded.find("schema_version") != nullptr) {
                return kEmbeddedRoot / spec_file_name(family);
            }
            warn_legacy_embedded_spec(context, family);
            // Lets the search go on below to installed and compiled-in contracts, past the refusal
            // of GGUF files without a contract.
            legacy = true;
        } else if (family == kFamilyWithoutEmbeddedContract) {
            if (std::optional<fs::path> found = find_spec_in_directories(family)) {
                return *found;
            }
            if (has_builtin_spec(family)) {
                return kBuiltinRoot / spec_file_name(family);
            }
        }
        // Also reached by the exempt family when neither lookup above found a contract.
        if (!legacy) {
            throw std::runtime_error("GGUF for family '" + family +
                                     "' does not embed an mellorin model spec: " + gguf->string() +
                                     ". Published GGUF packages must embed a model spec; regenerate the GGUF or "
                                     "pass --model-spec-override.");
        }
    }
    // Installed files come before compiled-in contracts, the reverse of resolve_model_spec_path,
    // so a file in a "model_specs" folder can replace the compiled-in contract.
    if (std::optional<fs::path> found = find_spec_in_directories(family)) {
        return *found;
    }
    if (has_builtin_spec(family)) {
        return kBuiltinRoot / spec_file_name(family);
    }
    std::string hint = spec_not_found_hint(context, family);
    if (!hint.empty()) {
        throw std::runtime_error(hint);
    }
    if (legacy) {
        throw std::runtime_error("GGUF for family '" + family +
                                 "' embeds a legacy model spec, but no current schema-v1 model contract was found. "
                                 "Install model_specs/" +
                                 family +
                                 ".json, enable MELLORIN_DEPLOYMENT_BUILD, regenerate the GGUF, or pass "
                                 "--model-spec-override.");
    }
    throw std::runtime_error("model contract spec not found for family '" + family +
                             "' (provide --model-spec-override, install model_specs/" + family +
                             ".json, enable MELLORIN_DEPLOYMENT_BUILD, or embed it in the GGUF)");
}

io::json::Value read_model_spec_json(const fs::path& path) {
    io::json::Value document;
    const std::string stem = path.stem().string();
    if (is_under_pseudo_root(path, kEmbeddedRoot)) {
        ModelSpecContext& context = model_spec_context();
        // Does nothing if the search already primed this scope; otherwise it loads the contract
        // now or raises the failure kept from before.
        prime_embedded_model_spec(context);
        // Catches a pseudo path built for another family or kept from an earlier scope, whose
        // model embedded a different contract.
        if (!context.embedded_spec || stem != context.embedded_spec->family) {
            throw std::runtime_error("embedded GGUF model spec is not available for: " + stem);
        }
        document = io::json::parse_json(context.embedded_spec->json);
        // The GGUF gives the family apart from the JSON text, and the searches compared only the
        // former, so the two must agree before the document is used.
        if (document.at("family").as_string() != context.embedded_spec->family) {
            throw std::runtime_error("embedded GGUF model spec family metadata does not match its JSON");
        }
    } else if (is_under_pseudo_root(path, kBuiltinRoot) && has_builtin_spec(stem)) {
        document = io::json::parse_json(builtin_model_specs().at(stem));
    } else {
        document = io::json::parse_json_file(path);
    }
    // Each of the three sources passes through this check, so callers never receive a document
    // that has not been validated.
    validate_model_spec(document, describe_model_spec_source(path));
    return document;
}

io::json::Value load_model_spec(const fs::path& path) {
    return read_model_spec_json(path);
}

std::string describe_model_spec_source(const fs::path& path) {
    if (is_under_pseudo_root(path, kEmbeddedRoot)) {
        return "embedded GGUF model spec for family '" + path.stem().string() + "'";
    }
    if (is_under_pseudo_root(path, kBuiltinRoot)) {
        return "builtin model spec for family '" + path.stem().string() + "'";
    }
    return "model spec '" + path.string() + "'";
}

bool is_gguf_path(const fs::path& path) {
    if (!fs::is_regular_file(path)) {
        return false;
    }
    return core::ascii_lower(path.extension().string()) == ".gguf";
}

std::string source_format(const io::json::Value& source) {
    return source.at("format").as_string();
}

std::string describe_multiple_gguf_files(const fs::path& folder, const std::vector<fs::path>& files) {
    std::string names;
    for (const fs::path& file : files) {
        if (!names.empty()) {
            names += ", ";
        }
        // File names alone are enough, since the message prints the folder once.
        names += file.filename().string();
    }
    return "model directory contains " + std::to_string(files.size()) + " GGUF files: " + folder.string() +
           "; found: " + names + "; pass one of them directly with --model, or keep a single GGUF in the directory";
}

}  // namespace engine::model_spec
