/*
 * Checks that ResultName maps each listed result code to its exact name string, and that any code
 * outside the table, negative or above it, gets the fallback name.
 */
#include "utils/u_result.h"

#include <gtest/gtest.h>

TEST(ResultName, NamesEveryCodeOfTheTable) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {0, "RESULT OK"},
      {1, "RESULT ERROR"},
      {5, "RESULT EOF"},
      {7, "RESULT DATA ERROR"},
      {21, "RESULT_NO_ANSWER"},
      {25, "RESULT_LENGHT_ERROR"},
      {33, "RESULT_DATA_ALLOC_ERROR"},
      {34, "I DONT KNOWN"},
      {35, "I DONT KNOWN"},
      {-1, "I DONT KNOWN"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ResultName(c.code), c.name) << c.code;
}
