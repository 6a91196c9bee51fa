/*
 * Runs a batch of encoded questions through an ONNX model and returns one probability list per
 * question. Opening a model builds a session in a shared runtime environment; a run then takes the
 * session's lock, refuses if an earlier run poisoned it, wraps the batch's vectors as tensors,
 * fetches the outputs and passes the logits to score_questions. Failures come back as errors, and
 * they fall into two kinds: those that leave the session usable and those that set the poisoned
 * flag for good. The inner function reports the second kind through a reference, and the outer one
 * records it while still holding the lock.
 */
#include "router/tarsi/session.hpp"

#include "router/tarsi/scoring.hpp"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <exception>
#include <string>

namespace plexa::router::tarsi {
namespace {

// Run pairs names with tensors by index, so this order must match the order of the inputs array in
// run_locked.
constexpr std::array<const char*, 5> kInputNames = {"input_ids", "attention_mask", "marker_pos",
                                                    "marker_mask", "qtype"};
constexpr std::string_view kLogits = "logits";

Ort::Env& environment() {
  // Never destroyed: sessions of classifiers still in flight at exit must not
  // outlive their environment.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "tarsi-router");
  return *env;
}

std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "element type " + std::to_string(static_cast<int>(type));
  }
}

// The element type is asked for only in the tensor case, since the other kinds have no tensor
// shape info to query.
std::string value_type_name(const Ort::Value& value) {
  auto info = value.GetTypeInfo();
  switch (info.GetONNXType()) {
    case ONNX_TYPE_TENSOR:
      return "tensor of " + element_type_name(info.GetTensorTypeAndShapeInfo().GetElementType());
    case ONNX_TYPE_SEQUENCE: return "sequence";
    case ONNX_TYPE_MAP: return "map";
    case ONNX_TYPE_OPTIONAL: return "optional";
    case ONNX_TYPE_SPARSETENSOR: return "sparse tensor";
    default: return "value of unknown kind";
  }
}

// Holds the "one inference inside" count for the peak a test reads.
class InsideCount {
 public:
  InsideCount(std::atomic<int>& inside, std::atomic<int>& peak) : inside_(inside) {
    int now = ++inside_;
    // A failed exchange reloads seen with the current peak, so the loop ends either when this
    // thread stores its count or when another has stored one at least as high. The peak therefore
    // never goes down.
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  ~InsideCount() { --inside_; }

 private:
  std::atomic<int>& inside_;
};

}  // namespace

base::Result<std::shared_ptr<InferenceSession>> InferenceSession::open(
    const std::filesystem::path& model) {
  // Starts as an empty handle so that the real construction happens inside the try, where a
  // runtime exception becomes an Error.
  Ort::SessionOptions options{nullptr};
  try {
    Ort::Env& env = environment();
    options = Ort::SessionOptions();
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(4);
    // The inner try adds the model's path to load failures. Failures of the environment or the
    // options reach the outer handler and carry no path, as they do not concern the model.
    try {
      auto session = std::make_unique<Ort::Session>(env, model.c_str(), options);
      // The constructor is private, so std::make_shared could not call it.
      return std::shared_ptr<InferenceSession>(new InferenceSession(std::move(session)));
    } catch (const Ort::Exception& e) {
      return base::Error(e.what()).context("loading " + model.string());
    }
  } catch (const Ort::Exception& e) {
    return base::Error(e.what());
  }
}

InferenceSession::InferenceSession(std::unique_ptr<Ort::Session> session)
    : session_(std::move(session)) {}

InferenceSession::~InferenceSession() = default;

bool InferenceSession::poisoned() const {
  std::lock_guard lock(mu_);
  return poisoned_;
}

base::Result<std::vector<std::vector<float>>> InferenceSession::run(
    const ClassifierBatch& batch, std::span<const EncodedSequence> sequences,
    const TarsiConfig& config) {
  std::lock_guard lock(mu_);
  // Read under the lock, so a run that was waiting while another one poisoned the session sees the
  // flag. A refused run returns before it is counted.
  if (poisoned_) return base::Error("tarsi session poisoned");
  // Declared after the lock and so destroyed before it is released. In the other order the next
  // run could enter before the count drops, and the peak would read 2.
  InsideCount count(inside_, max_inside_);
  bool poison = false;
  try {
    auto result = run_locked(batch, sequences, config, poison);
    if (poison) poisoned_ = true;
    return result;
  } catch (const std::exception& e) {
    poisoned_ = true;
    return base::Error(std::string("inference ended abnormally: ") + e.what());
  } catch (...) {
    poisoned_ = true;
    return base::Error("inference ended abnormally");
  }
}

base::Result<std::vector<std::vector<float>>> InferenceSession::run_locked(
    const ClassifierBatch& batch, std::span<const EncodedSequence> sequences,
    const TarsiConfig& config, bool& poison) {
  const auto B = static_cast<std::int64_t>(batch.rows);
  const auto L = static_cast<std::int64_t>(batch.columns);
  const auto M = static_cast<std::int64_t>(batch.markers);
  const std::array<std::int64_t, 2> ids_shape{B, L};
  const std::array<std::int64_t, 2> marker_shape{B, M};
  const std::array<std::int64_t, 1> qtype_shape{B};

  // The runtime only reads the inputs; the casts drop const for its C API.
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor borrows the vector's memory instead of copying it, so the batch has to stay alive
  // and unchanged until Run returns.
  auto i64 = [&](const std::vector<std::int64_t>& data, std::span<const std::int64_t> shape) {
    return Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(data.data()),
                                                  data.size(), shape.data(), shape.size());
  };
  std::array<Ort::Value, 5> inputs = {
      i64(batch.input_ids, ids_shape),
      i64(batch.attention_mask, ids_shape),
      i64(batch.marker_pos, marker_shape),
      Ort::Value::CreateTensor(memory, const_cast<std::uint8_t*>(batch.marker_mask.data()),
                               batch.marker_mask.size(), marker_shape.data(), marker_shape.size(),
                               ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL),
      i64(batch.qtype, qtype_shape),
  };

  // Every output is fetched and "logits" picked by name, so a model with
  // other outputs still runs and one without it is caught after the run.
  std::vector<std::string> output_names = session_->GetOutputNames();
  std::vector<const char*> output_ptrs;
  // These pointers refer to the strings in output_names, which must not be changed before Run is
  // done with them.
  for (const auto& n : output_names) output_ptrs.push_back(n.c_str());

  std::vector<Ort::Value> outputs;
  try {
    // A runtime refusal, such as a wrong input type, is caught here and returned with poison still
    // false. It never reaches the handlers in run, which would poison the session.
    outputs = session_->Run(Ort::RunOptions{nullptr}, kInputNames.data(), inputs.data(),
                            inputs.size(), output_ptrs.data(), output_ptrs.size());
  } catch (const Ort::Exception& e) {
    return base::Error(e.what());
  }

  const Ort::Value* logits = nullptr;
  for (std::size_t i = 0; i < output_names.size() && i < outputs.size(); ++i)
    if (output_names[i] == kLogits) logits = &outputs[i];
  if (!logits) {
    poison = true;
    return base::Error("the model has no output named logits");
  }
  // Has to come before the data is read as floats. A wrong type is an error that does not poison,
  // so a later run tries the model again.
  if (!logits->IsTensor() ||
      logits->GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return base::Error("logits: expected a tensor of float32, got a " + value_type_name(*logits));

  const std::size_t count = logits->GetTensorTypeAndShapeInfo().GetElementCount();
  std::span<const float> values(logits->GetTensorData<float>(), count);
  // The span carries the real element count, so a short output is detected instead of read past
  // its end. The lists own their floats and outlive the output tensors.
  auto scored = score_questions(values, batch, sequences, config);
  if (!scored.ok()) poison = true;
  return scored;
}

}  // namespace plexa::router::tarsi
