// Result codes: the small non-negative integers that the C-style operations of
// the utility and platform layers return, 0 meaning success, and their names.
// Constants only; ResultName is pure and may be called from any thread.
#pragma once

enum : int {
  RESULT_OK = 0,
  RESULT_ERROR = 1,
  RESULT_CANCEL = 2,
  RESULT_UNDEF = 3,
  RESULT_OUT_OF_MEMORY = 4,
  RESULT_EOF = 5,
  RESULT_NO_DATA = 6,
  RESULT_DATA_ERROR = 7,
  RESULT_ALREADY_OPEN = 8,
  RESULT_ALREADY_EXIST = 9,
  FIFO_OK = 10,
  FIFO_EMPTY = 11,
  FIFO_FULL = 12,
  FIFO_BLOCK = 13,
  FIFO_ERROR = 14,
  RESULT_INVALID_CMD = 15,
  LIST_OK = 16,
  LIST_EMPTY = 17,
  LIST_ERROR = 18,
  LIST_FULL = 19,
  RESULT_BUSY = 20,
  RESULT_NO_ANSWER = 21,
  RESULT_FILE_ERROR = 22,
  RESULT_DEVICE_NOT_FOUND = 23,
  RESULT_FILE_NAME_ERROR = 24,
  RESULT_LENGHT_ERROR = 25,
  RESULT_INVALID_POSITION = 26,
  RESULT_FILE_WRITE_ERROR = 27,
  RESULT_FILE_OPEN_ERROR = 28,
  RESULT_FILE_SEEK_ERROR = 29,
  RESULT_FILE_READ_ERROR = 30,
  RESULT_DATA_COMPARE_ERROR = 31,
  RESULT_DATA_READ_ERROR = 32,
  RESULT_DATA_ALLOC_ERROR = 33,
};

// The fixed name of a result code ("RESULT OK" for 0); "I DONT KNOWN" for any
// code outside the table, negative ones included. The text is static.
const char* ResultName(int code);
