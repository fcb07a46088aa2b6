#pragma once
// A desktop session shared by every test of a suite. The suite's SetUpTestSuite starts it into
// session_, or names why it cannot run here (skip_) or why it failed to start (error_); each
// test is then skipped or failed with that reason.
#include <gtest/gtest.h>

#include <string>

namespace testutil {

template <class Session>
class SharedSessionTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
  }

  static inline Session* session_ = nullptr;
  static inline std::string skip_, error_;
};

}  // namespace testutil
