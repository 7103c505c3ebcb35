/*
 * Maps each result code to a fixed name by using the code as an index into a static table, with a
 * fallback text for any code the table lacks.
 */
#include "utils/u_result.h"

namespace {
// Index equals code, so entries must stay in the enum's order; inserting one shifts every later
// name.
const char* const kNames[] = {
    "RESULT OK",
    "RESULT ERROR",
    "RESULT CANCEL",
    "RESULT UNDEF",
    "RESULT OUT OF MEMORY",
    "RESULT EOF",
    "RESULT NO DATA",
    "RESULT DATA ERROR",
    "RESULT ALREADY OPEN",
    "RESULT ALREADY EXIST",
    "FIFO OK",
    "FIFO EMPTY",
    "FIFO FULL",
    "FIFO BLOCK",
    "FIFO ERROR",
    "RESULT INVALID CMD",
    "LIST OK",
    "LIST EMPTY",
    "LIST ERROR",
    "LIST FULL",
    "RESULT BUSY",
    "RESULT_NO_ANSWER",
    "RESULT_FILE_ERROR",
    "RESULT_DEVICE_NOT_FOUND",
    "RESULT_FILE_NAME_ERROR",
    "RESULT_LENGHT_ERROR",
    "RESULT_INVALID_POSITION",
    "RESULT_FILE_WRITE_ERROR",
    "RESULT_FILE_OPEN_ERROR",
    "RESULT_FILE_SEEK_ERROR",
    "RESULT_FILE_READ_ERROR",
    "RESULT_DATA_COMPARE_ERROR",
    "RESULT_DATA_READ_ERROR",
    "RESULT_DATA_ALLOC_ERROR",
};
// Derived from the table, so adding a name widens the accepted range, which is 34 codes now.
constexpr int kCount = sizeof(kNames) / sizeof(kNames[0]);
}  // namespace

const char* ResultName(int code) {
  // With 34 names, code 34 or -1 gets the fallback.
  if (code < 0 || code >= kCount) return "I DONT KNOWN";
  return kNames[code];
}
