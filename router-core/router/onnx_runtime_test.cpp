#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <string>

// The classifier links the npm-installed ONNX Runtime; this proves the headers
// and the shared library agree and that an environment can be created.
TEST(OnnxRuntime, CreatesEnvironmentAndReportsVersion) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  std::string version = base->GetVersionString();
  EXPECT_EQ(version.rfind("1.30", 0), 0u) << version;
  ASSERT_NE(base->GetApi(ORT_API_VERSION), nullptr);
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "plexa-smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
}
