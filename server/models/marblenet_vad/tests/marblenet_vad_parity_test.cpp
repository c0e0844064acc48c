// Our MarbleNet front end, graph and segmentation against the plain-torch reference
// (tests/reference/marblenet_reference.py) on a package of seeded random weights made by
// tools/marblenet_vad/make_marblenet_package.py. The build makes the package and the reference outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/json_value.h"
#include "models/marblenet_vad/marblenet_vad_architecture.h"
#include "models/marblenet_vad/marblenet_vad_features.h"
#include "models/marblenet_vad/marblenet_vad_loader.h"
#include "models/marblenet_vad/marblenet_vad_session.h"

namespace engine::models::marblenet_vad {
namespace {

namespace fs = std::filesystem;
using io::json::Value;

// The reference computes the spectrum with torch's FFT and the network in float64; our FFT and the F32
// graph round differently. Observed: features 6e-6, logits 2e-6 (F32 weights). The
// tolerances leave well over an order of magnitude of room and stay far below any threshold decision: the
// reference picks its threshold in a gap of at least 2e-3 between frame probabilities.
constexpr float kFeatureTolerance = 2e-4f;
constexpr float kLogitTolerance = 2e-4f;
constexpr float kProbabilityTolerance = 1e-4f;
constexpr float kConfidenceTolerance = 1e-4f;

// One recording with the reference's results for it; expected stays a JSON document from which
// each test takes the members it compares.
struct ReferenceCase {
    std::string name;
    runtime::AudioBuffer audio;
    Value expected;
};

// The reference numbers are narrowed to float here, so a comparison includes their own F32
// rounding as well as ours.
std::vector<float> numbers(const Value& array) {
    std::vector<float> values;
    for (const Value& item : array.as_array()) {
        values.push_back(static_cast<float>(item.as_number()));
    }
    return values;
}

// Reads <name>.json and <name>.f32 from the folder named by the build macro. The sample file has
// no header, so its size gives the sample count, and the rate and channel count come from the JSON
// document.
ReferenceCase load_case(const std::string& name) {
    const fs::path dir = MELLORIN_MARBLENET_PARITY_DIR;
    ReferenceCase result{name, {}, io::json::parse_json_file(dir / "reference" / (name + ".json"))};
    std::ifstream in(dir / "reference" / (name + ".f32"), std::ios::binary);
    const auto bytes = static_cast<size_t>(fs::file_size(dir / "reference" / (name + ".f32")));
    result.audio.samples.resize(bytes / sizeof(float));
    in.read(reinterpret_cast<char*>(result.audio.samples.data()), static_cast<std::streamsize>(bytes));
    result.audio.sample_rate = static_cast<int32_t>(result.expected.at("sample_rate").as_int64());
    result.audio.channels = static_cast<int32_t>(result.expected.at("channels").as_int64());
    return result;
}

// Compares only up to the shorter length, so a missing tail would not show in the result; the
// feature test asserts equal sizes before calling it.
float max_abs_difference(const std::vector<float>& actual, const std::vector<float>& expected) {
    float worst = 0.0f;
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        worst = std::max(worst, std::fabs(actual[i] - expected[i]));
    }
    return worst;
}

// Passes the package folder rather than the weights file, so the loader's own file lookup is part
// of what these tests run.
std::unique_ptr<MarbleNetVADLoadedModel> load_package() {
    runtime::ModelLoadRequest request;
    request.model_path = fs::path(MELLORIN_MARBLENET_PARITY_DIR) / "package";
    return load_marblenet_vad_model(request);
}

// The weight type goes in as option text, the way a caller would select it, so parsing the option
// is covered too.
std::unique_ptr<MarbleNetVADSession> make_session(const MarbleNetVADLoadedModel& model, const char* weight_type) {
    runtime::SessionOptions options;
    options.threads = 2;
    options.values[kWeightTypeOption] = weight_type;
    return std::make_unique<MarbleNetVADSession>(
        runtime::TaskSpec{runtime::VoiceTaskKind::Vad, runtime::RunMode::Offline}, options, model.assets());
}

// The parameter is the base name of a reference case, from which load_case forms both file names.
class MarbleNetParity : public ::testing::TestWithParam<const char*> {};

// Needs no session: the front end reads only the loaded description, so a failure here points at
// the features and not at the graph.
TEST_P(MarbleNetParity, features_match_the_reference) {
    const ReferenceCase reference = load_case(GetParam());
    const auto model = load_package();
    const std::vector<float> features = extract_marblenet_features(*model->assets(), reference.audio);
    const std::vector<float> expected = numbers(reference.expected.at("features"));
    ASSERT_EQ(features.size(), expected.size());
    const float error = max_abs_difference(features, expected);
    // Puts the measured error in the test report even when the test passes, so drift towards the
    // tolerance can be seen.
    RecordProperty("max_abs_error", std::to_string(error));
    EXPECT_LE(error, kFeatureTolerance) << reference.name;
}

// Uses F32 weights so that rounding from weight storage stays out of the comparison. The row and
// column counts are asserted first because the values are compared as flat lists.
TEST_P(MarbleNetParity, logits_and_probabilities_match_the_reference) {
    const ReferenceCase reference = load_case(GetParam());
    const auto model = load_package();
    const auto session = make_session(*model, "f32");
    const MarbleNetLogits logits = session->runtime().compute_logits(reference.audio);
    ASSERT_EQ(logits.rows, reference.expected.at("logits_rows").as_int64());
    ASSERT_EQ(logits.cols, reference.expected.at("logits_cols").as_int64());
    const float logit_error = max_abs_difference(logits.values, numbers(reference.expected.at("logits")));
    // The probabilities come from our own logits, not from the reference's, so this error includes
    // what the logits already carry.
    const float probability_error =
        max_abs_difference(marblenet_speech_probabilities(logits), numbers(reference.expected.at("probabilities")));
    RecordProperty("max_abs_logit_error", std::to_string(logit_error));
    EXPECT_LE(logit_error, kLogitTolerance) << reference.name;
    EXPECT_LE(probability_error, kProbabilityTolerance) << reference.name;
}

// Runs the whole session on weights in their stored type, with the threshold the reference used.
TEST_P(MarbleNetParity, segments_match_the_reference) {
    const ReferenceCase reference = load_case(GetParam());
    const auto model = load_package();
    const auto session = make_session(*model, "native");
    runtime::TaskRequest request;
    request.audio_input = reference.audio;
    // to_string keeps six decimals and so moves the threshold by at most 5e-7, far less than the
    // gap of 2e-3 around it.
    request.options["threshold"] = std::to_string(reference.expected.at("threshold").as_number());
    session->prepare(runtime::make_prepare_request(request));
    const runtime::TaskResult result = session->run(request);

    const auto& expected = reference.expected.at("segments").as_array();
    ASSERT_EQ(result.segments.size(), expected.size()) << reference.name;
    // With no expected segments the loop below would check nothing and the test would pass without
    // meaning.
    ASSERT_FALSE(expected.empty());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Boundaries are compared exactly: they are whole samples derived from frame numbers, so
        // they agree once the same frames count as speech. Only the confidence carries rounding.
        EXPECT_EQ(result.segments[i].start_sample, expected[i].at("start_sample").as_int64()) << i;
        EXPECT_EQ(result.segments[i].end_sample, expected[i].at("end_sample").as_int64()) << i;
        EXPECT_NEAR(result.segments[i].confidence, expected[i].at("confidence").as_number(), kConfidenceTolerance);
        // frame_count() counts samples per channel, which is the unit of the segment bounds; for
        // stereo the interleaved buffer holds twice as many values.
        EXPECT_LE(result.segments[i].end_sample, reference.audio.frame_count());
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, MarbleNetParity, ::testing::Values("mono", "stereo"));

// Lower-precision storage of the convolution weights stays close to the F32 reference; the bounds are
// those of the storage types' rounding carried through five blocks (observed maximum errors in comments).
struct PrecisionCase {
    // Serves both as the option value and, through the name generator below, as the test's name.
    const char* weight_type;
    float logit_tolerance;
};

class MarbleNetPrecision : public ::testing::TestWithParam<PrecisionCase> {};

// Only the type in which the weights are stored differs from the F32 logits test, so the error
// measured here is mainly that of the storage type.
TEST_P(MarbleNetPrecision, logits_stay_close_to_the_reference) {
    const ReferenceCase reference = load_case("mono");
    const auto model = load_package();
    const auto session = make_session(*model, GetParam().weight_type);
    const MarbleNetLogits logits = session->runtime().compute_logits(reference.audio);
    const float error = max_abs_difference(logits.values, numbers(reference.expected.at("logits")));
    RecordProperty("max_abs_logit_error", std::to_string(error));
    EXPECT_LE(error, GetParam().logit_tolerance) << GetParam().weight_type;
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, MarbleNetPrecision,
                         ::testing::Values(PrecisionCase{"f16", 2e-2f},    // observed 4.6e-3
                                           PrecisionCase{"bf16", 1e-1f},   // observed 1.9e-2
                                           PrecisionCase{"q8_0", 1e-1f}),  // observed 2.9e-2
                         [](const ::testing::TestParamInfo<PrecisionCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, which the listed types satisfy.
                             return std::string(info.param.weight_type);
                         });

}  // namespace
}  // namespace engine::models::marblenet_vad
