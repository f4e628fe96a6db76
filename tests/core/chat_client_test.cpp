/*
 * Checks the address used for chat requests: the built-in one by default, or the environment
 * variable's base with the path added.
 */
#include "core/chat_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace core {
namespace {

TEST(ChatServiceUrl, DefaultsToTheServiceAndYieldsToTheEnvironment) {
  const char* saved = std::getenv("QUORVANE_CHAT_URL");
  // Copied because changing the environment can invalidate the pointer that getenv returned.
  const std::string savedValue = saved != nullptr ? saved : "";
  ::unsetenv("QUORVANE_CHAT_URL");
  EXPECT_EQ(core::ChatCompletionsUrl(), "https://api.openai.com/v1/chat/completions");
  ::setenv("QUORVANE_CHAT_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(core::ChatCompletionsUrl(), "http://127.0.0.1:9/v1/chat/completions");
  if (saved != nullptr) ::setenv("QUORVANE_CHAT_URL", savedValue.c_str(), 1);
  else ::unsetenv("QUORVANE_CHAT_URL");
}

}  // namespace
}  // namespace core
